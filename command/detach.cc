// The detaching parent: the session runs in a child started from this
// executable, and the caller gets the child's output and a status as soon
// as the child has handed the session off.
#include "command/detach.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "error.h"
#include "lines.h"
#include "log.h"
#include "process.h"

extern char** environ;

namespace ferrylink {
namespace {

// Copies the child's standard output and standard error to ours at the
// same time, so that neither stream can stall the other, until both end.
struct Copied {
  bool stderr_byte = false;
  bool connect_line = false;
};

Copied copyStreams(Fd& out, Fd& err) {
  Copied seen;
  LineSplitter out_lines;
  char buf[65536];
  while (out.valid() || err.valid()) {
    pollfd p[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fatal("Failed to copy stdout: poll: " + errnoText(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      Fd& from = i == 0 ? out : err;
      const char* name = i == 0 ? "stdout" : "stderr";
      ssize_t n = retryEintr([&] { return ::read(from.get(), buf, sizeof buf); });
      if (n < 0) fatal(strprintf("Failed to copy %s: read |0: %s", name, errnoText(errno).c_str()));
      if (n == 0) {
        from.reset();
        continue;
      }
      std::string_view chunk(buf, static_cast<size_t>(n));
      if (!writeAll(i == 0 ? STDOUT_FILENO : STDERR_FILENO, chunk)) {
        fatal(strprintf("Failed to copy %s: write /dev/%s: %s", name, name,
                        errnoText(errno).c_str()));
      }
      if (i == 1) {
        seen.stderr_byte = true;
      } else {
        out_lines.Feed(chunk, [&](std::string_view line) {
          seen.connect_line |= line.rfind("MOSH CONNECT ", 0) == 0;
        });
      }
    }
  }
  return seen;
}

}  // namespace

void runDetachingParent(const std::vector<std::string>& args) {
  char exe[PATH_MAX];
  ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len < 0) {
    fatal("Error determining binary location: readlink /proc/self/exe: " +
          errnoText(errno));
  }
  const std::string path(exe, static_cast<size_t>(len));
  std::vector<std::string> argv = {path, "--detach=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  const std::string marker = std::string(kDetachedChildMarker) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind(marker, 0) != 0) env.emplace_back(*e);
  }
  env.push_back(marker + "1");

  Fd out_r, out_w, err_r, err_w;
  if (Result<void> r = makePipe(&out_r, &out_w); !r) {
    fatal("Could not setup StdoutPipe: " + r.error().text());
  }
  if (Result<void> r = makePipe(&err_r, &err_w); !r) {
    fatal("Could not setup StderrPipe: " + r.error().text());
  }
  SpawnOptions opts;
  opts.stdin_null = true;
  opts.stdout_to = out_w.get();
  opts.stderr_to = err_w.get();
  opts.env = &env;
  if (Result<Spawned> child = spawnProcess(path, argv, opts); !child) {
    fatal("Could not start child process: " + child.error().text());
  }
  // Only the child may hold the write ends now, so its close (or exit)
  // ends our copies.
  out_w.reset();
  err_w.reset();
  // A caller that stops reading must give us an error to report, not a
  // SIGPIPE. Set after the spawn: an ignored signal would be inherited.
  ::signal(SIGPIPE, SIG_IGN);

  Copied seen = copyStreams(out_r, err_r);
  if (seen.stderr_byte) _exit(1);
  // Nothing on either stream: the child died before it could hand off (or
  // say why). That is a failure, not a success.
  if (!seen.connect_line) fatal("Child process exited before the handoff.");
  _exit(0);
}

}  // namespace ferrylink
