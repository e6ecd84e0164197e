// The state file: its text, and reading and replacing it.
#include "proxy/state.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/fd.h"
#include "base/file.h"

namespace ferrylink {
namespace {

constexpr std::string_view kHeader = "ferrylink-proxy state 2";
constexpr std::string_view kHeader1 = "ferrylink-proxy state 1";
// Far above what a full table of 65,535 sessions takes.
constexpr size_t kMaxFileSize = 32 << 20;
// More than the longest session line formatState writes (four IPv6
// addresses with ports, and a port): the bytes each session may take.
constexpr size_t kMaxSessionLine = 256;

std::string addrText(const SockAddr& a) {
  return a.len == 0 ? "-" : formatAddr(a);
}

// A numeric address as formatAddr writes it, or "-" for none; no name is
// ever looked up.
std::optional<SockAddr> parseAddr(std::string_view text) {
  if (text == "-") return SockAddr();
  Result<HostPort> hp = splitHostPort(text);
  if (!hp) return std::nullopt;
  std::optional<uint16_t> port = parsePort(hp->port);
  if (!port) return std::nullopt;
  return parseNumericHost(hp->host, *port);
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    size_t start = line.find_first_not_of(' ');
    if (start == line.npos) break;
    line.remove_prefix(start);
    size_t end = line.find(' ');
    out.push_back(line.substr(0, end));
    line.remove_prefix(end == line.npos ? line.size() : end);
  }
  return out;
}

// One "session ..." line's fields, or the text of what is wrong.
Result<SavedSession> parseSession(const std::vector<std::string_view>& w,
                                  int version) {
  const size_t want = version == 1 ? 6 : 8;
  if (w.size() != want)
    return Error("want " + std::to_string(want - 1) +
                 " fields after \"session\"");
  SavedSession s;
  struct Field {
    const char* name;
    std::string_view text;
    SockAddr* out;
  };
  const Field fields[] = {{"helper", w[1], &s.helper},
                          {"client", w[3], &s.client},
                          {"helper local", w[4], &s.helper_local},
                          {"client local", w[5], &s.client_local}};
  for (const Field& f : fields) {
    std::optional<SockAddr> a = parseAddr(f.text);
    if (!a)
      return Error(std::string("bad ") + f.name + " address \"" +
                   std::string(f.text) + "\"");
    *f.out = *a;
  }
  if (s.helper.len == 0) return Error("a session needs a helper address");
  std::optional<uint16_t> port = parsePort(w[2]);
  if (!port || *port == 0)
    return Error("bad port \"" + std::string(w[2]) + "\"");
  s.port = *port;
  if (version == 1 || w[6] == "-") return s;
  uint64_t highest = 0;
  int64_t seen = 0;
  auto [hp, he] =
      std::from_chars(w[6].data(), w[6].data() + w[6].size(), highest);
  if (he != std::errc() || hp != w[6].data() + w[6].size() ||
      highest >> 63 != 0)
    return Error("bad sequence number \"" + std::string(w[6]) + "\"");
  auto [sp, se] = std::from_chars(w[7].data(), w[7].data() + w[7].size(), seen);
  if (se != std::errc() || sp != w[7].data() + w[7].size() || seen < 0)
    return Error("bad time \"" + std::string(w[7]) + "\"");
  s.highest = highest;
  s.seen = seen;
  return s;
}

}  // namespace

std::string formatState(std::vector<SavedSession> sessions) {
  std::sort(sessions.begin(), sessions.end(),
            [](const SavedSession& a, const SavedSession& b) {
              return a.port < b.port;
            });
  std::string out = std::string(kHeader) + "\n";
  for (const SavedSession& s : sessions) {
    out +=
        "session " + formatAddr(s.helper) + " " + std::to_string(s.port) + " " +
        addrText(s.client) + " " + addrText(s.helper_local) + " " +
        addrText(s.client_local) + " " +
        (s.highest ? std::to_string(*s.highest) + " " + std::to_string(s.seen)
                   : std::string("- -")) +
        "\n";
  }
  return out + "end " + std::to_string(sessions.size()) + "\n";
}

Result<std::vector<SavedSession>> parseState(std::string_view text) {
  std::vector<SavedSession> out;
  size_t number = 0;
  bool ended = false;
  int version = 2;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == text.npos) {
      return Error("line " + std::to_string(number + 1) +
                   ": no newline: the file is cut short");
    }
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    std::string where = "line " + std::to_string(++number) + ": ";
    if (number == 1) {
      if (line == kHeader1) {
        version = 1;
      } else if (line != kHeader) {
        return Error(where + "not a ferrylink-proxy state file");
      }
      continue;
    }
    if (ended) return Error(where + "text after the end line");
    std::vector<std::string_view> w = words(line);
    if (!w.empty() && w[0] == "session") {
      Result<SavedSession> s = parseSession(w, version);
      if (!s) return Error(where + s.error().text());
      out.push_back(*s);
    } else if (w.size() == 2 && w[0] == "end") {
      std::optional<uint32_t> count = parseDecimal(w[1]);
      if (!count || *count != out.size()) {
        return Error(where + "the end line counts " + std::string(w[1]) +
                     " sessions, not " + std::to_string(out.size()));
      }
      ended = true;
    } else {
      return Error(where + "not a session line");
    }
  }
  if (number == 0) return Error("line 1: not a ferrylink-proxy state file");
  if (!ended)
    return Error("line " + std::to_string(number) +
                 ": no end line: the file is cut short");
  return out;
}

Result<std::optional<std::vector<SavedSession>>> readStateFile(
    const std::string& path, size_t max_sessions) {
  // Never more than a table of max_sessions could have written: a huge
  // file is not read to its end, nor parsed, before the proxy answers.
  const size_t limit = std::min(
      kMaxFileSize, kHeader.size() + 1 + (max_sessions + 1) * kMaxSessionLine);
  using Saved = std::optional<std::vector<SavedSession>>;
  // Neither a link (followed, it would read what someone else chose) nor a
  // FIFO (it would block the start until a writer came): only a regular
  // file, read without waiting.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return Saved();
    return Error("read " + path + ": " + errnoText(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return Error("read " + path + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode))
    return Error("read " + path + ": not a regular file");
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = retryEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return Error("read " + path + ": " + errnoText(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > limit && limit == kMaxFileSize)
      return Error(path + ": larger than any state file");
    if (text.size() > limit)
      return Error(path + ": larger than " + std::to_string(max_sessions) +
                   " sessions (-max-sessions) take");
  }
  Result<std::vector<SavedSession>> parsed = parseState(text);
  if (!parsed) return Error(path + ": " + parsed.error().text());
  return Saved(std::move(*parsed));
}

Result<void> writeStateFile(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  auto fail = [&](WriteStep step, int err) {
    const char* verb = step == WriteStep::kRename ? "rename " : "write ";
    return Error(verb + tmp + ": " + errnoText(err), err);
  };
  return writeFileAtomically(path, text, 0600, true, fail);
}

}  // namespace ferrylink
