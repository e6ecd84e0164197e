// ferrylink-check: run on the host behind NAT, with the helper's -server,
// to find out what stands between it and a working session.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/options.h"
#include "base/static_nss.h"
#include "check/check.h"

namespace {

// The most probes in one run: the proxy takes a new session's client by a
// sequence number below 1024, and every probe uses one.
constexpr int64_t kMaxCount = 1000;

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
  if (server->empty()) return refuse("Must specify a proxy server.");
  if (*count < 1 || *count > kMaxCount) {
    return refuse("-count must be between 1 and " + std::to_string(kMaxCount));
  }
  if (interval->count() <= 0) return refuse("-interval must be positive");
  if (silence->count() <= 0) return refuse("-silence must be positive");

  opts.server = *server;
  opts.count = static_cast<int>(*count);
  opts.interval = std::chrono::ceil<std::chrono::milliseconds>(*interval);
  opts.silence = std::chrono::ceil<std::chrono::milliseconds>(*silence);
  std::vector<check::Step> steps = check::runChecks(opts);
  writeAll(STDOUT_FILENO, *json ? check::jsonReport(opts.server, steps)
                                : check::textReport(steps));
  return check::allPassed(steps) ? 0 : 1;
}
