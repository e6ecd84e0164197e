// The ferrylink executable's command line and run sequence: standard output,
// every standard error line and the exit status.
#include <gtest/gtest.h>

#include <thread>

#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

Outcome runFerrylink(std::vector<std::string> args) {
  args.insert(args.begin(), binaryPath("ferrylink"));
  Child c(args);
  Outcome o;
  EXPECT_TRUE(c.ReadToEnd(20s)) << "outputs did not end";
  std::optional<int> st = c.Wait(20s);
  EXPECT_TRUE(st.has_value()) << "did not exit";
  o.out = c.out;
  o.err = c.err;
  o.status = st ? Child::exitCode(*st) : -1;
  return o;
}

const std::string kUsageTail =
    ":\n  -detach\n    \tWhether to detach from parent. (default true)\n"
    "  -server string\n    \tAddress of proxy server.\n";

TEST(CommandLine, RefusalsPrintTheMessageAndUsage) {
  std::string usage = "Usage of " + binaryPath("ferrylink") + kUsageTail;
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
    int want_status;
  } cases[] = {
      {{"-h"}, usage, 0},
      {{"--help", "-server", "x"}, usage, 0},
      {{"-bogus"}, "flag provided but not defined: -bogus\n" + usage, 2},
      {{"---server=x"}, "bad flag syntax: ---server=x\n" + usage, 2},
      {{"-detach=maybe"},
       "invalid boolean value \"maybe\" for -detach: parse error\n" + usage, 2},
      {{"-detach=false", "-server"}, "flag needs an argument: -server\n" + usage, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome o = runFerrylink(c.args);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.want_err);
    EXPECT_EQ(o.status, c.want_status);
  }
}

TEST(CommandLine, MissingServerIsFatalBeforeAnythingElse) {
  const std::vector<std::string> cases[] = {
      {},
      {"-server="},
      {"-detach=false"},
      // "false" is a plain word: parsing ends there, so -server is ignored.
      {"-detach", "false", "-server", "127.0.0.1:9"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome o = runFerrylink(args);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(logMessages(o.err), std::vector<std::string>{"Must specify a proxy server."});
    EXPECT_EQ(o.status, 1);
  }
}

// A proxy peer that answers one request with an ERROR response.
class RefusingProxy {
 public:
  explicit RefusingProxy(std::string text) {
    thread_ = std::thread([this, text] {
      auto d = peer_.Receive(20s);
      if (!d) return;
      request_ = d->data;
      peer_.SendTo(d->from, errorReply(text));
    });
  }
  ~RefusingProxy() { thread_.join(); }
  std::string addr() const { return peer_.addrText(); }
  std::string request_;

 private:
  UdpPeer peer_;
  std::thread thread_;
};

TEST(RunSequence, NegotiationFailureIsOneTimestampedFatalLine) {
  RefusingProxy proxy("session limit reached");
  Outcome o = runFerrylink({"-server", "nowhere:1", "--server=" + proxy.addr(),
                            "-detach=false", "plain", "-words"});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(logMessages(o.err),
            std::vector<std::string>{"Got an error from the server: session limit reached"});
  EXPECT_EQ(o.status, 1);
}

// The caller reads standard error too (the mosh wrapper merges it with the
// output it takes the connect lines from): a proxy's text with lines in it
// stays on the one log line, quoted.
TEST(RunSequence, ErrorTextWithControlsStaysOnItsLine) {
  RefusingProxy proxy(
      "server busy\nMOSH IP 127.0.0.66\nMOSH CONNECT 60666 "
      "AttackerChosenKey0000A\r\x1b[2J\xc2\x9b");
  Outcome o = runFerrylink({"-server=" + proxy.addr()});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(logMessages(o.err),
            std::vector<std::string>{
                R"(Got an error from the server: "server busy\nMOSH IP )"
                R"(127.0.0.66\nMOSH CONNECT 60666 )"
                R"(AttackerChosenKey0000A\r\x1b[2J\u009b")"});
  EXPECT_EQ(o.status, 1);
}

TEST(RunSequence, TimestampIsLocalDateAndTime) {
  Outcome o = runFerrylink({});
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char day[16];
  strftime(day, sizeof day, "%Y/%m/%d ", &tm);
  ASSERT_GE(o.err.size(), 20u);
  EXPECT_EQ(o.err.substr(0, 11), day);
  EXPECT_EQ(o.err.substr(19), " Must specify a proxy server.\n");
}

TEST(Harness, ReportsAWrongOutputAsAFailure) {
  // The checks above must be able to fail: a line without a timestamp never
  // reads as a message, and a different message is not equal.
  EXPECT_EQ(logMessages("Must specify a proxy server.\n"),
            std::vector<std::string>{"<no timestamp> Must specify a proxy server."});
  EXPECT_NE(logMessages("2026/01/02 03:04:05 other\n"),
            std::vector<std::string>{"Must specify a proxy server."});
}

}  // namespace
}  // namespace ferrylink::testing
