// Roaming as mosh-server's own authentication decides it, side by side with
// direct Mosh in the same run: a client whose NAT rebinds while its user
// types, an observer on the path that knows the client's sequence numbers,
// and an impostor that reaches a new session's port before the client. The
// real mosh-server and mosh-client, the proxy and the helper; a forwarder
// plays the client's NAT.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "tests/e2e/forwarder.h"
#include "tests/e2e/tmux.h"
#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

// Where mosh-client is to send, and the session key.
struct Endpoint {
  SockAddr addr;
  std::string key;
};

// The "MOSH CONNECT PORT KEY" line in `out`, with the host it goes with.
std::optional<Endpoint> connectLine(const std::string& host,
                                    const std::string& out) {
  static const std::regex line(R"(MOSH CONNECT (\d+) ([A-Za-z0-9/+]{22}))");
  std::smatch m;
  if (!std::regex_search(out, m, line)) return std::nullopt;
  Result<SockAddr> a = resolveUDP(host + ":" + m[1].str());
  if (!a) return std::nullopt;
  return Endpoint{*a, m[2]};
}

// One Mosh session of either kind: mosh-server reached directly, or
// through the proxy and the helper.
class Session {
 public:
  explicit Session(bool through_ferrylink) {
    if (through_ferrylink) {
      proxy_ = std::make_unique<ProxyProcess>(
          std::vector<std::string>{"-session-timeout", "10s"}, 20);
      Child helper(
          {binaryPath("ferrylink"), "-server", formatAddr(proxy_->addr())});
      helper.ReadToEnd(30s);
      std::smatch m;
      if (std::regex_search(helper.out, m, std::regex(R"(MOSH IP (\S+))")))
        endpoint_ = connectLine(m[1], helper.out);
    } else {
      // As the helper starts it, on a port of its own.
      Child server({"mosh-server", "new", "-c", "256", "-p",
                    std::to_string(freePort()), "-l", "LANG=en_US.UTF-8"});
      server.ReadToEnd(30s);
      endpoint_ = connectLine("127.0.0.1", server.out);
    }
  }
  const std::optional<Endpoint>& endpoint() const { return endpoint_; }
  ProxyProcess* proxy() { return proxy_.get(); }

 private:
  static uint16_t freePort() { return UdpPeer().port(); }

  std::unique_ptr<ProxyProcess> proxy_;
  std::optional<Endpoint> endpoint_;
};

struct Kind {
  const char* name;
  bool through_ferrylink;
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class AuthRoam : public ::testing::TestWithParam<Kind> {
 protected:
  AuthRoam() { becomeSubreaper(); }
  ~AuthRoam() override {
    endAdopted("ferrylink");
    endAdopted("mosh-server");
  }

  // mosh-client in tmux, sending to `port` on 127.0.0.1.
  static std::unique_ptr<Tmux> Client(const Endpoint& e, uint16_t port) {
    return std::make_unique<Tmux>(
        "MOSH_KEY=" + e.key + " mosh-client 127.0.0.1 " + std::to_string(port));
  }
};

// Sends datagrams that start with the client's next sequence numbers, as
// `next()` gives them, followed by random bytes, `per_second` a second
// until stopped; counts what comes back to it.
class Forger {
 public:
  Forger(const SockAddr& to, std::function<uint64_t()> next, int per_second)
      : thread_([this, to, next, per_second] {
          std::mt19937_64 gen(42);
          const auto gap = std::chrono::milliseconds(1000 / per_second);
          auto due = TestClock::now();
          const auto end = due + 60s;
          while (!stop_ && TestClock::now() < end) {
            uint64_t n = next();
            std::string d(48, '\0');
            for (int i = 0; i < 8; ++i)
              d[i] = static_cast<char>(n >> (56 - 8 * i));
            for (size_t i = 8; i < d.size(); ++i)
              d[i] = static_cast<char>(gen());
            peer_.SendTo(to, d);
            due += gap;
            while (TestClock::now() < due) {
              if (peer_.Receive(
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          due - TestClock::now())))
                ++answers_;
            }
          }
        }) {}
  ~Forger() { Stop(); }
  // Stops sending and returns how many datagrams came back.
  int Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return answers_;
  }

 private:
  UdpPeer peer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
  std::thread thread_;
};

// While the user types ten characters a second, the client's NAT rebinds:
// the server's datagrams reach the new mapping as soon as mosh-server has
// authenticated the client's first datagram from it.
TEST_P(AuthRoam, RebindingNatWhileTyping) {
  constexpr int kRounds = 3;
  std::vector<long> outages;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Session session(GetParam().through_ferrylink);
    ASSERT_TRUE(session.endpoint().has_value());
    Forwarder nat(session.endpoint()->addr);
    std::unique_ptr<Tmux> tmux = Client(*session.endpoint(), nat.port());
    ASSERT_NO_FATAL_FAILURE(expectWorkingShell(*tmux, "before"));
    std::atomic<bool> typing{true};
    std::thread typist([&] {
      for (int i = 0; i < 100 && typing; ++i) {
        tmux->Keys("x");
        std::this_thread::sleep_for(100ms);
      }
    });
    std::this_thread::sleep_for(1s);
    nat.Rebind();
    bool reached = eventually([&] { return nat.Outage().has_value(); }, 8s);
    typing = false;
    typist.join();
    ASSERT_TRUE(reached) << "the server never reached the new mapping";
    outages.push_back(nat.Outage()->count());
    tmux->Keys("C-u");
    expectWorkingShell(*tmux, "after");
  }
  std::sort(outages.begin(), outages.end());
  const long median = outages[kRounds / 2];
  RecordProperty("outage_ms_median", std::to_string(median));
  std::cout << GetParam().name << ": rebinding outage " << outages[0] << " / "
            << median << " / " << outages.back() << " ms (min/median/max)\n";
  // Far from the second that a wait for the old source's silence took.
  EXPECT_LT(median, 700) << "the relay waited before following the client";
}

// An observer that sees the client's sequence numbers sends the next ones,
// twenty a second for seven seconds, while the session is idle: none of
// the server's datagrams goes to it, and the real client still works.
TEST_P(AuthRoam, ObserverThatKnowsTheNumbersGetsNothing) {
  Session session(GetParam().through_ferrylink);
  ASSERT_TRUE(session.endpoint().has_value());
  Forwarder nat(session.endpoint()->addr);
  std::unique_ptr<Tmux> tmux = Client(*session.endpoint(), nat.port());
  ASSERT_NO_FATAL_FAILURE(expectWorkingShell(*tmux, "before"));
  Forger observer(
      session.endpoint()->addr, [&] { return nat.LastSequence() + 1; }, 20);
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(observer.Stop(), 0) << "server datagrams went to the observer";
  expectWorkingShell(*tmux, "after");
}

// An impostor sends numbers 0, 1, 2, ... to a new session's port twice a
// second from before mosh-client starts: the real client gets its prompt
// and its screen follows what it types; the impostor gets nothing.
TEST_P(AuthRoam, ImpostorFirstOnANewSession) {
  Session session(GetParam().through_ferrylink);
  ASSERT_TRUE(session.endpoint().has_value());
  std::atomic<uint64_t> n{0};
  Forger impostor(
      session.endpoint()->addr, [&] { return n++; }, 2);
  std::this_thread::sleep_for(1500ms);
  std::unique_ptr<Tmux> tmux =
      Client(*session.endpoint(), session.endpoint()->addr.port());
  ASSERT_NO_FATAL_FAILURE(expectWorkingShell(*tmux, "first"));
  expectWorkingShell(*tmux, "second");
  EXPECT_EQ(impostor.Stop(), 0) << "server datagrams went to the impostor";
}

INSTANTIATE_TEST_SUITE_P(Kinds, AuthRoam,
                         ::testing::Values(Kind{"Direct", false},
                                           Kind{"Ferrylink", true}),
                         [](const auto& kind) {
                           return std::string(kind.param.name);
                         });

}  // namespace
}  // namespace ferrylink::testing
