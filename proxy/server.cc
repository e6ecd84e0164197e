// The proxy server's loop: requests from helpers on the listening socket,
// datagrams from Mosh clients on the sessions' ports, signals, and expiry.
#include "proxy/server.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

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

constexpr int kMaxEvents = 64;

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
         field("rate_limited", rate_limited);
}

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      table_(options_.limits,
             [this](uint16_t port) { return OpenClientPort(port); }),
      buf_(kProxyReceiveBufferSize),
      limiter_(options_.rate) {}

Result<std::unique_ptr<Server>> Server::Open(ServerOptions options) {
  std::unique_ptr<Server> s(new Server(std::move(options)));
  Result<UdpConn> listen = UdpConn::Bind(s->options_.listen);
  if (!listen) return listen.error();
  s->listen_ = std::move(*listen);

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
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listen_.fd()) {
        DrainRequests(now);
      } else if (fd == signals_.get()) {
        if (HandleSignals()) return {};
      } else {
        DrainClient(fd, now);
      }
    }
    // After the datagrams, so a helper heard just in time keeps its session.
    table_.Expire(now, [&](const Session& s) {
      ++counters_.closed;
      if (!s.confirmed) ++counters_.unconfirmed;
      logLine("session closed " + sessionText(s) + ": " +
              (s.confirmed ? "timeout"
                           : "nothing from the helper after its request"));
    });
    Tick(now);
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

void Server::DrainRequests(SteadyTime now) {
  for (int i = 0; i < kBatchSize; ++i) {
    Result<std::optional<Packet>> got =
        listen_.ReceiveFrom(buf_.data(), buf_.size());
    if (!got) {
      ++counters_.receive_errors;
      return;
    }
    if (!*got) return;
    const Packet& p = **got;
    HandleRequest(p, std::string_view(buf_.data(), p.size), now);
  }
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

void Server::DrainClient(int fd, SteadyTime now) {
  Session* s = table_.FindByFd(fd);
  if (s == nullptr) return;
  for (int i = 0; i < kBatchSize; ++i) {
    Result<std::optional<Packet>> got =
        s->socket.ReceiveFrom(buf_.data(), buf_.size());
    if (!got) {
      ++counters_.receive_errors;
      return;
    }
    if (!*got) return;
    const Packet& p = **got;
    if (p.truncated || p.size > proto::kMaxPayload) {
      ++counters_.oversized;
      continue;
    }
    // Mosh roams, but only a datagram that carries the client stream's
    // next numbers moves the session to a new source.
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(buf_.data()),
                                  p.size);
    if (admitClient(s->track, &s->client, &s->client_local, p.from, p.to, data,
                    now) == Roam::kRefused) {
      ++counters_.refused_roams;
      continue;
    }
    SendToHelper(s->helper, s->helper_local, Response::PROXY_DATA,
                 std::string_view(buf_.data(), p.size));
  }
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
  if (!listen_.SendTo(to, from, std::string_view(header, n), message)) {
    ++counters_.send_errors;
    return;
  }
  if (type != Response::PROXY_DATA) return;
  ++counters_.to_helper;
  counters_.bytes_to_helper += message.size();
}

}  // namespace ferrylink
