// Real Mosh sessions end to end on loopback: the real mosh-server and
// mosh-client (driven in tmux), ferrylink-proxy and ferrylink; once through
// the stock mosh wrapper and a real OpenSSH server, as users run it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>

#include "tests/e2e/forwarder.h"
#include "tests/e2e/tmux.h"
#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

// The IP, UDP port and key that a helper prints for mosh-client. All three stay empty when the
// helper's output does not match.
struct Handoff {
  std::string ip;
  std::string port;
  std::string key;
};

// Accepts only output that is exactly the two lines, each ending in a newline, with nothing before
// or after. The key must be 22 characters from letters, digits, '/' and '+'. Any other output,
// such as an extra line or a shorter key, gives an empty Handoff, so callers check a field instead
// of a status.
Handoff parseLines(const std::string& out) {
  static const std::regex lines(
      R"(^MOSH IP (\S+)\nMOSH CONNECT (\d+) ([A-Za-z0-9/+]{22})\n$)");
  std::smatch m;
  if (!std::regex_match(out, m, lines)) return {};
  return {m[1], m[2], m[3]};
}

// The constructor makes the test a subreaper, so the detached ferrylink and mosh-server processes
// left behind by the helper are re-parented to the test process. They can then be listed by name
// and waited for. The destructor's endAdopted calls run after every test, even one stopped by a
// failed assertion.
class MoshSession : public ::testing::Test {
 protected:
  MoshSession() { becomeSubreaper(); }
  ~MoshSession() override {
    endAdopted("ferrylink");
    endAdopted("mosh-server");
  }
};

TEST_F(MoshSession, ClientThroughProxyAndHelperThenEveryPartEnds) {
  // The short four-second session timeout lets the proxy close the session soon after the client
  // has gone, which the last check waits for.
  ProxyProcess proxy({"-session-timeout", "4s"}, 20);
  const std::string proxy_addr = formatAddr(proxy.addr());
  Child helper({binaryPath("ferrylink"), "-server", proxy_addr});
  // The helper's whole output is read first, and then its exit status must be zero, before the two
  // lines are parsed.
  ASSERT_TRUE(helper.ReadToEnd(30s));
  std::optional<int> st = helper.Wait(10s);
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(Child::exitCode(*st), 0) << helper.err;
  Handoff h = parseLines(helper.out);
  // This checks the parse as well, since output that does not match leaves ip empty.
  ASSERT_EQ(h.ip, "127.0.0.1") << helper.out;
  // After the helper has exited, exactly one ferrylink relay and one mosh-server belong to the
  // test. Their PIDs are kept so the test can watch them end.
  std::vector<pid_t> relays = adoptedChildren("ferrylink");
  std::vector<pid_t> servers = adoptedChildren("mosh-server");
  ASSERT_EQ(relays.size(), 1u);
  ASSERT_EQ(servers.size(), 1u);

  {
    // mosh-client gets the key through MOSH_KEY and the address and port from the helper's lines.
    // The enclosing block destroys the Tmux object before the checks below.
    Tmux tmux("MOSH_KEY=" + h.key + " mosh-client " + h.ip + " " + h.port);
    expectWorkingShell(tmux, "ferry");
    tmux.Type("exit");
    EXPECT_TRUE(eventually([&] { return tmux.Ended() || tmux.Screen().empty(); }, 20s));
  }
  // Once the client has gone, mosh-server, then the relay, then the proxy's session must each end
  // within its own limit.
  EXPECT_TRUE(eventually([&] { return gone(servers[0]); }, 20s)) << "mosh-server lives on";
  EXPECT_TRUE(eventually([&] { return gone(relays[0]); }, 25s)) << "the helper lives on";
  EXPECT_TRUE(proxy.WaitForLog("session closed", 15s)) << proxy.child().err;
}

TEST_F(MoshSession, ClientRoamsToANewSourcePort) {
  ProxyProcess proxy({"-session-timeout", "4s"}, 20);
  const std::string proxy_addr = formatAddr(proxy.addr());
  Child helper({binaryPath("ferrylink"), "-server", proxy_addr});
  ASSERT_TRUE(helper.ReadToEnd(30s));
  Handoff h = parseLines(helper.out);
  // The key alone shows the match, because parseLines leaves it empty otherwise.
  ASSERT_FALSE(h.key.empty()) << helper.out << helper.err;
  Result<SockAddr> client_addr = resolveUDP(h.ip + ":" + h.port);
  ASSERT_TRUE(client_addr.ok());
  // mosh-client is pointed at the Forwarder's port rather than h.port, so its traffic passes
  // through the Forwarder on the way to the helper's address. This lets the shell be checked on
  // both sides of Rebind.
  Forwarder nat(*client_addr);
  Tmux tmux("MOSH_KEY=" + h.key + " mosh-client 127.0.0.1 " +
            std::to_string(nat.port()));
  expectWorkingShell(tmux, "before");
  nat.Rebind();
  expectWorkingShell(tmux, "after");
}

// A proxy killed with SIGKILL mid-session and started again on the same
// ports with its state file, its listening socket held meanwhile as the
// service manager holds it: the session goes on as if nothing happened.
TEST_F(MoshSession, SurvivesTheProxyKilledAndStartedAgain) {
  // mkdtemp replaces the six X's in place, so the array must be writable. Afterwards dir holds the
  // path of the created directory.
  char dir[] = "/tmp/ferrylink-moshstateXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string state = std::string(dir) + "/sessions";
  const std::vector<std::string> args = {"-session-timeout", "30s",
                                         "-state-file", state};
  // One port and one HeldSocket are given to both proxies, so the restarted proxy listens where
  // the helper already sends.
  const uint16_t lo = ProxyProcess::randomPort();
  HeldSocket held;
  auto proxy = std::make_unique<ProxyProcess>(args, lo, 20, held);
  const std::string proxy_addr = formatAddr(proxy->addr());
  Child helper({binaryPath("ferrylink"), "-server", proxy_addr});
  ASSERT_TRUE(helper.ReadToEnd(30s));
  // Its detached child is ours only once it has exited.
  ASSERT_TRUE(helper.Wait(10s).has_value());
  Handoff h = parseLines(helper.out);
  ASSERT_FALSE(h.key.empty()) << helper.out << helper.err;
  std::vector<pid_t> relays = adoptedChildren("ferrylink");
  ASSERT_EQ(relays.size(), 1u);
  {
    Tmux tmux("MOSH_KEY=" + h.key + " mosh-client " + h.ip + " " + h.port);
    expectWorkingShell(tmux, "before");
    // The client's address is in the file (written within a second).
    auto saved = [&] {
      std::ifstream f(state);
      std::string all((std::istreambuf_iterator<char>(f)), {});
      return all.find(" " + h.port + " 127.0.0.1:") != std::string::npos;
    };
    ASSERT_TRUE(eventually(saved, 5s)) << "no client in the state file";

    // The assignment builds the new ProxyProcess first, and only then destroys the killed one's
    // object.
    proxy->child().Kill();
    proxy = std::make_unique<ProxyProcess>(args, lo, 20, held);
    // The log must report one session restored out of one saved, from this exact path.
    EXPECT_TRUE(proxy->WaitForLog("restored 1 of 1 sessions from " + state))
        << proxy->child().err;
    expectWorkingShell(tmux, "after");
    // The relay PID taken before the kill must still be running.
    EXPECT_FALSE(gone(relays[0])) << "the helper ended";
    tmux.Type("exit");
    EXPECT_TRUE(
        eventually([&] { return tmux.Ended() || tmux.Screen().empty(); }, 20s));
  }
  // The proxy is destroyed before the directory holding its state file is removed.
  proxy.reset();
  run({"rm", "-rf", dir});
}

// A free TCP port on 127.0.0.1 for sshd.
int freeTcpPort() {
  // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads the chosen
  // port back.
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Processes still running whose command line is `argv0 ... needle ...`.
bool anyProcess(const std::string& argv0, const std::string& needle) {
  // Numeric entries under /proc are PIDs. atoi gives 0 for names such as "self", and the pid check
  // skips those. A process matches only if its first argument equals argv0 exactly and some
  // argument equals needle exactly; containing it is not enough.
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir("/proc"), closedir);
  while (dirent* e = readdir(d.get())) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0 || gone(pid)) continue;
    std::vector<std::string> cmd = cmdline(pid);
    if (cmd.empty() || cmd[0] != argv0) continue;
    for (const std::string& a : cmd) {
      if (a == needle) return true;
    }
  }
  return false;
}

TEST_F(MoshSession, StockWrapperThroughARealSshServer) {
  if (geteuid() != 0) GTEST_SKIP() << "sshd needs root here";
  char dir_buf[] = "/tmp/ferrylink-sshdXXXXXX";
  ASSERT_NE(mkdtemp(dir_buf), nullptr);
  const std::string dir = dir_buf;
  // Both keys are ed25519 with an empty passphrase. The user's public key becomes the only
  // authorized key.
  run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/host_key"});
  run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/user_key"});
  run({"cp", dir + "/user_key.pub", dir + "/authorized_keys"});
  const std::string port = std::to_string(freeTcpPort());
  {
    // Everything sshd reads lives in the temporary directory. sshd listens only on loopback at the
    // chosen port and allows only key login. StrictModes no skips its ownership and permission
    // checks on those files.
    std::ofstream cfg(dir + "/sshd_config");
    cfg << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << dir
        << "/host_key\nPidFile " << dir << "/sshd.pid\nAuthorizedKeysFile " << dir
        << "/authorized_keys\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
        << "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPrintMotd no\n"
        << "LogLevel ERROR\n";
  }
  ::mkdir("/run/sshd", 0755);
  // -D keeps sshd in the foreground as the test's child, and -e sends its log to standard error.
  Child sshd({"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"});
  ProxyProcess proxy({"-session-timeout", "4s"}, 20);
  const std::string proxy_addr = formatAddr(proxy.addr());

  // -F /dev/null ignores any user ssh config. Host key checks are off because the host key is new
  // on each run.
  const std::string ssh = "ssh -F /dev/null -p " + port + " -i " + dir +
                          "/user_key -o StrictHostKeyChecking=no"
                          " -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR";
  {
    // --experimental-remote-ip=remote makes the wrapper connect to the IP printed by the remote
    // command, here ferrylink pointed at the proxy, rather than to the ssh peer.
    Tmux tmux("mosh --experimental-remote-ip=remote --ssh='" + ssh + "' --server='" +
              binaryPath("ferrylink") + " -server=" + proxy_addr + "' root@127.0.0.1");
    expectWorkingShell(tmux, "wrapped");
    // Once the shell works, no ssh process may still carry the port among its arguments.
    EXPECT_FALSE(anyProcess("ssh", port)) << "ssh outlived the handoff";
    tmux.Type("exit");
    EXPECT_TRUE(eventually([&] { return tmux.Ended() || tmux.Screen().empty(); }, 20s));
  }
  run({"rm", "-rf", dir});
}

// Writes the text, then sets mode 0755 so mosh can run the file as a command.
void writeScript(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// The stock wrapper reads the remote command's standard error together with
// its output for the connect lines. A proxy's ERROR text that holds such
// lines must not make it start mosh-client towards the proxy's choice; the
// same lines printed by the remote command itself show that the stand-in
// client would have seen it.
TEST_F(MoshSession, StockWrapperTakesNoConnectLinesFromAProxysError) {
  char dir_buf[] = "/tmp/ferrylink-forgedXXXXXX";
  ASSERT_NE(mkdtemp(dir_buf), nullptr);
  const std::string dir = dir_buf;
  // The error text carries the connect lines after its first line. The first case uses it as the
  // remote command's output, the second as the proxy's error.
  const std::string forged =
      "server busy\nMOSH IP 127.0.0.66\nMOSH CONNECT 60666 "
      "AttackerChosenKey0000A";
  // Answers the wrapper's colour count, and records how it was started.
  writeScript(dir + "/client",
              "#!/bin/sh\n[ \"$1\" = -c ] && { echo 8; exit 0; }\n"
              "echo \"$MOSH_KEY $2 $3\" >" +
                  dir + "/started\n");
  // The remote command prints the lines only to standard error.
  writeScript(dir + "/remote", "#!/bin/sh\nprintf '" + forged + "\\n' >&2\n");
  // The thread answers only the first datagram, if one arrives within 20 seconds, with an error
  // reply carrying the same text. Only the second case sends to this peer.
  UdpPeer proxy;
  std::thread answer([&] {
    if (auto d = proxy.Receive(20s)) proxy.SendTo(d->from, errorReply(forged));
  });
  struct Case {
    const char* name;
    std::string server;
    bool want_started;
  } cases[] = {
      {"the lines from the remote command itself", dir + "/remote", true},
      {"the lines in a proxy's error",
       binaryPath("ferrylink") + " -server=" + proxy.addrText(), false},
  };
  // The file is unlinked before each case, so a file left by the first case cannot satisfy the
  // second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir + "/started").c_str());
    Child::Options o;
    o.env_del = {"SSH_CONNECTION"};
    Child mosh({"mosh", "--experimental-remote-ip=remote",
                "--ssh=" + sourcePath("scripts/local-ssh"),
                "--client=" + dir + "/client", "--server=" + c.server,
                "user@127.0.0.1"},
               o);
    ASSERT_TRUE(mosh.ReadToEnd(30s)) << mosh.out << mosh.err;
    ASSERT_TRUE(mosh.Wait(10s).has_value());
    std::ifstream f(dir + "/started");
    std::string started((std::istreambuf_iterator<char>(f)), {});
    if (c.want_started) {
      // The expected text is the key, then the IP and port, in the order the client script writes
      // MOSH_KEY, $2 and $3.
      EXPECT_EQ(started, "AttackerChosenKey0000A 127.0.0.66 60666\n");
    } else {
      // A missing file reads as an empty string, so empty means the client script never wrote it.
      EXPECT_EQ(started, "") << "mosh-client started";
      // Instead, the wrapper must report the error, quoting the text's first line.
      EXPECT_NE(mosh.out.find("Got an error from the server: \"server busy\\n"),
                std::string::npos)
          << mosh.out << mosh.err;
    }
  }
  // The thread returns after one answer or its 20-second wait, so the join cannot block longer
  // than that.
  answer.join();
  run({"rm", "-rf", dir});
}

}  // namespace
}  // namespace ferrylink::testing
