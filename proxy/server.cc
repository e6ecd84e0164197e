// The proxy server: opens the loops and their listening sockets, starts a
// thread for each loop but the first, and does on the first what concerns
// them all: signals, summaries, the metrics and the state file.
#include "proxy/server.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "proxy/metrics.h"
#include "proxy/steer.h"

namespace ferrylink {
namespace {

// Other loops answer at their next wakeup: at once unless one is in the
// middle of a long turn.
constexpr std::chrono::seconds kReportWait = std::chrono::seconds(2);

}  // namespace

std::string shortBuffersLine(const BufferSizes& listen, int listen_asked,
                             const BufferSizes& port, int port_asked) {
  // In 64 bits: twice the largest size -*-buffer takes is past INT_MAX.
  auto short_of = [](const BufferSizes& b, int asked) {
    return b.receive < int64_t{2} * asked || b.send < int64_t{2} * asked;
  };
  const bool listen_short = short_of(listen, listen_asked);
  const bool port_short = short_of(port, port_asked);
  if (!listen_short && !port_short) return "";
  std::string sizes;
  if (listen_short) sizes = std::to_string(listen_asked) + " bytes listening";
  if (port_short) {
    sizes += listen_short ? ", " + std::to_string(port_asked) + " per port"
                          : std::to_string(port_asked) + " bytes per port";
  }
  return "socket buffers smaller than asked (" + sizes +
         "): raise net.core.rmem_max and net.core.wmem_max, or give the "
         "proxy CAP_NET_ADMIN";
}

Result<UdpConn> openListener(const SockAddr& addr,
                             const std::vector<int>& passed, size_t index,
                             size_t loops) {
  if (!passed.empty() && passed.size() != loops) {
    // Sharing it would let the service manager's socket, which no loop
    // serves while the proxy restarts, take part of the traffic for good.
    return Error("-threads " + std::to_string(loops) +
                 ": a listening socket passed in by the service manager "
                 "serves one thread only");
  }
  if (!passed.empty()) {
    Result<UdpConn> s = UdpConn::Adopt(Fd(passed[index]));
    if (s && !(s->local() == withPort(addr, addr.port() == 0 ? s->local().port()
                                                             : addr.port()))) {
      return Error("the socket passed in is bound to " +
                   formatAddr(s->local()) + ", not to -listen " +
                   formatAddr(addr));
    }
    return s;
  }
  if (loops <= 1) return UdpConn::Bind(addr);
  Result<UdpConn> s = UdpConn::Bind(addr, true);
  if (!s || index != 0) return s;
  // On the first socket, before the others join its group: until they
  // have, the kernel hands what the program sends their way to this one
  // (Server::Run settles those).
  if (Result<void> r = attachSteering(s->fd(), loops); !r) {
    return Error("listen udp " + formatAddr(addr) + ": " + r.error().text());
  }
  return s;
}

Server::Server(ProxyConfig options)
    : options_(std::move(options)),
      shared_(options_),
      reports_(static_cast<size_t>(options_.threads)),
      state_writer_(options_.state_file) {}

Server::~Server() { StopOthers(); }

Result<std::unique_ptr<Server>> Server::Open(ProxyConfig options) {
  std::unique_ptr<Server> s(new Server(std::move(options)));
  const ProxyConfig& o = s->options_;
  const auto loops = static_cast<size_t>(std::max(1, o.threads));
  const int lb = o.listen_buffer, pb = o.port_buffer;
  // What each client port will get, learnt once on a port of the system's
  // choosing, so that the start line can tell.
  {
    // Closed again at once: it must not hold a descriptor the sessions need.
    Result<UdpConn> probe = UdpConn::Bind(withPort(o.listen_addr, 0));
    if (!probe) return probe.error();
    if (Result<BufferSizes> p = probe->SetBuffers(pb, pb); p)
      s->port_buffers_ = *p;
  }
  for (size_t i = 0; i < loops; ++i) {
    // The first socket fixes the port for the rest (port 0 picks one).
    SockAddr at =
        i == 0 ? o.listen_addr : withPort(o.listen_addr, s->local_.port());
    Result<UdpConn> listen = openListener(at, o.listen_fds, i, loops);
    if (!listen) return listen.error();
    if (i == 0) s->local_ = listen->local();
    Result<BufferSizes> granted = listen->SetBuffers(lb, lb);
    if (!granted)
      return Error("listen udp " + formatAddr(s->local_) + ": " +
                   granted.error().text());
    s->listen_buffers_ = *granted;
    s->loops_.push_back(std::make_unique<Loop>(i, s->options_, s->shared_,
                                               s->reports_, std::move(*listen),
                                               s->port_buffers_));
    if (Result<void> r = s->loops_.back()->Init(); !r) return r.error();
  }

  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) sigaddset(&set, sig);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    return Error("sigprocmask: " + errnoText(errno));
  }
  s->signals_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!s->signals_.valid()) return Error("signalfd: " + errnoText(errno));
  Server* self = s.get();
  Loop& first = *s->loops_[0];
  first.Watch(s->signals_.get(),
              [self](SteadyTime now) { return self->HandleSignals(now); });
  first.SetTick([self](SteadyTime now) { return self->Tick(now); });
  s->reports_.wake_first = [&first] { first.Wake(); };
  return s;
}

std::vector<int> Server::listen_fds() const {
  std::vector<int> out;
  for (const auto& loop : loops_) out.push_back(loop->listen_fd());
  return out;
}

Server::Restored Server::Restore(const std::vector<SavedSession>& saved,
                                 size_t lines) {
  Restored out;
  SteadyTime now = SteadyTime::clock::now();
  for (const SavedSession& old : saved) {
    Loop& owner = *loops_[loopOf(old.helper, loops_.size())];
    Result<void> r = owner.Restore(old, now, out.count >= kSyncRestore);
    if (r) ++out.count;
    if (out.lines.size() == lines) continue;
    const std::string which = "for " + formatAddr(old.helper) + " on port " +
                              std::to_string(old.port);
    out.lines.push_back(r ? "session restored " + which
                          : "session not restored " + which + ": " +
                                r.error().text());
  }
  // What was not taken up leaves the file too.
  state_pending_ = true;
  return out;
}

Result<void> Server::Run() {
  // Datagrams that came before every socket was in the group may sit on
  // the wrong one; each goes to its owner before any loop runs.
  for (auto& loop : loops_) {
    loop->Settle([&](const SockAddr& from) -> Loop& {
      return *loops_[loopOf(from, loops_.size())];
    });
  }
  for (size_t i = 1; i < loops_.size(); ++i) {
    Loop* loop = loops_[i].get();
    try {
      threads_.emplace_back([loop] {
        if (Result<void> r = loop->Run(); !r) fatal(r.error().text());
      });
    } catch (const std::system_error& e) {
      StopOthers();
      return Error(std::string("start thread: ") + e.what());
    }
  }
  Result<void> r = loops_[0]->Run();
  if (!r) return r;
  StopOthers();
  size_t open = 0;
  Counters all = Collect(&open);
  logLine(all.Summary(open));
  SaveState(SteadyTime::clock::now(), true);
  return {};
}

void Server::StopOthers() {
  if (threads_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(reports_.mu);
    reports_.stop = true;
  }
  for (size_t i = 1; i < loops_.size(); ++i) loops_[i]->Wake();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

Counters Server::Collect(size_t* open) {
  Counters all = loops_[0]->counters();
  *open = loops_[0]->open();
  if (loops_.size() == 1) return all;
  std::unique_lock<std::mutex> lock(reports_.mu);
  const uint64_t ask = ++reports_.asked;
  auto done = [&] {
    for (size_t i = 1; i < loops_.size(); ++i) {
      if (reports_.slots[i].answered != ask) return false;
    }
    return true;
  };
  if (!reports_.stop) {
    lock.unlock();
    for (size_t i = 1; i < loops_.size(); ++i) loops_[i]->Wake();
    lock.lock();
    // A loop that does not answer in time is counted as it last reported.
    reports_.answered.wait_for(lock, kReportWait, done);
  }
  for (size_t i = 1; i < loops_.size(); ++i) {
    // Stopped loops are joined: what they hold is final.
    const Counters& c =
        reports_.stop ? loops_[i]->counters() : reports_.slots[i].counters;
    all.Add(c);
    *open += reports_.stop ? loops_[i]->open() : reports_.slots[i].open;
  }
  return all;
}

bool Server::HandleSignals(SteadyTime) {
  signalfd_siginfo info;
  bool stop = false;
  while (retryEintr([&] { return read(signals_.get(), &info, sizeof info); }) ==
         static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGUSR1 || info.ssi_signo == SIGHUP) {
      size_t open = 0;
      Counters all = Collect(&open);
      logLine(all.Summary(open));
      continue;
    }
    logLine(std::string("exiting on ") +
            (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
    stop = true;
  }
  return stop;
}

std::optional<SteadyTime> Server::Tick(SteadyTime now) {
  std::optional<SteadyTime> next;
  if (!options_.metrics_file.empty()) {
    if (now >= metrics_due_) {
      metrics_due_ = now + kMetricsInterval;
      size_t open = 0;
      Counters all = Collect(&open);
      Result<void> w =
          writeMetricsFile(options_.metrics_file, metricsText(all, open));
      if (!w && metrics_errors_.insert(w.error().text()).second)
        logLine(w.error().text());
    }
    next = metrics_due_;
  }
  if (options_.state_file.empty()) return next;
  SaveState(now, false);
  bool waiting;
  {
    std::lock_guard<std::mutex> lock(reports_.mu);
    waiting = reports_.sessions_changed || state_pending_;
  }
  if (waiting && (!next || state_due_ < *next)) next = state_due_;
  return next;
}

void Server::SaveState(SteadyTime now, bool force) {
  if (options_.state_file.empty()) return;
  if (!force && now < state_due_) return;
  if (force) loops_[0]->PublishSessions(now, true);
  {
    std::lock_guard<std::mutex> lock(reports_.mu);
    if (!reports_.sessions_changed && !force && !state_pending_) return;
    reports_.sessions_changed = false;
    for (Reports::Slot& slot : reports_.slots) {
      for (auto& [port, change] : slot.changes) {
        if (change)
          saved_[port] = *change;
        else
          saved_.erase(port);
        unsaved_[port] = std::move(change);
      }
      slot.changes.clear();
    }
  }
  state_due_ = now + kStateInterval;
  if (unsaved_.empty() && !state_pending_) return;
  // Written afresh after a restore or an error, else only what changed.
  Result<void> r = state_writer_.Save(saved_, unsaved_);
  if (!r) {
    // Once per cause, not once a second.
    if (r.error().text() != state_error_) {
      logLine("state file not saved: " + r.error().text());
    }
    state_error_ = r.error().text();
    state_pending_ = true;  // try again when next due
    return;
  }
  unsaved_.clear();
  state_pending_ = false;
  if (!state_error_.empty())
    logLine("state file saved again: " + options_.state_file);
  state_error_.clear();
}

}  // namespace ferrylink
