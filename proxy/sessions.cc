// The session table: lookups by helper address and by socket, limits, port
// choice and expiry.
#include "proxy/sessions.h"

#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>

#include "base/fd.h"
#include "base/log.h"

namespace ferrylink {

SessionQuota::SessionQuota(const SessionLimits& limits)
    : limits_(limits),
      in_use_(limits.port_hi >= limits.port_lo
                  ? size_t{limits.port_hi} - limits.port_lo + 1
                  : 0) {}

SessionTable::SessionTable(const SessionLimits& limits, OpenPort open_port)
    : own_quota_(std::make_unique<SessionQuota>(limits)),
      quota_(*own_quota_),
      limits_(quota_.limits()),
      open_port_(std::move(open_port)) {}

SessionTable::SessionTable(SessionQuota& quota, OpenPort open_port)
    : quota_(quota),
      limits_(quota.limits()),
      open_port_(std::move(open_port)) {}

// Every session gives its port and its count back to a shared quota.
SessionTable::~SessionTable() {
  while (!sessions_.empty()) Close(sessions_.begin());
}

SessionTable::Key SessionTable::keyOf(const SockAddr& addr, bool with_port) {
  Key k;
  const SockAddr mapped = mapV4(addr);
  std::span<const uint8_t> ip = mapped.ip();
  if (ip.size() == k.ip.size()) memcpy(k.ip.data(), ip.data(), ip.size());
  k.scope = mapped.scope();
  if (with_port) k.port = addr.port();
  return k;
}

namespace {

// The finaliser of SplitMix64: every input bit moves about half the output
// bits.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

uint64_t drawSecret() {
  uint64_t v = 0;
  while (v == 0) {
    if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v))
      continue;
    // A kernel before getrandom(2) has the same generator here.
    Fd urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!urandom.valid() ||
        ::read(urandom.get(), &v, sizeof v) != static_cast<ssize_t>(sizeof v))
      abortWith("no random numbers: " + errnoText(errno));
  }
  return v;
}

SessionTable::KeyHash::KeyHash()
    : seed((uint64_t{std::random_device()()} << 32) | std::random_device()()) {}

size_t SessionTable::KeyHash::operator()(const Key& k) const {
  uint64_t lo, hi;
  memcpy(&lo, k.ip.data(), sizeof lo);
  memcpy(&hi, k.ip.data() + sizeof lo, sizeof hi);
  uint64_t h = mix(seed ^ lo);
  h = mix(h ^ hi);
  return static_cast<size_t>(mix(h ^ ((uint64_t{k.scope} << 16) | k.port)));
}

Result<UdpConn> SessionTable::OpenFreePort(uint16_t* port) {
  std::vector<bool>& in_use = quota_.in_use_;
  for (size_t i = 0; i < in_use.size(); ++i) {
    size_t offset = (quota_.next_ + i) % in_use.size();
    if (in_use[offset]) continue;
    auto candidate = static_cast<uint16_t>(limits_.port_lo + offset);
    Result<UdpConn> s = open_port_(candidate);
    // Out of descriptors, every other port would fail alike.
    if (!s && (s.error().code() == EMFILE || s.error().code() == ENFILE)) break;
    if (!s) continue;  // in use outside the table, most likely
    in_use[offset] = true;
    // Starting after the port just given out delays its reuse, so a late
    // datagram for a closed session rarely reaches a new one.
    quota_.next_ = offset + 1;
    *port = candidate;
    return s;
  }
  return Error("no free port", static_cast<int>(Refusal::kNoFreePort));
}

Network SessionTable::hostKeyOf(const SockAddr& helper) const {
  return networkOf(helper, limits_.prefix4, limits_.prefix6);
}

void SessionTable::Clientless(const Session& s, int change) {
  const Network net = hostKeyOf(s.helper);
  std::set<Key>& keys = clientless_[net];
  by_clientless_.erase({keys.size(), net});
  if (change > 0)
    keys.insert(keyOf(s.helper, true));
  else
    keys.erase(keyOf(s.helper, true));
  if (keys.empty()) {
    clientless_.erase(net);
    return;
  }
  by_clientless_.emplace(keys.size(), net);
}

void SessionTable::ClientCame(const Session& s) {
  auto it = clientless_.find(hostKeyOf(s.helper));
  if (it != clientless_.end() && it->second.count(keyOf(s.helper, true)))
    Clientless(s, -1);
}

bool SessionTable::Reclaim(
    const Network& host, const std::function<void(const Session&)>& reclaimed) {
  // What a forger can send, a helper sends too (requests, keepalives, even
  // a datagram to a port it guessed), so the choice goes by numbers the
  // forger cannot raise without spreading over more networks: how many
  // sessions each network holds.
  auto held = quota_.per_host_.find(host);
  const size_t mine = held == quota_.per_host_.end() ? 0 : held->second;
  const size_t networks = quota_.per_host_.size() + (mine == 0 ? 1 : 0);
  const size_t fair = std::max<size_t>(1, limits_.max_sessions / networks);
  if (mine >= fair || by_clientless_.empty()) return false;
  const auto& [most, net] = *by_clientless_.rbegin();
  if (most < mine + 2) return false;  // it would only move the unfairness
  std::optional<Iter> victim;
  for (const Key& key : clientless_[net]) {
    Iter it = by_helper_.at(key);
    if (!victim || (!it->confirmed && (*victim)->confirmed) ||
        (it->confirmed == (*victim)->confirmed &&
         it->opened < (*victim)->opened))
      victim = it;
  }
  if (reclaimed) reclaimed(**victim);
  Close(*victim);
  return true;
}

Result<SessionTable::Opened> SessionTable::Open(
    const SockAddr& helper, SteadyTime now,
    const std::function<void(const Session&)>& reclaimed) {
  if (Session* s = FindByHelper(helper)) {
    // A forged repeat from a helper's address must not keep its session.
    if (!s->keyed) Refresh(*s, now);
    return Opened{s, false};
  }
  Network host = hostKeyOf(helper);
  auto count = quota_.per_host_.find(host);
  const bool host_full =
      count != quota_.per_host_.end() && count->second >= limits_.max_per_host;
  if (quota_.open_ >= limits_.max_sessions &&
      (host_full || !Reclaim(host, reclaimed))) {
    return Error("session limit reached",
                 static_cast<int>(Refusal::kSessionLimit));
  }
  if (host_full) {
    return Error("too many sessions from this host",
                 static_cast<int>(Refusal::kHostLimit));
  }
  uint16_t port = 0;
  Result<UdpConn> socket = OpenFreePort(&port);
  if (!socket) return socket.error();

  Session& s = Insert(helper, port, std::move(*socket), now);
  s.secret = drawSecret();
  // Until the helper is heard again, the session may be a forged request's.
  pending_.emplace_back(keyOf(helper, true), now);
  return Opened{&s, true};
}

Session& SessionTable::Insert(const SockAddr& helper, uint16_t port,
                              UdpConn socket, SteadyTime now) {
  quota_.in_use_[port - limits_.port_lo] = true;
  ++quota_.open_;
  Session& s = sessions_.emplace_back();
  s.helper = helper;
  s.port = port;
  s.socket = std::move(socket);
  s.last_heard = now;
  s.opened = now;
  Iter it = std::prev(sessions_.end());
  s.entry = it;
  by_helper_.emplace(keyOf(helper, true), it);
  if (s.socket.valid()) by_fd_.emplace(s.socket.fd(), it);
  ++quota_.per_host_[hostKeyOf(helper)];
  Clientless(s, +1);
  return s;
}

Result<Session*> SessionTable::Restore(const SockAddr& helper, uint16_t port,
                                       SteadyTime now, bool defer) {
  if (port < limits_.port_lo || port > limits_.port_hi) {
    return Error("port outside the range");
  }
  if (quota_.in_use_[port - limits_.port_lo]) {
    return Error("port taken by another session");
  }
  if (FindByHelper(helper) != nullptr) {
    return Error("the helper has a session already");
  }
  if (quota_.open_ >= limits_.max_sessions) {
    return Error("session limit reached");
  }
  UdpConn socket;
  if (!defer) {
    Result<UdpConn> opened = open_port_(port);
    if (!opened) return opened.error();
    socket = std::move(*opened);
  }
  Session& s = Insert(helper, port, std::move(socket), now);
  // Its helper was heard before the restart: no grace for a silent one.
  s.confirmed = true;
  if (defer) {
    deferred_.push_back(keyOf(helper, true));
    ++deferred_count_;
  }
  return &s;
}

bool SessionTable::OpenWaiting(Iter it, const PortFailed& failed) {
  Result<UdpConn> socket = open_port_(it->port);
  if (!socket) {
    if (failed) failed(*it, socket.error());
    Close(it);
    return false;
  }
  it->socket = std::move(*socket);
  by_fd_.emplace(it->socket.fd(), it);
  --deferred_count_;
  return true;
}

size_t SessionTable::OpenDeferred(size_t max, const PortFailed& failed) {
  for (size_t done = 0; done < max && !deferred_.empty();) {
    auto it = by_helper_.find(deferred_.front());
    deferred_.pop_front();
    // Opened on demand already, or closed meanwhile.
    if (it == by_helper_.end() || it->second->socket.valid()) continue;
    OpenWaiting(it->second, failed);
    ++done;
  }
  if (deferred_count_ == 0) deferred_.clear();  // what is left was skipped
  return deferred_count_;
}

bool SessionTable::OpenPortOf(Session& s, const PortFailed& failed) {
  if (s.socket.valid()) return true;
  return OpenWaiting(by_helper_.at(keyOf(s.helper, true)), failed);
}

Session* SessionTable::FindByHelper(const SockAddr& helper) {
  auto it = by_helper_.find(keyOf(helper, true));
  return it == by_helper_.end() ? nullptr : &*it->second;
}

Session* SessionTable::FindByFd(int fd) {
  auto it = by_fd_.find(fd);
  return it == by_fd_.end() ? nullptr : &*it->second;
}

void SessionTable::Refresh(Session& s, SteadyTime now) {
  s.last_heard = now;
  sessions_.splice(sessions_.end(), sessions_, s.entry);
}

void SessionTable::Heard(Session& s, SteadyTime now) {
  Refresh(s, now);
  s.confirmed = true;
}

void SessionTable::Close(Iter it) {
  ClientCame(*it);  // out of the count of sessions without a client
  by_helper_.erase(keyOf(it->helper, true));
  if (it->socket.valid())
    by_fd_.erase(it->socket.fd());
  else
    --deferred_count_;  // its entry in deferred_ is skipped when reached
  Network host = hostKeyOf(it->helper);
  if (--quota_.per_host_[host] == 0) quota_.per_host_.erase(host);
  quota_.in_use_[it->port - limits_.port_lo] = false;
  --quota_.open_;
  sessions_.erase(it);  // closes the socket
}

void SessionTable::Expire(SteadyTime now,
                          const std::function<void(const Session&)>& closed) {
  while (!sessions_.empty() &&
         now - sessions_.front().last_heard >= limits_.timeout) {
    closed(sessions_.front());
    Close(sessions_.begin());
  }
  while (!pending_.empty()) {
    auto [key, opened] = pending_.front();
    auto it = by_helper_.find(key);
    bool live = it != by_helper_.end() && !it->second->confirmed &&
                it->second->opened == opened;
    if (live && now - opened < limits_.grace) return;
    pending_.pop_front();
    if (!live) continue;
    closed(*it->second);
    Close(it->second);
  }
}

namespace {

// `from` plus `d`, saturated: a timeout of years must not wrap round into
// the past.
SteadyTime after(SteadyTime from, std::chrono::nanoseconds d) {
  auto span = std::chrono::duration_cast<SteadyTime::duration>(d);
  if (span > SteadyTime::max() - from) return SteadyTime::max();
  return from + span;
}

}  // namespace

std::optional<SteadyTime> SessionTable::NextExpiry() const {
  if (sessions_.empty()) return std::nullopt;
  SteadyTime next = after(sessions_.front().last_heard, limits_.timeout);
  // An entry of a session since confirmed only wakes the loop early once.
  if (!pending_.empty()) {
    next = std::min(next, after(pending_.front().second, limits_.grace));
  }
  return next;
}

SavedSession saveSession(Session& s) {
  SavedSession one;
  one.helper = s.helper;
  one.port = s.port;
  one.client = s.client.addr;
  one.helper_local = s.helper_local;
  one.client_local = s.client.local;
  if (s.client.addr.len > 0) {
    // Since when the client has carried the stream, on the wall clock: its
    // standing against a source that takes the stream after a restart.
    const auto held =
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            standing(s.track, SteadyTime::clock::now()));
    one.since = std::chrono::round<std::chrono::seconds>(
                    std::chrono::system_clock::now() - held)
                    .time_since_epoch()
                    .count();
  }
  one.sources = s.numbers.reserve();
  one.client_source = s.client.number;
  one.named = s.sources != nullptr;
  one.secret = s.secret;
  one.keyed = s.keyed;
  if (s.client.addr.len > 0 && s.track.known) {
    one.highest = s.track.highest;
    s.saved_highest = s.track.highest;
    // When the number was seen, on the wall clock: a restart reads it back
    // as the time the stream has been quiet.
    const auto quiet =
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            SteadyTime::clock::now() - s.track.advanced);
    one.seen = std::chrono::round<std::chrono::seconds>(
                   std::chrono::system_clock::now() - quiet)
                   .time_since_epoch()
                   .count();
  }
  return one;
}

bool savedNumberStale(const Session& s) {
  return s.track.known && s.client.addr.len > 0 &&
         s.track.highest >= s.saved_highest + kSavedSequenceStep;
}

void restoreSession(Session& s, const SavedSession& old, uint64_t lane_rate,
                    SteadyTime now) {
  s.client.addr = old.client;
  s.helper_local = old.helper_local;
  s.client.local = old.client_local;
  if (s.client.addr.len > 0) s.client.number = old.client_source;
  // Above the client's number even in a file that says otherwise.
  s.numbers = SourceNumbers(static_cast<uint32_t>(std::min<uint64_t>(
      std::max<uint64_t>(old.sources, uint64_t{s.client.number} + 1),
      UINT32_MAX)));
  s.secret = old.secret;
  s.keyed = old.keyed && old.secret != 0;
  if (old.named || s.keyed) {
    s.sources = std::make_unique<SourceTable>(lane_rate, now);
    // The helper named it before the restart.
    s.client.named = s.client.addr.len > 0;
  }
  // Built from a count of seconds, not from a time_t, which is 32 bits on
  // some targets.
  const std::chrono::system_clock::time_point seen(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(old.seen)));
  auto age = std::chrono::duration_cast<SteadyTime::duration>(
      std::chrono::system_clock::now() - seen);
  // How long the client had carried the stream: its standing against a
  // source that takes the stream after the restart.
  SteadyTime::duration held{};
  if (old.since) {
    const std::chrono::system_clock::time_point since(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(*old.since)));
    held = std::chrono::duration_cast<SteadyTime::duration>(
        std::chrono::system_clock::now() - since);
  }
  s.track = reloadedTrack(old.highest, std::max<SteadyTime::duration>(age, {}),
                          now, std::max<SteadyTime::duration>(held, {}));
}

}  // namespace ferrylink
