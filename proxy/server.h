// The proxy server's event loop: one thread and one epoll set holding the
// listening socket, a signalfd, and one socket per session's client port.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/udp.h"
#include "proxy/config.h"
#include "proxy/guard.h"
#include "proxy/sessions.h"

namespace ferrylink {

// Room to receive any UDP datagram whole, so an over-long one is seen as
// such instead of being cut to a size that passes.
inline constexpr size_t kProxyReceiveBufferSize = 65536;
// Datagrams read from one socket per wakeup, so a flood on one socket
// cannot starve the others.
inline constexpr int kBatchSize = 64;

struct Counters {
  uint64_t requests = 0;  // datagrams on the listening socket
  uint64_t opened = 0;
  uint64_t closed = 0;
  uint64_t refused = 0;
  uint64_t to_client = 0;  // datagrams relayed each way
  uint64_t to_helper = 0;
  // Dropped, by cause.
  uint64_t not_allowed = 0;     // request from outside -allow
  uint64_t undecodable = 0;     // request that is not a Request
  uint64_t bad_magic = 0;       // magic other than ProtocolMagic
  uint64_t bad_request = 0;     // unknown type, or NEW_SESSION with message
  uint64_t unknown_helper = 0;  // PROXY_DATA from an address with no session
  uint64_t oversized = 0;       // payload too long to relay
  uint64_t no_client = 0;       // data for a session no client reached yet
  uint64_t send_errors = 0;
  uint64_t receive_errors = 0;
  // Payload bytes relayed each way.
  uint64_t bytes_to_client = 0;
  uint64_t bytes_to_helper = 0;
  // Client datagrams from a new source that failed the roaming check.
  uint64_t refused_roams = 0;
  // NEW_SESSION requests over their network's rate, dropped unanswered.
  uint64_t rate_limited = 0;
  // `refused`, by reason.
  uint64_t refused_session_limit = 0;
  uint64_t refused_host_limit = 0;
  uint64_t refused_no_port = 0;
  // Sessions closed because their helper sent nothing after its request.
  uint64_t unconfirmed = 0;
  // Datagrams the kernel dropped on the proxy's sockets for want of room.
  uint64_t kernel_drops = 0;

  // "stats: sessions=1 opened=1 closed=0 ..." with `open` sessions.
  std::string Summary(size_t open) const;
};

struct ServerOptions {
  SockAddr listen;
  std::string public_host;  // numeric: the host of every client_addr
  SessionLimits limits;
  std::vector<Network> allow;  // empty: any source
  RateLimit rate;              // for NEW_SESSION requests
  std::string metrics_file;    // empty: none written
};

class Server {
 public:
  // Binds the listening socket and blocks SIGINT, SIGTERM, SIGUSR1 and SIGHUP,
  // which the loop then reads from a signalfd. Call it before any other
  // thread starts. Errors name the step: "listen udp 127.0.0.1:7000: bind:
  // address already in use", "signalfd: <reason>", "epoll_create1: ...".
  static Result<std::unique_ptr<Server>> Open(ServerOptions options);

  // The listening socket's address, with the port chosen for port 0.
  const SockAddr& local() const { return listen_.local(); }

  // Relays until SIGINT or SIGTERM, then logs the summary and returns.
  // Logs sessions opened, closed and refused (refusals summarised per
  // network), and the summary on SIGUSR1 and SIGHUP. Rewrites
  // -metrics-file every kMetricsInterval.
  // Errors only when epoll or the signalfd fails: "epoll_wait: <reason>".
  Result<void> Run();

 private:
  explicit Server(ServerOptions options);

  Result<UdpConn> OpenClientPort(uint16_t port);
  int WaitMillis(SteadyTime now) const;
  bool HandleSignals();  // true when the loop is to end
  void DrainRequests(SteadyTime now);
  void DrainClient(int fd, SteadyTime now);
  void HandleRequest(const Packet& p, std::string_view data, SteadyTime now);
  void OpenSession(const Packet& p, SteadyTime now);
  void RelayToClient(Session& s, std::string_view payload);
  void SendToHelper(const SockAddr& to, const SockAddr& from, int32_t type,
                    std::string_view message);
  bool Allowed(const SockAddr& from) const;
  void Refuse(const SockAddr& from, const std::string& reason, SteadyTime now);
  void Tick(SteadyTime now);  // summaries and metrics that are due

  ServerOptions options_;
  UdpConn listen_;
  Fd epoll_;
  Fd signals_;
  SessionTable table_;
  Counters counters_;
  std::vector<char> buf_;  // one receive buffer, reused for every datagram
  RequestLimiter limiter_;
  RefusalLog refusals_;
  std::set<std::string> port_errors_;     // causes already logged
  std::set<std::string> metrics_errors_;  // likewise
  SteadyTime metrics_due_{};
};

}  // namespace ferrylink
