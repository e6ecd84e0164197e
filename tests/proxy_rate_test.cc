// Tests for the byte budgets towards clients: what a bucket lets through
// at given times.
#include <gtest/gtest.h>

#include <chrono>

#include "proxy/rate.h"

namespace ferrylink {
namespace {

TEST(ByteBucket, LetsASecondsWorthThroughThenTheRate) {
  using std::chrono::milliseconds;
  struct Take {
    int at_ms;
    size_t bytes;
    bool ok;
  };
  struct Case {
    const char* name;
    uint64_t rate;
    std::vector<Take> takes;
  };
  const Case cases[] = {
      {"a second's worth at once, then the rate",
       100000,
       {{0, 60000, true},
        {0, 40000, true},
        {0, 1, false},
        {500, 50000, true},
        {500, 1, false},
        // It never holds more than a second's worth.
        {10000, 100001, false},
        {10000, 100000, true}}},
      {"a slow rate still lets the largest datagram through",
       10,
       {{0, 2048, true}, {0, 1, false}, {1000, 10, true}, {1000, 1, false}}},
      {"0 is no limit", 0, {{0, 1u << 30, true}, {0, 1u << 30, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBucket b(c.rate, SteadyTime());
    for (const Take& t : c.takes) {
      SCOPED_TRACE(std::to_string(t.at_ms) + " ms: " + std::to_string(t.bytes));
      EXPECT_EQ(b.Take(t.bytes, SteadyTime() + milliseconds(t.at_ms)), t.ok);
    }
  }
}

}  // namespace
}  // namespace ferrylink
