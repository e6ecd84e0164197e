// The detaching parent: the session runs in a child started from this
// executable, and the caller gets the child's output and a status as soon
// as the child has handed the session off.
#include "command/detach.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "base/error.h"
#include "base/log.h"
#include "lines.h"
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
  auto name = [](PipeStream s) { return s == PipeStream::kStdout ? "stdout" : "stderr"; };
  auto on_data = [&](PipeStream stream, std::string_view chunk, bool ended) {
    if (ended) return true;
    const bool is_out = stream == PipeStream::kStdout;
    if (!writeAll(is_out ? STDOUT_FILENO : STDERR_FILENO, chunk)) {
      fatal(strprintf("Failed to copy %s: write /dev/%s: %s", name(stream), name(stream),
                      errnoText(errno).c_str()));
    }
    if (!is_out) {
      seen.stderr_byte = true;
    } else {
      out_lines.Feed(chunk, [&](std::string_view line) {
        seen.connect_line |= line.rfind("MOSH CONNECT ", 0) == 0;
      });
    }
    return true;
  };
  PipeStream failed = PipeStream::kStdout;
  Result<PipesDone> r = readPipes(out, err, std::chrono::steady_clock::time_point::max(),
                                  on_data, -1, &failed);
  if (!r) fatal(std::string("Failed to copy ") + name(failed) + ": " + r.error().text());
  return seen;
}

// The path of this executable. Errors read "readlink /proc/self/exe: <reason>".
Result<std::string> executablePath() {
  std::string path(PATH_MAX, '\0');
  for (int i = 0; i < 4; ++i) {
    ssize_t len = ::readlink("/proc/self/exe", path.data(), path.size());
    if (len < 0) return Error("readlink /proc/self/exe: " + errnoText(errno));
    // A result that fills the buffer may have been cut: try a larger one.
    if (static_cast<size_t>(len) < path.size()) {
      path.resize(static_cast<size_t>(len));
      return path;
    }
    path.resize(path.size() * 2);
  }
  return Error("readlink /proc/self/exe: " + errnoText(ENAMETOOLONG));
}

// The start of the fatal line for a failed step of starting the child.
const char* spawnFailure(SpawnStep step) {
  switch (step) {
    case SpawnStep::kStdoutPipe:
      return "Could not setup StdoutPipe: ";
    case SpawnStep::kStderrPipe:
      return "Could not setup StderrPipe: ";
    case SpawnStep::kStart:
      break;
  }
  return "Could not start child process: ";
}

}  // namespace

void runDetachingParent(const std::vector<std::string>& args) {
  Result<std::string> exe = executablePath();
  if (!exe) fatal("Error determining binary location: " + exe.error().text());
  const std::string& path = *exe;
  std::vector<std::string> argv = {path, "--detach=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  const std::string marker = std::string(kDetachedChildMarker) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind(marker, 0) != 0) env.emplace_back(*e);
  }
  env.push_back(marker + "1");

  SpawnOptions opts;
  opts.stdin_null = true;
  opts.pipe_stdout = true;
  opts.pipe_stderr = true;
  opts.env = &env;
  SpawnStep step = SpawnStep::kStart;
  // Only the child holds the pipes' write ends, so its close (or exit)
  // ends our copies.
  Result<Spawned> child = spawnProcess(path, argv, opts, &step);
  if (!child) fatal(spawnFailure(step) + child.error().text());
  // A caller that stops reading must give us an error to report, not a
  // SIGPIPE. Set after the spawn: an ignored signal would be inherited.
  ::signal(SIGPIPE, SIG_IGN);

  Copied seen = copyStreams(child->out, child->err);
  if (seen.stderr_byte) _exit(1);
  // Nothing on either stream: the child died before it could hand off (or
  // say why). That is a failure, not a success.
  if (!seen.connect_line) fatal("Child process exited before the handoff.");
  _exit(0);
}

}  // namespace ferrylink
