// Tests for addresses and networks: the parsers of address, host, network
// and port text, with the exact error texts, and the formatters and
// conversions that give the text back.
#include "base/address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ferrylink {
namespace {

// "127.0.0.1:7000", "[fe80::1]:5 scope 1", or "error: <text>".
std::string describe(Result<SockAddr> r) {
  // A failed result is written out with the error's own text, so the table can check failures word
  // for word beside successes.
  if (!r) return "error: " + r.error().text();
  std::string out = formatAddr(*r);
  // formatAddr leaves the zone out, so a nonzero scope is added here; this is what lets the table
  // tell [fe80::1%lo]:5 from [fe80::1%7]:5.
  if (r->scope() != 0) out += " scope " + std::to_string(r->scope());
  return out;
}

std::string describe(const std::optional<SockAddr>& a) {
  // An absent value prints as none, so a refused host or network is one more string to compare in
  // the tables.
  return a ? formatAddr(*a) : "none";
}

std::string describe(const std::optional<Network>& n) {
  return n ? n->text() : "none";
}

// Resolves text the test expects to be valid. A failure is recorded as a non-fatal test failure,
// and the default SockAddr is returned so the caller still gets a value and the test goes on.
SockAddr must(std::string_view text) {
  Result<SockAddr> a = resolveUDP(text);
  EXPECT_TRUE(a.ok()) << text;
  return a ? *a : SockAddr();
}

TEST(ResolveUDP, AddressTexts) {
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1:7000", "127.0.0.1:7000"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"192.0.2.1:65535", "192.0.2.1:65535"},
      {"[::1]:7000", "[::1]:7000"},
      {"[::]:9", "[::]:9"},
      {"[2001:DB8:0:0:0:0:0:1]:1", "[2001:db8::1]:1"},
      {"[::ffff:192.0.2.1]:9", "[::ffff:192.0.2.1]:9"},
      // A zone names the interface, by name or by number; the text of the
      // address leaves the scope out.
      {"[fe80::1%lo]:5", "[fe80::1]:5 scope 1"},
      {"[fe80::1%7]:5", "[fe80::1]:5 scope 7"},
      // Names and services are looked up; IPv4 first.
      {"localhost:7000", "127.0.0.1:7000"},
      {"127.0.0.1:domain", "127.0.0.1:53"},
      {"127.0.0.1:0007", "127.0.0.1:7"},
      // Errors, word for word.
      {"127.0.0.1", "error: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "error: address 127.0.0.1:: missing port in address"},
      {"[::1]:", "error: address [::1]:: missing port in address"},
      {"", "error: address : missing port in address"},
      {"127.0.0.1:65536", "error: address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:99999999999",
       "error: address 127.0.0.1:99999999999: invalid port"},
      {"::1:7000", "error: address ::1:7000: too many colons in address"},
      {"[::1:7000", "error: address [::1:7000: missing ']' in address"},
      {"[::1]]:7000",
       "error: address [::1]]:7000: unexpected '[' or ']' in address"},
      {"a[b:7000", "error: address a[b:7000: unexpected '[' or ']' in address"},
      {"127.0.0.1:nosuchservice",
       "error: lookup udp/nosuchservice: unknown port"},
      {"127.0.0.1:-1", "error: lookup udp/-1: unknown port"},
  };
  for (const Case& c : cases) {
    // Tags any failure with its input text, since every case runs inside one test.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(resolveUDP(c.text)), c.want);
  }
}

TEST(SplitHostPort, HostAndPort) {
  struct Case {
    const char* text;
    std::string want;  // "host|port" or "error: <text>"
  };
  // The host loses its brackets but keeps its zone. An empty host or an empty port passes; only a
  // missing colon, extra colons and misplaced brackets are errors here.
  const Case cases[] = {
      {"example.com:http", "example.com|http"},
      {"[2001:db8::1]:443", "2001:db8::1|443"},
      {"[fe80::1%eth0]:5", "fe80::1%eth0|5"},
      {":7000", "|7000"},
      {"[]:1", "|1"},
      {"host:", "host|"},  // splitUDPAddress refuses it
      {"host", "error: address host: missing port in address"},
      {"a:b:c", "error: address a:b:c: too many colons in address"},
      {"[a]b:c", "error: address [a]b:c: missing ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<HostPort> hp = splitHostPort(c.text);
    EXPECT_EQ(hp ? hp->host + "|" + hp->port : "error: " + hp.error().text(),
              c.want);
  }
}

TEST(ParseNumericHost, OnlyBareNumericHosts) {
  struct Case {
    const char* host;
    std::string want;
  };
  // The port 9 is carried into each result. Only a literal address in its complete form is
  // accepted, so names, zones, brackets, short IPv4 forms and surrounding spaces all give none.
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1:9"},
      {"2001:db8::1", "[2001:db8::1]:9"},
      {"::", "[::]:9"},
      {"::ffff:10.0.0.1", "[::ffff:10.0.0.1]:9"},
      {"[::1]", "none"},       // no brackets
      {"fe80::1%lo", "none"},  // no zone
      {"localhost", "none"},   // no lookup
      {"127.1", "none"},       // only the full dotted form
      {"192.0.2.256", "none"},
      {" 192.0.2.1", "none"},
      {"", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(describe(parseNumericHost(c.host, 9)), c.want);
  }
}

TEST(ParseNetwork, PrefixesAndSingleAddresses) {
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},  // host bits dropped
      {"192.0.2.7/25", "192.0.2.0/25"},
      {"192.0.2.200/25", "192.0.2.128/25"},
      {"192.0.2.7", "192.0.2.7/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.0.0.0/08", "10.0.0.0/8"},
      {"2001:db8:1:2::1/32", "2001:db8::/32"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"::/0", "::/0"},
      {"2001:db8::ff/127", "2001:db8::fe/127"},
      // IPv4-mapped networks are the IPv4 ones.
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"::ffff:10.1.2.3", "10.1.2.3/32"},
      {"::ffff:0.0.0.0/96", "0.0.0.0/0"},
      {"::ffff:0:0/95", "::fffe:0:0/95"},  // below 96 bits: IPv6
      {"10.0.0.0/33", "none"},
      {"2001:db8::/129", "none"},
      {"10.0.0.0/", "none"},
      {"10.0.0.0/-1", "none"},
      {"10.0.0.0/8x", "none"},
      {"10.0.0.0/8/8", "none"},
      {"localhost/8", "none"},
      {"[::1]/128", "none"},
      {"", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(parseNetwork(c.text)), c.want);
  }
}

TEST(Network, ContainsWithinItsFamily) {
  struct Case {
    const char* network;
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.1:1", true},
      {"10.0.0.0/8", "11.0.0.1:1", false},
      {"192.0.2.0/25", "192.0.2.127:1", true},  // a prefix inside a byte
      {"192.0.2.0/25", "192.0.2.128:1", false},
      {"0.0.0.0/0", "203.0.113.9:1", true},
      {"0.0.0.0/0", "[::1]:1", false},  // never across families
      {"::/0", "127.0.0.1:1", false},
      {"10.0.0.0/8", "[::ffff:10.1.1.1]:1", true},  // mapped reads as IPv4
      {"2001:db8::/32", "[2001:db8:ffff::1]:1", true},
      {"2001:db8::/33", "[2001:db8:8000::1]:1", false},
      {"192.0.2.7", "192.0.2.7:9", true},
      {"192.0.2.7", "192.0.2.8:9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.addr);
    std::optional<Network> n = parseNetwork(c.network);
    // ASSERT ends the test on a network text that fails to parse, because n is dereferenced on the
    // next line.
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->Contains(must(c.addr)), c.want);
  }
}

TEST(NetworkOf, UnmapsThenMasks) {
  // The first length applies to IPv4 and the second to IPv6. The mapped address gets /24 because
  // it is unmapped before masking; the plain IPv6 one gets /48.
  EXPECT_EQ(networkOf(must("[::ffff:198.51.100.77]:1"), 24, 64).text(),
            "198.51.100.0/24");
  EXPECT_EQ(networkOf(must("[2001:db8:1:2:3::9]:1"), 24, 48).text(),
            "2001:db8:1::/48");
}

TEST(ParsePort, DecimalDigitsOnly) {
  struct Case {
    const char* text;
    std::optional<uint32_t> decimal;
    std::optional<uint16_t> port;
  };
  // parseDecimal accepts a run of decimal digits that fits in 32 bits, and parsePort also requires
  // it to fit in 16. Leading zeros are fine; signs, spaces and a hex prefix are refused.
  // 4294967295 is the largest uint32, so adding one overflows.
  const Case cases[] = {
      {"0", 0, 0},
      {"007", 7, 7},
      {"65535", 65535, 65535},
      {"65536", 65536, std::nullopt},
      {"4294967295", 4294967295u, std::nullopt},
      {"4294967296", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDecimal(c.text), c.decimal);
    EXPECT_EQ(parsePort(c.text), c.port);
  }
}

TEST(FormatAddr, HostsAndPorts) {
  EXPECT_EQ(formatAddr(must("[2001:db8::1]:80")), "[2001:db8::1]:80");
  EXPECT_EQ(formatHost(must("[2001:db8::1]:80")), "2001:db8::1");
  EXPECT_EQ(formatHost(must("192.0.2.1:80")), "192.0.2.1");
  EXPECT_EQ(formatAddr(SockAddr()), ":0");  // no address at all
  // withPort replaces only the port and keeps the family and host.
  EXPECT_EQ(formatAddr(withPort(must("192.0.2.1:80"), 443)), "192.0.2.1:443");
  EXPECT_EQ(formatAddr(withPort(must("[::1]:80"), 0)), "[::1]:0");
}

TEST(MapV4, BothWaysAndOnlyIPv4) {
  const SockAddr v4 = must("192.0.2.1:7");
  // The mapped form is an IPv6 socket address, so len grows to sizeof(sockaddr_in6) and shrinks
  // back on unmapping. Checking len shows that the length field follows the family.
  const SockAddr mapped = mapV4(v4);
  EXPECT_EQ(formatAddr(mapped), "[::ffff:192.0.2.1]:7");
  EXPECT_EQ(mapped.len, sizeof(sockaddr_in6));
  EXPECT_EQ(unmapV4(mapped), v4);
  EXPECT_EQ(unmapV4(mapped).len, sizeof(sockaddr_in));
  // Anything else stays as it is.
  const SockAddr v6 = must("[2001:db8::1]:7");
  EXPECT_EQ(mapV4(v6), v6);
  EXPECT_EQ(unmapV4(v6), v6);
  EXPECT_EQ(unmapV4(v4), v4);
}

TEST(SockAddr, EqualityAndParts) {
  // Equality compares family, address, port and scope. The rows below each change one of these.
  EXPECT_EQ(must("127.0.0.1:1"), must("127.0.0.1:1"));
  EXPECT_FALSE(must("127.0.0.1:1") == must("127.0.0.1:2"));
  EXPECT_FALSE(must("127.0.0.1:1") == must("127.0.0.2:1"));
  // The mapped form is another address until unmapped.
  EXPECT_FALSE(must("127.0.0.1:1") == must("[::ffff:127.0.0.1]:1"));
  // The scope counts.
  EXPECT_FALSE(must("[fe80::1%1]:5") == must("[fe80::1%2]:5"));
  // A zone given by name resolves to the same scope as its interface number; the table above
  // expects lo to be 1.
  EXPECT_EQ(must("[fe80::1%lo]:5").scope(), must("[fe80::1%1]:5").scope());
  // ip() gives the raw address bytes, so its size shows the family: 4 for IPv4, 16 for IPv6, and 0
  // for the default SockAddr, whose port also reads 0.
  EXPECT_EQ(must("192.0.2.1:1").ip().size(), 4u);
  EXPECT_EQ(must("[::1]:1").ip().size(), 16u);
  EXPECT_EQ(SockAddr().ip().size(), 0u);
  EXPECT_EQ(SockAddr().port(), 0);
}

TEST(IsWildcard, AddressesAndHosts) {
  EXPECT_TRUE(isWildcard(must("0.0.0.0:1")));
  EXPECT_TRUE(isWildcard(must("[::]:1")));
  EXPECT_FALSE(isWildcard(must("127.0.0.1:1")));
  EXPECT_FALSE(isWildcard(must("[::1]:1")));
  // The default SockAddr has no family, so it does not count as a wildcard even though it holds no
  // address.
  EXPECT_FALSE(isWildcard(SockAddr()));
  struct Case {
    const char* host;
    bool want;
  };
  // An empty host counts as a wildcard, and so do the all-zero literals, including the long
  // spelling 0:0::0. The bracketed form and the bare 0 do not.
  const Case hosts[] = {
      {"", true},       {"0.0.0.0", true},    {"::", true},
      {"0:0::0", true}, {"127.0.0.1", false}, {"localhost", false},
      {"[::]", false},  {"0", false},
  };
  for (const Case& c : hosts) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isWildcardHost(c.host), c.want);
  }
}

}  // namespace
}  // namespace ferrylink
