// Options of ferrylink-proxy, with the FlagSet the helper uses, and CIDR
// networks for -allow.
#include "proxy/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>
#include <chrono>

namespace ferrylink {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

Result<Network> parseNetwork(std::string_view item) {
  Error bad("invalid CIDR address: " + std::string(item));
  size_t slash = item.find('/');
  std::string host(item.substr(0, slash));
  Network n;
  int max_bits;
  if (inet_pton(AF_INET, host.c_str(), n.ip.data()) == 1) {
    n.family = AF_INET;
    max_bits = 32;
  } else if (inet_pton(AF_INET6, host.c_str(), n.ip.data()) == 1) {
    n.family = AF_INET6;
    max_bits = 128;
  } else {
    return bad;
  }
  n.bits = max_bits;
  if (slash != item.npos) {
    std::optional<uint32_t> bits = parseDecimal(item.substr(slash + 1));
    if (!bits || *bits > static_cast<uint32_t>(max_bits)) return bad;
    n.bits = static_cast<int>(*bits);
  }
  for (int i = n.bits; i < 128; ++i) {
    n.ip[static_cast<size_t>(i / 8)] &=
        static_cast<uint8_t>(~(0x80u >> (i % 8)));
  }
  return n;
}

// The listen address must at least split into a host and a port.
Result<void> checkListen(std::string_view text) {
  Result<HostPort> hp = splitHostPort(text);
  if (!hp) return hp.error();
  std::string where = "address " + std::string(text) + ": ";
  if (hp->port.empty()) return Error(where + "missing port in address");
  // A service name is looked up later; digits must make a port.
  const bool digits = hp->port.find_first_not_of("0123456789") == std::string::npos;
  if (digits && !parsePort(hp->port)) return Error(where + "invalid port");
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

// The first check across options that fails, or an empty text.
std::string crossCheck(const ParseResult& parsed, const ProxyConfig& c,
                       const PortRange& ports, std::chrono::nanoseconds timeout,
                       int64_t max_sessions, int64_t max_per_host,
                       int64_t listen_buffer, int64_t port_buffer) {
  if (!parsed.rest.empty()) return "unexpected argument: " + parsed.rest[0];
  Result<HostPort> hp = splitHostPort(c.listen);
  if (hp && isWildcardHost(hp->host) && c.public_host.empty()) {
    return "-public-host is required when -listen is a wildcard address";
  }
  if (ports.lo < 1 || ports.hi > 65535) {
    return "-ports " + ports.text + ": ports must be between 1 and 65535";
  }
  if (ports.lo > ports.hi) {
    return "-ports " + ports.text + ": the low port is above the high port";
  }
  if (timeout.count() <= 0) return "-session-timeout must be positive";
  if (max_sessions < 1) return "-max-sessions must be at least 1";
  if (max_per_host < 1) return "-max-sessions-per-host must be at least 1";
  const std::string most = std::to_string(kMaxBuffer);
  if (listen_buffer < 0 || listen_buffer > kMaxBuffer) {
    return "-listen-buffer must be between 0 and " + most;
  }
  if (port_buffer < 1 || port_buffer > kMaxBuffer) {
    return "-port-buffer must be between 1 and " + most;
  }
  return "";
}

struct GuardFlags {
  std::chrono::nanoseconds* grace;
  int64_t* rate;
  int64_t* burst;
  int64_t* prefix4;
  int64_t* prefix6;
  std::string* metrics_file;
};

GuardFlags guardFlags(FlagSet& flags) {
  return {
      flags.Duration("new-session-grace", std::chrono::seconds(30),
                     "Close a session whose helper sends nothing after its "
                     "request this long after it opened."),
      flags.Int("rate-limit", 1,
                "NEW_SESSION requests answered per second from one network, "
                "after the burst."),
      flags.Int("rate-limit-burst", 16,
                "NEW_SESSION requests answered at once from one network."),
      flags.Int("rate-limit-prefix4", 32,
                "Length of the IPv4 networks that rate limits and "
                "-max-sessions-per-host count by."),
      flags.Int("rate-limit-prefix6", 64,
                "Length of the IPv6 networks that rate limits and "
                "-max-sessions-per-host count by."),
      flags.String("metrics-file", "",
                   "Write the counters to this `file` for Prometheus's node "
                   "exporter, every 5 seconds."),
  };
}

// The first check of the guard options that fails, or an empty text.
std::string guardCheck(const GuardFlags& g) {
  if (g.grace->count() <= 0) return "-new-session-grace must be positive";
  if (*g.rate < 1) return "-rate-limit must be at least 1";
  if (*g.burst < 1) return "-rate-limit-burst must be at least 1";
  if (*g.prefix4 < 0 || *g.prefix4 > 32) {
    return "-rate-limit-prefix4 must be between 0 and 32";
  }
  if (*g.prefix6 < 0 || *g.prefix6 > 128) {
    return "-rate-limit-prefix6 must be between 0 and 128";
  }
  return "";
}

}  // namespace

int defaultListenBuffer(size_t max_sessions) {
  return static_cast<int>(std::clamp<size_t>(
      max_sessions * 8192, size_t{1} << 20, kMaxDefaultListenBuffer));
}

bool Network::Contains(const SockAddr& addr) const {
  if (addr.family() != family) return false;
  const uint8_t* ip_bytes =
      family == AF_INET
          ? reinterpret_cast<const uint8_t*>(
                &reinterpret_cast<const sockaddr_in*>(&addr.storage)->sin_addr)
          : reinterpret_cast<const uint8_t*>(
                &reinterpret_cast<const sockaddr_in6*>(&addr.storage)
                     ->sin6_addr);
  int whole = bits / 8;
  if (memcmp(ip_bytes, ip.data(), static_cast<size_t>(whole)) != 0)
    return false;
  if (bits % 8 == 0) return true;
  auto mask = static_cast<uint8_t>(0xff00u >> (bits % 8));
  return (ip_bytes[whole] & mask) == ip[static_cast<size_t>(whole)];
}

std::string Network::text() const {
  char buf[INET6_ADDRSTRLEN] = "";
  inet_ntop(family, ip.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

Result<std::vector<Network>> parseNetworks(std::string_view list) {
  std::vector<Network> out;
  if (trim(list).empty()) return out;
  for (;;) {
    size_t comma = list.find(',');
    Result<Network> n = parseNetwork(trim(list.substr(0, comma)));
    if (!n) return n.error();
    out.push_back(*n);
    if (comma == list.npos) return out;
    list.remove_prefix(comma + 1);
  }
}

ConfigResult parseConfig(std::string_view program,
                         const std::vector<std::string>& args) {
  ConfigResult r;
  ProxyConfig& c = r.config;
  PortRange ports;
  FlagSet flags;
  flags.Value("listen", "address", c.listen,
              "UDP `address` where helpers open sessions; port 0 picks a free "
              "one.",
              [&](std::string_view v) -> Result<void> {
                if (Result<void> ok = checkListen(v); !ok) return ok;
                c.listen = std::string(v);
                return {};
              });
  std::string* public_host = flags.String(
      "public-host", "",
      "Name or address of this `host` that Mosh clients reach; required when "
      "-listen is a wildcard.");
  flags.Value("ports", "range", ports.text,
              "Client-facing UDP ports: a `range` LO-HI or a single port.",
              [&](std::string_view v) { return parsePorts(v, &ports); });
  std::chrono::nanoseconds* timeout = flags.Duration(
      "session-timeout", std::chrono::seconds(60),
      "Close a session after this long without a datagram from its helper.");
  int64_t* max_sessions =
      flags.Int("max-sessions", 1024, "Most sessions open at once.");
  int64_t* max_per_host =
      flags.Int("max-sessions-per-host", 16,
                "Most sessions open at once for one helper IP address.");
  flags.Value("allow", "networks", "",
              "Comma-separated CIDR `networks` whose helpers may open "
              "sessions; any when empty.",
              [&](std::string_view v) -> Result<void> {
                Result<std::vector<Network>> n = parseNetworks(v);
                if (!n) return n.error();
                c.allow = std::move(*n);
                return {};
              });
  int64_t* listen_buffer = flags.Int(
      "listen-buffer", 0,
      "Receive and send buffer of the listening socket, in bytes; 0 sizes it "
      "for -max-sessions (8 KiB each, 1 MiB at least, 16 MiB at most).");
  int64_t* port_buffer =
      flags.Int("port-buffer", kDefaultPortBuffer,
                "Receive and send buffer of each client port, in bytes.");
  std::string* state_file = flags.String(
      "state-file", "",
      "Keep the sessions in this `file`, and take them up again from it at "
      "start; none when empty.");
  int64_t* threads = flags.Int(
      "threads", 1,
      "Event loops, each on its own thread with its own share of the "
      "sessions; above 1 the listening port is shared with SO_REUSEPORT.");
  bool* version = flags.Bool("version", false, "Print the version and exit.");
  GuardFlags guard = guardFlags(flags);

  r.parse = flags.Parse(program, args);
  if (r.parse.exit_now) return r;
  if (*version) {
    r.version = true;
    return r;
  }
  c.public_host = *public_host;
  std::string problem = crossCheck(r.parse, c, ports, *timeout, *max_sessions,
                                   *max_per_host, *listen_buffer, *port_buffer);
  if (problem.empty()) problem = guardCheck(guard);
  if (problem.empty() && (*threads < 1 || *threads > kMaxThreads)) {
    problem = "-threads must be between 1 and " + std::to_string(kMaxThreads);
  }
  if (!problem.empty()) {
    r.parse = {true, problem + "\n" + flags.Usage(program), 2, {}};
    return r;
  }
  // An empty host means every address, of both families.
  if (Result<HostPort> hp = splitHostPort(c.listen); hp && hp->host.empty()) {
    c.listen = "[::]:" + hp->port;
  }
  c.limits.port_lo = static_cast<uint16_t>(ports.lo);
  c.limits.port_hi = static_cast<uint16_t>(ports.hi);
  c.limits.timeout = *timeout;
  c.limits.max_sessions = static_cast<size_t>(*max_sessions);
  c.limits.max_per_host = static_cast<size_t>(*max_per_host);
  c.limits.grace = *guard.grace;
  c.rate = {*guard.rate, *guard.burst, static_cast<int>(*guard.prefix4),
            static_cast<int>(*guard.prefix6)};
  c.limits.prefix4 = c.rate.prefix4;
  c.limits.prefix6 = c.rate.prefix6;
  c.metrics_file = *guard.metrics_file;
  c.listen_buffer = *listen_buffer > 0
                        ? static_cast<int>(*listen_buffer)
                        : defaultListenBuffer(c.limits.max_sessions);
  c.port_buffer = static_cast<int>(*port_buffer);
  c.state_file = *state_file;
  c.threads = static_cast<int>(*threads);
  return r;
}

}  // namespace ferrylink
