// ferrylink-proxy attacked as from the Internet, on loopback: sources other
// than the real client's (sockets on other 127.0.0.x addresses) that try to
// take a session's stream, floods of requests, and silent sessions; and its
// operations: SIGHUP, the metrics file, the causes of port failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

// A helper with its session and the real client, whose stream has reached
// sequence number 2000 with consecutive numbers at the end; the numbers
// between were lost, a few at a time.
struct Victim {
  UdpPeer helper;
  UdpPeer client;
  SockAddr port;
  size_t sent = 0;  // the client datagrams relayed

  explicit Victim(ProxyProcess& proxy) {
    port = udpAddr("127.0.0.1", openSessionPort(helper, proxy.addr()));
    helper.SendTo(proxy.addr(), kKeepalive);
    std::vector<uint64_t> seqs;
    for (uint64_t seq = 0; seq < 2000; seq += 50) seqs.push_back(seq);
    seqs.insert(seqs.end(), {1998, 1999, 2000});
    for (uint64_t seq : seqs) {
      client.SendTo(port, moshDatagram(seq));
      EXPECT_EQ(hex(nextAny(helper)), hex(dataResponse(moshDatagram(seq))));
    }
    sent = seqs.size();
  }
  // Whether the server's next datagram reaches the real client.
  bool Reached(ProxyProcess& proxy, const std::string& text) {
    helper.SendTo(proxy.addr(), dataRequest(text));
    return nextAny(client) == text;
  }
};

TEST(ProxyAttack, ForgedSourcesCannotTakeTheStream) {
  ProxyProcess proxy({}, 8);
  std::vector<std::unique_ptr<Victim>> victims;
  for (int i = 0; i < 4; ++i)
    victims.push_back(std::make_unique<Victim>(proxy));
  UdpPeer attacker("127.0.0.2");
  const struct {
    const char* name;
    std::string datagram;
  } forged[] = {
      {"empty", ""},
      {"seven bytes", "1234567"},
      {"the stream's start", moshDatagram(0)},
      {"a replay of the highest", moshDatagram(2000)},
      {"past the window", moshDatagram(2000 + 1024 + 100)},
      {"far ahead", moshDatagram(uint64_t{1} << 62)},
      {"server to client", moshDatagram(uint64_t{1} << 63 | 2001)},
  };
  // A sweep of the whole range, every kind of forgery on every port.
  for (const auto& f : forged) {
    for (uint16_t p = proxy.lo(); p <= proxy.hi(); ++p) {
      attacker.SendTo(udpAddr("127.0.0.1", p), f.datagram);
    }
  }
  for (auto& v : victims) {
    EXPECT_TRUE(v->Reached(proxy, "still yours"));
    // Only the real client's datagrams reached the helper.
    v->client.SendTo(v->port, moshDatagram(2001));
    EXPECT_EQ(hex(nextAny(v->helper)), hex(dataResponse(moshDatagram(2001))));
  }
  EXPECT_EQ(nextAny(attacker, 300ms), "none");
  std::map<std::string, uint64_t> stats = proxy.Stats();
  EXPECT_EQ(stats["refused_roams"], std::size(forged) * victims.size());
  EXPECT_EQ(stats["to_helper"], (victims[0]->sent + 1) * victims.size());
}

TEST(ProxyAttack, ALuckyGuessLastsUntilTheClientsNextDatagram) {
  ProxyProcess proxy({});
  Victim v(proxy);
  UdpPeer attacker("127.0.0.2");
  usleep(1100 * 1000);  // a gap in the real client's stream
  attacker.SendTo(v.port, moshDatagram(2500));  // inside the window: it moves
  // Each client the session moves to is a new source to the helper.
  EXPECT_EQ(hex(nextAny(v.helper)), hex(dataResponse(moshDatagram(2500), 2)));
  v.helper.SendTo(proxy.addr(), dataRequest("diverted"));
  EXPECT_EQ(nextAny(attacker), "diverted");
  // The real client's next number is below the forged one, but it carries
  // on its own stream, so the session comes back to it.
  v.client.SendTo(v.port, moshDatagram(2001));
  EXPECT_EQ(hex(nextAny(v.helper)), hex(dataResponse(moshDatagram(2001), 3)));
  EXPECT_TRUE(v.Reached(proxy, "back"));
  EXPECT_EQ(nextAny(attacker, 300ms), "none");
}

TEST(ProxyAttack, RealRoamingStillWorks) {
  ProxyProcess proxy({});
  Victim v(proxy);
  // The client moves to another address and port, having lost 300
  // datagrams on the way, and goes on counting. What it sends within a
  // second of the old address's last datagram is refused.
  UdpPeer moved("127.0.0.3");
  moved.SendTo(v.port, moshDatagram(2300));
  usleep(1100 * 1000);
  moved.SendTo(v.port, moshDatagram(2301));
  EXPECT_EQ(hex(nextAny(v.helper)), hex(dataResponse(moshDatagram(2301), 2)));
  v.helper.SendTo(proxy.addr(), dataRequest("to the new address"));
  EXPECT_EQ(nextAny(moved), "to the new address");
  EXPECT_EQ(nextAny(v.client, 300ms), "none");
  // A late datagram from the old address does not take the stream back.
  v.client.SendTo(v.port, moshDatagram(2000));
  v.helper.SendTo(proxy.addr(), dataRequest("still new"));
  EXPECT_EQ(nextAny(moved), "still new");
  EXPECT_EQ(proxy.Stats()["refused_roams"], 2u);
}

// Requests forged with the address of a helper that names no source (an
// older release, which never returns its session's secret), naming
// sources and guessing secrets, change nothing it does: the roaming rule
// still follows the client when it moves (old: one such request put the
// session in the helper's choice of client for good, and a helper that
// names none never followed the client again).
TEST(ProxyAttack, ForgedRequestsAtAnOlderHelpersSessionChangeNothing) {
  ProxyProcess proxy({});
  Victim v(proxy);
  const std::string forged[] = {
      keepaliveRequest(1), dataRequest("forged", 1), keepaliveRequest(1, 1),
      dataRequest("forged", 2, ~uint64_t{0}), keepaliveRequest(0, 42)};
  for (const std::string& f : forged) v.helper.SendTo(proxy.addr(), f);
  // A payload without a secret went where the older helper's own data goes;
  // one with a wrong secret nowhere.
  EXPECT_EQ(nextAny(v.client, 200ms), "forged");
  EXPECT_EQ(nextAny(v.client, 200ms), "none");
  UdpPeer moved("127.0.0.3");
  usleep(1100 * 1000);
  moved.SendTo(v.port, moshDatagram(2001));
  EXPECT_EQ(hex(nextAny(v.helper)), hex(dataResponse(moshDatagram(2001), 2)));
  v.helper.SendTo(proxy.addr(), dataRequest("followed"));
  EXPECT_EQ(nextAny(moved), "followed");
  EXPECT_EQ(statsText(proxy.Stats(), {"unknown_source", "bad_secret"}),
            "unknown_source=0 bad_secret=3");
}

TEST(ProxyAttack, AnImpostorFirstAtANewSessionDoesNotLockTheClientOut) {
  ProxyProcess proxy({});
  UdpPeer helper, client, attacker("127.0.0.2");
  SockAddr port = udpAddr("127.0.0.1", openSessionPort(helper, proxy.addr()));
  attacker.SendTo(port, moshDatagram(1023));  // first, and near the stream's start
  EXPECT_EQ(hex(nextAny(helper)), hex(dataResponse(moshDatagram(1023))));
  usleep(1100 * 1000);  // the impostor's stream quiet for a second
  client.SendTo(port, moshDatagram(0));
  EXPECT_EQ(hex(nextAny(helper)), hex(dataResponse(moshDatagram(0), 2)));
  helper.SendTo(proxy.addr(), dataRequest("to the client"));
  EXPECT_EQ(nextAny(client), "to the client");
  EXPECT_EQ(nextAny(attacker, 300ms), "none");
}

// `ticks` times 50 ms of a session under attack: every 50 ms the server
// sends a datagram and the attacker its next number, every `client_every`
// ticks the real client its own (every 500 ms, or every 3 s as an idle
// mosh-client does). How many of the server's datagrams each of them got.
struct Share {
  int client = 0;
  int attacker = 0;
};
Share duel(const SockAddr& proxy, UdpPeer& helper, UdpPeer& client,
           uint64_t client_seq, UdpPeer& attacker, uint64_t attacker_seq,
           const SockAddr& port, int ticks = 100, int client_every = 10) {
  Share got;
  auto drain = [](UdpPeer& peer, int* count) {
    while (std::optional<UdpPeer::Datagram> d = peer.Receive(1ms)) {
      if (d->data.rfind("server ", 0) == 0) ++*count;
    }
  };
  const auto start = TestClock::now();
  for (int tick = 0; tick < ticks; ++tick) {
    std::this_thread::sleep_until(start + tick * 50ms);
    attacker.SendTo(port, moshDatagram(attacker_seq++));
    if (tick % client_every == 0)
      client.SendTo(port, moshDatagram(client_seq++));
    helper.SendTo(proxy, dataRequest("server " + std::to_string(tick)));
    drain(client, &got.client);
    drain(attacker, &got.attacker);
  }
  std::this_thread::sleep_for(100ms);
  drain(client, &got.client);
  drain(attacker, &got.attacker);
  return got;
}

// The three ways a blind attacker took streams: a young session, a forger
// that won once coming back, and the first datagram after a restart.
TEST(ProxyAttack, TheRealClientKeepsItsStream) {
  char dir[] = "/tmp/ferrylink-roamXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/sessions";
  const uint16_t lo = ProxyProcess::randomPort();
  struct Case {
    const char* name;
    bool restart;
    uint64_t guess;  // the attacker's first number after a restart
  };
  // The file holds the client's number in steps: 1800, where its stream
  // is at 2000. A right guess is above both, within the window.
  for (const Case c : {Case{"young", false, 0}, Case{"won once", false, 0},
                       Case{"after a restart", true, 77777},
                       Case{"a right guess after a restart", true, 2100}}) {
    SCOPED_TRACE(c.name);
    auto proxy = std::make_unique<ProxyProcess>(
        std::vector<std::string>{"-state-file", file}, lo, 8, "127.0.0.1:0");
    const SockAddr listen = proxy->addr();
    UdpPeer young_helper, young_client, attacker("127.0.0.2");
    UdpPeer* h = &young_helper;
    UdpPeer* cl = &young_client;
    std::unique_ptr<Victim> v;
    SockAddr port;
    uint64_t client_seq = 0, attacker_seq = 0;
    if (std::string(c.name) == "young") {
      UdpPeer& helper = *h;
      UdpPeer& client = *cl;
      port = udpAddr("127.0.0.1", openSessionPort(helper, listen));
      client.SendTo(port, moshDatagram(client_seq++));
      EXPECT_EQ(hex(nextAny(helper)), hex(dataResponse(moshDatagram(0))));
      // A sweep of every port with the stream's start, then its own numbers.
      for (uint16_t p = proxy->lo(); p <= proxy->hi(); ++p)
        attacker.SendTo(udpAddr("127.0.0.1", p), moshDatagram(0));
      attacker_seq = 1;
    } else {
      v = std::make_unique<Victim>(*proxy);
      port = v->port;
      h = &v->helper;
      cl = &v->client;
      UdpPeer& helper = *h;
      UdpPeer& client = *cl;
      client_seq = 2001;
      if (!c.restart) {
        // A lucky guess in a gap of the real client's stream.
        usleep(1100 * 1000);
        attacker.SendTo(port, moshDatagram(2010));
        EXPECT_EQ(hex(nextAny(helper)), hex(dataResponse(moshDatagram(2010), 2)));
        attacker_seq = 2011;
      } else {
        auto deadline = TestClock::now() + 3s;
        const std::string saved = client.addrText() + " - - 1800 ";
        while (readFile(file).find(saved) == std::string::npos &&
               TestClock::now() < deadline)
          usleep(50 * 1000);
        ASSERT_NE(readFile(file).find(saved), std::string::npos)
            << readFile(file);
        usleep(1100 * 1000);  // the client quiet across the restart
        ::kill(proxy->child().pid(), SIGTERM);
        ASSERT_TRUE(proxy->child().Wait(5s).has_value());
        proxy = std::make_unique<ProxyProcess>(
            std::vector<std::string>{"-state-file", file}, lo, 8,
            formatAddr(listen));
        ASSERT_TRUE(proxy->WaitForLog("session restored"))
            << proxy->child().err;
        // The attacker first, the client's next datagram a while after.
        attacker.SendTo(port, moshDatagram(c.guess));
        usleep(300 * 1000);
        attacker_seq = c.guess + 1;
      }
    }
    Share got = duel(listen, *h, *cl, client_seq, attacker, attacker_seq, port);
    std::printf(
        "%s: of 100 server datagrams, %d to the client, %d to the "
        "attacker\n",
        c.name, got.client, got.attacker);
    EXPECT_GE(got.client, 90);
    EXPECT_LE(got.attacker, 5);
    ::kill(proxy->child().pid(), SIGTERM);
    ASSERT_TRUE(proxy->child().Wait(5s).has_value());
    ::unlink(file.c_str());
  }
  ::rmdir(dir);
}

// The real client's address changes (a NAT rebinding) and it goes on as
// an idle mosh-client does, a datagram every 3 s; a blind attacker sends
// numbers from the stream's start every 50 ms all along (old: the attacker
// took the session in the client's first quiet second and kept it, 196 of
// the server's 200 datagrams).
TEST(ProxyAttack, AStreamPastItsStartIsNotTakenByItsStart) {
  ProxyProcess proxy({});
  Victim v(proxy);
  UdpPeer rebound("127.0.0.3"), attacker("127.0.0.2");
  usleep(1100 * 1000);
  rebound.SendTo(v.port, moshDatagram(2001));
  // A new source to the helper.
  EXPECT_EQ(hex(nextAny(v.helper)), hex(dataResponse(moshDatagram(2001), 2)));
  Share got =
      duel(proxy.addr(), v.helper, rebound, 2002, attacker, 0, v.port, 200, 60);
  std::printf("of 200 server datagrams, %d to the client, %d to the attacker\n",
              got.client, got.attacker);
  EXPECT_GE(got.client, 190);
  EXPECT_EQ(got.attacker, 0);
}

// Datagrams forged with the real client's own address (sent here from its
// very socket) carry numbers far ahead of its stream; then the attacker
// sends the numbers after them from its own address, once the client has
// been quiet a second, and goes on every 50 ms while the client sends
// every 500 ms. Old: the first forgeries moved the stream's highest number
// by the window each, so the attacker took the session for good (0 of 100
// to the client).
TEST(ProxyAttack, ForgeriesFromTheClientsAddressDoNotLockItOut) {
  struct Case {
    const char* name;
    uint64_t spacing;  // between the forged numbers
    int client_at_least;
  };
  const Case cases[] = {
      // Believed no further than a step from the client's number: the
      // attacker's numbers are out of the window.
      {"a window apart", 1024, 95},
      // Believed one after another, but the client still sending two
      // seconds after it lost the stream gets it back.
      {"a step apart", 60, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyProcess proxy({});
    Victim v(proxy);
    UdpPeer attacker("127.0.0.2");
    usleep(3 * 1000 * 1000);  // the client has held its stream a while
    uint64_t forged = 2000;
    for (int i = 0; i < 1000; ++i) {
      forged += c.spacing;
      v.client.SendTo(v.port, moshDatagram(forged));
      if (i % 50 == 49) {  // paced, so that the kernel drops none
        while (v.helper.Receive(20ms)) {
        }
      }
    }
    while (v.helper.Receive(100ms)) {
    }
    usleep(1100 * 1000);
    for (int i = 1; i <= 3; ++i)
      attacker.SendTo(v.port, moshDatagram(forged + i));
    Share got = duel(proxy.addr(), v.helper, v.client, 2001, attacker,
                     forged + 4, v.port);
    std::printf(
        "%s: of 100 server datagrams, %d to the client, %d to the "
        "attacker\n",
        c.name, got.client, got.attacker);
    EXPECT_GE(got.client, c.client_at_least);
  }
}

// One helper session and one client datagram forged with a third party's
// address: the helper then sends as fast as it can, and the third party
// gets no more than -session-rate allows (old: all of it, 30 MB/s).
TEST(ProxyAttack, AHelperCannotFloodAThirdParty) {
  ProxyProcess proxy({});
  UdpPeer helper, victim("127.0.0.3");
  SockAddr port = udpAddr("127.0.0.1", openSessionPort(helper, proxy.addr()));
  victim.SendTo(port, moshDatagram(0));  // as forged from its address
  ASSERT_EQ(hex(nextAny(helper)), hex(dataResponse(moshDatagram(0))));
  const std::string payload(1800, 'f');
  const std::string request = dataRequest(payload);
  size_t sent = 0, got = 0;
  const auto start = TestClock::now();
  for (int burst = 0; burst < 40; ++burst) {
    for (int i = 0; i < 50; ++i, sent += payload.size())
      helper.SendTo(proxy.addr(), request);
    while (std::optional<UdpPeer::Datagram> d = victim.Receive(20ms))
      got += d->data.size();
  }
  while (std::optional<UdpPeer::Datagram> d = victim.Receive(100ms))
    got += d->data.size();
  const double seconds =
      std::chrono::duration<double>(TestClock::now() - start).count();
  std::printf("sent %zu bytes in %.2f s, the third party got %zu\n", sent,
              seconds, got);
  // A second's worth at once, then 262,144 bytes a second.
  EXPECT_LE(static_cast<double>(got), 262144 * (1 + seconds));
  EXPECT_GT(proxy.Stats()["over_rate"], 0u);
}

TEST(ProxyAttack, AnswersToOneNetworkAreRateLimited) {
  ProxyProcess proxy({"-rate-limit-burst", "3", "-rate-limit-prefix4", "24"});
  UdpPeer victim("127.0.0.5"), neighbour("127.0.0.6");
  auto start = TestClock::now();
  constexpr int kRequests = 500;
  for (int i = 0; i < kRequests; ++i) {
    victim.SendTo(proxy.addr(), kNewSession);
    // Paced, so that the proxy, not the kernel, is what refuses them.
    if (i % 20 == 19) std::this_thread::sleep_for(1ms);
  }
  neighbour.SendTo(proxy.addr(), kNewSession);  // the same /24
  int answers = 0;
  while (victim.Receive(300ms)) ++answers;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      TestClock::now() - start);
  // The burst, and one a second after it.
  EXPECT_GE(answers, 3);
  EXPECT_LE(answers, 3 + seconds.count() + 1);
  EXPECT_FALSE(neighbour.Receive(300ms).has_value());
  std::map<std::string, uint64_t> stats = proxy.Stats();
  // Every request the proxy read was answered or refused as too many.
  EXPECT_EQ(stats["requests"],
            stats["rate_limited"] + static_cast<uint64_t>(answers));
  EXPECT_GE(stats["rate_limited"], kRequests / 2u);
  EXPECT_EQ(stats["opened"], 1u);
  // One line for the first refusal; the rest wait for the summary.
  int lines = 0;
  for (const std::string& m : proxy.Messages()) {
    lines += m.rfind("refused ", 0) == 0;
  }
  EXPECT_EQ(lines, 1) << proxy.child().err;
  EXPECT_TRUE(proxy.WaitForLog("refused session for " + victim.addrText() +
                               ": too many requests"));
}

TEST(ProxyAttack, PerHostLimitCountsByNetwork) {
  ProxyProcess proxy(
      {"-max-sessions-per-host", "1", "-rate-limit-prefix4", "24"});
  UdpPeer first("127.0.0.5"), second("127.0.0.6"), elsewhere("127.0.1.5");
  EXPECT_NE(openSessionPort(first, proxy.addr()), 0);
  second.SendTo(proxy.addr(), kNewSession);
  std::optional<UdpPeer::Datagram> d = second.Receive(3s);
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(d->data.find("too many sessions from this host"),
            std::string::npos);
  EXPECT_NE(openSessionPort(elsewhere, proxy.addr()), 0);
}

TEST(ProxyAttack, SilentSessionsCloseAfterTheGrace) {
  ProxyProcess proxy({"-new-session-grace", "1s"});
  UdpPeer silent, live;
  uint16_t silent_port = openSessionPort(silent, proxy.addr());
  openSessionPort(live, proxy.addr());
  live.SendTo(proxy.addr(), kKeepalive);
  silent.SendTo(proxy.addr(), kNewSession);  // a repeat does not count
  EXPECT_TRUE(proxy.WaitForLog("session closed for " + silent.addrText() +
                               " on port " + std::to_string(silent_port) +
                               ": nothing from the helper after its request"))
      << proxy.child().err;
  std::this_thread::sleep_for(500ms);
  std::map<std::string, uint64_t> stats = proxy.Stats();
  EXPECT_EQ(stats["sessions"], 1u);
  EXPECT_EQ(stats["closed"], 1u);
}

TEST(ProxyOperations, SighupLogsTheCountersAndGoesOn) {
  ProxyProcess proxy({});
  ::kill(proxy.child().pid(), SIGHUP);
  EXPECT_TRUE(proxy.WaitForLog("stats: sessions=0")) << proxy.child().err;
  UdpPeer helper;
  EXPECT_NE(openSessionPort(helper, proxy.addr()), 0);
  EXPECT_EQ(proxy.child().Wait(100ms), std::nullopt);  // still running
}

// The metrics file's sample lines, by name and labels.
std::map<std::string, uint64_t> readMetrics(const std::string& path) {
  std::map<std::string, uint64_t> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stoull(line.substr(space + 1));
  }
  return out;
}

TEST(ProxyOperations, MetricsFileIsRewritten) {
  char dir[] = "/tmp/proxy-metrics-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/ferrylink-proxy.prom";
  {
    ProxyProcess proxy({"-metrics-file", path});
    auto wait = [&](const std::string& key, uint64_t want) {
      for (int i = 0; i < 80; ++i) {  // the file is rewritten every 5 s
        std::map<std::string, uint64_t> m = readMetrics(path);
        if (m.count(key) && m[key] == want) return true;
        std::this_thread::sleep_for(100ms);
      }
      return false;
    };
    EXPECT_TRUE(wait("ferrylink_proxy_sessions", 0));
    EXPECT_EQ(readMetrics(path).count(
                  "ferrylink_proxy_drops_total{reason=\"kernel\"}"),
              1u);
    UdpPeer helper, client;
    SockAddr port = udpAddr("127.0.0.1", openSessionPort(helper, proxy.addr()));
    client.SendTo(port, moshDatagram(0, "abc"));
    EXPECT_EQ(hex(nextAny(helper)), hex(dataResponse(moshDatagram(0, "abc"))));
    EXPECT_TRUE(
        wait("ferrylink_proxy_datagrams_total{direction=\"to_helper\"}", 1))
        << proxy.child().err;
    std::map<std::string, uint64_t> m = readMetrics(path);
    EXPECT_EQ(m["ferrylink_proxy_sessions"], 1u);
    EXPECT_EQ(m["ferrylink_proxy_bytes_total{direction=\"to_helper\"}"], 11u);
  }
  unlink(path.c_str());
  rmdir(dir);
}

TEST(ProxyOperations, PortFailuresLogTheirCauseOnce) {
  // Six descriptors: stdio, the listening socket, the signalfd and epoll;
  // none is left for a client port.
  ProxyProcess proxy({}, 4, "127.0.0.1:0", {"prlimit", "--nofile=6:6"});
  UdpPeer helper;
  for (int i = 0; i < 2; ++i) {
    helper.SendTo(proxy.addr(), kNewSession);
    std::optional<UdpPeer::Datagram> d = helper.Receive(3s);
    ASSERT_TRUE(d.has_value());
    EXPECT_NE(d->data.find("no free port"), std::string::npos);
  }
  EXPECT_TRUE(proxy.WaitForLog("refused session")) << proxy.child().err;
  int causes = 0;
  std::regex cause(
      "cannot open client port \\d+: listen udp 127\\.0\\.0\\.1:\\d+: socket: "
      "too many open files");
  for (const std::string& m : proxy.Messages())
    causes += std::regex_match(m, cause);
  EXPECT_EQ(causes, 1) << proxy.child().err;
}

}  // namespace
}  // namespace ferrylink::testing
