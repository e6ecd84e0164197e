// The helper in the foreground against a proxy peer on loopback: launching
// a stand-in mosh-server (and once the real one), the connection lines, the
// handoff and the end of the session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "helper.h"
#include "proto/ferrylink.h"
#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

// One helper run with -detach=false: the test plays the proxy server.
class Session {
 public:
  explicit Session(std::vector<std::string> env, std::string reply = newSessionReply(),
                   bool fake = true) {
    becomeSubreaper();
    Child::Options o;
    o.env_add = std::move(env);
    if (fake) o.env_add.push_back(pathWith(binaryPath("fake-bin")));
    helper = std::make_unique<Child>(
        std::vector<std::string>{binaryPath("ferrylink"), "-server", proxy.addrText(),
                                 "-detach=false"},
        o);
    auto req = proxy.Receive(10s);
    EXPECT_TRUE(req.has_value()) << "no request";
    if (!req) return;
    helper_addr = req->from;
    proxy.SendTo(helper_addr, reply);
  }
  // Waits for both outputs to end, as they do at the handoff or the exit.
  void ReadOutputs() { EXPECT_TRUE(helper->ReadToEnd(30s)) << "outputs did not end"; }
  int ExitCode() {
    std::optional<int> st = helper->Wait(30s);
    return st ? Child::exitCode(*st) : -1;
  }
  bool Running() { return !helper->Wait(0ms).has_value(); }
  ~Session() {
    helper->Kill();
    endAdopted("mosh-server");  // daemons of the stand-in or the real one
  }

  UdpPeer proxy;
  std::unique_ptr<Child> helper;
  SockAddr helper_addr;
};

std::string lines(const std::string& key, int port = 60001,
                  const std::string& host = "192.0.2.1") {
  return "MOSH IP " + host + "\nMOSH CONNECT " + std::to_string(port) + " " + key + "\n";
}

// The next request the proxy side gets that is not a keepalive.
std::string nextData(Session& s) {
  for (int i = 0; i < 5; ++i) {
    std::optional<UdpPeer::Datagram> d = s.proxy.Receive(5s);
    if (!d) break;
    if (hex(d->data) != "08 92 21 10 01") return d->data;
  }
  return "<nothing>";
}

TEST(Launch, ConnectLineVariants) {
  struct Case {
    const char* name;
    std::string out;
    std::string want_key;
  } cases[] = {
      {"plain", "MOSH CONNECT 60005 " + kKey + "\n", kKey},
      {"after banner lines", "\nMOSH IP 10.0.0.1\nmosh-server v1\nMOSH CONNECT 1 " + kKey +
                                 "\n", kKey},
      {"crlf", "MOSH CONNECT 60005 " + kKey + "\r\n", kKey},
      {"spaces and tabs after the key", "MOSH CONNECT 60005 " + kKey + " \t \n", kKey},
      {"last line without newline", "MOSH CONNECT 7 " + kKey, kKey},
      {"huge port digits", "MOSH CONNECT 99999999999999999999999 " + kKey + "\n", kKey},
      {"non-matching lines are skipped",
       "MOSH CONNECT 1 " + kKey.substr(1) + "\n" +       // 21 characters
           "MOSH CONNECT 1 " + kKey + "x\n" +             // 23 characters
           "MOSH CONNECT 1 AbCdEfGhIjKlMnOpQrSt=-\n" +   // "=" and "-"
           "mosh connect 1 " + kKey + "\n" +             // lower case
           " MOSH CONNECT 1 " + kKey + "\n" +            // leading space
           "MOSH CONNECT 1 " + kKey + " x\n" +           // text after
           "MOSH CONNECT 2 0123456789abcdefghijkl\n",
       "0123456789abcdefghijkl"},
      {"second connect line is not used",
       "MOSH CONNECT 1 " + kKey + "\nMOSH CONNECT 2 zzzzzzzzzzzzzzzzzzzzzz\n", kKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s({"FAKE_STDOUT=" + c.out});
    s.ReadOutputs();
    EXPECT_EQ(s.helper->out, lines(c.want_key));
    EXPECT_EQ(s.helper->err, "");
    EXPECT_TRUE(s.Running()) << "the helper lives on for the relays";
  }
}

TEST(Launch, SessionWithoutClientAddress) {
  Session s({"FAKE_STDOUT=MOSH CONNECT 1 " + kKey + "\n"}, newSessionReply(""));
  s.ReadOutputs();
  EXPECT_EQ(s.helper->out, lines(kKey, 0, ""));
}

// The host of client_addr goes into the "MOSH IP" line, which the caller
// reads as one word. A host that is not one word of printable ASCII is
// refused before anything is launched: with a newline it could add a "MOSH
// CONNECT" line carrying a key of the sender's choosing.
TEST(Launch, ClientAddressHosts) {
  const std::string kRefused = "Got invalid client address from server: ";
  auto withEmptyHost = [] {
    proto::NewSessionResponse ns;
    ns.mutable_client_addr()->set_port(60001);
    return response(proto::Response::NEW_SESSION, ns.SerializeAsString());
  };
  struct Case {
    const char* name;
    std::string host;
    std::string want_quoted = "";  // empty: the host is taken
    std::string reply = "";        // when not newSessionReply(host)
  } cases[] = {
      {"IPv4", "203.0.113.7"},
      {"IPv6", "2001:db8::7"},
      {"host name", "proxy-1.example.net"},
      {"international name in its ASCII form", "xn--bcher-kva.example"},
      {"empty host with a port", "", "", withEmptyHost()},
      {"newline and a second connect line",
       "203.0.113.9\nMOSH CONNECT 60002 AttackersOwnKey0123456",
       R"("203.0.113.9\nMOSH CONNECT 60002 AttackersOwnKey0123456")"},
      {"carriage return", "203.0.113.9\r", R"("203.0.113.9\r")"},
      {"tab", "203.0.113.9\t10.0.0.1", R"("203.0.113.9\t10.0.0.1")"},
      {"space", "203.0.113.9 10.0.0.1", R"("203.0.113.9 10.0.0.1")"},
      {"escape sequence", "\x1b]0;title\a\x1b[2J",
       R"("\x1b]0;title\a\x1b[2J")"},
      {"DEL", "203.0.113.9\x7f", R"("203.0.113.9\x7f")"},
      {"NUL", std::string("203.0.113.9\0", 12), R"("203.0.113.9\x00")"},
      // In octal, as a hex escape would take the letters after it: ü is
      // \303\274, U+009B (CSI) is \302\233.
      {"non-ASCII name", "b\303\274cher.example", "\"b\303\274cher.example\""},
      {"C1 control in UTF-8", "\302\2332J", R"("\u009b2J")"},
      {"byte that is not UTF-8", "\2332J", R"("\x9b2J")"},
  };
  char dir[] = "/tmp/ferrylink-hostsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/args";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(file.c_str());
    Session s(
        {"FAKE_ARGS_FILE=" + file, "FAKE_STDOUT=MOSH CONNECT 1 " + kKey + "\n"},
        c.reply.empty() ? newSessionReply(c.host) : c.reply);
    s.ReadOutputs();
    const bool launched = ::access(file.c_str(), F_OK) == 0;
    if (c.want_quoted.empty()) {
      EXPECT_EQ(s.helper->out, lines(kKey, 60001, c.host));
      EXPECT_EQ(s.helper->err, "");
      EXPECT_TRUE(launched);
      continue;
    }
    EXPECT_EQ(s.helper->out, "");
    EXPECT_EQ(logMessages(s.helper->err),
              std::vector<std::string>{kRefused + c.want_quoted});
    EXPECT_EQ(s.ExitCode(), 1);
    EXPECT_FALSE(launched) << "mosh-server was started";
  }
  std::remove(file.c_str());
  ::rmdir(dir);
}

TEST(Launch, Failures) {
  std::string long_line(70000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string want_out;
    std::vector<std::string> want_log;
  } cases[] = {
      {"no connect line",
       {"FAKE_STDOUT=hello\n", "FAKE_STDERR=first\r\nsecond\nlast", "FAKE_EXIT=1"},
       "",
       {"stderr: first", "stderr: second", "stderr: last",
        "could not parse stdout of mosh-server"}},
      {"over-long line ends the reading",
       {"FAKE_STDOUT=" + long_line + "\nMOSH CONNECT 1 " + kKey + "\n"},
       "",
       {"could not parse stdout of mosh-server"}},
      {"exit status 1 after the connect line",
       {"FAKE_STDOUT=MOSH CONNECT 1 " + kKey + "\n", "FAKE_EXIT=1"},
       lines(kKey),
       {"mosh-server failed: exit status 1"}},
      {"not on the search path",
       {"PATH=/nonexistent"},
       "",
       {"exec: \"mosh-server\": executable file not found in $PATH"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    Session s(env, newSessionReply(), /*fake=*/c.env[0].rfind("PATH=", 0) != 0);
    s.ReadOutputs();
    EXPECT_EQ(s.helper->out, c.want_out);
    EXPECT_EQ(logMessages(s.helper->err), c.want_log);
    EXPECT_EQ(s.ExitCode(), 1);
  }
}

// Connection lines that cannot be written are a failure, not a handoff: the
// caller would wait for lines that never come while the helper relays on.
TEST(Launch, UnwritableConnectLinesAreFatal) {
  becomeSubreaper();
  UdpPeer proxy;
  Child::Options o;
  o.env_add = {pathWith(binaryPath("fake-bin")), "FAKE_STDOUT=MOSH CONNECT 1 " + kKey + "\n"};
  o.pipe_stdout = false;
  Child helper({"/bin/sh", "-c", "exec \"$0\" -server \"$1\" -detach=false >/dev/full",
                binaryPath("ferrylink"), proxy.addrText()},
               o);
  auto req = proxy.Receive(10s);
  ASSERT_TRUE(req.has_value());
  proxy.SendTo(req->from, newSessionReply());
  std::optional<int> status = helper.Wait(20s);
  ASSERT_TRUE(status.has_value()) << "the helper went on after a failed write";
  EXPECT_EQ(Child::exitCode(*status), 1);
  helper.ReadToEnd(5s);
  EXPECT_EQ(logMessages(helper.err),
            std::vector<std::string>{"could not write the connection lines: write "
                                     "/dev/stdout: no space left on device"});
  endAdopted("mosh-server");
}

TEST(Launch, ChattyStderrBeforeAndAfterTheConnectLine) {
  // Far more than a pipe holds, on both sides of the connect line: neither
  // may stall mosh-server or kill it with SIGPIPE.
  Session s({"FAKE_STDERR_BYTES=1000000", "FAKE_STDOUT=MOSH CONNECT 1 " + kKey + "\n",
             "FAKE_LATE_STDERR_BYTES=300000", "FAKE_SLEEP_MS=300"});
  s.ReadOutputs();
  EXPECT_EQ(s.helper->out, lines(kKey));
  EXPECT_EQ(s.helper->err, "");
  EXPECT_TRUE(s.Running());
}

TEST(Launch, OverLongStderrLineDoesNotStallTheServer) {
  // Standard error stops giving lines at the over-long one, but is still
  // drained: what follows it is more than a pipe holds.
  Session s({"FAKE_STDERR=" + std::string(100000, 'e'), "FAKE_STDERR_BYTES=300000",
             "FAKE_STDOUT=MOSH CONNECT 1 " + kKey + "\n"});
  s.ReadOutputs();
  EXPECT_EQ(s.helper->out, lines(kKey));
  EXPECT_EQ(s.helper->err, "");
}

TEST(Launch, ArgumentsAndOnlyStandardDescriptors) {
  char dir[] = "/tmp/ferrylink-argsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/args";
  Session s({"FAKE_ARGS_FILE=" + file, "FAKE_STDOUT=MOSH CONNECT 1 " + kKey + "\n"});
  s.ReadOutputs();
  std::ifstream f(file);
  std::vector<std::string> got;
  for (std::string line; std::getline(f, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0], "mosh-server");
  EXPECT_EQ(got[1], "new");
  EXPECT_EQ(got[2], "-c");
  EXPECT_EQ(got[3], "256");
  EXPECT_EQ(got[4], "-p");
  int port = std::stoi(got[5]);
  EXPECT_GT(port, 0);
  EXPECT_EQ(got[6], "-l");
  EXPECT_EQ(got[7], "LANG=en_US.UTF-8");
  EXPECT_EQ(got[8], "fds: 0 1 2");
  EXPECT_EQ(got[9], "sighup: default");
  EXPECT_EQ(got[10], "environment: clean");
  std::remove(file.c_str());
  ::rmdir(dir);
}

TEST(Launch, RelaysThroughTheLaunchedServer) {
  Session s({"FAKE_DAEMON=echo", "FAKE_DAEMON_SECONDS=20",
             "FAKE_STDOUT=MOSH CONNECT 1 " + kKey + "\n"});
  s.ReadOutputs();
  ASSERT_EQ(s.helper->out, lines(kKey));
  s.proxy.SendTo(s.helper_addr, proxyDataReply("ping"));
  EXPECT_EQ(nextData(s), unhex("08 92 21 10 01 1a 04") + "ping");
  // "quit" makes the stand-in's daemon exit; its port then refuses the
  // relay's datagrams, and the helper ends.
  s.proxy.SendTo(s.helper_addr, proxyDataReply("quit"));
  EXPECT_EQ(s.ExitCode(), 1);
}

// A session secret from the answer reaches the relays: the announces carry
// it before mosh-server has started, and so does what mosh-server sends in
// answer to a response that carries it.
TEST(Launch, TheAnswersSecretGoesToTheRelays) {
  const std::string secret = unhex("ef cd ab 89 67 45 23 01");
  proto::NewSessionResponse answer;
  answer.mutable_client_addr()->set_host("192.0.2.1");
  answer.mutable_client_addr()->set_port(60001);
  answer.set_secret(0x0123456789abcdef);
  Session s({"FAKE_DAEMON=echo", "FAKE_DAEMON_SECONDS=20",
             "FAKE_DELAY_MS=" + std::to_string(scaled(2000ms).count()),
             "FAKE_STDOUT=MOSH CONNECT 1 " + kKey + "\n"},
            response(proto::Response::NEW_SESSION, answer.SerializeAsString()));
  // Once at start, and again a second later with nothing sent meanwhile.
  for (int i = 0; i < 2; ++i) {
    auto announce = s.proxy.Receive(scaled(2s));
    ASSERT_TRUE(announce.has_value());
    EXPECT_EQ(announce->data, unhex("08 92 21 10 01 29") + secret);
  }
  s.ReadOutputs();
  ASSERT_EQ(s.helper->out, lines(kKey));
  s.proxy.SendTo(s.helper_addr, proxyDataReply("ping") + unhex("29") + secret);
  EXPECT_EQ(nextData(s),
            unhex("08 92 21 10 01 1a 04") + "ping" + unhex("29") + secret);
  EXPECT_EQ(logMessages(s.helper->err), std::vector<std::string>{});
}

// mosh-server may take most of a minute to start. Nothing is sent to its
// port before its connect line (the port would refuse it and end the
// helper), while the keepalives towards the proxy hold the session, and a
// datagram the proxy sent meanwhile is delivered after the handoff.
TEST(Launch, SlowServerKeepsItsSession) {
  // The first keepalive goes out a keepalive interval after the relay
  // starts; the server's connect line comes `slack` after that, so the
  // keepalive comes first (after the handoff, the echo of "early" would).
  // A sanitized helper needs more slack for the same order.
  const std::chrono::milliseconds slack = scaled(2s);
  const auto delay = std::chrono::milliseconds(kKeepaliveInterval) + slack;
  Session s({"FAKE_DAEMON=echo", "FAKE_BIND_LATE=1",
             "FAKE_DELAY_MS=" + std::to_string(delay.count()),
             "FAKE_DAEMON_SECONDS=" + std::to_string(scaled(30s).count()),
             "FAKE_STDOUT=MOSH CONNECT 1 " + kKey + "\n"});
  s.proxy.SendTo(s.helper_addr, proxyDataReply("early"));
  auto keepalive = s.proxy.Receive(kKeepaliveInterval + scaled(5s));
  ASSERT_TRUE(keepalive.has_value());
  EXPECT_EQ(hex(keepalive->data), "08 92 21 10 01");
  s.ReadOutputs();
  EXPECT_EQ(s.helper->out, lines(kKey));
  EXPECT_EQ(logMessages(s.helper->err), std::vector<std::string>{});
  EXPECT_EQ(nextData(s), unhex("08 92 21 10 01 1a 05") + "early");
  s.proxy.SendTo(s.helper_addr, proxyDataReply("quit"));
  EXPECT_EQ(s.ExitCode(), 1);
}

TEST(RealMoshServer, PrintsItsKeyAndEndsAfterItIsGone) {
  Session s({}, newSessionReply(), /*fake=*/false);
  s.ReadOutputs();
  const std::string& out = s.helper->out;
  ASSERT_EQ(out.rfind("MOSH IP 192.0.2.1\nMOSH CONNECT 60001 ", 0), 0u) << out << s.helper->err;
  EXPECT_EQ(out.size(), lines(kKey).size()) << out;
  EXPECT_EQ(s.helper->err, "");

  std::vector<pid_t> daemons;
  for (int i = 0; i < 50 && daemons.empty(); ++i) {
    daemons = adoptedChildren("mosh-server");
    if (daemons.empty()) usleep(100 * 1000);
  }
  ASSERT_EQ(daemons.size(), 1u) << "the mosh-server daemon comes back to this test";
  ::kill(daemons[0], SIGTERM);
  int status;
  ::waitpid(daemons[0], &status, 0);
  std::optional<int> st = s.helper->Wait(25s);
  ASSERT_TRUE(st.has_value()) << "the helper did not end after mosh-server";
  EXPECT_EQ(Child::exitCode(*st), 1);
}

}  // namespace
}  // namespace ferrylink::testing
