// ferrylink-proxy killed and started again with its state file: the
// sessions go on, on the same ports, to the same helpers and clients; a
// state file it cannot use is set aside with the reason, and the proxy
// comes up all the same.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/udp.h"
#include "proto/ferrylink.h"
#include "proto/wire.h"
#include "proxy/server.h"
#include "proxy/sources.h"
#include "proxy/state.h"
#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

// A scratch directory for the state file, removed with what it holds.
class StateDir {
 public:
  StateDir() {
    char tmpl[] = "/tmp/ferrylink-restartXXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  ~StateDir() {
    for (const char* f :
         {"/sessions", "/sessions.tmp", "/sessions.log", "/sessions.log.tmp"})
      ::unlink((dir_ + f).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string file() const { return dir_ + "/sessions"; }

 private:
  std::string dir_;
};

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
  EXPECT_EQ(nextFrom(helper, listen), dataResponse(moshDatagram(0, "hello")));

  // Written within a second of the change, with the client stream's
  // number (0) and when it was seen.
  const std::string line = "session " + helper.addrText() + " " +
                           std::to_string(port) + " " + client.addrText() +
                           " - - 0 ";
  const std::string head = "ferrylink-proxy state 2\n" + line;
  auto written = [&] {
    std::string text = readFile(dir.file());
    return text.rfind(head, 0) == 0 && text.ends_with("\nend 1\n");
  };
  auto deadline = TestClock::now() + 3s;
  while (!written() && TestClock::now() < deadline) usleep(50 * 1000);
  ASSERT_TRUE(written()) << readFile(dir.file());

  proxy->child().Kill();  // SIGKILL: nothing is written on the way out
  proxy = std::make_unique<ProxyProcess>(args, lo, 4, formatAddr(listen));
  EXPECT_TRUE(proxy->WaitForLog("restored 1 of 1 sessions from " + dir.file()))
      << proxy->child().err;
  EXPECT_TRUE(proxy->WaitForLog("session restored for " + helper.addrText() +
                                " on port " + std::to_string(port)))
      << proxy->child().err;
  // The client was not heard since: the restored table knows where it is.
  helper.SendTo(listen, dataRequest("after"));
  EXPECT_EQ(nextFrom(client, client_port), "after");
  client.SendTo(client_port, moshDatagram(1, "and back"));
  EXPECT_EQ(nextFrom(helper, listen),
            dataResponse(moshDatagram(1, "and back")));
  std::map<std::string, uint64_t> stats = proxy->Stats();
  EXPECT_EQ(statsText(stats, {"sessions", "unknown_helper", "no_client"}),
            "sessions=1 unknown_helper=0 no_client=0");

  // A clean exit leaves the same table behind. The stream is at 1 now, but
  // the file takes a client's number again only in steps of 256: it still
  // holds the 0 it was restored with.
  ::kill(proxy->child().pid(), SIGTERM);
  ASSERT_TRUE(proxy->child().Wait(5s).has_value());
  EXPECT_EQ(
      readFile(dir.file())
          .rfind("ferrylink-proxy state 2\nsession " + helper.addrText() + " " +
                     std::to_string(port) + " " + client.addrText() + " - - 0 ",
                 0),
      0u)
      << readFile(dir.file());
}

// A session whose helper returned its secret comes back so: the client
// keeps its number and gets the replies at once, a source that was not the
// client is forgotten, a new one never gets a number given before, and
// requests without the secret still count for nothing.
TEST(ProxyRestart, NamedSourcesKeepTheirModeAndNumbers) {
  StateDir dir;
  const uint16_t lo = ProxyProcess::randomPort();
  const std::vector<std::string> args = {"-state-file", dir.file()};
  auto proxy = std::make_unique<ProxyProcess>(args, lo, 4, "127.0.0.1:0");
  const SockAddr listen = proxy->addr();
  UdpPeer helper, a, b("127.0.0.2"), c("127.0.0.3");
  helper.SendTo(listen, kNewSession);
  std::optional<UdpPeer::Datagram> answer = helper.Receive(3s);
  const uint64_t secret = sessionSecret(answer);
  ASSERT_NE(secret, 0u);
  const SockAddr port = withPort(listen, sessionPort(answer));
  helper.SendTo(listen, keepaliveRequest(0, secret));  // names sources
  a.SendTo(port, moshDatagram(0, "a"));
  EXPECT_EQ(nextFrom(helper, listen),
            dataResponse(moshDatagram(0, "a"), 1, secret));
  helper.SendTo(listen, dataRequest("to a", 1, secret));
  EXPECT_EQ(nextFrom(a, port), "to a");
  b.SendTo(port, moshDatagram(50, "b"));
  EXPECT_EQ(nextFrom(helper, listen),
            dataResponse(moshDatagram(50, "b"), 2, secret));
  helper.SendTo(listen, dataRequest("to b", 2, secret));  // mosh-server moved
  EXPECT_EQ(nextFrom(b, port), "to b");

  char keyed[40];
  snprintf(keyed, sizeof keyed, " keyed=%016llx",
           static_cast<unsigned long long>(secret));
  const std::string tail = " sources=" + std::to_string(1 + kSourceReserve) +
                           " named=2" + keyed + "\nend 1\n";
  auto deadline = TestClock::now() + 3s;
  while (!readFile(dir.file()).ends_with(tail) && TestClock::now() < deadline)
    usleep(50 * 1000);
  ASSERT_TRUE(readFile(dir.file()).ends_with(tail)) << readFile(dir.file());

  proxy->child().Kill();
  proxy = std::make_unique<ProxyProcess>(args, lo, 4, formatAddr(listen));
  ASSERT_TRUE(proxy->WaitForLog("restored 1 of 1 sessions from " + dir.file()))
      << proxy->child().err;
  helper.SendTo(listen, dataRequest("b after", 2, secret));
  EXPECT_EQ(nextFrom(b, port), "b after");
  helper.SendTo(listen, dataRequest("a after", 1, secret));
  helper.SendTo(listen, dataRequest("forged", 2));
  // Still the helper's choice: c, quite out of b's stream, is forwarded,
  // with a number above every one given before the restart.
  c.SendTo(port, moshDatagram(9, "c"));
  EXPECT_EQ(nextFrom(helper, listen),
            dataResponse(moshDatagram(9, "c"), 1 + kSourceReserve, secret));
  EXPECT_EQ(nextFrom(a, port), "none");
  EXPECT_EQ(nextFrom(b, port), "none");
  std::map<std::string, uint64_t> stats = proxy->Stats();
  EXPECT_EQ(stats["unknown_source"], 1u);
  EXPECT_EQ(stats["bad_secret"], 1u);
  EXPECT_EQ(stats["refused_roams"], 0u);
}

// What the state file's writes leave on disk: the file's identity and
// size, and its journal's size (0 when there is none).
std::string writtenState(const std::string& path) {
  std::string out;
  for (const std::string& f : {path, path + ".log"}) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) {
      out += "none ";
      continue;
    }
    out += std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_nsec) + " ";
  }
  return out;
}

// Only what the file records makes a write: relayed datagrams and
// keepalives do not, a roaming client does.
TEST(ProxyRestart, OnlyRecordedChangesAreWritten) {
  StateDir dir;
  const uint16_t lo = ProxyProcess::randomPort();
  ProxyProcess proxy({"-state-file", dir.file()}, lo, 4, "127.0.0.1:0");
  const SockAddr listen = proxy.addr();
  UdpPeer helper, client, roamed;
  helper.SendTo(listen, kNewSession);
  ASSERT_TRUE(helper.Receive(3s).has_value());
  ASSERT_TRUE(proxy.WaitForLog("session opened for " + helper.addrText() +
                               " on port "));
  std::string opened = proxy.child().err;
  const uint16_t port = static_cast<uint16_t>(
      std::stoul(opened.substr(opened.find(" on port ") + 9)));
  const SockAddr client_port = withPort(listen, port);
  client.SendTo(client_port, moshDatagram(0, "hello"));
  EXPECT_EQ(nextFrom(helper, listen), dataResponse(moshDatagram(0, "hello")));
  auto holds = [&](const UdpPeer& c) {
    auto deadline = TestClock::now() + 3s;
    while (readFile(dir.file()).find(c.addrText()) == std::string::npos &&
           TestClock::now() < deadline)
      usleep(50 * 1000);
    return readFile(dir.file()).find(c.addrText()) != std::string::npos;
  };
  ASSERT_TRUE(holds(client));
  usleep(200 * 1000);  // any write of the open and the client is done
  const std::string before = writtenState(dir.file());

  // Traffic both ways for longer than the file's interval.
  for (uint64_t seq = 1; seq <= 6; ++seq) {
    client.SendTo(client_port, moshDatagram(seq, "more"));
    EXPECT_EQ(nextFrom(helper, listen),
              dataResponse(moshDatagram(seq, "more")));
    helper.SendTo(listen, dataRequest("back"));
    EXPECT_EQ(nextFrom(client, client_port), "back");
    usleep(250 * 1000);
  }
  usleep(1200 * 1000);
  EXPECT_EQ(writtenState(dir.file()), before);

  roamed.SendTo(client_port, moshDatagram(7, "moved"));
  // A new source to the helper.
  EXPECT_EQ(nextFrom(helper, listen), dataResponse(moshDatagram(7, "moved"), 2));
  EXPECT_TRUE(holds(roamed)) << readFile(dir.file());
  EXPECT_NE(writtenState(dir.file()), before);
}

// A restart takes up the file and its journal: a client that roamed after
// the file was last written whole is where the journal says.
TEST(ProxyRestart, SessionsGoOnFromTheFileAndItsJournal) {
  StateDir dir;
  const uint16_t lo = ProxyProcess::randomPort();
  const std::vector<std::string> args = {"-state-file", dir.file()};
  auto proxy = std::make_unique<ProxyProcess>(args, lo, 16, "127.0.0.1:0");
  const SockAddr listen = proxy->addr();
  constexpr size_t kSessions = 8;
  std::vector<std::unique_ptr<UdpPeer>> helpers, clients;
  std::vector<SockAddr> ports;
  for (size_t i = 0; i < kSessions; ++i) {
    helpers.push_back(std::make_unique<UdpPeer>());
    clients.push_back(std::make_unique<UdpPeer>());
    helpers[i]->SendTo(listen, kNewSession);
    ASSERT_TRUE(proxy->WaitForLog("session opened for " +
                                  helpers[i]->addrText() + " on port "));
    const std::string& err = proxy->child().err;
    size_t at = err.find("session opened for " + helpers[i]->addrText());
    ports.push_back(withPort(
        listen, static_cast<uint16_t>(
                    std::stoul(err.substr(err.find(" on port ", at) + 9)))));
    ASSERT_TRUE(helpers[i]->Receive(3s).has_value());
    clients[i]->SendTo(ports[i], moshDatagram(0, "hello"));
    EXPECT_EQ(nextFrom(*helpers[i], listen),
              dataResponse(moshDatagram(0, "hello")));
  }
  auto deadline = TestClock::now() + 3s;
  while (readFile(dir.file()).find(clients.back()->addrText()) ==
             std::string::npos &&
         TestClock::now() < deadline)
    usleep(50 * 1000);
  ASSERT_NE(readFile(dir.file()).find(clients.back()->addrText()),
            std::string::npos);
  usleep(1200 * 1000);  // past the interval: the next change is appended
  UdpPeer roamed;
  roamed.SendTo(ports[0], moshDatagram(1, "moved"));
  EXPECT_EQ(nextFrom(*helpers[0], listen),
            dataResponse(moshDatagram(1, "moved"), 2));
  deadline = TestClock::now() + 3s;
  while (readFile(dir.file() + ".log").find(roamed.addrText()) ==
             std::string::npos &&
         TestClock::now() < deadline)
    usleep(50 * 1000);
  ASSERT_NE(readFile(dir.file() + ".log").find(roamed.addrText()),
            std::string::npos)
      << "journal: " << readFile(dir.file() + ".log");
  EXPECT_EQ(readFile(dir.file()).find(roamed.addrText()), std::string::npos);

  proxy->child().Kill();
  proxy = std::make_unique<ProxyProcess>(args, lo, 16, formatAddr(listen));
  EXPECT_TRUE(proxy->WaitForLog("restored 8 of 8 sessions from " + dir.file()))
      << proxy->child().err;
  helpers[0]->SendTo(listen, dataRequest("to the roamed one"));
  EXPECT_EQ(nextFrom(roamed, ports[0]), "to the roamed one");
  for (size_t i = 1; i < kSessions; ++i) {
    helpers[i]->SendTo(listen, dataRequest("after"));
    EXPECT_EQ(nextFrom(*clients[i], ports[i]), "after");
  }
}

// With the listening socket held outside the proxy, as a service manager
// holds it, what a helper sends while no proxy runs waits in the socket and
// is relayed after the restart, and the helper's connected socket meets no
// refusal, which would end a real helper.
TEST(ProxyRestart, AHeldListeningSocketLosesNothingInTheGap) {
  StateDir dir;
  HeldSocket held;
  const uint16_t lo = ProxyProcess::randomPort();
  const std::vector<std::string> args = {"-state-file", dir.file()};
  auto proxy = std::make_unique<ProxyProcess>(args, lo, 4, held);
  EXPECT_TRUE(proxy->WaitForLog("listening socket passed in by the service manager"))
      << proxy->child().err;
  Result<UdpConn> helper = UdpConn::Dial(held.addr());
  ASSERT_TRUE(helper.ok());
  char buf[4096];
  auto receive = [&] {
    Result<size_t> n =
        helper->Receive(buf, sizeof buf, SteadyTime::clock::now() + 3s);
    return n ? std::string(buf, *n) : n.error().text();
  };
  ASSERT_TRUE(helper->Send(kNewSession).ok());
  ASSERT_EQ(receive().substr(0, 4), unhex("08 92 21 10")) << "no answer";
  ASSERT_TRUE(proxy->WaitForLog(" on port "));
  const std::string& log = proxy->child().err;
  const uint16_t port =
      static_cast<uint16_t>(std::stoul(log.substr(log.find(" on port ") + 9)));
  UdpPeer client;
  const SockAddr client_port = withPort(held.addr(), port);
  client.SendTo(client_port, moshDatagram(0, "hello"));
  EXPECT_EQ(receive(), dataResponse(moshDatagram(0, "hello")));
  auto deadline = TestClock::now() + 3s;
  while (readFile(dir.file()).find(client.addrText()) == std::string::npos &&
         TestClock::now() < deadline)
    usleep(50 * 1000);

  proxy->child().Kill();
  ASSERT_TRUE(helper->Send(dataRequest("sent in the gap")).ok());
  usleep(200 * 1000);  // a refusal would have come back by now
  proxy = std::make_unique<ProxyProcess>(args, lo, 4, held);
  EXPECT_TRUE(proxy->WaitForLog("restored 1 of 1 sessions")) << proxy->child().err;
  EXPECT_EQ(nextFrom(client, client_port), "sent in the gap");
  client.SendTo(client_port, moshDatagram(1, "and back"));
  EXPECT_EQ(receive(), dataResponse(moshDatagram(1, "and back")));
}

// Plays systemd's side of $NOTIFY_SOCKET: keeps the sockets a proxy
// stores (FDSTORE=1), by their FDNAME, and notes READY=1.
class FakeStore {
 public:
  explicit FakeStore(const std::string& path) : path_(path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    sock_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::bind(sock_.get(), static_cast<sockaddr*>(static_cast<void*>(&a)),
               sizeof a) != 0)
      ADD_FAILURE() << "bind " << path << ": " << strerror(errno);
  }
  ~FakeStore() { ::unlink(path_.c_str()); }
  std::string env() const { return "NOTIFY_SOCKET=" + path_; }

  // Takes in messages until READY=1, for `limit` at most.
  bool WaitReady(std::chrono::milliseconds limit) {
    auto deadline = TestClock::now() + limit;
    for (bool ready = false; !ready;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - TestClock::now());
      pollfd p{sock_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
      char text[256], control[CMSG_SPACE(sizeof(int))];
      iovec iov{text, sizeof text};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(sock_.get(), &m, MSG_CMSG_CLOEXEC);
      if (n < 0) return false;
      std::string msg(text, static_cast<size_t>(n));
      ready = msg == "READY=1";
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      size_t name = msg.find("FDNAME=");
      if (c == nullptr || c->cmsg_type != SCM_RIGHTS || name == std::string::npos)
        continue;
      int fd;
      memcpy(&fd, CMSG_DATA(c), sizeof fd);
      name += 7;
      fds[msg.substr(name, msg.find('\n', name) - name)] = Fd(fd);
    }
    return true;
  }
  std::map<std::string, Fd> fds;

 private:
  std::string path_;
  Fd sock_;
};

// Under a service manager with a descriptor store, the proxy stores its
// listening socket as "listen0", says READY=1, and takes the socket back
// by that name: what the helper sent in the gap, and after, reaches its
// client. (-threads N with N stored sockets is checked under systemd, by
// scripts/systemd-check: a child here inherits one socket only.)
TEST(ProxyRestart, AStoredSocketComesBack) {
  StateDir dir;
  FakeStore store(dir.file() + ".notify");
  const uint16_t lo = ProxyProcess::randomPort();
  const std::vector<std::string> args = {"-state-file", dir.file()};
  auto proxy = std::make_unique<ProxyProcess>(
      args, lo, 4, "127.0.0.1:0", std::vector<std::string>{"env", store.env()});
  ASSERT_TRUE(store.WaitReady(5s)) << proxy->child().err;
  ASSERT_EQ(store.fds.size(), 1u);
  ASSERT_EQ(store.fds.count("listen0"), 1u);
  const SockAddr listen = proxy->addr();

  UdpPeer helper, client;
  helper.SendTo(listen, kNewSession);
  ASSERT_TRUE(helper.Receive(3s).has_value());
  const std::string opened = "session opened for " + helper.addrText() + " on port ";
  ASSERT_TRUE(proxy->WaitForLog(opened));
  const std::string& log = proxy->child().err;
  const SockAddr port = withPort(
      listen, static_cast<uint16_t>(std::stoul(log.substr(log.find(opened) + opened.size()))));
  client.SendTo(port, moshDatagram(0, "hello"));
  EXPECT_EQ(nextFrom(helper, listen), dataResponse(moshDatagram(0, "hello")));
  auto deadline = TestClock::now() + 3s;
  while (readFile(dir.file()).find(client.addrText()) == std::string::npos &&
         TestClock::now() < deadline)
    usleep(50 * 1000);

  proxy->child().Kill();
  helper.SendTo(listen, dataRequest("sent in the gap"));
  Child::Options o;
  o.stdin_null = false;
  o.stdin_from = store.fds["listen0"].get();
  proxy = std::make_unique<ProxyProcess>(
      args, lo, 4, formatAddr(listen),
      std::vector<std::string>{"env", store.env(), "sh", "-c",
                               "exec 3<&0 </dev/null; LISTEN_PID=$$ LISTEN_FDS=1 "
                               "LISTEN_FDNAMES=listen0 exec \"$@\"",
                               "sh"},
      o);
  EXPECT_TRUE(proxy->WaitForLog(
      "listening socket kept by the service manager across the restart"))
      << proxy->child().err;
  EXPECT_TRUE(proxy->WaitForLog("restored 1 of 1 sessions")) << proxy->child().err;
  EXPECT_TRUE(store.WaitReady(5s));
  EXPECT_EQ(nextFrom(client, port), "sent in the gap");
  helper.SendTo(listen, dataRequest("after"));
  EXPECT_EQ(nextFrom(client, port), "after");
}

// The socket a service manager passes must be the one -listen names, and
// it must pass that one only.
TEST(ProxyRestart, PassedSocketsThatDoNotFitAreRefused) {
  HeldSocket held;
  struct Case {
    const char* name;
    std::string listen;
    int fds;
    std::string want;
    std::vector<std::string> more = {};  // options after -listen
  };
  const Case cases[] = {
      {"another address", "127.0.0.1:1", 1,
       "the socket passed in is bound to " + formatAddr(held.addr()) +
           ", not to -listen 127.0.0.1:1"},
      {"two sockets", formatAddr(held.addr()), 2,
       "LISTEN_FDS=2: the service manager must pass exactly one socket, the "
       "listening one"},
      {"two threads", formatAddr(held.addr()), 1,
       "-threads 2: a listening socket passed in by the service manager "
       "serves one thread only",
       {"-threads", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child::Options o = held.AsStdin();
    std::vector<std::string> argv = HeldSocket::PassAsServiceManager(c.fds);
    for (std::string a : {binaryPath("ferrylink-proxy"), std::string("-listen"), c.listen})
      argv.push_back(a);
    argv.insert(argv.end(), c.more.begin(), c.more.end());
    Child proxy(argv, o);
    ASSERT_TRUE(proxy.ReadToEnd(10s));
    std::optional<int> st = proxy.Wait(5s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(Child::exitCode(*st), 1);
    EXPECT_NE(proxy.err.find(c.want), std::string::npos) << proxy.err;
  }
}

// A passed-in socket that would serve one peer is refused; one that serves
// IPv6 only is taken with a line that says so; LISTEN_FDS=0 passes none,
// and the proxy binds -listen itself.
TEST(ProxyRestart, PassedSocketsServeWhatTheySay) {
  struct Case {
    const char* name;
    int family;
    bool v6only;
    bool connected;
    int fds;
    int status;        // nullopt: still running
    std::string want;  // in the log
  };
  const Case cases[] = {
      {"connected", AF_INET, false, true, 1, 1,
       "the socket passed in is connected to 127.0.0.1:9: it would serve "
       "that peer only"},
      {"IPv6 only", AF_INET6, true, false, 1, -1,
       ", is IPv6 only: IPv4 helpers cannot reach it"},
      {"none passed", AF_INET, false, false, 0, -1, "listening on 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd(::socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    int on = 1;
    if (c.v6only) {
      ASSERT_EQ(setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on),
                0);
    }
    Result<SockAddr> at =
        resolveUDP(c.family == AF_INET6 ? "[::]:0" : "127.0.0.1:0");
    ASSERT_TRUE(at.ok());
    if (::bind(fd.get(), at->get(), at->len) != 0)
      GTEST_SKIP() << "cannot bind " << c.name;
    SockAddr local;
    local.len = sizeof local.storage;
    ASSERT_EQ(getsockname(fd.get(), local.get(), &local.len), 0);
    if (c.connected) {
      Result<SockAddr> peer = resolveUDP("127.0.0.1:9");
      ASSERT_EQ(::connect(fd.get(), peer->get(), peer->len), 0);
    }
    Child::Options o;
    o.stdin_null = false;
    o.stdin_from = fd.get();
    std::vector<std::string> argv = HeldSocket::PassAsServiceManager(c.fds);
    for (std::string a :
         {binaryPath("ferrylink-proxy"), std::string("-listen"),
          c.fds == 0 ? std::string("127.0.0.1:0") : formatAddr(local),
          std::string("-public-host"), std::string("127.0.0.1")})
      argv.push_back(a);
    Child proxy(argv, o);
    if (c.status >= 0) {
      ASSERT_TRUE(proxy.ReadToEnd(10s));
      std::optional<int> st = proxy.Wait(5s);
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(Child::exitCode(*st), c.status);
    } else {
      proxy.ReadUntil(
          [&] { return proxy.err.find(c.want) != std::string::npos; }, 10s);
      EXPECT_FALSE(proxy.Wait(0ms).has_value()) << "the proxy ended";
    }
    EXPECT_NE(proxy.err.find(c.want), std::string::npos) << proxy.err;
  }
}

// A journal line the proxy cannot use costs that line and the ones after
// it: the file's sessions are still taken up, and the log says what was
// left out.
TEST(ProxyRestart, ABadJournalLineLeavesTheFileAndTheLinesBeforeIt) {
  StateDir dir;
  const uint16_t lo = ProxyProcess::randomPort();
  const std::string outside = std::to_string(lo + 10);
  const std::string file = "ferrylink-proxy state 2\nsession 127.0.0.1:5000 " +
                           outside + " - - - - -\nend 1\n";
  {
    std::ofstream(dir.file()) << file;
    std::ofstream(dir.file() + ".log")
        << journalHeader(file) << "session 127.0.0.1:5001 " << outside
        << " - - - - -\nopened 1\nclosed " << outside << "\n";
  }
  ProxyProcess proxy({"-state-file", dir.file()}, lo, 4, "127.0.0.1:0");
  EXPECT_TRUE(proxy.WaitForLog("restored 0 of 1 sessions from " + dir.file()))
      << proxy.child().err;
  const std::vector<std::string> messages = proxy.Messages();
  for (const std::string& want :
       {"state file journal partly ignored: " + dir.file() +
            ".log: line 3: not a journal line: lines 3 to 4 left out",
        "session not restored for 127.0.0.1:5001 on port " + outside +
            ": port outside the range"}) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), want), messages.end())
        << want << "\n"
        << proxy.child().err;
  }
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
    const std::string want_start =
        "ferrylink-proxy state 2\nsession " + helper.addrText() + " ";
    while (readFile(dir.file()).rfind(want_start, 0) != 0 &&
           TestClock::now() < deadline) {
      usleep(50 * 1000);
    }
    EXPECT_EQ(readFile(dir.file()).rfind(want_start, 0), 0u)
        << readFile(dir.file());
  }
}

}  // namespace
// A state file of many sessions is never read past what -max-sessions can
// hold, and what is restored is logged line by line for the first few only.
TEST(ProxyRestart, ALargeStateFileIsBoundedAndSummarised) {
  struct Case {
    const char* name;
    int lines;
    std::string max_sessions;
    std::string want_log;  // FILE stands for the file's path
    size_t want_session_lines;
  };
  const Case cases[] = {
      {"beyond -max-sessions", 5000, "4",
       "state file ignored: FILE: larger than 4 sessions (-max-sessions) take",
       0},
      {"within it", 30, "40", "and 20 more sessions, not logged one by one",
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateDir dir;
    const uint16_t lo = ProxyProcess::randomPort();
    {
      std::ofstream f(dir.file());
      f << "ferrylink-proxy state 1\n";
      // Ports outside the range: none can be taken up.
      for (int i = 0; i < c.lines; ++i)
        f << "session 127.0." << i / 250 << "." << i % 250 + 1 << ":5000 "
          << lo + 10 << " - - -\n";
      f << "end " << c.lines << "\n";
    }
    ProxyProcess proxy(
        {"-state-file", dir.file(), "-max-sessions", c.max_sessions}, lo, 4,
        "127.0.0.1:0");
    std::string want = c.want_log;
    if (size_t at = want.find("FILE"); at != std::string::npos)
      want.replace(at, 4, dir.file());
    EXPECT_TRUE(proxy.WaitForLog(want)) << proxy.child().err.substr(0, 2000);
    UdpPeer helper;
    helper.SendTo(proxy.addr(), kNewSession);
    EXPECT_TRUE(helper.Receive(3s).has_value());
    size_t session_lines = 0;
    for (const std::string& m : proxy.Messages())
      if (m.rfind("session not restored", 0) == 0) ++session_lines;
    EXPECT_EQ(session_lines, c.want_session_lines);
  }
}

namespace {

// The start of `width` client ports on 127.0.0.1 that no socket holds
// now; 0 when none was found.
uint16_t freeRange(unsigned width) {
  const SockAddr loopback = *resolveUDP("127.0.0.1:0");
  for (int tries = 0; tries < 10; ++tries) {
    const uint16_t lo = ProxyProcess::randomPort(width);
    bool free = true;
    for (unsigned i = 0; i < width && free; ++i)
      free =
          UdpConn::Bind(withPort(loopback, static_cast<uint16_t>(lo + i))).ok();
    if (free) return lo;
  }
  return 0;
}

}  // namespace

// A restart of a proxy started with `options` from a state file larger
// than what it binds before it serves; see the test below.
void restartLarge(const std::vector<std::string>& options) {
  constexpr size_t kSessions = kSyncRestore + 476;
  constexpr size_t kHeld = kSessions - 2;   // bound by the loop, late
  constexpr size_t kFirst = kSessions - 1;  // needed before the loop runs
  constexpr unsigned kWidth = kSessions + 4;
  StateDir dir;
  const uint16_t lo = freeRange(kWidth);
  ASSERT_NE(lo, 0) << "no free range of " << kWidth << " ports";
  auto port = [&](size_t i) { return static_cast<uint16_t>(lo + i); };
  UdpPeer client;
  std::vector<std::unique_ptr<UdpPeer>> helpers;
  {
    std::ofstream f(dir.file());
    f << "ferrylink-proxy state 1\n";
    for (size_t i = 0; i < kSessions; ++i) {
      helpers.push_back(std::make_unique<UdpPeer>());
      f << "session " << helpers[i]->addrText() << " " << port(i) << " "
        << client.addrText() << " - -\n";
    }
    f << "end " << kSessions << "\n";
  }
  Result<UdpConn> held =
      UdpConn::Bind(withPort(*resolveUDP("127.0.0.1:0"), port(kHeld)));
  ASSERT_TRUE(held.ok()) << held.error().text();
  std::vector<std::string> args = {"-state-file", dir.file(), "-max-sessions",
                                   std::to_string(kWidth)};
  args.insert(args.end(), options.begin(), options.end());
  ProxyProcess proxy(args, lo, static_cast<int>(kWidth), "127.0.0.1:0");
  const SockAddr listen = proxy.addr();
  auto at = [&](size_t i) { return withPort(listen, port(i)); };
  // While the proxy still reads the file: it waits in the listening
  // socket, for a session whose port is not bound yet.
  helpers[kFirst]->SendTo(listen, dataRequest("first"));
  ASSERT_TRUE(proxy.WaitForLog("restored " + std::to_string(kSessions) +
                               " of " + std::to_string(kSessions) +
                               " sessions from " + dir.file()))
      << proxy.child().err.substr(0, 2000);
  EXPECT_EQ(nextFrom(client, at(kFirst)), "first");
  const std::string closed =
      "session closed for " + helpers[kHeld]->addrText() + " on port " +
      std::to_string(port(kHeld)) +
      ": its port could not be opened again: listen "
      "udp 127.0.0.1:" +
      std::to_string(port(kHeld)) + ": bind: address already in use";
  EXPECT_TRUE(proxy.WaitForLog(closed)) << proxy.child().err.substr(0, 2000);

  // Every port the loop bound is open to the clients (the last one of the
  // file too); then each helper reaches its client. A hundred at a time,
  // so that no socket's buffer overflows.
  constexpr size_t kStep = 100;
  for (size_t from = 0; from < kSessions; from += kStep) {
    const size_t to = std::min(from + kStep, kSessions);
    for (size_t i = from; i < to; ++i)
      if (i != kHeld) client.SendTo(at(i), moshDatagram(1, std::to_string(i)));
    for (size_t i = from; i < to; ++i) {
      if (i == kHeld) continue;
      SCOPED_TRACE("session " + std::to_string(i));
      ASSERT_EQ(nextFrom(*helpers[i], listen),
                dataResponse(moshDatagram(1, std::to_string(i))));
    }
  }
  for (size_t from = 0; from < kSessions; from += kStep) {
    const size_t to = std::min(from + kStep, kSessions);
    std::map<uint16_t, std::string> got, want;
    for (size_t i = from; i < to; ++i) {
      if (i == kHeld) continue;
      helpers[i]->SendTo(listen, dataRequest(std::to_string(i)));
      want[port(i)] = std::to_string(i);
    }
    for (size_t i = 0; i < want.size(); ++i) {
      std::optional<UdpPeer::Datagram> d = client.Receive(3s);
      if (!d) break;
      got[d->from.port()] = d->data;
    }
    ASSERT_EQ(got, want) << "sessions " << from << " to " << to - 1;
  }

  // A new helper, of another host than the restored ones, gets a port
  // above theirs: the held one is not the proxy's to give.
  UdpPeer newcomer("127.0.2.1");
  newcomer.SendTo(listen, kNewSession);
  const uint16_t given = sessionPort(newcomer.Receive(3s));
  EXPECT_GE(given, port(kSessions));
  EXPECT_LE(given, proxy.hi());

  std::map<std::string, uint64_t> stats = proxy.Stats();
  EXPECT_EQ(
      statsText(stats, {"closed", "sessions", "send_errors"}),
      "closed=1 sessions=" + std::to_string(kSessions) + " send_errors=0");
  // The file, read as a restart reads it, holds every session but the
  // closed one, and the new one.
  auto saved = [&] {
    std::map<uint16_t, std::string> out;
    Result<std::optional<SavedState>> r = readStateFile(dir.file(), kWidth);
    if (!r || !*r) return out;
    for (const SavedSession& s : (*r)->sessions)
      out[s.port] = formatAddr(s.helper);
    return out;
  };
  std::map<uint16_t, std::string> want;
  for (size_t i = 0; i < kSessions; ++i)
    if (i != kHeld) want[port(i)] = helpers[i]->addrText();
  want[given] = newcomer.addrText();
  auto deadline = TestClock::now() + 3s;
  while (saved() != want && TestClock::now() < deadline) usleep(50 * 1000);
  EXPECT_EQ(saved().count(port(kHeld)), 0u);
  EXPECT_EQ(saved().size(), want.size());
  EXPECT_TRUE(saved() == want);
}

// A state file larger than what the proxy binds before it serves: the
// ports of the rest are bound while it serves, or on demand, so that
// every session relays again, both ways; a new helper gets a port none of
// them holds; a session whose port another program took meanwhile is
// closed and leaves the file. With more loops, each binds its own.
TEST(ProxyRestart, ALargeStateFileIsTakenUpWhileServing) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {{"one loop", {}}, {"two loops", {"-threads", "2"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restartLarge(c.options);
  }
}

// With the descriptor limit reached by client ports, the state file is
// still written: the last few descriptors are never given to a port.
TEST(ProxyRestart, AFullTableOfDescriptorsIsStillSaved) {
  StateDir dir;
  const uint16_t lo = ProxyProcess::randomPort();
  ProxyProcess proxy(
      {"-state-file", dir.file(), "-max-sessions-per-host", "100"}, lo, 64,
      "127.0.0.1:0", {"sh", "-c", "ulimit -n 32 && exec \"$@\"", "sh"});
  std::vector<std::unique_ptr<UdpPeer>> helpers;
  size_t opened = 0;
  for (int i = 0; i < 40; ++i) {
    // A source of its own each: one network's burst of requests is 16.
    helpers.push_back(
        std::make_unique<UdpPeer>("127.0.1." + std::to_string(i + 1)));
    helpers.back()->SendTo(proxy.addr(), kNewSession);
    std::optional<UdpPeer::Datagram> d = helpers.back()->Receive(3s);
    ASSERT_TRUE(d.has_value()) << "no answer to request " << i;
    proto::Response r;
    ASSERT_EQ(proto::parseChecked(d->data, &r), proto::Check::kOk);
    if (r.type() == proto::Response::NEW_SESSION) ++opened;
  }
  ASSERT_GT(opened, 0u) << proxy.child().err;
  ASSERT_LT(opened, 40u) << "the limit did not bite";
  // Every open session reaches the file.
  auto count = [&] {
    std::string text = readFile(dir.file());
    size_t n = 0;
    for (size_t at = 0; (at = text.find("\nsession ", at)) != std::string::npos;
         ++at)
      ++n;
    return n;
  };
  auto deadline = TestClock::now() + 5s;
  while (count() != opened && TestClock::now() < deadline) usleep(50 * 1000);
  EXPECT_EQ(count(), opened) << proxy.child().err;
  EXPECT_EQ(proxy.child().err.find("state file not saved"), std::string::npos)
      << proxy.child().err;
}

}  // namespace ferrylink::testing
