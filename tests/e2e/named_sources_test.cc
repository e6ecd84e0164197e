// ferrylink-proxy with a stand-in helper that names the client sources it
// answers: every source on a session's port reaches the helper with its
// number, replies go only to the source named, and a number the session
// does not hold sends nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "proto/ferrylink.h"
#include "proxy/sources.h"
#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

const std::string kNewSession = unhex("08 92 21 10 00");

// A keepalive naming `source`, as the helper sends for a new source.
std::string keepaliveNaming(uint32_t source) {
  return unhex("08 92 21 10 01 20") + std::string(1, static_cast<char>(source));
}

// A session whose helper names sources, with its first client `a` as
// source 1 and the one in use.
struct Named {
  explicit Named(ProxyProcess& p) : proxy(p.addr()) {
    helper.SendTo(proxy, kNewSession);
    std::optional<UdpPeer::Datagram> d = helper.Receive(3s);
    proto::Response r;
    proto::NewSessionResponse s;
    if (!d || !r.ParseFromBytes(d->data) || !s.ParseFromBytes(r.message())) {
      ADD_FAILURE() << "no session";
      return;
    }
    port = udpAddr("127.0.0.1", static_cast<uint16_t>(s.client_addr().port()));
    a.SendTo(port, moshDatagram(0));
    EXPECT_EQ(hex(nextAny(helper)), hex(dataResponse(moshDatagram(0), 1)));
    // The helper answers a new source at once, naming it.
    helper.SendTo(proxy, keepaliveNaming(1));
    helper.SendTo(proxy, dataRequest("to a", 1));
    EXPECT_EQ(hex(nextAny(a)), hex("to a"));
  }
  SockAddr proxy;
  UdpPeer helper, a;
  SockAddr port;
};

TEST(ProxySources, EverySourceReachesTheHelperAndRepliesGoOnlyWhereNamed) {
  ProxyProcess proxy({});
  Named s(proxy);
  // Another source, at once and with a number far from the stream's: the
  // roaming check would refuse it; here mosh-server decides.
  UdpPeer b("127.0.0.2");
  b.SendTo(s.port, moshDatagram(77, "b"));
  EXPECT_EQ(hex(nextAny(s.helper)), hex(dataResponse(moshDatagram(77, "b"), 2)));
  s.a.SendTo(s.port, moshDatagram(1, "a"));
  EXPECT_EQ(hex(nextAny(s.helper)), hex(dataResponse(moshDatagram(1, "a"), 1)));

  struct Case {
    const char* name;
    std::string request;
    UdpPeer* gets;
    UdpPeer* not_;
  };
  const Case cases[] = {
      {"named b", dataRequest("to b", 2), &b, &s.a},
      {"named a", dataRequest("to a", 1), &s.a, &b},
      {"named b again", dataRequest("b again", 2), &b, &s.a},
      // Without a source: the one named last.
      {"none named", dataRequest("in use"), &b, &s.a},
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

TEST(ProxySources, ASourceTheSessionDoesNotHoldGetsNothing) {
  ProxyProcess proxy({});
  Named s(proxy);
  // Sources 2 to 1 + kSourcesPerSession: the last one makes the table
  // forget source 2, the least recently heard that is not in use.
  std::vector<std::unique_ptr<UdpPeer>> others;
  for (uint32_t n = 2; n <= 1 + kSourcesPerSession; ++n) {
    others.push_back(std::make_unique<UdpPeer>("127.0.0." + std::to_string(n)));
    others.back()->SendTo(s.port, moshDatagram(n));
    EXPECT_EQ(hex(nextAny(s.helper)), hex(dataResponse(moshDatagram(n), n)));
  }
  const uint32_t never = 2 + kSourcesPerSession;
  s.helper.SendTo(s.proxy, dataRequest("never given", never));
  s.helper.SendTo(s.proxy, dataRequest("forgotten", 2));
  s.helper.SendTo(s.proxy, keepaliveNaming(never));
  for (auto& peer : others) EXPECT_EQ(nextAny(*peer, 100ms), "none");
  EXPECT_EQ(nextAny(s.a, 100ms), "none");
  // The one in use is not moved by them.
  s.helper.SendTo(s.proxy, dataRequest("still a"));
  EXPECT_EQ(hex(nextAny(s.a)), hex("still a"));
  // The forgotten source is a new one when it comes back.
  others.front()->SendTo(s.port, moshDatagram(2));
  EXPECT_EQ(hex(nextAny(s.helper)), hex(dataResponse(moshDatagram(2), never)));
  EXPECT_EQ(proxy.Stats()["unknown_source"], 3u);
}

TEST(ProxySources, SourcesNotInUseShareABudget) {
  ProxyProcess proxy({});
  Named s(proxy);
  UdpPeer forger("127.0.0.2");
  constexpr int kSent = 100;
  const auto start = TestClock::now();
  for (int i = 0; i < kSent; ++i) {
    forger.SendTo(s.port, moshDatagram(static_cast<uint64_t>(i)));
    s.a.SendTo(s.port, moshDatagram(static_cast<uint64_t>(i + 1)));
  }
  int from_forger = 0, from_a = 0;
  while (std::optional<UdpPeer::Datagram> d = s.helper.Receive(500ms)) {
    proto::Response r;
    ASSERT_TRUE(r.ParseFromBytes(d->data));
    ++(r.source() == 1 ? from_a : from_forger);
  }
  const double seconds =
      std::chrono::duration<double>(TestClock::now() - start).count();
  EXPECT_EQ(from_a, kSent) << "the source in use has no budget";
  EXPECT_GE(from_forger, static_cast<int>(kSourceBurst));
  EXPECT_LE(from_forger, kSourceBurst + kSourceRate * seconds + 1);
  EXPECT_EQ(proxy.Stats()["source_over_budget"],
            static_cast<uint64_t>(kSent - from_forger));
}

}  // namespace
}  // namespace ferrylink::testing
