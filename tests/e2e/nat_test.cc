// Real Mosh sessions across networks built from namespaces by
// scripts/netns.sh, where plain mosh cannot work: a host behind a NAT router
// that forwards only ssh, a host reached only through a bastion, and an
// IPv6-only host with an IPv4-only client. The stock mosh wrapper runs real
// ssh to a real sshd; mosh-client runs in tmux in the client's namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "tests/e2e/netns.h"
#include "tests/e2e/tmux.h"
#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

class NatTopology : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = missingPrivilege(); !why.empty()) GTEST_SKIP() << why;
    becomeSubreaper();
  }

  // Builds `topology` and starts ferrylink-proxy in its proxy namespace.
  void Start(const std::string& topology,
             const std::string& session_timeout = "4s") {
    net_ = std::make_unique<Network>(topology);
    ASSERT_TRUE(net_->ok());
    std::vector<std::string> extra = {"-session-timeout", session_timeout};
    if (!N("PROXY_PUBLIC").empty()) {
      extra.insert(extra.end(), {"-public-host", N("PROXY_PUBLIC")});
    }
    proxy_ = std::make_unique<ProxyProcess>(extra, 60000, 20, N("PROXY_LISTEN"),
                                            net_->In("PROXY_NS"));
    ASSERT_TRUE(proxy_->addr().port() != 0) << proxy_->child().err;
  }
  std::string N(const std::string& name) const { return (*net_)[name]; }

  // The stock mosh wrapper in the client's namespace; `through_ferrylink`
  // has it start ferrylink in place of mosh-server.
  std::unique_ptr<Tmux> Mosh(bool through_ferrylink) {
    std::string cmd = "mosh --ssh='" + N("SSH") + "' ";
    if (through_ferrylink) {
      cmd += "--experimental-remote-ip=remote --server='ferrylink -server=" +
             N("HELPER_SERVER") + "' ";
    }
    return std::make_unique<Tmux>(cmd + N("TARGET"), net_->In("CLIENT_NS"));
  }

  std::unique_ptr<Network> net_;
  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(NatTopology, PlainMoshHearsNothingAndTheRouterDropsItsUdp) {
  ASSERT_NO_FATAL_FAILURE(Start("nat"));
  ASSERT_EQ(net_->Drops(), 0u);
  std::unique_ptr<Tmux> tmux = Mosh(false);
  EXPECT_TRUE(tmux->ScreenShows("Nothing received from server", 15s))
      << tmux->Screen();
  tmux->Type("echo plain-$((6*7))-ok");
  EXPECT_FALSE(tmux->ScreenShows("plain-42-ok", 2s)) << tmux->Screen();
  // ssh got through: mosh-server runs on the host behind the NAT, and only
  // its UDP is refused.
  EXPECT_FALSE(net_->Processes("INSIDE_NS", "mosh-server").empty());
  EXPECT_GT(net_->Drops(), 0u);
  // mosh-client gives up on a server it never heard from.
  EXPECT_TRUE(eventually([&] { return tmux->Ended(); }, 30s)) << tmux->Screen();
}

// The same session shape on each network: a command's output comes back,
// and after `exit` mosh-server, the helper and the proxy's session end.
struct Case {
  const char* name;
  const char* topology;
  const char* helper_seen_as;  // the helper's source as the proxy logs it
  const char* client_sent_to;  // the address mosh-client is given
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NatSession : public NatTopology,
                   public ::testing::WithParamInterface<Case> {};

TEST_P(NatSession, ShellWorksThenEveryPartEnds) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(c.topology));
  std::unique_ptr<Tmux> tmux = Mosh(true);
  expectWorkingShell(*tmux, "ferry");
  EXPECT_TRUE(
      proxy_->WaitForLog(std::string("session opened for ") + c.helper_seen_as))
      << proxy_->child().err;
  std::vector<pid_t> servers = net_->Processes("INSIDE_NS", "mosh-server");
  std::vector<pid_t> helpers = net_->Processes("INSIDE_NS", "ferrylink");
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(helpers.size(), 1u);
  // The wrapper gave mosh-client the proxy's address from the connect line.
  std::vector<pid_t> clients = net_->Processes("CLIENT_NS", "mosh-client");
  ASSERT_EQ(clients.size(), 1u);
  std::vector<std::string> args = cmdline(clients[0]);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], c.client_sent_to);

  tmux->Type("exit");
  EXPECT_TRUE(
      eventually([&] { return tmux->Ended() || tmux->Screen().empty(); }, 20s));
  EXPECT_TRUE(eventually([&] { return gone(servers[0]); }, 20s))
      << "mosh-server lives on";
  EXPECT_TRUE(eventually([&] { return gone(helpers[0]); }, 25s))
      << "the helper lives on";
  EXPECT_TRUE(proxy_->WaitForLog("session closed", 15s)) << proxy_->child().err;
  EXPECT_EQ(proxy_->Stats()["sessions"], 0u);
  // Nothing depended on inbound UDP through the NAT.
  if (!N("ROUTER_NS").empty()) {
    EXPECT_EQ(net_->Drops(), 0u);
  }
}

const Case kCases[] = {
    {"BehindNat", "nat", "198.51.100.30:", "198.51.100.20"},
    {"ThroughBastion", "bastion", "192.0.2.10:", "198.51.100.30"},
    {"Ipv6OnlyHostIpv4OnlyClient", "v6only",
     "[2001:db8:1::40]:", "198.51.100.20"},
};

INSTANTIATE_TEST_SUITE_P(Networks, NatSession, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(NatTopology, ClientAddressChangesMidSession) {
  ASSERT_NO_FATAL_FAILURE(Start("nat"));
  std::unique_ptr<Tmux> tmux = Mosh(true);
  expectWorkingShell(*tmux, "before");
  const std::string dev = N("CLIENT_DEV");
  run({"ip", "-n", N("CLIENT_NS"), "addr", "add", N("CLIENT_ROAM_ADDR"), "dev",
       dev});
  run({"ip", "-n", N("CLIENT_NS"), "addr", "del", N("CLIENT_ADDR"), "dev",
       dev});
  std::string now =
      run({"ip", "-n", N("CLIENT_NS"), "-4", "-o", "addr", "show", "dev", dev});
  ASSERT_EQ(now.find(N("CLIENT_ADDR")), std::string::npos) << now;
  ASSERT_NE(now.find(N("CLIENT_ROAM_ADDR")), std::string::npos) << now;
  expectWorkingShell(*tmux, "after");
}

// ferrylink-check on the host behind the NAT, as a user runs it there: each
// step passes through the router's masquerading, the silence step with
// the helper's full keepalive interval; and a router that forgets its UDP
// mappings sooner than that fails the silence step alone.
TEST_F(NatTopology, CheckPassesBehindTheNatAndFindsAForgetfulOne) {
  ASSERT_NO_FATAL_FAILURE(Start("nat", "60s"));
  struct CheckCase {
    const char* name;
    const char* udp_timeout;  // the router's, in seconds; "" leaves it
    std::vector<std::string> args;
    int status;
    const char* last_line;
  } cases[] = {
      {"keeps its mappings",
       "",
       {},
       0,
       "after silence: ok: the path still works after 10s of silence"},
      {"forgets them in 2s",
       "2",
       {"-silence", "4s"},
       1,
       "after silence: FAIL: after 4s of silence, 0 of 3 came back (3 lost on "
       "the way to the helper socket, 0 on the way back) -- a NAT or firewall"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.udp_timeout != '\0') {
      for (const char* key :
           {"net.netfilter.nf_conntrack_udp_timeout",
            "net.netfilter.nf_conntrack_udp_timeout_stream"}) {
        run({"ip", "netns", "exec", N("ROUTER_NS"), "sysctl", "-qw",
             std::string(key) + "=" + c.udp_timeout});
      }
    }
    std::vector<std::string> argv = net_->In("INSIDE_NS");
    argv.insert(argv.end(), {binaryPath("ferrylink-check"), "-server",
                             N("HELPER_SERVER"), "-count", "5"});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child check(argv);
    ASSERT_TRUE(check.ReadToEnd(60s)) << check.out;
    std::optional<int> st = check.Wait(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(Child::exitCode(*st), c.status) << check.out << check.err;
    EXPECT_NE(check.out.find("session: ok: client address 198.51.100.20:"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("round trips: ok: 5 of 5 came back"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find(c.last_line), std::string::npos) << check.out;
  }
  // What the forgetful router dropped was the proxy's datagram to the
  // helper, which it no longer knew.
  EXPECT_GT(net_->Drops(), 0u);
}

}  // namespace
}  // namespace ferrylink::testing
