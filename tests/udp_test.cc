// Tests for the batched calls of the UDP socket type on loopback: many
// datagrams a call each way, what a cut datagram and a full buffer report,
// and a refused datagram in the middle of a batch.
#include "base/udp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <iterator>
#include <string>
#include <vector>

namespace ferrylink {
namespace {

using namespace std::chrono_literals;

UdpConn bound() {
  Result<SockAddr> a = resolveUDP("127.0.0.1:0");
  EXPECT_TRUE(a.ok());
  Result<UdpConn> c = UdpConn::Bind(*a);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return std::move(*c);
}

TEST(UdpBatch, SendsAndReceivesManyInOrder) {
  UdpConn a = bound(), b = bound();
  SendBatch out(8, 100);
  for (int i = 0; i < 8; ++i) {
    // The odd ones with a tail after the body.
    ASSERT_TRUE(out.Add(b.local(), SockAddr(), "head" + std::to_string(i) + ":",
                        std::string(static_cast<size_t>(i), 'x'),
                        i % 2 == 1 ? ":tail" : "", i));
  }
  EXPECT_TRUE(out.full());
  EXPECT_FALSE(out.Add(b.local(), SockAddr(), "more"));
  std::vector<size_t> failed;
  a.SendMany(out, [&](size_t i, const Error&) { failed.push_back(i); });
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(out.size(), 0u);

  ReceiveBatch in(5, 64);
  std::vector<std::string> got;
  for (int call = 0; call < 3; ++call) {
    Result<size_t> n = b.ReceiveMany(in, 5);
    ASSERT_TRUE(n.ok()) << n.error().text();
    for (size_t i = 0; i < *n; ++i) {
      EXPECT_EQ(in.packet(i).from, a.local());
      got.push_back(std::string(in.data(i)));
    }
  }
  ASSERT_EQ(got.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(got[i], "head" + std::to_string(i) + ":" +
                          std::string(static_cast<size_t>(i), 'x') +
                          (i % 2 == 1 ? ":tail" : ""));
  }
  Result<size_t> none = b.ReceiveMany(in, 5);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u) << "nothing waiting is no error";
}

TEST(UdpBatch, ViewsSendTheirPartsAsOneDatagram) {
  UdpConn a = bound(), b = bound();
  const struct {
    const char* head;
    const char* body;
    const char* tail;
  } cases[] = {
      {"h", "body", "t"}, {"h", "", "t"}, {"h", "body", ""},
      {"", "", "t"},      {"", "", ""},
  };
  SendBatch out(std::size(cases), 0);
  for (const auto& c : cases) {
    ASSERT_TRUE(out.AddView(b.local(), SockAddr(), c.head, c.body, c.tail));
  }
  a.SendMany(out,
             [](size_t i, const Error& e) { ADD_FAILURE() << i << e.text(); });
  ReceiveBatch in(std::size(cases), 64);
  Result<size_t> n =
      b.ReceiveMany(in, std::size(cases), SteadyTime::clock::now() + 2s);
  ASSERT_TRUE(n.ok()) << n.error().text();
  ASSERT_EQ(*n, std::size(cases));
  for (size_t i = 0; i < *n; ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(in.data(i), std::string(c.head) + c.body + c.tail);
  }
}

TEST(UdpBatch, ReportsCutDatagramsAndKernelDrops) {
  UdpConn a = bound(), b = bound();
  // The smallest buffer: a burst overflows it, and the kernel counts.
  Result<BufferSizes> small = b.SetBuffers(1, 0);
  ASSERT_TRUE(small.ok()) << small.error().text();
  const std::string big(1000, 'b');
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(a.SendTo(b.local(), SockAddr(), big).ok());
  ReceiveBatch in(64, 10);
  Result<size_t> n = b.ReceiveMany(in, 64);
  ASSERT_TRUE(n.ok());
  ASSERT_GT(*n, 0u);
  ASSERT_LT(*n, 64u)
      << "the buffer held fewer than were sent, and all are read";
  const uint32_t held = static_cast<uint32_t>(*n);
  EXPECT_TRUE(in.packet(0).truncated);
  EXPECT_EQ(in.data(0), std::string(10, 'b'));
  EXPECT_EQ(in.packet(0).drops, 0u)
      << "the first datagram came before any drop";
  // After the drops, the next datagram reports their running count: every
  // datagram sent was either received or dropped.
  ASSERT_TRUE(a.SendTo(b.local(), SockAddr(), "late").ok());
  n = b.ReceiveMany(in, 64);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(in.data(0), "late");
  EXPECT_EQ(in.packet(0).drops, 200u - held);
}

TEST(UdpBatch, ARefusedDatagramDoesNotStopTheRest) {
  UdpConn a = bound(), b = bound();
  Result<SockAddr> v6 = resolveUDP("[::1]:9");
  ASSERT_TRUE(v6.ok());
  SendBatch out(3, 100);
  out.Add(b.local(), SockAddr(), "one");
  out.Add(*v6, SockAddr(), "to another family");
  out.Add(b.local(), SockAddr(), "three");
  std::vector<std::string> failed;
  a.SendMany(out, [&](size_t i, const Error& e) {
    failed.push_back(std::to_string(i) + " " + e.text());
  });
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind(
                "1 write udp " + formatAddr(a.local()) + "->[::1]:9: ", 0),
            0u)
      << failed[0];
  ReceiveBatch in(4, 64);
  Result<size_t> n = b.ReceiveMany(in, 4);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(in.data(0), "one");
  EXPECT_EQ(in.data(1), "three");
}

TEST(UdpBatch, BuffersGrantedAreTwiceTheRequest) {
  UdpConn a = bound();
  Result<BufferSizes> got = a.SetBuffers(100000, 50000);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->receive, 200000);
  EXPECT_EQ(got->send, 100000);
  // Asked again on another socket the way the first answer says works,
  // without reading it back: the kernel grants the same.
  UdpConn b = bound();
  ASSERT_TRUE(b.AskBuffers(100000, 50000, got->forced).ok());
  int receive = 0, send = 0;
  socklen_t len = sizeof receive;
  ASSERT_EQ(getsockopt(b.fd(), SOL_SOCKET, SO_RCVBUF, &receive, &len), 0);
  ASSERT_EQ(getsockopt(b.fd(), SOL_SOCKET, SO_SNDBUF, &send, &len), 0);
  EXPECT_EQ(receive, 200000);
  EXPECT_EQ(send, 100000);
}

// The relays' sockets are connected; what they read is marked as the
// proxy's is.
TEST(UdpBatch, AConnectedReceiveWaitsAndMarksACutDatagram) {
  UdpConn b = bound();
  Result<UdpConn> c = UdpConn::Dial(b.local());
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_TRUE(b.SendTo(c->local(), SockAddr(), std::string(100, 'c')).ok());
  ASSERT_TRUE(b.SendTo(c->local(), SockAddr(), "short").ok());
  ReceiveBatch in(4, 10);
  Result<size_t> n =
      c->ReceiveMany(in, 4, SteadyTime::clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(n.ok()) << n.error().text();
  ASSERT_GE(*n, 1u);
  EXPECT_TRUE(in.packet(0).truncated);
  EXPECT_EQ(in.data(0), std::string(10, 'c'));
  if (*n == 2) {
    EXPECT_FALSE(in.packet(1).truncated);
    EXPECT_EQ(in.data(1), "short");
  }
}

// Callers tell these apart by code, never by the words of the text.
TEST(UdpConn, ErrorsCarryTheirErrnoBesideTheText) {
  UdpConn a = bound();
  Result<UdpConn> again = UdpConn::Bind(a.local());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), EADDRINUSE) << again.error().text();
  EXPECT_FALSE(again.error().timeout());

  Result<UdpConn> conn = UdpConn::Dial(a.local());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  char buf[16];
  Result<size_t> n = conn->Receive(buf, sizeof buf, SteadyTime::clock::now());
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().timeout()) << n.error().text();
  EXPECT_EQ(n.error().code(), ETIMEDOUT);
}

}  // namespace
}  // namespace ferrylink
