// The proxy server: its event loops (one by default; -threads gives each
// its own thread, listening socket and sessions), the signals, and the
// summaries, metrics and state file over all of them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/address.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/udp.h"
#include "proxy/loop.h"
#include "proxy/state.h"

namespace ferrylink {

// How many restored sessions, the first of the state file, have their
// ports opened by Server::Restore itself; the loops open the rest while
// they serve, so that the proxy answers at once after a restart however
// large the file.
inline constexpr size_t kSyncRestore = 1024;

// The listening socket of loop `index` of `loops`: the one of `passed` in
// by the service manager for it, which must be bound to `addr` (any port
// when its port is 0), or else one bound to `addr`. With more loops, all on
// the same port with SO_REUSEPORT (the first one on `addr`, the rest on the
// port it got), the first one steering each helper's datagrams to the
// socket of its loop; one socket passed in cannot be shared so, but the
// proxy's own, kept for it in the store, come back one per loop with the
// group and its steering as they were. Errors read as UdpConn::Bind's and
// Adopt's, or "the socket passed in is bound to 0.0.0.0:7000, not to
// -listen 127.0.0.1:7000", "-threads 2: a listening socket passed in by
// the service manager serves one thread only", "listen udp ADDR:
// setsockopt SO_ATTACH_REUSEPORT_CBPF: <reason>".
Result<UdpConn> openListener(const SockAddr& addr,
                             const std::vector<int>& passed, size_t index,
                             size_t loops);

// The line logged at start when the kernel granted less socket buffer than
// asked (it grants twice the size asked when it grants it all), naming only
// the sockets that fell short: "socket buffers smaller than asked (8388608
// bytes listening, 262144 per port): raise net.core.rmem_max and
// net.core.wmem_max, or give the proxy CAP_NET_ADMIN", with "(8388608
// bytes listening)" or "(262144 bytes per port)" when only one did. Empty
// when both were granted in full.
std::string shortBuffersLine(const BufferSizes& listen, int listen_asked,
                             const BufferSizes& port, int port_asked);

class Server {
 public:
  // Binds the listening sockets (or takes over options.listen_fds; see
  // openListener), asks for their buffers, and blocks
  // SIGINT, SIGTERM, SIGUSR1 and SIGHUP, which the first loop then reads
  // from a signalfd. Call it before any other thread starts. Errors name
  // the step: "listen udp 127.0.0.1:7000: bind: address already in use",
  // "listen udp 127.0.0.1:7000: setsockopt SO_RCVBUF: <reason>",
  // openListener's, "signalfd: <reason>", "epoll_create1: ...".
  static Result<std::unique_ptr<Server>> Open(ProxyConfig options);
  ~Server();

  // The listening address, with the port chosen for port 0.
  const SockAddr& local() const { return local_; }
  // The buffers the kernel granted each listening socket, and each client
  // port (tried on a socket opened and closed at start).
  const BufferSizes& listen_buffers() const { return listen_buffers_; }
  const BufferSizes& port_buffers() const { return port_buffers_; }
  // The listening sockets, in the order of the loops.
  std::vector<int> listen_fds() const;

  // Takes up sessions saved before a restart, each on its own port and in
  // the loop its helper's datagrams reach, as heard from now; the state
  // file is rewritten with what was taken up. Returns how many were, and a
  // log line for each of the first `lines` sessions: "session restored for
  // HELPER on port P", or "session not restored for HELPER on port P:
  // <reason>" (SessionTable::Restore's refusals, or the port's bind error).
  // Past the first kSyncRestore taken up, ports are opened once the loops
  // run (Loop::Restore with `defer`).
  struct Restored {
    size_t count = 0;
    std::vector<std::string> lines;
  };
  Restored Restore(const std::vector<SavedSession>& saved, size_t lines);

  // Relays until SIGINT or SIGTERM, then logs the summary, writes the
  // state file and returns. Logs sessions opened, closed and refused
  // (refusals summarised per network), the summary on SIGUSR1 and SIGHUP,
  // and a state file that cannot be written ("state file not saved:
  // <reason>", once per cause; "state file saved again: PATH" once it works
  // again). Rewrites -metrics-file every kMetricsInterval. Counters and
  // sessions are those of every loop.
  // Errors only when epoll or the signalfd fails: "epoll_wait: <reason>",
  // or a loop's thread cannot be started: "start thread: <reason>".
  Result<void> Run();

 private:
  explicit Server(ProxyConfig options);

  bool HandleSignals(SteadyTime now);  // true when the loops are to end
  // Every loop's counters and open sessions, summed: the first loop's own,
  // and those the others report when asked.
  Counters Collect(size_t* open);
  std::optional<SteadyTime> Tick(SteadyTime now);
  // Writes the state file when the sessions changed and it is due, or at
  // once with `force`.
  void SaveState(SteadyTime now, bool force);
  void StopOthers();

  ProxyConfig options_;
  SockAddr local_;
  Fd signals_;
  Shared shared_;
  Reports reports_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  BufferSizes listen_buffers_;
  BufferSizes port_buffers_;
  std::set<std::string> metrics_errors_;  // causes already logged
  SteadyTime metrics_due_{};
  // The state file: every loop's sessions as the loops last published
  // them, by port, and the changes not yet written; whether it must be
  // written even with no change (after a restore, which drops what was not
  // taken up); when it may be written next, its writer and its last error.
  std::map<uint16_t, SavedSession> saved_;
  SessionChanges unsaved_;
  bool state_pending_ = false;
  SteadyTime state_due_{};
  StateWriter state_writer_;
  std::string state_error_;
};

}  // namespace ferrylink
