// ferrylink-proxy killed and started again with its state file: the
// sessions go on, on the same ports, to the same helpers and clients; a
// state file it cannot use is set aside with the reason, and the proxy
// comes up all the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

const std::string kNewSession = unhex("08 92 21 10 00");

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A scratch directory for the state file, removed with what it holds.
class StateDir {
 public:
  StateDir() {
    char tmpl[] = "/tmp/ferrylink-restartXXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  ~StateDir() {
    for (const char* f : {"/sessions", "/sessions.tmp"})
      ::unlink((dir_ + f).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string file() const { return dir_ + "/sessions"; }

 private:
  std::string dir_;
};

// The next datagram `peer` receives as text, "none" when nothing comes,
// with its source when that is not `from`.
std::string next(UdpPeer& peer, const SockAddr& from) {
  std::optional<UdpPeer::Datagram> d = peer.Receive(3s);
  if (!d) return "none";
  if (!(d->from == from))
    return "from " + formatAddr(d->from) + ": " + hex(d->data);
  return d->data;
}

TEST(ProxyRestart, SessionsGoOnAfterSigkill) {
  StateDir dir;
  const uint16_t lo = ProxyProcess::randomPort();
  const std::vector<std::string> args = {"-state-file", dir.file()};
  auto proxy = std::make_unique<ProxyProcess>(args, lo, 4, "127.0.0.1:0");
  const SockAddr listen = proxy->addr();
  UdpPeer helper, client;
  helper.SendTo(listen, kNewSession);
  ASSERT_TRUE(helper.Receive(3s).has_value());
  ASSERT_TRUE(proxy->WaitForLog("session opened for " + helper.addrText() +
                                " on port "));
  std::string opened = proxy->child().err;
  uint16_t port = static_cast<uint16_t>(
      std::stoul(opened.substr(opened.find(" on port ") + 9)));
  SockAddr client_port = withPort(listen, port);
  client.SendTo(client_port, moshDatagram(0, "hello"));
  EXPECT_EQ(next(helper, listen), dataResponse(moshDatagram(0, "hello")));

  // Written within a second of the change.
  const std::string line = "session " + helper.addrText() + " " +
                           std::to_string(port) + " " + client.addrText() +
                           " - -\n";
  const std::string want = "ferrylink-proxy state 1\n" + line + "end 1\n";
  auto deadline = TestClock::now() + 3s;
  while (readFile(dir.file()) != want && TestClock::now() < deadline)
    usleep(50 * 1000);
  ASSERT_EQ(readFile(dir.file()), want);

  proxy->child().Kill();  // SIGKILL: nothing is written on the way out
  proxy = std::make_unique<ProxyProcess>(args, lo, 4, formatAddr(listen));
  EXPECT_TRUE(proxy->WaitForLog("restored 1 of 1 sessions from " + dir.file()))
      << proxy->child().err;
  EXPECT_TRUE(proxy->WaitForLog("session restored for " + helper.addrText() +
                                " on port " + std::to_string(port)))
      << proxy->child().err;
  // The client was not heard since: the restored table knows where it is.
  helper.SendTo(listen, dataRequest("after"));
  EXPECT_EQ(next(client, client_port), "after");
  client.SendTo(client_port, moshDatagram(1, "and back"));
  EXPECT_EQ(next(helper, listen), dataResponse(moshDatagram(1, "and back")));
  std::map<std::string, uint64_t> stats = proxy->Stats();
  EXPECT_EQ(stats["sessions"], 1u);
  EXPECT_EQ(stats["unknown_helper"], 0u);
  EXPECT_EQ(stats["no_client"], 0u);

  // A clean exit leaves the same table behind.
  ::kill(proxy->child().pid(), SIGTERM);
  ASSERT_TRUE(proxy->child().Wait(5s).has_value());
  EXPECT_EQ(readFile(dir.file()), want);
}

TEST(ProxyRestart, UnusableStateFileIsIgnored) {
  const std::string head = "ferrylink-proxy state 1\n";
  struct Case {
    const char* name;
    std::string text;      // PORT stands for a port outside the range
    std::string want_log;  // FILE stands for the file's path
  };
  const Case cases[] = {
      {"garbage", "\x01\x02garbage\n",
       "state file ignored: FILE: line 1: not a ferrylink-proxy state file"},
      {"cut short", head + "session 127.0.0.1:5000 ",
       "state file ignored: FILE: line 2: no newline: the file is cut short"},
      {"bad address", head + "session 127.0.0.1:5000 PORT nowhere - -\nend 1\n",
       "state file ignored: FILE: line 2: bad client address \"nowhere\""},
      {"port outside the range",
       head + "session 127.0.0.1:5000 PORT - - -\nend 1\n",
       "session not restored for 127.0.0.1:5000 on port PORT: port outside the "
       "range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateDir dir;
    const uint16_t lo = ProxyProcess::randomPort();
    const std::string outside = std::to_string(lo + 10);
    auto fill = [&](std::string s) {
      for (auto [from, to] :
           {std::pair<std::string, std::string>{"PORT", outside},
            {"FILE", dir.file()}}) {
        for (size_t at; (at = s.find(from)) != std::string::npos;)
          s.replace(at, from.size(), to);
      }
      return s;
    };
    {
      std::ofstream f(dir.file());
      f << fill(c.text);
    }
    ProxyProcess proxy({"-state-file", dir.file()}, lo, 4, "127.0.0.1:0");
    EXPECT_TRUE(proxy.WaitForLog(fill(c.want_log))) << proxy.child().err;
    // It serves as usual, and the file comes to hold the new table.
    UdpPeer helper;
    helper.SendTo(proxy.addr(), kNewSession);
    EXPECT_TRUE(helper.Receive(3s).has_value());
    auto deadline = TestClock::now() + 3s;
    const std::string want_start = head + "session " + helper.addrText() + " ";
    while (readFile(dir.file()).rfind(want_start, 0) != 0 &&
           TestClock::now() < deadline) {
      usleep(50 * 1000);
    }
    EXPECT_EQ(readFile(dir.file()).rfind(want_start, 0), 0u)
        << readFile(dir.file());
  }
}

}  // namespace
}  // namespace ferrylink::testing
