// The proxy server's settings, at the bottom of the proxy: its command line
// (options, the checks on them, the networks allowed to open sessions) and
// the addresses resolved from it at start, in the one ProxyConfig that the
// server takes as it is. Parsing is pure, like the helper's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/error.h"
#include "base/options.h"

namespace ferrylink {

// Helpers are counted, by the per-host limit and the rate limits, by
// network of these lengths.
inline constexpr int kDefaultPrefix4 = 32;
inline constexpr int kDefaultPrefix6 = 64;

struct SessionLimits {
  uint16_t port_lo = 60000;  // the client-facing range, inclusive
  uint16_t port_hi = 60999;
  size_t max_sessions = 1024;
  size_t max_per_host = 16;  // per helper network (RateLimit's prefixes)
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  // A session whose helper sends nothing after its request ends this long
  // after it opened. The helper's first keepalive comes 10 s after its
  // request, so this leaves room for two to be lost.
  std::chrono::nanoseconds grace = std::chrono::seconds(30);
  // The per-host limit counts helpers by network of these lengths.
  int prefix4 = kDefaultPrefix4;
  int prefix6 = kDefaultPrefix6;
};

// Parses a comma-separated list such as "10.0.0.0/8, 2001:db8::/32"; host
// bits are dropped, and an address without a length stands for itself
// alone. The empty list gives no networks. Errors read "invalid CIDR
// address: <item>".
Result<std::vector<Network>> parseNetworks(std::string_view list);

// Requests answered per source network: `burst` at once, then `rate` a
// second. Networks are as long as `prefix4` and `prefix6` bits.
struct RateLimit {
  int64_t rate = 1;
  int64_t burst = 16;
  int prefix4 = kDefaultPrefix4;
  int prefix6 = kDefaultPrefix6;
};

// The settings, each at the default of the option that sets it.
struct ProxyConfig {
  // "host:port" to listen on; an empty host is written as "[::]".
  std::string listen = "127.0.0.1:7000";
  std::string public_host;  // as given; empty means the listen host
  SessionLimits limits;
  std::vector<Network> allow;  // empty: every source may open sessions
  RateLimit rate;            // its prefixes are also those of limits.prefix4/6
  std::string metrics_file;  // empty: no metrics written
  // Receive and send buffer of the listening socket and of each client
  // port, in bytes, as asked of the kernel; parsing turns a listening buffer
  // of 0 into defaultListenBuffer's.
  int listen_buffer = 0;
  int port_buffer = 256 * 1024;
  std::string state_file;  // empty: sessions are not saved
  int threads = 1;         // event loops, each on its own thread
  // Bytes a second of PROXY_DATA sent towards one session's client, and
  // towards all clients (each loop its share); 0: no limit. The session's is
  // well above a real session's peak (a full-screen terminal scrolling at
  // full speed sends some tens of KB a second from the server side), and low
  // enough that one session cannot push a third party much.
  uint64_t session_rate = 262144;
  uint64_t total_rate = 0;

  // Set at start by resolveAddresses, not by parsing.
  SockAddr listen_addr;   // `listen` resolved
  std::string public_ip;  // numeric: the host of every client_addr
  // Sockets bound to `listen_addr` that the service manager holds across
  // restarts, taken over instead of binding them: none, one per loop (the
  // proxy's own, from its store), or one socket unit's with one loop.
  std::vector<int> listen_fds;
};

// The listening socket's buffer when -listen-buffer is 0: room for a burst
// from every session the limit allows, 8 KiB each, 1 MiB at least and
// kMaxDefaultListenBuffer at most. Past about 2,000 sessions not all of them
// are busy at once, and the kernel charges twice the size to the proxy's
// memory (30,000 sessions would ask for 245 MB and be granted 491 MB).
int defaultListenBuffer(size_t max_sessions);
inline constexpr int kMaxDefaultListenBuffer = 16 << 20;

struct ConfigResult {
  // When parse.exit_now, write parse.message to stderr and exit parse.status.
  ParseResult parse;
  ProxyConfig config;
  bool version = false;  // -version: print the version and exit 0
};

// Parses the proxy's arguments (after the program name). -h gives the usage
// text with status 0, and -version skips the checks below. A refusal has
// status 2 and its message is the reason and "Run 'PROGRAM -h' for the
// options.", each on a line; a duration without a unit is refused as
// `invalid value "60" for flag -NAME: a duration needs a unit, as in 60s or
// 5m`. Beyond the FlagSet's refusals, the first of these that applies:
//   unexpected argument: %s
//   -public-host is required when -listen is a wildcard address
//   -ports %s: ports must be between 1 and 65535
//   -ports %s: the low port is above the high port
// and then, in the order of the option table, for an option outside its
// bounds: "-NAME must be positive" (a duration), "-NAME must be at least LO"
// or "-NAME must be between LO and HI".
ConfigResult parseConfig(std::string_view program,
                         const std::vector<std::string>& args);

// Resolves `c->listen` into listen_addr and `c->public_host` into public_ip,
// once, to a number (IPv4 preferred): mosh-client takes only numeric
// addresses. Without a public host the listen host is it. Errors read
// "Could not resolve -listen ADDR: <reason>", "Could not resolve
// -public-host HOST: <reason>", "-public-host is required when -listen is a
// wildcard address".
Result<void> resolveAddresses(ProxyConfig* c);

}  // namespace ferrylink
