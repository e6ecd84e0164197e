// The two datagram relays between mosh-server and the proxy server:
// handleProtoSocket carries proxy -> mosh-server, handleRawSocket the way back.
// Each takes every datagram already waiting on a socket with one call and
// sends them on with one call, each still one datagram, in the order they came.
#include <stdint.h>
#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/log.h"
#include "helper.h"

namespace ferrylink {
namespace {

// The most datagrams a relay takes from its socket with one call. Each
// relay makes its batches, of kMaxDatagram bytes a datagram, once when it
// starts and reuses them.
constexpr size_t kRelayBatch = 16;

// Errors on conn that an ICMP error quoting the helper's datagram causes
// (the hard ones of RFC 1122, which Linux reports on a connected socket).
// Anyone who knows the helper's address and port can forge those.
bool forgeable(int code) {
  switch (code) {
    case ECONNREFUSED:  // port unreachable
    case EHOSTUNREACH:  // host unreachable, and more
    case ENETUNREACH:   // network unreachable
    case EHOSTDOWN:     // host down
    case ENOPROTOOPT:   // protocol unreachable
    case EACCES:        // communication administratively prohibited
    case EPROTO:        // parameter problem
      return true;
    default:
      return false;
  }
}

}  // namespace

// The errors on conn that a forged datagram could cause, as both relays
// meet them: a run of them, each within `gap` of the one before and with no
// good datagram from the proxy in between, ends the helper once it has
// lasted `limit`.
class ProxyErrors {
 public:
  ProxyErrors(std::chrono::milliseconds limit, std::chrono::milliseconds gap)
      : limit_(limit), gap_(gap) {}

  // A good datagram came from the proxy. handleProtoSocket only; without
  // a run of errors it costs one relaxed load.
  void Heard() {
    if (!in_run_.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(mu_);
    in_run_.store(false, std::memory_order_relaxed);
  }

  // Whether `e`, met on conn by either relay, ends the helper: any error
  // that no forged datagram can cause does at once.
  bool Ends(const Error& e) {
    if (!forgeable(e.code())) return true;
    const SteadyTime now = SteadyTime::clock::now();
    // A lock, not 64-bit atomics: 32-bit ARM has none without libatomic,
    // and this runs only on errors.
    std::lock_guard<std::mutex> lock(mu_);
    const bool fresh =
        !in_run_.load(std::memory_order_relaxed) || now - last_ > gap_;
    last_ = now;
    if (fresh) {
      since_ = now;
      in_run_.store(true, std::memory_order_relaxed);
      return false;
    }
    return now - since_ >= limit_;
  }

 private:
  const SteadyTime::duration limit_;
  const SteadyTime::duration gap_;
  std::mutex mu_;
  std::atomic<bool> in_run_{false};  // since_ holds a run's first error
  SteadyTime since_;                 // the first error of the run; mu_
  SteadyTime last_;                  // the latest error; mu_
};

// The sockets towards mosh-server: the local socket, and one per client
// source the proxy names, at most kMaxSources. handleProtoSocket owns the
// source table: it alone opens, replaces and writes the sockets.
// handleRawSocket reads them all through one epoll set, taking the lock for
// each read of a source socket, so none is closed under the read.
class RelaySockets {
 public:
  RelaySockets(UdpConn local, Fd epoll, RelayTimes given,
               std::optional<uint64_t> session_secret)
      : times(given),
        secret(session_secret),
        conn_errors(given.proxy_gone, 3 * given.interval),
        local_(std::move(local)),
        epoll_(std::move(epoll)) {}

  const RelayTimes times;
  // The session's secret, in every request when present.
  const std::optional<uint64_t> secret;
  ProxyErrors conn_errors;
  // Set once handleProtoSocket has answered a new source on conn, so that
  // handleRawSocket need not announce the helper again.
  std::atomic<bool> answered_source{false};
  // The source whose socket mosh-server last sent from; 0 for the local
  // socket or none yet. Written by handleRawSocket.
  std::atomic<uint32_t> server_source{0};

  // An epoll registration's data: the source in the high half, its slot in
  // the low; 0 for the local socket, whose source is 0.
  static uint64_t Key(uint32_t source, size_t slot) {
    return uint64_t{source} << 32 | slot;
  }

  // handleProtoSocket's side.
  //
  // The socket towards mosh-server for `source` (0: the local socket). A
  // source without one gets its own, connected to mosh-server's port, in a
  // free slot or in place of another source as Victim chooses; `*fresh` is
  // then set. Errors: Dial's, and "epoll_ctl: <reason>".
  Result<const UdpConn*> ForSource(uint32_t source, bool* fresh);
  // The socket the empty keepalive goes on: the one mosh-server last sent
  // from.
  const UdpConn& InUse() const {
    const uint32_t s = server_source.load(std::memory_order_relaxed);
    if (s == 0) return local_;
    for (const Slot& slot : slots_) {
      if (slot.source == s) return slot.socket;
    }
    return local_;
  }

  // handleRawSocket's side.
  //
  // Waits until a socket towards mosh-server is readable or `deadline`
  // passes; returns how many events `events` holds, 0 at the deadline.
  Result<int> Wait(std::span<epoll_event> events, SteadyTime deadline) const;
  // Reads the datagrams waiting on the socket of `event` into `in`, and
  // sets `*source`. 0 datagrams for a slot replaced since the event.
  Result<size_t> Read(const epoll_event& event, ReceiveBatch& in,
                      uint32_t* source);

 private:
  struct Slot {
    uint32_t source = 0;    // 0: free
    uint64_t used = 0;      // handleProtoSocket's tick at its last datagram
    uint64_t opened = 0;    // and when its socket was opened
    bool answered = false;  // mosh-server has sent from it; under mu_
    UdpConn socket;
  };

  // The slot a new source takes: a free one, else the one opened first of
  // those mosh-server never sent from, else the least recently used of the
  // rest, never the one it last sent from. Under mu_.
  size_t Victim() const;

  // Guards each slot's source and socket, which only handleProtoSocket
  // changes, against handleRawSocket's reads.
  std::mutex mu_;
  std::array<Slot, kMaxSources> slots_;
  uint64_t tick_ = 0;     // handleProtoSocket only
  size_t last_slot_ = 0;  // handleProtoSocket only: its latest lookup
  UdpConn local_;
  Fd epoll_;
};

Result<std::shared_ptr<RelaySockets>> openRelaySockets(
    UdpConn local, RelayTimes times, std::optional<uint64_t> secret) {
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) {
    return Error("epoll_create1: " + errnoText(errno), errno);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = RelaySockets::Key(0, 0);
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, local.fd(), &ev) != 0) {
    return Error("epoll_ctl: " + errnoText(errno), errno);
  }
  return std::make_shared<RelaySockets>(std::move(local), std::move(epoll),
                                        times, secret);
}

size_t RelaySockets::Victim() const {
  // A source mosh-server has answered is one it authenticated, such as an
  // earlier address of the client; one it never answered may be anybody's.
  // The unanswered go first, so a flood of new sources that the proxy lets
  // through churns only slots that mosh-server never authenticated, and of
  // those the oldest: a forged source may be as busy as it likes, while an
  // idle client's new one sends every few seconds and must outlast them
  // until mosh-server's next heartbeat answers it.
  auto before = [](const Slot& a, const Slot& b) {
    return std::pair(a.answered, a.answered ? a.used : a.opened) <
           std::pair(b.answered, b.answered ? b.used : b.opened);
  };
  const uint32_t keep = server_source.load(std::memory_order_relaxed);
  size_t victim = slots_.size();
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    if (s.source == 0) return i;
    if (s.source == keep) continue;
    if (victim == slots_.size() || before(s, slots_[victim])) victim = i;
  }
  return victim;  // kMaxSources > 1, so there is one
}

Result<const UdpConn*> RelaySockets::ForSource(uint32_t source, bool* fresh) {
  if (source == 0) return &local_;
  // A run of datagrams mostly names one source.
  if (slots_[last_slot_].source != source) {
    auto found = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) {
      return s.source == source;
    });
    if (found != slots_.end()) last_slot_ = found - slots_.begin();
  }
  if (Slot& s = slots_[last_slot_]; s.source == source) {
    s.used = ++tick_;
    return &s.socket;
  }

  Result<UdpConn> dialed = UdpConn::Dial(local_.remote());
  if (!dialed) return dialed.error();
  std::lock_guard<std::mutex> lock(mu_);
  const size_t i = Victim();
  Slot& s = slots_[i];
  // Out of the set before it closes: a read of it can no longer start, and
  // one already started holds the lock.
  if (s.source != 0)
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s.socket.fd(), nullptr);
  s.socket = std::move(*dialed);
  s.source = source;
  s.used = s.opened = ++tick_;
  s.answered = false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = Key(source, i);
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s.socket.fd(), &ev) != 0) {
    Error e("epoll_ctl: " + errnoText(errno), errno);
    s.socket.Close();
    s.source = 0;
    return e;
  }
  last_slot_ = i;
  *fresh = true;
  return &s.socket;
}

Result<int> RelaySockets::Wait(std::span<epoll_event> events,
                               SteadyTime deadline) const {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - SteadyTime::clock::now());
    if (left.count() <= 0) return 0;
    int n = ::epoll_wait(
        epoll_.get(), events.data(), static_cast<int>(events.size()),
        static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n > 0) return n;
    if (n < 0 && errno != EINTR) {
      return Error("epoll_wait: " + errnoText(errno), errno);
    }
  }
}

Result<size_t> RelaySockets::Read(const epoll_event& event, ReceiveBatch& in,
                                  uint32_t* source) {
  *source = static_cast<uint32_t>(event.data.u64 >> 32);
  if (*source == 0) {
    Result<size_t> got = local_.ReceiveMany(in, kRelayBatch);
    if (got && *got > 0 && server_source.load(std::memory_order_relaxed) != 0) {
      server_source.store(0, std::memory_order_relaxed);
    }
    return got;
  }
  std::lock_guard<std::mutex> lock(mu_);
  Slot& s = slots_[event.data.u64 & 0xffffffff];
  if (s.source != *source) return size_t{0};
  Result<size_t> got = s.socket.ReceiveMany(in, kRelayBatch);
  // Under the lock, so a source chosen to make room is never this one.
  if (got && *got > 0) {
    s.answered = true;
    if (server_source.load(std::memory_order_relaxed) != *source) {
      server_source.store(*source, std::memory_order_relaxed);
    }
  }
  return got;
}

namespace {

// Sends what `out` holds towards mosh-server; a datagram that cannot be sent
// ends the process there, so none after it goes out.
void flushOrDie(const UdpConn& socket, SendBatch& out) {
  socket.SendMany(out, [](size_t, const Error& e) {
    fatal("socket write error: " + e.text());
  });
}

// Sends what `out` holds on conn; a datagram that meets an error a forged
// datagram could cause is dropped, until such errors end the helper.
void flushToProxy(const UdpConn& conn, SendBatch& out, ProxyErrors& errors) {
  conn.SendMany(out, [&](size_t, const Error& e) {
    if (errors.Ends(e)) fatal("socket write error: " + e.text());
  });
}

// Sends the keepalive `wire` on conn.
void keepaliveToProxy(const UdpConn& conn, std::string_view wire,
                      ProxyErrors& errors) {
  if (Result<void> s = conn.Send(wire); !s && errors.Ends(s.error())) {
    fatal("write error on keepalive: " + s.error().text());
  }
}

// Room for a request without a message.
using RequestBytes =
    char[proto::Request::kMaxHeaderSize + proto::Request::kMaxTrailerSize];

// A PROXY_DATA request without a message, with `secret` when there is one.
proto::Request sessionRequest(const std::optional<uint64_t>& secret) {
  proto::Request r = proto::makeRequest(proto::Request::PROXY_DATA);
  if (secret) r.set_secret(*secret);
  return r;
}

// A keepalive request, naming `source` unless it is 0, with `secret` when
// there is one, encoded into `out`.
std::string_view keepaliveRequest(uint32_t source,
                                  const std::optional<uint64_t>& secret,
                                  RequestBytes& out) {
  proto::Request r = sessionRequest(secret);
  if (source != 0) r.set_source(source);
  return {out, r.SerializeTo(out)};
}

// The payload and source of a PROXY_DATA response (a view into
// `datagram`), or nullopt for a datagram it cannot act on, with `*problem`
// set to the line to log. With the session's `secret`, only a PROXY_DATA
// response that carries it is acted on, and every other datagram is dropped
// with `*problem` left empty: it may be forged, and a forger would choose
// how many lines the log gets.
struct ProxyData {
  std::string_view payload;
  uint32_t source;  // 0: none named
};
std::optional<ProxyData> proxyPayload(std::string_view datagram,
                                      const std::string& from,
                                      const std::optional<uint64_t>& secret,
                                      std::string* problem) {
  proto::Response resp;
  const proto::Check check = proto::parseChecked(datagram, &resp);
  if (secret) {
    if (check != proto::Check::kOk ||
        resp.type() != proto::Response::PROXY_DATA ||
        !carriesSecret(resp, secret)) {
      return std::nullopt;
    }
    return ProxyData{resp.message(), resp.source()};
  }
  switch (check) {
    case proto::Check::kUndecodable:
      *problem =
          "Could not unmarshal packet from " + from + ": " + proto::kParseError;
      return std::nullopt;
    case proto::Check::kBadMagic:
      *problem = "Got invalid packet from " + from;
      return std::nullopt;
    case proto::Check::kOk:
      break;
  }
  if (resp.type() != proto::Response::PROXY_DATA) {
    *problem = "Got unexpected response type from " + from + ": " +
               proto::ResponseTypeName(resp.type());
    return std::nullopt;
  }
  return ProxyData{resp.message(), resp.source()};
}

// handleProtoSocket's way towards mosh-server: the batch of payloads for
// one socket at a time, flushed whenever the next datagram is for another.
class Delivery {
 public:
  Delivery(const UdpConn& conn, RelaySockets& local)
      : conn_(conn), local_(local), out_(kRelayBatch, 0) {}

  // Queues `d` for its socket, opening one for a new source and answering
  // it at once with a keepalive naming it.
  void Add(const ProxyData& d) {
    if (target_ == nullptr || d.source != target_source_) {
      Flush();
      bool fresh = false;
      Result<const UdpConn*> to = local_.ForSource(d.source, &fresh);
      if (!to) {
        logLine("Could not open a socket towards mosh-server for source " +
                std::to_string(d.source) + ": " + to.error().text());
        return;
      }
      target_ = *to;
      target_source_ = d.source;
      if (fresh) {
        RequestBytes wire;
        keepaliveToProxy(conn_, keepaliveRequest(d.source, local_.secret, wire),
                         local_.conn_errors);
        local_.answered_source.store(true, std::memory_order_relaxed);
      }
    }
    out_.AddView(SockAddr(), SockAddr(), d.payload);
  }

  // Sends what is queued; the next Add looks its socket up again, as the
  // source table may have changed in between.
  void Flush() {
    if (target_ != nullptr) flushOrDie(*target_, out_);
    target_ = nullptr;
  }

 private:
  const UdpConn& conn_;
  RelaySockets& local_;
  SendBatch out_;  // payloads go out from the receive batch itself
  const UdpConn* target_ = nullptr;
  uint32_t target_source_ = 0;
};

// Acts on the first `n` datagrams of `in`, from the proxy at `from`.
// Returns whether any was acted on or logged, rather than dropped unheard.
bool takeBatch(const ReceiveBatch& in, size_t n, const std::string& from,
               RelaySockets& local, Delivery& delivery) {
  bool heard = false;
  for (size_t i = 0; i < n; ++i) {
    // A datagram it cannot use is dropped, and logged unless it may be
    // forged. Ending here instead would let one forged datagram cut
    // mosh-server off for good, and with nothing sent to its port any more,
    // nobody would notice it end. The datagrams before it go out first, so
    // the log keeps their order.
    std::string problem;
    std::optional<ProxyData> data =
        proxyPayload(in.data(i), from, local.secret, &problem);
    if (!data && problem.empty()) continue;
    heard = true;
    if (!data) {
      delivery.Flush();
      logLine(problem);
      continue;
    }
    local.conn_errors.Heard();
    delivery.Add(*data);
  }
  delivery.Flush();
  return heard;
}

// The keepalive after a quiet interval: `unnamed`, or one naming the source
// mosh-server last sent from.
void quietKeepalive(const UdpConn& conn, RelaySockets& local,
                    std::string_view unnamed) {
  const uint32_t source = local.server_source.load(std::memory_order_relaxed);
  RequestBytes sourced;
  keepaliveToProxy(
      conn,
      source == 0 ? unnamed : keepaliveRequest(source, local.secret, sourced),
      local.conn_errors);
}

}  // namespace

void handleProtoSocket(const UdpConn& conn, RelaySockets& local) {
  const std::string from = formatAddr(conn.remote());
  const auto interval = local.times.interval;
  ReceiveBatch in(kRelayBatch, proto::kMaxDatagram);
  Delivery delivery(conn, local);
  SteadyTime deadline = SteadyTime::clock::now() + interval;
  for (;;) {
    Result<size_t> got = conn.ReceiveMany(in, kRelayBatch, deadline);
    if (!got && got.error().timeout()) {
      // The empty keepalive also finds out when mosh-server is gone: its
      // port then refuses the datagram and a socket call fails.
      if (Result<void> s = local.InUse().Send({}); !s) {
        fatal("write error on keepalive: " + s.error().text());
      }
      deadline = SteadyTime::clock::now() + interval;
      continue;
    }
    if (!got) {
      // A forged error keeps the deadline, so it cannot put off the
      // keepalive towards mosh-server.
      if (local.conn_errors.Ends(got.error())) {
        fatal("socket read error: " + got.error().text());
      }
      continue;
    }
    // Datagrams dropped unheard keep the deadline, so forged ones cannot
    // put off the keepalive towards mosh-server either.
    if (takeBatch(in, *got, from, local, delivery)) {
      deadline = SteadyTime::clock::now() + interval;
    }
  }
}

void handleRawSocket(RelaySockets& local, const UdpConn& conn) {
  const auto interval = local.times.interval;
  RequestBytes keepalive_bytes;
  const std::string_view keepalive_wire =
      keepaliveRequest(0, local.secret, keepalive_bytes);

  // The data requests' secret is set once, so every trailer carries it.
  proto::Request data = sessionRequest(local.secret);
  ReceiveBatch in(kRelayBatch, proto::kMaxDatagram);
  char heads[kRelayBatch][proto::Request::kMaxHeaderSize];
  char tail[proto::Request::kMaxTrailerSize];
  SendBatch out(kRelayBatch, 0);
  std::array<epoll_event, kMaxSources + 1> events;
  SteadyTime deadline = SteadyTime::clock::now() + interval;
  // With a secret, the proxy learns before any client datagram that this
  // helper holds it and names sources: a keepalive now, and the first quiet
  // one after kAnnounceRetry instead of a whole interval.
  bool announcing = local.secret.has_value();
  if (announcing) {
    keepaliveToProxy(conn, keepalive_wire, local.conn_errors);
    deadline = SteadyTime::clock::now() +
               std::min<std::chrono::milliseconds>(interval, kAnnounceRetry);
  }
  for (;;) {
    Result<int> ready = local.Wait(events, deadline);
    if (!ready) fatal("socket read error: " + ready.error().text());
    if (*ready == 0) {
      // The announce needs no repeat once a keepalive answering a new
      // source has gone to the proxy.
      if (!std::exchange(announcing, false) ||
          !local.answered_source.load(std::memory_order_relaxed)) {
        quietKeepalive(conn, local, keepalive_wire);
      }
      deadline = SteadyTime::clock::now() + interval;
      continue;
    }
    bool relayed = false;
    for (int e = 0; e < *ready; ++e) {
      uint32_t source = 0;
      Result<size_t> got = local.Read(events[e], in, &source);
      if (!got) fatal("socket read error: " + got.error().text());
      if (*got == 0) continue;  // taken meanwhile, or its slot replaced
      if (source == 0) {
        data.clear_source();
      } else {
        data.set_source(source);
      }
      const std::string_view trailer(tail, data.SerializeTrailerTo(tail));
      // Each payload goes out from its receive buffer itself, between a
      // header and the trailer naming its source.
      for (size_t i = 0; i < *got; ++i) {
        const std::string_view payload = in.data(i);
        data.set_message(payload);
        out.AddView(SockAddr(), SockAddr(),
                    {heads[i], data.SerializeHeaderTo(heads[i])}, payload,
                    trailer);
      }
      flushToProxy(conn, out, local.conn_errors);
      relayed = true;
    }
    if (relayed) {
      deadline = SteadyTime::clock::now() + interval;
      announcing = false;
    }
  }
}

}  // namespace ferrylink
