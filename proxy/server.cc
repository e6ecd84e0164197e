// The proxy server's loop: requests from helpers on the listening socket,
// datagrams from Mosh clients on the sessions' ports, signals, and expiry.
#include "proxy/server.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "base/log.h"
#include "proto/ferrylink.h"
#include "proto/wire.h"
#include "proxy/metrics.h"
#include "proxy/roam.h"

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

std::string sessionText(const Session& s) {
  return "for " + formatAddr(s.helper) + " on port " + std::to_string(s.port);
}

}  // namespace

std::string Counters::Summary(size_t open) const {
  auto field = [](const char* name, uint64_t v) {
    return std::string(" ") + name + "=" + std::to_string(v);
  };
  return "stats:" + field("sessions", open) + field("opened", opened) +
         field("closed", closed) + field("refused", refused) +
         field("requests", requests) + field("to_client", to_client) +
         field("to_helper", to_helper) + field("not_allowed", not_allowed) +
         field("undecodable", undecodable) + field("bad_magic", bad_magic) +
         field("bad_request", bad_request) +
         field("unknown_helper", unknown_helper) +
         field("oversized", oversized) + field("no_client", no_client) +
         field("send_errors", send_errors) +
         field("receive_errors", receive_errors) +
         field("refused_roams", refused_roams) +
         field("rate_limited", rate_limited) +
         field("kernel_drops", kernel_drops);
}

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      table_(options_.limits,
             [this](uint16_t port) { return OpenClientPort(port); }),
      limiter_(options_.rate),
      batch_(kBatchSize, kProxyReceiveBufferSize),
      to_helpers_(kBatchSize, proto::kMaxDatagram) {}

Result<std::unique_ptr<Server>> Server::Open(ServerOptions options) {
  std::unique_ptr<Server> s(new Server(std::move(options)));
  const ServerOptions& o = s->options_;
  Result<UdpConn> listen = o.listen_fd >= 0 ? UdpConn::Adopt(Fd(o.listen_fd))
                                            : UdpConn::Bind(o.listen);
  if (!listen) return listen.error();
  if (o.listen_fd >= 0 && !(listen->local() == o.listen)) {
    return Error("the socket passed in is bound to " + formatAddr(listen->local()) +
                 ", not to -listen " + formatAddr(o.listen));
  }
  s->listen_ = std::move(*listen);
  const int lb = s->options_.listen_buffer, pb = s->options_.port_buffer;
  Result<BufferSizes> granted = s->listen_.SetBuffers(lb, lb);
  if (!granted)
    return Error("listen udp " + formatAddr(s->local()) + ": " +
                 granted.error().text());
  s->listen_buffers_ = *granted;
  // What each client port will get, learnt once on a port of the system's
  // choosing, so that the start line can tell.
  {
    // Closed again at once: it must not hold a descriptor the sessions need.
    Result<UdpConn> probe = UdpConn::Bind(withPort(s->options_.listen, 0));
    if (!probe) return probe.error();
    if (Result<BufferSizes> p = probe->SetBuffers(pb, pb); p)
      s->port_buffers_ = *p;
  }

  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) sigaddset(&set, sig);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    return Error("sigprocmask: " + errnoText(errno));
  }
  s->signals_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!s->signals_.valid()) return Error("signalfd: " + errnoText(errno));

  s->epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!s->epoll_.valid()) return Error("epoll_create1: " + errnoText(errno));
  for (int fd : {s->listen_.fd(), s->signals_.get()}) {
    if (Result<void> r = watch(s->epoll_.get(), fd); !r) return r.error();
  }
  return s;
}

Result<UdpConn> Server::OpenClientPort(uint16_t port) {
  // On the listening host: the public host reaches this machine there.
  Result<UdpConn> s = UdpConn::Bind(withPort(options_.listen, port));
  if (!s) {
    // A port another program holds is skipped quietly; any other cause
    // (permission, descriptors, memory) is logged the first time it occurs.
    const std::string& text = s.error().text();
    const std::string in_use = errnoText(EADDRINUSE);
    bool held =
        text.size() >= in_use.size() &&
        text.compare(text.size() - in_use.size(), in_use.size(), in_use) == 0;
    if (!held && port_errors_.insert(text.substr(text.find(": ") + 2)).second) {
      logLine("cannot open client port " + std::to_string(port) + ": " + text);
    }
    return s;
  }
  const int pb = options_.port_buffer;
  if (Result<BufferSizes> b = s->SetBuffers(pb, pb); !b) return b.error();
  if (Result<void> r = watch(epoll_.get(), s->fd()); !r) return r.error();
  return s;
}

Result<void> Server::Run() {
  epoll_event events[kMaxEvents];
  for (;;) {
    // Recomputed after an interruption: the wait is always up to the
    // next expiry, never a fresh full timeout.
    int n = retryEintr([&] {
      return epoll_wait(epoll_.get(), events, kMaxEvents,
                        WaitMillis(SteadyTime::clock::now()));
    });
    if (n < 0) return Error("epoll_wait: " + errnoText(errno));
    SteadyTime now = SteadyTime::clock::now();
    bool listen_ready = false, signalled = false;
    ready_.clear();
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listen_.fd()) {
        listen_ready = true;
      } else if (fd == signals_.get()) {
        signalled = true;
      } else {
        ready_.push_back(fd);
      }
    }
    Serve(listen_ready, now);
    // After the datagrams that came with them, so a summary counts those.
    if (signalled && HandleSignals()) {
      SaveState(now, true);
      return {};
    }
    // After the datagrams, so a helper heard just in time keeps its session.
    table_.Expire(now, [&](const Session& s) {
      ++counters_.closed;
      if (!s.confirmed) ++counters_.unconfirmed;
      state_stale_ = true;
      logLine("session closed " + sessionText(s) + ": " +
              (s.confirmed ? "timeout"
                           : "nothing from the helper after its request"));
    });
    Tick(now);
    SaveState(now, false);
  }
}

// Turns: a batch from the listening socket (every session's helper), then
// as many datagrams from the client ports, a few from each port in turn, so
// that neither side starves the other and no port the rest. Epoll is
// level-triggered: what is left when the turns are used up waits for the
// next wakeup.
void Server::Serve(bool listen_ready, SteadyTime now) {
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

void Server::Tick(SteadyTime now) {
  for (const std::string& line : refusals_.Flush(now)) logLine(line);
  if (options_.metrics_file.empty() || now < metrics_due_) return;
  metrics_due_ = now + kMetricsInterval;
  Result<void> w = writeFileAtomically(options_.metrics_file,
                                       metricsText(counters_, table_.size()));
  if (!w && metrics_errors_.insert(w.error().text()).second)
    logLine(w.error().text());
}

int Server::WaitMillis(SteadyTime now) const {
  std::optional<SteadyTime> next = table_.NextExpiry();
  for (std::optional<SteadyTime> t :
       {refusals_.NextFlush(), options_.metrics_file.empty()
                                   ? std::nullopt
                                   : std::optional<SteadyTime>(metrics_due_)}) {
    if (t && (!next || *t < *next)) next = t;
  }
  if (state_stale_ && !options_.state_file.empty() &&
      (!next || state_due_ < *next)) {
    next = state_due_;
  }
  if (!next) return -1;
  // Rounded up, so the loop never wakes just before the expiry and spins.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

bool Server::HandleSignals() {
  signalfd_siginfo info;
  bool stop = false;
  while (retryEintr([&] { return read(signals_.get(), &info, sizeof info); }) ==
         static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGUSR1 || info.ssi_signo == SIGHUP) {
      logLine(counters_.Summary(table_.size()));
      continue;
    }
    logLine(std::string("exiting on ") +
            (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
    stop = true;
  }
  if (stop) logLine(counters_.Summary(table_.size()));
  return stop;
}

size_t Server::DrainRequests(SteadyTime now) {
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
  if (*got > 0) state_stale_ = true;
  return *got;
}

void Server::CountDrops(uint32_t* last, const Packet& p) {
  // A running count that wraps: the difference is right across the wrap.
  counters_.kernel_drops += static_cast<uint32_t>(p.drops - *last);
  *last = p.drops;
}

bool Server::Allowed(const SockAddr& from) const {
  if (options_.allow.empty()) return true;
  for (const Network& n : options_.allow) {
    if (n.Contains(from)) return true;
  }
  return false;
}

void Server::HandleRequest(const Packet& p, std::string_view data,
                           SteadyTime now) {
  ++counters_.requests;
  // Before anything else, and without an answer, so a forged source gets
  // nothing out of the proxy.
  if (!Allowed(p.from)) {
    ++counters_.not_allowed;
    return;
  }
  Request req;
  proto::Check check = p.truncated ? proto::Check::kUndecodable : proto::parseChecked(data, &req);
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
  s->helper_local = p.to;
  if (req.has_message()) RelayToClient(*s, req.message());  // else keepalive
}

void Server::Refuse(const SockAddr& from, const std::string& reason,
                    SteadyTime now) {
  Network net = networkOf(from, options_.rate.prefix4, options_.rate.prefix6);
  if (std::optional<std::string> line =
          refusals_.Refused(from, net, reason, now)) {
    logLine(*line);
  }
}

void Server::OpenSession(const Packet& p, SteadyTime now) {
  // Before anything is sent: whoever forged this source gets at most the
  // network's rate of answers sent to it.
  if (!limiter_.Take(p.from, now)) {
    ++counters_.rate_limited;
    Refuse(p.from, "too many requests", now);
    return;
  }
  Result<SessionTable::Opened> o = table_.Open(p.from, now);
  if (!o) {
    ++counters_.refused;
    const std::string& why = o.error().text();
    if (why == "session limit reached") {
      ++counters_.refused_session_limit;
    } else if (why == "too many sessions from this host") {
      ++counters_.refused_host_limit;
    } else {
      ++counters_.refused_no_port;
    }
    Refuse(p.from, why, now);
    proto::ErrorResponse e;
    e.set_message(o.error().text());
    SendToHelper(p.from, p.to, Response::ERROR, e.SerializeAsString());
    return;
  }
  Session& s = *o->session;
  s.helper_local = p.to;
  if (o->created) {
    ++counters_.opened;
    logLine("session opened " + sessionText(s));
  }
  proto::NewSessionResponse r;
  r.mutable_client_addr()->set_host(options_.public_host);
  r.mutable_client_addr()->set_port(s.port);
  SendToHelper(p.from, p.to, Response::NEW_SESSION, r.SerializeAsString());
}

void Server::RelayToClient(Session& s, std::string_view payload) {
  if (payload.size() > proto::kMaxDatagram) {
    ++counters_.oversized;
    return;
  }
  if (s.client.len == 0) {
    ++counters_.no_client;
    return;
  }
  if (!s.socket.SendTo(s.client, s.client_local, payload)) {
    ++counters_.send_errors;
    return;
  }
  ++counters_.to_client;
  counters_.bytes_to_client += payload.size();
}

size_t Server::DrainClient(int fd, size_t max, SteadyTime now) {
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
  if (*got > 0) state_stale_ = true;
  return *got;
}

void Server::HandleClientDatagram(Session& s, const Packet& p,
                                  std::string_view data, SteadyTime now) {
  if (p.truncated || p.size > proto::kMaxPayload) {
    ++counters_.oversized;
    return;
  }
  // Mosh roams, but only a datagram that carries the client stream's next
  // numbers moves the session to a new source.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()),
                                 data.size());
  if (admitClient(s.track, &s.client, &s.client_local, p.from, p.to, bytes, now) ==
      Roam::kRefused) {
    ++counters_.refused_roams;
    return;
  }
  SendToHelper(s.helper, s.helper_local, Response::PROXY_DATA, data);
}

void Server::SendToHelper(const SockAddr& to, const SockAddr& from,
                          int32_t type, std::string_view message) {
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

void Server::FlushToHelpers() {
  size_t failed = 0;
  size_t data = 0;
  for (size_t i = 0; i < to_helpers_.size(); ++i) {
    if (to_helpers_.tag(i) == Response::PROXY_DATA) ++data;
  }
  uint64_t bytes = 0;
  for (size_t i = 0; i < to_helpers_.size(); ++i) {
    if (to_helpers_.tag(i) == Response::PROXY_DATA) bytes += to_helper_bytes_[i];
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

Server::Restored Server::Restore(const std::vector<SavedSession>& saved) {
  Restored out;
  SteadyTime now = SteadyTime::clock::now();
  for (const SavedSession& old : saved) {
    const std::string which = "for " + formatAddr(old.helper) + " on port " +
                              std::to_string(old.port);
    Result<Session*> s = table_.Restore(old.helper, old.port, now);
    if (!s) {
      out.lines.push_back("session not restored " + which + ": " +
                          s.error().text());
      continue;
    }
    (*s)->client = old.client;
    (*s)->helper_local = old.helper_local;
    (*s)->client_local = old.client_local;
    ++out.count;
    out.lines.push_back("session restored " + which);
  }
  state_stale_ = true;  // what was not taken up leaves the file too
  return out;
}

void Server::SaveState(SteadyTime now, bool now_or_never) {
  if (options_.state_file.empty() || !state_stale_) return;
  if (!now_or_never && now < state_due_) return;
  state_stale_ = false;
  state_due_ = now + kStateInterval;
  std::vector<SavedSession> saved;
  saved.reserve(table_.size());
  table_.ForEach([&](const Session& s) {
    saved.push_back(
        {s.helper, s.port, s.client, s.helper_local, s.client_local});
  });
  std::string text = formatState(std::move(saved));
  if (text == state_written_) return;
  Result<void> r = writeStateFile(options_.state_file, text);
  if (!r) {
    // Once per cause, not once a second.
    if (r.error().text() != state_error_) {
      logLine("state file not saved: " + r.error().text());
    }
    state_error_ = r.error().text();
    state_stale_ = true;  // try again when next due
    return;
  }
  if (!state_error_.empty())
    logLine("state file saved again: " + options_.state_file);
  state_error_.clear();
  state_written_ = std::move(text);
}

}  // namespace ferrylink
