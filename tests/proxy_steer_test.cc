// Tests for the loop choice: the kernel's program and loopOf agree on every
// source, of both families, and spread a host's ports over every loop.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "base/udp.h"
#include "proxy/steer.h"
#include "tests/testutil.h"

namespace ferrylink {
namespace {

using testing::UdpPeer;

TEST(Steering, TheKernelPicksTheLoopThatLoopOfNames) {
  struct Case {
    const char* name;
    std::string listen;
    size_t loops;
    std::vector<std::string> hosts;  // sources, many ports each
  };
  const Case cases[] = {
      {"IPv4, 2 loops", "127.0.0.1:0", 2, {"127.0.0.1", "127.0.0.2"}},
      {"IPv4, 5 loops", "127.0.0.1:0", 5, {"127.0.0.1", "127.3.4.5"}},
      {"dual-stack, 3 loops", "[::]:0", 3, {"127.0.0.1", "::1", "127.0.0.9"}},
      {"IPv6, 2 loops", "[::1]:0", 2, {"::1"}},
  };
  constexpr int kPortsPerHost = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SockAddr> addr = resolveUDP(c.listen);
    ASSERT_TRUE(addr.ok());
    std::vector<UdpConn> loops;
    for (size_t i = 0; i < c.loops; ++i) {
      Result<UdpConn> s = UdpConn::Bind(
          i == 0 ? *addr : withPort(*addr, loops[0].local().port()), true);
      ASSERT_TRUE(s.ok()) << s.error().text();
      loops.push_back(std::move(*s));
    }
    // The steering program is attached through the first socket only, with the number of loops in
    // the group.
    Result<void> attached = attachSteering(loops[0].fd(), c.loops);
    ASSERT_TRUE(attached.ok()) << attached.error().text();

    // Every loop shares the port the first one was given, so the first socket's local address is
    // the destination for all peers.
    SockAddr to = loops[0].local();
    std::vector<std::unique_ptr<UdpPeer>> peers;
    for (const std::string& host : c.hosts) {
      SockAddr dest = to;
      // A wildcard address such as [::]:0 cannot be sent to, so each host's own address is joined
      // with the bound port instead; IPv6 literals get brackets, e.g. "::1" becomes "[::1]:port".
      if (isWildcard(to)) {
        Result<SockAddr> d = resolveUDP(
            (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
            ":" + std::to_string(to.port()));
        ASSERT_TRUE(d.ok());
        dest = *d;
      }
      for (int i = 0; i < kPortsPerHost; ++i) {
        // Peers stay in `peers` until the case ends, so none is destroyed while the loops are
        // still being drained.
        peers.push_back(std::make_unique<UdpPeer>(host));
        peers.back()->SendTo(dest, "x");
      }
    }
    size_t got = 0;
    std::vector<size_t> per_loop(c.loops);
    for (size_t i = 0; i < c.loops; ++i) {
      // One packet is read at a time, so packet(0) is always the datagram just received.
      ReceiveBatch batch(1, 16);
      for (;;) {
        pollfd p{loops[i].fd(), POLLIN, 0};
        // All datagrams were sent before draining starts, so 50 ms with nothing to read means this
        // loop is empty.
        if (::poll(&p, 1, 50) <= 0) break;
        Result<size_t> d = loops[i].ReceiveMany(batch, 1);
        ASSERT_TRUE(d.ok());
        if (*d == 0) break;
        const SockAddr& from = batch.packet(0).from;
        EXPECT_EQ(loopOf(from, c.loops), i) << formatAddr(from);
        ++got;
        ++per_loop[i];
      }
    }
    // Each peer sent one datagram, so the count must match exactly, e.g. 2 hosts × 24 ports = 48.
    EXPECT_EQ(got, peers.size());
    for (size_t i = 0; i < c.loops; ++i)
      EXPECT_GT(per_loop[i], 0u) << "loop " << i;
  }
}

TEST(Steering, OneLoopTakesAll) {
  Result<SockAddr> a = resolveUDP("198.51.100.7:40000");
  ASSERT_TRUE(a.ok());
  // With a single loop, every source must map to index 0.
  EXPECT_EQ(loopOf(*a, 1), 0u);
  // A dual-stack socket's mapped form of an IPv4 source goes to the same
  // loop as the plain one.
  for (size_t n : {2u, 3u, 64u})
    EXPECT_EQ(loopOf(mapV4(*a), n), loopOf(*a, n)) << n;
}

}  // namespace
}  // namespace ferrylink
