// Tests for the proxy's session table: scripts of opens, datagrams from
// helpers and expiry at given times, with the answer each step gives.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "proxy/sessions.h"
#include "tests/testutil.h"

namespace ferrylink {
namespace {

using std::chrono::seconds;

using testing::udpAddr;

// Opens stand-in sockets, refusing the ports in `busy` as a port taken by
// another program would be; `asked`, when given, gets every port asked for.
SessionTable::OpenPort fakePorts(std::set<uint16_t> busy,
                                 std::vector<uint16_t>* asked = nullptr) {
  return [busy, asked](uint16_t port) -> Result<UdpConn> {
    if (asked != nullptr) asked->push_back(port);
    if (busy.count(port)) return Error("bind: address already in use");
    return UdpConn(Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), SockAddr());
  };
}

// One step of a script, at `at` seconds from the start:
//   "open H"  -> "new P", "same P" or "error: <text>"; "new P for H/P'"
//                when H took the place of the session of H on P'
//   "client H" -> "P" once a client datagram reached H's session
//   "hear H"  -> "P", or "none" when H has no session
//   "expire"  -> "closed H/P, ..." in order of closing, or "nothing"
//   "next"    -> the second of the next expiry, or "none"
//   "restore H P", "defer H P" -> "P" or "error: <text>": Restore with the
//                port opened now, or left for later
//   "open-deferred N" -> "left N'" after OpenDeferred(N), each port that
//                failed first as "failed H/P: <text>, "
//   "need H"  -> OpenPortOf: "P", "failed H/P: <text>", or "none"
//   "socket H" -> "P" when FindByFd finds H's session by its socket, "no
//                socket", or "none"
//   "asked"   -> the ports the table asked the callback for since the last
//                "asked", or "none"
struct Step {
  int at;
  std::string op;
  std::string want;
};

std::string run(SessionTable& table, const Step& step,
                std::vector<uint16_t>* asked = nullptr) {
  SteadyTime now = SteadyTime() + seconds(step.at);
  std::string verb = step.op.substr(0, step.op.find(' '));
  std::string arg =
      step.op.substr(verb.size() + (verb.size() < step.op.size()));
  if (verb == "open") {
    std::string took;
    Result<SessionTable::Opened> o =
        table.Open(udpAddr(arg), now, [&](const Session& s) {
          took += " for " + formatAddr(s.helper) + "/" + std::to_string(s.port);
        });
    if (!o) {
      // The loop counts refusals by their code: it must name the same one.
      const std::map<std::string, Refusal> codes = {
          {"session limit reached", Refusal::kSessionLimit},
          {"too many sessions from this host", Refusal::kHostLimit},
          {"no free port", Refusal::kNoFreePort}};
      auto want = codes.find(o.error().text());
      if (want == codes.end() ||
          o.error().code() != static_cast<int>(want->second)) {
        return "error with code " + std::to_string(o.error().code()) + ": " +
               o.error().text();
      }
      return "error: " + o.error().text();
    }
    return (o->created ? "new " : "same ") + std::to_string(o->session->port) +
           took;
  }
  if (verb == "client") {
    Session* s = table.FindByHelper(udpAddr(arg));
    if (s == nullptr) return "none";
    table.ClientCame(*s);
    return std::to_string(s->port);
  }
  if (verb == "hear") {
    Session* s = table.FindByHelper(udpAddr(arg));
    if (s == nullptr) return "none";
    table.Heard(*s, now);
    return std::to_string(s->port);
  }
  if (verb == "expire") {
    std::string out;
    table.Expire(now, [&](const Session& s) {
      out += (out.empty() ? "closed " : ", ") + formatAddr(s.helper) + "/" +
             std::to_string(s.port);
    });
    return out.empty() ? "nothing" : out;
  }
  if (verb == "restore" || verb == "defer") {
    const std::string port = arg.substr(arg.find(' ') + 1);
    Result<Session*> r = table.Restore(udpAddr(arg.substr(0, arg.find(' '))),
                                       static_cast<uint16_t>(std::stoul(port)),
                                       now, verb == "defer");
    return r ? std::to_string((*r)->port) : "error: " + r.error().text();
  }
  std::string failed;
  auto fail = [&](const Session& s, const Error& e) {
    failed += "failed " + formatAddr(s.helper) + "/" + std::to_string(s.port) +
              ": " + e.text();
  };
  if (verb == "open-deferred") {
    size_t left = table.OpenDeferred(std::stoul(arg), fail);
    return failed + (failed.empty() ? "" : ", ") + "left " +
           std::to_string(left);
  }
  if (verb == "need") {
    Session* s = table.FindByHelper(udpAddr(arg));
    if (s == nullptr) return "none";
    const uint16_t port = s->port;
    return table.OpenPortOf(*s, fail) ? std::to_string(port) : failed;
  }
  if (verb == "socket") {
    Session* s = table.FindByHelper(udpAddr(arg));
    if (s == nullptr) return "none";
    if (!s->socket.valid()) return "no socket";
    return table.FindByFd(s->socket.fd()) == s ? std::to_string(s->port)
                                               : "not found by its socket";
  }
  if (verb == "asked" && asked != nullptr) {
    std::string out;
    for (uint16_t p : *asked)
      out += (out.empty() ? "" : " ") + std::to_string(p);
    asked->clear();
    return out.empty() ? "none" : out;
  }
  if (verb == "next") {
    std::optional<SteadyTime> next = table.NextExpiry();
    if (!next) return "none";
    return std::to_string(
        std::chrono::duration_cast<seconds>(*next - SteadyTime()).count());
  }
  return "bad step";
}

SessionLimits limits(uint16_t lo, uint16_t hi, size_t max, size_t per_host) {
  return SessionLimits{lo, hi, max, per_host, seconds(10)};
}

SessionLimits grace(SessionLimits l, int s) {
  l.grace = seconds(s);
  return l;
}

SessionLimits prefixes(SessionLimits l, int bits4, int bits6) {
  l.prefix4 = bits4;
  l.prefix6 = bits6;
  return l;
}

// A named script of steps, run on a fresh table of `limits` whose ports in
// `busy` cannot be opened.
struct Script {
  const char* name;
  SessionLimits limits;
  std::set<uint16_t> busy;
  std::vector<Step> steps;
};

void runScripts(const std::vector<Script>& scripts) {
  for (const Script& c : scripts) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> asked;
    SessionTable table(c.limits, fakePorts(c.busy, &asked));
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::to_string(step.at) + "s " + step.op);
      EXPECT_EQ(run(table, step, &asked), step.want);
    }
  }
}

TEST(SessionTable, Scripts) {
  runScripts({
      {"a repeat gets the same port and a new helper port a new session",
       limits(40000, 40009, 16, 16),
       {},
       {{0, "open 10.0.0.1:1000", "new 40000"},
        {1, "open 10.0.0.1:1000", "same 40000"},
        {1, "open 10.0.0.1:1001", "new 40001"},
        {2, "open [2001:db8::1]:1000", "new 40002"},
        {2, "open [2001:db8::1]:1000", "same 40002"}}},
      {"ports go round the range, skipping ports in use",
       limits(40000, 40003, 16, 16),
       {40001},
       {{0, "open 10.0.0.1:1", "new 40000"},
        {0, "open 10.0.0.2:1", "new 40002"},
        {0, "open 10.0.0.3:1", "new 40003"},
        {0, "open 10.0.0.4:1", "error: no free port"},
        {10, "expire",
         "closed 10.0.0.1:1/40000, 10.0.0.2:1/40002, 10.0.0.3:1/40003"},
        // After the last port the search starts again at the low end.
        {10, "open 10.0.0.4:1", "new 40000"}}},
      {"every port in use",
       limits(40000, 40001, 16, 16),
       {40000, 40001},
       {{0, "open 10.0.0.1:1", "error: no free port"}, {0, "next", "none"}}},
      {"the session limit refuses new helpers, never a repeat",
       limits(40000, 40009, 2, 16),
       {},
       {{0, "open 10.0.0.1:1", "new 40000"},
        {0, "open 10.0.0.2:1", "new 40001"},
        {0, "open 10.0.0.3:1", "error: session limit reached"},
        {0, "open 10.0.0.1:1", "same 40000"},
        {10, "expire", "closed 10.0.0.2:1/40001, 10.0.0.1:1/40000"},
        {10, "open 10.0.0.3:1", "new 40002"}}},
      {"the per-host limit counts source IPs, not ports",
       limits(40000, 40009, 16, 2),
       {},
       {{0, "open 10.0.0.1:1", "new 40000"},
        {0, "open 10.0.0.1:2", "new 40001"},
        {0, "open 10.0.0.1:3", "error: too many sessions from this host"},
        {0, "open 10.0.0.2:3", "new 40002"},
        // The IPv4-mapped form of an address is the same host.
        {0, "open [::ffff:10.0.0.1]:5",
         "error: too many sessions from this host"},
        {5, "hear 10.0.0.1:2", "40001"},
        {10, "expire", "closed 10.0.0.1:1/40000, 10.0.0.2:3/40002"},
        // One of the host's two sessions is gone, so it may open one more.
        {10, "open 10.0.0.1:3", "new 40003"},
        {10, "open 10.0.0.1:4", "error: too many sessions from this host"}}},
      {"the session limit is checked before the per-host limit",
       limits(40000, 40009, 1, 1),
       {},
       {{0, "open 10.0.0.1:1", "new 40000"},
        {0, "open 10.0.0.1:2", "error: session limit reached"}}},
      {"expiry goes by the last datagram from the helper",
       limits(40000, 40009, 16, 16),
       {},
       {{0, "next", "none"},
        {0, "open 10.0.0.1:1", "new 40000"},
        {5, "open 10.0.0.2:1", "new 40001"},
        {0, "next", "10"},
        {8, "hear 10.0.0.1:1", "40000"},
        {8, "next", "15"},
        {14, "expire", "nothing"},
        {15, "expire", "closed 10.0.0.2:1/40001"},
        {16, "hear 10.0.0.2:1", "none"},
        {17, "open 10.0.0.1:1", "same 40000"},
        {26, "expire", "nothing"},
        {27, "expire", "closed 10.0.0.1:1/40000"},
        {27, "next", "none"}}},
      {"a session whose helper sends nothing after its request ends after the "
       "grace",
       grace(limits(40000, 40009, 16, 16), 3),
       {},
       {{0, "open 10.0.0.1:1", "new 40000"},
        {1, "open 10.0.0.2:1", "new 40001"},
        {2, "open 10.0.0.3:1", "new 40002"},
        {2, "next", "3"},
        // A repeated request does not confirm a session; anything else does.
        {2, "open 10.0.0.1:1", "same 40000"},
        {2, "hear 10.0.0.2:1", "40001"},
        {3, "expire", "closed 10.0.0.1:1/40000"},
        {4, "expire", "nothing"},
        {5, "expire", "closed 10.0.0.3:1/40002"},
        // The confirmed session lives on by the timeout.
        {11, "expire", "nothing"},
        {12, "expire", "closed 10.0.0.2:1/40001"}}},
      {"the per-host limit counts helpers by network",
       prefixes(limits(40000, 40009, 16, 2), 24, 64),
       {},
       {{0, "open 10.0.0.1:1", "new 40000"},
        {0, "open 10.0.0.200:1", "new 40001"},
        {0, "open 10.0.0.7:1", "error: too many sessions from this host"},
        {0, "open 10.0.1.1:1", "new 40002"},
        {0, "open [2001:db8::1]:1", "new 40003"},
        {0, "open [2001:db8::ffff:1]:1", "new 40004"},
        {0, "open [2001:db8::2:1]:1",
         "error: too many sessions from this host"},
        {0, "open [2001:db8:0:1::1]:1", "new 40005"},
        // Link-local helpers on another interface are another network.
        {0, "open [fe80::1%1]:1", "new 40006"},
        {0, "open [fe80::2%1]:1", "new 40007"},
        {0, "open [fe80::3%1]:1", "error: too many sessions from this host"},
        {0, "open [fe80::3%2]:1", "new 40008"}}},
      {"at the limit, a network with fewer sessions takes the place of one "
       "no client reached, from the network holding the most",
       limits(40000, 40009, 5, 16),
       {},
       {{0, "open 10.0.0.9:1",
         "new 40000"},  // a helper, still launching
                        // A flood from one network; a client reached one of its
                        // sessions, and its helper confirmed another.
        {1, "open 10.0.0.1:1", "new 40001"},
        {1, "open 10.0.0.1:2", "new 40002"},
        {1, "open 10.0.0.1:3", "new 40003"},
        {1, "open 10.0.0.1:4", "new 40004"},
        {2, "client 10.0.0.1:3", "40003"},
        {2, "hear 10.0.0.1:1", "40001"},
        // Unconfirmed first, then the one opened first.
        {3, "open 10.0.0.2:1", "new 40005 for 10.0.0.1:2/40002"},
        {3, "open 10.0.0.3:1", "new 40006 for 10.0.0.1:4/40004"},
        // 10.0.0.1 holds two sessions, one without a client: no longer
        // two more than a new network's none.
        {3, "open 10.0.0.4:1", "error: session limit reached"},
        // Nor may a network at its fair share take one.
        {3, "open 10.0.0.2:2", "error: session limit reached"},
        {4, "hear 10.0.0.9:1", "40000"},
        {4, "hear 10.0.0.1:3", "40003"}}},
      // What the table cannot tell apart without a key, as the security
      // model states it: a forger's helper and client look like any others.
      {"sessions a client reached are never reclaimed, so max-sessions over "
       "max-sessions-per-host networks hold the table",
       limits(40000, 40009, 4, 2),
       {},
       {{0, "open 10.0.0.1:1", "new 40000"},
        {0, "open 10.0.0.1:2", "new 40001"},
        {0, "open 10.0.0.2:1", "new 40002"},
        {0, "open 10.0.0.2:2", "new 40003"},
        // One datagram from the forger's own client to each port.
        {1, "client 10.0.0.1:1", "40000"},
        {1, "client 10.0.0.1:2", "40001"},
        {1, "client 10.0.0.2:1", "40002"},
        {1, "client 10.0.0.2:2", "40003"},
        {2, "open 10.0.0.3:1", "error: session limit reached"},
        // Kept up by keepalives, they stay for good.
        {9, "hear 10.0.0.1:1", "40000"},
        {9, "hear 10.0.0.1:2", "40001"},
        {9, "hear 10.0.0.2:1", "40002"},
        {9, "hear 10.0.0.2:2", "40003"},
        {11, "expire", "nothing"},
        {11, "open 10.0.0.3:1", "error: session limit reached"}}},
      {"forged requests and keepalives from a launching helper's address "
       "make its own session the one reclaimed",
       limits(40000, 40009, 4, 16),
       {},
       {{0, "open 10.0.0.9:1", "new 40000"},  // the real helper, launching
        {1, "hear 10.0.0.9:1", "40000"},
        {1, "open 10.0.0.1:1", "new 40001"},  // the forger's own, with a client
        {1, "client 10.0.0.1:1", "40001"},
        // Requests and keepalives forged with the helper's address.
        {2, "open 10.0.0.9:2", "new 40002"},
        {2, "open 10.0.0.9:3", "new 40003"},
        {2, "hear 10.0.0.9:2", "40002"},
        {2, "hear 10.0.0.9:3", "40003"},
        {3, "open 10.0.0.2:1", "new 40004 for 10.0.0.9:1/40000"}}},
      {"a port is free again once its session expired",
       limits(40000, 40000, 16, 16),
       {},
       {{0, "open 10.0.0.1:1", "new 40000"},
        {1, "open 10.0.0.2:1", "error: no free port"},
        {10, "expire", "closed 10.0.0.1:1/40000"},
        {10, "hear 10.0.0.1:1", "none"},
        {10, "open 10.0.0.2:1", "new 40000"}}},
  });
}

// Sessions restored with `defer` hold their ports from the start but open
// them later, in the order they were restored or when one is needed first;
// a port that cannot be opened then closes its session.
TEST(SessionTable, DeferredRestores) {
  runScripts({
      {"ports wait reserved and open in order, or on demand first",
       limits(40000, 40005, 16, 16),
       {},
       {{0, "restore 10.0.0.1:1 40001", "40001"},
        {0, "defer 10.0.0.2:1 40002", "40002"},
        {0, "defer 10.0.0.3:1 40003", "40003"},
        {0, "defer 10.0.0.4:1 40004", "40004"},
        {0, "asked", "40001"},
        {0, "socket 10.0.0.1:1", "40001"},
        {0, "socket 10.0.0.2:1", "no socket"},
        // New sessions go round the waiting ports, and a second restore
        // cannot take one.
        {0, "open 10.0.0.5:1", "new 40000"},
        {0, "open 10.0.0.6:1", "new 40005"},
        {0, "defer 10.0.0.7:1 40003", "error: port taken by another session"},
        {0, "asked", "40000 40005"},
        {1, "need 10.0.0.4:1", "40004"},
        {1, "need 10.0.0.4:1", "40004"},
        {1, "socket 10.0.0.4:1", "40004"},
        {1, "open-deferred 1", "left 1"},
        {1, "socket 10.0.0.2:1", "40002"},
        {1, "socket 10.0.0.3:1", "no socket"},
        {1, "open-deferred 512", "left 0"},
        {1, "socket 10.0.0.3:1", "40003"},
        {1, "asked", "40004 40002 40003"}}},
      {"a port another program took meanwhile closes its session and frees "
       "its place",
       limits(40000, 40001, 2, 16),
       {40001},
       {{0, "defer 10.0.0.1:1 40001", "40001"},
        {0, "defer 10.0.0.2:1 40000", "40000"},
        {0, "open 10.0.0.3:1", "error: session limit reached"},
        {1, "open-deferred 512",
         "failed 10.0.0.1:1/40001: bind: address already in use, left 0"},
        {1, "hear 10.0.0.1:1", "none"},
        {1, "socket 10.0.0.2:1", "40000"},
        // Below the limit again; the only other port is still taken.
        {1, "open 10.0.0.3:1", "error: no free port"},
        {1, "defer 10.0.0.4:1 40001", "40001"},
        {1, "need 10.0.0.4:1",
         "failed 10.0.0.4:1/40001: bind: address already in use"},
        {1, "hear 10.0.0.4:1", "none"},
        {1, "open-deferred 512", "left 0"}}},
      {"a session that never had its socket expires and frees its place",
       limits(40000, 40000, 1, 16),
       {},
       {{0, "defer 10.0.0.1:1 40000", "40000"},
        {0, "open 10.0.0.2:1", "error: session limit reached"},
        {10, "expire", "closed 10.0.0.1:1/40000"},
        {10, "open-deferred 512", "left 0"},
        {10, "asked", "none"},
        {10, "open 10.0.0.2:1", "new 40000"},
        {10, "asked", "40000"}}},
  });
}

TEST(SessionTable, FindsSessionsByHelperAndBySocket) {
  SessionTable table(limits(40000, 40009, 16, 16), fakePorts({}));
  SteadyTime t0;
  Result<SessionTable::Opened> a = table.Open(udpAddr("10.0.0.1:1"), t0);
  Result<SessionTable::Opened> b =
      table.Open(udpAddr("10.0.0.2:1"), t0 + seconds(1));
  ASSERT_TRUE(a.ok() && b.ok());
  int fd_a = a->session->socket.fd();
  ASSERT_GE(fd_a, 0);
  EXPECT_EQ(table.FindByFd(fd_a), a->session);
  EXPECT_EQ(table.FindByFd(b->session->socket.fd()), b->session);
  EXPECT_EQ(table.FindByHelper(udpAddr("10.0.0.2:1")), b->session);
  EXPECT_EQ(table.FindByHelper(udpAddr("10.0.0.2:2")), nullptr);
  EXPECT_EQ(table.size(), 2u);

  table.Expire(t0 + seconds(10), [](const Session&) {});
  EXPECT_EQ(table.FindByFd(fd_a), nullptr);
  EXPECT_EQ(table.FindByHelper(udpAddr("10.0.0.1:1")), nullptr);
  EXPECT_EQ(table.size(), 1u);
  // The expired session's socket is closed, not just forgotten.
  EXPECT_EQ(::fcntl(fd_a, F_GETFD), -1);
}

// A flood of forged requests from 49 addresses fills a table of 500 within
// their per-host limits: helpers of other networks still get sessions, and
// the one that was launching before the flood keeps its own.
TEST(SessionTable, AForgedFloodLocksNoHelperOut) {
  SessionLimits l = limits(40000, 41999, 500, 16);
  SessionTable table(l, fakePorts({}));
  const SteadyTime t0 = SteadyTime() + seconds(1);
  ASSERT_TRUE(table.Open(udpAddr("192.0.2.1:1"), t0).ok());
  for (int i = 0; i < 1000; ++i) {
    (void)table.Open(udpAddr("10.0.0." + std::to_string(i % 49 + 1) + ":" +
                             std::to_string(1000 + i / 49)),
                     t0);
  }
  ASSERT_EQ(table.size(), 500u);
  size_t got = 0;
  for (int i = 0; i < 20; ++i) {
    if (table
            .Open(udpAddr("198.51.100." + std::to_string(i + 1) + ":1"),
                  t0 + seconds(1))
            .ok())
      ++got;
  }
  EXPECT_EQ(got, 20u);
  EXPECT_NE(table.FindByHelper(udpAddr("192.0.2.1:1")), nullptr);
  EXPECT_EQ(table.size(), 500u);
}

TEST(SessionTable, AnEndlessTimeoutNeverWrapsIntoThePast) {
  SessionLimits l = limits(40000, 40009, 16, 16);
  l.timeout = std::chrono::nanoseconds::max();
  l.grace = std::chrono::nanoseconds::max();
  SessionTable table(l, fakePorts({}));
  SteadyTime t = SteadyTime() + std::chrono::hours(1);
  ASSERT_TRUE(table.Open(udpAddr("10.0.0.1:1"), t).ok());
  EXPECT_EQ(table.NextExpiry(), SteadyTime::max());
  EXPECT_EQ(run(table, {24 * 3600, "expire", ""}), "nothing");
}

}  // namespace
}  // namespace ferrylink
