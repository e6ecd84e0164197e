// Launching mosh-server on a free local port and handing the session to the
// caller as "MOSH IP" and "MOSH CONNECT" lines.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "helper.h"
#include "lines.h"
#include "log.h"
#include "re2/re2.h"
#include "process.h"

namespace ferrylink {
namespace {

// Standard error lines kept for the log, in bytes.
constexpr size_t kStderrKeep = 1 << 20;

// What reading mosh-server's output gave.
struct LaunchOutput {
  bool matched = false;
  std::string key;
  std::vector<std::string> stderr_lines;
};

// Reads the launched program's standard output until a connect line and,
// at the same time, its standard error, so a chatty one cannot stall it.
// Without a match, goes on reading standard error until it ends. Bounded
// by `deadline` as a whole.
LaunchOutput readConnectLine(Spawned& child, Clock::time_point deadline) {
  LaunchOutput got;
  size_t kept = 0;
  LineSplitter out_lines, err_lines;
  auto keep_err = [&](std::string_view line) {
    if (kept + line.size() > kStderrKeep) return;
    kept += line.size();
    got.stderr_lines.emplace_back(line);
  };
  auto on_out = [&](std::string_view line) {
    if (!got.matched) got.matched = matchConnectLine(line, &got.key);
  };
  bool out_open = true, err_open = true;
  char buf[65536];
  // Standard error is drained to its end even past an over-long line, so
  // it cannot stall mosh-server while standard output is still read; with
  // standard output over, its lines decide.
  while (!got.matched && (out_open || (err_open && !err_lines.over()))) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p[2] = {{out_open ? child.out.get() : -1, POLLIN, 0},
                   {err_open ? child.err.get() : -1, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      bool is_out = i == 0;
      ssize_t n = retryEintr([&] { return ::read(p[i].fd, buf, sizeof buf); });
      LineSplitter& lines = is_out ? out_lines : err_lines;
      bool more = false;
      if (n > 0) {
        more = is_out ? lines.Feed({buf, static_cast<size_t>(n)}, on_out)
                      : lines.Feed({buf, static_cast<size_t>(n)}, keep_err);
      } else if (is_out) {
        lines.Finish(on_out);
      } else {
        lines.Finish(keep_err);
      }
      if (is_out) {
        out_open = more;
      } else {
        err_open = n > 0;
      }
    }
  }
  return got;
}

// Reads and discards both pipes until the launching process has exited:
// mosh-server writes to standard error after its connect line, and a pipe
// closed too early would kill it with SIGPIPE.
Result<void> drainUntilExit(Spawned& child, Clock::time_point deadline) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  char buf[65536];
  for (;;) {
    int status = 0;
    pid_t r = retryEintr([&] { return ::waitpid(child.pid, &status, WNOHANG); });
    if (r < 0) return Error("mosh-server failed: wait: " + errnoText(errno));
    if (r == child.pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return Error("mosh-server failed: " + describeWaitStatus(status));
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return Error("mosh-server failed: it did not exit within " +
                   std::to_string(kLaunchTimeout.count()) + "s of its connect line");
    }
    // Without a pidfd, poll the wait in short steps.
    int wait_ms = pidfd.valid() ? static_cast<int>(left.count()) : 50;
    pollfd p[3] = {{child.out.get(), POLLIN, 0}, {child.err.get(), POLLIN, 0},
                   {pidfd.get(), POLLIN, 0}};
    if (::poll(p, 3, wait_ms) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      if (retryEintr([&] { return ::read(p[i].fd, buf, sizeof buf); }) <= 0) {
        (i == 0 ? child.out : child.err).reset();  // ended: stop polling it
      }
    }
  }
}

// Starts `relay` on a thread of its own; the local socket lives as long as
// the thread does.
template <typename F>
Result<void> startRelay(F relay) {
  try {
    std::thread(std::move(relay)).detach();
  } catch (const std::system_error& e) {
    return Error(std::string("could not start the relays: ") + e.what());
  }
  return {};
}

// Points descriptors 1 and 2 at the null device: the caller's pipes end as
// with a close, and no descriptor opened later can take their numbers.
void closeOutputs() {
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null.valid()) {
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    return;
  }
  ::dup2(null.get(), STDOUT_FILENO);
  ::dup2(null.get(), STDERR_FILENO);
}

}  // namespace

bool matchConnectLine(std::string_view line, std::string* key) {
  static const RE2* re = [] {
    auto* r = new RE2(R"(^MOSH CONNECT (\d+?) ([A-Za-z0-9/+]{22})\s*$)");
    if (!r->ok()) abortf("Could not compile the connect-line pattern: " + r->error());
    return r;
  }();
  std::string port;  // as text: any run of digits matches, however long
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *re, &port, key);
}

Result<uint16_t> getFreeUDPPort() {
  Result<SockAddr> addr = resolveUDP("localhost:0");
  if (!addr) return addr.error();
  Fd probe(::socket(addr->family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!probe.valid()) return Error("listen udp localhost:0: socket: " + errnoText(errno));
  if (::bind(probe.get(), addr->get(), addr->len) != 0) {
    return Error("listen udp " + formatAddr(*addr) + ": bind: " + errnoText(errno));
  }
  SockAddr bound;
  bound.len = sizeof bound.storage;
  if (::getsockname(probe.get(), bound.get(), &bound.len) != 0) {
    return Error("listen udp " + formatAddr(*addr) + ": getsockname: " + errnoText(errno));
  }
  return bound.port();  // the probe closes here, before mosh-server starts
}

Result<void> Helper::RunMoshServer() {
  Result<uint16_t> port = getFreeUDPPort();
  if (!port) return port.error();
  Result<SockAddr> addr = resolveUDP("localhost:" + std::to_string(*port));
  if (!addr) return addr.error();
  Result<UdpConn> dialed = UdpConn::Dial(*addr);
  if (!dialed) return dialed.error();
  auto local = std::make_shared<UdpConn>(std::move(*dialed));
  // handleRawSocket reads the local socket and writes conn; its keepalives
  // hold the proxy's session through a slow launch. handleProtoSocket, which
  // reads conn and writes the local socket, waits for the connect line:
  // until mosh-server has bound its port, a datagram sent there would be
  // refused and end the helper. What the proxy sends meanwhile waits in
  // conn's receive queue.
  if (Result<void> r = startRelay([&c = conn, local] { handleRawSocket(*local, c); }); !r) {
    return r;
  }

  Result<std::string> path = lookPath("mosh-server");
  if (!path) return path.error();
  const std::vector<std::string> argv = {"mosh-server", "new", "-c", "256", "-p",
                                         std::to_string(*port), "-l",
                                         "LANG=en_US.UTF-8"};
  SpawnOptions opts;
  opts.pipe_stdout = true;
  opts.pipe_stderr = true;
  opts.default_sighup = default_sighup_for_server;
  Result<Spawned> child = spawnProcess(*path, argv, opts);
  if (!child) return child.error();

  LaunchOutput got = readConnectLine(*child, Clock::now() + kLaunchTimeout);
  if (!got.matched) {
    for (const std::string& line : got.stderr_lines) logLine("stderr: " + line);
    return Error("could not parse stdout of mosh-server");
  }
  if (Result<void> r = startRelay([&c = conn, local] { handleProtoSocket(c, *local); }); !r) {
    return r;
  }
  const proto::Address& client = session ? session->client_addr() : proto::Address();
  std::string lines = "MOSH IP " + client.host() + "\nMOSH CONNECT " +
                      std::to_string(client.port()) + " " + got.key + "\n";
  writeAll(STDOUT_FILENO, lines);

  if (Result<void> r = drainUntilExit(*child, Clock::now() + kLaunchTimeout); !r) return r;
  child->out.reset();
  child->err.reset();
  closeOutputs();
  for (;;) std::this_thread::sleep_for(kKeepaliveInterval);
}

}  // namespace ferrylink
