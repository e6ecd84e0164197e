// Child processes: finding a program on the search path, starting it with
// chosen standard streams, reading its output and describing how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace ferrylink {

// The path of `name` as the shell would find it: a name holding "/" is used
// as is, otherwise each directory of $PATH is tried. Error text:
// exec: "mosh-server": executable file not found in $PATH
Result<std::string> lookPath(std::string_view name);

struct SpawnOptions {
  bool stdin_null = false;   // else the child shares our standard input
  int stdin_from = -1;       // or, without stdin_null, this descriptor of ours
  bool pipe_stdout = false;  // else it shares ours
  bool pipe_stderr = false;
  bool default_sighup = false;  // reset SIGHUP to its default action
  const std::vector<std::string>* env = nullptr;  // nullptr: our environment
};

struct Spawned {
  pid_t pid = -1;
  Fd out;  // read ends, when piped
  Fd err;
};

// The steps of spawnProcess, in order, for a caller that names the one
// that failed.
enum class SpawnStep { kStdoutPipe, kStderrPipe, kStart };

// Starts `path` with `argv` (argv[0] included), making the standard output
// pipe first, then the standard error pipe (both close-on-exec; the child
// holds the only write ends). The child inherits only descriptors 0, 1 and
// 2: every other one is closed at its start, whatever its close-on-exec
// flag. Errors read "pipe: <reason>" or "fork/exec <path>: <reason>", and
// `failed`, when given, names the step that failed.
Result<Spawned> spawnProcess(const std::string& path,
                             const std::vector<std::string>& argv,
                             const SpawnOptions& opts,
                             SpawnStep* failed = nullptr);

// The text for a wait status: "exit status 3", "signal: killed".
std::string describeWaitStatus(int status);

enum class PipeStream { kStdout, kStderr };
enum class PipesDone { kEnded, kStopped, kWoken, kDeadline };

// Called with each chunk read from one of the pipes, and once with `ended`
// (and no data) when that pipe reaches its end. Returns false to stop.
using PipeHandler =
    std::function<bool(PipeStream stream, std::string_view data, bool ended)>;

// Reads a child's two output pipes at the same time, so that neither can
// stall the other, until both have ended (kEnded), `on_data` returns false
// (kStopped), `wake` (when not -1) becomes readable (kWoken), or `deadline`
// passes (kDeadline). A pipe that ends is reset; `on_data` may reset one
// itself to stop reading it. Errors read "poll: <reason>" or "read |0:
// <reason>", and `failed`, when given, names the stream that failed.
Result<PipesDone> readPipes(Fd& out, Fd& err,
                            std::chrono::steady_clock::time_point deadline,
                            const PipeHandler& on_data, int wake = -1,
                            PipeStream* failed = nullptr);

}  // namespace ferrylink
