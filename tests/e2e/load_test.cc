// ferrylink-proxy under load: 200 sessions with UDP peers playing the
// helpers and the Mosh clients, 1,200-byte datagrams both ways at a paced
// total rate. Every datagram must arrive unchanged, and the proxy's
// counters must agree, kernel drops included.
#include "bench/load.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

using bench::Outcome;

struct Load {
  int sessions;
  int rate;  // datagrams per second, both directions together
  std::chrono::seconds length;
};

class LoadRun {
 public:
  // Ports beyond one a session, in case other programs hold a few.
  static constexpr int kSpare = 20;

  explicit LoadRun(const Load& load)
      : proxy({}, ProxyProcess::randomPort(load.sessions + kSpare),
              load.sessions + kSpare, "127.0.0.1:0"),
        load_(load) {}

  Outcome Run() {
    if (!Open()) return Outcome();
    std::vector<bench::LoadEnds> ends;
    for (const auto& p : peers_)
      ends.push_back({p->helper.fd(), p->client.fd()});
    Outcome out = bench::runLoad(
        proxy.child().pid(), ends,
        [&](size_t session, uint32_t dir, std::string_view datagram) {
          Peer& p = *peers_[session];
          if (dir == 0) {
            p.helper.SendTo(proxy.addr(), datagram);
          } else {
            p.client.SendTo(p.port, datagram);
          }
        },
        load_.rate, static_cast<double>(load_.length.count()));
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
      bench::bigBuffers(p.helper.fd());
      bench::bigBuffers(p.client.fd());
      p.helper.SendTo(proxy.addr(), kNewSession);
      std::optional<UdpPeer::Datagram> d = p.helper.Receive(3s);
      uint16_t port = sessionPort(d);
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
