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
      port_buffers_(port_buffers),
      changes_(!options.state_file.empty()),
      port_failed_(
          [this](const Session& s, const Error& e) { PortFailed(s, e); }),
      path_(options, counters_, listen_) {}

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
    path_.FlushToHelpers();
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
  if (!changes_.empty() && (!next || changes_.due() < *next)) {
    next = changes_.due();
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
  path_.FlushToClients();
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
  Session* s = table_.FindByHelper(p.from);
  if (s == nullptr) {
    ++counters_.unknown_helper;
    return;
  }
  PathEffects e;
  if (!path_.Accept(*s, req, now, &e)) return;
  table_.Heard(*s, now);
  if (!(s->helper_local == p.to)) {
    s->helper_local = p.to;
    e.changed = true;
  }
  // A restored session's port opens when its helper first sends data;
  // when it cannot, the session is closed.
  if (req.has_message() && !OpenPortOf(*s)) return;
  PathEffects sent = path_.FromHelper(*s, req, now);
  e.client_came = e.client_came || sent.client_came;
  e.changed = e.changed || sent.changed;
  Apply(*s, e);
}

void Loop::Apply(Session& s, const PathEffects& e) {
  if (e.client_came) table_.ClientCame(s);
  if (e.changed) Changed(s);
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
    path_.SendToHelper(p.from, p.to, Response::ERROR, e.SerializeAsString());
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
  if (s.secret != 0) r.set_secret(s.secret);
  path_.SendToHelper(p.from, p.to, Response::NEW_SESSION,
                     r.SerializeAsString());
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
    Apply(*s, path_.FromClient(*s, p, batch_.data(i), now));
  }
  return *got;
}

Result<void> Loop::Restore(const SavedSession& old, SteadyTime now,
                           bool defer) {
  std::lock_guard<std::mutex> lock(shared_.mu);
  Result<Session*> s = table_.Restore(old.helper, old.port, now, defer);
  if (!s) return s.error();
  restoreSession(**s, old, options_.session_rate, now);
  if (old.client.len != 0) table_.ClientCame(**s);
  Changed(**s);
  return {};
}

bool Loop::PublishSessions(SteadyTime now, bool force) {
  if (changes_.empty() || (!force && now < changes_.due())) return false;
  {
    std::lock_guard<std::mutex> lock(reports_.mu);
    changes_.Take(now, true, &reports_.slots[index_].changes);
    reports_.sessions_changed = true;
  }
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
      to.path_.FlushToClients();
      to.path_.FlushToHelpers();
    }
  }
}

}  // namespace ferrylink
