// ferrylink-proxy with -threads 2 on loopback: helpers spread over both
// loops relay both ways, the limits hold across the loops, the summary
// counts every loop, and a restart takes each session up on the loop its
// helper's datagrams reach.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "proto/ferrylink.h"
#include "proto/wire.h"
#include "proxy/steer.h"
#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

constexpr size_t kLoops = 2;
const std::vector<std::string> kTwoThreads = {"-threads", "2"};

std::vector<std::string> with(std::vector<std::string> args,
                              const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// `count` helpers on `host`, taking turns between the loops, so that each
// loop owns half of them (one more for the first when `count` is odd).
std::vector<std::unique_ptr<UdpPeer>> helpersOnBothLoops(
    size_t count, const std::string& host = "127.0.0.1") {
  std::vector<std::unique_ptr<UdpPeer>> out;
  // A fresh port lands on either loop with even odds: 64 tries miss one
  // only by a broken loopOf.
  for (int tries = 0; out.size() < count && tries < 64 * 32; ++tries) {
    auto p = std::make_unique<UdpPeer>(host);
    if (loopOf(p->addr(), kLoops) == out.size() % kLoops)
      out.push_back(std::move(p));
  }
  EXPECT_EQ(out.size(), count);
  return out;
}

// The proxy's answer to `helper`'s NEW_SESSION: "NEW_SESSION PORT" (the
// client port) or "ERROR <text>".
std::string ask(UdpPeer& helper, const SockAddr& proxy, uint16_t* port) {
  helper.SendTo(proxy, kNewSession);
  std::optional<UdpPeer::Datagram> d = helper.Receive(3s);
  if (!d) return "no answer";
  proto::Response r;
  if (proto::parseChecked(d->data, &r) != proto::Check::kOk)
    return "bad answer";
  if (r.type() == proto::Response::ERROR) {
    proto::ErrorResponse e;
    if (!e.ParseFromBytes(r.message())) return "bad error";
    return "ERROR " + e.message();
  }
  proto::NewSessionResponse s;
  if (!s.ParseFromBytes(r.message())) return "bad answer";
  *port = static_cast<uint16_t>(s.client_addr().port());
  return "NEW_SESSION";
}

// A helper with its session's client, and the client port.
struct Pair {
  std::unique_ptr<UdpPeer> helper;
  UdpPeer client;
  SockAddr port;
};

// Relays one datagram each way on every pair, and checks it byte for byte.
void relayEach(std::vector<Pair>& pairs, const SockAddr& proxy, uint64_t seq,
               unsigned seed) {
  for (size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE("session " + std::to_string(i) + " of helper " +
                 pairs[i].helper->addrText());
    Pair& p = pairs[i];
    std::string up =
        moshDatagram(seq, randomBytes(1200, seed + static_cast<unsigned>(i)));
    p.client.SendTo(p.port, up);
    EXPECT_EQ(hex(nextFromNoStrayBytes(*p.helper, proxy)),
              hex(dataResponse(up)));
    std::string down =
        randomBytes(1200, seed + 1000 + static_cast<unsigned>(i));
    p.helper->SendTo(proxy, dataRequest(down));
    EXPECT_EQ(hex(nextFromNoStrayBytes(p.client, p.port)), hex(down));
  }
}

std::vector<Pair> openPairs(size_t count, const SockAddr& proxy) {
  std::vector<Pair> pairs(count);
  std::vector<std::unique_ptr<UdpPeer>> helpers = helpersOnBothLoops(count);
  for (size_t i = 0; i < pairs.size() && i < helpers.size(); ++i) {
    pairs[i].helper = std::move(helpers[i]);
    uint16_t port = 0;
    EXPECT_EQ(ask(*pairs[i].helper, proxy, &port), "NEW_SESSION");
    pairs[i].port = withPort(proxy, port);
  }
  return pairs;
}

TEST(ProxyThreads, SessionsOnBothLoopsRelayAndTheSummaryCountsThemAll) {
  ProxyProcess proxy(kTwoThreads, 16);
  EXPECT_NE(proxy.child().err.find(", 2 threads"), std::string::npos)
      << proxy.child().err;
  std::vector<Pair> pairs = openPairs(8, proxy.addr());
  relayEach(pairs, proxy.addr(), 0, 1);
  relayEach(pairs, proxy.addr(), 1, 2);
  std::map<std::string, uint64_t> stats = proxy.Stats();
  // Requests: the eight opening ones, then sixteen data requests.
  EXPECT_EQ(statsText(stats, {"sessions", "opened", "requests", "to_helper",
                              "to_client", "unknown_helper"}),
            "sessions=8 opened=8 requests=24 to_helper=16 to_client=16 "
            "unknown_helper=0");

  // The summary at exit sums the loops too.
  ::kill(proxy.child().pid(), SIGTERM);
  ASSERT_TRUE(proxy.child().Wait(5s).has_value());
  proxy.child().ReadToEnd(3s);
  std::vector<std::string> lines = proxy.Messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(0, 48),
            "stats: sessions=8 opened=8 closed=0 refused=0 re");
}

// An IPv6 destination options header moves the port that the kernel's
// steering reads, so such a request may reach a loop that does not own its
// helper: that loop drops and counts it instead of opening a second
// session for the helper.
TEST(ProxyThreads, ARequestOnTheWrongLoopOpensNoSecondSession) {
  std::unique_ptr<ProxyProcess> proxy;
  try {
    UdpPeer probe("::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  proxy = std::make_unique<ProxyProcess>(kTwoThreads, 4, "[::1]:0");
  // The steering reads the extension header's first two bytes (next
  // header 17, length 0) as the port: pick a helper whose loop that moves.
  std::unique_ptr<UdpPeer> helper;
  for (int tries = 0; !helper && tries < 256; ++tries) {
    auto p = std::make_unique<UdpPeer>("::1");
    if (loopOf(p->addr(), kLoops) !=
        loopOf(withPort(p->addr(), 0x1100), kLoops))
      helper = std::move(p);
  }
  ASSERT_TRUE(helper);
  // PadN filling the header's 8 bytes; the kernel writes the next header.
  const uint8_t pad[8] = {0, 0, 1, 4, 0, 0, 0, 0};
  if (setsockopt(helper->fd(), IPPROTO_IPV6, IPV6_DSTOPTS, pad, sizeof pad) !=
      0)
    GTEST_SKIP() << "cannot set IPV6_DSTOPTS: " << errnoText(errno);
  // Once the loops run: before, the datagrams waiting are handed to their
  // owners by the proxy itself.
  proxy->Stats();
  helper->SendTo(proxy->addr(), kNewSession);
  EXPECT_FALSE(helper->Receive(500ms).has_value());
  ASSERT_EQ(setsockopt(helper->fd(), IPPROTO_IPV6, IPV6_DSTOPTS, nullptr, 0),
            0);
  uint16_t port = 0;
  EXPECT_EQ(ask(*helper, proxy->addr(), &port), "NEW_SESSION");
  std::map<std::string, uint64_t> stats = proxy->Stats();
  EXPECT_EQ(statsText(stats, {"sessions", "opened", "wrong_loop"}),
            "sessions=1 opened=1 wrong_loop=1");
}

TEST(ProxyThreads, LimitsHoldAcrossLoops) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int width;                       // client ports
    std::vector<std::string> hosts;  // one helper each, in turn on each loop
    std::string want;                // the answers, in order
  };
  const std::vector<std::string> six(6, "127.0.0.1");
  const Case cases[] = {
      {"session limit",
       {"-max-sessions", "3"},
       16,
       six,
       "NEW_SESSION NEW_SESSION NEW_SESSION ERROR session limit reached "
       "ERROR session limit reached ERROR session limit reached"},
      {"per host",
       {"-max-sessions-per-host", "2"},
       16,
       {"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2", "127.0.0.1",
        "127.0.0.1"},
       "NEW_SESSION NEW_SESSION NEW_SESSION NEW_SESSION ERROR too many "
       "sessions from this host ERROR too many sessions from this host"},
      {"ports",
       {},
       4,
       six,
       "NEW_SESSION NEW_SESSION NEW_SESSION NEW_SESSION ERROR no free port "
       "ERROR no free port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyProcess proxy(with(kTwoThreads, c.args), c.width);
    // Helpers on the same host take turns between the loops.
    std::map<std::string, std::vector<std::unique_ptr<UdpPeer>>> by_host;
    std::map<std::string, size_t> used;
    for (const std::string& h : c.hosts) {
      if (!by_host.count(h)) {
        size_t n =
            static_cast<size_t>(std::count(c.hosts.begin(), c.hosts.end(), h));
        by_host[h] = helpersOnBothLoops(n, h);
      }
    }
    std::string got;
    std::set<uint16_t> ports;
    for (const std::string& h : c.hosts) {
      ASSERT_LT(used[h], by_host[h].size());
      uint16_t port = 0;
      got += (got.empty() ? "" : " ") +
             ask(*by_host[h][used[h]++], proxy.addr(), &port);
      if (port != 0) {
        EXPECT_TRUE(ports.insert(port).second) << "port " << port << " twice";
      }
    }
    EXPECT_EQ(got, c.want);
    std::map<std::string, uint64_t> stats = proxy.Stats();
    EXPECT_EQ(stats["sessions"], ports.size());
    EXPECT_EQ(stats["refused"], c.hosts.size() - ports.size());
  }
}

size_t lines(const std::string& text, const std::string& start) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    n += line.rfind(start, 0) == 0;
  return n;
}

TEST(ProxyThreads, ARestartTakesEachSessionUpOnItsLoop) {
  char tmpl[] = "/tmp/ferrylink-threadsXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, file = dir + "/sessions";
  const uint16_t lo = ProxyProcess::randomPort();
  const std::vector<std::string> args =
      with(kTwoThreads, {"-state-file", file});
  auto proxy = std::make_unique<ProxyProcess>(args, lo, 16, "127.0.0.1:0");
  const SockAddr listen = proxy->addr();
  std::vector<Pair> pairs = openPairs(6, listen);
  relayEach(pairs, listen, 0, 3);
  // Every session, with its client, from both loops.
  auto deadline = TestClock::now() + 5s;
  while (lines(readFile(file), "session ") < 6 ||
         readFile(file).find(" - - -") != std::string::npos) {
    if (TestClock::now() > deadline) break;
    usleep(50 * 1000);
  }
  const std::string saved = readFile(file);
  ASSERT_EQ(lines(saved, "session "), 6u) << saved;
  ASSERT_EQ(saved.find(" - - -"), std::string::npos) << saved;

  proxy->child().Kill();
  proxy = std::make_unique<ProxyProcess>(args, lo, 16, formatAddr(listen));
  EXPECT_TRUE(proxy->WaitForLog("restored 6 of 6 sessions from " + file))
      << proxy->child().err;
  // Server first: the restored table knows each client.
  for (size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(pairs[i].helper->addrText());
    pairs[i].helper->SendTo(listen, dataRequest("after " + std::to_string(i)));
    EXPECT_EQ(nextFromNoStrayBytes(pairs[i].client, pairs[i].port),
              "after " + std::to_string(i));
  }
  relayEach(pairs, listen, 1, 4);
  std::map<std::string, uint64_t> stats = proxy->Stats();
  EXPECT_EQ(statsText(stats, {"sessions", "unknown_helper", "no_client"}),
            "sessions=6 unknown_helper=0 no_client=0");

  ::kill(proxy->child().pid(), SIGTERM);
  ASSERT_TRUE(proxy->child().Wait(5s).has_value());
  // The same table, each client stream's number and time moved on.
  auto table = [](const std::string& text) {
    return std::regex_replace(text, std::regex(" [0-9]+ [0-9]+\n"), "\n");
  };
  EXPECT_EQ(table(readFile(file)), table(saved));
  for (const char* f : {"/sessions", "/sessions.tmp"})
    ::unlink((dir + f).c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace ferrylink::testing
