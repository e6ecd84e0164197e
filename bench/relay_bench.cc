// The relay benchmark: plays the proxy server for the helper (ferrylink) and
// for the minimal relay, with the echo stand-in for mosh-server, and times
// them against a direct path to the echo server and socat as a plain UDP
// forwarder, in alternating rounds: round trips one at a time, throughput
// with 1, 8 and 64 datagrams in flight (loss, corruption, reordering),
// memory and threads after the handoff, idle wake-ups, and the foreground
// and detaching handoff times. Writes one JSON document.
//
//   relay_bench --ferrylink PATH --min-relay PATH --echo-dir DIR
//               [--socat PATH] [--out FILE] [--quick]
#include <poll.h>
#include <sys/prctl.h>
#include <sys/uio.h>

#include <optional>
#include <set>
#include <string_view>

#include "bench/bench_util.h"
#include "proto/ferrylink.h"

namespace ferrylink::bench {
namespace {

using proto::Request;
using proto::Response;

constexpr size_t kPayload = 1200;
constexpr uint16_t kClientPort = 60001;
constexpr char kWantLines[] = "MOSH IP 127.0.0.1\nMOSH CONNECT 60001 BenchEchoKey0123456789\n";

struct Options {
  std::string ferrylink, min_relay, echo_dir, socat = "socat", out = "relay.json";
  int rounds = 5, round_trips = 20000, handoffs = 10;
  double seconds = 1.5, idle_seconds = 20;
};

// The stand-in goes first on PATH, ours and so every child's: posix_spawnp
// searches the caller's PATH, not the one it passes on.
void putEchoFirstOnPath(const Options& o) {
  const char* path = getenv("PATH");
  setenv("PATH", (o.echo_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
}

std::set<pid_t> known;  // children already accounted for

// Children that appeared since the last call, by command name.
std::map<std::string, pid_t> newChildren() {
  std::map<std::string, pid_t> out;
  for (pid_t p : children()) {
    if (known.insert(p).second) out[comm(p)] = p;
  }
  return out;
}

// One way through to the echo server: the harness's socket, connected to
// the echo server (direct), to socat, or to the relay's socket (framed:
// the harness is its proxy server).
struct Path {
  std::string name;
  bool framed = false;
  int fd = -1;
  pid_t relay = 0, echo = 0;
  Memory memory;
  std::vector<std::pair<std::string, long>> by_mapping;  // private kB
  long switches = 0;
};

void sendPayload(const Path& p, const char* data, size_t n) {
  if (!p.framed) {
    send(p.fd, data, n, 0);
    return;
  }
  Response r;
  r.set_magic(proto::ProtocolMagic);
  r.set_type(Response::PROXY_DATA);
  r.set_message({data, n});
  char head[Response::kMaxHeaderSize];
  iovec iov[2] = {{head, r.SerializeHeaderTo(head)}, {const_cast<char*>(data), n}};
  // A send that fails shows as a datagram lost.
  if (writev(p.fd, iov, 2) < 0) return;
}

// One datagram without waiting; its payload, or nullopt when none is
// queued. A keepalive or anything that is not a data request is skipped.
std::optional<std::string_view> receivePayload(const Path& p, char* buf, size_t size) {
  for (;;) {
    ssize_t n = recv(p.fd, buf, size, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    std::string_view got(buf, static_cast<size_t>(n));
    if (!p.framed) return got;
    Request req;
    if (!req.ParseFromBytes(got) || req.magic() != proto::ProtocolMagic ||
        req.type() != Request::PROXY_DATA || !req.has_message()) {
      continue;
    }
    return req.message();
  }
}

bool waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

void drain(const Path& p) {
  char buf[4096];
  while (waitReadable(p.fd, 20) && receivePayload(p, buf, sizeof buf)) {
  }
}

// Payloads: an 8-byte sequence number, then a fixed pattern.
struct Payloads {
  char buf[kPayload];
  Payloads() {
    for (size_t i = 0; i < kPayload; ++i) buf[i] = static_cast<char>(i * 7 + 13);
  }
  const char* Make(uint64_t seq) {
    std::memcpy(buf, &seq, sizeof seq);
    return buf;
  }
  // The sequence number of an intact payload, or nullopt.
  std::optional<uint64_t> Check(std::string_view got) const {
    if (got.size() != kPayload || std::memcmp(got.data() + 8, buf + 8, kPayload - 8) != 0) {
      return std::nullopt;
    }
    uint64_t seq;
    std::memcpy(&seq, got.data(), sizeof seq);
    return seq;
  }
};

struct Latency {
  std::vector<double> us;
  long lost = 0;
};

Latency measureLatency(const Path& p, int count) {
  Payloads pl;
  Latency l;
  l.us.reserve(static_cast<size_t>(count));
  char buf[4096];
  drain(p);
  for (int i = 0; i < count; ++i) {
    int64_t t0 = nowNs();
    sendPayload(p, pl.Make(static_cast<uint64_t>(i)), kPayload);
    bool done = false;
    while (!done && waitReadable(p.fd, 100)) {
      while (std::optional<std::string_view> got = receivePayload(p, buf, sizeof buf)) {
        if (pl.Check(*got) == static_cast<uint64_t>(i)) done = true;
      }
    }
    if (!done) {
      ++l.lost;
      continue;
    }
    l.us.push_back(static_cast<double>(nowNs() - t0) / 1000.0);
  }
  return l;
}

struct Throughput {
  double rate = 0;  // round trips per second
  long sent = 0, lost = 0, corrupt = 0, reordered = 0, duplicates = 0, stalls = 0;
};

Throughput measureThroughput(const Path& p, int window, double seconds) {
  Payloads pl;
  Throughput t;
  std::vector<bool> seen;
  long got = 0, in_window = 0, inflight = 0;
  int64_t highest = -1;
  char buf[4096];
  drain(p);
  auto take = [&](std::string_view d) {
    std::optional<uint64_t> seq = pl.Check(d);
    if (!seq || *seq >= seen.size()) {
      ++t.corrupt;
      return;
    }
    if (seen[*seq]) {
      ++t.duplicates;
      return;
    }
    seen[*seq] = true;
    ++got;
    if (static_cast<int64_t>(*seq) < highest) ++t.reordered;
    highest = std::max(highest, static_cast<int64_t>(*seq));
    if (inflight > 0) --inflight;
  };
  const int64_t start = nowNs();
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  while (nowNs() < end) {
    for (; inflight < window; ++inflight) {
      sendPayload(p, pl.Make(seen.size()), kPayload);
      seen.push_back(false);
    }
    if (!waitReadable(p.fd, 20)) {
      // Nothing back for 20 ms: what is out counts as lost unless it
      // still arrives; refill the window.
      ++t.stalls;
      inflight = 0;
      continue;
    }
    while (std::optional<std::string_view> d = receivePayload(p, buf, sizeof buf)) take(*d);
  }
  in_window = got;
  const double elapsed = static_cast<double>(nowNs() - start) / 1e9;
  while (waitReadable(p.fd, 100)) {
    while (std::optional<std::string_view> d = receivePayload(p, buf, sizeof buf)) take(*d);
  }
  t.sent = static_cast<long>(seen.size());
  t.lost = t.sent - got;
  t.rate = static_cast<double>(in_window) / elapsed;
  return t;
}

// Launches the echo stand-in by itself on a free port: its port and daemon.
uint16_t launchEcho(pid_t* daemon, double* ms) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) die("pipe");
  int64_t t0 = nowNs();
  pid_t pid = spawn({"mosh-server", "new", "-p", "0"}, out[1], -1);
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  if (ms != nullptr) *ms = static_cast<double>(nowNs() - t0) / 1e6;
  unsigned port = 0;
  if (std::sscanf(text.c_str(), "MOSH CONNECT %u", &port) != 1) die("echo stand-in: " + text);
  known.insert(pid);
  *daemon = newChildren()["mosh-server"];
  return static_cast<uint16_t>(port);
}

struct Launched {
  pid_t relay = 0, echo = 0;
  int proxy = -1;  // connected to the relay once it asked for a session
  double handoff_ms = 0, request_ms = 0;
};

// Answers the NEW_SESSION request on `proxy`; false for anything else.
bool answerNewSession(int proxy, int64_t t0, Launched* l) {
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(proxy, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  Request req;
  if (n < 0 || !req.ParseFromBytes({buf, static_cast<size_t>(n)}) ||
      req.type() != Request::NEW_SESSION) {
    return false;
  }
  l->request_ms = static_cast<double>(nowNs() - t0) / 1e6;
  proto::NewSessionResponse s;
  s.mutable_client_addr()->set_host("127.0.0.1");
  s.mutable_client_addr()->set_port(kClientPort);
  Response r;
  r.set_magic(proto::ProtocolMagic);
  r.set_type(Response::NEW_SESSION);
  const std::string msg = s.SerializeAsString();
  r.set_message(msg);
  const std::string wire = r.SerializeAsString();
  sendto(proxy, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  connectTo(proxy, from);
  return true;
}

// Starts a relay as mosh's ssh would and serves its session request; done
// when its standard output and error have ended (and, detaching, the
// process the caller started has exited).
Launched launchRelay(const std::string& program, bool detach) {
  Launched l;
  l.proxy = boundUdp();
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) die("pipe");
  std::vector<std::string> args = {program, "-server=127.0.0.1:" + std::to_string(localPort(l.proxy))};
  if (!detach) args.push_back("-detach=false");
  const int64_t t0 = nowNs();
  pid_t pid = spawn(args, out[1], err[1]);
  known.insert(pid);
  close(out[1]);
  close(err[1]);
  std::string text, errors;
  bool asked = false;
  const int64_t deadline = t0 + 10'000'000'000LL;
  for (int open = 2; open > 0 && nowNs() < deadline;) {
    pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {l.proxy, POLLIN, 0}};
    if (poll(p, 3, 100) <= 0) continue;
    if (p[2].revents != 0) asked = answerNewSession(l.proxy, t0, &l) || asked;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? text : errors).append(buf, static_cast<size_t>(n));
        continue;
      }
      close(p[i].fd);
      (i == 0 ? out[0] : err[0]) = -1;
      --open;
    }
  }
  if (detach) waitpid(pid, nullptr, 0);
  l.handoff_ms = static_cast<double>(nowNs() - t0) / 1e6;
  if (!asked || text != kWantLines || !errors.empty()) {
    die(program + ": handoff failed: stdout \"" + text + "\" stderr \"" + errors + "\"");
  }
  // Detaching, the session runs in a descendant that is now our child.
  l.relay = pid;
  for (auto& [name, child] : newChildren()) {
    if (name == "mosh-server") {
      l.echo = child;
    } else if (detach) {
      l.relay = child;
    }
  }
  return l;
}

void endLaunch(Launched& l) {
  stopProcess(l.relay);
  stopProcess(l.echo);
  close(l.proxy);
}

std::vector<Path> openPaths(const Options& o) {
  std::vector<Path> paths(4);
  paths[0].name = "direct";
  uint16_t port = launchEcho(&paths[0].echo, nullptr);
  paths[0].fd = boundUdp();
  connectTo(paths[0].fd, loopback(port));

  paths[1].name = "socat";
  port = launchEcho(&paths[1].echo, nullptr);
  uint16_t listen = freeUdpPort();
  paths[1].relay = spawn({o.socat, "UDP4-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1",
                          "UDP4:127.0.0.1:" + std::to_string(port)}, -1, -1);
  known.insert(paths[1].relay);
  paths[1].fd = boundUdp();
  connectTo(paths[1].fd, loopback(listen));
  Payloads pl;
  char buf[4096];
  bool up = false;
  // Refused until socat listens; it then connects to our first datagram.
  for (int i = 0; i < 200 && !up; ++i) {
    sendPayload(paths[1], pl.Make(0), kPayload);
    up = waitReadable(paths[1].fd, 20) && receivePayload(paths[1], buf, sizeof buf);
    if (!up) usleep(10000);
  }
  if (!up) die("socat does not forward");
  usleep(100000);
  paths[1].memory = memoryOf(paths[1].relay);

  const std::string programs[2] = {o.min_relay, o.ferrylink};
  for (int i = 0; i < 2; ++i) {
    Path& p = paths[2 + static_cast<size_t>(i)];
    p.name = i == 0 ? "min_relay" : "ferrylink";
    p.framed = true;
    Launched l = launchRelay(programs[i], true);
    p.fd = l.proxy;
    p.relay = l.relay;
    p.echo = l.echo;
    usleep(100000);
    p.memory = memoryOf(p.relay);
    p.by_mapping = privateByMapping(p.relay);
  }
  return paths;
}

void writeMemory(Json& j, const std::string& key, const Memory& m) {
  j.Open(key).Num("rss_kb", static_cast<double>(m.rss_kb)).Num("pss_kb", static_cast<double>(m.pss_kb))
      .Num("uss_kb", static_cast<double>(m.uss_kb))
      .Num("private_dirty_kb", static_cast<double>(m.private_dirty_kb))
      .Num("threads", static_cast<double>(m.threads)).Close();
}

int run(const Options& o) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  putEchoFirstOnPath(o);
  signal(SIGPIPE, SIG_IGN);
  Json j;
  j.Open().Str("benchmark", "relay").Str("machine", machineText()).Str("date", utcDate())
      .Num("load_before", loadAverage()).Num("payload_bytes", kPayload)
      .Num("rounds", o.rounds).Num("round_trips_per_round", o.round_trips)
      .Num("seconds_per_throughput_round", o.seconds);
  std::vector<Path> paths = openPaths(o);
  const int windows[3] = {1, 8, 64};
  std::map<std::string, std::vector<double>> all_us, p50, p99, rate[3];
  std::map<std::string, Throughput> sums[3];
  std::map<std::string, long> lat_lost;
  for (int r = 0; r < o.rounds; ++r) {
    std::fprintf(stderr, "relay: round %d of %d\n", r + 1, o.rounds);
    for (size_t k = 0; k < paths.size(); ++k) {
      const Path& p = paths[(k + static_cast<size_t>(r)) % paths.size()];
      Latency l = measureLatency(p, o.round_trips);
      lat_lost[p.name] += l.lost;
      all_us[p.name].insert(all_us[p.name].end(), l.us.begin(), l.us.end());
      p50[p.name].push_back(quantile(l.us, 0.5));
      p99[p.name].push_back(quantile(l.us, 0.99));
    }
    for (int w = 0; w < 3; ++w) {
      for (size_t k = 0; k < paths.size(); ++k) {
        const Path& p = paths[(k + static_cast<size_t>(r)) % paths.size()];
        Throughput t = measureThroughput(p, windows[w], o.seconds);
        rate[w][p.name].push_back(t.rate);
        Throughput& s = sums[w][p.name];
        s.sent += t.sent, s.lost += t.lost, s.corrupt += t.corrupt;
        s.reordered += t.reordered, s.duplicates += t.duplicates, s.stalls += t.stalls;
      }
    }
  }
  // Idle wake-ups, counted while the handoffs are timed: those touch
  // other processes only.
  for (Path& p : paths) p.switches = p.relay != 0 ? contextSwitches(p.relay) : 0;
  const int64_t idle_start = nowNs();

  std::fprintf(stderr, "relay: handoffs\n");
  std::map<std::string, std::vector<double>> handoff, request;
  std::vector<double> stand_in;
  const std::string names[2] = {"min_relay", "ferrylink"};
  const std::string programs[2] = {o.min_relay, o.ferrylink};
  for (int r = 0; r < o.handoffs; ++r) {
    for (int k = 0; k < 2; ++k) {
      int i = (k + r) % 2;
      for (bool detach : {false, true}) {
        Launched l = launchRelay(programs[i], detach);
        const std::string key = names[i] + (detach ? "_detach" : "_foreground");
        handoff[key].push_back(l.handoff_ms);
        request[key].push_back(l.request_ms);
        endLaunch(l);
      }
    }
    pid_t daemon;
    double ms;
    launchEcho(&daemon, &ms);
    stand_in.push_back(ms);
    stopProcess(daemon);
  }
  while (nowNs() - idle_start < static_cast<int64_t>(o.idle_seconds * 1e9)) usleep(100000);
  const double idle = static_cast<double>(nowNs() - idle_start) / 1e9;

  j.Open("paths");
  for (Path& p : paths) {
    j.Open(p.name).Str("relay_command", comm(p.relay));
    std::vector<double>& us = all_us[p.name];
    j.Open("latency").Num("p50_us", median(p50[p.name])).Num("p99_us", median(p99[p.name]))
        .Nums("rounds_p50_us", p50[p.name]).Nums("rounds_p99_us", p99[p.name])
        .Num("round_trips", static_cast<double>(us.size())).Num("lost", static_cast<double>(lat_lost[p.name]))
        .Nums("quantiles_us", quantiles(us)).Close();
    j.Open("throughput");
    for (int w = 0; w < 3; ++w) {
      const Throughput& s = sums[w][p.name];
      j.Open(std::to_string(windows[w])).Num("round_trips_per_s", median(rate[w][p.name]))
          .Nums("rounds", rate[w][p.name]).Num("sent", static_cast<double>(s.sent))
          .Num("lost", static_cast<double>(s.lost)).Num("corrupt", static_cast<double>(s.corrupt))
          .Num("reordered", static_cast<double>(s.reordered))
          .Num("duplicates", static_cast<double>(s.duplicates))
          .Num("stalls", static_cast<double>(s.stalls)).Close();
    }
    j.Close();
    if (p.relay != 0) {
      writeMemory(j, "memory_after_handoff", p.memory);
      writeMemory(j, "memory_at_end", memoryOf(p.relay));
      j.Open("private_kb_by_mapping");
      for (size_t i = 0; i < p.by_mapping.size() && i < 12; ++i) {
        j.Num(p.by_mapping[i].first, static_cast<double>(p.by_mapping[i].second));
      }
      j.Close();
      j.Num("idle_wakeups_per_s", static_cast<double>(contextSwitches(p.relay) - p.switches) / idle)
          .Num("idle_seconds", idle);
    }
    j.Close();
  }
  j.Close();
  j.Open("handoff_ms");
  for (auto& [key, v] : handoff) {
    j.Open(key).Num("median", median(v)).Nums("rounds", v)
        .Num("request_median", median(request[key])).Close();
  }
  j.Open("stand_in_alone").Num("median", median(stand_in)).Nums("rounds", stand_in).Close();
  j.Close();
  j.Num("load_after", loadAverage()).Close();
  for (Path& p : paths) {
    stopProcess(p.relay);
    stopProcess(p.echo);
  }
  std::ofstream(o.out) << j.text() << "\n";
  std::fprintf(stderr, "relay: wrote %s\n", o.out.c_str());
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
    if (a == "--ferrylink") o.ferrylink = value();
    else if (a == "--min-relay") o.min_relay = value();
    else if (a == "--echo-dir") o.echo_dir = value();
    else if (a == "--socat") o.socat = value();
    else if (a == "--out") o.out = value();
    else if (a == "--quick") o.rounds = 3, o.round_trips = 5000, o.handoffs = 3, o.seconds = 1, o.idle_seconds = 10;
    else ferrylink::bench::die("unknown argument " + a);
  }
  if (o.ferrylink.empty() || o.min_relay.empty() || o.echo_dir.empty()) {
    ferrylink::bench::die("usage: relay_bench --ferrylink PATH --min-relay PATH --echo-dir DIR [--socat PATH] [--out FILE] [--quick]");
  }
  return ferrylink::bench::run(o);
}
