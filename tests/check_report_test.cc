// ferrylink-check's report: one line per step whatever the texts hold, and
// JSON that stays valid for bytes from the network.
#include <gtest/gtest.h>

#include "check/check.h"

namespace ferrylink::check {
namespace {

TEST(Report, EachStepIsOneLineAndValidJson) {
  struct Case {
    const char* name;
    Step step;
    std::string text;
    std::string json;
  } cases[] = {
      {"passed, with figures",
       [] {
         // Extra fields are added to the JSON after found and fix. An integer prints as it is and
         // a double with three decimals, so 0.25 becomes 0.250.
         Step s("round trips", Status::kPass, "2 of 2 came back");
         s.fields = {{"back", int64_t{2}}, {"p50_ms", 0.25}};
         return s;
       }(),
       "round trips: ok: 2 of 2 came back\n",
       R"({"step":"round trips","status":"ok","found":"2 of 2 came back","back":2,"p50_ms":0.250})"},
      {"failed, with what to do",
       Step("session", Status::kFail,
            "Got an error from the server: no free port",
            "the proxy refused the session"),
       "session: FAIL: Got an error from the server: no free port -- the proxy "
       "refused the session\n",
       R"({"step":"session","status":"fail","found":"Got an error from the server: no free port","fix":"the proxy refused the session"})"},
      {"control characters from the proxy",
       Step("session", Status::kFail, "error: a\nb\x1b[2J\"\\", "x"),
       "session: FAIL: \"error: a\\nb\\x1b[2J\\\"\\\\\" -- x\n",
       R"({"step":"session","status":"fail","found":"error: a\u000ab\u001b[2J\"\\","fix":"x"})"},
      {"C1 controls from the proxy",
       Step("session", Status::kFail, "error: a\x9bK b\xc2\x9bK", "x"),
       "session: FAIL: \"error: a\\x9bK b\\u009bK\" -- x\n",
       R"({"step":"session","status":"fail","found":"error: a\ufffdK b\u009bK","fix":"x"})"},
      {"bytes that are not UTF-8, no control among them",
       Step("session", Status::kSkip, "caf\xc3\xa9 \xff\xc3 \xed\xa0\xbf"),
       "session: skipped: caf\xc3\xa9 \xff\xc3 \xed\xa0\xbf\n",
       R"({"step":"session","status":"skipped","found":"caf)"
       "\xc3\xa9"
       R"( \ufffd\ufffd \ufffd\ufffd\ufffd"})"},
      // The last byte, 0x80 outside a valid sequence, is a C1 control.
      {"bytes that are not UTF-8",
       Step("session", Status::kSkip, "caf\xc3\xa9 \xff\xc3 \xed\xa0\x80"),
       "session: skipped: \"caf\xc3\xa9 \\xff\\xc3 \\xed\\xa0\\x80\"\n",
       R"({"step":"session","status":"skipped","found":"caf)"
       "\xc3\xa9"
       R"( \ufffd\ufffd \ufffd\ufffd\ufffd"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(textReport({c.step}), c.text);
    // Only a passing step makes the report ok, so a skipped step also gives false.
    const bool ok = c.step.status == Status::kPass;
    EXPECT_EQ(jsonReport("h:1", {c.step}),
              std::string(R"({"ok":)") + (ok ? "true" : "false") +
                  R"(,"server":"h:1","steps":[)" + c.json + "]}\n");
  }
}

TEST(Percentile, NearestRank) {
  // The input is unsorted, so the function must sort it. Of the values 1 to 10, p50 is 5, p99
  // rounds up to the tenth value, 10, and p0 gives the smallest. A single value is its own 99th
  // percentile.
  const std::vector<double> ten = {10, 1, 9, 2, 8, 3, 7, 4, 6, 5};
  EXPECT_EQ(percentile(ten, 50), 5);
  EXPECT_EQ(percentile(ten, 99), 10);
  EXPECT_EQ(percentile(ten, 0), 1);
  EXPECT_EQ(percentile({3}, 99), 3);
}

}  // namespace
}  // namespace ferrylink::check
