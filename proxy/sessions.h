// The proxy's session table: which helper owns which client-facing port, the
// limits on opening sessions, and expiry. It reads no clock and binds nothing
// itself (the time is passed in, ports are opened through a callback), so
// tests drive it directly.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/address.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/udp.h"
#include "proxy/config.h"
#include "proxy/rate.h"
#include "proxy/roam.h"
#include "proxy/sources.h"
#include "proxy/state.h"

namespace ferrylink {

struct Session {
  SockAddr helper;        // the helper's source address: the session's key
  uint16_t port = 0;      // the client-facing port
  // Bound to `port`; not yet valid for a session restored without its
  // socket (SessionTable::Restore with `defer`) until the table opens it.
  UdpConn socket;
  SockAddr helper_local;  // where the helper's datagrams arrive
  // The one client: the source the server's stream goes to (addr len 0
  // until there is one), the local address its latest datagram came to,
  // and the number the helper knows it by. The roaming check picks it for
  // a helper that names no source; a helper that names sources picks it,
  // with mosh-server's answer, from `sources`.
  Source client;
  SteadyTime last_heard;  // the last datagram from the helper
  // The roaming check's record of the client's stream (proxy/roam.h); for
  // a helper that names sources, the stream its lanes are judged by.
  ClientTrack track;
  // The numbers the helper knows the client's sources by (proxy/sources.h);
  // and, once the helper names them, the sources other than the client.
  SourceNumbers numbers;
  std::unique_ptr<SourceTable> sources;
  // Drawn when the session opens and sent only to its helper (0: none, for
  // a session restored from a file that had none); `keyed` once the helper
  // returned it, and from then on only requests that carry it count.
  uint64_t secret = 0;
  bool keyed = false;
  // The client number the state file holds for this session.
  uint64_t saved_highest = 0;
  // What may still go to the client (-session-rate); set at the first send.
  std::optional<ByteBucket> to_client;
  // Whether the helper sent anything after its NEW_SESSION; until it does,
  // the session ends `grace` after `opened`, as a forged request's would.
  bool confirmed = false;
  SteadyTime opened;
  // The socket's kernel drop count as last reported (Packet::drops).
  uint32_t kernel_drops = 0;
  // The table's own entry for it.
  std::list<Session>::iterator entry;
};

// The state file takes a client's highest number again once it has grown
// by this much: a restart's window (1024 and more) still holds the real
// client's next number, and a session that carries traffic is written
// every few minutes, not every second.
inline constexpr uint64_t kSavedSequenceStep = 256;

// What the state file records of `s`; notes in `s` the number it holds.
SavedSession saveSession(Session& s);
// Whether `s`'s client stream has moved on by kSavedSequenceStep from the
// number its record holds.
bool savedNumberStale(const Session& s);
// Takes up `old`'s client, local addresses, stream and secret into `s`, a
// session restored at `now` whose lanes, if its helper names sources, get
// `lane_rate` (-session-rate).
void restoreSession(Session& s, const SavedSession& old, uint64_t lane_rate,
                    SteadyTime now);

class SessionQuota;

// A session's secret: 64 random bits from the kernel, never 0.
uint64_t drawSecret();

// Why SessionTable::Open refused a session: the code() of its error.
enum class Refusal {
  kSessionLimit = 1,  // "session limit reached"
  kHostLimit,         // "too many sessions from this host"
  kNoFreePort,        // "no free port"
};

class SessionTable {
 public:
  // Opens the client-facing socket on `port`. An error skips the port.
  using OpenPort = std::function<Result<UdpConn>(uint16_t port)>;

  SessionTable(const SessionLimits& limits, OpenPort open_port);
  // A table that shares the limits (sessions in all and per host, and the
  // client ports) with the other tables on `quota`. The caller serialises
  // the calls that open or close sessions across those tables: Open,
  // Restore and Expire.
  SessionTable(SessionQuota& quota, OpenPort open_port);
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  struct Opened {
    Session* session;
    bool created;  // false for the live session `helper` already had
  };
  // Returns the live session of `helper`, refreshed to `now` (unless its
  // helper proved its secret: then only the helper's own requests, which
  // carry it, keep the session), or opens one
  // on the first port after the last one given out that is neither in use
  // by a session nor refused by the callback. Refusals, checked in this
  // order: "session limit reached", "too many sessions from this host",
  // "no free port", each with its Refusal as the code. A repeat is never
  // refused.
  //
  // At the session limit, a helper whose network holds fewer than its fair
  // share (the limit over the networks holding sessions, itself counted)
  // takes the place of a session of this table that no client datagram
  // ever reached, from the network holding the most such sessions, if that
  // network holds at least two more of them than the helper's holds in
  // all; of its sessions, one the helper never confirmed goes first, else
  // the one opened first. `reclaimed` sees that session just before it is
  // closed. A session a client reached is never taken, nor the one session
  // of a network without others, however long its launch takes.
  Result<Opened> Open(
      const SockAddr& helper, SteadyTime now,
      const std::function<void(const Session&)>& reclaimed = nullptr);

  // Records that a client datagram reached `s` for the first time: from
  // then on Open never takes its place.
  void ClientCame(const Session& s);

  // Takes up again, on `port`, a session `helper` had before a restart, as
  // heard from at `now`. Refusals: "port outside the range", "port taken
  // by another session", "the helper has a session already", "session
  // limit reached", or the callback's error for the port. With `defer`,
  // the port is reserved but not opened: the session waits, without a
  // socket, for OpenDeferred or OpenPortOf, and the callback's error
  // comes from those.
  Result<Session*> Restore(const SockAddr& helper, uint16_t port,
                           SteadyTime now, bool defer = false);

  // Sees a session whose deferred port could not be opened, with the
  // callback's error, just before the session is closed and its port freed.
  using PortFailed = std::function<void(const Session&, const Error&)>;
  // Opens the ports of up to `max` sessions restored with `defer`, in the
  // order they were restored; returns how many still wait.
  size_t OpenDeferred(size_t max, const PortFailed& failed);
  // Opens the port of `s` now if it still waits for it. False when it
  // could not, and `s` is closed.
  bool OpenPortOf(Session& s, const PortFailed& failed);
  // Sessions restored with `defer` whose ports are not open yet.
  size_t deferred() const { return deferred_count_; }

  // Calls `f` on every open session.
  void ForEach(const std::function<void(const Session&)>& f) const {
    for (const Session& s : sessions_) f(s);
  }

  // nullptr when no session matches.
  Session* FindByHelper(const SockAddr& helper);
  Session* FindByFd(int fd);

  // The proxy heard `s`'s helper at `now` with a datagram other than
  // NEW_SESSION, which confirms it.
  void Heard(Session& s, SteadyTime now);

  // Closes, oldest first, every session whose helper has not been heard
  // from for the timeout at `now`, and every unconfirmed one past its
  // grace; `closed` sees each one just before its socket is closed and its
  // port freed.
  void Expire(SteadyTime now,
              const std::function<void(const Session&)>& closed);

  // When the next session expires; nullopt when none is open.
  std::optional<SteadyTime> NextExpiry() const;
  size_t size() const { return sessions_.size(); }

  // An address as plain bytes, IPv4 in the mapped IPv6 form, for ordering.
  struct Key {
    std::array<uint8_t, 16> ip{};
    uint32_t scope = 0;
    uint16_t port = 0;
    auto operator<=>(const Key&) const = default;
  };
  static Key keyOf(const SockAddr& addr, bool with_port);
  // Hashes keys with a seed of its own, drawn at random, so that a sender
  // who picks its source addresses cannot pick ones that collide.
  struct KeyHash {
    KeyHash();
    size_t operator()(const Key& k) const;
    uint64_t seed;
  };

 private:
  using Iter = std::list<Session>::iterator;

  Result<UdpConn> OpenFreePort(uint16_t* port);
  // The helper's network, which the per-host limit counts by.
  Network hostKeyOf(const SockAddr& helper) const;
  void Refresh(Session& s, SteadyTime now);
  void Close(Iter it);
  // Closes a session for a request from `host` at the limit, if one may
  // go; false when none may.
  bool Reclaim(const Network& host,
               const std::function<void(const Session&)>& reclaimed);
  void Clientless(const Session& s, int change);  // +1 or -1
  Session& Insert(const SockAddr& helper, uint16_t port, UdpConn socket,
                  SteadyTime now);

  // OpenPortOf for the session at `it`, which waits for its port.
  bool OpenWaiting(Iter it, const PortFailed& failed);

  std::unique_ptr<SessionQuota> own_quota_;  // for a table on its own
  SessionQuota& quota_;
  const SessionLimits& limits_;
  OpenPort open_port_;
  // Ordered by last_heard, oldest first: a refresh moves a session to the
  // back, so expiry only ever looks at the front.
  std::list<Session> sessions_;
  // Looked up for every datagram from a helper: a hash, not a tree, so
  // that the cost does not grow with the table.
  std::unordered_map<Key, Iter, KeyHash> by_helper_;
  std::unordered_map<int, Iter> by_fd_;  // sessions with a socket only
  // Sessions restored without their socket, in the order they were (an
  // entry whose session has since been given one or closed is skipped),
  // and how many of them still wait.
  std::deque<Key> deferred_;
  size_t deferred_count_ = 0;
  // Sessions not yet confirmed, oldest first: the helper and when its
  // session opened (an entry whose session has since been confirmed or
  // closed is skipped when it reaches the front).
  std::deque<std::pair<Key, SteadyTime>> pending_;
  // The sessions no client datagram reached yet, by network, and the
  // networks ordered by how many such sessions they hold.
  std::map<Network, std::set<Key>> clientless_;
  std::set<std::pair<size_t, Network>> by_clientless_;
};

// The limits that tables share: how many sessions are open in all and per
// host, and which client ports are given out.
class SessionQuota {
 public:
  explicit SessionQuota(const SessionLimits& limits);
  const SessionLimits& limits() const { return limits_; }

 private:
  friend class SessionTable;
  SessionLimits limits_;
  size_t open_ = 0;
  std::map<Network, size_t> per_host_;
  std::vector<bool> in_use_;  // by offset from port_lo
  size_t next_ = 0;           // the offset to try first
};

}  // namespace ferrylink
