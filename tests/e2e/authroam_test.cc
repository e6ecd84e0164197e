// Roaming as mosh-server's own authentication decides it, side by side with
// direct Mosh in the same run: a client whose NAT rebinds while its user
// types, an observer on the path that knows the client's sequence numbers,
// and an impostor that reaches a new session's port before the client. The
// real mosh-server and mosh-client, the proxy and the helper; a forwarder
// plays the client's NAT.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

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
    Live live(GetParam().through_ferrylink);
    ASSERT_TRUE(live.started());
    ASSERT_TRUE(live.Connect()) << live.tmux().Screen();
    Typist typist(live.tmux());
    std::this_thread::sleep_for(1s);
    std::optional<std::chrono::milliseconds> outage = live.Rebind(8s);
    typist.Stop();
    ASSERT_TRUE(outage.has_value())
        << "the server never reached the new mapping";
    outages.push_back(outage->count());
    live.tmux().Keys("C-u");
    expectWorkingShell(live.tmux(), "after");
  }
  const std::string figures = spread(outages);
  const long median = outages[kRounds / 2];
  RecordProperty("outage_ms_median", std::to_string(median));
  std::cout << GetParam().name << ": rebinding outage " << figures << "\n";
  // Far from the second that a wait for the old source's silence took.
  EXPECT_LT(median, 700) << "the relay waited before following the client";
}

// An observer that sees the client's sequence numbers sends the next ones,
// twenty a second for seven seconds, while the session is idle: none of
// the server's datagrams goes to it, and the real client still works.
TEST_P(AuthRoam, ObserverThatKnowsTheNumbersGetsNothing) {
  Live live(GetParam().through_ferrylink);
  ASSERT_TRUE(live.started());
  ASSERT_TRUE(live.Connect()) << live.tmux().Screen();
  Flood observer(
      live.port(), [&] { return live.nat().LastSequence() + 1; }, 20);
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(observer.Stop().answers, 0)
      << "server datagrams went to the observer";
  expectWorkingShell(live.tmux(), "after");
}

// An impostor sends numbers 0, 1, 2, ... to a new session's port twice a
// second from before mosh-client starts: the real client gets its prompt
// and its screen follows what it types; the impostor gets nothing.
TEST_P(AuthRoam, ImpostorFirstOnANewSession) {
  Session session(GetParam().through_ferrylink);
  ASSERT_TRUE(session.endpoint().has_value());
  Flood impostor(session.endpoint()->addr, lowNumbers(), 2);
  std::this_thread::sleep_for(1500ms);
  std::unique_ptr<Tmux> tmux =
      moshClient(*session.endpoint(), session.endpoint()->addr.port());
  ASSERT_NO_FATAL_FAILURE(expectWorkingShell(*tmux, "first"));
  expectWorkingShell(*tmux, "second");
  EXPECT_EQ(impostor.Stop().answers, 0)
      << "server datagrams went to the impostor";
}

INSTANTIATE_TEST_SUITE_P(Kinds, AuthRoam, ::testing::ValuesIn(kKinds),
                         kindName);

}  // namespace
}  // namespace ferrylink::testing
