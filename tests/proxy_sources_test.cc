// A session's client sources: their numbers, the table of those other than
// the client, and the lanes they share.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/address.h"
#include "proxy/sources.h"

namespace ferrylink {
namespace {

using namespace std::chrono_literals;

SockAddr client(int n) {
  return *parseNumericHost("198.51.100." + std::to_string(n), 40000);
}

TEST(SourceNumbers, CountFromOneAndKeepTheirReserveAhead) {
  SourceNumbers numbers;
  EXPECT_EQ(numbers.reserve(), 1u) << "none given: nothing to record";
  std::vector<uint32_t> moved_at;
  for (uint32_t want = 1; want <= 3000; ++want) {
    bool moved = false;
    ASSERT_EQ(numbers.Next(&moved), want);
    if (moved) moved_at.push_back(want);
    // A restart from the recorded reserve never gives a number again.
    ASSERT_GE(numbers.reserve(), want + kSourceReserve / 2);
  }
  // Recorded once every half reserve, not with every number.
  std::vector<uint32_t> every_half;
  for (uint32_t n = 1; n <= 3000; n += kSourceReserve / 2)
    every_half.push_back(n);
  EXPECT_EQ(moved_at, every_half);

  SourceNumbers restarted(numbers.reserve());
  bool moved = false;
  EXPECT_EQ(restarted.Next(&moved), numbers.reserve());
  EXPECT_TRUE(moved);
}

TEST(SourceNumbers, StopAtTheLastNumber) {
  SourceNumbers numbers(UINT32_MAX);
  bool moved = false;
  EXPECT_EQ(numbers.Next(&moved), UINT32_MAX);
  EXPECT_EQ(numbers.reserve(), UINT32_MAX);
  EXPECT_EQ(numbers.Next(&moved), 0u) << "never wraps to a number given";
  EXPECT_EQ(numbers.Next(&moved), 0u);
}

// A source of `addr`, numbered `number`, counted by its own address.
Source source(const SockAddr& addr, uint32_t number, bool evidence = false,
              bool named = false) {
  Source s;
  s.addr = addr;
  s.number = number;
  s.net = networkOf(addr, 32, 64);
  s.evidence = evidence;
  s.named = named;
  return s;
}

TEST(SourceTable, FindsSourcesByAddressAndByNumber) {
  SourceTable t(0, SteadyTime{});
  EXPECT_EQ(t.Find(client(1)), nullptr);
  EXPECT_EQ(t.Named(1), nullptr);
  Source& one = t.Add(source(client(1), 1));
  Source& two = t.Add(source(client(2), 2));
  EXPECT_EQ(t.Find(client(1)), &one);
  EXPECT_EQ(t.Find(client(2)), &two);
  EXPECT_EQ(t.Named(2), &two);
  EXPECT_EQ(t.Named(3), nullptr) << "never given";
}

// When the table is full, what a flood brings goes first: a source never
// named before one mosh-server answered, one without evidence before one
// with, one of the network holding the most places, the least recently
// heard.
TEST(SourceTable, ForgetsWhatAFloodBroughtFirst) {
  const SockAddr flooder = *parseNumericHost("203.0.113.9", 1);
  struct Case {
    const char* name;
    std::vector<Source> before;  // then one network's ports fill the table
    int more;                    // further ports of that network
    uint32_t gone;               // a number the table no longer holds
  };
  const Case cases[] = {
      {"another network's one source outlives the flood's oldest",
       {source(client(1), 1)},
       1,
       2},
      {"named and evidence outlive a long flood",
       {source(client(1), 1, false, true), source(client(2), 2, true)},
       5 * static_cast<int>(kSourcesPerSession),
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceTable t(0, SteadyTime{});
    uint32_t number = 0;
    for (const Source& s : c.before) number = t.Add(s).number;
    for (int i = 0; number < kSourcesPerSession + c.more; ++i)
      t.Add(
          source(withPort(flooder, static_cast<uint16_t>(1000 + i)), ++number));
    for (const Source& s : c.before)
      EXPECT_NE(t.Find(s.addr), nullptr) << "source " << s.number;
    EXPECT_EQ(t.Named(c.gone), nullptr);
    EXPECT_NE(t.Named(number), nullptr) << "the newest";
  }
}

// A lane: one network takes at most its share of the bytes and of the new
// sources, whatever it sends; another still gets its own share, and the
// lane as a whole never passes its budget.
TEST(FairLane, OneNetworkTakesAtMostItsShare) {
  const SteadyTime start{};
  constexpr uint64_t kRate = 40000;
  FairLane lane(kRate, kEvidenceSources, start);
  const Network flood = networkOf(client(1), 32, 64);
  const Network other = networkOf(client(2), 32, 64);
  size_t bytes = 0;
  int fresh = 0;
  for (int i = 0; i < 1000; ++i) {
    if (lane.Take(flood, 100, false, start)) bytes += 100;
    if (lane.Take(flood, 10, true, start)) ++fresh;
  }
  EXPECT_LE(bytes, kRate / kLaneShares);
  EXPECT_GE(bytes, kRate / kLaneShares - 200);
  EXPECT_EQ(fresh, static_cast<int>(kNetworkSources.burst));
  EXPECT_TRUE(lane.Take(other, 100, true, start))
      << "the other network's share";
  // A second later, a second's share more, and never more than the burst.
  bytes = 0;
  for (int i = 0; i < 1000; ++i)
    if (lane.Take(flood, 100, false, start + 1h)) bytes += 100;
  EXPECT_LE(bytes, kRate / kLaneShares);

  // Many networks together stop at the lane's own budget.
  FairLane all(kRate, kOtherSources, start);
  bytes = 0;
  for (int n = 0; n < 64; ++n) {
    const Network net = networkOf(client(10 + n), 32, 64);
    for (int i = 0; i < 100; ++i)
      if (all.Take(net, 100, false, start)) bytes += 100;
  }
  EXPECT_LE(bytes, kRate);
}

}  // namespace
}  // namespace ferrylink
