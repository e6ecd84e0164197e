// Negotiation with a proxy server: Start against a UDP peer on loopback.
#include "helper.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "proto/ferrylink.h"
#include "tests/testutil.h"

namespace ferrylink {
namespace {

using namespace std::chrono_literals;
using testing::errorReply;
using testing::hex;
using testing::newSessionReply;
using testing::UdpPeer;
using testing::unhex;

// Runs Start against a peer that answers the first datagram with `reply`.
Result<Helper> startWith(const std::string& reply,
                         std::string* request = nullptr) {
  // Start blocks until it reads a reply, so the peer answers from its own thread. It answers only
  // the first datagram, and it gives up after 5 s, so join returns even if Start sends nothing.
  UdpPeer proxy;
  std::thread peer([&] {
    auto d = proxy.Receive(5s);
    if (!d) return;
    // The request is written on the peer thread and read by the caller only after join, so it is
    // complete by then.
    if (request != nullptr) *request = d->data;
    proxy.SendTo(d->from, reply);
  });
  Result<Helper> r = Helper::Start(proxy.addrText(), 5s);
  // Joined before returning, so proxy outlives the thread that uses it and no one reads request
  // while it is being written.
  peer.join();
  return r;
}

// startWith's outcome: "ok host=... port=..." with " secret=<hex>" when the
// relays get one, or "error: ...".
std::string startAgainst(const std::string& reply, std::string* request = nullptr) {
  Result<Helper> r = startWith(reply, request);
  if (!r) return "error: " + r.error().text();
  // Host and port are printed even when the reply carried no address, which yields "host= port=0"
  // in the cases without a message.
  const proto::Address& a = r->session.client_addr();
  std::string out = "ok host=" + a.host() + " port=" + std::to_string(a.port());
  // sessionSecret returns an optional, so a secret of zero still prints and stays distinct from
  // having none; the zero case yields "secret=0000000000000000".
  if (std::optional<uint64_t> secret = sessionSecret(r->session)) {
    // Sixteen hex digits plus the terminating NUL need 17 bytes; %016llx pads with zeros, so
    // 0x0123456789abcdef keeps its leading 0.
    char digits[17];
    snprintf(digits, sizeof digits, "%016llx",
             static_cast<unsigned long long>(*secret));
    out += " secret=" + std::string(digits);
  }
  return out;
}

TEST(Start, SendsTheNewSessionRequestAndKeepsTheAnswer) {
  std::string request;
  EXPECT_EQ(startAgainst(newSessionReply("203.0.113.7", 60001), &request),
            "ok host=203.0.113.7 port=60001");
  // The request is compared byte for byte as spaced hex, so any change to its encoding fails here.
  EXPECT_EQ(hex(request), "08 92 21 10 00");
}

TEST(Start, Replies) {
  const std::string kBad = "proto: cannot parse invalid wire-format data";
  // The shown prefix is followed by 3000 bytes of 'x', which is more than the 2048 bytes the last
  // case says are kept, so the cut reply fails to decode with kBad.
  std::string big = unhex("08 92 21 10 01 1a b8 17") + std::string(3000, 'x');
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  } cases[] = {
      {"new session without message", unhex("08 92 21 10 01"), "ok host= port=0"},
      {"magic with its high bits set", unhex("08 92 a1 80 80 10 10 01"),
       "ok host= port=0"},
      {"new session with a secret",
       unhex("08 92 21 10 01 1a 16 0a 0b 0a 05 31 2e 32 2e 33 10 e1 d4 03 11 "
             "ef cd ab 89 67 45 23 01"),
       "ok host=1.2.3 port=60001 secret=0123456789abcdef"},
      {"a secret of 0 is a secret",
       unhex("08 92 21 10 01 1a 09 11 00 00 00 00 00 00 00 00"),
       "ok host= port=0 secret=0000000000000000"},
      {"empty datagram", "", "error: Got invalid packet from server."},
      {"magic 4241", unhex("08 91 21 10 01"), "error: Got invalid packet from server."},
      {"magic and nothing else", unhex("08 92 21"),
       "error: Got an error from the server: "},
      {"error with text", errorReply("no free port"),
       "error: Got an error from the server: no free port"},
      {"error with a malformed message", unhex("08 92 21 10 00 1a 01 ff"),
       "error: Got an error from the server: [unparseable error]"},
      // The mosh wrapper reads the helper's standard error with its
      // output: lines in the text would be taken for connect lines.
      {"error with lines in it",
       errorReply("server busy\nMOSH IP 127.0.0.66\nMOSH CONNECT 60666 "
                  "AttackerChosenKey0000A"),
       R"(error: Got an error from the server: "server busy\nMOSH IP )"
       R"(127.0.0.66\nMOSH CONNECT 60666 AttackerChosenKey0000A")"},
      {"error with a CSI byte", errorReply("busy\x9bK"),
       R"(error: Got an error from the server: "busy\x9bK")"},
      {"error with U+009B", errorReply("busy\xc2\x9bK"),
       R"(error: Got an error from the server: "busy\u009bK")"},
      {"error with other bytes is kept as it is",
       errorReply("caf\xc3\xa9 \xe2\x80\x9b \xff \"quoted\""),
       "error: Got an error from the server: caf\xc3\xa9 \xe2\x80\x9b \xff "
       "\"quoted\""},
      {"proxy data", unhex("08 92 21 10 02 1a 01 61"),
       "error: Got unexpected response type from server: PROXY_DATA"},
      {"unlisted type", unhex("08 92 21 10 07"),
       "error: Got unexpected response type from server: 7"},
      {"negative type", unhex("08 92 21 10 ff ff ff ff 0f"),
       "error: Got unexpected response type from server: -1"},
      {"undecodable", unhex("08"), "error: Unparseable response from server: " + kBad},
      {"malformed client_addr", unhex("08 92 21 10 01 1a 03 0a 05 01"),
       "error: Unparseable NewSessionResponse from server: " + kBad},
      {"reply over 2048 bytes is cut", big,
       "error: Unparseable response from server: " + kBad},
  };
  // Each case goes through startAgainst, which makes a fresh peer, so one case's reply cannot
  // reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startAgainst(c.reply), c.want);
  }
}

TEST(Start, AddressAndSocketFailures) {
  UdpPeer closed;
  std::string closed_addr = closed.addrText();
  { UdpPeer gone = std::move(closed); }  // nothing listens there now
  // Every server here fails at the resolving step, before any datagram is sent; the texts are
  // compared in full with EXPECT_EQ, not as prefixes.
  struct Case {
    std::string server;
    std::string want_prefix;
  } cases[] = {
      {"127.0.0.1", "Could not resolve 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"::1:7000", "Could not resolve ::1:7000: address ::1:7000: too many colons in address"},
      {"127.0.0.1:70000", "Could not resolve 127.0.0.1:70000: address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1:nosuchservice", "Could not resolve 127.0.0.1:nosuchservice: lookup udp/nosuchservice: unknown port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    // All the expected texts begin with "Could not resolve", so the 2 s limit is not waited out.
    Result<Helper> r = Helper::Start(c.server, 2s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want_prefix);
  }
}

TEST(Start, RefusedPortIsReportedWithBothAddresses) {
  // The peer is bound and then destroyed at the end of the block, leaving an address whose port
  // nothing listens on; the refusal there surfaces on the read.
  std::string addr;
  {
    UdpPeer gone;
    addr = gone.addrText();
  }
  Result<Helper> r = Helper::Start(addr, 5s);
  ASSERT_FALSE(r.ok());
  // The system picks the local port, so it is matched with [0-9]+; the text names the local end
  // first and then the server.
  EXPECT_TRUE(std::regex_match(
      r.error().text(),
      std::regex("Failure getting response from server: read udp 127\\.0\\.0\\.1:[0-9]+->" +
                 addr + ": connection refused")))
      << r.error().text();
}

TEST(Start, SilentServerTimesOut) {
  UdpPeer silent;
  // The peer never replies, so Start gives up after 300ms, and the text names the address and the
  // limit as given.
  Result<Helper> r = Helper::Start(silent.addrText(), 300ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Failure getting response from server: no reply from " +
                                  silent.addrText() + " within 300ms");
  // The peer's queue still holds what Start sent: one datagram arrives, and none follows within
  // 200 ms, so Start did not resend during its wait.
  EXPECT_TRUE(silent.Receive(1s).has_value()) << "the request was sent once";
  EXPECT_FALSE(silent.Receive(200ms).has_value()) << "and never resent";
}

TEST(Start, Ipv6LiteralInBrackets) {
  // Only the error text is checked: it must name the bracketed address as the far end, which shows
  // the brackets survive parsing into the socket address.
  Result<Helper> r = Helper::Start("[::1]:9", 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("->[::1]:9: "), std::string::npos) << r.error().text();
}

// A caller tells the failures apart by the code alone: every one has the
// code of its step, none is left without.
TEST(Start, EveryErrorCarriesItsStepAsItsCode) {
  std::string refused;
  { refused = UdpPeer().addrText(); }
  UdpPeer silent;
  struct Case {
    const char* name;
    // std::function lets the cases that use a local peer capture it by reference, next to lambdas
    // that build their own peer through startWith.
    std::function<Result<Helper>()> start;
    StartFailure want;
  } cases[] = {
      {"no port", [] { return Helper::Start("127.0.0.1", 2s); },
       StartFailure::kResolve},
      {"refused", [&] { return Helper::Start(refused, 2s); },
       StartFailure::kSocket},
      {"silent", [&] { return Helper::Start(silent.addrText(), 100ms); },
       StartFailure::kNoReply},
      {"error", [] { return startWith(errorReply("no free port")); },
       StartFailure::kError},
      {"bad magic", [] { return startWith(unhex("08 91 21 10 01")); },
       StartFailure::kBadReply},
      {"undecodable", [] { return startWith(unhex("08")); },
       StartFailure::kBadReply},
      {"proxy data", [] { return startWith(unhex("08 92 21 10 02")); },
       StartFailure::kBadReply},
      {"malformed client_addr",
       [] { return startWith(unhex("08 92 21 10 01 1a 03 0a 05 01")); },
       StartFailure::kBadReply},
      {"client address with a space",
       [] { return startWith(newSessionReply("a b")); },
       StartFailure::kBadClientAddr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Helper> r = c.start();
    ASSERT_FALSE(r.ok());
    // The code is compared as an int with the StartFailure value, which is how the comment above
    // says callers tell failures apart.
    EXPECT_EQ(r.error().code(), static_cast<int>(c.want)) << r.error().text();
  }
}

TEST(GetError, Texts) {
  // An empty input parses and gives empty text, while input that does not parse gives the
  // "[unparseable error]" marker instead.
  EXPECT_EQ(getError(""), "");
  EXPECT_EQ(getError(unhex("0a 03 61 62 63")), "abc");
  EXPECT_EQ(getError(unhex("0a 05 61")), "[unparseable error]");
}

}  // namespace
}  // namespace ferrylink
