// The proxy benchmark: one load generator for ferrylink-proxy (with one
// event loop and with -threads 2) and for coturn (a TURN relay: Allocate,
// ChannelBind, then ChannelData, no auth). Each of N sessions has a client
// socket, which plays the Mosh client and sends raw datagrams to the session's
// client-facing address, and a session end, which plays the helper (or the TURN
// client) and echoes what the server hands it. All sockets share one epoll set,
// and both servers are timed the same way: one datagram in flight per session
// (latency, loss), then eight (throughput, loss, the server's CPU time), and
// the server's RSS per session. Servers start fresh for every measurement and
// are stopped by PID. Writes one JSON document.
//
//   proxy_bench --proxy PATH [--turnserver PATH] [--sessions 1,100,1000]
//               [--rounds N] [--seconds S] [--servers NAME,...] [--out FILE]
//               [--quick]
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/uio.h>

#include "bench/servers.h"

namespace ferrylink::bench {
namespace {

using proto::Request;
using proto::Response;

constexpr size_t kPayload = 1200;
constexpr uint16_t kProxyPorts[2] = {47000, 48499};  // client-facing, ferrylink-proxy
constexpr uint16_t kRelayPorts[2] = {49000, 50499};  // relayed addresses, coturn

struct Options {
  Setup setup;
  std::string out = "proxy.json";
  std::vector<int> sessions = {1, 100, 1000};
  std::vector<std::string> only;  // server names; empty: all
  int rounds = 3;
  double seconds = 3;
  // The session end plays the helper of this release, which returns its
  // session's secret and names the source of each datagram it answers;
  // with --older-helper, one that does neither.
  bool older_helper = false;
};

struct Session : Endpoints {
  uint32_t id = 0, next = 0;
  int inflight = 0;
  int64_t last = 0;  // the last send or receive
  std::vector<bool> seen;
};

// ---- traffic ------------------------------------------------------------

struct Phase {
  double rate = 0;  // round trips per second
  long sent = 0, received = 0, lost = 0, corrupt = 0, reordered = 0, stalls = 0;
  double cpu_s = 0, busy = 0, generator_busy = 0;  // CPU s; fractions of a core
  std::vector<double> us;
};

class Traffic {
 public:
  Traffic(Kind kind, std::vector<Session>& ss) : kind_(kind), ss_(ss) {
    for (size_t i = 0; i < kPayload; ++i) pattern_[i] = static_cast<char>(i * 7 + 13);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < ss.size(); ++i) {
      for (int end = 0; end < 2; ++end) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i * 2 + static_cast<uint64_t>(end);
        epoll_ctl(epoll_, EPOLL_CTL_ADD, end ? ss[i].end : ss[i].client, &ev);
      }
    }
  }
  ~Traffic() { close(epoll_); }

  Phase Run(int window, double seconds, pid_t server) {
    p_ = Phase();
    window_ = window;
    for (Session& s : ss_) {
      s.inflight = 0;
      s.next = 0;
      s.seen.clear();
    }
    const double cpu0 = cpuSeconds(server), own0 = cpuSeconds(getpid());
    const int64_t start = nowNs(), end = start + static_cast<int64_t>(seconds * 1e9);
    running_ = true;
    for (Session& s : ss_) Fill(s, start);
    long in_window = 0;
    int64_t quiet_until = 0;
    for (;;) {
      int64_t now = nowNs();
      if (running_ && now >= end) {
        running_ = false;
        in_window = p_.received;
        quiet_until = now + 300'000'000;
      }
      if (!running_ && now >= quiet_until) break;
      Wait(now);
    }
    p_.cpu_s = cpuSeconds(server) - cpu0;
    const double wall = static_cast<double>(nowNs() - start) / 1e9;
    p_.busy = p_.cpu_s / wall;
    p_.generator_busy = (cpuSeconds(getpid()) - own0) / wall;
    p_.rate = static_cast<double>(in_window) / seconds;
    for (Session& s : ss_) p_.sent += s.next;
    p_.lost = p_.sent - p_.received;
    return p_;
  }

 private:
  void Fill(Session& s, int64_t now) {
    for (; running_ && s.inflight < window_; ++s.inflight) {
      char* b = pattern_;
      // A Mosh nonce first (client to server, the datagram's number), which
      // the proxy's roaming check reads; then the benchmark's own fields.
      for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(uint64_t{s.next} >> (56 - 8 * i));
      std::memcpy(b + 8, &s.id, 4);
      std::memcpy(b + 12, &s.next, 4);
      std::memcpy(b + 16, &now, 8);
      send(s.client, b, kPayload, MSG_DONTWAIT);
      s.seen.push_back(false);
      ++s.next;
    }
    s.last = now;
  }

  void Wait(int64_t now) {
    epoll_event ev[256];
    int n = epoll_wait(epoll_, ev, 256, 10);
    now = nowNs();
    for (int i = 0; i < n; ++i) {
      Session& s = ss_[ev[i].data.u64 / 2];
      if (ev[i].data.u64 % 2 == 1) {
        Echo(s);
      } else {
        Receive(s, now);
      }
    }
    if (now - last_check_ < 20'000'000) return;
    last_check_ = now;
    // Nothing back for 200 ms: what is out counts as lost unless it still
    // arrives; refill the window.
    for (Session& s : ss_) {
      if (s.inflight > 0 && now - s.last > 200'000'000) {
        ++p_.stalls;
        s.inflight = 0;
        Fill(s, now);
      }
    }
  }

  void Echo(Session& s) {
    char buf[4096];
    for (int k = 0; k < 64; ++k) {
      ssize_t n = recv(s.end, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return;
      std::string_view got(buf, static_cast<size_t>(n));
      if (kind_ == Kind::kFerry) {
        Response r;
        if (!r.ParseFromBytes(got) || r.type() != Response::PROXY_DATA) continue;
        Request q;
        q.set_magic(proto::ProtocolMagic);
        q.set_type(Request::PROXY_DATA);
        q.set_message(r.message());
        if (r.has_source() && s.secret != 0) {
          q.set_source(r.source());
          q.set_secret(s.secret);
        }
        char head[Request::kMaxHeaderSize];
        char tail[Request::kMaxTrailerSize];
        iovec iov[3] = {
            {head, q.SerializeHeaderTo(head)},
            {const_cast<char*>(r.message().data()), r.message().size()},
            {tail, q.SerializeTrailerTo(tail)}};
        if (writev(s.end, iov, 3) < 0) continue;  // shows as a datagram lost
      } else {
        // ChannelData: channel, length, data; sent back as it came.
        if (got.size() < 4 || get16(buf) != kChannel) continue;
        size_t len = std::min<size_t>(get16(buf + 2), got.size() - 4);
        send(s.end, buf, 4 + len, 0);
      }
    }
  }

  void Receive(Session& s, int64_t now) {
    char buf[4096];
    for (int k = 0; k < 64; ++k) {
      ssize_t n = recv(s.client, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      uint32_t id, seq;
      int64_t sent;
      std::memcpy(&id, buf + 8, 4);
      std::memcpy(&seq, buf + 12, 4);
      std::memcpy(&sent, buf + 16, 8);
      if (n != static_cast<ssize_t>(kPayload) || id != s.id || seq >= s.seen.size() ||
          std::memcmp(buf + 24, pattern_ + 24, kPayload - 24) != 0) {
        ++p_.corrupt;
        continue;
      }
      if (s.seen[seq]) continue;
      s.seen[seq] = true;
      ++p_.received;
      if (seq + 1 < s.next && s.seen.size() > seq + 1 && s.seen[seq + 1]) ++p_.reordered;
      if (running_) p_.us.push_back(static_cast<double>(now - sent) / 1000.0);
      if (s.inflight > 0) --s.inflight;
    }
    Fill(s, now);
  }

  Kind kind_;
  std::vector<Session>& ss_;
  int epoll_;
  int window_ = 1;
  bool running_ = false;
  int64_t last_check_ = 0;
  Phase p_;
  char pattern_[kPayload];
};

struct Measured {
  Phase one, eight;
  double rss_base_kb = 0, rss_open_kb = 0, rss_end_kb = 0, threads = 0;
};

Measured measure(const Options& o, const Server& server, int n, const std::string& dir) {
  const uint16_t port = freeUdpPort();
  Setup setup = o.setup;
  const uint16_t* range =
      server.kind == Kind::kFerry ? kProxyPorts : kRelayPorts;
  std::copy(range, range + 2, setup.ports);
  const pid_t pid =
      startServer(setup, server, port, dir + "/" + server.name + ".log");
  waitReady(server.kind, port);
  Measured m;
  usleep(200000);
  m.rss_base_kb = static_cast<double>(memoryOf(pid).rss_kb);
  std::vector<Session> ss;
  for (const Endpoints& e : openSessions(server.kind, port, n)) {
    ss.emplace_back();
    static_cast<Endpoints&>(ss.back()) = e;
    ss.back().id = static_cast<uint32_t>(ss.size() - 1);
    if (o.older_helper) ss.back().secret = 0;
    // The helper's announce: the session is its to name from now on.
    if (ss.back().secret != 0) {
      Request a;
      a.set_magic(proto::ProtocolMagic);
      a.set_type(Request::PROXY_DATA);
      a.set_secret(ss.back().secret);
      const std::string wire = a.SerializeAsString();
      send(ss.back().end, wire.data(), wire.size(), 0);
    }
  }
  usleep(200000);
  m.rss_open_kb = static_cast<double>(memoryOf(pid).rss_kb);
  {
    Traffic t(server.kind, ss);
    m.one = t.Run(1, o.seconds, pid);
    m.eight = t.Run(8, o.seconds, pid);
  }
  Memory end = memoryOf(pid);
  m.rss_end_kb = static_cast<double>(end.rss_kb);
  m.threads = static_cast<double>(end.threads);
  stopProcess(pid);
  for (Session& s : ss) {
    close(s.client);
    close(s.end);
  }
  return m;
}

int run(const Options& o) {
  raiseDescriptorLimit();
  signal(SIGPIPE, SIG_IGN);
  char dir[] = "/tmp/proxy-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) die("mkdtemp");
  std::vector<Server> servers;
  for (const Server& s : {Server{"ferrylink-proxy", Kind::kFerry, 0},
                          Server{"ferrylink-proxy-2-threads", Kind::kFerry, 2},
                          Server{"coturn-1-thread", Kind::kTurn, 1},
                          Server{"coturn-default", Kind::kTurn, 0}}) {
    if (o.only.empty() || std::find(o.only.begin(), o.only.end(), s.name) != o.only.end()) {
      servers.push_back(s);
    }
  }
  if (servers.empty())
    die("no such server; they are ferrylink-proxy, ferrylink-proxy-2-threads, "
        "coturn-1-thread, coturn-default");
  Json j;
  j.Open().Str("benchmark", "proxy").Str("machine", machineText()).Str("date", utcDate())
      .Num("load_before", loadAverage()).Num("payload_bytes", kPayload)
      .Num("rounds", o.rounds).Num("seconds_per_phase", o.seconds);
  // [server][sessions] -> one Measured per round
  std::map<std::string, std::map<int, std::vector<Measured>>> all;
  for (int r = 0; r < o.rounds; ++r) {
    for (int n : o.sessions) {
      for (size_t k = 0; k < servers.size(); ++k) {
        const Server& s = servers[(k + static_cast<size_t>(r)) % servers.size()];
        std::fprintf(stderr, "proxy: round %d of %d, %d sessions, %s\n", r + 1, o.rounds, n,
                     s.name.c_str());
        all[s.name][n].push_back(measure(o, s, n, dir));
      }
    }
  }
  j.Open("servers");
  for (const Server& s : servers) {
    j.Open(s.name);
    for (int n : o.sessions) {
      const std::vector<Measured>& ms = all[s.name][n];
      std::vector<double> p50, p99, rate1, rate8, cpu, rss, us, busy, gen_busy;
      long lost1 = 0, lost8 = 0, corrupt = 0, reordered = 0, sent1 = 0, sent8 = 0, stalls = 0;
      for (const Measured& m : ms) {
        std::vector<double> v = m.one.us;
        p50.push_back(quantile(v, 0.5));
        p99.push_back(quantile(v, 0.99));
        rate1.push_back(m.one.rate);
        rate8.push_back(m.eight.rate);
        busy.push_back(m.eight.busy);
        gen_busy.push_back(m.eight.generator_busy);
        // Each round trip is two datagrams through the server.
        cpu.push_back(m.eight.cpu_s / (2.0 * static_cast<double>(m.eight.received) / 1e6));
        rss.push_back((m.rss_end_kb - m.rss_base_kb) / n);
        us.insert(us.end(), m.one.us.begin(), m.one.us.end());
        lost1 += m.one.lost, lost8 += m.eight.lost, sent1 += m.one.sent, sent8 += m.eight.sent;
        corrupt += m.one.corrupt + m.eight.corrupt;
        reordered += m.one.reordered + m.eight.reordered;
        stalls += m.one.stalls + m.eight.stalls;
      }
      j.Open(std::to_string(n)).Num("p50_us", median(p50)).Num("p99_us", median(p99))
          .Num("rate_1_in_flight", median(rate1)).Num("rate_8_in_flight", median(rate8))
          .Num("cpu_s_per_million_datagrams", median(cpu))
          .Num("rss_per_session_kb", median(rss)).Num("rss_base_kb", ms.back().rss_base_kb)
          .Num("rss_open_kb", ms.back().rss_open_kb).Num("rss_end_kb", ms.back().rss_end_kb)
          .Num("threads", ms.back().threads)
          .Num("sent_1_in_flight", static_cast<double>(sent1)).Num("lost_1_in_flight", static_cast<double>(lost1))
          .Num("sent_8_in_flight", static_cast<double>(sent8)).Num("lost_8_in_flight", static_cast<double>(lost8))
          .Num("corrupt", static_cast<double>(corrupt)).Num("reordered", static_cast<double>(reordered))
          .Num("stalls", static_cast<double>(stalls))
          .Num("server_busy_8_in_flight", median(busy))
          .Num("generator_busy_8_in_flight", median(gen_busy))
          .Nums("rounds_rate_8_in_flight", rate8).Nums("rounds_p50_us", p50)
          .Nums("rounds_cpu", cpu).Nums("quantiles_us", quantiles(us)).Close();
    }
    j.Close();
  }
  j.Close();
  j.Num("load_after", loadAverage()).Close();
  std::ofstream(o.out) << j.text() << "\n";
  std::fprintf(stderr, "proxy: wrote %s (server logs in %s)\n", o.out.c_str(), dir);
  return 0;
}

}  // namespace
}  // namespace ferrylink::bench

int main(int argc, char** argv) {
  ferrylink::bench::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) ferrylink::bench::die("missing value for " + a);
      return argv[++i];
    };
    if (ferrylink::bench::commonOption(a, value, o)) {
      continue;
    } else if (a == "--rounds") {
      o.rounds = std::atoi(value().c_str());
    } else if (a == "--servers") {
      std::istringstream in(value());
      for (std::string n; std::getline(in, n, ',');) o.only.push_back(n);
    } else if (a == "--quick") {
      o.rounds = 1;
      o.seconds = 1;
    } else if (a == "--older-helper") {
      o.older_helper = true;
    } else {
      ferrylink::bench::die("unknown argument " + a);
    }
  }
  if (o.setup.proxy.empty())
    ferrylink::bench::die(
        "usage: proxy_bench --proxy PATH [--turnserver PATH] [--sessions "
        "1,100,1000] [--rounds N] [--seconds S] [--servers NAME,...] [--out "
        "FILE] [--quick] [--older-helper]");
  return ferrylink::bench::run(o);
}
