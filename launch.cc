// Launching mosh-server on a free local port and handing the session to the
// caller as "MOSH IP" and "MOSH CONNECT" lines.
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "helper.h"
#include "lines.h"
#include "process.h"

namespace ferrylink {
namespace {

// Standard error lines kept for the log, in bytes.
constexpr size_t kStderrKeep = 1 << 20;
// How often the launching process's exit is checked without a pidfd.
constexpr auto kExitPollStep = std::chrono::milliseconds(50);

// What reading mosh-server's output gave.
struct LaunchOutput {
  bool matched = false;
  std::string key;
  std::vector<std::string> stderr_lines;
};

const std::string kReadFailure = "could not read the output of mosh-server: ";

// Reads the launched program's standard output until a connect line and,
// at the same time, its standard error, so a chatty one cannot stall it.
// Without a match, goes on reading standard error until it ends. Bounded
// by `deadline` as a whole.
Result<LaunchOutput> readConnectLine(Spawned& child, SteadyTime deadline) {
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
  auto on_data = [&](PipeStream stream, std::string_view data, bool ended) {
    LineSplitter& lines = stream == PipeStream::kStdout ? out_lines : err_lines;
    if (stream == PipeStream::kStdout) {
      if (ended) {
        lines.Finish(on_out);
      } else if (!lines.Feed(data, on_out)) {
        child.out.reset();  // an over-long line ends standard output
      }
    } else if (ended) {
      lines.Finish(keep_err);
    } else {
      lines.Feed(data, keep_err);
    }
    // Standard error is drained to its end even past an over-long line, so
    // it cannot stall mosh-server while standard output is still read; with
    // standard output over, its lines decide.
    if (!child.out.valid() && err_lines.over()) return false;
    return !got.matched;
  };
  Result<PipesDone> r = readPipes(child.out, child.err, deadline, on_data);
  if (!r) return Error(kReadFailure + r.error().text());
  return got;
}

// Reads and discards both pipes until the launching process has exited:
// mosh-server writes to standard error after its connect line, and a pipe
// closed too early would kill it with SIGPIPE.
Result<void> drainUntilExit(Spawned& child, SteadyTime deadline) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  auto discard = [](PipeStream, std::string_view, bool) { return true; };
  for (;;) {
    int status = 0;
    pid_t r = retryEintr([&] { return ::waitpid(child.pid, &status, WNOHANG); });
    if (r < 0) return Error("mosh-server failed: wait: " + errnoText(errno));
    if (r == child.pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return Error("mosh-server failed: " + describeWaitStatus(status));
    }
    if (SteadyTime::clock::now() >= deadline) {
      return Error("mosh-server failed: it did not exit within " +
                   std::to_string(kLaunchTimeout.count()) + "s of its connect line");
    }
    // The pidfd wakes the read at the exit; without one, look again in
    // short steps.
    auto step =
        pidfd.valid()
            ? deadline
            : std::min(deadline, SteadyTime::clock::now() + kExitPollStep);
    Result<PipesDone> read = readPipes(child.out, child.err, step, discard, pidfd.get());
    if (!read) return Error(kReadFailure + read.error().text());
    if (*read == PipesDone::kEnded) std::this_thread::sleep_for(kExitPollStep);
  }
}

// The relays' stacks: each uses a few kilobytes (its receive buffers are on
// the heap), so the default of 8 MiB only reserves address space. The
// sanitizers' instrumentation needs more, so their builds keep the default.
// Never below the platform's minimum, which pthread_attr_setstacksize
// refuses (EINVAL): 128 KiB on aarch64, where 64 KiB stopped every start.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
size_t relayStackSize() { return 0; }
#else
size_t relayStackSize() {
  return std::max<size_t>(64 * 1024, PTHREAD_STACK_MIN);
}
#endif

// Starts `relay` on a thread of its own, detached; the local socket lives
// as long as the thread does. A pthread, for its stack size.
template <typename F>
Result<void> startRelay(F relay) {
  auto fail = [](int rc) {
    return Error("could not start the relays: " +
                 std::generic_category().message(rc));
  };
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) return fail(rc);
  int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (size_t stack = relayStackSize(); rc == 0 && stack > 0)
    rc = pthread_attr_setstacksize(&attr, stack);
  auto owned = std::make_unique<F>(std::move(relay));
  auto run = [](void* arg) -> void* {
    std::unique_ptr<F> f(static_cast<F*>(arg));
    (*f)();
    return nullptr;
  };
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, run, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(rc);
  owned.release();  // the thread owns it now
  return {};
}

// Gives back the pages of the program and its libraries that the launch
// touched and the relays never will (option parsing, the connect line's
// pattern, spawning): for the rest of its life the helper holds only what
// its relays use. The kernel reclaims them as it would under memory
// pressure, so nothing is lost: a page that was written stays, and one a
// relay runs again is read back. Pages that other processes map too are
// left alone. Best effort: a kernel without MADV_PAGEOUT (before 5.4), or
// any failure, leaves them where they are.
void releaseStartupPages() {
  Fd maps(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (!maps.valid()) return;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n =
        retryEintr([&] { return ::read(maps.get(), buf, sizeof buf); });
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  for (std::string_view rest = text; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string line(rest.substr(0, end));
    rest.remove_prefix(end == rest.npos ? rest.size() : end + 1);
    // "start-end perms offset dev inode path": a file's mapping has a path;
    // [heap], [stack] and [vdso] do not.
    unsigned long lo = 0, hi = 0;
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &lo, &hi,
                    &path_at) < 2 ||
        path_at <= 0 || static_cast<size_t>(path_at) >= line.size() ||
        line[static_cast<size_t>(path_at)] != '/')
      continue;
    ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_PAGEOUT);
  }
}

Result<void> closeOutputs(const Fd& null) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (retryEintr([&] { return ::dup2(null.get(), fd); }) < 0) {
      return Error("could not close the outputs: dup2: " + errnoText(errno));
    }
  }
  return {};
}

}  // namespace

bool matchConnectLine(std::string_view line, std::string* key) {
  // "MOSH CONNECT <digits> <22 key characters>", then only white space
  // (" \t\n\f\r"; not "\v"). The port is any run of digits, however long.
  constexpr std::string_view kPrefix = "MOSH CONNECT ";
  constexpr size_t kKeyLength = 22;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isKeyChar = [&](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) ||
           c == '/' || c == '+';
  };
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  if (!line.starts_with(kPrefix)) return false;
  line.remove_prefix(kPrefix.size());
  size_t digits = 0;
  while (digits < line.size() && isDigit(line[digits])) ++digits;
  if (digits == 0 || digits == line.size() || line[digits] != ' ') return false;
  line.remove_prefix(digits + 1);
  if (line.size() < kKeyLength) return false;
  const std::string_view found = line.substr(0, kKeyLength);
  if (!std::all_of(found.begin(), found.end(), isKeyChar)) return false;
  line.remove_prefix(kKeyLength);
  if (!std::all_of(line.begin(), line.end(), isSpace)) return false;
  key->assign(found);
  return true;
}

namespace {

// "localhost:0", resolved once: the probe and the local socket both need
// it, and each lookup reads the name service's files.
Result<SockAddr> localhostAddr() {
  static const Result<SockAddr> addr = resolveUDP("localhost:0");
  return addr;
}

}  // namespace

Result<uint16_t> getFreeUDPPort() {
  Result<SockAddr> addr = localhostAddr();
  if (!addr) return addr.error();
  Result<UdpConn> probe = UdpConn::Bind(*addr);
  if (!probe) return probe.error();
  return probe->local().port();  // the probe closes here, before mosh-server starts
}

Error Helper::RunMoshServer() {
  // Opened first: the handoff must not fail for want of a descriptor.
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null.valid()) return Error("open /dev/null: " + errnoText(errno));
  Result<uint16_t> port = getFreeUDPPort();
  if (!port) return port.error();
  Result<SockAddr> addr = localhostAddr();
  if (!addr) return addr.error();
  Result<UdpConn> dialed = UdpConn::Dial(withPort(*addr, *port));
  if (!dialed) return dialed.error();
  Result<std::shared_ptr<RelaySockets>> opened =
      openRelaySockets(std::move(*dialed), {}, sessionSecret(session));
  if (!opened) return opened.error();
  std::shared_ptr<RelaySockets> local = std::move(*opened);
  // handleRawSocket reads the sockets towards mosh-server and writes conn;
  // its keepalives hold the proxy's session through a slow launch.
  // handleProtoSocket, which reads conn and writes (and opens) the sockets
  // towards mosh-server, waits for the connect line: until mosh-server has
  // bound its port, a datagram sent there would be refused and end the
  // helper. What the proxy sends meanwhile waits in conn's receive queue.
  if (Result<void> r = startRelay([&c = conn, local] { handleRawSocket(*local, c); }); !r) {
    return r.error();
  }

  Result<std::string> path = lookPath(kServerProgram);
  if (!path) return path.error();
  const std::string lang = "LANG=" + std::string(kServerLocale);
  const std::vector<std::string> argv = {
      std::string(kServerProgram), "new", "-c", "256", "-p",
      std::to_string(*port),       "-l",  lang};
  SpawnOptions opts;
  opts.pipe_stdout = true;
  opts.pipe_stderr = true;
  opts.default_sighup = default_sighup_for_server;
  Result<Spawned> child = spawnProcess(*path, argv, opts);
  if (!child) return child.error();

  Result<LaunchOutput> got =
      readConnectLine(*child, SteadyTime::clock::now() + kLaunchTimeout);
  if (!got) return got.error();
  if (!got->matched) {
    for (const std::string& line : got->stderr_lines) logLine("stderr: " + line);
    return Error("could not parse stdout of mosh-server");
  }
  if (Result<void> r = startRelay([&c = conn, local] { handleProtoSocket(c, *local); }); !r) {
    return r.error();
  }
  const proto::Address& client = session.client_addr();
  std::string lines = "MOSH IP " + client.host() + "\nMOSH CONNECT " +
                      std::to_string(client.port()) + " " + got->key + "\n";
  if (!writeAll(STDOUT_FILENO, lines)) {
    return Error("could not write the connection lines: write /dev/stdout: " +
                 errnoText(errno));
  }

  if (Result<void> r =
          drainUntilExit(*child, SteadyTime::clock::now() + kLaunchTimeout);
      !r) {
    return r.error();
  }
  child->out.reset();
  child->err.reset();
  releaseStartupPages();
  if (Result<void> r = closeOutputs(null); !r) return r.error();
  // Nothing is left for this thread to do; the relays end the process.
  // pause() wakes only for a caught signal, and none is caught.
  for (;;) ::pause();
}

}  // namespace ferrylink
