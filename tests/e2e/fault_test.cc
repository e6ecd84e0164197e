// Faults and load on the whole path: the proxy server gone, a flood of
// malformed datagrams, a long paced stream with sequence numbers, and a
// session under valgrind. The stand-in mosh-server's daemon echoes.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

// A client peer, ferrylink-proxy, and ferrylink (-detach=false) in front of
// the stand-in mosh-server's echo daemon.
class EchoPath {
 public:
  explicit EchoPath(std::vector<std::string> helper_prefix = {},
                    std::vector<std::string> proxy_prefix = {})
      // The paced stream carries about 1.2 MB a second, far more than a
      // Mosh session and than -session-rate lets through by default.
      : proxy({"-session-rate", "0"}, 8, "127.0.0.1:0",
              std::move(proxy_prefix)) {
    becomeSubreaper();
    Child::Options o;
    o.env_add = {pathWith(binaryPath("fake-bin")), "FAKE_DAEMON=echo",
                 "FAKE_DAEMON_SECONDS=300", "FAKE_STDOUT=MOSH CONNECT 1 " + kKey + "\n"};
    std::vector<std::string> argv = std::move(helper_prefix);
    for (std::string a : {binaryPath("ferrylink"), std::string("-server"),
                          formatAddr(proxy.addr()), std::string("-detach=false")}) {
      argv.push_back(a);
    }
    helper = std::make_unique<Child>(argv, o);
    EXPECT_TRUE(helper->ReadToEnd(60s)) << helper->err;
    static const std::regex connect(R"(MOSH CONNECT (\d+) )");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(helper->out, m, connect)) << helper->out << helper->err;
    if (m.empty()) return;
    Result<SockAddr> a = resolveUDP("127.0.0.1:" + m[1].str());
    if (a) session_port = *a;
    // The proxy takes a client only at the start of a Mosh stream (a
    // nonce with sequence number 0); after that it relays whatever the
    // client sends. The echo of this one is skipped by RoundTrip.
    client.SendTo(session_port, std::string(8, '\0'));
  }
  ~EchoPath() {
    helper->Kill();
    endAdopted("mosh-server");
  }

  // Sends `payload` from the client and waits for its echo.
  bool RoundTrip(const std::string& payload, std::chrono::milliseconds limit = 3s) {
    client.SendTo(session_port, payload);
    auto deadline = TestClock::now() + limit;
    while (TestClock::now() < deadline) {
      auto d = client.Receive(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - TestClock::now()));
      if (d && d->data == payload) return true;
    }
    return false;
  }

  ProxyProcess proxy;
  std::unique_ptr<Child> helper;
  UdpPeer client;
  SockAddr session_port;
};

TEST(Faults, ProxyGoneEndsTheHelper) {
  EchoPath path;
  ASSERT_TRUE(path.RoundTrip("hello"));
  path.proxy.child().Kill();  // its port now refuses the helper's datagrams
  // The refusals of its keepalives, one each 10 s, end it once they have
  // lasted 60 s: within 80 s of the kill.
  std::optional<int> st = path.helper->Wait(90s);
  ASSERT_TRUE(st.has_value()) << "the helper outlived the proxy";
  EXPECT_EQ(Child::exitCode(*st), 1);
}

TEST(Faults, FloodOfMalformedDatagramsLeavesTheSessionWorking) {
  EchoPath path;
  ASSERT_TRUE(path.RoundTrip("before"));
  constexpr int kFlood = 100000;
  std::atomic<bool> done{false};
  std::thread flood([&] {
    UdpPeer attacker;
    std::mt19937 gen(7);
    const std::string shapes[] = {
        unhex("ff ff ff"),                    // undecodable
        unhex("08 91 21 10 01 1a 01 61"),     // wrong magic
        unhex("08 92 21 10 01 1a 02 68 69"),  // data from an unknown helper
        unhex("08 92 21 10 09"),              // unknown type
    };
    for (int i = 0; i < kFlood; ++i) {
      std::string d = shapes[i % 4];
      if (i % 4 == 0) d += std::string(gen() % 64, static_cast<char>(gen()));
      attacker.SendTo(path.proxy.addr(), d);
    }
    done = true;
  });
  int through = 0;
  for (int i = 0; !done && i < 2000; ++i) {
    through += path.RoundTrip("during " + std::to_string(i), 500ms) ? 1 : 0;
  }
  flood.join();
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(path.RoundTrip("after " + std::to_string(i))) << i;
  }
  std::map<std::string, uint64_t> stats = path.proxy.Stats();
  uint64_t dropped = stats["undecodable"] + stats["bad_magic"] + stats["unknown_helper"] +
                     stats["bad_request"];
  EXPECT_GT(dropped, static_cast<uint64_t>(kFlood / 2)) << "most of the flood was counted";
  EXPECT_EQ(stats["sessions"], 1u);
  RecordProperty("dropped", std::to_string(dropped));
  RecordProperty("round_trips_during_flood", std::to_string(through));
}

// 100,000 datagrams each way at a paced 2,000 per second: every one comes
// back, unchanged and in order.
TEST(Faults, PacedStreamArrivesWholeAndInOrder) {
  // Under a sanitizer's slowdown a stall of the processes on the path
  // overflows a socket buffer, and the count measures the sanitizer.
  if (FERRYLINK_SANITIZED) GTEST_SKIP() << "a load figure, measured without sanitizers";
  EchoPath path;
  ASSERT_TRUE(path.RoundTrip("warm up"));
  constexpr uint32_t kCount = 100000;
  constexpr auto kGap = std::chrono::microseconds(500);
  auto payload = [](uint32_t seq) {
    std::string p(4 + seq % 1200, '\0');
    memcpy(p.data(), &seq, 4);
    for (size_t i = 4; i < p.size(); ++i) p[i] = static_cast<char>(seq * 31 + i);
    return p;
  };
  std::thread sender([&] {
    auto next = TestClock::now();
    for (uint32_t seq = 0; seq < kCount; ++seq) {
      path.client.SendTo(path.session_port, payload(seq));
      next += kGap;
      std::this_thread::sleep_until(next);
    }
  });
  uint32_t expected = 0, lost = 0, corrupted = 0, reordered = 0;
  while (expected < kCount) {
    auto d = path.client.Receive(3s);
    if (!d) break;
    uint32_t seq;
    if (d->data.size() < 4) {
      ++corrupted;
      continue;
    }
    memcpy(&seq, d->data.data(), 4);
    if (d->data != payload(seq)) ++corrupted;
    if (seq < expected) {
      ++reordered;
      continue;
    }
    lost += seq - expected;
    expected = seq + 1;
  }
  sender.join();
  lost += kCount - expected;
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(corrupted, 0u);
  EXPECT_EQ(reordered, 0u);
}

// "ERROR SUMMARY: 0 errors" when valgrind's log shows no error (definite
// and indirect leaks count as errors), else the start of the log.
std::string valgrindSummary(const std::string& file) {
  std::ifstream f(file);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  size_t at = all.find("ERROR SUMMARY: ");
  if (at != std::string::npos && all.compare(at, 24, "ERROR SUMMARY: 0 errors ") == 0) {
    return "ERROR SUMMARY: 0 errors";
  }
  return all.substr(0, 4000);
}

TEST(Faults, SessionUnderValgrindHasNoLeakOrInvalidAccess) {
  if (FERRYLINK_SANITIZED) GTEST_SKIP() << "valgrind cannot run sanitized programs";
  char dir[] = "/tmp/ferrylink-vgXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/helper.log";
  const std::string proxy_log = std::string(dir) + "/proxy.log";
  auto valgrind = [](const std::string& log_file) {
    return std::vector<std::string>{
        "valgrind", "--error-exitcode=99", "--leak-check=full",
        "--errors-for-leak-kinds=definite,indirect",
        "--suppressions=" + sourcePath("tests/testdata/valgrind.supp"),
        "--log-file=" + log_file};
  };
  {
    EchoPath path(valgrind(log), valgrind(proxy_log));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(path.RoundTrip("v" + std::to_string(i), 10s));
    // Ending mosh-server's daemon ends the helper through its fatal path.
    path.client.SendTo(path.session_port, "quit");
    std::optional<int> st = path.helper->Wait(60s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(Child::exitCode(*st), 1) << "99 is valgrind's error status";
    ::kill(path.proxy.child().pid(), SIGTERM);
    st = path.proxy.child().Wait(30s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(Child::exitCode(*st), 0) << "99 is valgrind's error status";
  }
  EXPECT_EQ(valgrindSummary(log), "ERROR SUMMARY: 0 errors");
  EXPECT_EQ(valgrindSummary(proxy_log), "ERROR SUMMARY: 0 errors");
  std::remove(log.c_str());
  std::remove(proxy_log.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace ferrylink::testing
