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
#include <thread>

#include "tests/e2e/forwarder.h"
#include "tests/e2e/mosh_session.h"

namespace ferrylink::testing {
namespace {

class AuthRoam : public MoshSessionTest {};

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

INSTANTIATE_TEST_SUITE_P(Kinds, AuthRoam, ::testing::ValuesIn(kKinds),
                         kindName);

}  // namespace
}  // namespace ferrylink::testing
