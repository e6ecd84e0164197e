// The sockets a service manager passes in and the messages it is sent; see
// activation.h.
#include "proxy/activation.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "base/udp.h"

namespace ferrylink {
namespace {

constexpr int kFirstPassed = 3;  // SD_LISTEN_FDS_START
constexpr std::string_view kStoredName = "listen";
// How long dropped sockets may take to close: the service manager closes
// its copies when it reads the message, at once unless it is busy.
constexpr std::chrono::seconds kDropWait = std::chrono::seconds(2);
constexpr std::chrono::milliseconds kDropPoll = std::chrono::milliseconds(20);

// The loop index of a socket the proxy stored ("listen1" is 1).
std::optional<uint32_t> storedIndex(std::string_view name) {
  if (name.substr(0, kStoredName.size()) != kStoredName) return std::nullopt;
  return parseDecimal(name.substr(kStoredName.size()));
}

std::vector<std::string> splitNames(const char* names) {
  std::vector<std::string> out;
  if (names == nullptr) return out;
  std::string_view rest(names);
  for (;;) {
    size_t colon = rest.find(':');
    out.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<SockAddr> localOf(int fd) {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getsockname(fd, a.get(), &a.len) != 0) return std::nullopt;
  return a;
}

// Why the stored sockets cannot serve `listen` with `loops`, or "".
std::string misfit(const std::vector<Fd>& stored, const SockAddr& listen,
                   size_t loops) {
  if (stored.size() != loops) {
    return std::to_string(stored.size()) + " of them, for -threads " +
           std::to_string(loops);
  }
  std::optional<SockAddr> first = localOf(stored[0].get());
  for (const Fd& fd : stored) {
    std::optional<SockAddr> at = localOf(fd.get());
    if (!at || !first || !(*at == *first)) return "not all on one address";
  }
  SockAddr want = listen.port() == 0 ? withPort(listen, first->port()) : listen;
  if (!(*first == want)) {
    return "bound to " + formatAddr(*first) + ", not to -listen " +
           formatAddr(listen);
  }
  return "";
}

std::optional<SockAddr> peerOf(int fd) {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getpeername(fd, a.get(), &a.len) != 0) return std::nullopt;
  return a;
}

// Whether a wildcard IPv6 socket refuses IPv4 datagrams.
bool v6Only(int fd, const SockAddr& at) {
  if (at.family() != AF_INET6 || !isWildcard(at)) return false;
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, &len) == 0 && on;
}

// Refuses a passed-in socket that would serve one peer only, and says
// what else it will not serve, in `note`.
Result<void> checkActivated(int fd, std::string* note) {
  if (std::optional<SockAddr> peer = peerOf(fd)) {
    return Error("the socket passed in is connected to " + formatAddr(*peer) +
                 ": it would serve that peer only");
  }
  std::optional<SockAddr> at = localOf(fd);
  if (at && v6Only(fd, *at)) {
    *note = "the socket passed in, " + formatAddr(*at) +
            ", is IPv6 only: IPv4 helpers cannot reach it";
  }
  return {};
}

// Closes the stored sockets and takes them out of the store; returns once
// their addresses can be bound again, or after kDropWait.
void dropStored(std::vector<Fd>& stored) {
  std::set<std::string> addrs;
  std::vector<SockAddr> wait;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (std::optional<SockAddr> at = localOf(stored[i].get());
        at && addrs.insert(formatAddr(*at)).second)
      wait.push_back(*at);
    stored[i] = Fd();
    // Best effort: if the manager cannot be told, binding says the rest.
    (void)notifyServiceManager("FDSTOREREMOVE=1\nFDNAME=" +
                               std::string(kStoredName) + std::to_string(i));
  }
  stored.clear();
  auto deadline = std::chrono::steady_clock::now() + kDropWait;
  for (const SockAddr& at : wait) {
    while (!UdpConn::Bind(at).ok() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kDropPoll);
  }
}

}  // namespace

Result<PassedSockets> takePassedSockets() {
  const char* pid = getenv("LISTEN_PID");
  const char* fds = getenv("LISTEN_FDS");
  std::optional<uint32_t> owner = pid ? parseDecimal(pid) : std::nullopt;
  // 0 for a count that does not parse: refused below like no socket.
  const uint32_t count = fds ? parseDecimal(fds).value_or(0) : 0;
  std::vector<std::string> names = splitNames(getenv("LISTEN_FDNAMES"));
  const std::string fds_text = fds ? fds : "";
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"})
    unsetenv(name);
  PassedSockets out;
  // LISTEN_FDS=0 is a manager that passes nothing: bind as usual.
  if (!owner || *owner != static_cast<uint32_t>(getpid()) || fds_text == "0")
    return out;
  std::vector<std::pair<uint32_t, Fd>> stored;
  for (uint32_t i = 0; i < count; ++i) {
    Fd fd(kFirstPassed + static_cast<int>(i));
    std::optional<uint32_t> index =
        i < names.size() ? storedIndex(names[i]) : std::nullopt;
    if (index)
      stored.emplace_back(*index, std::move(fd));
    else
      out.activated.push_back(std::move(fd));
  }
  if (count == 0 || out.activated.size() > 1) {
    return Error("LISTEN_FDS=" + fds_text +
                 ": the service manager must pass exactly one socket, the "
                 "listening one");
  }
  for (const Fd& fd : out.activated) {
    if (Result<void> r = checkActivated(fd.get(), &out.note); !r)
      return r.error();
  }
  std::sort(stored.begin(), stored.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < stored.size(); ++i) {
    // A gap in the names leaves the loops without their own sockets.
    if (stored[i].first != i) {
      out.stored.clear();
      break;
    }
    out.stored.push_back(std::move(stored[i].second));
  }
  return out;
}

Listeners chooseListeners(PassedSockets passed, const SockAddr& listen,
                          size_t loops) {
  Listeners out;
  std::string why = passed.activated.empty()
                        ? misfit(passed.stored, listen, loops)
                        : "a socket was passed in as well";
  if (!passed.stored.empty() && !why.empty()) {
    out.note = "kept listening sockets dropped: " + why;
    dropStored(passed.stored);
  }
  for (Fd& fd : passed.activated) out.fds.push_back(fd.release());
  if (!out.fds.empty()) return out;
  out.stored = !passed.stored.empty();
  for (Fd& fd : passed.stored) out.fds.push_back(fd.release());
  return out;
}

Result<void> notifyServiceManager(const std::string& state,
                                  std::span<const int> fds) {
  const char* path = getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return {};
  auto fail = [&](const std::string& what) {
    return Error("notify " + std::string(path) + ": " + what);
  };
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  const size_t n = strlen(path);
  if ((path[0] != '/' && path[0] != '@') || n >= sizeof to.sun_path)
    return fail("not a socket path");
  memcpy(to.sun_path, path, n);
  if (path[0] == '@') to.sun_path[0] = '\0';  // an abstract socket
  Fd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return fail("socket: " + errnoText(errno));

  iovec iov{const_cast<char*>(state.data()), state.size()};
  msghdr m{};
  m.msg_name = &to;
  m.msg_namelen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  if (!fds.empty()) {
    m.msg_control = control.data();
    m.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  if (retryEintr([&] { return ::sendmsg(s.get(), &m, MSG_NOSIGNAL); }) < 0)
    return fail("sendmsg: " + errnoText(errno));
  return {};
}

Result<void> storeListeners(const std::vector<int>& fds) {
  for (size_t i = 0; i < fds.size(); ++i) {
    // FDPOLL=0: a UDP socket's pending error must not make the manager
    // drop it.
    const int fd = fds[i];
    Result<void> r =
        notifyServiceManager("FDSTORE=1\nFDNAME=" + std::string(kStoredName) +
                                 std::to_string(i) + "\nFDPOLL=0",
                             std::span<const int>(&fd, 1));
    if (!r) return r;
  }
  return {};
}

}  // namespace ferrylink
