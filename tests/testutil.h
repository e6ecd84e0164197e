// Test fixtures: child processes with captured output, a UDP peer that plays
// the proxy server or the helper, and log-line checks.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/error.h"
#include "base/fd.h"

namespace ferrylink::testing {

using namespace std::chrono_literals;
using TestClock = std::chrono::steady_clock;

// How many times longer a wait may take in a sanitized build
// (FERRYLINK_SANITIZED), whose programs run several times slower. Only
// waits for what must happen are scaled, never a check that nothing comes.
inline constexpr int kSanitizedSlowdown = FERRYLINK_SANITIZED ? 4 : 1;
template <typename Duration>
constexpr Duration scaled(Duration d) {
  return d * kSanitizedSlowdown;
}

// Paths inside the build and source trees. FERRYLINK_HELPER_BIN,
// FERRYLINK_CHECK_BIN and FERRYLINK_PROXY_BIN, when set, name the ferrylink,
// ferrylink-check and ferrylink-proxy to test instead of the ones built here.
std::string binaryPath(const std::string& name);  // e.g. "ferrylink"
std::string sourcePath(const std::string& rel);

// Makes this process a child subreaper, so daemons that our children start
// come back to us and can be ended by PID.
void becomeSubreaper();

// Processes that were reparented to this (subreaper) test, or are its
// children, whose argv[0] is `name` or a path ending in "/name"; endAdopted
// kills and reaps them, by PID.
std::vector<pid_t> adoptedChildren(const std::string& name);
void endAdopted(const std::string& name);

// A started process with its standard output and standard error piped.
class Child {
 public:
  struct Options {
    std::vector<std::string> env_add;  // "NAME=value", added to ours
    std::vector<std::string> env_del;  // names removed from ours
    bool stdin_null = true;
    int stdin_from = -1;  // with stdin_null false: a descriptor of ours
    bool pipe_stdout = true;
    bool pipe_stderr = true;
  };

  Child(const std::vector<std::string>& argv, const Options& opts);
  Child(const std::vector<std::string>& argv) : Child(argv, Options{}) {}
  ~Child();  // kills and reaps the process if still running
  Child(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Reads whatever both pipes hold until `done()` is true, both ended, or
  // the deadline passes. Returns done() (or true at end of both when no
  // predicate is given).
  template <typename Pred>
  bool ReadUntil(Pred done, std::chrono::milliseconds limit) {
    auto deadline = TestClock::now() + limit;
    while (!done()) {
      if (!ReadSome(deadline)) return done();
    }
    return true;
  }
  // Reads until both pipes reach end-of-file. False on timeout.
  bool ReadToEnd(std::chrono::milliseconds limit);

  // Waits for the exit; returns the raw wait status, or nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Exit code, or 128+signal, after Wait.
  static int exitCode(int status);
  void Kill();

  std::string out;
  std::string err;

 private:
  bool ReadSome(TestClock::time_point deadline);

  pid_t pid_ = -1;
  bool reaped_ = false;
  Fd out_;
  Fd err_;
};

// A UDP socket bound to 127.0.0.1 on a free port.
class UdpPeer {
 public:
  UdpPeer();
  // Bound to the numeric `host` ("127.0.0.2", "::1") on a free port;
  // throws std::runtime_error when that cannot be bound.
  explicit UdpPeer(const std::string& host);
  const SockAddr& addr() const { return addr_; }
  std::string addrText() const { return formatAddr(addr_); }
  uint16_t port() const { return addr_.port(); }

  struct Datagram {
    std::string data;
    SockAddr from;
  };
  // One datagram, or nullopt when none comes within `limit`.
  std::optional<Datagram> Receive(std::chrono::milliseconds limit);
  void SendTo(const SockAddr& to, std::string_view data);
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  SockAddr addr_;
};

// The next datagram `peer` receives within `limit`, from anywhere: its
// bytes, or "none" when nothing comes.
std::string nextAny(UdpPeer& peer, std::chrono::milliseconds limit = 3s);
// The next datagram, checked to come from `from`: its bytes, "none" when
// nothing comes, or "from ADDR: <its bytes in hex>" when it came from
// elsewhere.
std::string nextFrom(UdpPeer& peer, const SockAddr& from,
                     std::chrono::milliseconds limit = 3s);
// As nextFrom, but a datagram from elsewhere reads "from ADDR" alone.
std::string nextFromNoStrayBytes(UdpPeer& peer, const SockAddr& from,
                                 std::chrono::milliseconds limit = 3s);

// The address `text` ("127.0.0.1:5", "[::1]:5") names, by resolveUDP; an
// empty SockAddr, with a failure reported, when it names none.
SockAddr udpAddr(const std::string& text);
// The same for `host` ("127.0.0.2") and `port`.
SockAddr udpAddr(const std::string& host, uint16_t port);

// The whole file at `path`; "" when it cannot be read.
std::string readFile(const std::string& path);
// The file at `rel` in the source tree.
std::string readSource(const std::string& rel);

// `n` bytes of the same pseudo-random text for the same `seed`.
std::string randomBytes(size_t n, unsigned seed);

// Splits stderr into lines, checks that each begins with a
// "YYYY/MM/DD HH:MM:SS " timestamp, and returns the messages. A line
// without one is returned as "<no timestamp> " + line, so it never matches.
std::vector<std::string> logMessages(const std::string& err);

// A Response with magic 4242, `type`, and `message` when given.
std::string response(int32_t type, std::optional<std::string_view> message);
// A proxy server's NEW_SESSION response; without a host, no client_addr.
std::string newSessionReply(const std::string& host = "192.0.2.1", uint32_t port = 60001);
// An ERROR response whose ErrorResponse says `text`.
std::string errorReply(const std::string& text);
// A PROXY_DATA response carrying `payload`.
std::string proxyDataReply(std::string_view payload);
// "PATH=<dir>:$PATH", to put a stand-in program first on the search path.
std::string pathWith(const std::string& dir);

// PROXY_DATA requests and responses carrying `payload`, written out by hand
// rather than with the codec, so the proxy tests do not share the code they
// check. A response names the client source it came from (a session's first
// is 1; 0 leaves the field out), a request the one it goes to (0: none).
// Either carries the session's `secret` after the source unless it is 0.
std::string dataRequest(std::string_view payload, uint32_t source = 0,
                        uint64_t secret = 0);
std::string dataResponse(std::string_view payload, uint32_t source = 1,
                         uint64_t secret = 0);
// A keepalive request naming `source` and carrying `secret`, each unless 0.
std::string keepaliveRequest(uint32_t source, uint64_t secret = 0);
// The secret field (tag 29, eight bytes least significant first); empty
// for 0.
std::string secretField(uint64_t secret);

// A Mosh datagram from the client: the 8-byte nonce with sequence number
// `seq` (its top bit, the direction, 0 from client to server unless `seq`
// sets it), then `payload`.
std::string moshDatagram(uint64_t seq, std::string_view payload = "x");

// Hex text "08 92 21" to bytes, and back.
std::string unhex(std::string_view hex);
std::string hex(std::string_view bytes);

// The helper's requests, written out by hand: NEW_SESSION, and the keepalive
// (PROXY_DATA without a message).
inline const std::string kNewSession = unhex("08 92 21 10 00");
inline const std::string kKeepalive = unhex("08 92 21 10 01");

// A session key as mosh-server prints it (22 characters), for the stand-in
// mosh-server's "MOSH CONNECT" line.
inline const std::string kKey = "AbCdEfGhIjKlMnOpQrSt+/";

// The descriptors a process has open, from /proc/<pid>/fd.
std::vector<int> openFds(pid_t pid);
// The command line of a process, from /proc/<pid>/cmdline.
std::vector<std::string> cmdline(pid_t pid);

// The port of a "NEW_SESSION host:port" description; 0 for anything else.
uint16_t answerPort(const std::string& answer);

// The proxy's answer to a NEW_SESSION request from `helper`, as
// "NEW_SESSION host:port", "ERROR <text>", "no answer" or what else came.
std::string askSession(UdpPeer& helper, const SockAddr& proxy,
                       std::chrono::milliseconds limit = 3s);
// Where a client reaches the session that `helper` opens, as the answer
// names it; an empty SockAddr, with the answer reported as a failure, when
// none is given.
SockAddr openSession(UdpPeer& helper, const SockAddr& proxy);
// The client port of the session the proxy gives `helper`, whatever host
// the answer names; 0, with the answer reported as a failure, when none is
// given.
uint16_t openSessionPort(UdpPeer& helper, const SockAddr& proxy);
// The client port of a NEW_SESSION answer; 0 for anything else.
uint16_t sessionPort(const std::optional<UdpPeer::Datagram>& d);
// The secret of a NEW_SESSION answer; 0 for none or anything else.
uint64_t sessionSecret(const std::optional<UdpPeer::Datagram>& d);

// The counters `names` of a proxy's summary (ProxyProcess::Stats) as one
// text in that order, "undecodable=2 bad_magic=2", so that a failure shows
// them all; a counter the summary lacks reads "name=missing".
std::string statsText(const std::map<std::string, uint64_t>& stats,
                      std::initializer_list<std::string_view> names);

// A UDP socket on 127.0.0.1 (or at `at`) that the test binds and keeps, to
// hand to each proxy it starts as a service manager would: the port stays
// bound while no proxy runs. Throws std::runtime_error when it cannot bind.
class HeldSocket {
 public:
  HeldSocket();
  explicit HeldSocket(const SockAddr& at);
  const SockAddr& addr() const { return addr_; }
  // The words that run a command with the socket as descriptor 3 and
  // LISTEN_PID and LISTEN_FDS=`fds` set, as a service manager passes it;
  // use them with AsStdin().
  static std::vector<std::string> PassAsServiceManager(int fds = 1) {
    return {"sh", "-c",
            "exec 3<&0 </dev/null; LISTEN_PID=$$ LISTEN_FDS=" + std::to_string(fds) +
                " exec \"$@\"",
            "sh"};
  }
  // Options that give a child the socket as its standard input.
  Child::Options AsStdin() const {
    Child::Options o;
    o.stdin_null = false;
    o.stdin_from = fd_.get();
    return o;
  }

 private:
  Fd fd_;
  SockAddr addr_;
};

// A running ferrylink-proxy on a narrow, random range of client ports.
// Its first log line gives the bound address; Stats() asks for the
// counters with SIGUSR1.
class ProxyProcess {
 public:
  // `prefix` runs the proxy under another program, e.g. valgrind.
  explicit ProxyProcess(std::vector<std::string> extra, int width = 4,
                        std::string listen = "127.0.0.1:0",
                        std::vector<std::string> prefix = {})
      : ProxyProcess(extra, randomPort(), width, listen, std::move(prefix)) {}

  ProxyProcess(std::vector<std::string> extra, uint16_t lo, int width,
               std::string listen, std::vector<std::string> prefix = {},
               const Child::Options& opts = {})
      : lo_(lo),
        hi_(static_cast<uint16_t>(lo + width - 1)),
        child_(command(extra, lo, width, listen, std::move(prefix)), opts) {
    bool up = child_.ReadUntil(
        [&] { return child_.err.find('\n') != std::string::npos; }, 10s);
    std::smatch m;
    std::string first = child_.err.substr(0, child_.err.find('\n'));
    if (!up ||
        !std::regex_search(first, m, std::regex("listening on (\\S+),"))) {
      ADD_FAILURE() << "no start line: " << child_.err;
      return;
    }
    Result<SockAddr> a = resolveUDP(m[1].str());
    if (a) addr_ = *a;
  }

  // A proxy given `held` as its listening socket, the way a service
  // manager passes one in (descriptor 3, LISTEN_PID and LISTEN_FDS).
  ProxyProcess(std::vector<std::string> extra, uint16_t lo, int width,
               const HeldSocket& held)
      : ProxyProcess(extra, lo, width, formatAddr(held.addr()),
                     HeldSocket::PassAsServiceManager(), held.AsStdin()) {}

  // The start of a range below the system's ephemeral ports, so that no
  // socket elsewhere on the machine is handed one of them meanwhile; with
  // room for `width` ports where the system leaves it.
  static uint16_t randomPort(unsigned width = 100);

  const SockAddr& addr() const { return addr_; }
  // The client port range the proxy was given.
  uint16_t lo() const { return lo_; }
  uint16_t hi() const { return hi_; }
  // `answer` ("NEW_SESSION host:port", as tests describe the proxy's
  // replies) with a port inside the range written as "PORT".
  std::string InRange(const std::string& answer) const;
  Child& child() { return child_; }

  // Waits for a log message containing `text`.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds limit = 5s) {
    return child_.ReadUntil(
        [&] { return child_.err.find(text) != std::string::npos; }, limit);
  }
  std::vector<std::string> Messages() const { return logMessages(child_.err); }

  // Asks for the summary with SIGUSR1 and returns its counters.
  std::map<std::string, uint64_t> Stats() {
    size_t before = countStats();
    ::kill(child_.pid(), SIGUSR1);
    std::map<std::string, uint64_t> out;
    if (!child_.ReadUntil(
            [&] { return countStats() > before && child_.err.back() == '\n'; },
            5s)) {
      ADD_FAILURE() << "no summary after SIGUSR1: " << child_.err;
      return out;
    }
    std::string last = child_.err.substr(child_.err.rfind("stats:"));
    std::istringstream words(last.substr(0, last.find('\n')));
    std::string word;
    while (words >> word) {
      size_t eq = word.find('=');
      if (eq != std::string::npos)
        out[word.substr(0, eq)] = std::stoull(word.substr(eq + 1));
    }
    return out;
  }

 private:
  static std::vector<std::string> command(std::vector<std::string> extra,
                                          uint16_t lo, int width,
                                          const std::string& listen,
                                          std::vector<std::string> args) {
    for (std::string a : {binaryPath("ferrylink-proxy"), std::string("-listen"), listen,
                          std::string("-ports"),
                          std::to_string(lo) + "-" + std::to_string(lo + width - 1)}) {
      args.push_back(a);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  size_t countStats() const {
    size_t n = 0;
    for (size_t at = child_.err.find("stats:"); at != std::string::npos;
         at = child_.err.find("stats:", at + 1)) {
      ++n;
    }
    return n;
  }

  uint16_t lo_;
  uint16_t hi_;
  Child child_;
  SockAddr addr_;
};

}  // namespace ferrylink::testing
