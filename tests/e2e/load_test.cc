// ferrylink-proxy under load: 200 sessions with UDP peers playing the
// helpers and the Mosh clients, 1,200-byte datagrams both ways at a paced
// total rate. Every datagram must arrive unchanged, and the proxy's
// counters must agree, kernel drops included.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "proto/ferrylink.h"
#include "proto/wire.h"
#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

constexpr size_t kPayload = 1200;
// PROXY_DATA with a 1,200-byte message (varint b0 09), written by hand.
const std::string kRequestHead = unhex("08 92 21 10 01 1a b0 09");
const std::string kResponseHead = unhex("08 92 21 10 02 1a b0 09");

// Where the test's own header sits: after the 8-byte Mosh nonce, which
// the proxy's roaming check reads.
constexpr size_t kHeadAt = 8;

// A Mosh nonce (client to server after the client's first datagram, else
// server to client), then session, direction (0 helper to client, 1 client
// to helper) and sequence number, then bytes that follow from them.
std::string payload(uint32_t session, uint32_t dir, uint32_t seq) {
  const uint64_t nonce = dir == 1 ? uint64_t{seq} + 1 : (uint64_t{1} << 63) | seq;
  std::string p = moshDatagram(nonce, std::string(kPayload - kHeadAt, '\0'));
  uint32_t head[3] = {session, dir, seq};
  memcpy(p.data() + kHeadAt, head, sizeof head);
  for (size_t i = kHeadAt + sizeof head; i < p.size(); ++i) {
    p[i] = static_cast<char>(session * 7 + seq * 31 + i);
  }
  return p;
}

void bigBuffers(int fd) {
  int size = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

// User and system CPU time of process `pid`, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The system's count of datagrams dropped for a full receive buffer, on
// every socket: the proxy's and the peers'.
uint64_t systemReceiveDrops() {
  std::ifstream f("/proc/net/snmp");
  std::string names, values;
  while (std::getline(f, names) && std::getline(f, values)) {
    if (names.rfind("Udp: ", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::stoull(value);
    }
  }
  return 0;
}

struct Load {
  int sessions;
  int rate;  // datagrams per second, both directions together
  std::chrono::seconds length;
};

struct Outcome {
  uint64_t sent = 0, received = 0, corrupted = 0;
  double proxy_cpu = 0;  // share of one core while sending
  double seconds = 0;    // how long the sending took
  uint64_t system_drops = 0;
  std::map<std::string, uint64_t> stats;
  std::string Text() const {
    char cpu[32];
    snprintf(cpu, sizeof cpu, "%.0f%%", proxy_cpu * 100);
    return "sent=" + std::to_string(sent) +
           " lost=" + std::to_string(sent - received) +
           " corrupted=" + std::to_string(corrupted) + " proxy_cpu=" + cpu +
           " achieved=" +
           std::to_string(
               static_cast<int>(static_cast<double>(sent) / seconds)) +
           "/s" + " kernel_drops=" +
           (stats.count("kernel_drops")
                ? std::to_string(stats.at("kernel_drops"))
                : "?") +
           " system_drops=" + std::to_string(system_drops);
  }
};

// The start of `width` client ports below the ephemeral range.
uint16_t rangeStart(int width) {
  unsigned first = 32768, last = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first >> last;
  uint16_t lo = ProxyProcess::randomPort();
  if (lo < first && lo + static_cast<unsigned>(width) >= first)
    lo = static_cast<uint16_t>(lo - width);
  return lo;
}

class LoadRun {
 public:
  // Ports beyond one a session, in case other programs hold a few.
  static constexpr int kSpare = 20;

  explicit LoadRun(const Load& load)
      : proxy({}, rangeStart(load.sessions + kSpare), load.sessions + kSpare,
              "127.0.0.1:0"),
        load_(load) {}

  Outcome Run() {
    Outcome out;
    if (!Open()) return out;
    std::atomic<bool> sending{true};
    std::atomic<uint64_t> sent{0};
    double cpu_before = cpuSeconds(proxy.child().pid());
    uint64_t drops_before = systemReceiveDrops();
    auto start = TestClock::now();
    std::thread sender([&] {
      Send(start, &sent);
      out.seconds =
          std::chrono::duration<double>(TestClock::now() - start).count();
      double cpu = cpuSeconds(proxy.child().pid()) - cpu_before;
      out.proxy_cpu = cpu / out.seconds;
      sending = false;
    });
    Receive(sending, sent, &out);
    sender.join();
    out.system_drops = systemReceiveDrops() - drops_before;
    out.sent = sent;
    out.stats = proxy.Stats();
    return out;
  }

  ProxyProcess proxy;

 private:
  struct Peer {
    // Each helper on an address of its own, as from hosts of their own,
    // so that no limit per helper host applies.
    explicit Peer(int i) : helper("127.0.1." + std::to_string(1 + i % 250)) {}
    UdpPeer helper, client;
    SockAddr port;
  };

  // Every session opened, and its client heard once, so that the proxy
  // knows where the helper's datagrams go.
  bool Open() {
    for (int i = 0; i < load_.sessions; ++i) {
      Peer& p = *peers_.emplace_back(std::make_unique<Peer>(i));
      bigBuffers(p.helper.fd());
      bigBuffers(p.client.fd());
      p.helper.SendTo(proxy.addr(), kNewSession);
      std::optional<UdpPeer::Datagram> d = p.helper.Receive(3s);
      uint16_t port = 0;
      proto::Response r;
      proto::NewSessionResponse session;
      if (d && proto::parseChecked(d->data, &r) == proto::Check::kOk &&
          session.ParseFromBytes(r.message())) {
        port = static_cast<uint16_t>(session.client_addr().port());
      }
      if (port < proxy.lo() || port > proxy.hi()) {
        ADD_FAILURE() << "session " << i << ": "
                      << (d ? hex(d->data) : "no answer");
        return false;
      }
      p.port = withPort(proxy.addr(), port);
      p.client.SendTo(p.port, moshDatagram(0, "hello"));
      if (!p.helper.Receive(3s)) {
        ADD_FAILURE() << "session " << i
                      << ": the client's first datagram did not arrive";
        return false;
      }
    }
    return true;
  }

  // Paced: by every moment, as many datagrams as the rate asks for, taking
  // the sessions and the two directions in turn. A sender that fell behind
  // (descheduled on a busy machine) does not catch up in one burst faster
  // than any real set of helpers and clients would send: it owes 10 ms of
  // datagrams at most, and the run takes longer instead.
  void Send(TestClock::time_point start, std::atomic<uint64_t>* sent) {
    const uint64_t total =
        static_cast<uint64_t>(load_.rate) * load_.length.count();
    const uint64_t most_owed = static_cast<uint64_t>(load_.rate) / 100;
    std::vector<uint32_t> seq(2 * peers_.size(), 0);
    uint64_t forgiven = 0;
    for (uint64_t i = 0; i < total;) {
      auto elapsed =
          std::chrono::duration<double>(TestClock::now() - start).count();
      uint64_t due = static_cast<uint64_t>(elapsed * load_.rate) - forgiven;
      if (due > i + most_owed) {
        forgiven += due - i - most_owed;
        due = i + most_owed;
      }
      due = std::min(due, total);
      for (; i < due; ++i) {
        auto session = static_cast<uint32_t>((i / 2) % peers_.size());
        auto dir = static_cast<uint32_t>(i % 2);
        Peer& p = *peers_[session];
        std::string body = payload(session, dir, seq[2 * session + dir]++);
        if (dir == 0) {
          p.helper.SendTo(proxy.addr(), kRequestHead + body);
        } else {
          p.client.SendTo(p.port, body);
        }
        *sent = i + 1;
      }
      usleep(200);
    }
  }

  // Until the sender is done and nothing more came for a second.
  void Receive(const std::atomic<bool>& sending,
               const std::atomic<uint64_t>& sent, Outcome* out) {
    Fd ep(epoll_create1(EPOLL_CLOEXEC));
    for (size_t i = 0; i < peers_.size(); ++i) {
      for (int dir = 0; dir < 2; ++dir) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i * 2 + dir;  // dir 0: the client receives
        int fd = dir == 0 ? peers_[i]->client.fd() : peers_[i]->helper.fd();
        epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev);
      }
    }
    std::vector<uint32_t> expect(2 * peers_.size(), 0);
    std::vector<char> buf(64 * 2048);
    mmsghdr msgs[64];
    iovec iov[64];
    epoll_event events[256];
    auto quiet_since = TestClock::now();
    auto hard_end = TestClock::now() + load_.length + 30s;
    while (TestClock::now() < hard_end) {
      if (!sending &&
          (out->received == sent || TestClock::now() - quiet_since > 1s))
        break;
      int n = epoll_wait(ep.get(), events, 256, 100);
      for (int e = 0; e < n; ++e) {
        uint64_t key = events[e].data.u64;
        size_t session = key / 2;
        int dir = static_cast<int>(key % 2);
        int fd = dir == 0 ? peers_[session]->client.fd()
                          : peers_[session]->helper.fd();
        for (int k = 0; k < 64; ++k) {
          iov[k] = {&buf[k * 2048], 2048};
          msgs[k] = mmsghdr{};
          msgs[k].msg_hdr.msg_iov = &iov[k];
          msgs[k].msg_hdr.msg_iovlen = 1;
        }
        int got = recvmmsg(fd, msgs, 64, MSG_DONTWAIT, nullptr);
        for (int k = 0; k < got; ++k) {
          std::string_view d(&buf[k * 2048], msgs[k].msg_len);
          if (dir == 1) {
            if (d.substr(0, kResponseHead.size()) != kResponseHead) {
              ++out->corrupted;
              continue;
            }
            d.remove_prefix(kResponseHead.size());
          }
          uint32_t head[3] = {};
          if (d.size() >= kHeadAt + sizeof head) memcpy(head, d.data() + kHeadAt, sizeof head);
          uint32_t& want = expect[session * 2 + dir];
          if (head[0] != session || head[1] != static_cast<uint32_t>(dir) ||
              head[2] < want || d != payload(head[0], head[1], head[2])) {
            ++out->corrupted;
            continue;
          }
          want = head[2] + 1;
          ++out->received;
        }
        if (got > 0) quiet_since = TestClock::now();
      }
    }
  }

  Load load_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

TEST(ProxyLoad, TwoHundredSessionsAtFortyThousandDatagramsASecondLoseNothing) {
  if (FERRYLINK_SANITIZED)
    GTEST_SKIP() << "a load figure, measured without sanitizers";
  LoadRun run({200, 40000, 8s});
  Outcome o = run.Run();
  ASSERT_GT(o.sent, 0u);
  RecordProperty("outcome", o.Text());
  std::cout << "200 sessions, 40000 datagrams/s: " << o.Text() << "\n";
  EXPECT_EQ(o.sent - o.received, 0u) << o.Text();
  EXPECT_EQ(o.corrupted, 0u) << o.Text();
  // The counters agree with what the peers saw: the opening datagrams,
  // then half the load each way.
  EXPECT_EQ(o.stats["to_helper"], 200 + o.sent / 2) << o.Text();
  EXPECT_EQ(o.stats["to_client"], o.sent / 2) << o.Text();
  EXPECT_EQ(o.stats["kernel_drops"], 0u) << o.Text();
  EXPECT_EQ(o.stats["send_errors"], 0u) << o.Text();
  EXPECT_EQ(o.stats["receive_errors"], 0u) << o.Text();
}

}  // namespace
}  // namespace ferrylink::testing
