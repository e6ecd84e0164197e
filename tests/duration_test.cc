// Durations in Go's syntax, read and written.
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ferrylink {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(ParseDuration, GoSyntax) {
  struct Case {
    const char* text;
    const char* want;  // nanoseconds, or "error"
  } cases[] = {
      {"60s", "60000000000"},
      {"1m30s", "90000000000"},
      {"1.5h", "5400000000000"},
      {"300ms", "300000000"},
      {"-2h45m", "-9900000000000"},
      {"+5s", "5000000000"},
      {".5us", "500"},
      {"1\xc2\xb5s1\xce\xbcs1ns", "2001"},  // micro sign and Greek mu
      {"1.s", "1000000000"},
      {"0", "0"},
      {"-0", "0"},
      {"-9223372036854775808ns", "-9223372036854775808"},
      {"9223372036854775807ns", "9223372036854775807"},
      {"", "error"},
      {"abc", "error"},
      {"10", "error"},  // a number needs its unit, 0 alone excepted
      {"1x", "error"},
      {"1h30", "error"},
      {".s", "error"},
      {"00", "error"},
      {"-", "error"},
      {"9223372036854775808ns", "error"},
      {"2562048h", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<nanoseconds> d = parseDuration(c.text);
    EXPECT_EQ(d ? std::to_string(d->count()) : "error", c.want);
  }
}

// Only a number that would be a duration with a unit after it.
TEST(LacksUnit, ABareNumber) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"60", true},   {"-5", true},   {"+5", true},    {"1.5", true},
      {".5", true},   {"5.", true},   {"00", true},    {"0.0", true},
      {"0", false},   {"-0", false},  {"60s", false},  {"1h30", false},
      {"", false},    {"-", false},   {".", false},    {"1.2.3", false},
      {" 60", false}, {"6 0", false}, {"0x10", false}, {"--5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lacksUnit(c.text), c.want);
    // What lacks a unit is no duration, and becomes one with a unit.
    if (c.want) {
      EXPECT_FALSE(parseDuration(c.text).has_value());
      EXPECT_TRUE(parseDuration(std::string(c.text) + "s").has_value());
    }
  }
}

TEST(FormatDuration, GoStyle) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {60s, "1m0s"},
      {1500ms, "1.5s"},
      {300ms, "300ms"},
      {1us, "1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {1ns, "1ns"},
      {0ns, "0s"},
      {2h + 45min, "2h45m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.d), c.want);
    // What is written reads back as the same duration.
    std::optional<nanoseconds> back = parseDuration(formatDuration(c.d));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->count(), c.d.count());
  }
}

}  // namespace
}  // namespace ferrylink
