// ferrylink-proxy with a stand-in helper that returns its session's secret
// and names the client sources it answers: sources reach the helper with
// their numbers through their lanes, replies go only to the source named,
// a number the session does not hold sends nothing, and requests without
// the secret change nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

#include "proto/ferrylink.h"
#include "proxy/sources.h"
#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

// A session whose helper returned its secret, with its first client `a`
// as source 1, named with mosh-server's data.
struct Named {
  explicit Named(ProxyProcess& p) : proxy(p.addr()) {
    helper.SendTo(proxy, kNewSession);
    std::optional<UdpPeer::Datagram> d = helper.Receive(3s);
    secret = sessionSecret(d);
    port = udpAddr("127.0.0.1", sessionPort(d));
    if (secret == 0 || port.port() == 0) {
      ADD_FAILURE() << "no session with a secret";
      return;
    }
    // The helper's first request carries the secret: from then on the
    // session is its to name.
    helper.SendTo(proxy, keepaliveRequest(0, secret));
    a.SendTo(port, moshDatagram(0));
    EXPECT_EQ(hex(nextAny(helper)),
              hex(dataResponse(moshDatagram(0), 1, secret)));
    helper.SendTo(proxy, keepaliveRequest(1, secret));
    helper.SendTo(proxy, dataRequest("to a", 1, secret));
    EXPECT_EQ(hex(nextAny(a)), hex("to a"));
  }
  SockAddr proxy;
  UdpPeer helper, a;
  SockAddr port;
  uint64_t secret = 0;
};

TEST(ProxySources, EverySourceReachesTheHelperAndRepliesGoOnlyWhereNamed) {
  ProxyProcess proxy({});
  Named s(proxy);
  // Another source, at once and with a number far from the stream's: the
  // roaming check would refuse it; here mosh-server decides.
  UdpPeer b("127.0.0.2");
  b.SendTo(s.port, moshDatagram(77, "b"));
  EXPECT_EQ(hex(nextAny(s.helper)),
            hex(dataResponse(moshDatagram(77, "b"), 2, s.secret)));
  s.a.SendTo(s.port, moshDatagram(1, "a"));
  EXPECT_EQ(hex(nextAny(s.helper)),
            hex(dataResponse(moshDatagram(1, "a"), 1, s.secret)));

  struct Case {
    const char* name;
    std::string request;
    UdpPeer* gets;
    UdpPeer* not_;
  };
  const Case cases[] = {
      {"named b", dataRequest("to b", 2, s.secret), &b, &s.a},
      {"named a", dataRequest("to a", 1, s.secret), &s.a, &b},
      {"named b again", dataRequest("b again", 2, s.secret), &b, &s.a},
      // Without a source: the one named last.
      {"none named", dataRequest("in use", 0, s.secret), &b, &s.a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.helper.SendTo(s.proxy, c.request);
    proto::Request r;
    ASSERT_TRUE(r.ParseFromBytes(c.request));
    EXPECT_EQ(hex(nextAny(*c.gets)), hex(r.message()));
    EXPECT_EQ(nextAny(*c.not_, 200ms), "none");
  }
  std::map<std::string, uint64_t> stats = proxy.Stats();
  EXPECT_EQ(stats["refused_roams"], 0u);
  EXPECT_EQ(stats["unknown_source"], 0u);
  EXPECT_EQ(stats["source_over_budget"], 0u);
}

// Requests from the helper's address without its secret, once the helper
// returned it, are forged: they name no source, move nothing, send nothing
// and keep nothing alive.
TEST(ProxySources, RequestsWithoutTheSecretChangeNothing) {
  ProxyProcess proxy({"-session-timeout", "3s"});
  Named s(proxy);
  UdpPeer b("127.0.0.2");
  b.SendTo(s.port, moshDatagram(5, "b"));
  ASSERT_EQ(hex(nextAny(s.helper)),
            hex(dataResponse(moshDatagram(5, "b"), 2, s.secret)));
  const std::string forged[] = {
      dataRequest("forged", 2),       dataRequest("forged", 2, s.secret + 1),
      dataRequest("forged"),          keepaliveRequest(2),
      keepaliveRequest(0, ~s.secret), kKeepalive,
  };
  // Past the session's timeout, with nothing but forgeries from its
  // helper's address: the session ends.
  const auto end = TestClock::now() + 4s;
  while (TestClock::now() < end) {
    for (const std::string& f : forged) s.helper.SendTo(s.proxy, f);
    EXPECT_EQ(nextAny(b, 0ms), "none");
    EXPECT_EQ(nextAny(s.a, 0ms), "none");
    std::this_thread::sleep_for(200ms);
  }
  const auto wait_end = TestClock::now() + 3s;
  while (proxy.Stats()["sessions"] != 0 && TestClock::now() < wait_end)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(proxy.Stats()["sessions"], 0u)
      << "forged requests kept the session alive";
  EXPECT_GE(proxy.Stats()["bad_secret"], 6u);
}

TEST(ProxySources, ASourceTheSessionDoesNotHoldGetsNothing) {
  ProxyProcess proxy({});
  Named s(proxy);
  // Sources 2 to 1 + kSourcesPerSession fill the table, some with the
  // stream's next numbers and the rest without, paced to the lanes' new
  // sources; the next one makes it forget the oldest of those without.
  std::vector<std::unique_ptr<UdpPeer>> others;
  auto add = [&](uint32_t n, uint64_t seq) {
    others.push_back(std::make_unique<UdpPeer>("127.0.0." + std::to_string(n)));
    others.back()->SendTo(s.port, moshDatagram(seq));
    EXPECT_EQ(hex(nextAny(s.helper)),
              hex(dataResponse(moshDatagram(seq), n, s.secret)));
  };
  const uint64_t kFar = uint64_t{1} << 40;
  // The evidence lane has admitted `a` already.
  for (uint32_t n = 2; n < 1 + kEvidenceSources.burst; ++n) add(n, n);
  const uint32_t forgotten = 1 + kEvidenceSources.burst;
  for (uint32_t n = forgotten; n < 2 + kSourcesPerSession; ++n) {
    // Past its burst, the other lane admits one at its rate.
    if (n >= forgotten + kOtherSources.burst)
      std::this_thread::sleep_for(1000ms / kOtherSources.rate + 10ms);
    add(n, kFar);
  }
  std::this_thread::sleep_for(300ms);
  add(2 + kSourcesPerSession, 30);
  const uint32_t never = 3 + kSourcesPerSession;
  s.helper.SendTo(s.proxy, dataRequest("never given", never, s.secret));
  s.helper.SendTo(s.proxy, dataRequest("forgotten", forgotten, s.secret));
  s.helper.SendTo(s.proxy, keepaliveRequest(never, s.secret));
  for (auto& peer : others) EXPECT_EQ(nextAny(*peer, 100ms), "none");
  EXPECT_EQ(nextAny(s.a, 100ms), "none");
  // The client is not moved by them.
  s.helper.SendTo(s.proxy, dataRequest("still a", 0, s.secret));
  EXPECT_EQ(hex(nextAny(s.a)), hex("still a"));
  // The forgotten source is a new one when it comes back.
  std::this_thread::sleep_for(300ms);
  others[forgotten - 2]->SendTo(s.port, moshDatagram(kFar));
  EXPECT_EQ(hex(nextAny(s.helper)),
            hex(dataResponse(moshDatagram(kFar), never, s.secret)));
  EXPECT_EQ(proxy.Stats()["unknown_source"], 3u);
}

// A flood from many ports of one address takes at most its network's share
// of a lane: few new sources and a quarter of the bytes. A source of
// another network gets through all the same.
TEST(ProxySources, OneNetworkCannotTakeALane) {
  ProxyProcess proxy({});
  Named s(proxy);
  std::vector<std::unique_ptr<UdpPeer>> flood;
  const std::string junk(1000, 'j');
  const auto start = TestClock::now();
  for (uint64_t i = 0; i < 400; ++i) {
    if (i < 32) flood.push_back(std::make_unique<UdpPeer>("127.0.0.2"));
    flood[i % flood.size()]->SendTo(s.port, moshDatagram(1 + i % 64, junk));
  }
  UdpPeer b("127.0.0.3");
  b.SendTo(s.port, moshDatagram(30, "b"));
  std::map<uint32_t, int> per_source;
  bool b_came = false;
  while (std::optional<UdpPeer::Datagram> d = s.helper.Receive(500ms)) {
    proto::Response r;
    ASSERT_TRUE(r.ParseFromBytes(d->data));
    if (r.message() == moshDatagram(30, "b"))
      b_came = true;
    else
      ++per_source[r.source()];
  }
  const double seconds =
      std::chrono::duration<double>(TestClock::now() - start).count();
  EXPECT_TRUE(b_came) << "the flood took the lane";
  EXPECT_LE(per_source.size(),
            kNetworkSources.burst + kNetworkSources.rate * seconds + 1)
      << "new sources from one network";
  int from_flood = 0;
  for (auto& [source, n] : per_source) from_flood += n;
  const double share = 262144.0 / kLaneShares;
  EXPECT_LE(from_flood, (share + share * seconds) / 1000 + 2);
  // What the kernel did not drop for want of buffer, the lane did.
  EXPECT_GT(proxy.Stats()["source_over_budget"], 100u);
}

}  // namespace
}  // namespace ferrylink::testing
