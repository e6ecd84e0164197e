// Tests for the request guard: networks of a source, token buckets per
// network, and refusal lines summarised per period, driven with given times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/guard.h"
#include "tests/testutil.h"

namespace ferrylink {
namespace {

using std::chrono::milliseconds;

using testing::udpAddr;

TEST(NetworkOf, MasksToThePrefix) {
  struct Case {
    std::string addr;
    int bits4, bits6;
    std::string want;
  };
  const Case cases[] = {
      {"198.51.100.77:1", 32, 64, "198.51.100.77/32"},
      {"198.51.100.77:1", 24, 64, "198.51.100.0/24"},
      {"198.51.100.77:1", 0, 64, "0.0.0.0/0"},
      {"[2001:db8:1:2:3:4:5:6]:1", 32, 64, "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:3:4:5:6]:1", 32, 127, "2001:db8:1:2:3:4:5:6/127"},
      {"[2001:db8:1:2:3:4:5:7]:1", 32, 48, "2001:db8:1::/48"},
      // Link-local addresses are networks of their interface.
      {"[fe80::1:2:3:4%1]:1", 32, 64, "fe80::%1/64"},
      {"[fe80::1:2:3:4%2]:1", 32, 64, "fe80::%2/64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(networkOf(udpAddr(c.addr), c.bits4, c.bits6).text(), c.want);
  }
  const Network one = networkOf(udpAddr("[fe80::1%1]:1"), 32, 64);
  EXPECT_TRUE(one.Contains(udpAddr("[fe80::2%1]:7")));
  EXPECT_FALSE(one.Contains(udpAddr("[fe80::2%2]:7")));
  EXPECT_NE(one, networkOf(udpAddr("[fe80::1%2]:1"), 32, 64));
}

TEST(RequestLimiter, ABurstThenTheRate) {
  struct Step {
    int at_ms;
    std::string from;
    bool want;
  };
  const std::vector<Step> steps = {
      {0, "10.0.0.1:1", true},
      {0, "10.0.0.1:2", true},
      {0, "10.0.0.1:3", true},
      {0, "10.0.0.1:4", false},  // the burst of 3 is spent
      {0, "10.0.0.2:1", true},   // another network has its own
      {499, "10.0.0.1:5", false},
      {500, "10.0.0.1:6", true},  // 2 a second: one more after half a second
      {500, "10.0.0.1:7", false},
      {600, "[2001:db8::1]:1", true},
      {600, "[2001:db8::2]:1", true},
      {600, "[2001:db8::ffff:3]:1", true},
      {600, "[2001:db8::4]:1", false},  // the same /64
      {600, "[2001:db8:0:1::1]:1", true},
      // A new network makes the limiter forget the buckets that are full.
      {60000, "10.0.0.3:1", true},
      // A bucket left alone fills up to the burst, no further.
      {60000, "10.0.0.1:1", true},
      {60000, "10.0.0.1:1", true},
      {60000, "10.0.0.1:1", true},
      {60000, "10.0.0.1:1", false},
  };
  RequestLimiter limiter(RateLimit{2, 3, 32, 64});
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.at_ms) + "ms " + s.from);
    EXPECT_EQ(
        limiter.Take(udpAddr(s.from), SteadyTime() + milliseconds(s.at_ms)),
        s.want);
  }
  // Full buckets were forgotten: only the two used at the end are left.
  EXPECT_EQ(limiter.tracked(), 2u);
}

// A table full of forged networks, each with a token spent, must not lock
// a new network out: the bucket used longest ago makes room for it.
TEST(RequestLimiter, ANewNetworkGetsABucketAtTheCap) {
  RequestLimiter limiter(RateLimit{2, 3, 32, 64});
  const SteadyTime t0 = SteadyTime() + std::chrono::seconds(1);
  SockAddr a = udpAddr("10.0.0.0:1");
  for (uint32_t i = 0; i < kMaxTrackedNetworks; ++i) {
    const uint32_t ip = 0x0a000000u + i;  // 10.0.0.0 and on, a /32 each
    std::string text =
        std::to_string(ip >> 24) + "." + std::to_string(ip >> 16 & 0xff) + "." +
        std::to_string(ip >> 8 & 0xff) + "." + std::to_string(ip & 0xff) + ":1";
    a = udpAddr(text);
    ASSERT_TRUE(limiter.Take(a, t0)) << text;
  }
  EXPECT_EQ(limiter.tracked(), kMaxTrackedNetworks);
  EXPECT_TRUE(limiter.Take(udpAddr("192.0.2.1:1"), t0))
      << "locked out at the cap";
  EXPECT_EQ(limiter.tracked(), kMaxTrackedNetworks);
  // The last network of the flood kept its bucket: two tokens left.
  EXPECT_TRUE(limiter.Take(a, t0));
  EXPECT_TRUE(limiter.Take(a, t0));
  EXPECT_FALSE(limiter.Take(a, t0));
}

// However many networks are refused in a period, the summary of the other
// networks holds a bounded record of them.
TEST(RefusalLog, TheOtherNetworksRecordIsBounded) {
  RefusalLog log(std::chrono::seconds(10), 1);
  const SteadyTime t0 = SteadyTime();
  for (int i = 0; i < 3000; ++i) {
    SockAddr a = udpAddr("10." + std::to_string(i / 256) + "." +
                         std::to_string(i % 256) + ".1:1");
    (void)log.Refused(a, networkOf(a, 24, 64), "too many requests", t0);
  }
  EXPECT_EQ(log.Flush(t0 + std::chrono::seconds(10)),
            std::vector<std::string>{"refused 2999 requests from 1024 or more "
                                     "other networks in the last 10s"});
}

TEST(RefusalLog, FirstLineThenASummaryPerPeriod) {
  RefusalLog log(std::chrono::seconds(10), 2);
  auto refuse = [&](const std::string& from, int bits, const std::string& why,
                    int at) {
    SockAddr a = udpAddr(from);
    std::optional<std::string> line =
        log.Refused(a, networkOf(a, bits, 64), why,
                    SteadyTime() + std::chrono::seconds(at));
    return line.value_or("(counted)");
  };
  EXPECT_EQ(refuse("127.0.0.1:5", 24, "session limit reached", 0),
            "refused session for 127.0.0.1:5: session limit reached");
  for (int i = 0; i < 811; ++i) {
    EXPECT_EQ(refuse("127.0.0." + std::to_string(i % 200 + 1) + ":6", 24,
                     "session limit reached", 1),
              "(counted)");
  }
  EXPECT_EQ(refuse("127.0.0.9:7", 24, "too many requests", 2),
            "refused session for 127.0.0.9:7: too many requests");
  // Past two networks and reasons, the rest share one line.
  EXPECT_EQ(refuse("10.0.0.1:1", 24, "too many requests", 3), "(counted)");
  EXPECT_EQ(refuse("10.0.1.1:1", 24, "too many requests", 3), "(counted)");
  EXPECT_EQ(refuse("10.0.1.2:1", 24, "too many requests", 3), "(counted)");

  EXPECT_EQ(log.NextFlush(), SteadyTime() + std::chrono::seconds(10));
  EXPECT_EQ(log.Flush(SteadyTime() + std::chrono::seconds(9)),
            std::vector<std::string>{});
  EXPECT_EQ(log.Flush(SteadyTime() + std::chrono::seconds(10)),
            std::vector<std::string>{"refused 811 requests from 127.0.0.0/24 "
                                     "in the last 10s: session limit reached"});
  EXPECT_EQ(log.NextFlush(), SteadyTime() + std::chrono::seconds(12));
  // One refusal alone needs no summary.
  EXPECT_EQ(log.Flush(SteadyTime() + std::chrono::seconds(13)),
            std::vector<std::string>{
                "refused 3 requests from 2 other networks in the last 10s"});
  EXPECT_EQ(log.NextFlush(), std::nullopt);
  EXPECT_EQ(refuse("127.0.0.1:5", 24, "session limit reached", 14),
            "refused session for 127.0.0.1:5: session limit reached");
}

}  // namespace
}  // namespace ferrylink
