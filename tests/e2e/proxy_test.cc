// The ferrylink-proxy executable on loopback, with UDP peers playing the
// helper and the Mosh client: relaying, roaming, expiry, refusals, drops,
// signals and exit.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

TEST(ProxyServer, RelaysBothWaysByteForByte) {
  ProxyProcess proxy({});
  UdpPeer helper, client;
  SockAddr port = openSession(helper, proxy.addr());
  ASSERT_GE(port.port(), proxy.lo());
  ASSERT_LE(port.port(), proxy.hi());

  // The server speaks only after the client: nothing to relay to yet.
  helper.SendTo(proxy.addr(), dataRequest("early"));
  // The client's first datagram starts a Mosh stream; from then on
  // whatever it sends is relayed.
  client.SendTo(port, moshDatagram(0, "first"));
  EXPECT_EQ(hex(nextFrom(helper, proxy.addr())),
            hex(dataResponse(moshDatagram(0, "first"))));

  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  struct Case {
    const char* name;
    std::string payload;
    uint32_t source = 1;  // 0: none named
  };
  const Case to_helper[] = {
      {"empty", ""},
      {"every byte value", all_bytes},
      // With room for the largest source number after it.
      {"2034 bytes, the most with its source", randomBytes(2034, 1)},
      // A helper that names no source gets it still, without one.
      {"2040 bytes, the most that fits", randomBytes(2040, 1), 0},
  };
  for (const Case& c : to_helper) {
    SCOPED_TRACE(std::string("client to helper: ") + c.name);
    client.SendTo(port, c.payload);
    EXPECT_EQ(hex(nextFrom(helper, proxy.addr())),
              hex(dataResponse(c.payload, c.source)));
  }
  const Case to_client[] = {
      {"empty", ""},
      {"every byte value", all_bytes},
      {"2048 bytes", randomBytes(2048, 2)},
  };
  for (const Case& c : to_client) {
    SCOPED_TRACE(std::string("helper to client: ") + c.name);
    helper.SendTo(proxy.addr(), dataRequest(c.payload));
    EXPECT_EQ(hex(nextFrom(client, port)), hex(c.payload));
  }

  // Too long to relay: dropped, and the datagram after it still passes.
  client.SendTo(port, randomBytes(2041, 3));
  client.SendTo(port, "after");
  EXPECT_EQ(nextFrom(helper, proxy.addr()), dataResponse("after"));
  helper.SendTo(proxy.addr(), dataRequest(randomBytes(2049, 4)));
  helper.SendTo(proxy.addr(), kKeepalive);  // nothing for the client
  helper.SendTo(proxy.addr(), dataRequest("after"));
  EXPECT_EQ(nextFrom(client, port), "after");

  std::map<std::string, uint64_t> stats = proxy.Stats();
  EXPECT_EQ(statsText(stats, {"to_helper", "to_client", "oversized",
                              "no_client", "requests", "send_errors"}),
            "to_helper=6 to_client=4 oversized=2 no_client=1 requests=8 "
            "send_errors=0");
}

// Helpers' datagrams that come in one burst go out grouped by port: each
// client gets its own in the order they were sent, and one whose client
// is gone fails alone, counted, without holding up the others.
TEST(ProxyServer, InterleavedBurstsKeepEachClientsOrder) {
  ProxyProcess proxy({});
  constexpr int kSessions = 3, kEach = 20;
  std::vector<std::unique_ptr<UdpPeer>> helpers, clients;
  std::vector<SockAddr> ports;
  for (int i = 0; i < kSessions; ++i) {
    helpers.push_back(std::make_unique<UdpPeer>());
    clients.push_back(std::make_unique<UdpPeer>());
    ports.push_back(openSession(*helpers[i], proxy.addr()));
    clients[i]->SendTo(ports[i], moshDatagram(0, "hello"));
    ASSERT_EQ(hex(nextFrom(*helpers[i], proxy.addr())),
              hex(dataResponse(moshDatagram(0, "hello"))));
  }
  clients.back().reset();  // the last client is gone: its port is refused
  for (int n = 0; n < kEach; ++n) {
    for (int i = 0; i < kSessions; ++i) {
      helpers[i]->SendTo(proxy.addr(), dataRequest(std::to_string(i) + "/" +
                                                   std::to_string(n)));
    }
  }
  for (int i = 0; i + 1 < kSessions; ++i) {
    for (int n = 0; n < kEach; ++n) {
      EXPECT_EQ(nextFrom(*clients[i], ports[i]),
                std::to_string(i) + "/" + std::to_string(n));
    }
  }
  std::map<std::string, uint64_t> stats = proxy.Stats();
  EXPECT_EQ(stats["to_client"] + stats["send_errors"],
            uint64_t{kSessions * kEach});
  EXPECT_GE(stats["to_client"], uint64_t{(kSessions - 1) * kEach});
}

TEST(ProxyServer, AClientRoamsWithItsNextSequenceNumbers) {
  ProxyProcess proxy({});
  UdpPeer helper, first, second;
  SockAddr port = openSession(helper, proxy.addr());

  first.SendTo(port, moshDatagram(0, "one"));
  EXPECT_EQ(nextFrom(helper, proxy.addr()),
            dataResponse(moshDatagram(0, "one")));
  helper.SendTo(proxy.addr(), dataRequest("to one"));
  EXPECT_EQ(nextFrom(first, port), "to one");

  // The client roamed, losing some; the old address has been quiet for the
  // second a move waits for.
  usleep(1100 * 1000);
  second.SendTo(port, moshDatagram(9, "two"));
  // Each client the session moves to is a new source to the helper.
  EXPECT_EQ(nextFrom(helper, proxy.addr()),
            dataResponse(moshDatagram(9, "two"), 2));
  helper.SendTo(proxy.addr(), dataRequest("to two"));
  EXPECT_EQ(nextFrom(second, port), "to two");
  EXPECT_EQ(nextFrom(first, port, 300ms), "none");

  first.SendTo(port, moshDatagram(10, "back"));
  EXPECT_EQ(nextFrom(helper, proxy.addr()),
            dataResponse(moshDatagram(10, "back"), 3));
  helper.SendTo(proxy.addr(), dataRequest("to one again"));
  EXPECT_EQ(nextFrom(first, port), "to one again");
  EXPECT_EQ(nextFrom(second, port, 300ms), "none");
}

TEST(ProxyServer, RepeatedRequestsGetTheSameSession) {
  ProxyProcess proxy({});
  UdpPeer a, b;
  std::string first = askSession(a, proxy.addr());
  EXPECT_EQ(proxy.InRange(first), "NEW_SESSION 127.0.0.1:PORT");
  EXPECT_EQ(askSession(a, proxy.addr()), first);
  std::string other = askSession(b, proxy.addr());
  EXPECT_EQ(proxy.InRange(other), "NEW_SESSION 127.0.0.1:PORT");
  EXPECT_NE(answerPort(other), answerPort(first));
  EXPECT_EQ(askSession(a, proxy.addr()), first);
  EXPECT_EQ(proxy.Stats()["opened"], 2u);
  std::vector<std::string> want = {"session opened for " + a.addrText() +
                                       " on port " + std::to_string(answerPort(first)),
                                   "session opened for " + b.addrText() +
                                       " on port " +
                                       std::to_string(answerPort(other))};
  std::vector<std::string> got = proxy.Messages();
  ASSERT_EQ(got.size(), 4u);  // with the start line and the summary
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end() - 1), want);
}

TEST(ProxyServer, KeepalivesHoldASessionAndSilenceEndsIt) {
  ProxyProcess proxy({"-session-timeout", "1s"}, 1);
  UdpPeer helper, client, later;
  SockAddr port = openSession(helper, proxy.addr());
  // Twice the timeout, with a keepalive well within each timeout.
  for (int i = 0; i < 7; ++i) {
    helper.SendTo(proxy.addr(), kKeepalive);
    std::this_thread::sleep_for(300ms);
  }
  client.SendTo(port, moshDatagram(0, "still there"));
  EXPECT_EQ(nextFrom(helper, proxy.addr()),
            dataResponse(moshDatagram(0, "still there")));
  EXPECT_EQ(proxy.Stats()["closed"], 0u);

  std::string closed = "session closed for " + helper.addrText() + " on port " +
                       std::to_string(port.port()) + ": timeout";
  EXPECT_TRUE(proxy.WaitForLog(closed)) << proxy.child().err;
  client.SendTo(port, "gone");
  helper.SendTo(proxy.addr(), dataRequest("gone"));
  EXPECT_EQ(nextFrom(helper, proxy.addr(), 300ms), "none");
  EXPECT_EQ(nextFrom(client, port, 300ms), "none");
  // The only port in the range is free again.
  EXPECT_EQ(askSession(later, proxy.addr()),
            "NEW_SESSION 127.0.0.1:" + std::to_string(port.port()));
  std::map<std::string, uint64_t> stats = proxy.Stats();
  EXPECT_EQ(statsText(stats, {"closed", "unknown_helper", "sessions"}),
            "closed=1 unknown_helper=1 sessions=1");
}

TEST(ProxyServer, RefusalsAreErrorResponses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int width;
    std::string want;
  };
  const Case cases[] = {
      {"session limit", {"-max-sessions", "1"}, 4, "session limit reached"},
      {"per-host limit",
       {"-max-sessions-per-host", "1"},
       4,
       "too many sessions from this host"},
      {"no free port", {}, 1, "no free port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyProcess proxy(c.args, c.width);
    UdpPeer first, second;
    std::string granted = askSession(first, proxy.addr());
    EXPECT_EQ(proxy.InRange(granted), "NEW_SESSION 127.0.0.1:PORT");
    EXPECT_EQ(askSession(second, proxy.addr()), "ERROR " + c.want);
    EXPECT_TRUE(proxy.WaitForLog("refused session for " + second.addrText() +
                                 ": " + c.want));
    EXPECT_EQ(askSession(first, proxy.addr()),
              granted);  // a repeat is not refused
    EXPECT_EQ(proxy.Stats()["refused"], 1u);
  }
}

TEST(ProxyServer, PerHostLimitCountsSourceAddresses) {
  ProxyProcess proxy({"-max-sessions-per-host", "1"});
  UdpPeer a("127.0.0.1"), b("127.0.0.2");
  std::string first = askSession(a, proxy.addr());
  std::string second = askSession(b, proxy.addr());
  EXPECT_EQ(proxy.InRange(first), "NEW_SESSION 127.0.0.1:PORT");
  EXPECT_EQ(proxy.InRange(second), "NEW_SESSION 127.0.0.1:PORT");
  EXPECT_NE(answerPort(first), answerPort(second));
}

TEST(ProxyServer, SkipsAPortInUse) {
  UdpPeer taken;  // holds a port the range starts with
  ProxyProcess proxy({}, taken.port(), 4, "127.0.0.1:0");
  UdpPeer helper;
  std::string answer = askSession(helper, proxy.addr());
  EXPECT_EQ(proxy.InRange(answer), "NEW_SESSION 127.0.0.1:PORT");
  EXPECT_NE(answerPort(answer), taken.port());
}

TEST(ProxyServer, AllowDropsOtherSourcesWithoutAnswer) {
  struct Case {
    std::string allow;
    bool answered;
  };
  const Case cases[] = {
      {"10.0.0.0/8", false},
      {"::1/128,10.0.0.0/8", false},
      {"10.0.0.0/8, 127.0.0.0/8", true},
      {"127.0.0.1", true},
      {"::ffff:127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allow);
    ProxyProcess proxy({"-allow", c.allow});
    UdpPeer helper;
    std::string answer =
        askSession(helper, proxy.addr(), c.answered ? 3s : 500ms);
    if (c.answered) {
      EXPECT_EQ(proxy.InRange(answer), "NEW_SESSION 127.0.0.1:PORT");
    } else {
      EXPECT_EQ(answer, "no answer");
      helper.SendTo(proxy.addr(), kKeepalive);
    }
    std::map<std::string, uint64_t> stats = proxy.Stats();
    EXPECT_EQ(stats["not_allowed"], c.answered ? 0u : 2u);
    EXPECT_EQ(stats["opened"], c.answered ? 1u : 0u);
  }
}

TEST(ProxyServer, DropsMalformedRequestsAndGoesOn) {
  ProxyProcess proxy({});
  UdpPeer helper, client, stranger;
  SockAddr port = openSession(helper, proxy.addr());
  client.SendTo(port, moshDatagram(0, "hello"));
  EXPECT_EQ(nextFrom(helper, proxy.addr()),
            dataResponse(moshDatagram(0, "hello")));

  const char* from_helper[] = {
      "ff",                    // a varint cut short
      "0a 05 61",              // a length past the end
      "08 01 10 01 1a 01 41",  // magic 1
      "10 01 1a 01 41",        // no magic
      "08 92 21 10 07",        // a type the protocol does not have
      "08 92 21 10 00 1a 00",  // NEW_SESSION with a message
  };
  for (const char* h : from_helper) helper.SendTo(proxy.addr(), unhex(h));
  stranger.SendTo(proxy.addr(), dataRequest("intruder"));
  stranger.SendTo(proxy.addr(), kKeepalive);
  helper.SendTo(proxy.addr(), dataRequest("still relayed"));
  EXPECT_EQ(nextFrom(client, port), "still relayed");
  // Nothing answered any of it: the next datagram for the helper is data.
  client.SendTo(port, "and back");
  EXPECT_EQ(nextFrom(helper, proxy.addr()), dataResponse("and back"));
  EXPECT_EQ(nextFrom(stranger, proxy.addr(), 300ms), "none");

  std::map<std::string, uint64_t> stats = proxy.Stats();
  EXPECT_EQ(statsText(stats, {"undecodable", "bad_magic", "bad_request",
                              "unknown_helper", "sessions", "to_client"}),
            "undecodable=2 bad_magic=2 bad_request=2 unknown_helper=2 "
            "sessions=1 to_client=1");
}

TEST(ProxyServer, SignalsReportAndEndCleanly) {
  struct Case {
    int signal;
    std::string name;
  };
  for (const Case& c : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(c.name);
    ProxyProcess proxy({"-public-host", "localhost"});
    UdpPeer helper;
    std::string answer = askSession(helper, proxy.addr());
    EXPECT_EQ(proxy.InRange(answer), "NEW_SESSION 127.0.0.1:PORT");
    EXPECT_EQ(proxy.Stats()["sessions"], 1u);
    ::kill(proxy.child().pid(), c.signal);
    EXPECT_TRUE(proxy.child().ReadToEnd(5s));
    std::optional<int> status = proxy.child().Wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(Child::exitCode(*status), 0);
    EXPECT_EQ(proxy.child().out, "");

    std::string stats =
        "stats: sessions=1 opened=1 closed=0 refused=0 requests=1 to_client=0 "
        "to_helper=0 not_allowed=0 undecodable=0 bad_magic=0 bad_request=0 "
        "unknown_helper=0 oversized=0 no_client=0 over_rate=0 send_errors=0 "
        "receive_errors=0 refused_roams=0 rate_limited=0 kernel_drops=0 "
        "wrong_loop=0 source_over_budget=0 unknown_source=0 bad_secret=0";
    std::vector<std::string> want = {
        "listening on " + formatAddr(proxy.addr()) +
            ", public host 127.0.0.1, ports " + std::to_string(proxy.lo()) +
            "-" + std::to_string(proxy.lo() + 3),
        "session opened for " + helper.addrText() + " on port " +
            std::to_string(answerPort(answer)),
        stats, "exiting on " + c.name, stats};
    std::vector<std::string> got = proxy.Messages();
    // The buffers are what this system grants; the numbers are checked by
    // the load test.
    if (!got.empty()) {
      got[0] = std::regex_replace(
          got[0],
          std::regex(", buffers \\d+/\\d+ listening, \\d+/\\d+ per port$"), "");
    }
    EXPECT_EQ(got, want);
  }
}

// The reader of the log goes away after its first line: the proxy goes on
// serving (a log line it cannot write is dropped) and still ends cleanly.
TEST(ProxyServer, OutlivesTheReaderOfItsLog) {
  char dir[] = "/tmp/ferrylink-pipeXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string pidfile = std::string(dir) + "/pid";
  const uint16_t lo = ProxyProcess::randomPort();
  Result<SockAddr> listen = resolveUDP("127.0.0.1:" + std::to_string(lo + 10));
  ASSERT_TRUE(listen.ok());
  Child pipeline({"sh", "-c",
                  "sh -c 'echo $$ >\"$1\"; exec \"$2\" -listen \"$3\" "
                  "-public-host 127.0.0.1 -ports \"$4\"' sh \"$@\" 2>&1 | "
                  "head -1",
                  "sh", pidfile, binaryPath("ferrylink-proxy"),
                  formatAddr(*listen),
                  std::to_string(lo) + "-" + std::to_string(lo + 3)});
  ASSERT_TRUE(pipeline.ReadUntil(
      [&] { return pipeline.out.find('\n') != std::string::npos; }, 10s))
      << pipeline.out << pipeline.err;
  EXPECT_NE(pipeline.out.find("listening on"), std::string::npos);
  // Each session's line is written to a pipe whose reader is gone.
  for (int i = 0; i < 3; ++i) {
    UdpPeer helper;
    EXPECT_EQ(askSession(helper, *listen).substr(0, 12), "NEW_SESSION ")
        << "request " << i;
    usleep(100 * 1000);  // head has time to exit after the first line
  }
  std::ifstream in(pidfile);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, SIGTERM), 0);
  std::optional<int> st = pipeline.Wait(5s);
  EXPECT_TRUE(st.has_value()) << "the proxy did not end on SIGTERM";
  ::unlink(pidfile.c_str());
  ::rmdir(dir);
}

TEST(ProxyServer, StartFailuresAreFatal) {
  UdpPeer taken;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-listen", taken.addrText()},
       "listen udp " + taken.addrText() + ": bind: address already in use"},
      // A number the resolver reads as 0.0.0.0, past the option checks.
      {{"-listen", "0:0"},
       "-public-host is required when -listen is a wildcard address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> args = {binaryPath("ferrylink-proxy")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child(args);
    EXPECT_TRUE(child.ReadToEnd(20s));
    std::optional<int> status = child.Wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(Child::exitCode(*status), 1);
    std::vector<std::string> got = logMessages(child.err);
    ASSERT_EQ(got.size(), 1u) << child.err;
    EXPECT_EQ(got[0], c.want);
  }
}

// Under a descriptor limit of 64, a range of 100 ports cannot all be
// held: said once at start, and the proxy serves what it can.
TEST(ProxyServer, SaysAtStartWhenTheDescriptorsHoldFewerSessions) {
  struct Case {
    int width;
    bool warned;
  };
  for (const Case& c : {Case{100, true}, Case{4, false}}) {
    SCOPED_TRACE("ports " + std::to_string(c.width));
    ProxyProcess proxy({"-max-sessions", "100"}, c.width, "127.0.0.1:0",
                       {"prlimit", "--nofile=64:64"});
    UdpPeer helper;
    EXPECT_NE(openSession(helper, proxy.addr()).len, 0u);
    proxy.Stats();  // read on past the start lines
    const std::string line =
        "-max-sessions 100 exceeds the descriptor limit: 64 descriptors hold "
        "about 29 sessions; raise LimitNOFILE (ulimit -n)";
    EXPECT_EQ(proxy.child().err.find(line) != std::string::npos, c.warned)
        << proxy.child().err;
  }
}

TEST(ProxyServer, IPv6Loopback) {
  std::unique_ptr<UdpPeer> helper, client;
  try {
    helper = std::make_unique<UdpPeer>("::1");
    client = std::make_unique<UdpPeer>("::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  ProxyProcess proxy({}, 4, "[::1]:0");
  EXPECT_EQ(proxy.InRange(askSession(*helper, proxy.addr())), "NEW_SESSION ::1:PORT");
  SockAddr port = openSession(*helper, proxy.addr());
  client->SendTo(port, moshDatagram(0, "six"));
  EXPECT_EQ(nextFrom(*helper, proxy.addr()),
            dataResponse(moshDatagram(0, "six")));
  helper->SendTo(proxy.addr(), dataRequest("back"));
  EXPECT_EQ(nextFrom(*client, port), "back");
  EXPECT_TRUE(proxy.WaitForLog("session opened for " + helper->addrText()));
}

// On a wildcard, each answer leaves from the address its request came to,
// and IPv4 peers of a dual-stack socket are logged as IPv4.
void checkWildcard(const std::string& listen) {
  ProxyProcess proxy({"-public-host", "127.0.0.1"}, 4, listen);
  UdpPeer helper("127.0.0.1"), client("127.0.0.1");
  // Loopback answers on all of 127/8; the system would answer from
  // 127.0.0.1 if the proxy did not choose.
  SockAddr reached = proxy.addr();
  ASSERT_TRUE(resolveUDP("127.0.0.2:" + std::to_string(reached.port())).ok());
  reached = *resolveUDP("127.0.0.2:" + std::to_string(reached.port()));
  std::string answer = askSession(helper, reached);
  EXPECT_EQ(proxy.InRange(answer), "NEW_SESSION 127.0.0.1:PORT");

  SockAddr port = *resolveUDP("127.0.0.3:" + std::to_string(answerPort(answer)));
  client.SendTo(port, moshDatagram(0, "hi"));
  EXPECT_EQ(nextFrom(helper, reached), dataResponse(moshDatagram(0, "hi")));
  helper.SendTo(reached, dataRequest("back"));
  EXPECT_EQ(nextFrom(client, port), "back");
  EXPECT_TRUE(
      proxy.WaitForLog("session opened for " + helper.addrText() + " on port"))
      << proxy.child().err;
}

TEST(ProxyServer, WildcardIPv4RepliesFromTheAddressReached) {
  checkWildcard("0.0.0.0:0");
}

TEST(ProxyServer, WildcardDualStackRepliesFromTheAddressReached) {
  try {
    UdpPeer probe("::");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6: " << e.what();
  }
  checkWildcard("[::]:0");
}

}  // namespace
}  // namespace ferrylink::testing
