// Floods of forged client datagrams on a session's port, as an attacker
// sends them from networks other than the client's, side by side with
// direct Mosh under the same flood: a new session's first prompt, a NAT
// that rebinds while its user types, and one that rebinds under an idle
// client. The real mosh-server and mosh-client, the proxy and the helper; a
// forwarder plays the client's NAT, on 127.0.0.1 with the client.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/mosh_session.h"

namespace ferrylink::testing {
namespace {

// One attacking host with many ports, or as many hosts with one each.
constexpr int kSources = 512;
const std::string kOneAddress = "127.0.0.77";

class Flooded : public MoshSessionTest {
 protected:
  // Prints `text`, the figure `key` records, with what the flood sent and,
  // through the proxy, the counters the flood moved.
  void Report(const std::string& key, const std::string& value,
              const std::string& text, const Flood::Tally& flood, Live& live) {
    RecordProperty(key, value);
    std::cout << GetParam().name << ": " << text << " (" << flood.sent
              << " forged sent";
    if (ProxyProcess* proxy = live.proxy()) {
      std::cout << "; proxy:";
      for (const auto& [name, n] : proxy->Stats())
        if (n != 0) std::cout << " " << name << "=" << n;
    }
    std::cout << ")\n";
  }

  // The NAT rebinds `times` times, each a second after the one before was
  // followed; how long each took to be followed (the server's datagrams
  // reaching the new mapping), up to the first that was not within `limit`.
  static std::vector<long> Rebindings(Live& live, int times,
                                      std::chrono::milliseconds limit) {
    std::vector<long> outages;
    for (int i = 0; i < times; ++i) {
      std::this_thread::sleep_for(1s);
      std::optional<std::chrono::milliseconds> outage = live.Rebind(limit);
      if (!outage) break;
      outages.push_back(outage->count());
    }
    return outages;
  }

  // After Rebindings under `flood`: reports the `outages` as `key`, and
  // checks that all `times` were followed, that the shell still answers
  // with the flood on, and that no server datagram went to the flood.
  void ExpectFollowed(const std::string& key, const std::string& what,
                      std::vector<long> outages, int times, Flood& flood,
                      Live& live) {
    const bool works = shellAnswers(live.tmux(), "after", 10s);
    const Flood::Tally tally = flood.Stop();
    const size_t followed = outages.size();
    const std::string figures = spread(outages);
    Report(key, figures,
           what + ": " + figures + ", " + std::to_string(followed) + " of " +
               std::to_string(times) + " followed",
           tally, live);
    EXPECT_EQ(followed, static_cast<size_t>(times))
        << "a rebinding was not followed in time";
    EXPECT_TRUE(works) << live.tmux().Screen();
    EXPECT_EQ(tally.answers, 0) << "server datagrams went to the flood";
  }
};

// Numbers from the stream's start, from 512 ports of one address at 100
// and at 1000 a second, or from 512 addresses at 100 a second, reach a new
// session's port from a second before mosh-client starts: its shell
// answers within 10 s all the same, and no server datagram goes to the
// flood.
TEST_P(Flooded, PromptUnderFlood) {
  const struct {
    int rate;
    bool many_addresses;
  } cases[] = {{100, false}, {1000, false}, {100, true}};
  for (const auto& c : cases) {
    const std::string from =
        c.many_addresses ? "many addresses" : "one address";
    const std::string what = std::to_string(c.rate) + "/s from " + from;
    SCOPED_TRACE(what);
    Live live(GetParam().through_ferrylink);
    ASSERT_TRUE(live.started());
    Flood flood(live.port(), lowNumbers(), c.rate,
                c.many_addresses ? Flood::addresses(kSources)
                                 : Flood::portsOf(kOneAddress, kSources));
    std::this_thread::sleep_for(1s);
    std::optional<std::chrono::milliseconds> took = live.Connect(10s);
    const Flood::Tally tally = flood.Stop();
    const std::string ms = took ? std::to_string(took->count()) : "none";
    Report("prompt_ms_at_" + std::to_string(c.rate) +
               (c.many_addresses ? "_many" : ""),
           ms,
           "under " + what + ", the shell " +
               (took ? "answered after " + ms + " ms" : "did not answer"),
           tally, live);
    EXPECT_TRUE(took.has_value() && *took < 10s) << live.tmux().Screen();
    EXPECT_EQ(tally.answers, 0) << "server datagrams went to the flood";
  }
}

// 1000 forged datagrams a second while the user types and the NAT rebinds
// five times: from 512 ports of one address with the numbers just after
// the client's (what an observer on the path could send), and from 512
// addresses with random numbers (what one off the path can). The server
// follows each rebinding within 8 s, and the shell works after.
TEST_P(Flooded, RebindingUnderFlood) {
  constexpr int kRebindings = 5;
  for (bool many_addresses : {false, true}) {
    const std::string from = many_addresses
                                 ? "many addresses, random numbers"
                                 : "one address, the client's next numbers";
    SCOPED_TRACE(from);
    Live live(GetParam().through_ferrylink);
    ASSERT_TRUE(live.started());
    ASSERT_TRUE(live.Connect()) << live.tmux().Screen();
    Flood flood(live.port(),
                many_addresses ? randomNumbers() : nearNumbers(live.nat()),
                1000,
                many_addresses ? Flood::addresses(kSources)
                               : Flood::portsOf(kOneAddress, kSources));
    Typist typist(live.tmux());
    std::vector<long> outages = Rebindings(live, kRebindings, 8s);
    typist.Stop();
    live.tmux().Keys("C-u");
    ExpectFollowed(
        std::string("outage_ms_") + (many_addresses ? "many" : "one"),
        "rebinding outage under 1000/s from " + from, outages, kRebindings,
        flood, live);
  }
}

// The client idle, sending its heartbeats alone, while its NAT rebinds
// twice: under 100 forged datagrams a second with the numbers just after
// its own, from 512 ports of one address, and under 1000 a second with
// random numbers from 512 addresses, whose many new sources must not push
// the client's new one out before mosh-server's next heartbeat answers it.
// The server reaches each new mapping within 15 s (the heartbeats of both
// ends come every 3 s or so).
TEST_P(Flooded, IdleClientUnderFlood) {
  constexpr int kRebindings = 2;
  for (bool many_addresses : {false, true}) {
    const std::string what =
        many_addresses ? "1000/s from many addresses, random numbers"
                       : "100/s from one address, the client's next numbers";
    SCOPED_TRACE(what);
    Live live(GetParam().through_ferrylink);
    ASSERT_TRUE(live.started());
    ASSERT_TRUE(live.Connect()) << live.tmux().Screen();
    Flood flood(live.port(),
                many_addresses ? randomNumbers() : nearNumbers(live.nat()),
                many_addresses ? 1000 : 100,
                many_addresses ? Flood::addresses(kSources)
                               : Flood::portsOf(kOneAddress, kSources));
    ExpectFollowed(
        std::string("idle_outage_ms_") + (many_addresses ? "many" : "one"),
        "idle client's rebinding outage under " + what,
        Rebindings(live, kRebindings, 15s), kRebindings, flood, live);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Flooded, ::testing::ValuesIn(kKinds), kindName);

}  // namespace
}  // namespace ferrylink::testing
