// The two relays, run in a forked child between a peer playing the proxy
// server and one playing mosh-server, on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <thread>

#include "base/log.h"
#include "helper.h"
#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

constexpr auto kInterval = 300ms;
// A session secret, and its encoding as field 5 of a request or response.
constexpr uint64_t kSecret = 0x0123456789abcdef;
const std::string kSecretField = unhex("29 ef cd ab 89 67 45 23 01");

// Runs both relays in a child process, as RunMoshServer starts them, so
// their fatal paths end only that child.
class RelayRig {
 public:
  // `secret`: the NEW_SESSION answer's; `proxy_gone`: how long refusals on
  // conn must keep coming to end it.
  explicit RelayRig(std::optional<uint64_t> secret = std::nullopt,
                    std::chrono::milliseconds interval = kInterval,
                    std::chrono::milliseconds proxy_gone = 60s)
      : secret_(secret), times_{interval, proxy_gone} {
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
  pid_t pid() const { return pid_; }
  const SockAddr& helper_conn() const { return helper_conn_; }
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
    Result<UdpConn> dialed = UdpConn::Dial(mosh.addr());
    if (!conn || !dialed) _exit(99);
    SockAddr addrs[2] = {conn->local(), dialed->local()};
    Result<std::shared_ptr<RelaySockets>> local =
        openRelaySockets(std::move(*dialed), times_, secret_);
    if (!local) _exit(99);
    if (::write(addr_fd, addrs, sizeof addrs) != sizeof addrs) _exit(99);
    std::thread([&] { handleProtoSocket(*conn, **local); }).detach();
    std::thread([&] { handleRawSocket(**local, *conn); }).detach();
    for (;;) ::pause();
  }

  std::optional<uint64_t> secret_;
  RelayTimes times_;
  pid_t pid_ = -1;
  int status_ = -1;
  Fd err_;
  std::string err_text_;
  SockAddr helper_conn_;
};

// Whether `datagram` is a keepalive: a request without a message.
bool isKeepalive(std::string_view datagram) {
  proto::Request r;
  return r.ParseFromBytes(datagram) && !r.has_message();
}

// Sends `payload` from the mosh-server side until the proxy side sees a
// data request (keepalives may come first) and returns that request.
std::string relayUp(RelayRig& rig, const SockAddr& helper_local, std::string payload) {
  rig.mosh.SendTo(helper_local, payload);
  for (int i = 0; i < 10; ++i) {
    auto d = rig.proxy.Receive(2s);
    if (!d) break;
    if (!isKeepalive(d->data)) return d->data;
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

// A PROXY_DATA response naming `source`, written out by hand:
// the source comes after the message.
std::string sourced(std::string_view payload, uint32_t source) {
  return dataResponse(payload, source);
}

// What `peer` receives within `limit`, in hex, without `skip`.
std::vector<UdpPeer::Datagram> receiveFor(UdpPeer& peer,
                                          std::chrono::milliseconds limit,
                                          const std::string& skip = "none") {
  std::vector<UdpPeer::Datagram> got;
  auto deadline = TestClock::now() + limit;
  for (auto now = TestClock::now(); now < deadline; now = TestClock::now()) {
    auto d = peer.Receive(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (d && hex(d->data) != skip) got.push_back(*d);
  }
  return got;
}

// What the proxy side receives within `limit`, in hex, without the
// keepalives sent while mosh-server is quiet (`quiet`, which name the
// source mosh-server last sent from).
std::vector<std::string> atProxy(RelayRig& rig, std::chrono::milliseconds limit,
                                 const std::string& quiet = "08 92 21 10 01") {
  std::vector<std::string> got;
  for (const UdpPeer::Datagram& d : receiveFor(rig.proxy, limit, quiet)) {
    got.push_back(hex(d.data));
  }
  return got;
}

// Sends `datagram` from the proxy side and returns the port mosh-server
// sees it come from.
uint16_t deliver(RelayRig& rig, const std::string& datagram,
                 const std::string& want) {
  rig.FromProxy(datagram);
  for (int i = 0; i < 10; ++i) {
    auto d = rig.mosh.Receive(2s);
    if (!d) break;
    if (d->data == want) return d->from.port();
    if (!d->data.empty()) ADD_FAILURE() << "mosh-server got " << hex(d->data);
  }
  ADD_FAILURE() << "mosh-server never got " << want;
  return 0;
}

// The UDP sockets the helper has open.
size_t udpSockets(pid_t pid) {
  size_t n = 0;
  for (int fd : openFds(pid)) {
    char link[64] = {};
    std::string path =
        "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    if (::readlink(path.c_str(), link, sizeof link - 1) > 0 &&
        std::string_view(link).starts_with("socket:")) {
      ++n;
    }
  }
  return n;
}

TEST(Relays, EachSourceHasASocketOfItsOwn) {
  RelayRig rig;
  const uint16_t plain =
      deliver(rig, response(proto::Response::PROXY_DATA, "p"), "p");
  EXPECT_EQ(atProxy(rig, 200ms), std::vector<std::string>{});

  // The first datagram of each source opens its socket and is answered at
  // once with a keepalive naming it; a second one is not.
  const uint16_t one = deliver(rig, sourced("a", 1), "a");
  EXPECT_EQ(atProxy(rig, 200ms),
            std::vector<std::string>{"08 92 21 10 01 20 01"});
  const uint16_t two = deliver(rig, sourced("b", 2), "b");
  EXPECT_EQ(atProxy(rig, 200ms),
            std::vector<std::string>{"08 92 21 10 01 20 02"});
  EXPECT_EQ(deliver(rig, sourced("c", 1), "c"), one);
  EXPECT_EQ(deliver(rig, response(proto::Response::PROXY_DATA, "q"), "q"),
            plain);
  EXPECT_EQ(atProxy(rig, 200ms), std::vector<std::string>{});
  EXPECT_NE(one, plain);
  EXPECT_NE(two, plain);
  EXPECT_NE(one, two);

  // mosh-server's datagrams go back naming the source of the socket they
  // came on, after the payload, and those on the local socket name none.
  struct Case {
    uint16_t port;
    const char* payload;
    const char* want;
  } cases[] = {
      {one, "u1", "08 92 21 10 01 1a 02 75 31 20 01"},
      {two, "u2", "08 92 21 10 01 1a 02 75 32 20 02"},
      {plain, "u0", "08 92 21 10 01 1a 02 75 30"},
      {two, "", "08 92 21 10 01 1a 00 20 02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    rig.mosh.SendTo(withPort(rig.mosh.addr(), c.port), c.payload);
    EXPECT_EQ(atProxy(rig, 200ms), std::vector<std::string>{c.want});
  }

  // Quiet both ways: the keepalive towards the proxy names the source
  // mosh-server last sent from, and the empty one towards mosh-server goes
  // on that source's socket.
  std::vector<std::string> up = atProxy(rig, kInterval * 3, "none");
  EXPECT_GE(up.size(), 2u);
  EXPECT_EQ(up, std::vector<std::string>(up.size(), "08 92 21 10 01 20 02"));
  std::vector<UdpPeer::Datagram> down = receiveFor(rig.mosh, kInterval * 3);
  ASSERT_FALSE(down.empty());
  EXPECT_EQ(down.back().data, "");
  EXPECT_EQ(down.back().from.port(), two);
  EXPECT_EQ(rig.Log(100ms), std::vector<std::string>{});
}

// The keepalive naming `source` (below 128), in hex.
std::string naming(uint32_t source) {
  return "08 92 21 10 01 20 " + hex(std::string(1, static_cast<char>(source)));
}

// Fills every slot with sources 1 to kMaxSources and returns the port each
// one's socket has.
std::map<uint32_t, uint16_t> fillSources(RelayRig& rig) {
  std::map<uint32_t, uint16_t> port;
  std::vector<std::string> first_sight;
  for (uint32_t s = 1; s <= kMaxSources; ++s) {
    port[s] = deliver(rig, sourced("s" + std::to_string(s), s),
                      "s" + std::to_string(s));
    first_sight.push_back(naming(s));
  }
  EXPECT_EQ(atProxy(rig, 200ms), first_sight);
  return port;
}

// mosh-server answers on the socket of `source`, seen at `port`.
void answerOn(RelayRig& rig, uint32_t source, uint16_t port) {
  EXPECT_EQ(hex(relayUp(rig, withPort(rig.mosh.addr(), port), "up")),
            "08 92 21 10 01 1a 02 75 70 20 " +
                hex(std::string(1, static_cast<char>(source))));
}

TEST(Relays, ANewSourceBeyondTheBoundReplacesTheOldestNeverAnswered) {
  constexpr uint32_t kNew = kMaxSources + 1;
  RelayRig rig;
  std::map<uint32_t, uint16_t> port = fillSources(rig);
  const size_t sockets = udpSockets(rig.pid());
  // Source 1 is the least recently used, but mosh-server answers on it.
  answerOn(rig, 1, port[1]);
  const std::string quiet = naming(1);
  EXPECT_EQ(atProxy(rig, 200ms, quiet), std::vector<std::string>{});

  // The new one takes the place of source 2, the oldest of the rest;
  // every other source keeps its socket.
  const uint16_t fresh = deliver(rig, sourced("new", kNew), "new");
  EXPECT_EQ(atProxy(rig, 200ms, quiet), std::vector<std::string>{naming(kNew)});
  for (uint32_t s = 1; s <= kMaxSources; ++s) EXPECT_NE(fresh, port[s]);
  for (uint32_t s = 1; s <= kMaxSources; ++s) {
    if (s == 2) continue;
    SCOPED_TRACE(s);
    EXPECT_EQ(deliver(rig, sourced("again", s), "again"), port[s]);
  }
  EXPECT_EQ(atProxy(rig, 200ms, quiet), std::vector<std::string>{});
  EXPECT_EQ(udpSockets(rig.pid()), sockets);

  // Source 2 comes back as new, in place of source 3, now the oldest that
  // mosh-server never answered: using a socket does not keep it, as a
  // forged source may be as busy as it likes. Many more sources never hold
  // more sockets.
  const uint16_t two = deliver(rig, sourced("back", 2), "back");
  EXPECT_NE(two, port[2]);
  EXPECT_EQ(atProxy(rig, 200ms, quiet), std::vector<std::string>{naming(2)});
  EXPECT_EQ(deliver(rig, sourced("again", kNew), "again"), fresh);
  EXPECT_NE(deliver(rig, sourced("gone", 3), "gone"), port[3]);
  for (uint32_t s = kNew + 1; s < kNew + 30; ++s) {
    deliver(rig, sourced("many", s), "many");
  }
  EXPECT_EQ(udpSockets(rig.pid()), sockets);
  // mosh-server's source kept its socket through all of them.
  EXPECT_EQ(deliver(rig, sourced("last", 1), "last"), port[1]);
  EXPECT_EQ(rig.Log(100ms), std::vector<std::string>{});
}

TEST(Relays, ASourceMoshServerAnsweredOutlivesSourcesItNeverAnswered) {
  RelayRig rig;
  std::map<uint32_t, uint16_t> port = fillSources(rig);
  // mosh-server answers source 1, the least recently used, and then moves
  // on to source 2.
  answerOn(rig, 1, port[1]);
  answerOn(rig, 2, port[2]);
  // A run of new sources that mosh-server never answers, three times the
  // table, churns only the slots it never sent from.
  for (uint32_t s = kMaxSources + 1; s <= 4 * kMaxSources; ++s) {
    deliver(rig, sourced("new", s), "new");
  }
  EXPECT_EQ(deliver(rig, sourced("still", 1), "still"), port[1]);
  EXPECT_EQ(deliver(rig, sourced("still", 2), "still"), port[2]);
  EXPECT_NE(deliver(rig, sourced("gone", 3), "gone"), port[3]);
  EXPECT_EQ(rig.Log(100ms), std::vector<std::string>{});
}

// A PROXY_DATA response naming `source` (below 128; 0: none) and carrying
// `secret`, written out by hand.
std::string keyed(std::string_view payload, uint32_t source,
                  const std::string& secret = kSecretField) {
  std::string out = unhex("08 92 21 10 02 1a") +
                    static_cast<char>(payload.size()) + std::string(payload);
  if (source != 0) out += '\x20' + std::string(1, static_cast<char>(source));
  return out + secret;
}

// A request's present fields, e.g. `magic=4242 type=PROXY_DATA
// message="ab" source=1 secret=0123456789abcdef` (the tests' payloads are
// printable).
std::string requestText(std::string_view datagram) {
  proto::Request r;
  if (!r.ParseFromBytes(datagram)) return "undecodable " + hex(datagram);
  std::string out;
  auto add = [&](const std::string& field) {
    out += (out.empty() ? "" : " ") + field;
  };
  if (r.has_magic()) add("magic=" + std::to_string(r.magic()));
  if (r.has_type()) add("type=" + proto::RequestTypeName(r.type()));
  if (r.has_message()) add("message=\"" + std::string(r.message()) + "\"");
  if (r.has_source()) add("source=" + std::to_string(r.source()));
  if (r.has_secret()) {
    char digits[17];
    snprintf(digits, sizeof digits, "%016llx",
             static_cast<unsigned long long>(r.secret()));
    add("secret=" + std::string(digits));
  }
  return out;
}

// The requests the proxy side receives within `limit`, as requestText.
std::vector<std::string> requestsAt(RelayRig& rig,
                                    std::chrono::milliseconds limit) {
  std::vector<std::string> got;
  for (const UdpPeer::Datagram& d : receiveFor(rig.proxy, limit)) {
    got.push_back(requestText(d.data));
  }
  return got;
}

const std::string kAnnounce =
    "magic=4242 type=PROXY_DATA secret=0123456789abcdef";

TEST(Relays, WithASecretTheHelperAnnouncesItselfAtStart) {
  // A long interval, so that no ordinary keepalive comes within the test.
  // The second announce comes only when nothing else has gone to the proxy
  // since the first.
  struct Case {
    const char* name;
    std::optional<uint64_t> secret;
    std::function<void(RelayRig&)> act;
    std::vector<std::string> want;
  } cases[] = {
      {"no secret, no announce", std::nullopt, [](RelayRig&) {}, {}},
      {"nothing else sent", kSecret, [](RelayRig&) {}, {kAnnounce, kAnnounce}},
      {"mosh-server sent",
       kSecret,
       [](RelayRig& rig) {
         uint16_t port = deliver(rig, keyed("hi", 0), "hi");
         rig.mosh.SendTo(withPort(rig.mosh.addr(), port), "up");
       },
       {kAnnounce,
        "magic=4242 type=PROXY_DATA message=\"up\" secret=0123456789abcdef"}},
      {"a new source answered",
       kSecret,
       [](RelayRig& rig) { deliver(rig, keyed("hi", 1), "hi"); },
       {kAnnounce,
        "magic=4242 type=PROXY_DATA source=1 secret=0123456789abcdef"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRig rig(c.secret, 10s);
    std::vector<std::string> got;
    // RunMoshServer starts this relay before anything else can happen, so
    // the case waits for the announce before it acts.
    if (c.secret) {
      auto d = rig.proxy.Receive(scaled(1s));
      got.push_back(d ? requestText(d->data) : "none");
    }
    c.act(rig);
    for (const std::string& r : requestsAt(rig, kAnnounceRetry + 1s)) {
      got.push_back(r);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Relays, WithASecretEveryRequestCarriesIt) {
  RelayRig rig(kSecret, 2s);
  uint16_t plain = 0, one = 0;
  // Each step in turn, and the one request it makes the helper send.
  struct Step {
    const char* name;
    std::function<void()> act;
    std::string want;
  } steps[] = {
      {"the announce", [] {}, kAnnounce},
      {"data on the local socket",
       [&] {
         plain = deliver(rig, keyed("p", 0), "p");
         rig.mosh.SendTo(withPort(rig.mosh.addr(), plain), "u0");
       },
       "magic=4242 type=PROXY_DATA message=\"u0\" secret=0123456789abcdef"},
      {"the keepalive answering a new source",
       [&] { one = deliver(rig, keyed("a", 1), "a"); },
       "magic=4242 type=PROXY_DATA source=1 secret=0123456789abcdef"},
      {"data on a source's socket",
       [&] { rig.mosh.SendTo(withPort(rig.mosh.addr(), one), "u1"); },
       "magic=4242 type=PROXY_DATA message=\"u1\" source=1 "
       "secret=0123456789abcdef"},
      {"the quiet keepalive naming that source", [] {},
       "magic=4242 type=PROXY_DATA source=1 secret=0123456789abcdef"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    auto d = rig.proxy.Receive(scaled(3s));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(requestText(d->data), step.want);
  }
  // The secret goes last, after the payload and the source.
  EXPECT_EQ(hex(relayUp(rig, withPort(rig.mosh.addr(), one), "u1")),
            "08 92 21 10 01 1a 02 75 31 20 01 " + hex(kSecretField));
  EXPECT_EQ(rig.Log(100ms), std::vector<std::string>{});
}

TEST(Relays, WithASecretOnlyResponsesCarryingItAreActedOn) {
  RelayRig rig(kSecret);
  // Source 1 has a socket, and mosh-server has answered on it.
  const uint16_t one = deliver(rig, keyed("a", 1), "a");
  EXPECT_EQ(requestText(relayUp(rig, withPort(rig.mosh.addr(), one), "up")),
            "magic=4242 type=PROXY_DATA message=\"up\" source=1 "
            "secret=0123456789abcdef");
  const size_t sockets = udpSockets(rig.pid());
  const std::string quiet = naming(1) + " " + hex(kSecretField);

  const std::string wrong = unhex("29 ef cd ab 89 67 45 23 02");
  struct Case {
    const char* name;
    std::string datagram;
  } cases[] = {
      {"no secret", response(proto::Response::PROXY_DATA, "x")},
      {"no secret, naming the source", sourced("x", 1)},
      {"a wrong secret", keyed("x", 0, wrong)},
      {"a wrong secret, naming the source", keyed("x", 1, wrong)},
      {"undecodable", unhex("ff")},
      {"bad magic", unhex("08 91 21 10 02 1a 01 78") + kSecretField},
      {"an ERROR", unhex("08 92 21 10 00 1a 01 78") + kSecretField},
      {"a NEW_SESSION", unhex("08 92 21 10 01 1a 00") + kSecretField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.FromProxy(c.datagram);
    EXPECT_EQ(receiveFor(rig.mosh, 100ms, "").size(), 0u);
  }
  // Forged new sources, three times the table, open no socket and take no
  // slot from the source mosh-server answered.
  for (uint32_t s = 2; s <= 3 * kMaxSources; ++s) {
    rig.FromProxy(sourced("x", s));
    rig.FromProxy(keyed("x", s, wrong));
  }
  EXPECT_EQ(receiveFor(rig.mosh, 200ms, "").size(), 0u);
  EXPECT_EQ(atProxy(rig, 100ms, quiet), std::vector<std::string>{});
  EXPECT_EQ(udpSockets(rig.pid()), sockets);
  EXPECT_EQ(rig.Log(100ms), std::vector<std::string>{});

  // The session's own responses still go through.
  EXPECT_EQ(deliver(rig, keyed("b", 1), "b"), one);
  EXPECT_NE(deliver(rig, keyed("c", 0), "c"), 0);
  EXPECT_EQ(atProxy(rig, 100ms, quiet), std::vector<std::string>{});
}

// Makes the proxy side refuse what the helper sends, as a port with no
// socket does, or take it again: a connected socket takes datagrams only
// from its peer, and the system answers the others with a real ICMP port
// unreachable. It can still send to the helper.
void refuse(RelayRig& rig, bool on) {
  sockaddr_in elsewhere{};
  elsewhere.sin_family = AF_INET;
  elsewhere.sin_port = htons(9);
  elsewhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const SockAddr& helper = rig.helper_conn();
  int r =
      on ? ::connect(rig.proxy.fd(), reinterpret_cast<sockaddr*>(&elsewhere),
                     sizeof elsewhere)
         : ::connect(rig.proxy.fd(), helper.get(), helper.len);
  ASSERT_EQ(r, 0) << errnoText(errno);
}

TEST(Relays, ARefusalOnConnDoesNotEndALiveSession) {
  RelayRig rig;
  const SockAddr helper_local =
      withPort(rig.mosh.addr(),
               deliver(rig, response(proto::Response::PROXY_DATA, "hi"), "hi"));
  // One datagram to the proxy meets the refusal that anyone who knows the
  // helper's address could forge.
  refuse(rig, true);
  rig.mosh.SendTo(helper_local, "lost");
  EXPECT_EQ(rig.Wait(500ms), -1) << "the helper ended";
  refuse(rig, false);
  rig.FromProxy(response(proto::Response::PROXY_DATA, "on"));
  EXPECT_EQ(relayDown(rig), "on");
  EXPECT_EQ(hex(relayUp(rig, helper_local, "up")),
            "08 92 21 10 01 1a 02 75 70");
  EXPECT_EQ(rig.Log(100ms), std::vector<std::string>{});
}

TEST(Relays, RefusalsEndTheHelperOnlyWhenTheyLastWithoutWordFromTheProxy) {
  constexpr auto kGone = 1500ms;
  RelayRig rig(std::nullopt, kInterval, kGone);
  refuse(rig, true);
  // The proxy side refuses every keepalive, but its own datagrams still
  // come, each a sign that it lives.
  const auto start = TestClock::now();
  auto last_word = start;
  while (TestClock::now() - start < 2 * kGone) {
    last_word = TestClock::now();
    rig.FromProxy(response(proto::Response::PROXY_DATA, "alive"));
    std::this_thread::sleep_for(kInterval / 2);
  }
  EXPECT_EQ(rig.Wait(10ms), -1) << "the helper ended while the proxy spoke";
  // Silent as well as refusing: gone, once the refusals have lasted since
  // its last word.
  EXPECT_EQ(rig.Wait(kGone + 4 * kInterval + 2s), 1);
  EXPECT_GE(TestClock::now() - last_word, kGone);
  std::vector<std::string> log = rig.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(
      log[0].starts_with("socket read error: read udp 127.0.0.1:") ||
      log[0].starts_with("write error on keepalive: write udp 127.0.0.1:") ||
      log[0].starts_with("socket write error: write udp 127.0.0.1:"))
      << log[0];
  EXPECT_TRUE(log[0].ends_with(": connection refused")) << log[0];
}

// Forged datagrams on conn are no word from the proxy: they neither save a
// helper whose proxy has gone nor put off its keepalives towards
// mosh-server.
TEST(Relays, WithASecretForgedResponsesAreNoWordFromTheProxy) {
  constexpr auto kGone = 1500ms;
  RelayRig rig(kSecret, kInterval, kGone);
  refuse(rig, true);
  const auto start = TestClock::now();
  int forged = 0;
  while (rig.Wait(kInterval / 4) < 0 &&
         TestClock::now() - start < kGone + 4 * kInterval + scaled(2s)) {
    rig.FromProxy(response(proto::Response::PROXY_DATA, "forged"));
    rig.FromProxy(keyed("forged", 0, unhex("29 00 00 00 00 00 00 00 00")));
    ++forged;
  }
  EXPECT_EQ(rig.Wait(10ms), 1) << "the helper outlived its proxy";
  EXPECT_GE(forged, 4);
  std::vector<UdpPeer::Datagram> down = receiveFor(rig.mosh, 100ms);
  EXPECT_GE(down.size(), 2u) << "forged datagrams put off the keepalives";
  for (const UdpPeer::Datagram& d : down) EXPECT_EQ(d.data, "");
  std::vector<std::string> log = rig.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].ends_with(": connection refused")) << log[0];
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
