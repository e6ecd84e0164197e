// Child processes: starting them with posix_spawn and reading their output.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace ferrylink {
namespace {

// stat follows symbolic links, and a directory is refused here because access(X_OK) alone succeeds
// on any searchable directory.
bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The pointers point into the strings of `v`, so the result is usable only while `v` lives
// unchanged. The trailing nullptr ends the array, as posix_spawn's argv and envp require.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// RAII for the posix_spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Makes a close-on-exec pipe. Error text: "pipe: <reason>".
Result<void> makePipe(Fd* read_end, Fd* write_end) {
  // The ends are made close-on-exec so that no other child inherits them. The child still gets the
  // write end, because the duplicate made by adddup2 does not keep that flag.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe: " + errnoText(errno));
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return {};
}

}  // namespace

// A name with a slash is checked as given, without searching PATH. An empty PATH entry means ".".
// For example, with PATH "/usr/bin::/bin" the tries are "/usr/bin/x", "./x" and "/bin/x". With
// PATH unset, only "./x" is tried.
Result<std::string> lookPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (::access(n.c_str(), X_OK) == 0) return n;
    return Error("exec: \"" + n + "\": " + errnoText(errno));
  }
  const char* path = ::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + n;
    if (isExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Error("exec: \"" + n + "\": executable file not found in $PATH");
}

Result<Spawned> spawnProcess(const std::string& path,
                             const std::vector<std::string>& argv,
                             const SpawnOptions& opts, SpawnStep* failed_step) {
  // The step is reported through `failed_step` when the caller gives one, and into a local
  // otherwise. After a failed posix_spawn or a successful one, it reads kStart.
  SpawnStep unnamed;
  SpawnStep& at = failed_step != nullptr ? *failed_step : unnamed;
  Spawned child;
  Fd out_w, err_w;
  // out_w and err_w are the parent's write ends. They close when this function returns, so the
  // parent's reads see end of file once the child's side is closed.
  at = SpawnStep::kStdoutPipe;
  if (opts.pipe_stdout) {
    if (Result<void> r = makePipe(&child.out, &out_w); !r) return r.error();
  }
  at = SpawnStep::kStderrPipe;
  if (opts.pipe_stderr) {
    if (Result<void> r = makePipe(&child.err, &err_w); !r) return r.error();
  }
  at = SpawnStep::kStart;

  SpawnSetup s;
  // Each step is checked: a file action that failed to register would
  // leave the child with the wrong streams or with our descriptors.
  auto failed = [&](const char* step, int rc) {
    return Error("fork/exec " + path + ": " + step + ": " + errnoText(rc));
  };
  if (opts.stdin_null) {
    if (int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0)) {
      return failed("addopen", rc);
    }
  }
  // stdin_null takes precedence over stdin_from. A negative source descriptor is skipped, so that
  // stream is inherited from this process unchanged.
  int in_fd = opts.stdin_null ? -1 : opts.stdin_from;
  for (auto [from, to] : {std::pair{in_fd, 0}, std::pair{out_w.get(), 1},
                          std::pair{err_w.get(), 2}}) {
    if (from < 0) continue;
    if (int rc = posix_spawn_file_actions_adddup2(&s.actions, from, to)) {
      return failed("adddup2", rc);
    }
  }
  // Nothing of ours but 0, 1 and 2 reaches the child, not even a descriptor
  // a caller leaked to us without close-on-exec.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) {
    return failed("addclosefrom", rc);
  }

  // The flags are always set, even when zero, so a default_sighup request takes effect only
  // through POSIX_SPAWN_SETSIGDEF.
  short flags = 0;
  if (opts.default_sighup) {
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGHUP);
    if (int rc = posix_spawnattr_setsigdefault(&s.attr, &def)) {
      return failed("setsigdefault", rc);
    }
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  if (int rc = posix_spawnattr_setflags(&s.attr, flags)) return failed("setflags", rc);

  std::vector<char*> args = cStrings(argv);
  std::vector<char*> env;
  if (opts.env != nullptr) env = cStrings(*opts.env);
  // When opts.env is null, the child gets this process's own environment.
  int rc = ::posix_spawn(&child.pid, path.c_str(), &s.actions, &s.attr,
                         args.data(), opts.env != nullptr ? env.data() : environ);
  if (rc != 0) return Error("fork/exec " + path + ": " + errnoText(rc));
  return child;
}

// Exit code 3 gives "exit status 3". A child killed by SIGKILL gives "signal: killed": its
// description with the first letter lowered.
std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = sigdescr_np(WTERMSIG(status));
    std::string text = name != nullptr ? name : "signal " + std::to_string(WTERMSIG(status));
    if (!text.empty()) text[0] = static_cast<char>(tolower(text[0]));
    return "signal: " + text;
  }
  return "wait status " + std::to_string(status);
}

Result<PipesDone> readPipes(Fd& out, Fd& err,
                            std::chrono::steady_clock::time_point deadline,
                            const PipeHandler& on_data, int wake,
                            PipeStream* failed) {
  char buf[65536];
  // While `wake` is given, this loop does not end on its own. It returns only at the deadline, on
  // wake, on a stop from the handler, or on an error, never with kEnded.
  while (out.valid() || err.valid() || wake >= 0) {
    // The time left is rounded up, so 0.4 ms left polls for 1 ms instead of reporting the deadline
    // early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return PipesDone::kDeadline;
    // poll ignores negative descriptors, so a missing wake descriptor is never watched.
    pollfd p[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    int ready = ::poll(p, 3, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;  // the top recomputes the time left
      return Error("poll: " + errnoText(errno));
    }
    // Any event on `wake` returns before either pipe is read in that round; their data stays
    // queued.
    if (p[2].revents != 0) return PipesDone::kWoken;
    for (int i = 0; i < 2; ++i) {
      Fd& from = i == 0 ? out : err;
      // A pipe the handler reset while handling the other one is skipped.
      if (p[i].revents == 0 || !from.valid()) continue;
      const PipeStream stream = i == 0 ? PipeStream::kStdout : PipeStream::kStderr;
      ssize_t n = retryEintr([&] { return ::read(from.get(), buf, sizeof buf); });
      if (n < 0) {
        if (failed != nullptr) *failed = stream;
        return Error("read |0: " + errnoText(errno));
      }
      // A read of 0 bytes is end of file. It reaches the handler as empty data with ended set, and
      // the pipe is then closed so it is not polled again.
      bool more = on_data(stream, std::string_view(buf, static_cast<size_t>(n)), n == 0);
      if (n == 0) from.reset();
      // A stop from the handler returns at once, even if the other pipe was also ready in this
      // round.
      if (!more) return PipesDone::kStopped;
    }
  }
  return PipesDone::kEnded;
}

}  // namespace ferrylink
