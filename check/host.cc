// The host's steps: what the helper needs before it talks to the proxy.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/clock.h"
#include "base/fd.h"
#include "check/check.h"
#include "process.h"

namespace ferrylink::check {
namespace {

// How long `mosh-server --version` or `locale charmap` may take.
constexpr auto kToolTimeout = std::chrono::seconds(10);
constexpr auto kExitPollStep = std::chrono::milliseconds(20);
// Enough of a tool's output for the line we want.
constexpr size_t kOutputKeep = 4096;

const std::string kInstallMosh =
    "install Mosh (Debian: apt-get install mosh), or put mosh-server on the "
    "PATH "
    "that ssh sessions get";

// Waits for `pid` until `deadline`, then kills it. Returns the wait status,
// or an error.
Result<int> reap(pid_t pid, SteadyTime deadline) {
  for (;;) {
    int status = 0;
    pid_t r = retryEintr([&] { return ::waitpid(pid, &status, WNOHANG); });
    if (r < 0) return Error("wait: " + errnoText(errno));
    if (r == pid) return status;
    if (SteadyTime::clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      retryEintr([&] { return ::waitpid(pid, &status, 0); });
      return Error("it did not finish within " +
                   std::to_string(kToolTimeout.count()) + "s");
    }
    std::this_thread::sleep_for(kExitPollStep);
  }
}

struct ToolOutput {
  std::string out, err;
};

// What `path` with `argv` (argv[0] included) wrote, the first kOutputKeep
// bytes of each stream, when it exits with status 0; or why it failed.
// `env`, when given, is its whole environment.
Result<ToolOutput> runTool(const std::string& path,
                           const std::vector<std::string>& argv,
                           const std::vector<std::string>* env = nullptr) {
  SpawnOptions opts;
  opts.stdin_null = true;
  opts.pipe_stdout = true;
  opts.pipe_stderr = true;
  opts.env = env;
  Result<Spawned> child = spawnProcess(path, argv, opts);
  if (!child) return child.error();
  const auto deadline = SteadyTime::clock::now() + kToolTimeout;
  ToolOutput got;
  auto keep = [&](PipeStream stream, std::string_view data, bool) {
    std::string& to = stream == PipeStream::kStdout ? got.out : got.err;
    if (to.size() < kOutputKeep) to.append(data);
    return true;
  };
  Result<PipesDone> read = readPipes(child->out, child->err, deadline, keep);
  Result<int> status = reap(child->pid, deadline);
  if (!read) return read.error();
  if (!status) return status.error();
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return Error(describeWaitStatus(*status));
  }
  return got;
}

// "mosh 1.4.0" from mosh-server's first line, "mosh-server (mosh 1.4.0)
// [build mosh 1.4.0]"; empty when the output has no such line.
std::string versionOf(std::string_view out) {
  constexpr std::string_view kPrefix = "mosh-server (";
  std::string_view line = out.substr(0, out.find('\n'));
  if (!line.starts_with(kPrefix)) return "";
  line.remove_prefix(kPrefix.size());
  size_t end = line.find(')');
  if (end == std::string_view::npos || end == 0) return "";
  return std::string(line.substr(0, end));
}

// The C library's locale program: it loads a locale as mosh-server does,
// with the system's C library. A statically linked check cannot load one
// itself (its own C library finds no locale of the system's version), so
// asking it would fail on every host. On $PATH, else where systems keep it.
Result<std::string> localeTool() {
  Result<std::string> path = lookPath("locale");
  if (path) return path;
  for (const char* known : {"/usr/bin/locale", "/bin/locale"}) {
    if (::access(known, X_OK) == 0) return std::string(known);
  }
  return path.error();
}

// Our environment with LC_ALL set to `name`, which decides every category
// whatever LANG and the other LC_ variables say; LOCPATH, if set, stays.
std::vector<std::string> localeEnvironment(const std::string& name) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("LC_ALL=")) env.emplace_back(*e);
  }
  env.push_back("LC_ALL=" + name);
  return env;
}

// The first line of `text`, without its newline.
std::string firstLine(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

Step checkMoshServer() {
  Step s("mosh-server");
  Result<std::string> path = lookPath(kServerProgram);
  if (!path) {
    s.status = Status::kFail;
    s.found = path.error().text();
    s.fix = kInstallMosh;
    return s;
  }
  s.fields.push_back({"path", *path});
  Result<ToolOutput> out =
      runTool(*path, {std::string(kServerProgram), "--version"});
  if (!out) {
    s.status = Status::kFail;
    s.found = *path + " --version failed: " + out.error().text();
    s.fix =
        "it does not run: reinstall Mosh (Debian: apt-get install --reinstall "
        "mosh)";
    return s;
  }
  // The helper needs no particular version, so one it cannot read (a
  // build that prints none) is shown, not failed.
  std::string version = versionOf(out->out);
  s.fields.push_back({"version", version});
  s.found = *path + (version.empty() ? " (version unknown: no version line)"
                                     : " (" + version + ")");
  return s;
}

Step checkLocale() {
  Step s("locale");
  const std::string name(kServerLocale);
  s.fields.push_back({"locale", name});
  const std::string fix =
      "mosh-server is started with LANG=" + name +
      ": install that locale (Debian: apt-get install locales, "
      "uncomment " +
      name + " in /etc/locale.gen, run locale-gen)";
  auto cannotTell = [&](const Error& e) {
    s.status = Status::kFail;
    s.found = "cannot tell whether " + name +
              " is installed: locale charmap: " + e.text();
    s.fix =
        "the C library's locale program tells: install it (Debian: "
        "apt-get install libc-bin)";
    return s;
  };
  Result<std::string> tool = localeTool();
  if (!tool) return cannotTell(tool.error());
  const std::vector<std::string> env = localeEnvironment(name);
  Result<ToolOutput> out = runTool(*tool, {"locale", "charmap"}, &env);
  if (!out) return cannotTell(out.error());
  const std::string codeset = firstLine(out->out);
  if (codeset == "UTF-8") {
    s.found = name + " is installed";
    return s;
  }
  s.status = Status::kFail;
  s.fix = fix;
  // A locale it cannot load, it says so on its standard error and names
  // the C locale's character set.
  const std::string complaint = firstLine(out->err);
  s.found = complaint.empty()
                ? name + " has the character set " + codeset + ", not UTF-8"
                : name + " is not installed: " + complaint;
  return s;
}

Step checkFreePort() {
  Step s("udp port");
  Result<uint16_t> port = getFreeUDPPort();
  if (!port) {
    s.status = Status::kFail;
    s.found = port.error().text();
    s.fix =
        "the helper gives mosh-server a UDP port on localhost: check that "
        "localhost resolves (/etc/hosts) and the loopback interface is up";
    return s;
  }
  s.found = "localhost:" + std::to_string(*port) + " is free";
  s.fields.push_back({"port", int64_t{*port}});
  return s;
}

}  // namespace ferrylink::check
