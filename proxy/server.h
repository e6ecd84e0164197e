// The proxy server's event loop: one thread and one epoll set holding the
// listening socket, a signalfd, and one socket per session's client port.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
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
#include "proxy/state.h"

namespace ferrylink {

// Room for each received datagram: more than any request or payload the
// proxy relays, so an over-long one is cut, marked truncated and dropped.
inline constexpr size_t kProxyReceiveBufferSize = 4096;
// Datagrams read with one system call from the listening socket, and in
// all from the client ports between two such reads; sent to helpers with
// one system call.
inline constexpr size_t kBatchSize = 64;
// Datagrams read from one client port at a turn.
inline constexpr size_t kPortBatchSize = 16;
// Turns of the listening socket per wakeup; what is left waits for the
// next one, after the signals and expiry.
inline constexpr int kTurnsPerWakeup = 8;
// The state file is rewritten at most this often (and at exit).
inline constexpr std::chrono::seconds kStateInterval = std::chrono::seconds(1);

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
  // Datagrams the kernel dropped on the proxy's sockets for want of buffer
  // room, as far as later datagrams on the same socket reported them.
  uint64_t kernel_drops = 0;

  // "stats: sessions=1 opened=1 closed=0 ..." with `open` sessions.
  std::string Summary(size_t open) const;
};

struct ServerOptions {
  SockAddr listen;
  // A socket bound to `listen` that the service manager holds across
  // restarts, taken over instead of binding one; -1 for none.
  int listen_fd = -1;
  std::string public_host;  // numeric: the host of every client_addr
  SessionLimits limits;
  std::vector<Network> allow;  // empty: any source
  RateLimit rate;              // for NEW_SESSION requests
  std::string metrics_file;    // empty: none written
  int listen_buffer = 0;       // bytes asked for each buffer; 0 leaves the
  int port_buffer = 0;         // system's default
  std::string state_file;      // empty: none
};

class Server {
 public:
  // Binds the listening socket (or takes over options.listen_fd, which must
  // be bound to options.listen), asks for its buffers, and blocks SIGINT,
  // SIGTERM, SIGUSR1 and SIGHUP, which the loop then reads from a signalfd.
  // Call it before any other thread starts. Errors name the step: "listen
  // udp 127.0.0.1:7000: bind: address already in use", "listen udp
  // 127.0.0.1:7000: setsockopt SO_RCVBUF: <reason>", "the socket passed in
  // is bound to 0.0.0.0:7000, not to -listen 127.0.0.1:7000", "signalfd: <reason>",
  // "epoll_create1: ...".
  static Result<std::unique_ptr<Server>> Open(ServerOptions options);

  // The listening socket's address, with the port chosen for port 0.
  const SockAddr& local() const { return listen_.local(); }
  // The buffers the kernel granted the listening socket, and each client
  // port (tried on a socket opened and closed at start).
  const BufferSizes& listen_buffers() const { return listen_buffers_; }
  const BufferSizes& port_buffers() const { return port_buffers_; }

  // Takes up sessions saved before a restart, each on its own port, as
  // heard from now; the state file is rewritten with what was taken up.
  // Returns how many were, and a log line for each: "session restored for
  // HELPER on port P", or "session not restored for HELPER on port P:
  // <reason>" (SessionTable::Restore's refusals, or the port's bind error).
  struct Restored {
    size_t count = 0;
    std::vector<std::string> lines;
  };
  Restored Restore(const std::vector<SavedSession>& saved);

  // Relays until SIGINT or SIGTERM, then logs the summary, writes the
  // state file and returns. Logs sessions opened, closed and refused
  // (refusals summarised per network), the summary on SIGUSR1 and SIGHUP,
  // and a state file that cannot be written ("state file not saved:
  // <reason>", once per cause; "state file saved again: PATH" once it works
  // again). Rewrites -metrics-file every kMetricsInterval.
  // Errors only when epoll or the signalfd fails: "epoll_wait: <reason>".
  Result<void> Run();

 private:
  explicit Server(ServerOptions options);

  Result<UdpConn> OpenClientPort(uint16_t port);
  int WaitMillis(SteadyTime now) const;
  bool HandleSignals();  // true when the loop is to end
  void Serve(bool listen_ready, SteadyTime now);
  // Each reads up to one batch and returns how many datagrams it read.
  size_t DrainRequests(SteadyTime now);
  size_t DrainClient(int fd, size_t max, SteadyTime now);
  void HandleClientDatagram(Session& s, const Packet& p, std::string_view data,
                            SteadyTime now);
  void CountDrops(uint32_t* last, const Packet& p);
  void FlushToHelpers();
  // Writes the state file when it is due (or `now_or_never`) and the
  // table changed since it was last written.
  void SaveState(SteadyTime now, bool now_or_never);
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
  RequestLimiter limiter_;
  RefusalLog refusals_;
  std::set<std::string> port_errors_;     // causes already logged
  std::set<std::string> metrics_errors_;  // likewise
  SteadyTime metrics_due_{};
  ReceiveBatch batch_;     // one receive batch, reused for every socket
  SendBatch to_helpers_;   // flushed after every turn
  std::vector<size_t> to_helper_bytes_;  // each queued datagram's payload
  std::deque<int> ready_;  // client ports with datagrams waiting, in turn
  uint32_t listen_drops_ = 0;
  BufferSizes listen_buffers_;
  BufferSizes port_buffers_;
  // The state file: whether anything happened since it was last checked,
  // when it may be written next, what it holds, and its last error.
  bool state_stale_ = false;
  SteadyTime state_due_;
  std::string state_written_;
  std::string state_error_;
};

}  // namespace ferrylink
