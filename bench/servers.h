// What the proxy and scale benchmarks share about the servers they measure:
// starting ferrylink-proxy or coturn on loopback, opening sessions through
// either (NEW_SESSION; or Allocate and ChannelBind), and waiting until a
// server answers.
#pragma once

#include <poll.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "bench/bench_util.h"
#include "bench/turn.h"
#include "proto/ferrylink.h"

namespace ferrylink::bench {

enum class Kind { kFerry, kTurn };

struct Server {
  std::string name;
  Kind kind;
  int threads;  // coturn's --relay-threads, the proxy's -threads; 0: not given
};

// How a server is started: its programs, its range of client ports
// (ferrylink-proxy) or relayed ports (coturn), and what else the proxy gets.
struct Setup {
  std::string proxy, turnserver = "turnserver";
  uint16_t ports[2] = {47000, 48499};
  int max_sessions = 2000;
  std::vector<std::string> proxy_args;
};

// A NEW_SESSION request, written out.
inline const std::string kNewSession("\x08\x92\x21\x10\x00", 5);

inline pid_t startServer(const Setup& o, const Server& s, uint16_t port,
                         const std::string& log) {
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::string range =
      std::to_string(o.ports[0]) + "-" + std::to_string(o.ports[1]);
  std::vector<std::string> args;
  if (s.kind == Kind::kFerry) {
    args = {o.proxy, "-listen", "127.0.0.1:" + std::to_string(port), "-ports",
            range, "-max-sessions", std::to_string(o.max_sessions),
            "-max-sessions-per-host", std::to_string(o.max_sessions),
            "-session-timeout", "10m",
            // Every session comes from loopback: no rate limit here, and
            // a session may carry more than an interactive one would.
            "-rate-limit", "1000000", "-rate-limit-burst", "1000000",
            "-session-rate", "0",
            "-threads", std::to_string(std::max(1, s.threads))};
    args.insert(args.end(), o.proxy_args.begin(), o.proxy_args.end());
  } else {
    args = {o.turnserver,
            "-n",
            "--no-auth",
            "--listening-ip",
            "127.0.0.1",
            "--relay-ip",
            "127.0.0.1",
            "--listening-port",
            std::to_string(port),
            "--min-port",
            std::to_string(o.ports[0]),
            "--max-port",
            std::to_string(o.ports[1]),
            "--no-tls",
            "--no-dtls",
            "--no-cli",
            "--allow-loopback-peers",
            "--no-stdout-log",
            "--log-file",
            log + ".turn",
            "--pidfile",
            log + ".pid",
            "--userdb",
            log + ".db"};
    if (s.threads > 0) {
      args.push_back("--relay-threads");
      args.push_back(std::to_string(s.threads));
    }
  }
  pid_t pid = spawn(args, fd, fd);
  close(fd);
  return pid;
}

// The sockets of one session: the client socket, which plays the Mosh
// client, and the session end, which plays the helper (or the TURN client).
struct Endpoints {
  int client = -1, end = -1;
  sockaddr_in target{};  // where the client sends
  uint64_t secret = 0;   // ferrylink-proxy's NEW_SESSION answer's, if any
};

// Sends request(i) for every session not done yet, 64 at a time, and reads
// replies into reply(i, bytes) (true: done); retries what got no answer.
inline void transactAll(
    std::vector<Endpoints>& ss,
    const std::function<std::string(size_t)>& request,
    const std::function<bool(size_t, std::string_view)>& reply) {
  std::vector<size_t> pending(ss.size());
  for (size_t i = 0; i < ss.size(); ++i) pending[i] = i;
  for (int attempt = 0; attempt < 30 && !pending.empty(); ++attempt) {
    std::vector<size_t> left;
    for (size_t c = 0; c < pending.size(); c += 64) {
      std::vector<size_t> chunk(pending.begin() + static_cast<long>(c),
                                pending.begin() + static_cast<long>(std::min(
                                                      c + 64, pending.size())));
      for (size_t i : chunk) {
        std::string m = request(i);
        send(ss[i].end, m.data(), m.size(), 0);
      }
      std::vector<bool> done(chunk.size());
      size_t count = 0;
      const int64_t until = nowNs() + 300'000'000;
      while (count < chunk.size() && nowNs() < until) {
        std::vector<pollfd> p;
        for (size_t k = 0; k < chunk.size(); ++k)
          p.push_back({ss[chunk[k]].end, POLLIN, 0});
        if (poll(p.data(), p.size(), 50) <= 0) continue;
        for (size_t k = 0; k < chunk.size(); ++k) {
          if (p[k].revents == 0) continue;
          char buf[4096];
          ssize_t n = recv(p[k].fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0 && !done[k] &&
              reply(chunk[k], {buf, static_cast<size_t>(n)})) {
            done[k] = true;
            ++count;
          }
        }
      }
      for (size_t k = 0; k < chunk.size(); ++k) {
        if (!done[k]) left.push_back(chunk[k]);
      }
    }
    pending = left;
  }
  if (!pending.empty())
    die(std::to_string(pending.size()) + " sessions could not be set up");
}

// Opens n sessions through the server on `port`, their client sockets
// bound to `client_ip` and their session ends to `end_ip` (host order).
inline std::vector<Endpoints> openSessions(Kind kind, uint16_t port, int n,
                                           uint32_t client_ip = INADDR_LOOPBACK,
                                           uint32_t end_ip = INADDR_LOOPBACK) {
  std::vector<Endpoints> ss(static_cast<size_t>(n));
  for (Endpoints& s : ss) {
    s.client = boundUdp(0, SOCK_NONBLOCK, client_ip);
    s.end = boundUdp(0, SOCK_NONBLOCK, end_ip);
    connectTo(s.end, loopback(port));
  }
  if (kind == Kind::kFerry) {
    transactAll(
        ss, [&](size_t) { return kNewSession; },
        [&](size_t i, std::string_view m) {
          proto::Response r;
          proto::NewSessionResponse s;
          if (!r.ParseFromBytes(m) ||
              r.type() != proto::Response::NEW_SESSION ||
              !s.ParseFromBytes(r.message())) {
            return false;
          }
          ss[i].target =
              loopback(static_cast<uint16_t>(s.client_addr().port()));
          ss[i].secret = s.secret();
          return true;
        });
  } else {
    std::string transport = attr(0x0019, std::string("\x11\0\0\0", 4));
    transactAll(
        ss,
        [&](size_t i) {
          return stunRequest(0x0003, static_cast<uint32_t>(i), transport);
        },
        [&](size_t i, std::string_view m) {
          return relayedAddress(m, &ss[i].target);
        });
    transactAll(
        ss,
        [&](size_t i) {
          std::string channel;
          put16(channel, kChannel);
          put16(channel, 0);
          sockaddr_in peer = loopback(localPort(ss[i].client), client_ip);
          return stunRequest(
              0x0009, static_cast<uint32_t>(i),
              attr(0x000C, channel) + attr(0x0012, xorAddress(peer)));
        },
        [&](size_t, std::string_view m) {
          return m.size() >= 20 && get16(m.data()) == 0x0109;
        });
  }
  for (Endpoints& s : ss) connectTo(s.client, s.target);
  return ss;
}

// Waits until the server answers, for at most `limit_ms`: a throwaway
// session (ferrylink-proxy) or a STUN Binding request (coturn). Returns
// the milliseconds it took, or -1.
inline double awaitAnswer(Kind kind, uint16_t port, int limit_ms = 10000) {
  const int64_t start = nowNs();
  int fd = boundUdp();
  connectTo(fd, loopback(port));
  const std::string probe =
      kind == Kind::kFerry ? kNewSession : stunRequest(0x0001, 0xffffffff, "");
  while (nowNs() - start < int64_t{limit_ms} * 1'000'000) {
    send(fd, probe.data(), probe.size(), 0);
    pollfd p{fd, POLLIN, 0};
    char buf[2048];
    if (poll(&p, 1, 5) == 1 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      close(fd);
      return static_cast<double>(nowNs() - start) / 1e6;
    }
  }
  close(fd);
  return -1;
}

inline void waitReady(Kind kind, uint16_t port) {
  if (awaitAnswer(kind, port) < 0)
    die("server on port " + std::to_string(port) + " does not answer");
}

// The options both benchmarks take: --proxy, --turnserver, --out,
// --seconds and --sessions (a comma-separated list). True when `a` was one
// of them; `value` takes the argument after it.
template <class Options>
bool commonOption(const std::string& a,
                  const std::function<std::string()>& value, Options& o) {
  if (a == "--proxy") {
    o.setup.proxy = value();
  } else if (a == "--turnserver") {
    o.setup.turnserver = value();
  } else if (a == "--out") {
    o.out = value();
  } else if (a == "--seconds") {
    o.seconds = std::atof(value().c_str());
  } else if (a == "--sessions") {
    o.sessions.clear();
    std::istringstream in(value());
    for (std::string n; std::getline(in, n, ',');)
      o.sessions.push_back(std::atoi(n.c_str()));
  } else {
    return false;
  }
  return true;
}

}  // namespace ferrylink::bench
