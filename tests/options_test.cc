// Tests for the option parser: tables of argument lists with the values or
// the refusal each one gives, and the usage text byte for byte.
#include "base/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrylink {
namespace {

using std::chrono::nanoseconds;

// Expected usage text for HelperFlags. Options come sorted by name, though server is registered
// first. A bool shows no argument word. Only detach shows a default, because server's default is
// the empty string.
const std::string kHelperUsage =
    "Usage of ferrylink:\n"
    "  -detach\n"
    "    \tWhether to detach from parent. (default true)\n"
    "  -server string\n"
    "    \tAddress of proxy server.\n";

// Joins the words with single spaces inside brackets, so that the leftover arguments compare as
// one string. An empty list gives "[]".
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return "[" + out + "]";
}

// A refusal as "status=N error: <line>", after checking that the usage text
// follows the line and that `reason` holds the line alone; "status=0 usage"
// for a request for the usage text.
std::string refusal(const ParseResult& r, const std::string& usage) {
  // Every outcome starts with the exit status, so a right message with a wrong status still fails
  // the comparison.
  std::string status = "status=" + std::to_string(r.status) + " ";
  // A message equal to the usage text is a help request. A reason set alongside it is marked, so a
  // help request that also carries an error is caught.
  if (r.message == usage)
    return status + (r.reason.empty() ? "" : "reason ") + "usage";
  // Any other refusal must end with a newline and the full usage text. If it does not, the
  // returned string matches no expected value in the tables.
  const std::string tail = "\n" + usage;
  if (r.message.size() < tail.size() ||
      r.message.compare(r.message.size() - tail.size(), tail.size(), tail)) {
    return status + "no usage after: " + r.message;
  }
  // Strips that trailing usage text, leaving only the error line to compare against the reason and
  // the table.
  const std::string line = r.message.substr(0, r.message.size() - tail.size());
  // The reason must be exactly the error line, without the usage text. Callers that read reason
  // instead of message rely on this.
  if (r.reason != line) return status + "reason " + r.reason + " for: " + line;
  return status + "error: " + line;
}

// The helper's two options, registered as its entry does.
struct HelperFlags {
  // The flag set is declared first so that it is built before the initializers below register
  // options in it. Members are initialized in declaration order.
  FlagSet flags;
  // Parse writes each value through these pointers. Until an argument sets them, they hold the
  // registered defaults.
  std::string* server = flags.String("server", "", "Address of proxy server.");
  bool* detach = flags.Bool("detach", true, "Whether to detach from parent.");

  std::string Run(const std::vector<std::string>& args) {
    ParseResult r = flags.Parse("ferrylink", args);
    // exit_now covers both help requests and errors. In either case the pointed-to values are not
    // reported.
    if (r.exit_now) return refusal(r, kHelperUsage);
    return "server=\"" + *server + "\" detach=" + (*detach ? "true" : "false") +
           " rest=" + join(r.rest);
  }
};

TEST(FlagSet, HelperUsageText) {
  HelperFlags h;
  EXPECT_EQ(h.flags.Usage("ferrylink"), kHelperUsage);
}

TEST(FlagSet, HelperArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  // Several cases pin down how arguments are consumed. A bool never takes the next argument, so
  // "-detach false" stops at "false" as a plain word. A string takes the next argument even when
  // it starts with a dash. Only the first "--" is dropped. A lone "-" is kept and ends the
  // options. Later settings override earlier ones, and bools accept spellings such as 0, F and
  // True.
  const Case cases[] = {
      {"no arguments", {}, R"(server="" detach=true rest=[])"},
      {"empty value", {"-server="}, R"(server="" detach=true rest=[])"},
      {"one dash",
       {"-server", "x", "-detach=false"},
       R"(server="x" detach=false rest=[])"},
      {"two dashes",
       {"--server=x", "--detach=false"},
       R"(server="x" detach=false rest=[])"},
      {"value keeps later equals signs",
       {"-server=a=b"},
       R"(server="a=b" detach=true rest=[])"},
      {"bool takes no next argument",
       {"-detach", "false", "-server", "x"},
       R"(server="" detach=true rest=[false -server x])"},
      {"bool before a string",
       {"-detach", "-server", "x"},
       R"(server="x" detach=true rest=[])"},
      {"bool spellings", {"-detach=0"}, R"(server="" detach=false rest=[])"},
      {"last wins",
       {"-server", "a", "-server", "b", "-detach=F", "-detach=True"},
       R"(server="b" detach=true rest=[])"},
      {"plain words end the options",
       {"-detach=false", "foo", "bar"},
       R"(server="" detach=false rest=[foo bar])"},
      {"double dash is dropped",
       {"-server", "x", "--", "--", "-detach=false"},
       R"(server="x" detach=true rest=[-- -detach=false])"},
      {"single dash is kept",
       {"-server", "x", "-", "-detach=false"},
       R"(server="x" detach=true rest=[- -detach=false])"},
      {"string takes any next argument",
       {"-server", "-detach"},
       R"(server="-detach" detach=true rest=[])"},
      {"three dashes", {"---x"}, "status=2 error: bad flag syntax: ---x"},
      {"equals first", {"-=x"}, "status=2 error: bad flag syntax: -=x"},
      {"equals after two dashes",
       {"--=x"},
       "status=2 error: bad flag syntax: --=x"},
      {"undefined",
       {"-server", "x", "--nosuch=1", "-detach"},
       "status=2 error: flag provided but not defined: -nosuch"},
      {"-h", {"-h"}, "status=0 usage"},
      {"-help", {"-help"}, "status=0 usage"},
      {"--help", {"--help"}, "status=0 usage"},
      {"help with a value", {"-h=1"}, "status=0 usage"},
      {"bad bool",
       {"-detach=yes"},
       R"(status=2 error: invalid boolean value "yes" for -detach: parse error)"},
      {"empty bool",
       {"-detach="},
       R"(status=2 error: invalid boolean value "" for -detach: parse error)"},
      {"bad bool is quoted",
       {"-detach=\xc3\xa9\"\\\t\xff\xc2\x85"},
       "status=2 error: invalid boolean value "
       "\"\xc3\xa9\\\"\\\\\\t\\xff\\u0085\""
       " for -detach: parse error"},
      {"missing argument",
       {"-detach=false", "-server"},
       "status=2 error: flag needs an argument: -server"},
  };
  // Each case gets a fresh HelperFlags so that values set by one argument list cannot leak into
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelperFlags h;
    EXPECT_EQ(h.Run(c.args), c.want);
  }
}

TEST(FlagSet, OtherKinds) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Int values use the full int64_t range. An explicit plus sign is accepted, and one past either
  // end is "value out of range". A 20-digit number with trailing junk is also reported as out of
  // range, not as a parse error. Hex is refused. A duration needs a unit unless it is 0. A Value
  // option keeps only its last accepted text.
  const Case cases[] = {
      {{}, "n=0 d=0ns range=none"},
      {{"-n", "42", "-n", "-7"}, "n=-7 d=0ns range=none"},
      {{"-n=+9223372036854775807"}, "n=9223372036854775807 d=0ns range=none"},
      {{"-n=-9223372036854775808"}, "n=-9223372036854775808 d=0ns range=none"},
      {{"-n=9223372036854775808"},
       R"(status=2 error: invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"-n=-9223372036854775809"},
       R"(status=2 error: invalid value "-9223372036854775809" for flag -n: value out of range)"},
      {{"-n=99999999999999999999x"},
       R"(status=2 error: invalid value "99999999999999999999x" for flag -n: value out of range)"},
      {{"-n=1x"},
       R"(status=2 error: invalid value "1x" for flag -n: parse error)"},
      {{"-n=0x10"},
       R"(status=2 error: invalid value "0x10" for flag -n: parse error)"},
      {{"-n="}, R"(status=2 error: invalid value "" for flag -n: parse error)"},
      {{"-n=-"},
       R"(status=2 error: invalid value "-" for flag -n: parse error)"},
      {{"-d", "60s"}, "n=0 d=60000000000ns range=none"},
      {{"-d=60s", "-d=0"}, "n=0 d=0ns range=none"},
      {{"-d=10"},
       R"(status=2 error: invalid value "10" for flag -d: parse error)"},
      {{"-range", "1-2", "-range=3-4"}, "n=0 d=0ns range=3-4"},
      {{"-range=2"},
       R"(status=2 error: invalid value "2" for flag -range: want LO-HI, got "2")"},
      {{"-range"}, "status=2 error: flag needs an argument: -range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagSet flags;
    // A fresh set per case, so the range string and the pointers start from their defaults each
    // time.
    int64_t* n = flags.Int("n", 0, "Count.");
    nanoseconds* d = flags.Duration("d", nanoseconds(0), "Wait.");
    std::string range = "none";
    // "LO-HI" is the word shown in the usage text, and "" is the default. An error returned by the
    // callback becomes the text after "for flag -range: ".
    flags.Value("range", "LO-HI", "", "Ports.", [&](std::string_view text) {
      if (text.find('-') == text.npos) {
        return Result<void>(
            Error("want LO-HI, got \"" + std::string(text) + "\""));
      }
      range = std::string(text);
      return Result<void>();
    });
    // The program name given here must match the one given to Usage below, or refusal() cannot
    // find the trailing usage text.
    ParseResult r = flags.Parse("proxy", c.args);
    // The values are read only when parsing did not stop. After a refusal, the reported outcome is
    // the refusal alone.
    std::string got = !r.exit_now ? "n=" + std::to_string(*n) +
                                 " d=" + std::to_string(d->count()) +
                                 "ns range=" + range
                           : refusal(r, flags.Usage("proxy"));
    EXPECT_EQ(got, c.want);
  }
}

// Go's "parse error" for a duration without a unit, unless the program asks
// for a word on what is missing; other bad durations are parse errors
// either way.
TEST(FlagSet, DurationWithoutAUnit) {
  struct Case {
    std::string value;
    std::string go;         // the refusal's reason, as Go gives it
    std::string explained;  // after ExplainMissingUnits
  };
  const std::string missing = "a duration needs a unit, as in 60s or 5m";
  // Values shaped like a bare number get the explanation once it is asked for: digits with an
  // optional sign or a decimal point. "0" needs no unit and is accepted. Values that are not
  // numbers, such as "", ".", "1.2.3" or "60x", stay parse errors either way.
  const Case cases[] = {
      {"60", "parse error", missing},
      {"-5", "parse error", missing},
      {"1.5", "parse error", missing},
      {".5", "parse error", missing},
      {"0.0", "parse error", missing},
      {"60x", "parse error", "parse error"},
      {"s", "parse error", "parse error"},
      {".", "parse error", "parse error"},
      {"1.2.3", "parse error", "parse error"},
      {"", "parse error", "parse error"},
      {"0", "ok", "ok"},
      {"60s", "ok", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Each value runs through both a plain set and one with ExplainMissingUnits, using a fresh
    // FlagSet each time so the setting cannot carry over.
    for (bool explain : {false, true}) {
      FlagSet flags;
      if (explain) flags.ExplainMissingUnits();
      flags.Duration("wait", nanoseconds(0), "Wait.");
      ParseResult r = flags.Parse("p", {"-wait", c.value});
      // An accepted value is mapped to prefix plus "ok", so acceptance and refusal are checked by
      // the same comparison.
      const std::string prefix =
          "invalid value \"" + c.value + "\" for flag -wait: ";
      EXPECT_EQ(r.exit_now ? r.reason : prefix + "ok",
                prefix + (explain ? c.explained : c.go));
    }
  }
}

// The options are listed sorted by name. A help text with a newline is split into indented lines.
// A string default is shown quoted, with its quote and newline escaped. A back-quoted word in the
// help becomes the argument word and loses its quotes. A bool sits on one line after a tab. Zero,
// false and empty defaults are not shown. A duration default is written as 1m0s.
TEST(FlagSet, UsageOfEveryKind) {
  FlagSet flags;
  flags.Value("ports", "LO-HI", "60000-61000", "UDP ports for clients.",
              [](std::string_view) { return Result<void>(); });
  flags.Value("allow", "CIDRs", "", "Networks\nallowed in.",
              [](std::string_view) { return Result<void>(); });
  flags.String("listen", "127.0.0.1:7000", "Listen address.");
  flags.String("name", "", "Name in logs.");
  flags.String("greet", "say \"hi\"\n", "Greeting.");
  flags.String("log", "", "Write logs to `path`.");
  flags.Int("port", 7000, "Port.");
  flags.Int("n", 0, "Count.");
  flags.Duration("idle", std::chrono::seconds(60), "Idle timeout.");
  flags.Duration("zero", nanoseconds(0), "Nothing.");
  flags.Bool("v", false, "Verbose.");
  flags.Bool("q", true, "Quiet.");
  EXPECT_EQ(flags.Usage("ferrylink-proxy"),
            "Usage of ferrylink-proxy:\n"
            "  -allow CIDRs\n"
            "    \tNetworks\n"
            "    \tallowed in.\n"
            "  -greet string\n"
            "    \tGreeting. (default \"say \\\"hi\\\"\\n\")\n"
            "  -idle duration\n"
            "    \tIdle timeout. (default 1m0s)\n"
            "  -listen string\n"
            "    \tListen address. (default \"127.0.0.1:7000\")\n"
            "  -log path\n"
            "    \tWrite logs to path.\n"
            "  -n int\n"
            "    \tCount.\n"
            "  -name string\n"
            "    \tName in logs.\n"
            "  -port int\n"
            "    \tPort. (default 7000)\n"
            "  -ports LO-HI\n"
            "    \tUDP ports for clients. (default 60000-61000)\n"
            "  -q\tQuiet. (default true)\n"
            "  -v\tVerbose.\n"
            "  -zero duration\n"
            "    \tNothing.\n");
  // With an empty program name, the header has no "of".
  EXPECT_EQ(FlagSet().Usage(""), "Usage:\n");
}

// A duration's default is written as Go writes durations.
TEST(FlagSet, DurationDefault) {
  FlagSet flags;
  flags.Duration("d", std::chrono::milliseconds(1500), "Wait.");
  // 1500 milliseconds is written as 1.5s, not as 1500ms.
  EXPECT_EQ(flags.Usage("p"), "Usage of p:\n  -d duration\n    \tWait. (default 1.5s)\n");
}

}  // namespace
}  // namespace ferrylink
