// A session's client sources: their numbers, the table of named ones and
// the budget of those not in use.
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
  for (uint32_t want = 1; want <= 200; ++want) {
    bool moved = false;
    ASSERT_EQ(numbers.Next(&moved), want);
    if (moved) moved_at.push_back(want);
    // A restart from the recorded reserve never gives a number again.
    ASSERT_GE(numbers.reserve(), want + kSourceReserve / 2);
  }
  // Recorded once every half reserve, not with every number.
  EXPECT_EQ(moved_at, (std::vector<uint32_t>{1, 33, 65, 97, 129, 161, 193}));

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

TEST(SourceTable, FindsSourcesByAddressAndByNumber) {
  SourceTable t(SteadyTime{});
  EXPECT_EQ(t.Find(client(1)), nullptr);
  EXPECT_EQ(t.Named(1), nullptr);
  Source& one = t.Add(client(1), client(100), 1);
  Source& two = t.Add(client(2), client(100), 2);
  EXPECT_EQ(t.Find(client(1)), &one);
  EXPECT_EQ(t.Find(client(2)), &two);
  EXPECT_EQ(t.Named(2), &two);
  EXPECT_EQ(t.Named(3), nullptr) << "never given";
  EXPECT_EQ(t.in_use(), nullptr);
  t.Use(two);
  EXPECT_EQ(t.in_use(), &two);
  EXPECT_EQ(t.Find(client(2)), &two);
}

TEST(SourceTable, ForgetsTheLeastRecentlyHeardButNeverTheOneInUse) {
  SourceTable t(SteadyTime{});
  uint32_t number = 0;
  t.Use(t.Add(client(1), SockAddr(), ++number));
  for (int i = 2; i <= static_cast<int>(kSourcesPerSession); ++i)
    t.Add(client(i), SockAddr(), ++number);
  // Source 2 was heard again; 1 is in use and the oldest of all.
  t.Heard(*t.Find(client(2)));
  t.Add(client(50), SockAddr(), ++number);
  EXPECT_NE(t.Find(client(1)), nullptr) << "the one in use stays";
  EXPECT_NE(t.Find(client(2)), nullptr) << "heard since";
  EXPECT_EQ(t.Find(client(3)), nullptr) << "the least recently heard goes";
  EXPECT_EQ(t.Named(3), nullptr) << "and its number with it";

  // A flood of new sources only ever churns the others.
  for (int i = 60; i < 60 + 5 * static_cast<int>(kSourcesPerSession); ++i)
    t.Add(client(i), SockAddr(), ++number);
  ASSERT_NE(t.in_use(), nullptr);
  EXPECT_EQ(t.in_use()->number, 1u);
  EXPECT_EQ(t.Named(1), t.Find(client(1)));
  // A forgotten source that comes back is a new one to the table: its old
  // number names nothing.
  EXPECT_EQ(t.Find(client(2)), nullptr);
  EXPECT_EQ(t.Named(2), nullptr);
}

TEST(SourceTable, BudgetsABurstThenARate) {
  const SteadyTime start{};
  SourceTable t(start);
  int passed = 0;
  for (int i = 0; i < 100; ++i) passed += t.Spend(start);
  EXPECT_EQ(passed, static_cast<int>(kSourceBurst));
  // A second later, a second's worth more.
  passed = 0;
  for (int i = 0; i < 100; ++i) passed += t.Spend(start + 1s);
  EXPECT_EQ(passed, static_cast<int>(kSourceRate));
  // And after a long quiet, never more than the burst.
  passed = 0;
  for (int i = 0; i < 100; ++i) passed += t.Spend(start + 1h);
  EXPECT_EQ(passed, static_cast<int>(kSourceBurst));
}

}  // namespace
}  // namespace ferrylink
