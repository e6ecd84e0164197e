// The state file: its text, and reading and replacing it.
#include "proxy/state.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "base/fd.h"
#include "base/file.h"

namespace ferrylink {
namespace {

constexpr std::string_view kHeader = "ferrylink-proxy state 2";
constexpr std::string_view kHeader1 = "ferrylink-proxy state 1";
constexpr std::string_view kJournalHeader = "ferrylink-proxy journal 1";
// Far above what a full table of 65,535 sessions takes.
constexpr size_t kMaxFileSize = 32 << 20;
// The longest journal header: its words, a size and a 16-digit hash.
constexpr size_t kMaxJournalHeader = 64;
// More than the longest session line formatState writes (four IPv6
// addresses with ports, a port, the numbers and the named words): the bytes
// each session may take.
constexpr size_t kMaxSessionLine = 320;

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

// The 16 hex digits of a secret, or nullopt.
std::optional<uint64_t> parseSecret(std::string_view text) {
  uint64_t v = 0;
  if (text.size() != 16) return std::nullopt;
  auto [p, e] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (e != std::errc() || p != text.data() + text.size() || v == 0)
    return std::nullopt;
  return v;
}

std::string secretText(uint64_t v) {
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// One named word after a session line's numbers: "sources=N", "source=K",
// "named=K", "secret=HEX" or "keyed=HEX" (a secret its helper returned);
// another name is skipped.
Result<void> parseNamed(std::string_view word, SavedSession* s) {
  const size_t eq = word.find('=');
  if (eq == word.npos || eq == 0)
    return Error("bad field \"" + std::string(word) + "\"");
  const std::string_view name = word.substr(0, eq);
  if (name == "secret" || name == "keyed") {
    std::optional<uint64_t> v = parseSecret(word.substr(eq + 1));
    if (!v)
      return Error("bad " + std::string(name) + " \"" +
                   std::string(word.substr(eq + 1)) + "\"");
    s->secret = *v;
    s->keyed = name == "keyed";
    return {};
  }
  if (name != "sources" && name != "source" && name != "named") return {};
  std::optional<uint32_t> n = parseDecimal(word.substr(eq + 1));
  if (!n || *n == 0)
    return Error("bad " + std::string(name) + " \"" +
                 std::string(word.substr(eq + 1)) + "\"");
  if (name == "sources") {
    s->sources = *n;
  } else {
    s->client_source = *n;
    s->named = name == "named";
  }
  return {};
}

// One "session ..." line's fields, or the text of what is wrong.
Result<SavedSession> parseSession(const std::vector<std::string_view>& w,
                                  int version) {
  // Version 2 lines may go on after the eighth field: the client's
  // standing as a ninth, then named words.
  if (version == 1 && w.size() != 6)
    return Error("want 5 fields after \"session\"");
  if (version != 1 && w.size() < 8)
    return Error("want 7 or 8 fields after \"session\"");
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
  if (version == 1) return s;
  size_t named = 8;
  if (w.size() > 8 && w[8].find('=') == w[8].npos) {
    named = 9;
    if (w[8] != "-") {
      int64_t since = 0;
      auto [cp, ce] =
          std::from_chars(w[8].data(), w[8].data() + w[8].size(), since);
      if (ce != std::errc() || cp != w[8].data() + w[8].size() || since < 0)
        return Error("bad time \"" + std::string(w[8]) + "\"");
      s.since = since;
    }
  }
  for (size_t i = named; i < w.size(); ++i) {
    if (Result<void> r = parseNamed(w[i], &s); !r) return r.error();
  }
  if (w[6] == "-") return s;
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

// "session ..." with its newline, as the file and the journal hold it.
std::string sessionLine(const SavedSession& s) {
  return "session " + formatAddr(s.helper) + " " + std::to_string(s.port) +
         " " + addrText(s.client) + " " + addrText(s.helper_local) + " " +
         addrText(s.client_local) + " " +
         (s.highest ? std::to_string(*s.highest) + " " + std::to_string(s.seen)
                    : std::string("- -")) +
         (s.since ? " " + std::to_string(*s.since) : std::string()) +
         (s.sources > 1 ? " sources=" + std::to_string(s.sources) : "") +
         (s.client_source == 0 ? ""
          : s.named            ? " named=" + std::to_string(s.client_source)
                               : " source=" + std::to_string(s.client_source)) +
         (s.secret == 0 ? ""
          : s.keyed     ? " keyed=" + secretText(s.secret)
                        : " secret=" + secretText(s.secret)) +
         "\n";
}

// FNV-1a: enough to tell one table's text from the next one's.
uint64_t textHash(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (char c : text) {
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// The whole of the file at `path`, at most kMaxFileSize; nullopt when
// there is none. Errors read "read PATH: <reason>".
// The regular file at `path`, read without waiting and never through a
// link (followed, it would read what someone else chose; a FIFO would
// block the start until a writer came); nullopt when there is none. More
// than `limit` bytes is an error: the table cannot have written them.
Result<std::optional<std::string>> readWhole(const std::string& path,
                                             size_t limit,
                                             size_t max_sessions) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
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
  return std::optional<std::string>(std::move(text));
}

}  // namespace

std::string formatState(std::vector<SavedSession> sessions) {
  std::sort(sessions.begin(), sessions.end(),
            [](const SavedSession& a, const SavedSession& b) {
              return a.port < b.port;
            });
  std::string out = std::string(kHeader) + "\n";
  for (const SavedSession& s : sessions) out += sessionLine(s);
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

std::string journalHeader(std::string_view state_text) {
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(textHash(state_text)));
  return std::string(kJournalHeader) + " " + std::to_string(state_text.size()) +
         " " + hash + "\n";
}

std::string formatChanges(const SessionChanges& changes) {
  std::string out;
  for (const auto& [port, s] : changes)
    out += s ? sessionLine(*s) : "closed " + std::to_string(port) + "\n";
  return out;
}

namespace {

// "line 3 left out" or "lines 3 to 5 left out": `rest`, the journal from
// the start of line `first` on, a torn last record counted as a line.
std::string leftOut(size_t first, std::string_view rest) {
  size_t lines =
      static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n'));
  if (!rest.empty() && rest.back() != '\n') ++lines;
  const size_t last = first + std::max<size_t>(lines, 1) - 1;
  if (last == first) return "line " + std::to_string(first) + " left out";
  return "lines " + std::to_string(first) + " to " + std::to_string(last) +
         " left out";
}

// One journal line applied to `table`, or what is wrong with it.
Result<void> applyRecord(std::string_view line,
                         std::map<uint16_t, SavedSession>* table) {
  std::vector<std::string_view> w = words(line);
  if (!w.empty() && w[0] == "session") {
    Result<SavedSession> s = parseSession(w, 2);
    if (!s) return s.error();
    (*table)[s->port] = *s;
    return {};
  }
  if (w.size() == 2 && w[0] == "closed") {
    std::optional<uint16_t> port = parsePort(w[1]);
    if (!port) return Error("bad port \"" + std::string(w[1]) + "\"");
    table->erase(*port);
    return {};
  }
  return Error("not a journal line");
}

}  // namespace

std::string applyJournal(std::string_view state_text, std::string_view journal,
                         std::vector<SavedSession>* sessions) {
  if (journal.empty()) return "";
  const std::string header = journalHeader(state_text);
  if (journal.substr(0, kJournalHeader.size() + 1) !=
      std::string(kJournalHeader) + " ")
    return "line 1: not a ferrylink-proxy journal: " + leftOut(1, journal);
  if (journal.substr(0, header.size()) != header) return "";  // another file's
  journal.remove_prefix(header.size());
  std::map<uint16_t, SavedSession> table;
  for (const SavedSession& s : *sessions) table[s.port] = s;
  std::string skipped;
  size_t number = 1;
  // A last line without its newline was cut short: left out.
  for (size_t nl; (nl = journal.find('\n')) != journal.npos;) {
    ++number;
    if (Result<void> r = applyRecord(journal.substr(0, nl), &table); !r) {
      skipped = "line " + std::to_string(number) + ": " + r.error().text() +
                ": " + leftOut(number, journal);
      break;
    }
    journal.remove_prefix(nl + 1);
  }
  sessions->clear();
  for (auto& [port, s] : table) sessions->push_back(std::move(s));
  return skipped;
}

Result<std::optional<SavedState>> readStateFile(const std::string& path,
                                                size_t max_sessions) {
  // Never more than a table of max_sessions could have written: a huge
  // file is not read to its end, nor parsed, before the proxy answers.
  const size_t limit = std::min(
      kMaxFileSize, kHeader.size() + 1 + (max_sessions + 1) * kMaxSessionLine);
  Result<std::optional<std::string>> text = readWhole(path, limit, max_sessions);
  if (!text) return text.error();
  if (!*text) return std::optional<SavedState>();
  Result<std::vector<SavedSession>> parsed = parseState(**text);
  if (!parsed) return Error(path + ": " + parsed.error().text());
  SavedState state{std::move(*parsed), ""};
  // The writer starts the journal afresh before it outgrows kJournalShare
  // of the file, so a longer one beside the largest file is none of its.
  const std::string log = path + ".log";
  const size_t journal_limit =
      kMaxJournalHeader + static_cast<size_t>(StateWriter::kJournalShare *
                                              static_cast<double>(limit));
  Result<std::optional<std::string>> journal =
      readWhole(log, journal_limit, max_sessions);
  if (!journal) {
    state.skipped = journal.error().text() + ": the journal left out";
  } else if (*journal) {
    std::string skipped = applyJournal(**text, **journal, &state.sessions);
    if (!skipped.empty()) state.skipped = log + ": " + skipped;
  }
  return std::optional<SavedState>(std::move(state));
}

Result<void> writeStateFile(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  auto fail = [&](WriteStep step, int err) {
    const char* verb = step == WriteStep::kRename ? "rename " : "write ";
    return Error(verb + tmp + ": " + errnoText(err), err);
  };
  return writeFileAtomically(path, text, 0600, true, fail);
}

Result<void> StateWriter::Save(const std::map<uint16_t, SavedSession>& table,
                               const SessionChanges& changes) {
  if (!journal_.valid()) return WriteAfresh(table);
  if (changes.empty()) return {};
  const std::string records = formatChanges(changes);
  if (static_cast<double>(journal_bytes_ + records.size()) >
      kJournalShare * static_cast<double>(file_bytes_))
    return WriteAfresh(table);
  return Append(records);
}

Result<void> StateWriter::WriteAfresh(
    const std::map<uint16_t, SavedSession>& table) {
  journal_.reset();
  std::vector<SavedSession> sessions;
  sessions.reserve(table.size());
  for (const auto& [port, s] : table) sessions.push_back(s);
  const std::string text = formatState(std::move(sessions));
  if (Result<void> r = writeStateFile(path_, text); !r) return r;
  // The old journal, if the new one cannot be started, follows the old file
  // and is left out on reading.
  const std::string log = path_ + ".log";
  auto fail = [&](WriteStep step, int err) {
    return Error(
        std::string(step == WriteStep::kRename ? "rename " : "write ") + log +
            ": " + errnoText(err),
        err);
  };
  if (Result<void> r =
          writeFileAtomically(log, journalHeader(text), 0600, true, fail);
      !r)
    return r;
  Fd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Error("write " + log + ": " + errnoText(errno));
  journal_ = std::move(fd);
  file_bytes_ = text.size();
  journal_bytes_ = 0;
  return {};
}

Result<void> StateWriter::Append(const std::string& records) {
  std::string_view left = records;
  while (!left.empty()) {
    ssize_t n = retryEintr(
        [&] { return ::write(journal_.get(), left.data(), left.size()); });
    if (n <= 0) {
      // Whatever part went out is a torn last record; the next Save starts
      // afresh rather than append after it.
      int err = n < 0 ? errno : ENOSPC;
      journal_.reset();
      return Error("write " + path_ + ".log: " + errnoText(err), err);
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  if (fdatasync(journal_.get()) != 0) {
    int err = errno;
    journal_.reset();
    return Error("write " + path_ + ".log: " + errnoText(err), err);
  }
  journal_bytes_ += records.size();
  return {};
}

bool PendingChanges::Take(SteadyTime now, bool force, SessionChanges* out) {
  if (changes_.empty()) return false;
  if (!force && now < due_) return false;
  due_ = now + kStateInterval;
  if (out->empty()) {
    out->swap(changes_);
  } else {
    for (auto& [port, change] : changes_) (*out)[port] = std::move(change);
  }
  changes_.clear();
  return true;
}

}  // namespace ferrylink
