// ferrylink-check: run on the host behind NAT, with the helper's -server,
// to find out what stands between it and a working session.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/address.h"
#include "base/log.h"
#include "base/options.h"
#include "base/static_nss.h"
#include "check/check.h"

namespace {

// The most probes in one run: the proxy takes a new session's client by a
// sequence number below 1024, and every probe uses one.
constexpr int64_t kMaxCount = 1000;

// Whether `server` names no port: "127.0.0.1", "proxy.example", "host:",
// "[::1]".
bool lacksPort(std::string_view server) {
  if (server.ends_with(']')) return true;
  ferrylink::Result<ferrylink::HostPort> hp = ferrylink::splitHostPort(server);
  return hp ? hp->port.empty() : server.find(':') == std::string_view::npos;
}

// The proxy server from -server or the one word after the options, or why
// the command line gives none that can be used.
ferrylink::Result<std::string> proxyServer(
    const std::string& flag, const std::vector<std::string>& rest) {
  using ferrylink::Error;
  if (rest.size() > 1) {
    std::string after;
    for (size_t i = 1; i < rest.size(); ++i)
      after += (i > 1 ? " " : "") + rest[i];
    return Error("Options go before the proxy server: " + after + " follows " +
                 rest[0] + ".");
  }
  if (!flag.empty() && !rest.empty())
    return Error("Two proxy servers: -server " + flag + " and " + rest[0] +
                 ".");
  const std::string server = rest.empty() ? flag : rest[0];
  if (server.empty()) return Error("Must specify a proxy server.");
  if (lacksPort(server)) {
    return Error("The proxy server " + server +
                 " has no port: give it as host:port, as in " + server +
                 ":7000.");
  }
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ferrylink;
  useBuiltInNameServices();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string program = argc > 0 ? argv[0] : "ferrylink-check";

  check::Options opts;
  FlagSet flags;
  flags.ExplainMissingUnits();
  std::string* server = flags.String(
      "server", "", "Address of proxy server, as the helper's -server.");
  int64_t* count =
      flags.Int("count", opts.count, "Round trips to make (1 to 1000).");
  std::chrono::nanoseconds* interval =
      flags.Duration("interval", opts.interval, "Time between round trips.");
  std::chrono::nanoseconds* silence =
      flags.Duration("silence", opts.silence,
                     "Quiet time before the last round trip; a NAT must keep "
                     "its mapping this long.");
  bool* json =
      flags.Bool("json", false, "Print the report as one JSON object.");
  ParseResult parsed = flags.Parse(program, args);
  if (parsed.exit_now) {
    writeAll(STDERR_FILENO, parsed.message);
    return parsed.status;
  }
  auto refuse = [&](const std::string& why) {
    writeAll(STDERR_FILENO, why + "\n" + flags.Usage(program));
    return 2;
  };
  Result<std::string> proxy = proxyServer(*server, parsed.rest);
  if (!proxy) return refuse(proxy.error().text());
  if (*count < 1 || *count > kMaxCount) {
    return refuse("-count must be between 1 and " + std::to_string(kMaxCount));
  }
  if (interval->count() <= 0) return refuse("-interval must be positive");
  if (silence->count() <= 0) return refuse("-silence must be positive");

  opts.server = *proxy;
  opts.count = static_cast<int>(*count);
  opts.interval = std::chrono::ceil<std::chrono::milliseconds>(*interval);
  opts.silence = std::chrono::ceil<std::chrono::milliseconds>(*silence);
  std::vector<check::Step> steps = check::runChecks(opts);
  writeAll(STDOUT_FILENO, *json ? check::jsonReport(opts.server, steps)
                                : check::textReport(steps));
  return check::allPassed(steps) ? 0 : 1;
}
