// Options of ferrylink-proxy, with the FlagSet the helper uses, and CIDR
// networks for -allow.
#include "proxy/config.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace ferrylink {
namespace {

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
  std::string text = "60000-60999";
  uint32_t lo = 60000;
  uint32_t hi = 60999;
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

// The options as parsed, before they are checked and copied into the
// config; -listen and -allow are parsed into it directly.
struct Flags {
  PortRange ports;
  std::string* public_host;
  std::chrono::nanoseconds* timeout;
  int64_t* max_sessions;
  int64_t* session_rate;
  int64_t* total_rate;
  int64_t* max_per_host;
  int64_t* listen_buffer;
  int64_t* port_buffer;
  std::string* state_file;
  int64_t* threads;
  bool* version;
  std::chrono::nanoseconds* grace;
  int64_t* rate;
  int64_t* burst;
  int64_t* prefix4;
  int64_t* prefix6;
  std::string* metrics_file;
};

void registerFlags(FlagSet& flags, ProxyConfig& c, Flags& f) {
  flags.Value("listen", "address", c.listen,
              "UDP `address` where helpers open sessions; port 0 picks a free "
              "one.",
              [&c](std::string_view v) -> Result<void> {
                if (Result<void> ok = checkListen(v); !ok) return ok;
                c.listen = std::string(v);
                return {};
              });
  f.public_host = flags.String(
      "public-host", "",
      "Name or address of this `host` that Mosh clients reach; required when "
      "-listen is a wildcard.");
  flags.Value("ports", "range", f.ports.text,
              "Client-facing UDP ports: a `range` LO-HI or a single port.",
              [&f](std::string_view v) { return parsePorts(v, &f.ports); });
  f.timeout = flags.Duration(
      "session-timeout", std::chrono::seconds(60),
      "Close a session after this long without a datagram from its helper.");
  f.max_sessions =
      flags.Int("max-sessions", 1024, "Most sessions open at once.");
  f.max_per_host =
      flags.Int("max-sessions-per-host", 16,
                "Most sessions open at once for one helper IP address.");
  flags.Value("allow", "networks", "",
              "Comma-separated CIDR `networks` whose helpers may open "
              "sessions; any when empty.",
              [&c](std::string_view v) -> Result<void> {
                Result<std::vector<Network>> n = parseNetworks(v);
                if (!n) return n.error();
                c.allow = std::move(*n);
                return {};
              });
  f.listen_buffer = flags.Int(
      "listen-buffer", 0,
      "Receive and send buffer of the listening socket, in bytes; 0 sizes it "
      "for -max-sessions (8 KiB each, 1 MiB at least, 16 MiB at most).");
  f.port_buffer =
      flags.Int("port-buffer", kDefaultPortBuffer,
                "Receive and send buffer of each client port, in bytes.");
  f.state_file = flags.String(
      "state-file", "",
      "Keep the sessions in this `file`, and take them up again from it at "
      "start; none when empty.");
  f.threads = flags.Int(
      "threads", 1,
      "Event loops, each on its own thread with its own share of the "
      "sessions; above 1 the listening port is shared with SO_REUSEPORT.");
  f.session_rate = flags.Int(
      "session-rate", static_cast<int64_t>(kDefaultSessionRate),
      "Bytes a second relayed towards one session's client, past which its "
      "datagrams are dropped; 0 for no limit.");
  f.total_rate = flags.Int(
      "total-rate", 0,
      "Bytes a second relayed towards all clients together, shared evenly by "
      "the -threads loops; 0 for no limit.");
  f.version = flags.Bool("version", false, "Print the version and exit.");
  f.grace = flags.Duration("new-session-grace", std::chrono::seconds(30),
                           "Close a session whose helper sends nothing after "
                           "its request this long after it opened.");
  f.rate = flags.Int("rate-limit", 1,
                     "NEW_SESSION requests answered per second from one "
                     "network, after the burst.");
  f.burst =
      flags.Int("rate-limit-burst", 16,
                "NEW_SESSION requests answered at once from one network.");
  f.prefix4 = flags.Int("rate-limit-prefix4", 32,
                        "Length of the IPv4 networks that rate limits and "
                        "-max-sessions-per-host count by.");
  f.prefix6 = flags.Int("rate-limit-prefix6", 64,
                        "Length of the IPv6 networks that rate limits and "
                        "-max-sessions-per-host count by.");
  f.metrics_file =
      flags.String("metrics-file", "",
                   "Write the counters to this `file` for Prometheus's node "
                   "exporter, every 5 seconds.");
}

// A number an option must keep within: "-NAME must be positive" for a
// duration, "-NAME must be at least LO" without `hi`, else "-NAME must be
// between LO and HI".
struct Bound {
  const char* flag;
  int64_t value;
  int64_t lo;
  std::optional<int64_t> hi;
  bool duration = false;
};

std::string boundProblem(const Bound& b) {
  if (b.value >= b.lo && (!b.hi || b.value <= *b.hi)) return "";
  const std::string name = std::string("-") + b.flag;
  if (b.duration) return name + " must be positive";
  if (!b.hi) return name + " must be at least " + std::to_string(b.lo);
  return name + " must be between " + std::to_string(b.lo) + " and " +
         std::to_string(*b.hi);
}

// Every check on the options, in the order they are reported: the text of
// the first that fails, or an empty text.
std::string firstProblem(const ParseResult& parsed, const ProxyConfig& c,
                         const Flags& f) {
  if (!parsed.rest.empty()) return "unexpected argument: " + parsed.rest[0];
  Result<HostPort> hp = splitHostPort(c.listen);
  if (hp && isWildcardHost(hp->host) && f.public_host->empty()) {
    return "-public-host is required when -listen is a wildcard address";
  }
  const PortRange& ports = f.ports;
  if (ports.lo < 1 || ports.hi > 65535) {
    return "-ports " + ports.text + ": ports must be between 1 and 65535";
  }
  if (ports.lo > ports.hi) {
    return "-ports " + ports.text + ": the low port is above the high port";
  }
  const Bound bounds[] = {
      {"session-timeout", f.timeout->count(), 1, std::nullopt, true},
      {"max-sessions", *f.max_sessions, 1, std::nullopt},
      {"max-sessions-per-host", *f.max_per_host, 1, std::nullopt},
      {"listen-buffer", *f.listen_buffer, 0, kMaxBuffer},
      {"port-buffer", *f.port_buffer, 1, kMaxBuffer},
      {"new-session-grace", f.grace->count(), 1, std::nullopt, true},
      {"rate-limit", *f.rate, 1, std::nullopt},
      {"rate-limit-burst", *f.burst, 1, std::nullopt},
      {"rate-limit-prefix4", *f.prefix4, 0, 32},
      {"rate-limit-prefix6", *f.prefix6, 0, 128},
      {"threads", *f.threads, 1, kMaxThreads},
      {"session-rate", *f.session_rate, 0, std::nullopt},
      {"total-rate", *f.total_rate, 0, std::nullopt},
  };
  for (const Bound& b : bounds) {
    if (std::string problem = boundProblem(b); !problem.empty()) return problem;
  }
  return "";
}

// The checked options into `c`.
void fill(const Flags& f, ProxyConfig& c) {
  // An empty host means every address, of both families.
  if (Result<HostPort> hp = splitHostPort(c.listen); hp && hp->host.empty()) {
    c.listen = "[::]:" + hp->port;
  }
  c.public_host = *f.public_host;
  c.limits.port_lo = static_cast<uint16_t>(f.ports.lo);
  c.limits.port_hi = static_cast<uint16_t>(f.ports.hi);
  c.limits.timeout = *f.timeout;
  c.limits.max_sessions = static_cast<size_t>(*f.max_sessions);
  c.limits.max_per_host = static_cast<size_t>(*f.max_per_host);
  c.limits.grace = *f.grace;
  c.rate = {*f.rate, *f.burst, static_cast<int>(*f.prefix4),
            static_cast<int>(*f.prefix6)};
  c.limits.prefix4 = c.rate.prefix4;
  c.limits.prefix6 = c.rate.prefix6;
  c.metrics_file = *f.metrics_file;
  c.listen_buffer = *f.listen_buffer > 0
                        ? static_cast<int>(*f.listen_buffer)
                        : defaultListenBuffer(c.limits.max_sessions);
  c.port_buffer = static_cast<int>(*f.port_buffer);
  c.state_file = *f.state_file;
  c.threads = static_cast<int>(*f.threads);
  c.session_rate = static_cast<uint64_t>(*f.session_rate);
  c.total_rate = static_cast<uint64_t>(*f.total_rate);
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
  Flags f;
  registerFlags(flags, r.config, f);
  r.parse = flags.Parse(program, args);
  if (r.parse.exit_now) return r;
  if (*f.version) {
    r.version = true;
    return r;
  }
  if (std::string problem = firstProblem(r.parse, r.config, f);
      !problem.empty()) {
    r.parse = {true, problem + "\n" + flags.Usage(program), 2, {}};
    return r;
  }
  fill(f, r.config);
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
    return Error("-public-host is required when -listen is a wildcard address");
  } else {
    c->public_ip = formatHost(*listen);
  }
  return {};
}

}  // namespace ferrylink
