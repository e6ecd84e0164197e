// Socket addresses and the networks they are in; address text: host and
// port joined by a colon ("127.0.0.1:7000", "[::1]:7000"), its parsing, and
// resolution for UDP. The only place that looks inside a sockaddr.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrylink {

// A socket address of either family, in the room an IPv6 one takes: the
// proxy keeps several for every session.
struct SockAddr {
  union Storage {
    sockaddr_in6 v6;
    sockaddr_in v4;
  } storage{};
  socklen_t len = 0;

  int family() const { return storage.v6.sin6_family; }
  uint16_t port() const;
  // The IP address's bytes in network order: 4 for IPv4, 16 for IPv6, none
  // for any other family.
  std::span<const uint8_t> ip() const;
  // The IPv6 scope (interface) id; 0 for IPv4.
  uint32_t scope() const;
  const sockaddr* get() const {
    return reinterpret_cast<const sockaddr*>(&storage);
  }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  bool operator==(const SockAddr& o) const;
};

// A numeric IPv4 or IPv6 host ("192.0.2.1", "2001:db8::1"; no zone, no
// brackets) with `port`; nullopt for anything else. No name is looked up.
std::optional<SockAddr> parseNumericHost(std::string_view host,
                                         uint16_t port = 0);

// One CIDR network of either family.
struct Network {
  int family = 0;                // AF_INET or AF_INET6
  std::array<uint8_t, 16> ip{};  // host bits zero; IPv4 in the first four
  int bits = 0;
  // The IPv6 scope (interface) id of a network of scoped addresses, such
  // as link-local ones: fe80::/64 on one interface is not fe80::/64 on
  // another. 0 for any other network, and for one parsed from text, which
  // then holds the addresses of every scope.
  uint32_t scope = 0;

  // Whether `addr` (an IPv4-mapped one as IPv4) is inside; never across
  // families, nor across scopes when the network has one.
  bool Contains(const SockAddr& addr) const;
  // "10.0.0.0/8", "2001:db8::/32", "fe80::%2/64" (with its scope).
  std::string text() const;
  auto operator<=>(const Network&) const = default;
};

// The network of `addr` (IPv4-mapped or not) that is `bits4` or `bits6`
// long, in `addr`'s scope: the unit that per-network limits count by.
Network networkOf(const SockAddr& addr, int bits4, int bits6);
// "10.0.0.0/8" or "2001:db8::1/32" with its host bits dropped, or an
// address alone, which stands for itself; nullopt for anything else. An
// IPv4-mapped network ("::ffff:10.0.0.0/104") is taken as the IPv4 one.
std::optional<Network> parseNetwork(std::string_view text);

// The numeric text of `addr`: "127.0.0.1:7000", or "[::1]:7000" for IPv6.
std::string formatAddr(const SockAddr& addr);
// The numeric host alone, without brackets.
std::string formatHost(const SockAddr& addr);

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[v6host]:port". Errors read
// "address X: missing port in address" and the like.
Result<HostPort> splitHostPort(std::string_view text);
// splitHostPort, and the port checked as resolveUDP takes it: there, and
// 0 to 65535 when in digits (anything else is a service name, for the
// lookup). Errors add "address X: missing port in address" and "address
// X: invalid port".
Result<HostPort> splitUDPAddress(std::string_view text);

// Resolves "host:port" for UDP. A host with both families yields its IPv4
// address; an empty host means the local system. Errors name the address or
// the lookup: "lookup nosuch.invalid: name or service not known".
Result<SockAddr> resolveUDP(std::string_view text);

// Resolves a host name or numeric address alone (port 0), IPv4 preferred.
Result<SockAddr> resolveHost(std::string_view host);

// A decimal number of ASCII digits only (no sign, no space), or nullopt
// when it is not one or does not fit.
std::optional<uint32_t> parseDecimal(std::string_view text);
// A port number written in decimal, 0 to 65535, or nullopt.
std::optional<uint16_t> parsePort(std::string_view text);

// The address with its port changed.
SockAddr withPort(SockAddr addr, uint16_t port);
// True for 0.0.0.0 and [::].
bool isWildcard(const SockAddr& addr);
// True for a host text that means every local address: empty, a numeric
// IPv4 or IPv6 wildcard.
bool isWildcardHost(std::string_view host);
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it
// stands for; any other address unchanged. A dual-stack socket reports IPv4
// peers that way, and the proxy keeps every address in this one form.
SockAddr unmapV4(const SockAddr& addr);
// An IPv4 address as the IPv4-mapped IPv6 address a dual-stack socket
// takes; any other address unchanged.
SockAddr mapV4(const SockAddr& addr);

}  // namespace ferrylink
