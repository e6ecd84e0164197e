// Options of ferrylink-proxy, with the FlagSet the helper uses, and CIDR
// networks for -allow.
#include "proxy/config.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ferrylink {
namespace {

using std::chrono::nanoseconds;

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// -listen must at least split into a host and a port, as resolveUDP will
// take it at start (where a service name is looked up).
Result<void> checkListen(std::string_view text) {
  Result<HostPort> hp = splitUDPAddress(text);
  if (!hp) return hp.error();
  return {};
}

struct PortRange {
  std::string text;
  uint32_t lo = 0;
  uint32_t hi = 0;
};

Result<void> parsePorts(std::string_view text, PortRange* range) {
  size_t dash = text.find('-');
  std::optional<uint32_t> lo = parseDecimal(text.substr(0, dash));
  std::optional<uint32_t> hi =
      dash == text.npos ? lo : parseDecimal(text.substr(dash + 1));
  if (!lo || !hi) return Error("want a port or a range LO-HI");
  *range = {std::string(text), *lo, *hi};
  return {};
}

constexpr char kNeedPublicHost[] =
    "-public-host is required when -listen is a wildcard address";

// What parsing fills besides the FlagSet's own values: the config, and the
// port range as given, checked once every option is read.
struct Staging {
  ProxyConfig& config;
  std::optional<PortRange> ports;
};

// A setting an option fills, read and written as the option's kind of
// value V: a member of the config, or a member of one of its parts.
template <class V>
struct Field {
  std::function<V(const ProxyConfig&)> get;
  std::function<void(ProxyConfig&, V)> set;
};

template <class V, class T>
Field<V> field(T ProxyConfig::*m) {
  return {[m](const ProxyConfig& c) { return static_cast<V>(c.*m); },
          [m](ProxyConfig& c, V v) { c.*m = static_cast<T>(std::move(v)); }};
}

template <class V, class Part, class T>
Field<V> field(Part ProxyConfig::*part, T Part::*m) {
  return {
      [part, m](const ProxyConfig& c) { return static_cast<V>((c.*part).*m); },
      [part, m](ProxyConfig& c, V v) {
        (c.*part).*m = static_cast<T>(std::move(v));
      }};
}

// An option with a syntax of its own: `parse` checks the text and stores
// it, `shown` gives the default as -h writes it.
struct Custom {
  std::string (*shown)(const ProxyConfig&);
  Result<void> (*parse)(std::string_view, Staging&);
};

// A number must keep within [lo, hi], with no upper bound without `hi`; a
// duration must be positive.
struct Bounds {
  int64_t lo = INT64_MIN;
  std::optional<int64_t> hi;
};
constexpr Bounds kAny;
constexpr Bounds kPositive{1, std::nullopt};
constexpr Bounds atLeast(int64_t lo) { return {lo, std::nullopt}; }
constexpr Bounds between(int64_t lo, int64_t hi) { return {lo, hi}; }

// Above this the kernel's doubling of a buffer size would overflow.
constexpr int64_t kMaxBuffer = 1 << 30;

// One option: its name, the setting it fills (whose initial value in
// ProxyConfig is its default), its bounds and its help. In `help`, a word in
// back quotes names the option's argument in the usage text.
struct Option {
  const char* name;
  std::variant<Field<int64_t>, Field<nanoseconds>, Field<std::string>, Custom>
      setting;
  Bounds bounds;
  const char* help;
};

// Every option but -version, the bounded ones in the order their bounds
// are checked.
const std::vector<Option>& options() {
  static const std::vector<Option> table = {
      {"listen",
       Custom{[](const ProxyConfig& c) { return c.listen; },
              [](std::string_view v, Staging& s) -> Result<void> {
                if (Result<void> ok = checkListen(v); !ok) return ok;
                s.config.listen = std::string(v);
                return {};
              }},
       kAny,
       "UDP `address` where helpers open sessions; port 0 picks a free one."},
      {"public-host", field<std::string>(&ProxyConfig::public_host), kAny,
       "Name or address of this `host` that Mosh clients reach; required when "
       "-listen is a wildcard."},
      {"ports",
       Custom{[](const ProxyConfig& c) {
                return std::to_string(c.limits.port_lo) + "-" +
                       std::to_string(c.limits.port_hi);
              },
              [](std::string_view v, Staging& s) {
                return parsePorts(v, &s.ports.emplace());
              }},
       kAny, "Client-facing UDP ports: a `range` LO-HI or a single port."},
      {"session-timeout",
       field<nanoseconds>(&ProxyConfig::limits, &SessionLimits::timeout),
       kPositive,
       "Close a session after this long without a datagram from its helper."},
      {"max-sessions",
       field<int64_t>(&ProxyConfig::limits, &SessionLimits::max_sessions),
       atLeast(1), "Most sessions open at once."},
      {"max-sessions-per-host",
       field<int64_t>(&ProxyConfig::limits, &SessionLimits::max_per_host),
       atLeast(1),
       "Most sessions open at once from one helper network (see "
       "-rate-limit-prefix4 and -rate-limit-prefix6)."},
      {"allow",
       Custom{[](const ProxyConfig&) { return std::string(); },
              [](std::string_view v, Staging& s) -> Result<void> {
                Result<std::vector<Network>> n = parseNetworks(v);
                if (!n) return n.error();
                s.config.allow = std::move(*n);
                return {};
              }},
       kAny,
       "Comma-separated CIDR `networks` whose helpers may open sessions; any "
       "when empty."},
      {"listen-buffer", field<int64_t>(&ProxyConfig::listen_buffer),
       between(0, kMaxBuffer),
       "Receive and send buffer of the listening socket, in bytes; 0 sizes it "
       "for -max-sessions (8 KiB each, 1 MiB at least, 16 MiB at most)."},
      {"port-buffer", field<int64_t>(&ProxyConfig::port_buffer),
       between(1, kMaxBuffer),
       "Receive and send buffer of each client port, in bytes."},
      {"state-file", field<std::string>(&ProxyConfig::state_file), kAny,
       "Keep the sessions in this `file`, and take them up again from it at "
       "start; none when empty."},
      {"new-session-grace",
       field<nanoseconds>(&ProxyConfig::limits, &SessionLimits::grace),
       kPositive,
       "Close a session whose helper sends nothing after its request this "
       "long after it opened."},
      {"rate-limit", field<int64_t>(&ProxyConfig::rate, &RateLimit::rate),
       atLeast(1),
       "NEW_SESSION requests answered per second from one network, after the "
       "burst."},
      {"rate-limit-burst",
       field<int64_t>(&ProxyConfig::rate, &RateLimit::burst), atLeast(1),
       "NEW_SESSION requests answered at once from one network."},
      {"rate-limit-prefix4",
       field<int64_t>(&ProxyConfig::rate, &RateLimit::prefix4), between(0, 32),
       "Length of the IPv4 networks that rate limits and "
       "-max-sessions-per-host count by."},
      {"rate-limit-prefix6",
       field<int64_t>(&ProxyConfig::rate, &RateLimit::prefix6), between(0, 128),
       "Length of the IPv6 networks that rate limits and "
       "-max-sessions-per-host count by."},
      {"threads", field<int64_t>(&ProxyConfig::threads), between(1, 64),
       "Event loops, each on its own thread with its own share of the "
       "sessions; above 1 the listening port is shared with SO_REUSEPORT."},
      {"session-rate", field<int64_t>(&ProxyConfig::session_rate), atLeast(0),
       "Bytes a second relayed towards one session's client, past which its "
       "datagrams are dropped; 0 for no limit."},
      {"total-rate", field<int64_t>(&ProxyConfig::total_rate), atLeast(0),
       "Bytes a second relayed towards all clients together, shared evenly by "
       "the -threads loops; 0 for no limit."},
      {"metrics-file", field<std::string>(&ProxyConfig::metrics_file), kAny,
       "Write the counters to this `file` for Prometheus's node exporter, "
       "every 5 seconds."},
  };
  return table;
}

// Where the FlagSet keeps an option's value until it is checked; nothing
// for a Custom option, which stores its own.
using Slot = std::variant<std::monostate, int64_t*, nanoseconds*, std::string*>;

// Registers every option of the table, each at the default `defaults` has.
std::vector<Slot> registerOptions(FlagSet& flags, const ProxyConfig& defaults,
                                  Staging& staging) {
  std::vector<Slot> slots;
  for (const Option& o : options()) {
    slots.push_back(std::visit(
        [&](const auto& s) -> Slot {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, Field<int64_t>>) {
            return flags.Int(o.name, s.get(defaults), o.help);
          } else if constexpr (std::is_same_v<S, Field<nanoseconds>>) {
            return flags.Duration(o.name, s.get(defaults), o.help);
          } else if constexpr (std::is_same_v<S, Field<std::string>>) {
            return flags.String(o.name, s.get(defaults), o.help);
          } else {
            flags.Value(o.name, "value", s.shown(defaults), o.help,
                        [&staging, parse = s.parse](std::string_view v) {
                          return parse(v, staging);
                        });
            return std::monostate{};
          }
        },
        o.setting));
  }
  return slots;
}

// "-NAME must be positive" for a duration, "-NAME must be at least LO"
// without an upper bound, else "-NAME must be between LO and HI"; empty
// within the bounds.
std::string boundProblem(const Option& o, const Slot& slot) {
  int64_t value = 0;
  if (auto* n = std::get_if<int64_t*>(&slot)) {
    value = **n;
  } else if (auto* d = std::get_if<nanoseconds*>(&slot)) {
    value = (*d)->count();
  } else {
    return "";
  }
  const Bounds& b = o.bounds;
  if (value >= b.lo && (!b.hi || value <= *b.hi)) return "";
  const std::string name = std::string("-") + o.name;
  if (std::holds_alternative<nanoseconds*>(slot))
    return name + " must be positive";
  if (!b.hi) return name + " must be at least " + std::to_string(b.lo);
  return name + " must be between " + std::to_string(b.lo) + " and " +
         std::to_string(*b.hi);
}

// Every check on the options, in the order they are reported: the text of
// the first that fails, or an empty text.
std::string firstProblem(const ParseResult& parsed, const Staging& staging,
                         const std::vector<Slot>& slots) {
  if (!parsed.rest.empty()) return "unexpected argument: " + parsed.rest[0];
  const ProxyConfig& c = staging.config;
  Result<HostPort> hp = splitHostPort(c.listen);
  if (hp && isWildcardHost(hp->host) && c.public_host.empty())
    return kNeedPublicHost;
  if (const std::optional<PortRange>& ports = staging.ports) {
    if (ports->lo < 1 || ports->hi > 65535)
      return "-ports " + ports->text + ": ports must be between 1 and 65535";
    if (ports->lo > ports->hi)
      return "-ports " + ports->text + ": the low port is above the high port";
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    std::string problem = boundProblem(options()[i], slots[i]);
    if (!problem.empty()) return problem;
  }
  return "";
}

// The values the FlagSet holds into their settings. A value out of bounds
// is stored too (wrapped, for a number too wide for its setting), but the
// checks refuse it before the config is used.
void store(const std::vector<Slot>& slots, ProxyConfig& c) {
  for (size_t i = 0; i < slots.size(); ++i) {
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (!std::is_same_v<S, Custom>) {
            using V = std::decay_t<decltype(s.get(c))>;
            s.set(c, *std::get<V*>(slots[i]));
          }
        },
        options()[i].setting);
  }
}

// The reason and, rather than the usage text that would push it off the
// screen, where to find it.
ParseResult refusal(std::string_view program, const std::string& reason) {
  const std::string name =
      program.empty() ? "ferrylink-proxy" : std::string(program);
  return {true,
          reason + "\nRun '" + name + " -h' for the options.\n",
          2,
          reason,
          {}};
}

// The settings that follow from others, once all are checked.
void derive(const Staging& staging, ProxyConfig& c) {
  // An empty host means every address, of both families.
  if (Result<HostPort> hp = splitHostPort(c.listen); hp && hp->host.empty()) {
    c.listen = "[::]:" + hp->port;
  }
  if (staging.ports) {
    c.limits.port_lo = static_cast<uint16_t>(staging.ports->lo);
    c.limits.port_hi = static_cast<uint16_t>(staging.ports->hi);
  }
  c.limits.prefix4 = c.rate.prefix4;
  c.limits.prefix6 = c.rate.prefix6;
  if (c.listen_buffer == 0)
    c.listen_buffer = defaultListenBuffer(c.limits.max_sessions);
}

}  // namespace

int defaultListenBuffer(size_t max_sessions) {
  return static_cast<int>(std::clamp<size_t>(
      max_sessions * 8192, size_t{1} << 20, kMaxDefaultListenBuffer));
}

Result<std::vector<Network>> parseNetworks(std::string_view list) {
  std::vector<Network> out;
  if (trim(list).empty()) return out;
  for (;;) {
    size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    std::optional<Network> n = parseNetwork(item);
    if (!n) return Error("invalid CIDR address: " + std::string(item));
    out.push_back(*n);
    if (comma == list.npos) return out;
    list.remove_prefix(comma + 1);
  }
}

ConfigResult parseConfig(std::string_view program,
                         const std::vector<std::string>& args) {
  ConfigResult r;
  FlagSet flags;
  flags.ExplainMissingUnits();
  Staging staging{r.config, std::nullopt};
  const std::vector<Slot> slots = registerOptions(flags, r.config, staging);
  bool* version = flags.Bool("version", false, "Print the version and exit.");
  r.parse = flags.Parse(program, args);
  if (r.parse.exit_now) {
    if (r.parse.status != 0) r.parse = refusal(program, r.parse.reason);
    return r;
  }
  if (*version) {
    r.version = true;
    return r;
  }
  store(slots, r.config);
  if (std::string problem = firstProblem(r.parse, staging, slots);
      !problem.empty()) {
    r.parse = refusal(program, problem);
    return r;
  }
  derive(staging, r.config);
  return r;
}

Result<void> resolveAddresses(ProxyConfig* c) {
  Result<SockAddr> listen = resolveUDP(c->listen);
  if (!listen) {
    return Error("Could not resolve -listen " + c->listen + ": " +
                 listen.error().text());
  }
  c->listen_addr = *listen;
  if (!c->public_host.empty()) {
    Result<SockAddr> host = resolveHost(c->public_host);
    if (!host) {
      return Error("Could not resolve -public-host " + c->public_host + ": " +
                   host.error().text());
    }
    c->public_ip = formatHost(unmapV4(*host));
  } else if (isWildcard(*listen)) {
    return Error(kNeedPublicHost);
  } else {
    c->public_ip = formatHost(*listen);
  }
  return {};
}

}  // namespace ferrylink
