// One of the proxy server's loops: requests from helpers on its listening
// socket, datagrams from Mosh clients on its sessions' ports, expiry, and
// the reports the first loop asks of it.
#include "proxy/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <utility>

#include "base/log.h"
#include "proto/ferrylink.h"
#include "proto/wire.h"
#include "proxy/roam.h"
#include "proxy/steer.h"

namespace ferrylink {
namespace {

using proto::Request;
using proto::Response;

constexpr int kMaxEvents = 256;

Result<void> watch(int epoll, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return Error("epoll_ctl: " + errnoText(errno));
  }
  return {};
}

// The counter of each reason SessionTable::Open gives for a refusal.
uint64_t Counters::*refusalCounter(Refusal r) {
  switch (r) {
    case Refusal::kSessionLimit:
      return &Counters::refused_session_limit;
    case Refusal::kHostLimit:
      return &Counters::refused_host_limit;
    case Refusal::kNoFreePort:
      break;
  }
  return &Counters::refused_no_port;
}

std::string sessionText(const Session& s) {
  return "for " + formatAddr(s.helper) + " on port " + std::to_string(s.port);
}

// This loop's even share of -total-rate; a limit stays a limit however
// small its share.
uint64_t loopShare(const ProxyConfig& options) {
  if (options.total_rate == 0) return 0;
  uint64_t loops = static_cast<uint64_t>(std::max(options.threads, 1));
  return std::max<uint64_t>(options.total_rate / loops, 1);
}

}  // namespace

Loop::Loop(size_t index, const ProxyConfig& options, Shared& shared,
           Reports& reports, UdpConn listen, const BufferSizes& port_buffers)
    : index_(index),
      options_(options),
      shared_(shared),
      reports_(reports),
      listen_(std::move(listen)),
      table_(shared.quota,
             [this](uint16_t port) { return OpenClientPort(port); }),
      batch_(kBatchSize, kProxyReceiveBufferSize),
      to_helpers_(kBatchSize, proto::kMaxDatagram),
      port_batch_(kBatchSize, 0),
      port_buffers_(port_buffers),
      total_to_clients_(loopShare(options), SteadyTime::clock::now()),
      port_failed_(
          [this](const Session& s, const Error& e) { PortFailed(s, e); }) {
  to_clients_.reserve(kBatchSize);
}

Result<void> Loop::Init() {
  if (rlimit lim; getrlimit(RLIMIT_NOFILE, &lim) == 0 &&
                  lim.rlim_cur < static_cast<rlim_t>(INT_MAX))
    fd_limit_ = static_cast<int>(lim.rlim_cur);
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return Error("epoll_create1: " + errnoText(errno));
  if (Result<void> r = watch(epoll_.get(), listen_.fd()); !r) return r.error();
  // A loop on its own is never woken from another thread.
  if (options_.threads <= 1) return {};
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) return Error("eventfd: " + errnoText(errno));
  return watch(epoll_.get(), wake_.get());
}

void Loop::Watch(int fd, std::function<bool(SteadyTime)> ready) {
  watched_ = fd;
  watched_ready_ = std::move(ready);
  if (Result<void> r = watch(epoll_.get(), fd); !r) abortWith(r.error().text());
}

void Loop::Wake() const {
  if (!wake_.valid()) return;
  uint64_t one = 1;
  // A full counter already wakes the loop.
  ssize_t n = write(wake_.get(), &one, sizeof one);
  (void)n;
}

Result<UdpConn> Loop::OpenClientPort(uint16_t port) {
  // On the listening host: the public host reaches this machine there.
  Result<UdpConn> s = UdpConn::Bind(withPort(options_.listen_addr, port));
  if (!s) {
    // A port another program holds is skipped quietly; any other cause
    // (permission, descriptors, memory) is logged the first time it occurs.
    const std::string& text = s.error().text();
    if (s.error().code() != EADDRINUSE &&
        shared_.port_errors.insert(text.substr(text.find(": ") + 2)).second) {
      logLine("cannot open client port " + std::to_string(port) + ": " + text);
    }
    return s;
  }
  // Descriptors are given out lowest first: one this high means that only
  // the reserved ones are left.
  if (s->fd() >= fd_limit_ - kReservedFds) {
    if (shared_.port_errors.insert("reserve").second) {
      logLine("cannot open client port " + std::to_string(port) +
              ": the last " + std::to_string(kReservedFds) +
              " descriptors are kept for the state and metrics files");
    }
    return Error("no free descriptor", EMFILE);
  }
  // Asked as the start's probe found works, without reading it back: the
  // start line told what every port gets.
  const int pb = options_.port_buffer;
  if (Result<void> b = s->AskBuffers(pb, pb, port_buffers_.forced); !b)
    return b.error();
  if (Result<void> r = watch(epoll_.get(), s->fd()); !r) return r.error();
  return s;
}

Result<void> Loop::Run() {
  epoll_event events[kMaxEvents];
  if (tick_) tick_due_ = tick_(SteadyTime::clock::now());
  for (;;) {
    // Recomputed after an interruption: the wait is always up to the
    // next expiry, never a fresh full timeout.
    int n = retryEintr([&] {
      return epoll_wait(epoll_.get(), events, kMaxEvents,
                        WaitMillis(SteadyTime::clock::now()));
    });
    if (n < 0) return Error("epoll_wait: " + errnoText(errno));
    SteadyTime now = SteadyTime::clock::now();
    bool listen_ready = false, watched = false, woken = false;
    ready_.clear();
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listen_.fd()) {
        listen_ready = true;
      } else if (wake_.valid() && fd == wake_.get()) {
        woken = true;
      } else if (fd == watched_) {
        watched = true;
      } else {
        ready_.push_back(fd);
      }
    }
    Serve(listen_ready, now);
    // After the datagrams that came with them, so a report counts those.
    if (woken && HandleWake()) break;
    if (watched && watched_ready_(now)) break;
    OpenDeferred();
    // After the datagrams, so a helper heard just in time keeps its session.
    Expire(now);
    Tick(now);
    PublishSessions(now, false);
    if (tick_) tick_due_ = tick_(now);
  }
  PublishSessions(SteadyTime::clock::now(), true);
  return {};
}

bool Loop::HandleWake() {
  uint64_t count;
  ssize_t n = read(wake_.get(), &count, sizeof count);
  (void)n;
  Answer();
  std::lock_guard<std::mutex> lock(reports_.mu);
  return reports_.stop;
}

void Loop::Answer() {
  std::lock_guard<std::mutex> lock(reports_.mu);
  Reports::Slot& slot = reports_.slots[index_];
  if (slot.answered == reports_.asked) return;
  slot.counters = counters_;
  slot.open = table_.size();
  slot.answered = reports_.asked;
  reports_.answered.notify_all();
}

void Loop::OpenDeferred() {
  // One port at a time under the lock: another loop opening a session
  // waits for one bind at most.
  for (size_t i = 0; i < kDeferredPerWakeup && table_.deferred() > 0; ++i) {
    std::lock_guard<std::mutex> lock(shared_.mu);
    table_.OpenDeferred(1, port_failed_);
  }
}

bool Loop::OpenPortOf(Session& s) {
  if (s.socket.valid()) return true;
  std::lock_guard<std::mutex> lock(shared_.mu);
  return table_.OpenPortOf(s, port_failed_);
}

void Loop::PortFailed(const Session& s, const Error& e) {
  ++counters_.closed;
  Closed(s);
  logLine("session closed " + sessionText(s) +
          ": its port could not be opened again: " + e.text());
}

void Loop::Expire(SteadyTime now) {
  std::optional<SteadyTime> next = table_.NextExpiry();
  if (!next || now < *next) return;
  std::lock_guard<std::mutex> lock(shared_.mu);
  table_.Expire(now, [&](const Session& s) {
    ++counters_.closed;
    if (!s.confirmed) ++counters_.unconfirmed;
    Closed(s);
    logLine("session closed " + sessionText(s) + ": " +
            (s.confirmed ? "timeout"
                         : "nothing from the helper after its request"));
  });
}

// Turns: a batch from the listening socket (every session's helper), then
// as many datagrams from the client ports, a few from each port in turn, so
// that neither side starves the other and no port the rest. Epoll is
// level-triggered: what is left when the turns are used up waits for the
// next wakeup.
void Loop::Serve(bool listen_ready, SteadyTime now) {
  for (int turn = 0;
       turn < kTurnsPerWakeup && (listen_ready || !ready_.empty()); ++turn) {
    if (listen_ready) listen_ready = DrainRequests(now) == kBatchSize;
    size_t budget = kBatchSize;
    while (budget > 0 && !ready_.empty()) {
      int fd = ready_.front();
      ready_.pop_front();
      size_t ask = std::min(kPortBatchSize, budget);
      size_t got = DrainClient(fd, ask, now);
      budget -= got;
      if (got == ask) ready_.push_back(fd);  // maybe more waiting
    }
    FlushToHelpers();
  }
}

void Loop::Tick(SteadyTime now) {
  if (!refusals_due_ || now < *refusals_due_) return;
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(shared_.mu);
    lines = shared_.refusals.Flush(now);
    refusals_due_ = shared_.refusals.NextFlush();
  }
  for (const std::string& line : lines) logLine(line);
}

int Loop::WaitMillis(SteadyTime now) const {
  if (table_.deferred() > 0) return 0;  // ports are still to be opened
  std::optional<SteadyTime> next = table_.NextExpiry();
  for (std::optional<SteadyTime> t : {refusals_due_, tick_due_}) {
    if (t && (!next || *t < *next)) next = t;
  }
  if (!changes_.empty() && (!next || state_due_ < *next)) {
    next = state_due_;
  }
  if (!next) return -1;
  // Rounded up, so the loop never wakes just before the expiry and spins.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

size_t Loop::DrainRequests(SteadyTime now) {
  Result<size_t> got = listen_.ReceiveMany(batch_, kBatchSize);
  if (!got) {
    ++counters_.receive_errors;
    return 0;
  }
  for (size_t i = 0; i < *got; ++i) {
    const Packet& p = batch_.packet(i);
    CountDrops(&listen_drops_, p);
    HandleRequest(p, batch_.data(i), now);
  }
  FlushToClients();
  return *got;
}

void Loop::CountDrops(uint32_t* last, const Packet& p) {
  // A running count that wraps: the difference is right across the wrap.
  counters_.kernel_drops += static_cast<uint32_t>(p.drops - *last);
  *last = p.drops;
}

bool Loop::Allowed(const SockAddr& from) const {
  if (options_.allow.empty()) return true;
  for (const Network& n : options_.allow) {
    if (n.Contains(from)) return true;
  }
  return false;
}

void Loop::HandleRequest(const Packet& p, std::string_view data,
                         SteadyTime now) {
  ++counters_.requests;
  // Before anything else, and without an answer, so a forged source gets
  // nothing out of the proxy.
  if (!Allowed(p.from)) {
    ++counters_.not_allowed;
    return;
  }
  Request req;
  proto::Check check = p.truncated ? proto::Check::kUndecodable
                                   : proto::parseChecked(data, &req);
  if (check == proto::Check::kUndecodable) {
    ++counters_.undecodable;
    return;
  }
  if (check == proto::Check::kBadMagic) {
    ++counters_.bad_magic;
    return;
  }
  // The helper sends NEW_SESSION without a message; anything else is not
  // a request it makes.
  if (req.type() == Request::NEW_SESSION && !req.has_message()) {
    // The helper's other datagrams reach the loop the steering chose, and
    // only the owner's table would find its session: another loop would
    // open a second one.
    if (options_.threads > 1 &&
        loopOf(p.from, static_cast<size_t>(options_.threads)) != index_) {
      ++counters_.wrong_loop;
      return;
    }
    OpenSession(p, now);
    return;
  }
  if (req.type() != Request::PROXY_DATA) {
    ++counters_.bad_request;
    return;
  }
  Session* s = table_.Heard(p.from, now);
  if (s == nullptr) {
    ++counters_.unknown_helper;
    return;
  }
  if (!(s->helper_local == p.to)) {
    s->helper_local = p.to;
    Changed(*s);
  }
  if (req.has_message()) RelayToClient(*s, req.message());  // else keepalive
}

void Loop::Refuse(const SockAddr& from, const std::string& reason,
                  SteadyTime now) {
  Network net = networkOf(from, options_.rate.prefix4, options_.rate.prefix6);
  if (std::optional<std::string> line =
          shared_.refusals.Refused(from, net, reason, now)) {
    logLine(*line);
  }
  refusals_due_ = shared_.refusals.NextFlush();
}

void Loop::OpenSession(const Packet& p, SteadyTime now) {
  std::unique_lock<std::mutex> lock(shared_.mu);
  // Before anything is sent: whoever forged this source gets at most the
  // network's rate of answers sent to it.
  if (!shared_.limiter.Take(p.from, now)) {
    ++counters_.rate_limited;
    Refuse(p.from, "too many requests", now);
    return;
  }
  // A restored session's client is told its port: it must be open. When
  // it cannot be, the session closes and the helper gets a new one.
  if (Session* old = table_.FindByHelper(p.from); old && !old->socket.valid()) {
    table_.OpenPortOf(*old, port_failed_);
  }
  Result<SessionTable::Opened> o =
      table_.Open(p.from, now, [&](const Session& s) {
        ++counters_.closed;
        Closed(s);
        logLine("session closed " + sessionText(s) +
                ": its place taken by a network with fewer sessions");
      });
  if (!o) {
    ++counters_.refused;
    const std::string& why = o.error().text();
    ++(counters_.*refusalCounter(static_cast<Refusal>(o.error().code())));
    Refuse(p.from, why, now);
    lock.unlock();
    proto::ErrorResponse e;
    e.set_message(o.error().text());
    SendToHelper(p.from, p.to, Response::ERROR, e.SerializeAsString());
    return;
  }
  lock.unlock();
  Session& s = *o->session;
  if (o->created || !(s.helper_local == p.to)) {
    s.helper_local = p.to;
    Changed(s);
  }
  if (o->created) {
    ++counters_.opened;
    logLine("session opened " + sessionText(s));
  }
  proto::NewSessionResponse r;
  r.mutable_client_addr()->set_host(options_.public_ip);
  r.mutable_client_addr()->set_port(s.port);
  SendToHelper(p.from, p.to, Response::NEW_SESSION, r.SerializeAsString());
}

bool Loop::MaySend(Session& s, size_t bytes) {
  const SteadyTime now = SteadyTime::clock::now();
  if (!s.to_client) s.to_client.emplace(options_.session_rate, now);
  // The session's budget is checked first, so that one session over its
  // own rate does not use up the whole proxy's.
  return s.to_client->Take(bytes, now) && total_to_clients_.Take(bytes, now);
}

void Loop::RelayToClient(Session& s, std::string_view payload) {
  if (payload.size() > proto::kMaxDatagram) {
    ++counters_.oversized;
    return;
  }
  if (s.client.len == 0) {
    ++counters_.no_client;
    return;
  }
  if (!OpenPortOf(s)) return;  // the session is closed
  if (!MaySend(s, payload.size())) {
    ++counters_.over_rate;
    return;
  }
  if (to_clients_.size() == kBatchSize) FlushToClients();
  to_clients_.emplace_back(&s, payload);
}

void Loop::FlushToClients() {
  // One system call per port, not per datagram: each port's datagrams
  // gathered in the order they came (a handful of ports in a batch, so the
  // quadratic walk costs less than sorting would).
  const size_t n = to_clients_.size();
  to_clients_sent_.assign(n, false);
  for (size_t i = 0; i < n; ++i) {
    if (to_clients_sent_[i]) continue;
    Session& s = *to_clients_[i].first;
    size_t queued[kBatchSize];
    size_t count = 0;
    for (size_t j = i; j < n; ++j) {
      if (to_clients_[j].first != &s) continue;
      to_clients_sent_[j] = true;
      queued[count++] = j;
      port_batch_.AddView(s.client, s.client_local, to_clients_[j].second);
    }
    size_t sent = count;
    uint64_t bytes = 0;
    for (size_t k = 0; k < count; ++k)
      bytes += to_clients_[queued[k]].second.size();
    s.socket.SendMany(port_batch_, [&](size_t k, const Error&) {
      --sent;
      bytes -= to_clients_[queued[k]].second.size();
    });
    counters_.send_errors += count - sent;
    counters_.to_client += sent;
    counters_.bytes_to_client += bytes;
  }
  to_clients_.clear();
}

size_t Loop::DrainClient(int fd, size_t max, SteadyTime now) {
  Session* s = table_.FindByFd(fd);
  if (s == nullptr) return 0;
  Result<size_t> got = s->socket.ReceiveMany(batch_, max);
  if (!got) {
    ++counters_.receive_errors;
    return 0;
  }
  for (size_t i = 0; i < *got; ++i) {
    const Packet& p = batch_.packet(i);
    CountDrops(&s->kernel_drops, p);
    HandleClientDatagram(*s, p, batch_.data(i), now);
  }
  return *got;
}

void Loop::HandleClientDatagram(Session& s, const Packet& p,
                                std::string_view data, SteadyTime now) {
  if (p.truncated || p.size > proto::kMaxPayload) {
    ++counters_.oversized;
    return;
  }
  // Mosh roams, but only a datagram that carries the client stream's next
  // numbers moves the session to a new source.
  const bool first = s.client.len == 0;
  const SockAddr client = s.client, client_local = s.client_local;
  if (admitClient(s.track, &s.client, &s.client_local, p.from, p.to, data,
                  now) == Roam::kRefused) {
    ++counters_.refused_roams;
    return;
  }
  if (first) table_.ClientCame(s);
  // The state file follows the client's number in steps: close enough for
  // the window after a restart, and a busy session costs no write per
  // datagram.
  if (!(s.client == client) || !(s.client_local == client_local) ||
      (s.track.known &&
       s.track.highest >= s.saved_highest + kSavedSequenceStep)) {
    Changed(s);
  }
  SendToHelper(s.helper, s.helper_local, Response::PROXY_DATA, data);
}

void Loop::SendToHelper(const SockAddr& to, const SockAddr& from, int32_t type,
                        std::string_view message) {
  const Response r = proto::makeResponse(type, message);
  char header[Response::kMaxHeaderSize];
  size_t n = r.SerializeHeaderTo(header);
  if (n + message.size() > proto::kMaxDatagram) {
    abortWith("response of " + std::to_string(n + message.size()) +
              " bytes exceeds the helper's buffer");
  }
  if (to_helpers_.full()) FlushToHelpers();
  to_helpers_.Add(to, from, std::string_view(header, n), message, type);
  to_helper_bytes_.push_back(message.size());
}

void Loop::FlushToHelpers() {
  size_t failed = 0;
  size_t data = 0;
  for (size_t i = 0; i < to_helpers_.size(); ++i) {
    if (to_helpers_.tag(i) == Response::PROXY_DATA) ++data;
  }
  uint64_t bytes = 0;
  for (size_t i = 0; i < to_helpers_.size(); ++i) {
    if (to_helpers_.tag(i) == Response::PROXY_DATA)
      bytes += to_helper_bytes_[i];
  }
  listen_.SendMany(to_helpers_, [&](size_t i, const Error&) {
    ++failed;
    if (to_helpers_.tag(i) != Response::PROXY_DATA) return;
    --data;
    bytes -= to_helper_bytes_[i];
  });
  to_helper_bytes_.clear();
  counters_.send_errors += failed;
  counters_.to_helper += data;
  counters_.bytes_to_helper += bytes;
}

Result<void> Loop::Restore(const SavedSession& old, SteadyTime now,
                           bool defer) {
  std::lock_guard<std::mutex> lock(shared_.mu);
  Result<Session*> s = table_.Restore(old.helper, old.port, now, defer);
  if (!s) return s.error();
  (*s)->client = old.client;
  (*s)->helper_local = old.helper_local;
  (*s)->client_local = old.client_local;
  auto age = std::chrono::duration_cast<SteadyTime::duration>(
      std::chrono::system_clock::now() -
      std::chrono::system_clock::from_time_t(old.seen));
  // How long the client had carried the stream, on the wall clock: its
  // standing against a source that takes the stream after the restart.
  SteadyTime::duration held{};
  if (old.since)
    held = std::chrono::duration_cast<SteadyTime::duration>(
        std::chrono::system_clock::now() -
        std::chrono::system_clock::from_time_t(*old.since));
  (*s)->track =
      reloadedTrack(old.highest, std::max<SteadyTime::duration>(age, {}), now,
                    std::max<SteadyTime::duration>(held, {}));
  if (old.client.len != 0) table_.ClientCame(**s);
  Changed(**s);
  return {};
}

void Loop::Changed(Session& s) {
  if (options_.state_file.empty()) return;
  SavedSession one;
  one.helper = s.helper;
  one.port = s.port;
  one.client = s.client;
  one.helper_local = s.helper_local;
  one.client_local = s.client_local;
  if (s.client.len > 0) {
    const auto standing =
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            ferrylink::standing(s.track, SteadyTime::clock::now()));
    one.since = std::chrono::round<std::chrono::seconds>(
                    std::chrono::system_clock::now() - standing)
                    .time_since_epoch()
                    .count();
  }
  if (s.client.len > 0 && s.track.known) {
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
  changes_[s.port] = one;
}

void Loop::Closed(const Session& s) {
  if (options_.state_file.empty()) return;
  changes_[s.port] = std::nullopt;
}

bool Loop::PublishSessions(SteadyTime now, bool force) {
  if (changes_.empty()) return false;
  if (!force && now < state_due_) return false;
  state_due_ = now + kStateInterval;
  {
    std::lock_guard<std::mutex> lock(reports_.mu);
    SessionChanges& slot = reports_.slots[index_].changes;
    // Later changes replace earlier ones the first loop has not taken yet.
    if (slot.empty()) {
      slot.swap(changes_);
    } else {
      for (auto& [port, change] : changes_) slot[port] = std::move(change);
    }
    reports_.sessions_changed = true;
  }
  changes_.clear();
  if (index_ != 0 && reports_.wake_first) reports_.wake_first();
  return true;
}

void Loop::Settle(const std::function<Loop&(const SockAddr&)>& owner) {
  SteadyTime now = SteadyTime::clock::now();
  // Bounded: what comes meanwhile is steered already.
  for (int i = 0; i < kTurnsPerWakeup; ++i) {
    Result<size_t> got = listen_.ReceiveMany(batch_, kBatchSize);
    if (!got || *got == 0) return;
    for (size_t j = 0; j < *got; ++j) {
      const Packet& p = batch_.packet(j);
      Loop& to = owner(p.from);
      to.CountDrops(&listen_drops_, p);
      to.HandleRequest(p, batch_.data(j), now);
      to.FlushToClients();
      to.FlushToHelpers();
    }
  }
}

}  // namespace ferrylink
