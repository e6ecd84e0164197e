// Tests for the metrics file: the exposition text and the atomic write.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "proxy/counters.h"
#include "proxy/metrics.h"
#include "tests/testutil.h"

namespace ferrylink {
namespace {

// Sets six counters to distinct values and checks that each shows up with its label. The sessions
// gauge takes the second argument, 2, and no_free_port, left unset, must still get a line with 0.
TEST(MetricsText, EveryCounterWithItsLabels) {
  Counters c;
  c.to_client = 3;
  c.bytes_to_helper = 1200;
  c.unknown_helper = 7;
  c.kernel_drops = 9;
  c.rate_limited = 4;
  c.refused_roams = 5;
  std::string text = metricsText(c, 2);
  for (const char* line : {
           "# TYPE ferrylink_proxy_sessions gauge\nferrylink_proxy_sessions "
           "2\n",
           "ferrylink_proxy_datagrams_total{direction=\"to_client\"} 3\n",
           "ferrylink_proxy_bytes_total{direction=\"to_helper\"} 1200\n",
           "ferrylink_proxy_drops_total{reason=\"unknown_helper\"} 7\n",
           "ferrylink_proxy_drops_total{reason=\"kernel\"} 9\n",
           "ferrylink_proxy_refusals_total{reason=\"rate_limited\"} 4\n",
           "ferrylink_proxy_refusals_total{reason=\"no_free_port\"} 0\n",
           "# TYPE ferrylink_proxy_refused_roams_total counter\n"
           "ferrylink_proxy_refused_roams_total 5\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  // Every line is a comment or "name{labels} value".
  std::istringstream lines(text);
  // Each line must start with a HELP or TYPE prefix for this proxy, or else end in a space and all
  // digits. A line with no space makes rfind return npos, and npos + 1 wraps to 0, so the whole
  // line must then be digits.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.rfind("# HELP ferrylink_proxy_", 0) == 0 ||
                line.rfind("# TYPE ferrylink_proxy_", 0) == 0 ||
                line.find_first_not_of("0123456789", line.rfind(' ') + 1) ==
                    std::string::npos)
        << line;
  }
}

// The manual page's list of drop reasons is the counters' own: every
// reason="..." label of ferrylink_proxy_drops_total is named there.
TEST(MetricsText, EveryDropReasonIsInTheManualPage) {
  const std::string manual =
      testing::readFile(testing::sourcePath("packaging/ferrylink-proxy.8"));
  const size_t at = manual.find("ferrylink_proxy_drops_total");
  ASSERT_NE(at, std::string::npos);
  // The entry runs from the first mention of the drops family to the next .TP macro. If none
  // follows, substr clamps the huge length and takes the rest of the page.
  const std::string entry =
      manual.substr(at, manual.find(".TP", at) - at);
  for (const CounterField& f : kCounterFields) {
    // The null check comes first because building a std::string from a null pointer is undefined.
    if (f.family == nullptr || std::string(f.family) != "drops_total") continue;
    const std::string label(f.label);
    // Takes what lies between the first and last double quote, so reason="kernel" gives kernel.
    const std::string reason =
        label.substr(label.find('"') + 1, label.rfind('"') - label.find('"') - 1);
    SCOPED_TRACE(reason);
    // A reason counts as named in a comma-separated .BR line, or as a .B line of its own.
    const bool named = entry.find(".BR " + reason + " ,") != std::string::npos ||
                       entry.find(".B " + reason + "\n") != std::string::npos;
    EXPECT_TRUE(named) << "not among the drop reasons of ferrylink-proxy(8)";
  }
}

TEST(WriteMetricsFile, ReplacesTheFileReadableByAll) {
  char dir[] = "/tmp/metrics-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/ferrylink.prom";
  // Under umask 077, a file created with a 0644 mode would come out 0600. So the 0644 checked
  // below holds only if the writer sets the mode itself.
  mode_t old = umask(077);
  ASSERT_TRUE(writeMetricsFile(path, "first\n").ok());
  // The second write must leave only its own text, with nothing of the first.
  ASSERT_TRUE(writeMetricsFile(path, "second\n").ok());
  umask(old);
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "second\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);  // renamed away
  unlink(path.c_str());
  rmdir(dir);

  Result<void> r = writeMetricsFile("/nonexistent/dir/x.prom", "x");
  ASSERT_FALSE(r.ok());
  // The error text has three parts: the operation with the path, the failing step, and the
  // lowercase errno text.
  EXPECT_EQ(
      r.error().text(),
      "write metrics /nonexistent/dir/x.prom: open: no such file or directory");
}

}  // namespace
}  // namespace ferrylink
