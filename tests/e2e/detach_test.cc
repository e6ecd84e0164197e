// The default, detaching mode: the caller gets the child's output and a
// status at the handoff, while the child relays on in the background.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

#include <fstream>
#include <memory>

#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

const std::string kConnect = "FAKE_STDOUT=MOSH CONNECT 1 " + kKey + "\n";
const std::string kLines = "MOSH IP 192.0.2.1\nMOSH CONNECT 60001 " + kKey + "\n";

// Ends every ferrylink and mosh-server process that came back to this
// subreaper test, by PID.
struct Cleanup {
  Cleanup() { becomeSubreaper(); }
  ~Cleanup() {
    endAdopted("ferrylink");
    endAdopted("mosh-server");
  }
};

// Runs `ferrylink args...` as a caller would, with the stand-in
// mosh-server first on PATH, and plays the proxy server.
struct Caller {
  Caller(std::vector<std::string> args, std::vector<std::string> env, bool answer = true) {
    Child::Options o;
    o.env_add = std::move(env);
    o.env_add.push_back(pathWith(binaryPath("fake-bin")));
    for (std::string& a : args) {
      if (a == "PROXY") a = proxy.addrText();
    }
    args.insert(args.begin(), binaryPath("ferrylink"));
    parent = std::make_unique<Child>(args, o);
    if (!answer) return;
    auto req = proxy.Receive(10s);
    EXPECT_TRUE(req.has_value()) << "no request";
    if (!req) return;
    helper_addr = req->from;
    proxy.SendTo(helper_addr, newSessionReply());
  }
  // Waits for the caller's pipes to end and the parent to exit.
  int Finish() {
    EXPECT_TRUE(parent->ReadToEnd(30s)) << "the caller's pipes did not end";
    std::optional<int> st = parent->Wait(10s);
    return st ? Child::exitCode(*st) : -1;
  }
  // The detached children: after the parent's exit, they come back to us.
  std::vector<pid_t> Children() { return adoptedChildren("ferrylink"); }

  Cleanup cleanup;
  UdpPeer proxy;
  std::unique_ptr<Child> parent;
  SockAddr helper_addr;
};

TEST(Detach, HandoffGivesTheLinesAndStatusZeroWhileTheChildRelays) {
  Caller c({"-server", "PROXY"}, {"FAKE_DAEMON=echo", "FAKE_DAEMON_SECONDS=20", kConnect});
  EXPECT_EQ(c.Finish(), 0);
  EXPECT_EQ(c.parent->out, kLines);
  EXPECT_EQ(c.parent->err, "");
  std::vector<pid_t> children = c.Children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(cmdline(children[0]), (std::vector<std::string>{binaryPath("ferrylink"),
                                                             "--detach=false", "-server",
                                                             c.proxy.addrText()}));
  // The child still relays after its parent is gone.
  c.proxy.SendTo(c.helper_addr, proxyDataReply("ping"));
  std::optional<UdpPeer::Datagram> d;
  for (int i = 0; i < 5; ++i) {
    d = c.proxy.Receive(5s);
    if (!d || hex(d->data) != "08 92 21 10 01") break;
  }
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->data, unhex("08 92 21 10 01 1a 04") + "ping");
}

TEST(Detach, DetachTrueAmongTheArgumentsStillGivesOneChild) {
  Caller c({"-server", "PROXY", "-detach=true", "--detach"}, {kConnect});
  EXPECT_EQ(c.Finish(), 0);
  EXPECT_EQ(c.parent->out, kLines);
  std::vector<pid_t> children = c.Children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(cmdline(children[0]),
            (std::vector<std::string>{binaryPath("ferrylink"), "--detach=false", "-server",
                                      c.proxy.addrText(), "-detach=true", "--detach"}));
}

TEST(Detach, FailuresReachTheCallerWithStatusOne) {
  {
    SCOPED_TRACE("failing negotiation");
    std::string closed;
    {
      UdpPeer gone;
      closed = gone.addrText();
    }
    Caller c({"-server", closed}, {}, /*answer=*/false);
    EXPECT_EQ(c.Finish(), 1);
    EXPECT_EQ(c.parent->out, "");
    std::vector<std::string> log = logMessages(c.parent->err);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("Failure getting response from server: read udp ", 0), 0u);
  }
  {
    SCOPED_TRACE("a log line before the handoff");
    // The proto relay starts at the connect line and logs the waiting
    // datagram while the launching process still runs.
    Caller c({"-server", "PROXY"}, {"FAKE_DELAY_MS=500", kConnect, "FAKE_SLEEP_MS=500"});
    c.proxy.SendTo(c.helper_addr, "");
    EXPECT_EQ(c.Finish(), 1);
    EXPECT_EQ(c.parent->out, kLines);
    EXPECT_EQ(logMessages(c.parent->err),
              std::vector<std::string>{"Got invalid packet from " + c.proxy.addrText()});
  }
}

// The parent makes the child's standard output pipe, then its standard
// error pipe; with too few descriptors left, the fatal line names the one
// that could not be made.
TEST(Detach, PipeFailuresNameThePipe) {
  struct Case {
    const char* descriptors;  // the limit: 0, 1 and 2 are open already
    std::string want;
  } cases[] = {
      {"4", "Could not setup StdoutPipe: pipe: too many open files"},
      {"5", "Could not setup StderrPipe: pipe: too many open files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptors);
    Child parent({"/bin/sh", "-c",
                  "ulimit -n \"$0\" && exec \"$1\" -server 127.0.0.1:9",
                  c.descriptors, binaryPath("ferrylink")});
    ASSERT_TRUE(parent.ReadToEnd(10s));
    std::optional<int> st = parent.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(Child::exitCode(*st), 1);
    EXPECT_EQ(parent.out, "");
    EXPECT_EQ(logMessages(parent.err), std::vector<std::string>{c.want});
  }
}

TEST(Detach, ChildKilledBeforeTheHandoff) {
  Caller c({"-server", "PROXY"}, {"FAKE_DELAY_MS=20000", kConnect});
  // The child is the parent's only ferrylink child; end it by PID.
  pid_t child = -1;
  for (int i = 0; i < 100 && child < 0; ++i) {
    std::ifstream kids("/proc/" + std::to_string(c.parent->pid()) + "/task/" +
                       std::to_string(c.parent->pid()) + "/children");
    kids >> child;
    if (child <= 0) {
      child = -1;
      usleep(50 * 1000);
    }
  }
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
  EXPECT_EQ(c.Finish(), 1);
  EXPECT_EQ(c.parent->out, "");
  EXPECT_EQ(logMessages(c.parent->err),
            std::vector<std::string>{"Child process exited before the handoff."});
}

// The parent as the session leader of a fresh pseudo-terminal, as under
// `ssh -tt`: its exit sends SIGHUP to its process group, which holds the
// child. The child must survive it, and mosh-server must get SIGHUP's
// default action back.
TEST(Detach, ChildSurvivesTheTerminalHangup) {
  Cleanup cleanup;
  UdpPeer proxy;
  char dir[] = "/tmp/ferrylink-ptyXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string args_file = std::string(dir) + "/args";
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);
  const std::string exe = binaryPath("ferrylink");
  const std::string server = proxy.addrText();
  const std::string path = pathWith(binaryPath("fake-bin"));
  pid_t leader = fork();
  if (leader == 0) {
    setsid();
    int tty = open(slave.c_str(), O_RDWR);
    ioctl(tty, TIOCSCTTY, 0);
    dup2(tty, 0);
    dup2(tty, 1);
    dup2(tty, 2);
    putenv(const_cast<char*>(path.c_str()));
    setenv("FAKE_STDOUT", ("MOSH CONNECT 1 " + kKey + "\n").c_str(), 1);
    setenv("FAKE_ARGS_FILE", args_file.c_str(), 1);
    execl(exe.c_str(), exe.c_str(), "-server", server.c_str(), (char*)nullptr);
    _exit(127);
  }
  auto req = proxy.Receive(10s);
  ASSERT_TRUE(req.has_value());
  proxy.SendTo(req->from, newSessionReply());
  int status = 0;
  ASSERT_EQ(waitpid(leader, &status, 0), leader);
  EXPECT_EQ(Child::exitCode(status), 0);
  std::string screen;
  char buf[4096];
  fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) screen.append(buf, n);
  EXPECT_NE(screen.find("MOSH CONNECT 60001 " + kKey), std::string::npos) << screen;
  close(master);

  usleep(1000 * 1000);  // the hangup has been delivered by now
  std::vector<pid_t> children = adoptedChildren("ferrylink");
  ASSERT_EQ(children.size(), 1u) << "the detached child died with the terminal";
  // mosh-server gets SIGHUP's default back, and none of our marker.
  std::ifstream f(args_file);
  std::vector<std::string> got;
  for (std::string line; std::getline(f, line);) got.push_back(line);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], "sighup: default");
  EXPECT_EQ(got[got.size() - 1], "environment: clean");
  std::remove(args_file.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace ferrylink::testing
