// Tests for the proxy's command line: a table of argument lists with the
// settings or the refusal each gives, and the -allow networks.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/duration.h"
#include "proxy/config.h"
#include "tests/testutil.h"

namespace ferrylink {
namespace {

// The reference usage text is whatever -h returns. outcome() treats any message equal to it as a
// help request.
std::string usage() {
  return parseConfig("ferrylink-proxy", {"-h"}).parse.message;
}

// The settings in one line, or "status=N error: <line>" for a refusal after
// checking that the line pointing at -h, and nothing else, follows it.
std::string outcome(const std::vector<std::string>& args) {
  ConfigResult r = parseConfig("ferrylink-proxy", args);
  const std::string status = "status=" + std::to_string(r.parse.status) + " ";
  if (r.parse.exit_now) {
    if (r.parse.message == usage()) return status + "usage";
    const std::string tail = "\nRun 'ferrylink-proxy -h' for the options.\n";
    const std::string& m = r.parse.message;
    // A refusal that lacks the pointer to -h yields a string that matches no expected value.
    if (m.size() < tail.size() ||
        m.compare(m.size() - tail.size(), tail.size(), tail)) {
      return status + "no pointer to -h after: " + m;
    }
    return status + "error: " + m.substr(0, m.size() - tail.size());
  }
  // A version request is reported before the configuration is read, because such a request need
  // not carry a valid one.
  if (r.version) return "version";
  const ProxyConfig& c = r.config;
  std::string allow;
  for (const Network& n : c.allow)
    allow += (allow.empty() ? "" : " ") + n.text();
  // The timeout is shown in milliseconds, so "1m30s" reads 90000 and "300ms" reads 300.
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(c.limits.timeout);
  return "listen=" + c.listen + " public=" + c.public_host +
         " ports=" + std::to_string(c.limits.port_lo) + "-" +
         std::to_string(c.limits.port_hi) +
         " timeout=" + std::to_string(ms.count()) +
         "ms max=" + std::to_string(c.limits.max_sessions) +
         " per_host=" + std::to_string(c.limits.max_per_host) + " allow=[" +
         allow + "]";
}

TEST(ParseConfig, Arguments) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{},
       "listen=127.0.0.1:7000 public= ports=60000-60999 timeout=60000ms "
       "max=1024 "
       "per_host=16 allow=[]"},
      {{"-listen", "0.0.0.0:7000", "-public-host", "203.0.113.7", "-ports",
        "61000", "-session-timeout", "1m30s", "-max-sessions", "5",
        "-max-sessions-per-host", "2", "-allow",
        "10.1.2.3/8, 2001:db8::1/32,192.0.2.1"},
       "listen=0.0.0.0:7000 public=203.0.113.7 ports=61000-61000 "
       "timeout=90000ms max=5 "
       "per_host=2 allow=[10.0.0.0/8 2001:db8::/32 192.0.2.1/32]"},
      {{"-listen=:7000", "-public-host=proxy.example", "-ports=1-65535",
        "-allow="},
       "listen=[::]:7000 public=proxy.example ports=1-65535 timeout=60000ms "
       "max=1024 "
       "per_host=16 allow=[]"},
      {{"-listen", "[::1]:0", "-session-timeout", "300ms"},
       "listen=[::1]:0 public= ports=60000-60999 timeout=300ms max=1024 "
       "per_host=16 allow=[]"},
      {{"-h"}, "status=0 usage"},
      {{"-version"}, "version"},
      // The version needs no valid configuration.
      {{"-listen", "0.0.0.0:7000", "-version", "extra"}, "version"},
      {{"-version=false"},
       "listen=127.0.0.1:7000 public= ports=60000-60999 timeout=60000ms "
       "max=1024 per_host=16 allow=[]"},
      {{"extra"}, "status=2 error: unexpected argument: extra"},
      {{"-listen", "0.0.0.0:7000"},
       "status=2 error: -public-host is required when -listen is a wildcard "
       "address"},
      {{"-listen", "[::]:7000"},
       "status=2 error: -public-host is required when -listen is a wildcard "
       "address"},
      {{"-listen", ":0"},
       "status=2 error: -public-host is required when -listen is a wildcard "
       "address"},
      {{"-listen", "127.0.0.1"},
       "status=2 error: invalid value \"127.0.0.1\" for flag -listen: address "
       "127.0.0.1: "
       "missing port in address"},
      {{"-listen", "127.0.0.1:70000"},
       "status=2 error: invalid value \"127.0.0.1:70000\" for flag -listen: "
       "address "
       "127.0.0.1:70000: invalid port"},
      {{"-listen", "::1:7000"},
       "status=2 error: invalid value \"::1:7000\" for flag -listen: address "
       "::1:7000: "
       "too many colons in address"},
      {{"-ports", "6000x"},
       "status=2 error: invalid value \"6000x\" for flag -ports: want a port "
       "or a range LO-HI"},
      {{"-ports", "1-2-3"},
       "status=2 error: invalid value \"1-2-3\" for flag -ports: want a port "
       "or a range LO-HI"},
      {{"-ports", "99999999999"},
       "status=2 error: invalid value \"99999999999\" for flag -ports: want a "
       "port or a "
       "range LO-HI"},
      {{"-ports", "0-10"},
       "status=2 error: -ports 0-10: ports must be between 1 and 65535"},
      {{"-ports", "65535-65536"},
       "status=2 error: -ports 65535-65536: ports must be between 1 and 65535"},
      {{"-ports", "61000-60000"},
       "status=2 error: -ports 61000-60000: the low port is above the high "
       "port"},
      {{"-session-timeout", "0"},
       "status=2 error: -session-timeout must be positive"},
      {{"-session-timeout", "-1s"},
       "status=2 error: -session-timeout must be positive"},
      // A number without a unit is a common slip: say what is missing.
      {{"-session-timeout", "5"},
       "status=2 error: invalid value \"5\" for flag -session-timeout: a "
       "duration needs a unit, as in 60s or 5m"},
      {{"-new-session-grace=1.5"},
       "status=2 error: invalid value \"1.5\" for flag -new-session-grace: "
       "a duration needs a unit, as in 60s or 5m"},
      {{"-session-timeout", "5x"},
       "status=2 error: invalid value \"5x\" for flag -session-timeout: "
       "parse error"},
      // The FlagSet's own refusals point at -h as the proxy's do.
      {{"-bogus"}, "status=2 error: flag provided but not defined: -bogus"},
      {{"-threads"}, "status=2 error: flag needs an argument: -threads"},
      {{"--help"}, "status=0 usage"},
      {{"-max-sessions", "0"},
       "status=2 error: -max-sessions must be at least 1"},
      {{"-max-sessions", "ten"},
       "status=2 error: invalid value \"ten\" for flag -max-sessions: parse "
       "error"},
      {{"-max-sessions-per-host", "-1"},
       "status=2 error: -max-sessions-per-host must be at least 1"},
      {{"-allow", "10.0.0.0/33"},
       "status=2 error: invalid value \"10.0.0.0/33\" for flag -allow: invalid "
       "CIDR "
       "address: 10.0.0.0/33"},
      {{"-allow", "10.0.0.0/8,"},
       "status=2 error: invalid value \"10.0.0.0/8,\" for flag -allow: invalid "
       "CIDR "
       "address: "},
      {{"-allow", "::1/129"},
       "status=2 error: invalid value \"::1/129\" for flag -allow: invalid "
       "CIDR address: "
       "::1/129"},
      {{"-allow", "example.com/8"},
       "status=2 error: invalid value \"example.com/8\" for flag -allow: "
       "invalid CIDR "
       "address: example.com/8"},
  };
  // The argument list is printed in the failure trace, since the cases have no names.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(outcome(c.args), c.want);
  }
}

// A refusal is two short lines, so that the reason stays on the screen; the
// pointer names the program as it was run.
TEST(ParseConfig, RefusalPointsAtHelp) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;
  };
  // The pointer repeats the program path exactly as given. An empty program name falls back to
  // "ferrylink-proxy".
  const Case cases[] = {
      {"/usr/sbin/ferrylink-proxy",
       {"-threads", "0"},
       "-threads must be between 1 and 64\n"
       "Run '/usr/sbin/ferrylink-proxy -h' for the options.\n"},
      {"./ferrylink-proxy",
       {"-interval", "5"},
       "flag provided but not defined: -interval\n"
       "Run './ferrylink-proxy -h' for the options.\n"},
      {"",
       {"x"},
       "unexpected argument: x\nRun 'ferrylink-proxy -h' for the options.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The whole message is compared, so each refusal must be exactly the reason line followed by
    // the pointer line.
    ConfigResult r = parseConfig(c.program, c.args);
    EXPECT_TRUE(r.parse.exit_now);
    EXPECT_EQ(r.parse.status, 2);
    EXPECT_EQ(r.parse.message, c.want);
  }
}

// Buffer sizes, the state file and the threads, apart from the table
// above, whose settings line they would lengthen.
TEST(ParseConfig, BuffersStateFileAndThreads) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Only the first line of a refusal is kept, leaving the pointer to -h out of every expected
  // value.
  auto settings = [](const std::vector<std::string>& args) {
    ConfigResult r = parseConfig("ferrylink-proxy", args);
    if (r.parse.exit_now) {
      return "status=" + std::to_string(r.parse.status) +
             " error: " + r.parse.message.substr(0, r.parse.message.find('\n'));
    }
    const ProxyConfig& c = r.config;
    return "listen_buffer=" + std::to_string(c.listen_buffer) +
           " port_buffer=" + std::to_string(c.port_buffer) +
           " state=" + c.state_file + " threads=" + std::to_string(c.threads);
  };
  // With no -listen-buffer, the listen buffer is 8192 bytes per allowed session. The default 1024
  // sessions give 8388608, and 2000 sessions give 16384000. Ten sessions (81920 bytes) are raised
  // to 1048576, and 30000 sessions (245760000 bytes) are capped at 16777216. A -listen-buffer
  // given explicitly bypasses that ceiling and floor but must lie between 0 and 1073741824.
  const Case cases[] = {
      {{}, "listen_buffer=8388608 port_buffer=262144 state= threads=1"},
      {{"-max-sessions", "2000"},
       "listen_buffer=16384000 port_buffer=262144 state= threads=1"},
      // The default has a ceiling, however many sessions are allowed; a
      // size given is taken as it is.
      {{"-max-sessions", "30000"},
       "listen_buffer=16777216 port_buffer=262144 state= threads=1"},
      {{"-max-sessions", "30000", "-listen-buffer", "67108864"},
       "listen_buffer=67108864 port_buffer=262144 state= threads=1"},
      {{"-max-sessions", "10"},
       "listen_buffer=1048576 port_buffer=262144 state= threads=1"},
      {{"-listen-buffer", "100000", "-port-buffer", "5000", "-state-file",
        "/var/lib/ferrylink-proxy/sessions"},
       "listen_buffer=100000 port_buffer=5000 "
       "state=/var/lib/ferrylink-proxy/sessions threads=1"},
      {{"-listen-buffer", "-1"},
       "status=2 error: -listen-buffer must be between 0 and 1073741824"},
      {{"-listen-buffer", "1073741825"},
       "status=2 error: -listen-buffer must be between 0 and 1073741824"},
      {{"-port-buffer", "0"},
       "status=2 error: -port-buffer must be between 1 and 1073741824"},
      {{"-threads", "2", "-state-file", "/s"},
       "listen_buffer=8388608 port_buffer=262144 state=/s threads=2"},
      {{"-threads", "64"},
       "listen_buffer=8388608 port_buffer=262144 state= threads=64"},
      {{"-threads", "0"}, "status=2 error: -threads must be between 1 and 64"},
      {{"-threads", "65"}, "status=2 error: -threads must be between 1 and 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(settings(c.args), c.want);
  }
}

TEST(Network, Contains) {
  struct Case {
    const char* network;
    const char* addr;
    bool want;
  };
  // An IPv4 /0 does not match an IPv6 source, and ::/0 does not match an IPv4 source. A /33 splits
  // 2001:db8:: at the top bit of the third group: 7fff is inside, 8000 is outside.
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2:1", true},
      {"10.0.0.0/8", "11.0.0.1:1", false},
      {"192.168.1.128/25", "192.168.1.200:1", true},
      {"192.168.1.128/25", "192.168.1.100:1", false},
      {"192.0.2.7", "192.0.2.7:1", true},
      {"192.0.2.7", "192.0.2.8:1", false},
      {"0.0.0.0/0", "203.0.113.9:1", true},
      {"0.0.0.0/0", "[::1]:1", false},
      {"::1/128", "[::1]:1", true},
      {"::1/128", "[::2]:1", false},
      {"2001:db8::/33", "[2001:db8:7fff::1]:1", true},
      {"2001:db8::/33", "[2001:db8:8000::1]:1", false},
      {"::/0", "127.0.0.1:1", false},
      // A mapped network is the IPv4 one, and a mapped source its IPv4
      // address: either way round they match.
      {"::ffff:127.0.0.1", "127.0.0.1:1", true},
      {"::ffff:10.0.0.0/104", "10.200.0.1:1", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1:1", false},
      {"127.0.0.0/8", "[::ffff:127.0.0.1]:1", true},
      // A network written as text holds the addresses of every scope.
      {"fe80::/10", "[fe80::1%2]:1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.addr);
    // Each network text must parse to exactly one network. An ASSERT failure ends the whole test,
    // so later cases are then not run.
    Result<std::vector<Network>> n = parseNetworks(c.network);
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(n->size(), 1u);
    // The source is resolved as a UDP address with a port, as a peer's address would be. A zone
    // such as %2 is part of it.
    Result<SockAddr> a = resolveUDP(c.addr);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ((*n)[0].Contains(*a), c.want);
  }
}

}  // namespace
}  // namespace ferrylink

namespace ferrylink {
namespace {

// The rate limits, grace and metrics file in one line, or the refusal.
std::string guardOutcome(const std::vector<std::string>& args) {
  ConfigResult r = parseConfig("ferrylink-proxy", args);
  // Only the reason line of a refusal is returned, without the pointer to -h.
  if (r.parse.exit_now)
    return r.parse.message.substr(0, r.parse.message.find('\n'));
  const ProxyConfig& c = r.config;
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(c.limits.grace);
  // Each prefix option is shown twice, from the rate limiter's copy and from the limits' copy, so
  // the table checks that a single option sets both.
  return "rate=" + std::to_string(c.rate.rate) +
         " burst=" + std::to_string(c.rate.burst) +
         " prefix4=" + std::to_string(c.rate.prefix4) + "/" +
         std::to_string(c.limits.prefix4) +
         " prefix6=" + std::to_string(c.rate.prefix6) + "/" +
         std::to_string(c.limits.prefix6) +
         " grace=" + std::to_string(ms.count()) +
         "ms metrics=" + c.metrics_file;
}

TEST(ParseConfig, GuardOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The defaults are: one request per second, a burst of 16, per-address buckets for IPv4 (/32),
  // /64 networks for IPv6, and a 30s grace period.
  const Case cases[] = {
      {{},
       "rate=1 burst=16 prefix4=32/32 prefix6=64/64 grace=30000ms metrics="},
      {{"-rate-limit", "5", "-rate-limit-burst", "2", "-rate-limit-prefix4",
        "24", "-rate-limit-prefix6", "48", "-new-session-grace", "1m",
        "-metrics-file", "/run/x.prom"},
       "rate=5 burst=2 prefix4=24/24 prefix6=48/48 grace=60000ms "
       "metrics=/run/x.prom"},
      {{"-rate-limit-prefix4", "0", "-rate-limit-prefix6", "128"},
       "rate=1 burst=16 prefix4=0/0 prefix6=128/128 grace=30000ms metrics="},
      {{"-rate-limit", "0"}, "-rate-limit must be at least 1"},
      {{"-rate-limit-burst", "0"}, "-rate-limit-burst must be at least 1"},
      {{"-rate-limit-prefix4", "33"},
       "-rate-limit-prefix4 must be between 0 and 32"},
      {{"-rate-limit-prefix6", "-1"},
       "-rate-limit-prefix6 must be between 0 and 128"},
      {{"-new-session-grace", "0"}, "-new-session-grace must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(guardOutcome(c.args), c.want);
  }
}

using testing::readSource;

// One option as -h shows it: its name, the word for its argument (empty
// for -version) and its default ("" when -h shows none).
struct UsageEntry {
  // The option name, without its dash.
  std::string name;
  std::string word;
  std::string def;
};

// Rebuilds the option list from the -h text. A line starting with two spaces and a dash opens an
// option: the name runs from column 3 to the next space, and the rest of the line is the argument
// word. A later line ending in ")" after " (default " gives that option's default. The offsets 10
// and 11 skip " (default " and also drop the closing parenthesis, so "(default 7000)" yields 7000.
std::vector<UsageEntry> usageEntries() {
  std::vector<UsageEntry> out;
  std::istringstream lines(usage());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  -", 0) == 0) {
      const size_t space = line.find(' ', 3);
      out.push_back({line.substr(3, space - 3),
                     space == line.npos ? "" : line.substr(space + 1), ""});
      continue;
    }
    const size_t at = line.rfind(" (default ");
    if (out.empty() || at == line.npos || line.back() != ')') continue;
    out.back().def = line.substr(at + 10, line.size() - at - 11);
  }
  return out;
}

// The options -h lists, the manual page describes and the defaults file
// shows are one list: an option added to one and not the others fails here.
// The defaults file shows each at the default -h gives, or at 0 or a word
// in capitals where -h gives none.
TEST(ParseConfig, EveryOptionIsInTheManualPageAndTheDefaultsFile) {
  const std::vector<UsageEntry> entries = usageEntries();
  // Twenty options are expected. The usage text is printed on failure so that an added or lost
  // option can be seen.
  ASSERT_EQ(entries.size(), 20u) << usage();
  // Every back-quoted word became the name of an argument.
  EXPECT_EQ(usage().find('`'), std::string::npos) << usage();

  const std::string manual = readSource("packaging/ferrylink-proxy.8");
  // The OPTIONS section runs from its heading to the next ".SH" heading. If there is none, it runs
  // to the end of the page.
  const size_t from = manual.find("\n.SH OPTIONS\n");
  ASSERT_NE(from, std::string::npos);
  const std::string options =
      manual.substr(from, manual.find("\n.SH ", from + 1) - from);
  // The manual names each in a .B or .BI line of its own, "-" written "\-".
  std::set<std::string> in_manual;
  std::istringstream manual_lines(options);
  for (std::string line; std::getline(manual_lines, line);) {
    // Only lines that start with a .B or .BI macro followed by an escaped dash are read. The word
    // up to the first space is the option name, and each "\-" inside it is turned back into "-".
    for (const char* macro : {".B \\-", ".BI \\-"}) {
      if (line.rfind(macro, 0) != 0) continue;
      std::string word = line.substr(std::string(macro).size());
      word = word.substr(0, word.find(' '));
      for (size_t at; (at = word.find("\\-")) != std::string::npos;)
        word.replace(at, 2, "-");
      in_manual.insert(word);
    }
  }
  // Only names are taken from the manual. Argument words and defaults are checked against the
  // defaults file alone.
  const std::string defaults = readSource("packaging/ferrylink-proxy.default");
  for (const UsageEntry& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(in_manual.count(e.name), 1u) << "not in the manual's OPTIONS";
    // -version prints and exits: no option of the service.
    if (e.name == "version") {
      EXPECT_EQ(e.word, "");
      continue;
    }
    EXPECT_NE(e.word, "") << "takes no argument";
    // Each option must appear in the defaults file on a line starting "#   -name ". The value
    // shown runs from there to the next space.
    const std::string key = "\n#   -" + e.name + " ";
    const size_t at = defaults.find(key);
    ASSERT_NE(at, std::string::npos) << "not in the defaults file";
    const size_t start = at + key.size();
    const std::string shown =
        defaults.substr(start, defaults.find(' ', start) - start);
    // Where -h shows no default, the file may show either 0 or a placeholder in capital letters.
    if (e.def.empty()) {
      EXPECT_TRUE(shown == "0" ||
                  shown.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
                      std::string::npos)
          << "the defaults file shows " << shown;
    } else if (e.word == "duration") {
      // Durations are compared by value, so a file showing 60s matches a -h default of 1m0s.
      EXPECT_EQ(parseDuration(shown), parseDuration(e.def)) << shown;
    } else {
      // Any other default must appear in the file exactly as -h writes it.
      EXPECT_EQ(shown, e.def);
    }
  }
}

}  // namespace
}  // namespace ferrylink
