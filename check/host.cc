// The host's steps: what the helper needs before it talks to the proxy.
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "base/clock.h"
#include "base/fd.h"
#include "check/check.h"
#include "process.h"

namespace ferrylink::check {
namespace {

// How long `mosh-server --version` may take.
constexpr auto kVersionTimeout = std::chrono::seconds(10);
constexpr auto kExitPollStep = std::chrono::milliseconds(20);
// Enough of its output for the version line.
constexpr size_t kVersionKeep = 4096;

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
                   std::to_string(kVersionTimeout.count()) + "s");
    }
    std::this_thread::sleep_for(kExitPollStep);
  }
}

// The standard output of `path --version`, or why it failed.
Result<std::string> runVersion(const std::string& path) {
  SpawnOptions opts;
  opts.stdin_null = true;
  opts.pipe_stdout = true;
  opts.pipe_stderr = true;
  Result<Spawned> child =
      spawnProcess(path, {std::string(kServerProgram), "--version"}, opts);
  if (!child) return child.error();
  const auto deadline = SteadyTime::clock::now() + kVersionTimeout;
  std::string out;
  auto keep = [&](PipeStream stream, std::string_view data, bool) {
    if (stream == PipeStream::kStdout && out.size() < kVersionKeep)
      out.append(data);
    return true;
  };
  Result<PipesDone> read = readPipes(child->out, child->err, deadline, keep);
  Result<int> status = reap(child->pid, deadline);
  if (!read) return read.error();
  if (!status) return status.error();
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return Error(describeWaitStatus(*status));
  }
  return out;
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
  Result<std::string> out = runVersion(*path);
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
  std::string version = versionOf(*out);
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
  locale_t loc =
      ::newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) {
    s.status = Status::kFail;
    s.found = name + " is not installed: " + errnoText(errno);
    s.fix = fix;
    return s;
  }
  const std::string codeset = ::nl_langinfo_l(CODESET, loc);
  ::freelocale(loc);
  if (codeset != "UTF-8") {
    s.status = Status::kFail;
    s.found = name + " has the character set " + codeset + ", not UTF-8";
    s.fix = fix;
    return s;
  }
  s.found = name + " is installed";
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
