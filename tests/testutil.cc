// Test fixtures shared by the unit and whole-program tests.
#include "tests/testutil.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "process.h"
#include "proto/ferrylink.h"
#include "proto/wire.h"

extern char** environ;

namespace ferrylink::testing {

// The three programs named here can be swapped for others through their environment variables. Any
// other name always resolves inside FERRYLINK_BINARY_DIR.
std::string binaryPath(const std::string& name) {
  // The package checks run the tests with installed or unpacked programs.
  const char* override = name == "ferrylink"         ? "FERRYLINK_HELPER_BIN"
                         : name == "ferrylink-check" ? "FERRYLINK_CHECK_BIN"
                         : name == "ferrylink-proxy" ? "FERRYLINK_PROXY_BIN"
                                                     : nullptr;
  // A variable that is set but empty counts as unset, so the built program is used.
  if (const char* path = override ? getenv(override) : nullptr; path && *path)
    return path;
  return std::string(FERRYLINK_BINARY_DIR) + "/" + name;
}

std::string sourcePath(const std::string& rel) {
  return std::string(FERRYLINK_SOURCE_DIR) + "/" + rel;
}

// Only descendants orphaned after this call are reparented here instead of to init;
// adoptedChildren finds them by their parent PID.
void becomeSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::vector<pid_t> adoptedChildren(const std::string& name) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    // atoi gives 0 for non-numeric entries such as "self" or "sys", and the check below skips
    // them.
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name in /proc/<pid>/stat is in parentheses and may itself hold spaces or ')'.
    // Parsing after the last ')' reliably finds the state and then the parent PID.
    size_t close = line.rfind(')');
    int ppid = 0;
    char state;
    if (close == std::string::npos ||
        sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) {
      continue;
    }
    std::vector<std::string> cmd = cmdline(pid);
    // The process must be our direct child, either adopted or started by us. An empty cmdline, as
    // for a zombie or kernel thread, is never matched.
    if (ppid != ::getpid() || cmd.empty()) continue;
    const std::string& argv0 = cmd[0];
    // Under qemu-user started by binfmt_misc, argv[0] is the emulator's;
    // the kernel still names the process after its file.
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    // The kernel keeps at most 15 characters of the name in comm, so the name is truncated to
    // compare. The size check keeps the suffix start in range: argv0 "/usr/bin/ferrylink" with
    // name "ferrylink" compares its last 10 characters with "/ferrylink".
    if (argv0 == name || comm == name.substr(0, 15) ||
        (argv0.size() > name.size() &&
         argv0.compare(argv0.size() - name.size() - 1, std::string::npos,
                       "/" + name) == 0)) {
      out.push_back(pid);
    }
  }
  ::closedir(d);
  return out;
}

void endAdopted(const std::string& name) {
  // Each match is killed and then reaped. As subreaper this process is the parent, so without
  // waitpid the killed daemons would linger as zombies.
  for (pid_t pid : adoptedChildren(name)) {
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
  }
}

Child::Child(const std::vector<std::string>& argv, const Options& opts) {
  std::vector<std::string> env;
  // The environment is copied rather than changed in place, so other tests see ours unchanged.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& d : opts.env_del) drop |= d == name;
    // Any inherited variable that env_add redefines is dropped here and re-added below. For
    // example, env_add "PATH=/x" replaces the inherited PATH instead of duplicating it.
    for (const auto& a : opts.env_add) drop |= a.substr(0, a.find('=')) == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& a : opts.env_add) env.push_back(a);

  SpawnOptions so;
  so.stdin_null = opts.stdin_null;
  so.stdin_from = opts.stdin_from;
  so.pipe_stdout = opts.pipe_stdout;
  so.pipe_stderr = opts.pipe_stderr;
  so.env = &env;
  // argv.at(0) throws std::out_of_range on an empty argv. Lookup and spawn failures both surface
  // as std::runtime_error with the error's text.
  Result<std::string> path = lookPath(argv.at(0));
  if (!path) throw std::runtime_error(path.error().text());
  Result<Spawned> s = spawnProcess(*path, argv, so);
  if (!s) throw std::runtime_error(s.error().text());
  pid_ = s->pid;
  out_ = std::move(s->out);
  err_ = std::move(s->err);
}

Child::~Child() { Kill(); }

void Child::Kill() {
  // The process is not signalled when it never started, or once Wait has reaped it, because its
  // PID could by then belong to another process.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
}

bool Child::ReadSome(TestClock::time_point deadline) {
  pollfd p[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
  // With both pipes at end-of-file there is nothing to wait for, and ReadUntil then returns
  // whatever its predicate says.
  if (!out_.valid() && !err_.valid()) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - TestClock::now());
  // The remaining time is truncated to milliseconds, so less than 1 ms left counts as expired.
  if (left.count() <= 0) return false;
  int n = ::poll(p, 2, static_cast<int>(left.count()));
  // A timeout or a real poll error ends the reading with false. An interrupted poll returns true
  // so that the caller loops and polls again with the remaining time.
  if (n <= 0) return n < 0 && errno == EINTR;
  Fd* fds[2] = {&out_, &err_};
  std::string* bufs[2] = {&out, &err};
  for (int i = 0; i < 2; ++i) {
    if (p[i].revents == 0) continue;
    char buf[65536];
    ssize_t got = ::read(fds[i]->get(), buf, sizeof buf);
    // End-of-file or a read error closes that pipe. Once both are closed, ReadToEnd's predicate
    // holds.
    if (got <= 0) {
      fds[i]->reset();
    } else {
      bufs[i]->append(buf, static_cast<size_t>(got));
    }
  }
  return true;
}

bool Child::ReadToEnd(std::chrono::milliseconds limit) {
  return ReadUntil([&] { return !out_.valid() && !err_.valid(); }, limit);
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  auto deadline = TestClock::now() + limit;
  while (true) {
    int status = 0;
    // WNOHANG keeps the loop bounded by the deadline. The check is repeated every 10 ms, and any
    // waitpid error also just retries until the limit.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (TestClock::now() >= deadline) return std::nullopt;
    ::usleep(10 * 1000);
  }
}

int Child::exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // This follows the shell convention, so a process killed by SIGKILL (9) gives 137. Stopped or
  // continued statuses give -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

UdpPeer::UdpPeer() {
  // Port 0 lets the kernel choose a free port, and getsockname below reads back the port it chose.
  fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("bind");
  }
  addr_.len = sizeof addr_.storage;
  ::getsockname(fd_.get(), addr_.get(), &addr_.len);
}

UdpPeer::UdpPeer(const std::string& host) {
  // IPv6 literals are bracketed so that the appended ":0" is read as the port: "::1" becomes
  // "[::1]:0".
  Result<SockAddr> a = resolveUDP((host.find(':') != std::string::npos
                                       ? "[" + host + "]"
                                       : host) +
                                  ":0");
  if (!a) throw std::runtime_error(a.error().text());
  fd_.reset(::socket(a->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (::bind(fd_.get(), a->get(), a->len) != 0) {
    throw std::runtime_error("bind " + host + ": " + errnoText(errno));
  }
  addr_.len = sizeof addr_.storage;
  ::getsockname(fd_.get(), addr_.get(), &addr_.len);
}

std::optional<UdpPeer::Datagram> UdpPeer::Receive(std::chrono::milliseconds limit) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  Datagram d;
  // 65536 bytes holds any UDP payload. The buffer is then shrunk to the received length.
  d.data.resize(65536);
  d.from.len = sizeof d.from.storage;
  ssize_t n = ::recvfrom(fd_.get(), d.data.data(), d.data.size(), 0,
                         d.from.get(), &d.from.len);
  if (n < 0) return std::nullopt;
  d.data.resize(static_cast<size_t>(n));
  return d;
}

void UdpPeer::SendTo(const SockAddr& to, std::string_view data) {
  ::sendto(fd_.get(), data.data(), data.size(), 0, to.get(), to.len);
}

namespace {

std::string nextChecked(UdpPeer& peer, const SockAddr& from,
                        std::chrono::milliseconds limit, bool stray_bytes) {
  std::optional<UdpPeer::Datagram> d = peer.Receive(limit);
  if (!d) return "none";
  // Only a datagram from the expected sender returns its bytes. Anything else returns descriptive
  // text, so an equality check in the test fails and shows the sender.
  if (d->from == from) return d->data;
  return "from " + formatAddr(d->from) +
         (stray_bytes ? ": " + hex(d->data) : "");
}

}  // namespace

std::string nextAny(UdpPeer& peer, std::chrono::milliseconds limit) {
  std::optional<UdpPeer::Datagram> d = peer.Receive(limit);
  return d ? d->data : "none";
}

std::string nextFrom(UdpPeer& peer, const SockAddr& from,
                     std::chrono::milliseconds limit) {
  return nextChecked(peer, from, limit, true);
}

std::string nextFromNoStrayBytes(UdpPeer& peer, const SockAddr& from,
                                 std::chrono::milliseconds limit) {
  return nextChecked(peer, from, limit, false);
}

SockAddr udpAddr(const std::string& text) {
  Result<SockAddr> a = resolveUDP(text);
  // EXPECT_TRUE records a non-fatal failure, so the test continues with an empty address.
  EXPECT_TRUE(a.ok()) << text;
  return a ? *a : SockAddr();
}

SockAddr udpAddr(const std::string& host, uint16_t port) {
  return udpAddr(host + ":" + std::to_string(port));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string readSource(const std::string& rel) {
  return readFile(sourcePath(rel));
}

std::string randomBytes(size_t n, unsigned seed) {
  // The same seed always yields the same bytes. Each byte is the low 8 bits of one 32-bit draw.
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

std::vector<std::string> logMessages(const std::string& err) {
  static const std::regex stamp(
      R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) ((.|\n)*)$)");
  std::vector<std::string> out;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, stamp)) {
      out.push_back(m[7].str());
    } else {
      out.push_back("<no timestamp> " + line);
    }
  }
  return out;
}

std::string response(int32_t type, std::optional<std::string_view> message) {
  return proto::makeResponse(type, message).SerializeAsString();
}

std::string newSessionReply(const std::string& host, uint32_t port) {
  proto::NewSessionResponse ns;
  // An empty host leaves client_addr unset, and then `port` is ignored as well.
  if (!host.empty()) {
    ns.mutable_client_addr()->set_host(host);
    ns.mutable_client_addr()->set_port(port);
  }
  return response(proto::Response::NEW_SESSION, ns.SerializeAsString());
}

std::string errorReply(const std::string& text) {
  proto::ErrorResponse e;
  e.set_message(text);
  return response(proto::Response::ERROR, e.SerializeAsString());
}

std::string proxyDataReply(std::string_view payload) {
  return response(proto::Response::PROXY_DATA, payload);
}

std::string pathWith(const std::string& dir) {
  const char* p = ::getenv("PATH");
  // When PATH is unset, "/usr/bin:/bin" is appended after `dir` instead.
  return "PATH=" + dir + ":" + (p != nullptr ? p : "/usr/bin:/bin");
}

std::string unhex(std::string_view h) {
  std::string out;
  int nibble = -1;
  for (char c : h) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    // Each byte becomes two lowercase digits, separated by single spaces: bytes 0x0a 0xff give "0a
    // ff".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::vector<int> openFds(pid_t pid) {
  std::vector<int> fds;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fds;
  while (dirent* e = ::readdir(d)) {
    // This skips the "." and ".." entries. When `pid` is this process, the result also includes
    // the descriptor that opendir holds while reading.
    if (e->d_name[0] == '.') continue;
    fds.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::vector<std::string> cmdline(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::string arg;
  while (std::getline(f, arg, '\0')) out.push_back(arg);
  return out;
}

namespace {

std::string varint(size_t n) {
  std::string out;
  // Base-128, least significant group first, with 0x80 marking that more bytes follow. For
  // example, 300 becomes 0xac 0x02.
  for (; n >= 0x80; n >>= 7) out.push_back(static_cast<char>(n | 0x80));
  out.push_back(static_cast<char>(n));
  return out;
}

// Field 4, the source, as its tag and varint; nothing for 0.
std::string sourceField(uint32_t source) {
  return source == 0 ? "" : unhex("20") + varint(source);
}

}  // namespace

std::string secretField(uint64_t secret) {
  if (secret == 0) return "";
  std::string out = unhex("29");
  // Byte i is bits 8i to 8i+7, so secret 0x0102 gives 02 01 followed by six zero bytes after the
  // tag.
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>(secret >> (8 * i)));
  return out;
}

std::string dataRequest(std::string_view payload, uint32_t source,
                        uint64_t secret) {
  // The payload is length-prefixed with its varint size. The optional source field and then the
  // secret field follow, in that order. Request and response differ only in their fixed prefix.
  return unhex("08 92 21 10 01 1a") + varint(payload.size()) +
         std::string(payload) + sourceField(source) + secretField(secret);
}

std::string dataResponse(std::string_view payload, uint32_t source,
                         uint64_t secret) {
  return unhex("08 92 21 10 02 1a") + varint(payload.size()) +
         std::string(payload) + sourceField(source) + secretField(secret);
}

std::string keepaliveRequest(uint32_t source, uint64_t secret) {
  return kKeepalive + sourceField(source) + secretField(secret);
}

std::string moshDatagram(uint64_t seq, std::string_view payload) {
  std::string out;
  // The sequence number is written most significant byte first, unlike secretField. For example,
  // seq 1 gives seven zero bytes followed by 01.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(seq >> shift));
  return out + std::string(payload);
}

std::string statsText(const std::map<std::string, uint64_t>& stats,
                      std::initializer_list<std::string_view> names) {
  std::string out;
  for (std::string_view name : names) {
    // std::map<std::string, ...> has no transparent comparator, so the view must become a
    // std::string to search.
    auto it = stats.find(std::string(name));
    out += (out.empty() ? "" : " ") + std::string(name) + "=" +
           (it == stats.end() ? "missing" : std::to_string(it->second));
  }
  return out;
}

uint16_t answerPort(const std::string& answer) {
  std::smatch m;
  // The greedy ".*" takes everything up to the last colon, so IPv6 hosts such as "::1" still leave
  // just the port digits in the group.
  if (!std::regex_match(answer, m, std::regex("NEW_SESSION .*:(\\d+)"))) return 0;
  return static_cast<uint16_t>(std::stoul(m[1].str()));
}

std::string askSession(UdpPeer& helper, const SockAddr& proxy,
                       std::chrono::milliseconds limit) {
  helper.SendTo(proxy, kNewSession);
  std::optional<UdpPeer::Datagram> d = helper.Receive(limit);
  if (!d) return "no answer";
  // The checks run in order: sender, size, parse, ERROR, NEW_SESSION. Each failure returns
  // distinct text, so an assertion on the result shows why it failed.
  if (!(d->from == proxy)) return "answer from " + formatAddr(d->from);
  // Anything longer than proto::kMaxDatagram is rejected before parsing.
  if (d->data.size() > proto::kMaxDatagram) return "over-long answer";
  proto::Response r;
  if (proto::parseChecked(d->data, &r) != proto::Check::kOk) {
    return "bad answer " + hex(d->data);
  }
  if (r.type() == proto::Response::ERROR) {
    proto::ErrorResponse e;
    if (!e.ParseFromBytes(r.message())) return "bad error " + hex(r.message());
    return "ERROR " + e.message();
  }
  proto::NewSessionResponse s;
  if (r.type() != proto::Response::NEW_SESSION ||
      !s.ParseFromBytes(r.message())) {
    return "bad answer " + hex(d->data);
  }
  return "NEW_SESSION " + s.client_addr().host() + ":" +
         std::to_string(s.client_addr().port());
}

SockAddr openSession(UdpPeer& helper, const SockAddr& proxy) {
  std::string answer = askSession(helper, proxy);
  std::smatch m;
  // The host group is greedy, so for "NEW_SESSION ::1:10002" it captures "::1". Such hosts are
  // re-bracketed below for resolveUDP.
  if (!std::regex_match(answer, m, std::regex("NEW_SESSION (.*):(\\d+)"))) {
    ADD_FAILURE() << answer;
    return SockAddr();
  }
  std::string host = m[1].str();
  Result<SockAddr> a = resolveUDP(
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
      m[2].str());
  EXPECT_TRUE(a.ok());
  return a ? *a : SockAddr();
}

uint16_t openSessionPort(UdpPeer& helper, const SockAddr& proxy) {
  helper.SendTo(proxy, kNewSession);
  std::optional<UdpPeer::Datagram> d = helper.Receive(3s);
  // sessionPort gives 0 for no datagram or any answer other than a parsable NEW_SESSION, so 0
  // alone signals failure.
  uint16_t port = sessionPort(d);
  if (port == 0)
    ADD_FAILURE() << "no session: " << (d ? hex(d->data) : "no answer");
  return port;
}

namespace {

// The NewSessionResponse of a NEW_SESSION answer; one with every field
// absent for anything else.
proto::NewSessionResponse newSessionAnswer(
    const std::optional<UdpPeer::Datagram>& d) {
  proto::Response r;
  proto::NewSessionResponse session;
  // Any failure here returns a default message, so its port and secret read as 0 to the callers.
  if (!d || proto::parseChecked(d->data, &r) != proto::Check::kOk ||
      r.type() != proto::Response::NEW_SESSION ||
      !session.ParseFromBytes(r.message()))
    return {};
  return session;
}

}  // namespace

uint16_t sessionPort(const std::optional<UdpPeer::Datagram>& d) {
  return static_cast<uint16_t>(newSessionAnswer(d).client_addr().port());
}

uint64_t sessionSecret(const std::optional<UdpPeer::Datagram>& d) {
  return newSessionAnswer(d).secret();
}

HeldSocket::HeldSocket() : HeldSocket(*resolveUDP("127.0.0.1:0")) {}

HeldSocket::HeldSocket(const SockAddr& at) {
  fd_.reset(::socket(at.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  // The descriptor is checked before bind, so errno reports a socket failure rather than a bind on
  // an invalid descriptor.
  if (!fd_.valid() || ::bind(fd_.get(), at.get(), at.len) != 0)
    throw std::runtime_error("held socket: " + errnoText(errno));
  addr_.len = sizeof addr_.storage;
  ::getsockname(fd_.get(), addr_.get(), &addr_.len);
}

uint16_t ProxyProcess::randomPort(unsigned width) {
  unsigned first = 32768, last = 60999;
  // If the file cannot be opened, the extraction changes nothing and the usual Linux defaults
  // stay.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first >> last;
  // Below the ephemeral range where it leaves room, else above it; with
  // room for `width` ports, or the usual few.
  const unsigned room = std::max(width, 100u);
  // With the range starting at 32768, room 100 gives hi = 32668 and lo = 10000. The range start
  // must exceed 11000 + room to use the low band; otherwise the upper band is used.
  unsigned lo = 10000, hi = first > 10000 + 1000 + room ? first - room : 65400;
  // In the upper band the range starts just past the ephemeral range, or at 60000 if that is
  // higher.
  if (hi == 65400) lo = std::max(last + 1, 60000u);
  std::random_device rd;
  // hi itself is never returned, so the range's first port lies in [lo, hi - 1], leaving room
  // ports below hi.
  return static_cast<uint16_t>(lo + rd() % (hi - lo));
}

std::string ProxyProcess::InRange(const std::string& answer) const {
  uint16_t port = answerPort(answer);
  if (port < lo_ || port > hi_) return answer;
  return answer.substr(0, answer.rfind(':') + 1) + "PORT";
}

}  // namespace ferrylink::testing
