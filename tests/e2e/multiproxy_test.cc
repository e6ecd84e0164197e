// Two proxies behind one name: the helpers on one host resolve it through
// a real DNS server (dnsmasq, with both addresses for the name) and spread
// over both; each session stays on the proxy it began on, and losing one
// proxy ends only its sessions, and none when it comes back with its state
// file. The helpers run -detach=false in front of the stand-in
// mosh-server's echo daemon; the clients are sockets in the client's
// namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "proxy/state.h"
#include "tests/e2e/netns.h"
#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

constexpr int kHelpers = 8;
constexpr uint16_t kPorts = 60000;  // each proxy's client ports: 60000-60019

// Runs `make` on a thread that joined the network namespace at `ns` (a path
// under /run/netns): sockets it opens stay in that namespace.
template <typename T>
T inNamespace(const std::string& ns, const std::function<T()>& make) {
  T out{};
  std::thread t([&] {
    int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns " << ns;
    } else {
      out = make();
    }
    if (fd >= 0) ::close(fd);
  });
  t.join();
  return out;
}

// One helper and the client of its session.
struct Session {
  std::unique_ptr<Child> helper;
  std::string proxy;  // the address the helper gave for the client
  SockAddr port;      // where the client sends
  std::unique_ptr<UdpPeer> client;
  uint64_t seq = 0;

  // A Mosh datagram from the client, and whether its echo comes back.
  bool RoundTrip(std::chrono::milliseconds limit = 3s) {
    const std::string d = moshDatagram(seq, "rt " + std::to_string(seq));
    ++seq;
    client->SendTo(port, d);
    auto deadline = TestClock::now() + limit;
    while (TestClock::now() < deadline) {
      auto got =
          client->Receive(std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - TestClock::now()));
      if (got && got->data == d) return true;
    }
    return false;
  }
};

class TwoProxies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = missingPrivilege(); !why.empty()) GTEST_SKIP() << why;
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0)
      GTEST_SKIP() << "needs dnsmasq (Debian package dnsmasq-base)";
    becomeSubreaper();
    net_ = std::make_unique<Network>("pair");
    ASSERT_TRUE(net_->ok());
    // Bounded by the test: it is our child, killed by PID at the end (and
    // with every process of the namespace when the network goes).
    std::vector<std::string> dns = net_->In("DNS_NS");
    for (std::string a : std::initializer_list<std::string>{
             "/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv",
             "--no-hosts", "--addn-hosts=" + N("HOSTS_FILE"),
             "--listen-address=" + N("DNS_ADDR"), "--bind-interfaces",
             "--pid-file=", "--user=root", "--log-facility=-",
             "--log-queries"}) {
      dns.push_back(a);
    }
    dns_ = std::make_unique<Child>(dns);
    std::vector<std::string> lookup = net_->In("INSIDE_NS");
    lookup.insert(lookup.end(), {"getent", "ahostsv4", N("PROXY_NAME")});
    ASSERT_TRUE(eventually([&] { return !run(lookup).empty(); }, 10s))
        << "dnsmasq does not answer: " << dns_->err;
    for (int i = 0; i < 2; ++i) {
      Result<SockAddr> at = resolveUDP(Listen(i));
      ASSERT_TRUE(static_cast<bool>(at));
      held_[i].reset(inNamespace<HeldSocket*>(
          "/run/netns/" + N(i == 0 ? "PROXY_NS" : "PROXY2_NS"),
          [&] { return new HeldSocket(*at); }));
      ASSERT_TRUE(held_[i] != nullptr);
      proxies_[i] = StartProxy(i);
    }
  }
  void TearDown() override {
    for (Session& s : sessions_) {
      if (s.helper) s.helper->Kill();
    }
    endAdopted("mosh-server");
  }

  std::string N(const std::string& name) const { return (*net_)[name]; }
  std::string Listen(int i) const {
    return N(i == 0 ? "PROXY_LISTEN" : "PROXY2_LISTEN");
  }
  std::string Host(int i) const {
    return Listen(i).substr(0, Listen(i).find(':'));
  }

  std::string StateFile(int i) const {
    return N("STATE_DIR") + "/proxy" + std::to_string(i) + ".state";
  }

  // Sessions with a client in proxy i's state file, read as a restart
  // reads it: with its journal, where the changes since the file was last
  // written whole are.
  int Saved(int i) const {
    Result<std::optional<SavedState>> saved = readStateFile(StateFile(i));
    if (!saved || !*saved) return 0;
    const std::vector<SavedSession>& sessions = (*saved)->sessions;
    return static_cast<int>(
        std::count_if(sessions.begin(), sessions.end(),
                      [](const SavedSession& s) { return s.client.len != 0; }));
  }

  // Proxy i in its namespace, on the same ports and state file each time,
  // given its listening socket as systemd passes one in: while it is down,
  // what a helper sends waits in the socket, where a refusal would end the
  // helper.
  std::unique_ptr<ProxyProcess> StartProxy(int i) {
    std::vector<std::string> extra = {"-state-file", StateFile(i),
                                      "-session-timeout", "60s"};
    std::vector<std::string> prefix =
        net_->In(i == 0 ? "PROXY_NS" : "PROXY2_NS");
    for (const std::string& w : HeldSocket::PassAsServiceManager())
      prefix.push_back(w);
    auto p = std::make_unique<ProxyProcess>(extra, kPorts, 20, Listen(i),
                                            prefix, held_[i]->AsStdin());
    EXPECT_NE(p->addr().port(), 0) << p->child().err;
    // The sessions' ports are bound again after the start line.
    EXPECT_TRUE(p->child().ReadUntil(
        [&] {
          const std::string& e = p->child().err;
          return e.find(" sessions from ") != e.npos ||
                 e.find("not there yet") != e.npos;
        },
        10s))
        << p->child().err;
    return p;
  }

  // A helper on the inside host given the name of both proxies, and the
  // first datagram of its client, which makes it the session's client.
  void OpenSession() {
    Session s;
    Child::Options o;
    o.env_add = {pathWith(binaryPath("fake-bin")), "FAKE_DAEMON=echo",
                 "FAKE_DAEMON_SECONDS=300",
                 "FAKE_STDOUT=MOSH CONNECT 1 " + kKey + "\n"};
    std::vector<std::string> argv = net_->In("INSIDE_NS");
    argv.insert(argv.end(), {binaryPath("ferrylink"), "-server",
                             N("HELPER_SERVER"), "-detach=false"});
    s.helper = std::make_unique<Child>(argv, o);
    EXPECT_TRUE(s.helper->ReadToEnd(30s)) << s.helper->err;
    static const std::regex lines(R"(MOSH IP (\S+)\nMOSH CONNECT (\d+) )");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(s.helper->out, m, lines))
        << s.helper->out << s.helper->err;
    s.proxy = m[1];
    Result<SockAddr> a = resolveUDP(s.proxy + ":" + m[2].str());
    ASSERT_TRUE(static_cast<bool>(a)) << a.error().text();
    s.port = *a;
    const std::string client_ns = "/run/netns/" + N("CLIENT_NS");
    s.client.reset(inNamespace<UdpPeer*>(client_ns, [&] {
      return new UdpPeer(
          N("CLIENT_ADDR").substr(0, N("CLIENT_ADDR").find('/')));
    }));
    ASSERT_TRUE(s.client != nullptr);
    sessions_.push_back(std::move(s));
  }

  // Whether every session of proxy i relays (want) or none does. A round
  // trip passes the proxy and the helper twice and the echo daemon once,
  // all of them sanitized in a sanitized build: one that must come back
  // gets the time they need there, one that must not the usual second.
  void ExpectRelaying(int i, bool want) {
    for (Session& s : sessions_) {
      if (s.proxy != Host(i)) continue;
      SCOPED_TRACE(s.proxy + " port " + std::to_string(s.port.port()));
      EXPECT_EQ(s.RoundTrip(want ? scaled(3s) : 1s), want);
    }
  }

  int On(int i) const {
    return static_cast<int>(
        std::count_if(sessions_.begin(), sessions_.end(),
                      [&](const Session& s) { return s.proxy == Host(i); }));
  }

  std::unique_ptr<Network> net_;
  std::unique_ptr<Child> dns_;
  std::unique_ptr<HeldSocket> held_[2];
  std::unique_ptr<ProxyProcess> proxies_[2];
  std::vector<Session> sessions_;
};

TEST_F(TwoProxies, SessionsSpreadStayAndOutliveTheOtherProxy) {
  for (int k = 0; k < kHelpers; ++k) ASSERT_NO_FATAL_FAILURE(OpenSession());
  // dnsmasq rotates the two addresses with every answer, and the C
  // library's sorting keeps its order here (both proxies are on the
  // helpers' own subnet), so the helpers alternate.
  const int on0 = On(0), on1 = On(1);
  RecordProperty("spread", std::to_string(on0) + "/" + std::to_string(on1));
  std::cerr << "spread over the two proxies: " << on0 << " and " << on1 << "\n";
  EXPECT_EQ(on0 + on1, kHelpers);
  EXPECT_GE(std::min(on0, on1), kHelpers / 2 - 1) << on0 << "/" << on1;
  ExpectRelaying(0, true);
  ExpectRelaying(1, true);
  // Each proxy holds its own sessions only: helpers keep to the address
  // they resolved once.
  EXPECT_EQ(proxies_[0]->Stats()["sessions"], static_cast<uint64_t>(on0));
  EXPECT_EQ(proxies_[1]->Stats()["sessions"], static_cast<uint64_t>(on1));

  // Killed and started again with its state file: nothing ends. The
  // file is written within a second of a change.
  ASSERT_TRUE(eventually([&] { return Saved(0) == on0; }, 5s)) << Saved(0);
  proxies_[0]->child().Kill();
  proxies_[0] = StartProxy(0);
  {
    SCOPED_TRACE("after the restart");
    ExpectRelaying(0, true);
    ExpectRelaying(1, true);
  }
  EXPECT_EQ(proxies_[0]->Stats()["sessions"], static_cast<uint64_t>(on0));

  // Killed for good, and nothing holds its port (its host is gone): its
  // sessions end, with their helpers, once the refusals of their datagrams
  // have lasted a minute; the other proxy's go on.
  proxies_[0]->child().Kill();
  held_[0].reset();
  SCOPED_TRACE("proxy 0 gone");
  ExpectRelaying(0, false);
  ExpectRelaying(1, true);
  for (Session& s : sessions_) {
    SCOPED_TRACE(s.proxy);
    const bool ends = s.proxy == Host(0);
    EXPECT_EQ(s.helper->Wait(ends ? 90s : 0s).has_value(), ends);
  }
  ExpectRelaying(1, true);
  EXPECT_EQ(proxies_[1]->Stats()["sessions"], static_cast<uint64_t>(on1));
}

}  // namespace
}  // namespace ferrylink::testing
