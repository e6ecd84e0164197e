// ferrylink-check as a whole program on loopback: against the real proxy,
// against no proxy, and against stand-ins for a proxy that refuses the
// session or loses what the client side sends; and on a host that lacks
// what the helper needs.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <regex>
#include <thread>

#include "proto/ferrylink.h"
#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

struct CheckRun {
  int status = -1;
  std::string out;
  std::string err;
};

// ferrylink-check with the stand-in mosh-server first on PATH, quick
// probes and a short silence unless `args` say otherwise.
CheckRun runCheck(std::vector<std::string> args,
                  std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {binaryPath("ferrylink-check"),
                                   "-count",
                                   "5",
                                   "-interval",
                                   "20ms",
                                   "-silence",
                                   "1s"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child::Options o;
  // The first setting of a name wins: the caller's go first.
  o.env_add = env;
  o.env_add.push_back(pathWith(binaryPath("fake-bin")));
  o.env_add.push_back(
      "FAKE_STDOUT=mosh-server (mosh 1.4.0) [build mosh 1.4.0]\n");
  Child c(argv, o);
  CheckRun r;
  EXPECT_TRUE(c.ReadToEnd(60s)) << c.out << c.err;
  std::optional<int> st = c.Wait(10s);
  if (st) r.status = Child::exitCode(*st);
  r.out = c.out;
  r.err = c.err;
  return r;
}

// The report's lines, each matched against its pattern in order.
void expectLines(const std::string& out, const std::vector<std::string>& want) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), want.size()) << out;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i])))
        << "line " << i << ": " << lines[i] << "\nwant: " << want[i];
  }
}

// A proxy on a range wide enough that ports other tests on the machine hold
// meanwhile leave it some.
constexpr int kPorts = 32;

const std::string kHostOk[] = {
    R"(mosh-server: ok: \S+/fake-bin/mosh-server \(mosh 1\.4\.0\))",
    R"(locale: ok: en_US\.UTF-8 is installed)",
    R"(udp port: ok: localhost:\d+ is free)",
};

std::vector<std::string> withHostOk(std::vector<std::string> rest) {
  rest.insert(rest.begin(), std::begin(kHostOk), std::end(kHostOk));
  return rest;
}

TEST(Check, EveryStepPassesAgainstTheRealProxy) {
  ProxyProcess proxy({}, kPorts);
  CheckRun r = runCheck({"-server", formatAddr(proxy.addr())});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectLines(
      r.out,
      withHostOk({
          R"(session: ok: client address 127\.0\.0\.1:\d+ from 127\.0\.0\.1:\d+ in [0-9.]+ ms)",
          R"(round trips: ok: 5 of 5 came back, p50 [0-9.]+ ms, p99 [0-9.]+ ms)",
          R"(after silence: ok: the path still works after 1s of silence \([0-9.]+ ms\))",
      }));
  EXPECT_EQ(r.err, "");
  // The probes went through the proxy's session, both ways.
  std::map<std::string, uint64_t> stats = proxy.Stats();
  EXPECT_EQ(statsText(stats, {"to_helper", "to_client", "refused_roams"}),
            "to_helper=6 to_client=6 refused_roams=0");
}

TEST(Check, JsonSaysTheSameAsOneObject) {
  ProxyProcess proxy({}, kPorts);
  CheckRun r = runCheck({"-server", formatAddr(proxy.addr()), "-json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex(
          R"(\{"ok":true,"server":"127\.0\.0\.1:\d+","steps":\[)"
          R"(\{"step":"mosh-server","status":"ok","found":"[^"]+","path":"[^"]+","version":"mosh 1\.4\.0"\},)"
          R"(\{"step":"locale",[^}]+\},\{"step":"udp port",[^}]+"port":\d+\},)"
          R"(\{"step":"session","status":"ok","found":"[^"]+","ms":[0-9.]+,"client_addr":"127\.0\.0\.1:\d+"\},)"
          R"(\{"step":"round trips","status":"ok","found":"[^"]+","sent":5,"at_helper":5,"back":5,"p50_ms":[0-9.]+,"p99_ms":[0-9.]+\},)"
          R"(\{"step":"after silence","status":"ok","found":"[^"]+","silence_ms":1000,"ms":[0-9.]+\}\]\}\n)")))
      << r.out;
}

// A stand-in proxy: answers NEW_SESSION with `error`, or with a client
// port of its own whose datagrams it relays to the helper except those
// `drop` picks (by their order), and relays the helper's answers back.
// With a `secret`, it gives the session that secret, relays only the
// helper's requests that carry it, and puts it in its responses unless
// `unkeyed`.
class FakeProxy {
 public:
  FakeProxy(std::string error, std::function<bool(int)> drop,
            std::optional<uint64_t> secret = std::nullopt, bool unkeyed = false)
      : error_(std::move(error)),
        drop_(std::move(drop)),
        secret_(secret),
        unkeyed_(unkeyed),
        thread_([this] { Serve(); }) {}
  ~FakeProxy() {
    stop_ = true;
    thread_.join();
  }
  std::string addrText() const { return listen_.addrText(); }

 private:
  void Serve() {
    SockAddr helper{}, client{};
    int from_client = 0;
    auto deadline = TestClock::now() + 60s;
    while (!stop_ && TestClock::now() < deadline) {
      pollfd fds[2] = {{listen_.fd(), POLLIN, 0},
                       {client_port_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents != 0) {
        std::optional<UdpPeer::Datagram> d = listen_.Receive(0ms);
        proto::Request req;
        if (!d || !req.ParseFromBytes(d->data)) continue;
        helper = d->from;
        if (req.type() == proto::Request::NEW_SESSION) {
          listen_.SendTo(helper,
                         error_.empty() ? SessionReply() : errorReply(error_));
        } else if (req.has_message() && client.len > 0 &&
                   (!secret_ ||
                    (req.has_secret() && req.secret() == *secret_))) {
          client_port_.SendTo(client, req.message());
        }
      }
      if (fds[1].revents != 0) {
        std::optional<UdpPeer::Datagram> d = client_port_.Receive(0ms);
        if (!d) continue;
        client = d->from;
        if (!drop_(from_client++))
          listen_.SendTo(helper, Keyed(dataResponse(d->data)));
      }
    }
  }

  std::string SessionReply() const {
    if (!secret_) return newSessionReply("127.0.0.1", client_port_.port());
    proto::NewSessionResponse session;
    session.mutable_client_addr()->set_host("127.0.0.1");
    session.mutable_client_addr()->set_port(client_port_.port());
    session.set_secret(*secret_);
    return response(proto::Response::NEW_SESSION, session.SerializeAsString());
  }
  // `resp` with the session's secret as its last field, when it has one.
  std::string Keyed(std::string resp) const {
    if (!secret_ || unkeyed_) return resp;
    proto::Response secret;
    secret.set_secret(*secret_);
    return resp + secret.SerializeAsString();
  }

  UdpPeer listen_;
  UdpPeer client_port_;
  std::string error_;
  std::function<bool(int)> drop_;
  std::optional<uint64_t> secret_;
  bool unkeyed_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct ProxyCase {
  const char* name;
  std::string error;              // the ERROR it answers, or "" for a session
  std::function<bool(int)> drop;  // which client datagrams it loses
  std::vector<std::string> want;  // the lines after the host's
};

TEST(Check, DiagnosesWhatTheProxyDoes) {
  const ProxyCase cases[] = {
      {"answers ERROR",
       "session limit reached",
       [](int) { return false; },
       {R"(session: FAIL: Got an error from the server: session limit reached \(after [0-9.]+ ms\))"
        R"( -- the proxy refused the session for the reason it gives)",
        "round trips: skipped: no session",
        "after silence: skipped: no session"}},
      {"loses everything from the client side",
       "",
       [](int) { return true; },
       {R"(session: ok: .*)",
        R"(round trips: FAIL: 0 of 5 came back \(5 lost on the way to the helper socket, 0 on the way back\))"
        R"( -- nothing sent to 127\.0\.0\.1:\d+ reached the helper socket: a firewall blocks the)"
        R"( proxy's client ports \(-ports\), or its -public-host is not an address that reaches it)",
        "after silence: skipped: no round trip came back"}},
      {"loses every other one",
       "",
       [](int i) { return i % 2 == 1; },
       {R"(session: ok: .*)",
        R"(round trips: FAIL: 3 of 5 came back \(2 lost on the way to the helper socket, 0 on the way back\),)"
        R"( p50 [0-9.]+ ms, p99 [0-9.]+ ms -- the network between this host and the proxy loses datagrams: .*)",
        // The first probe after the silence is the sixth datagram: lost,
        // and the second one comes back.
        R"(after silence: ok: the path still works after 1s of silence \([0-9.]+ ms\))"}},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProxy proxy(c.error, c.drop);
    CheckRun r = runCheck({"-server", proxy.addrText()});
    EXPECT_EQ(r.status, 1);
    expectLines(r.out, withHostOk(c.want));
  }
}

// With a session secret, the probes' answers carry it, as the helper's
// requests do, and only responses that carry it reach the helper.
TEST(Check, TheSessionSecretGoesBothWays) {
  struct Case {
    const char* name;
    bool unkeyed;  // the proxy's responses leave the secret out
    int status;
    std::vector<std::string> want;
  } cases[] = {
      {"carried both ways",
       false,
       0,
       {R"(session: ok: .*)",
        R"(round trips: ok: 5 of 5 came back, p50 [0-9.]+ ms, p99 [0-9.]+ ms)",
        R"(after silence: ok: the path still works after 1s of silence \([0-9.]+ ms\))"}},
      {"responses without it",
       true,
       1,
       {R"(session: ok: .*)",
        R"(round trips: FAIL: 0 of 5 came back \(5 lost on the way to the helper socket, 0 on the way back\) -- .*)",
        "after silence: skipped: no round trip came back"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProxy proxy(
        "", [](int) { return false; }, 0x0123456789abcdef, c.unkeyed);
    CheckRun r = runCheck({"-server", proxy.addrText()});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    expectLines(r.out, withHostOk(c.want));
  }
}

TEST(Check, NoProxySaysNothingAnswers) {
  // A port that refuses: bound once, then free again.
  std::string refused;
  { refused = UdpPeer().addrText(); }
  UdpPeer silent;  // bound and never answers, as a firewall that drops
  struct Case {
    const char* name;
    std::string server;
    std::string want;
  } cases[] = {
      {"nothing listens", refused,
       R"(session: FAIL: Failure getting response from server: read udp 127\.0\.0\.1:\d+->)" +
           refused +
           R"(: connection refused \(after [0-9.]+ ms\) -- nothing listens at )" +
           refused +
           R"(: check the address and port, that ferrylink-proxy runs there, .*)"},
      {"nothing answers", silent.addrText(),
       R"(session: FAIL: Failure getting response from server: no reply from )" +
           silent.addrText() +
           R"( within 10s \(after 10\d\d\d\.\d\d ms\) -- nothing answered: )"
           R"(a firewall drops UDP to )" +
           silent.addrText() + R"(, the address is not .*)"},
      {"no such host", "nosuch.invalid:7000",
       R"(session: FAIL: Could not resolve nosuch\.invalid:7000: .* -- check the -server address .*)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckRun r = runCheck({"-server", c.server});
    EXPECT_EQ(r.status, 1);
    expectLines(r.out, withHostOk({c.want, "round trips: skipped: no session",
                                   "after silence: skipped: no session"}));
  }
}

// Each way the session request can fail gets the advice for it, also a
// reply whose client address the helper refuses.
TEST(Check, AReplyWithAnUnusableClientAddressGetsItsAdvice) {
  UdpPeer proxy;
  std::thread answer([&] {
    if (auto d = proxy.Receive(20s))
      proxy.SendTo(d->from, newSessionReply("a b", 60001));
  });
  CheckRun r = runCheck({"-server", proxy.addrText()});
  answer.join();
  EXPECT_EQ(r.status, 1);
  expectLines(
      r.out,
      withHostOk({R"(session: FAIL: Got invalid client address from server: )"
                  R"("a b" \(after [0-9.]+ ms\) -- set the proxy's -public-host )"
                  R"(to the address Mosh clients reach it at)",
                  "round trips: skipped: no session",
                  "after silence: skipped: no session"}));
}

// The proxy's address as the one word after the options, as in
// `ferrylink-check 127.0.0.1:7000`, is taken as -server.
TEST(Check, TakesTheProxyServerAsAWord) {
  FakeProxy proxy("session limit reached", [](int) { return false; });
  CheckRun r = runCheck({proxy.addrText()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("session: FAIL: Got an error from the server: session "
                       "limit reached"),
            std::string::npos)
      << r.out << r.err;
}

TEST(Check, SaysWhatTheHostLacks) {
  ProxyProcess proxy({}, kPorts);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    int line;
    std::string want;
  } cases[] = {
      {"no mosh-server",
       {"PATH=/nonexistent"},
       0,
       R"(mosh-server: FAIL: exec: "mosh-server": executable file not found in \$PATH)"
       R"( -- install Mosh \(Debian: apt-get install mosh\), or put mosh-server on the PATH .*)"},
      {"a mosh-server that fails",
       {"FAKE_EXIT=127"},
       0,
       R"(mosh-server: FAIL: \S+/mosh-server --version failed: exit status 127 -- it does not run: .*)"},
      {"a mosh-server without a version line",
       {"FAKE_STDOUT="},
       0,
       R"(mosh-server: ok: \S+/fake-bin/mosh-server \(version unknown: no version line\))"},
      {"no locale",
       {"LOCPATH=/nonexistent"},
       1,
       R"(locale: FAIL: en_US\.UTF-8 is not installed: .* -- mosh-server is started with)"
       R"( LANG=en_US\.UTF-8: install that locale \(Debian: apt-get install locales, uncomment)"
       R"( en_US\.UTF-8 in /etc/locale\.gen, run locale-gen\))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckRun r =
        runCheck({"-server", formatAddr(proxy.addr()), "-count", "1"}, c.env);
    const bool fails = c.want.find(": FAIL: ") != std::string::npos;
    EXPECT_EQ(r.status, fails ? 1 : 0) << r.out;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[c.line], std::regex(c.want)))
        << lines[c.line];
    // Only that step failed: the others still ran.
    for (size_t i = 0; i < lines.size(); ++i) {
      if (static_cast<int>(i) == c.line) continue;
      EXPECT_NE(lines[i].find(": ok: "), std::string::npos) << lines[i];
    }
  }
}

TEST(Check, CommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err_start;
  } cases[] = {
      {"help", {"-h"}, 0, "Usage of "},
      {"no server", {}, 2, "Must specify a proxy server.\nUsage of "},
      {"no port",
       {"-server", "127.0.0.1"},
       2,
       "The proxy server 127.0.0.1 has no port: give it as host:port, as in "
       "127.0.0.1:7000.\nUsage of "},
      {"no port, as a word",
       {"proxy.example"},
       2,
       "The proxy server proxy.example has no port: give it as host:port, as "
       "in proxy.example:7000.\nUsage of "},
      {"two servers",
       {"-server", "127.0.0.1:1", "127.0.0.1:2"},
       2,
       "Two proxy servers: -server 127.0.0.1:1 and 127.0.0.1:2.\nUsage of "},
      {"words after the server",
       {"127.0.0.1:1", "-count", "3"},
       2,
       "Options go before the proxy server: -count 3 follows 127.0.0.1:1.\n"
       "Usage of "},
      {"no count",
       {"-server", "127.0.0.1:1", "-count", "0"},
       2,
       "-count must be between 1 and 1000\nUsage of "},
      {"unknown option",
       {"-server", "127.0.0.1:1", "-detach=false"},
       2,
       "flag provided but not defined: -detach\nUsage of "},
      {"interval without a unit",
       {"-server", "127.0.0.1:1", "-interval", "5"},
       2,
       "invalid value \"5\" for flag -interval: a duration needs a unit, as "
       "in 60s or 5m\nUsage of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckRun r = runCheck(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    for (const char* option :
         {"-count", "-interval", "-json", "-server", "-silence"}) {
      EXPECT_TRUE(std::regex_search(
          r.err, std::regex(std::string("\n  ") + option + "[ \n]")))
          << option;
    }
  }
}

}  // namespace
}  // namespace ferrylink::testing
