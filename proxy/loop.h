// One of the proxy server's event loops: one thread and one epoll set
// holding a listening socket, a wake-up eventfd, and the client ports of
// the sessions it owns.
#pragma once

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/udp.h"
#include "proxy/config.h"
#include "proxy/counters.h"
#include "proxy/datapath.h"
#include "proxy/guard.h"
#include "proxy/rate.h"
#include "proxy/sessions.h"
#include "proxy/state.h"

namespace ferrylink {

// Room for each received datagram: more than any request or payload the
// proxy relays, so an over-long one is cut, marked truncated and dropped.
inline constexpr size_t kProxyReceiveBufferSize = 4096;
// Datagrams read from one client port at a turn.
inline constexpr size_t kPortBatchSize = 16;
// Turns of the listening socket per wakeup; what is left waits for the
// next one, after the signals and expiry.
inline constexpr int kTurnsPerWakeup = 8;
// Ports of sessions restored without them that a loop opens per wakeup,
// after serving what came: the rest wait for the next one, which comes at
// once.
inline constexpr size_t kDeferredPerWakeup = 512;
// Descriptors no client port may take, below the process's limit: the
// state and metrics files are written with them, so a full table is
// still saved.
inline constexpr int kReservedFds = 4;
// What the loops share to keep their limits global: the sessions and ports
// given out, the request rates and the refusal summaries, and the causes
// of port errors already logged. `mu` guards all of it; a loop takes it
// only to open, close or refuse a session, never to relay.
struct Shared {
  explicit Shared(const ProxyConfig& o) : quota(o.limits), limiter(o.rate) {}
  std::mutex mu;
  SessionQuota quota;
  RequestLimiter limiter;
  RefusalLog refusals;
  std::set<std::string> port_errors;
};

// What the other loops report to the first, which logs and writes the
// files: their counters when it asks (Ask, then Wait), and the changes to
// their sessions, at most once every kStateInterval.
struct Reports {
  explicit Reports(size_t loops) : slots(loops) {}
  struct Slot {
    Counters counters;
    size_t open = 0;
    uint64_t answered = 0;  // the last request answered
    SessionChanges changes;  // not yet taken by the first loop
  };
  std::mutex mu;
  std::condition_variable answered;
  uint64_t asked = 0;  // requests made so far
  bool stop = false;
  bool sessions_changed = false;
  std::vector<Slot> slots;
  // Wakes the first loop; set before any loop runs.
  std::function<void()> wake_first;
};

class Loop {
 public:
  // Serves `listen`. The first loop (index 0) runs on the caller's thread
  // and leaves the logging of summaries and the files to the server's hook.
  Loop(size_t index, const ProxyConfig& options, Shared& shared,
       Reports& reports, UdpConn listen, const BufferSizes& port_buffers);
  // Errors read "epoll_create1: <reason>", "eventfd: <reason>",
  // "epoll_ctl: <reason>".
  Result<void> Init();

  // Also watches `fd`; `ready` is called after the datagrams of each wakeup
  // in which it was readable, and returns true to end Run.
  void Watch(int fd, std::function<bool(SteadyTime)> ready);
  // Called after every wakeup; returns when it wants to be called next
  // (nullopt: no sooner than the next datagram).
  void SetTick(std::function<std::optional<SteadyTime>(SteadyTime)> tick) {
    tick_ = std::move(tick);
  }

  // Takes up one saved session (the server's Restore); errors are
  // SessionTable::Restore's. With `defer`, its port is opened by Run, or
  // on demand when the session needs it first; a port that cannot be
  // opened then closes the session: "session closed for HELPER on port P:
  // its port could not be opened again: <reason>".
  Result<void> Restore(const SavedSession& old, SteadyTime now, bool defer);

  // Relays until a watched descriptor's callback or Reports::stop ends it,
  // then publishes its last counters and sessions. Errors only when epoll
  // fails: "epoll_wait: <reason>".
  Result<void> Run();
  // Wakes Run from another thread, to answer Reports or to stop.
  void Wake() const;

  // This loop's own figures, for its own thread (or after it ended).
  const Counters& counters() const { return counters_; }
  size_t open() const { return table_.size(); }
  int listen_fd() const { return listen_.fd(); }
  // Publishes the changes to this loop's sessions to Reports if there are
  // any and it is due, or at once with `force`; true when it published.
  bool PublishSessions(SteadyTime now, bool force);

  // Handles the datagrams already waiting on this loop's listening socket
  // in the loop `owner` names (before any loop runs: the ones that came
  // while the sockets were being bound).
  void Settle(const std::function<Loop&(const SockAddr&)>& owner);

 private:
  Result<UdpConn> OpenClientPort(uint16_t port);
  int WaitMillis(SteadyTime now) const;
  bool HandleWake();  // true when the loop is to end
  void Answer();      // a request from Reports, if there is one
  void Serve(bool listen_ready, SteadyTime now);
  void Expire(SteadyTime now);
  // Opens the ports of up to kDeferredPerWakeup restored sessions.
  void OpenDeferred();
  // Opens the port of `s` if it still waits for it; false when it could
  // not, and `s` is closed.
  bool OpenPortOf(Session& s);
  // With shared.mu held: a restored session whose port could not be
  // opened, about to close.
  void PortFailed(const Session& s, const Error& e);
  // Each reads up to one batch and returns how many datagrams it read.
  size_t DrainRequests(SteadyTime now);
  size_t DrainClient(int fd, size_t max, SteadyTime now);
  void CountDrops(uint32_t* last, const Packet& p);
  void HandleRequest(const Packet& p, std::string_view data, SteadyTime now);
  // Acts on what the datagram path says a datagram changed of `s`.
  void Apply(Session& s, const PathEffects& e);
  void OpenSession(const Packet& p, SteadyTime now);
  bool Allowed(const SockAddr& from) const;
  // With shared.mu held.
  void Refuse(const SockAddr& from, const std::string& reason, SteadyTime now);
  void Tick(SteadyTime now);  // refusal summaries that are due
  // Notes what the state file records of `s` for the next publication:
  // its record, or that it closed.
  void Changed(Session& s) {
    if (changes_.kept()) changes_.Changed(saveSession(s));
  }
  void Closed(const Session& s) { changes_.Closed(s.port); }

  size_t index_;
  const ProxyConfig& options_;
  Shared& shared_;
  Reports& reports_;
  UdpConn listen_;
  Fd epoll_;
  Fd wake_;
  int watched_ = -1;
  std::function<bool(SteadyTime)> watched_ready_;
  std::function<std::optional<SteadyTime>(SteadyTime)> tick_;
  std::optional<SteadyTime> tick_due_;
  SessionTable table_;
  Counters counters_;
  // When a refusal summary this loop asked for is due (a copy of the shared
  // log's, so that waiting needs no lock).
  std::optional<SteadyTime> refusals_due_;
  ReceiveBatch batch_;     // one receive batch, reused for every socket
  std::deque<int> ready_;  // client ports with datagrams waiting, in turn
  uint32_t listen_drops_ = 0;
  BufferSizes port_buffers_;
  int fd_limit_ = INT_MAX;  // the descriptor limit, read at Init
  PendingChanges changes_;
  SessionTable::PortFailed port_failed_;  // PortFailed, for the table
  DataPath path_;  // after listen_ and counters_, which it uses
};

}  // namespace ferrylink
