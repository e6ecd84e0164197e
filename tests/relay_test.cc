// The two relays, run in a forked child between a peer playing the proxy
// server and one playing mosh-server, on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "base/log.h"
#include "helper.h"
#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

constexpr auto kInterval = 300ms;

// Runs both relays in a child process, as RunMoshServer starts them, so
// their fatal paths end only that child.
class RelayRig {
 public:
  RelayRig() {
    int err_pipe[2], addr_pipe[2];
    EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(addr_pipe, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) runChild(err_pipe[1], addr_pipe[1]);
    ::close(err_pipe[1]);
    ::close(addr_pipe[1]);
    err_.reset(err_pipe[0]);
    Fd addrs(addr_pipe[0]);
    SockAddr got[2];
    EXPECT_EQ(::read(addrs.get(), got, sizeof got), static_cast<ssize_t>(sizeof got));
    helper_conn_ = got[0];
  }
  ~RelayRig() {
    ::kill(pid_, SIGKILL);
    Wait(10s);
  }

  // The proxy side sends to the helper's socket.
  void FromProxy(std::string_view bytes) { proxy.SendTo(helper_conn_, bytes); }
  // The child's exit code, or -1 if it still runs after `limit`.
  int Wait(std::chrono::milliseconds limit = 5s) {
    auto deadline = TestClock::now() + limit;
    while (status_ < 0) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = Child::exitCode(st);
      } else if (TestClock::now() >= deadline) {
        return -1;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }
  // The log messages written so far (reads until the child exits or 1 s).
  std::vector<std::string> Log(std::chrono::milliseconds limit = 1s) {
    pollfd p{err_.get(), POLLIN, 0};
    char buf[4096];
    auto deadline = TestClock::now() + limit;
    while (TestClock::now() < deadline && ::poll(&p, 1, 50) >= 0) {
      if (p.revents == 0) continue;
      ssize_t n = ::read(err_.get(), buf, sizeof buf);
      if (n <= 0) break;
      err_text_.append(buf, static_cast<size_t>(n));
    }
    return logMessages(err_text_);
  }

  UdpPeer proxy;  // plays the proxy server
  UdpPeer mosh;   // plays mosh-server

 private:
  [[noreturn]] void runChild(int err_fd, int addr_fd) {
    ::dup2(err_fd, 2);
    // The peers' sockets belong to the test: without closing them here, a
    // closed peer's port would stay bound in this child.
    ::close(proxy.fd());
    ::close(mosh.fd());
    Result<UdpConn> conn = UdpConn::Dial(proxy.addr());
    Result<UdpConn> local = UdpConn::Dial(mosh.addr());
    if (!conn || !local) _exit(99);
    SockAddr addrs[2] = {conn->local(), local->local()};
    if (::write(addr_fd, addrs, sizeof addrs) != sizeof addrs) _exit(99);
    std::thread([&] { handleProtoSocket(*conn, *local, kInterval); }).detach();
    std::thread([&] { handleRawSocket(*local, *conn, kInterval); }).detach();
    for (;;) ::pause();
  }

  pid_t pid_ = -1;
  int status_ = -1;
  Fd err_;
  std::string err_text_;
  SockAddr helper_conn_;
};

// Sends `payload` from the mosh-server side until the proxy side sees a
// data request (keepalives may come first) and returns that request.
std::string relayUp(RelayRig& rig, const SockAddr& helper_local, std::string payload) {
  rig.mosh.SendTo(helper_local, payload);
  for (int i = 0; i < 10; ++i) {
    auto d = rig.proxy.Receive(2s);
    if (!d) break;
    if (hex(d->data) != "08 92 21 10 01") return d->data;
  }
  return "<nothing>";
}

// The next datagram mosh-server gets that is not an empty keepalive.
std::string relayDown(RelayRig& rig) {
  for (int i = 0; i < 10; ++i) {
    auto d = rig.mosh.Receive(2s);
    if (!d) break;
    if (!d->data.empty()) return d->data;
  }
  return "<nothing>";
}

TEST(Relays, PayloadsBothWaysByteForByte) {
  RelayRig rig;
  // The helper's local socket is learned from its first datagram to mosh.
  rig.FromProxy(response(proto::Response::PROXY_DATA, "hello"));
  auto first = rig.mosh.Receive(2s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->data, "hello");
  const SockAddr helper_local = first->from;

  EXPECT_EQ(hex(relayUp(rig, helper_local, "")), "08 92 21 10 01 1a 00");
  EXPECT_EQ(hex(relayUp(rig, helper_local, "ab")), "08 92 21 10 01 1a 02 61 62");
  std::string big(3000, 'z');
  std::string cut = relayUp(rig, helper_local, big);
  EXPECT_EQ(cut.size(), 2056u);
  EXPECT_EQ(cut.substr(8), big.substr(0, 2048));

  rig.FromProxy(response(proto::Response::PROXY_DATA, std::nullopt));
  auto empty = rig.mosh.Receive(2s);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->data, "");
  std::string binary("\0\xff\x01", 3);
  rig.FromProxy(response(proto::Response::PROXY_DATA, binary));
  auto bin = rig.mosh.Receive(2s);
  ASSERT_TRUE(bin.has_value());
  EXPECT_EQ(bin->data, binary);
  EXPECT_EQ(rig.Log(100ms), std::vector<std::string>{});
}

TEST(Relays, ProtoRelayDropsADatagramItCannotUse) {
  std::string big = unhex("08 92 21 10 02 1a b8 17") + std::string(3000, 'x');
  struct Case {
    const char* name;
    std::string datagram;
    std::string want_log;  // "%s" is the proxy's address
  } cases[] = {
      {"undecodable", unhex("ff"),
       "Could not unmarshal packet from %s: proto: cannot parse invalid wire-format data"},
      {"over 2048 bytes, cut", big,
       "Could not unmarshal packet from %s: proto: cannot parse invalid wire-format data"},
      {"empty datagram has no magic", "", "Got invalid packet from %s"},
      {"wrong magic", unhex("08 91 21 10 02 1a 01 61"), "Got invalid packet from %s"},
      {"new session", response(proto::Response::NEW_SESSION, std::nullopt),
       "Got unexpected response type from %s: NEW_SESSION"},
      {"error", response(proto::Response::ERROR, "x"),
       "Got unexpected response type from %s: ERROR"},
      {"unlisted type", response(9, "x"), "Got unexpected response type from %s: 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRig rig;
    rig.FromProxy(response(proto::Response::PROXY_DATA, "one"));
    auto first = rig.mosh.Receive(2s);
    ASSERT_TRUE(first.has_value());
    rig.FromProxy(c.datagram);
    std::string want = c.want_log;
    want.replace(want.find("%s"), 2, rig.proxy.addrText());
    EXPECT_EQ(rig.Log(500ms), std::vector<std::string>{want});
    // The next datagram still reaches mosh-server, and the other direction
    // goes on.
    rig.FromProxy(response(proto::Response::PROXY_DATA, "two"));
    EXPECT_EQ(relayDown(rig), "two");
    EXPECT_EQ(hex(relayUp(rig, first->from, "up")), "08 92 21 10 01 1a 02 75 70");
    // The relay towards mosh-server still runs its keepalives, so the end
    // of mosh-server still ends the helper.
    { UdpPeer gone = std::move(rig.mosh); }
    EXPECT_EQ(rig.Wait(), 1);
  }
}

// Datagrams that `peer` receives within 2 s of each other, up to `count`,
// without the keepalives (`skip`).
std::vector<std::string> receiveAll(UdpPeer& peer, size_t count,
                                    const std::string& skip) {
  std::vector<std::string> got;
  while (got.size() < count) {
    auto d = peer.Receive(2s);
    if (!d) break;
    if (d->data != skip) got.push_back(d->data);
  }
  return got;
}

// Bursts far larger than one read of a relay, both ways at once, arrive
// whole: every datagram, byte for byte and in order. A datagram the relay
// towards mosh-server cannot use is dropped from the middle of its burst
// and logged, and the rest of the burst still goes on.
TEST(Relays, BurstsBothWaysArriveWholeAndInOrder) {
  constexpr int kBurst = 200;
  RelayRig rig;
  for (UdpPeer* peer : {&rig.proxy, &rig.mosh}) {
    int size =
        1 << 20;  // room for a whole burst while the test reads the other
    ::setsockopt(peer->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  rig.FromProxy(response(proto::Response::PROXY_DATA, "hello"));
  auto first = rig.mosh.Receive(2s);
  ASSERT_TRUE(first.has_value());
  const SockAddr helper_local = first->from;

  // Distinct payloads of 1 to 40 bytes, holding every byte value.
  auto payload = [](char way, int i) {
    std::string p = way + std::to_string(i);
    for (int j = 0; j < i % 38; ++j) p += static_cast<char>(i * 7 + j);
    return p;
  };
  auto isBad = [](int i) { return i % 50 == 25; };
  std::vector<std::string> want_down, want_up, sent_down;
  for (int i = 0; i < kBurst; ++i) {
    std::string down = payload('d', i);
    sent_down.push_back(isBad(i) ? unhex("ff")
                                 : response(proto::Response::PROXY_DATA, down));
    if (!isBad(i)) want_down.push_back(down);
    std::string up = payload('u', i);
    want_up.push_back(
        proto::makeRequest(proto::Request::PROXY_DATA, up).SerializeAsString());
  }

  std::vector<std::string> got_up;
  std::thread reader(
      [&] { got_up = receiveAll(rig.proxy, kBurst, unhex("08 92 21 10 01")); });
  for (int i = 0; i < kBurst; ++i) {
    rig.FromProxy(sent_down[i]);
    rig.mosh.SendTo(helper_local, payload('u', i));
  }
  std::vector<std::string> got_down =
      receiveAll(rig.mosh, want_down.size(), "");
  reader.join();
  EXPECT_EQ(got_down, want_down);
  EXPECT_EQ(got_up, want_up);
  const std::string bad_line = "Could not unmarshal packet from " +
                               rig.proxy.addrText() +
                               ": proto: cannot parse invalid wire-format data";
  EXPECT_EQ(rig.Log(500ms), std::vector<std::string>(kBurst / 50, bad_line));
}

TEST(Relays, KeepalivesAfterQuietIntervalsBothWays) {
  RelayRig rig;
  for (int i = 0; i < 2; ++i) {
    auto up = rig.proxy.Receive(kInterval * 4);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(hex(up->data), "08 92 21 10 01");
    auto down = rig.mosh.Receive(kInterval * 4);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->data, "");
  }
}

TEST(Relays, MoshServerGoneIsFatal) {
  // Its port refuses datagrams: the refusal ends the helper whether it is
  // met by a keepalive or in the middle of a burst from the proxy.
  struct Case {
    const char* name;
    int burst;
  } cases[] = {{"quiet", 0}, {"during a burst", 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRig rig;
    { UdpPeer gone = std::move(rig.mosh); }
    for (int i = 0; i < c.burst; ++i) {
      rig.FromProxy(
          response(proto::Response::PROXY_DATA, "x" + std::to_string(i)));
    }
    EXPECT_EQ(rig.Wait(), 1);
    // Both relays may meet a refusal before the process has ended.
    std::vector<std::string> log = rig.Log();
    ASSERT_GE(log.size(), 1u);
    ASSERT_LE(log.size(), 2u);
    for (const std::string& line : log) {
      EXPECT_TRUE(
          line.rfind("socket read error: read udp 127.0.0.1:", 0) == 0 ||
          line.rfind("socket write error: write udp 127.0.0.1:", 0) == 0 ||
          line.rfind("write error on keepalive: write udp 127.0.0.1:", 0) == 0)
          << line;
      EXPECT_NE(line.find("connection refused"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace ferrylink::testing
