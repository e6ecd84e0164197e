// The scale benchmark: ferrylink-proxy and coturn (one relay thread each)
// with the number of sessions on the x axis. Every session is alive the
// whole time: its client sends a Mosh-shaped heartbeat every 3 s and its
// helper end a keepalive every 10 s, and the session end echoes what the
// server hands it. At each count: the one-in-flight round trip (one probe
// at a time, over 100 of the sessions in turn, in a worker of their own)
// with everything else idle; the CPU
// per datagram the server relays with a fixed window of 1,200-byte
// datagrams spread over all sessions; RSS per session. Then, for
// ferrylink-proxy, a restart from a state file of the largest count (first
// answer; every session relaying again) and the bytes the state file costs
// per minute at 10,000 sessions while 1 % of clients roam per minute.
//
// One process holds 20,000 descriptors here, and a session costs the
// generator two, so the sessions are spread over worker processes (fork),
// each with loopback addresses of its own (free ports are per address, so
// the ephemeral range does not run out). Writes one JSON document.
//
//   scale_bench --proxy PATH [--turnserver PATH] [--sessions 100,1000,...]
//               [--seconds S] [--state-sessions N] [--perf FILE] [--out FILE]
//               [--quick] [--restart-only|--points-only] [--quiet]
#include <sys/epoll.h>
#include <sys/uio.h>

#include <cmath>

#include "bench/servers.h"

namespace ferrylink::bench {
namespace {

constexpr size_t kPayload = 1200, kHeartbeatSize = 64;
constexpr int kPerWorker = 4800;  // two descriptors each, 20,000 a process
constexpr int64_t kHeartbeatNs = 3'000'000'000, kKeepaliveNs = 10'000'000'000;
constexpr int64_t kLostNs = 200'000'000;
constexpr int kLoadWindow = 256;  // datagrams in flight over all sessions
// Client ports (ferrylink-proxy) and relayed ports (coturn), below the
// ephemeral range.
constexpr uint16_t kPorts[2] = {10000, 29999};

struct Options {
  Setup setup;
  std::string out = "scale.json";
  std::vector<int> sessions = {100, 1000, 5000, 10000, 19000};
  int state_sessions = 10000;
  double seconds = 5;
  std::string
      perf;  // perf record's output for ferrylink-proxy at 1,000 sessions
  bool restart_only = false;  // only the restart, at the largest count
  bool points_only = false;   // no restart, no state file writes
  bool quiet = false;         // no heartbeats or keepalives between probes
};

// ---- the worker: a share of the sessions, in a process of its own ------

// --quiet: the sessions stay open but send nothing of their own, to tell
// what the background traffic costs the round trip from what the size of
// the table does. Set before the workers are forked.
bool background_off = false;

enum Type : uint8_t { kHeartbeat, kProbe, kLoad, kCheck };

struct Session : Endpoints {
  uint64_t seq = 0;  // the client's next Mosh sequence number
  bool answered = false;
};

// Replies to the parent's commands, one line each way:
//   open KIND PORT N CLIENT_IP END_IP -> ok
//   idle SECONDS PROBE    -> received lost p50_us p99_us
//   load SECONDS WINDOW   -> received lost
//   roam SECONDS PER_S    -> roams
//   check SECONDS         -> answered last_ms
//   close                 -> ok
class Worker {
 public:
  explicit Worker(int control) : control_(control) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    Watch(control_, ~uint64_t{0});
    for (size_t i = 0; i < kPayload; ++i)
      pattern_[i] = static_cast<char>(i * 7 + 13);
  }

  [[noreturn]] void Serve() {
    std::string line;
    for (;;) {
      char c;
      ssize_t n = read(control_, &c, 1);
      if (n <= 0) _exit(0);
      if (c != '\n') {
        line += c;
        continue;
      }
      std::string reply = Command(line);
      line.clear();
      reply += "\n";
      if (write(control_, reply.data(), reply.size()) < 0) _exit(1);
    }
  }

 private:
  void Watch(int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }

  std::string Command(const std::string& line) {
    std::istringstream in(line);
    std::string what;
    in >> what;
    if (what == "open") {
      int kind, port, n;
      uint32_t client_ip, end_ip;
      in >> kind >> port >> n >> client_ip >> end_ip;
      Open(static_cast<Kind>(kind), static_cast<uint16_t>(port), n, client_ip,
           end_ip);
      return "ok";
    }
    if (what == "close") {
      for (Session& s : ss_) close(s.client), close(s.end);
      ss_.clear();
      return "ok";
    }
    double seconds;
    in >> seconds;
    Phase p;
    if (what == "idle") {
      int probe;
      in >> probe;
      p.probe = probe != 0;
    } else if (what == "load") {
      in >> p.window;
    } else if (what == "roam") {
      in >> p.roam_per_s;
    } else if (what == "check") {
      p.check = true;
    }
    Run(p, seconds);
    std::vector<double> us = p.us;
    char b[160];
    if (what == "roam") return std::to_string(p.roams);
    if (what == "check") {
      std::snprintf(b, sizeof b, "%ld %.3f", p.answered,
                    static_cast<double>(p.last_answer) / 1e6);
      return b;
    }
    std::snprintf(b, sizeof b, "%ld %ld %.3f %.3f", p.received, p.lost,
                  quantile(us, 0.5), quantile(us, 0.99));
    return b;
  }

  void Open(Kind kind, uint16_t port, int n, uint32_t client_ip,
            uint32_t end_ip) {
    kind_ = kind;
    client_ip_ = client_ip;
    ss_.clear();
    for (const Endpoints& e : openSessions(kind, port, n, client_ip, end_ip)) {
      ss_.emplace_back();
      static_cast<Endpoints&>(ss_.back()) = e;
    }
    for (size_t i = 0; i < ss_.size(); ++i) {
      Watch(ss_[i].client, i * 2);
      Watch(ss_[i].end, i * 2 + 1);
    }
    background_start_ = nowNs();
    heartbeats_ = keepalives_ = 0;
  }

  struct Phase {
    bool probe = false, check = false;
    int window = 0;
    double roam_per_s = 0;
    long received = 0, lost = 0, roams = 0, answered = 0;
    int64_t last_answer = 0;  // ns after the start
    std::vector<double> us;
  };

  void Run(Phase& p, double seconds) {
    p_ = &p;
    const int64_t start = nowNs(),
                  end = start + static_cast<int64_t>(seconds * 1e9);
    phase_start_ = start;
    probe_at_ = load_progress_ = start;
    probe_out_ = false;
    inflight_ = 0;
    for (Session& s : ss_) s.answered = false;
    SkipBackground(start);
    if (p.probe) SendProbe(start);
    Refill(start);
    int64_t next_check = start;
    for (int64_t now = start;
         now < end && !(p.check && p.answered == static_cast<long>(ss_.size()));
         now = nowNs()) {
      Wait();
      now = nowNs();
      Background(now);
      if (p.probe && probe_out_ && now - probe_at_ > kLostNs) {
        ++p.lost;
        SendProbe(now);
      }
      if (inflight_ > 0 && now - load_progress_ > kLostNs) {
        p.lost += inflight_;
        inflight_ = 0;
        load_progress_ = now;
        Refill(now);
      }
      if (p.roam_per_s > 0) {
        const auto due = static_cast<long>(static_cast<double>(now - start) /
                                           1e9 * p.roam_per_s);
        while (p.roams < due)
          Roam(ss_[static_cast<size_t>(p.roams++ * 7919) % ss_.size()]);
      }
      if (p.check && now >= next_check) {
        // Until each session has relayed one datagram, one a second, of
        // the size an idle session's heartbeat has: 1,200 bytes from every
        // client at once would measure how large a burst the listening
        // socket's buffer holds, not whether the sessions relay.
        for (Session& s : ss_) {
          if (!s.answered) SendClient(s, kCheck, kHeartbeatSize, now);
        }
        next_check = now + 1'000'000'000;
      }
    }
    p_ = nullptr;
    Drain();
  }

  // Reads what is left after a phase, so it does not count in the next.
  void Drain() {
    const int64_t until = nowNs() + 50'000'000;
    while (nowNs() < until) Wait();
  }

  void Wait() {
    epoll_event ev[256];
    // Until the next background datagram is due (at most 2 ms): sent one
    // at a time when each falls due, not in bursts, as independent clients
    // would send them.
    const int64_t wait = std::clamp<int64_t>(
        NextBackground() - nowNs(), 0, 2'000'000);
    const timespec t{0, static_cast<long>(wait)};
    int n = epoll_pwait2(epoll_, ev, 256, &t, nullptr);
    for (int i = 0; i < n; ++i) {
      if (ev[i].data.u64 == ~uint64_t{0})
        continue;  // the next command waits its turn
      const size_t k = ev[i].data.u64 / 2;
      if (ev[i].data.u64 % 2 == 1) {
        Echo(ss_[k]);
      } else {
        Receive(k);
      }
    }
  }

  // Between phases nothing is sent; what fell due meanwhile is skipped, not
  // sent in one burst.
  void SkipBackground(int64_t now) {
    const double n = static_cast<double>(ss_.size());
    const double t = static_cast<double>(now - background_start_);
    heartbeats_ = static_cast<long>(t * n / kHeartbeatNs);
    keepalives_ = static_cast<long>(t * n / kKeepaliveNs);
  }

  // When the next heartbeat or keepalive falls due.
  int64_t NextBackground() const {
    if (ss_.empty() || background_off) return INT64_MAX;
    const double n = static_cast<double>(ss_.size());
    auto due = [&](long k, int64_t period) {
      return background_start_ +
             static_cast<int64_t>(static_cast<double>(k + 1) *
                                  static_cast<double>(period) / n);
    };
    return std::min(due(heartbeats_, kHeartbeatNs),
                    due(keepalives_, kKeepaliveNs));
  }

  // Heartbeats every 3 s and keepalives every 10 s, spread evenly.
  void Background(int64_t now) {
    if (ss_.empty() || background_off) return;
    const double n = static_cast<double>(ss_.size());
    const double t = static_cast<double>(now - background_start_);
    const auto hb = static_cast<long>(t * n / kHeartbeatNs);
    for (; heartbeats_ < hb; ++heartbeats_) {
      SendClient(ss_[static_cast<size_t>(heartbeats_) % ss_.size()], kHeartbeat,
                 kHeartbeatSize, now);
    }
    const auto ka = static_cast<long>(t * n / kKeepaliveNs);
    for (; keepalives_ < ka; ++keepalives_) {
      Session& s = ss_[static_cast<size_t>(keepalives_) % ss_.size()];
      const std::string m = kind_ == Kind::kFerry
                                ? std::string("\x08\x92\x21\x10\x01", 5)
                                : stunRequest(0x0001, 0xfffffffe, "");
      send(s.end, m.data(), m.size(), MSG_DONTWAIT);
    }
  }

  void SendClient(Session& s, Type type, size_t size, int64_t now) {
    char* b = pattern_;
    // A Mosh nonce first (client to server, the datagram's number), which
    // the proxy's roaming check reads; then the benchmark's own fields.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(s.seq >> (56 - 8 * i));
    b[8] = static_cast<char>(type);
    const auto index = static_cast<uint32_t>(&s - ss_.data());
    std::memcpy(b + 9, &index, 4);
    std::memcpy(b + 13, &now, 8);
    send(s.client, b, size, MSG_DONTWAIT);
    ++s.seq;
  }

  void SendProbe(int64_t now) {
    probe_next_ = (probe_next_ + 1) % ss_.size();
    SendClient(ss_[probe_next_], kProbe, kPayload, now);
    probe_at_ = now;
    probe_out_ = true;
  }

  void Refill(int64_t now) {
    if (p_ == nullptr) return;
    for (; inflight_ < p_->window; ++inflight_) {
      load_next_ = (load_next_ + 1) % ss_.size();
      SendClient(ss_[load_next_], kLoad, kPayload, now);
    }
  }

  // A new client socket for session s, which takes over with the next
  // datagram: the client's address changed.
  void Roam(Session& s) {
    int fd = boundUdp(0, SOCK_NONBLOCK, client_ip_);
    connectTo(fd, s.target);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, s.client, nullptr);
    close(s.client);
    s.client = fd;
    Watch(fd, static_cast<uint64_t>(&s - ss_.data()) * 2);
    SendClient(s, kHeartbeat, kHeartbeatSize, nowNs());
  }

  void Echo(Session& s) {
    char buf[4096];
    for (int k = 0; k < 64; ++k) {
      ssize_t n = recv(s.end, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return;
      if (p_ != nullptr) ++p_->received;
      std::string_view got(buf, static_cast<size_t>(n));
      if (kind_ == Kind::kFerry) {
        proto::Response r;
        if (!r.ParseFromBytes(got) || r.type() != proto::Response::PROXY_DATA)
          continue;
        proto::Request q;
        q.set_magic(proto::ProtocolMagic);
        q.set_type(proto::Request::PROXY_DATA);
        q.set_message(r.message());
        char head[proto::Request::kMaxHeaderSize];
        iovec iov[2] = {
            {head, q.SerializeHeaderTo(head)},
            {const_cast<char*>(r.message().data()), r.message().size()}};
        if (writev(s.end, iov, 2) < 0) continue;  // shows as a datagram lost
      } else {
        // ChannelData: channel, length, data; sent back as it came.
        if (got.size() < 4 || get16(buf) != kChannel) continue;
        size_t len = std::min<size_t>(get16(buf + 2), got.size() - 4);
        send(s.end, buf, 4 + len, MSG_DONTWAIT);
      }
    }
  }

  void Receive(size_t k) {
    Session& s = ss_[k];
    char buf[4096];
    for (int r = 0; r < 64; ++r) {
      ssize_t n = recv(s.client, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return;
      if (n < 21) continue;
      const int64_t now = nowNs();
      if (p_ != nullptr) ++p_->received;
      int64_t sent;
      std::memcpy(&sent, buf + 13, 8);
      if (p_ == nullptr || sent < phase_start_)
        continue;  // from a phase before
      switch (static_cast<Type>(buf[8])) {
        case kProbe:
          if (!p_->probe) break;
          p_->us.push_back(static_cast<double>(now - sent) / 1000.0);
          SendProbe(now);
          break;
        case kLoad:
          if (inflight_ > 0) --inflight_;
          load_progress_ = now;
          Refill(now);
          break;
        case kCheck:
          if (!s.answered) {
            s.answered = true;
            ++p_->answered;
            p_->last_answer = now - phase_start_;
          }
          break;
        case kHeartbeat:
          break;
      }
    }
  }

  int control_, epoll_;
  Kind kind_ = Kind::kFerry;
  uint32_t client_ip_ = INADDR_LOOPBACK;
  std::vector<Session> ss_;
  Phase* p_ = nullptr;
  int64_t background_start_ = 0, phase_start_ = 0, probe_at_ = 0,
          load_progress_ = 0;
  long heartbeats_ = 0, keepalives_ = 0;
  bool probe_out_ = false;
  size_t probe_next_ = 0, load_next_ = 0;
  int inflight_ = 0;
  char pattern_[kPayload];
};

// ---- the parent ---------------------------------------------------------

struct Workers {
  std::vector<int> control;
  std::vector<pid_t> pids;
  size_t active = 0;

  explicit Workers(size_t n) {
    for (size_t w = 0; w < n; ++w) {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        die("socketpair");
      pid_t pid = fork();
      if (pid < 0) die("fork");
      if (pid == 0) {
        close(sv[0]);
        for (int fd : control) close(fd);
        Worker(sv[1]).Serve();
      }
      close(sv[1]);
      control.push_back(sv[0]);
      pids.push_back(pid);
    }
  }
  ~Workers() {
    for (int fd : control) close(fd);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
  }

  // Sends each active worker its command (from `command(w)`), then reads
  // every reply.
  std::vector<std::string> All(
      const std::function<std::string(size_t)>& command) {
    for (size_t w = 0; w < active; ++w) {
      std::string c = command(w) + "\n";
      if (write(control[w], c.data(), c.size()) < 0) die("worker gone");
    }
    std::vector<std::string> out;
    for (size_t w = 0; w < active; ++w) {
      std::string line;
      char c;
      while (read(control[w], &c, 1) == 1 && c != '\n') line += c;
      out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> All(const std::string& command) {
    return All([&](size_t) { return command; });
  }
};

// Worker w's loopback addresses: 127.0.(w+2).1 for its clients and
// 127.0.(w+2).2 for its session ends.
uint32_t clientIp(size_t w) {
  return 0x7f000001u + ((static_cast<uint32_t>(w) + 2) << 8);
}
uint32_t endIp(size_t w) { return clientIp(w) + 1; }

// The first worker runs the one-in-flight probe over the same few sessions
// at every count, so that what the generator spends on its own share does
// not grow with the count and show as the server's latency; the other
// workers hold the rest, evenly.
constexpr int kProbeSessions = 100;

size_t workersFor(int n) {
  const int rest = n - std::min(n, kProbeSessions);
  return 1 + static_cast<size_t>((rest + kPerWorker - 1) / kPerWorker);
}

// Sessions of worker w of `workers` when n are spread.
int shareOf(int n, size_t w, size_t workers) {
  const int probe = std::min(n, kProbeSessions);
  if (w == 0) return probe;
  const int rest = n - probe, others = static_cast<int>(workers) - 1;
  return rest / others + (static_cast<int>(w) - 1 < rest % others);
}

long ioWritten(pid_t pid) {
  return procFields("/proc/" + std::to_string(pid) + "/io")["wchar"];
}

struct Point {
  double p50 = 0, p99 = 0, probes = 0, probe_lost = 0;
  double cpu_us = 0, datagrams = 0, load_lost = 0, busy = 0;
  double rss_base_kb = 0, rss_kb = 0, rss_per_session_kb = 0;
};

class Bench {
 public:
  Bench(const Options& o, const std::string& dir)
      : o_(o),
        dir_(dir),
        workers_(workersFor(maxSessions())) {}

  // A server up with n sessions spread over the workers; returns its PID.
  pid_t Start(const Server& s, int n, uint16_t port,
              const std::vector<std::string>& extra) {
    Setup setup = o_.setup;
    std::copy(kPorts, kPorts + 2, setup.ports);
    setup.max_sessions = n + 256;
    setup.proxy_args = extra;
    const pid_t pid = startServer(setup, s, port, dir_ + "/" + s.name + ".log");
    waitReady(s.kind, port);
    return pid;
  }

  void Open(Kind kind, uint16_t port, int n) {
    workers_.active = std::min(workers_.pids.size(), workersFor(n));
    const size_t a = workers_.active;
    workers_.All([&](size_t w) {
      return "open " + std::to_string(static_cast<int>(kind)) + " " +
             std::to_string(port) + " " + std::to_string(shareOf(n, w, a)) +
             " " + std::to_string(clientIp(w)) + " " + std::to_string(endIp(w));
    });
  }

  Point Measure(const Server& s, int n) {
    const uint16_t port = freeUdpPort();
    const pid_t pid = Start(s, n, port, {});
    usleep(200000);
    Point p;
    p.rss_base_kb = static_cast<double>(memoryOf(pid).rss_kb);
    Open(s.kind, port, n);
    // The one-in-flight probe runs in the first worker; all keep their
    // sessions alive.
    const std::string secs = std::to_string(o_.seconds);
    std::vector<std::string> idle = workers_.All(
        [&](size_t w) { return "idle " + secs + (w == 0 ? " 1" : " 0"); });
    std::istringstream(idle[0]) >> p.probes >> p.probe_lost >> p.p50 >> p.p99;
    pid_t perf = -1;
    if (!o_.perf.empty() && s.kind == Kind::kFerry && n == 1000) {
      // cpu-clock: virtual machines often have no hardware counters.
      perf = spawn({"perf", "record", "-q", "-e", "cpu-clock", "-g", "-p",
                    std::to_string(pid), "-o", o_.perf, "--", "sleep", secs},
                   -1, -1);
    }
    const double cpu0 = cpuSeconds(pid);
    const int64_t t0 = nowNs();
    const size_t a = workers_.active;
    // The window spread over all sessions: each worker's part by its share.
    for (const std::string& r : workers_.All([&](size_t w) {
           return "load " + secs + " " +
                  std::to_string(std::max(
                      1, kLoadWindow * shareOf(n, w, a) / n));
         })) {
      double received = 0, lost = 0;
      std::istringstream(r) >> received >> lost;
      p.datagrams += received;
      p.load_lost += lost;
    }
    const double cpu = cpuSeconds(pid) - cpu0;
    p.busy = cpu / (static_cast<double>(nowNs() - t0) / 1e9);
    p.cpu_us = p.datagrams > 0 ? cpu / p.datagrams * 1e6 : 0;
    if (perf > 0) waitpid(perf, nullptr, 0);
    p.rss_kb = static_cast<double>(memoryOf(pid).rss_kb);
    p.rss_per_session_kb = (p.rss_kb - p.rss_base_kb) / n;
    workers_.All("close");
    stopProcess(pid);
    return p;
  }

  // ferrylink-proxy with a state file of n sessions, stopped and started
  // again: when it first answers, and when every session has relayed a
  // datagram again, in ms after the start.
  void Restart(const Server& s, int n, Json& j) {
    const std::string state = dir_ + "/restart.state";
    const uint16_t port = freeUdpPort();
    pid_t pid = Start(s, n, port, {"-state-file", state});
    Open(s.kind, port, n);
    // Every client heard once (the check), and time for the write.
    workers_.All("check 10");
    usleep(1500000);
    stopProcess(pid);
    const double bytes = static_cast<double>(readFile(state).size());
    Setup setup = o_.setup;
    std::copy(kPorts, kPorts + 2, setup.ports);
    setup.max_sessions = n + 256;
    setup.proxy_args = {"-state-file", state};
    const int64_t t0 = nowNs();
    pid = startServer(setup, s, port, dir_ + "/restart.log");
    const double first_ms = awaitAnswer(s.kind, port);
    const double sent_ms = static_cast<double>(nowNs() - t0) / 1e6;
    long answered = 0;
    double last_ms = 0;
    for (const std::string& r : workers_.All("check 10")) {
      long a = 0;
      double ms = 0;
      std::istringstream(r) >> a >> ms;
      answered += a;
      last_ms = std::max(last_ms, ms);
    }
    j.Open("restart")
        .Num("sessions", n)
        .Num("state_file_bytes", bytes)
        .Num("first_answer_ms", first_ms)
        .Num("all_relaying_ms", sent_ms + last_ms)
        .Num("relaying_again", static_cast<double>(answered))
        .Close();
    workers_.All("close");
    stopProcess(pid);
  }

  // Bytes the proxy writes per minute at n sessions: with every session
  // idle, then with 1 % of the clients roaming per minute.
  void StateWrites(const Server& s, int n, Json& j) {
    const std::string state = dir_ + "/writes.state";
    const uint16_t port = freeUdpPort();
    const pid_t pid = Start(s, n, port, {"-state-file", state});
    Open(s.kind, port, n);
    workers_.All("check 10");
    usleep(1500000);
    const std::string secs = std::to_string(o_.seconds * 2);
    long w0 = ioWritten(pid);
    workers_.All("idle " + secs + " 0");
    const double idle =
        static_cast<double>(ioWritten(pid) - w0) * 60 / (o_.seconds * 2);
    const size_t a = workers_.active;
    w0 = ioWritten(pid);
    long roams = 0;
    for (const std::string& r : workers_.All([&](size_t w) {
           return "roam " + secs + " " +
                  std::to_string(shareOf(n, w, a) * 0.01 / 60);
         })) {
      roams += std::atol(r.c_str());
    }
    const double roaming =
        static_cast<double>(ioWritten(pid) - w0) * 60 / (o_.seconds * 2);
    j.Open("state_writes")
        .Num("sessions", n)
        .Num("seconds", o_.seconds * 2)
        .Num("state_file_bytes", static_cast<double>(readFile(state).size()))
        .Num("idle_bytes_per_minute", idle)
        .Num("roaming_bytes_per_minute", roaming)
        .Num("roams", static_cast<double>(roams))
        .Close();
    workers_.All("close");
    stopProcess(pid);
  }

 private:
  int maxSessions() const {
    int m = o_.state_sessions;
    for (int n : o_.sessions) m = std::max(m, n);
    return m;
  }

  const Options& o_;
  std::string dir_;
  Workers workers_;
};

int run(const Options& o) {
  background_off = o.quiet;
  const long fds = raiseDescriptorLimit();
  signal(SIGPIPE, SIG_IGN);
  char dir[] = "/tmp/scale-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) die("mkdtemp");
  Bench bench(o, dir);
  const Server servers[] = {{"ferrylink-proxy", Kind::kFerry, 1},
                            {"coturn-1-thread", Kind::kTurn, 1}};
  Json j;
  j.Open()
      .Str("benchmark", "scale")
      .Str("machine", machineText())
      .Str("date", utcDate())
      .Num("load_before", loadAverage())
      .Num("descriptor_limit", static_cast<double>(fds))
      .Num("payload_bytes", kPayload)
      .Num("seconds_per_phase", o.seconds)
      .Num("load_window", kLoadWindow);
  std::map<std::string, std::map<int, Point>> all;
  // Both servers at one count before the next count, so each ratio is
  // taken close together in time.
  for (int n : o.restart_only ? std::vector<int>{} : o.sessions) {
    for (const Server& s : servers) {
      std::fprintf(stderr, "scale: %d sessions, %s\n", n, s.name.c_str());
      all[s.name][n] = bench.Measure(s, n);
    }
  }
  j.Open("servers");
  for (const Server& s : servers) {
    j.Open(s.name);
    for (int n : o.sessions) {
      const Point& p = all[s.name][n];
      j.Open(std::to_string(n))
          .Num("p50_us", p.p50)
          .Num("p99_us", p.p99)
          .Num("probes", p.probes)
          .Num("probes_lost", p.probe_lost)
          .Num("cpu_us_per_datagram", p.cpu_us)
          .Num("datagrams", p.datagrams)
          .Num("load_lost", p.load_lost)
          .Num("server_busy", p.busy)
          .Num("rss_base_kb", p.rss_base_kb)
          .Num("rss_kb", p.rss_kb)
          .Num("rss_per_session_kb", p.rss_per_session_kb)
          .Close();
    }
    j.Close();
  }
  j.Close();
  const int largest = *std::max_element(o.sessions.begin(), o.sessions.end());
  if (!o.points_only) {
    std::fprintf(stderr, "scale: restart with %d sessions\n", largest);
    bench.Restart(servers[0], largest, j);
  }
  if (!o.restart_only && !o.points_only) {
    std::fprintf(stderr, "scale: state file writes at %d sessions\n",
                 o.state_sessions);
    bench.StateWrites(servers[0], o.state_sessions, j);
  }
  j.Num("load_after", loadAverage()).Close();
  std::ofstream(o.out) << j.text() << "\n";
  std::fprintf(stderr, "scale: wrote %s (server logs in %s)\n", o.out.c_str(),
               dir);
  return 0;
}

}  // namespace
}  // namespace ferrylink::bench

int main(int argc, char** argv) {
  ferrylink::bench::Options o;
  const char* usage =
      "usage: scale_bench --proxy PATH [--turnserver PATH] [--sessions "
      "100,1000,...] "
      "[--seconds S] [--state-sessions N] [--perf FILE] [--out FILE] [--quick] "
      "[--restart-only|--points-only] [--quiet]";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) ferrylink::bench::die("missing value for " + a);
      return argv[++i];
    };
    if (ferrylink::bench::commonOption(a, value, o)) {
      continue;
    } else if (a == "--state-sessions") {
      o.state_sessions = std::atoi(value().c_str());
    } else if (a == "--perf") {
      o.perf = value();
    } else if (a == "--restart-only") {
      o.restart_only = true;
    } else if (a == "--points-only") {
      o.points_only = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--quick") {
      o.sessions = {100, 1000, 10000};
      o.seconds = 2;
    } else {
      ferrylink::bench::die("unknown argument " + a);
    }
  }
  if (o.setup.proxy.empty() || o.sessions.empty()) ferrylink::bench::die(usage);
  return ferrylink::bench::run(o);
}
