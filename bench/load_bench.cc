// The load benchmark: which paced rate first loses datagrams through
// ferrylink-proxy on this machine. N sessions (200) carry 1,200-byte
// datagrams both ways, the sessions and the two directions taken in turn,
// at a total rate that grows by a step (from 40,000 to 300,000 a second)
// until a run loses one. Each run starts a fresh proxy and prints one line:
// what was sent, lost and corrupted, the proxy's share of a core, the rate
// achieved, and the kernel's drops (the proxy's count and the system's).
//
//   load_bench --proxy PATH [--sessions N] [--seconds S] [--from RATE]
//              [--to RATE] [--step RATE]
#include <sys/epoll.h>
#include <sys/uio.h>

#include <atomic>
#include <thread>

#include "bench/servers.h"

namespace ferrylink::bench {
namespace {

constexpr size_t kPayload = 1200;
// PROXY_DATA with a 1,200-byte message (varint b0 09), written by hand.
const std::string kRequestHead("\x08\x92\x21\x10\x01\x1a\xb0\x09", 8);
const std::string kResponseHead("\x08\x92\x21\x10\x02\x1a\xb0\x09", 8);
// The test's own header follows the 8-byte Mosh nonce, which the proxy's
// roaming check reads.
constexpr size_t kHeadAt = 8;
constexpr uint16_t kListenPort = 46999;

struct Options {
  Setup setup;
  std::string out;  // unused: the lines go to stdout
  std::vector<int> sessions = {200};
  double seconds = 5;
  int from = 40000, to = 300000, step = 20000;
};

// A Mosh nonce (client to server after the client's first datagram, else
// server to client), then session, direction (0 helper to client, 1 client
// to helper) and sequence number, then bytes that follow from them.
std::string payload(uint32_t session, uint32_t dir, uint32_t seq) {
  const uint64_t nonce =
      dir == 1 ? uint64_t{seq} + 1 : (uint64_t{1} << 63) | seq;
  std::string p(kPayload, '\0');
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(nonce >> (56 - 8 * i));
  uint32_t head[3] = {session, dir, seq};
  memcpy(p.data() + kHeadAt, head, sizeof head);
  for (size_t i = kHeadAt + sizeof head; i < p.size(); ++i)
    p[i] = static_cast<char>(session * 7 + seq * 31 + i);
  return p;
}

void bigBuffers(int fd) {
  int size = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// The system's count of datagrams dropped for a full receive buffer.
uint64_t systemReceiveDrops() {
  std::istringstream in(readFile("/proc/net/snmp"));
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("Udp: ", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return std::stoull(value);
  }
  return 0;
}

// The proxy's kernel_drops counter from its summary (SIGUSR1), or -1.
long kernelDrops(pid_t proxy, const std::string& log) {
  kill(proxy, SIGUSR1);
  for (int i = 0; i < 50; ++i) {
    usleep(100 * 1000);
    const std::string text = readFile(log);
    const size_t at = text.rfind("stats:");
    if (at == std::string::npos || text.back() != '\n') continue;
    const size_t k = text.find(" kernel_drops=", at);
    if (k == std::string::npos) return -1;
    return std::atol(text.c_str() + k + 14);
  }
  return -1;
}

struct Outcome {
  uint64_t sent = 0, received = 0, corrupted = 0;
  double proxy_cpu = 0, seconds = 0;
  uint64_t system_drops = 0;
  long kernel_drops = -1;
  std::string Text() const {
    char cpu[32];
    snprintf(cpu, sizeof cpu, "%.0f%%", proxy_cpu * 100);
    return "sent=" + std::to_string(sent) +
           " lost=" + std::to_string(sent - received) +
           " corrupted=" + std::to_string(corrupted) + " proxy_cpu=" + cpu +
           " achieved=" +
           std::to_string(
               static_cast<int>(static_cast<double>(sent) / seconds)) +
           "/s kernel_drops=" +
           (kernel_drops < 0 ? "?" : std::to_string(kernel_drops)) +
           " system_drops=" + std::to_string(system_drops);
  }
};

// Paced: by every moment, as many datagrams as the rate asks for. A sender
// that fell behind owes 10 ms of datagrams at most, and the run takes
// longer instead of sending a burst no real set of peers would.
void sendPaced(std::vector<Endpoints>& ss, int rate, double seconds,
               std::atomic<uint64_t>* sent) {
  const auto total = static_cast<uint64_t>(rate * seconds);
  const auto most_owed = static_cast<uint64_t>(rate) / 100;
  std::vector<uint32_t> seq(2 * ss.size(), 0);
  const int64_t start = nowNs();
  uint64_t forgiven = 0;
  for (uint64_t i = 0; i < total;) {
    const double elapsed = static_cast<double>(nowNs() - start) / 1e9;
    uint64_t due = static_cast<uint64_t>(elapsed * rate) - forgiven;
    if (due > i + most_owed) {
      forgiven += due - i - most_owed;
      due = i + most_owed;
    }
    for (due = std::min(due, total); i < due; ++i) {
      const auto session = static_cast<uint32_t>((i / 2) % ss.size());
      const auto dir = static_cast<uint32_t>(i % 2);
      const std::string body = payload(session, dir, seq[2 * session + dir]++);
      if (dir == 0) {
        const std::string d = kRequestHead + body;
        send(ss[session].end, d.data(), d.size(), 0);
      } else {
        send(ss[session].client, body.data(), body.size(), 0);
      }
      *sent = i + 1;
    }
    usleep(200);
  }
}

// Until the sender is done and nothing more came for a second.
void receiveChecked(std::vector<Endpoints>& ss,
                    const std::atomic<bool>& sending,
                    const std::atomic<uint64_t>& sent, double seconds,
                    Outcome* out) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < ss.size(); ++i) {
    for (int dir = 0; dir < 2; ++dir) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 =
          i * 2 + static_cast<uint64_t>(dir);  // dir 0: the client receives
      epoll_ctl(ep, EPOLL_CTL_ADD, dir == 0 ? ss[i].client : ss[i].end, &ev);
    }
  }
  std::vector<uint32_t> expect(2 * ss.size(), 0);
  std::vector<char> buf(64 * 2048);
  mmsghdr msgs[64];
  iovec iov[64];
  epoll_event events[256];
  int64_t quiet_since = nowNs();
  const int64_t hard_end = nowNs() + static_cast<int64_t>((seconds + 30) * 1e9);
  while (nowNs() < hard_end) {
    if (!sending &&
        (out->received == sent || nowNs() - quiet_since > 1'000'000'000))
      break;
    const int n = epoll_wait(ep, events, 256, 100);
    for (int e = 0; e < n; ++e) {
      const size_t session = events[e].data.u64 / 2;
      const int dir = static_cast<int>(events[e].data.u64 % 2);
      const int fd = dir == 0 ? ss[session].client : ss[session].end;
      for (int k = 0; k < 64; ++k) {
        iov[k] = {&buf[static_cast<size_t>(k) * 2048], 2048};
        msgs[k] = mmsghdr{};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      const int got = recvmmsg(fd, msgs, 64, MSG_DONTWAIT, nullptr);
      for (int k = 0; k < got; ++k) {
        std::string_view d(&buf[static_cast<size_t>(k) * 2048],
                           msgs[k].msg_len);
        if (dir == 1) {
          if (d.substr(0, kResponseHead.size()) != kResponseHead) {
            ++out->corrupted;
            continue;
          }
          d.remove_prefix(kResponseHead.size());
        }
        uint32_t head[3] = {};
        if (d.size() >= kHeadAt + sizeof head)
          memcpy(head, d.data() + kHeadAt, sizeof head);
        uint32_t& want = expect[session * 2 + static_cast<size_t>(dir)];
        if (head[0] != session || head[1] != static_cast<uint32_t>(dir) ||
            head[2] < want || d != payload(head[0], head[1], head[2])) {
          ++out->corrupted;
          continue;
        }
        want = head[2] + 1;
        ++out->received;
      }
      if (got > 0) quiet_since = nowNs();
    }
  }
  close(ep);
}

// One run at `rate` against a fresh proxy: sessions opened, each client
// heard once so that the proxy knows where the helper's datagrams go.
Outcome runAt(const Options& o, int rate) {
  const std::string log = "/tmp/ferrylink-load-bench.log";
  Setup setup = o.setup;
  setup.max_sessions = o.sessions[0] + 20;
  const pid_t proxy = startServer(setup, {"ferrylink-proxy", Kind::kFerry, 1},
                                  kListenPort, log);
  waitReady(Kind::kFerry, kListenPort);
  std::vector<Endpoints> ss =
      openSessions(Kind::kFerry, kListenPort, o.sessions[0]);
  // Nonce 0: the start of each client's stream.
  const std::string hello = std::string(kHeadAt, '\0') + "hello";
  for (Endpoints& s : ss) {
    bigBuffers(s.client);
    bigBuffers(s.end);
    send(s.client, hello.data(), hello.size(), 0);
    pollfd p{s.end, POLLIN, 0};
    char buf[2048];
    if (poll(&p, 1, 3000) != 1 || recv(s.end, buf, sizeof buf, 0) <= 0)
      die("a client's first datagram did not arrive");
  }
  Outcome out;
  std::atomic<bool> sending{true};
  std::atomic<uint64_t> sent{0};
  const double cpu_before = cpuSeconds(proxy);
  const uint64_t drops_before = systemReceiveDrops();
  std::thread sender([&] {
    const int64_t start = nowNs();
    sendPaced(ss, rate, o.seconds, &sent);
    out.seconds = static_cast<double>(nowNs() - start) / 1e9;
    out.proxy_cpu = (cpuSeconds(proxy) - cpu_before) / out.seconds;
    sending = false;
  });
  receiveChecked(ss, sending, sent, o.seconds, &out);
  sender.join();
  out.system_drops = systemReceiveDrops() - drops_before;
  out.sent = sent;
  out.kernel_drops = kernelDrops(proxy, log);
  for (Endpoints& s : ss) {
    close(s.client);
    close(s.end);
  }
  stopProcess(proxy);
  return out;
}

}  // namespace
}  // namespace ferrylink::bench

int main(int argc, char** argv) {
  using namespace ferrylink::bench;
  Options o;
  o.setup.ports[0] = 47000;
  o.setup.ports[1] = 48499;
  const char* usage =
      "usage: load_bench --proxy PATH [--sessions N] [--seconds S] [--from "
      "RATE] "
      "[--to RATE] [--step RATE]";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (commonOption(a, value, o)) {
      continue;
    } else if (a == "--from") {
      o.from = std::atoi(value().c_str());
    } else if (a == "--to") {
      o.to = std::atoi(value().c_str());
    } else if (a == "--step") {
      o.step = std::atoi(value().c_str());
    } else {
      die(usage);
    }
  }
  if (o.setup.proxy.empty() || o.sessions.size() != 1 || o.step <= 0)
    die(usage);
  for (int rate = o.from; rate <= o.to; rate += o.step) {
    Outcome out = runAt(o, rate);
    std::printf("rate=%d %s\n", rate, out.Text().c_str());
    std::fflush(stdout);
    if (out.sent != out.received) break;
  }
  return 0;
}
