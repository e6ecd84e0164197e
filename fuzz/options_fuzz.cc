// Fuzzes the option parser with argument lists cut from the input at NUL
// bytes: every outcome must be one of the documented ones, with the usage
// text exactly as Usage gives it.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace ferrylink;

constexpr std::string_view kProgram = "ferrylink";

// The refusal lines Parse documents, up to where the arguments come in.
constexpr std::string_view kRefusals[] = {
    "bad flag syntax: ",         "flag provided but not defined: -",
    "invalid boolean value ",    "invalid value ",
    "flag needs an argument: -",
};

// "a\0b" is {"a", "b"}; an empty input is no arguments at all.
std::vector<std::string> splitAtNul(std::string_view in) {
  std::vector<std::string> args;
  if (in.empty()) return args;
  for (;;) {
    size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == in.npos) return args;
    in.remove_prefix(nul + 1);
  }
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

void checkRefusal(const ParseResult& r, const std::string& usage) {
  fuzzCheck(r.status == 2, "a refusal's status is not 2");
  fuzzCheck(endsWith(r.message, "\n" + usage),
            "a refusal does not end with a newline and the usage text");
  fuzzCheck(r.message == r.reason + "\n" + usage,
            "a refusal's reason is not what comes before the usage text");
  std::string_view first = r.message;
  first = first.substr(0, first.find('\n'));
  bool known = false;
  for (std::string_view prefix : kRefusals) {
    known = known || first.starts_with(prefix);
  }
  fuzzCheck(known, "a refusal's first line is none of the documented ones");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = splitAtNul(asText(data, size));

  // The helper's two options as its entry registers them, and one of each
  // other kind.
  FlagSet flags;
  flags.String("server", "", "Address of proxy server.");
  flags.Bool("detach", true, "Whether to detach from parent.");
  flags.Int("n", 3, "How many `tries`.");
  flags.Duration("wait", std::chrono::milliseconds(1500), "How long to wait.");
  std::string mode = "fast";
  flags.Value("mode", "speed", mode, "Either fast or slow.",
              [&mode](std::string_view v) -> Result<void> {
                if (v != "fast" && v != "slow") {
                  return Error("not fast or slow");
                }
                mode = std::string(v);
                return {};
              });
  const std::string usage = flags.Usage(kProgram);

  const ParseResult r = flags.Parse(kProgram, args);
  if (!r.exit_now) {
    fuzzCheck(r.status == 0 && r.message.empty(),
              "a success has a status or a message");
    fuzzCheck(r.rest.size() <= args.size() &&
                  std::equal(r.rest.begin(), r.rest.end(),
                             args.end() - static_cast<long>(r.rest.size())),
              "the remaining arguments are not a tail of the arguments");
  } else if (r.status == 0) {
    fuzzCheck(r.message == usage, "a request for help is not the usage text");
  } else {
    checkRefusal(r, usage);
  }
  return 0;
}
