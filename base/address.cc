// Parsing, printing and resolving of address text, and networks.
#include "base/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

#include <cctype>
#include <charconv>

namespace ferrylink {
namespace {

// Builds the "address TEXT: reason" texts that splitHostPort and splitUDPAddress return, with the
// text exactly as the caller gave it.
Error addrError(std::string_view text, const char* why) {
  return Error("address " + std::string(text) + ": " + why);
}

// False for an empty string, so an empty port or number never passes as digits; a sign, space or
// any other character also fails.
bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The union places both families at the same address, so these accessors only choose which view of
// the same storage to use.
sockaddr_in* v4(SockAddr& a) { return &a.storage.v4; }
const sockaddr_in* v4(const SockAddr& a) { return &a.storage.v4; }
sockaddr_in6* v6(SockAddr& a) { return &a.storage.v6; }
const sockaddr_in6* v6(const SockAddr& a) { return &a.storage.v6; }

// Lowers the first letter of a gai_strerror text so lookup errors read like errnoText ones.
std::string lowerFirst(std::string s) {
  if (!s.empty()) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

// Takes the numeric path when the service is a decimal port and the host parses as numeric.
// Otherwise it asks getaddrinfo for UDP datagram addresses and keeps the first IPv4 entry, or the
// first IPv6 one when the list has no IPv4.
Result<SockAddr> lookup(const std::string& host, const char* service) {
  // A numeric host needs no name service: getaddrinfo would still read its
  // configuration files first.
  if (std::optional<uint16_t> port = parsePort(service)) {
    if (std::optional<SockAddr> a = parseNumericHost(host, *port)) return *a;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  // An empty host is passed as null, which getaddrinfo takes as the local system.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service, &hints,
                       &list);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno, so that text is used rather than the generic one.
    std::string why = rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc);
    return Error("lookup " + (host.empty() ? std::string(service) : host) +
                 ": " + lowerFirst(why));
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
    if (a->ai_family == AF_INET6 && pick == nullptr) pick = a;
  }
  SockAddr out;
  // The chosen entry is copied only if it fits the storage; when nothing is copied, len stays 0
  // and the "no suitable address" error below follows.
  if (pick != nullptr && pick->ai_addrlen <= sizeof out.storage) {
    memcpy(&out.storage, pick->ai_addr, pick->ai_addrlen);
    out.len = pick->ai_addrlen;
  }
  // Freed only after the copy, because pick points into the list.
  freeaddrinfo(list);
  if (out.len == 0) return Error("lookup " + host + ": no suitable address");
  return out;
}

// The network of `a`'s address (of its own family) with `bits` bits.
Network networkAt(const SockAddr& a, int bits) {
  Network n;
  n.family = a.family();
  n.bits = bits;
  std::span<const uint8_t> bytes = a.ip();
  memcpy(n.ip.data(), bytes.data(), bytes.size());
  for (int i = n.bits; i < 128; ++i) {
    n.ip[static_cast<size_t>(i / 8)] &=
        static_cast<uint8_t>(~(0x80u >> (i % 8)));
  }
  return n;
}

}  // namespace

// Converted from network order; 0 for an address of neither family, including an empty one.
uint16_t SockAddr::port() const {
  if (family() == AF_INET) {
    return ntohs(v4(*this)->sin_port);
  }
  if (family() == AF_INET6) {
    return ntohs(v6(*this)->sin6_port);
  }
  return 0;
}

// Ports and addresses are compared in network order. IPv6 also compares the scope id, so the same
// link-local address on two interfaces is unequal. Any other family falls back to the raw bytes up
// to len.
bool SockAddr::operator==(const SockAddr& o) const {
  if (family() != o.family()) return false;
  if (family() == AF_INET) {
    auto* a = v4(*this);
    auto* b = v4(o);
    return a->sin_port == b->sin_port &&
           a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    auto* a = v6(*this);
    auto* b = v6(o);
    return a->sin6_port == b->sin6_port &&
           memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0 &&
           a->sin6_scope_id == b->sin6_scope_id;
  }
  return len == o.len && memcmp(&storage, &o.storage, len) == 0;
}

std::span<const uint8_t> SockAddr::ip() const {
  if (family() == AF_INET) {
    return {reinterpret_cast<const uint8_t*>(&storage.v4.sin_addr), 4};
  }
  if (family() == AF_INET6) return storage.v6.sin6_addr.s6_addr;
  return {};
}

uint32_t SockAddr::scope() const {
  return family() == AF_INET6 ? storage.v6.sin6_scope_id : 0;
}

// inet_pton reads only the one form of each family that getaddrinfo would
// give for it too.
std::optional<SockAddr> parseNumericHost(std::string_view host, uint16_t port) {
  // Copied because inet_pton needs a NUL-terminated string. IPv4 is tried first.
  const std::string text(host);
  SockAddr a;
  if (inet_pton(AF_INET, text.c_str(), &v4(a)->sin_addr) == 1) {
    v4(a)->sin_family = AF_INET;
    a.len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6(a)->sin6_addr) == 1) {
    v6(a)->sin6_family = AF_INET6;
    a.len = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  return withPort(a, port);
}

// Compares the whole prefix bytes, then the high bits of the next byte. Example: bits 12 gives
// whole 1 and a mask of 0xff00>>4 cut to 0xf0, so only the top four bits of byte 1 count. A
// network with scope 0 matches any scope.
bool Network::Contains(const SockAddr& addr) const {
  const SockAddr a = unmapV4(addr);
  if (a.family() != family) return false;
  if (scope != 0 && a.scope() != scope) return false;
  std::span<const uint8_t> bytes = a.ip();
  const auto whole = static_cast<size_t>(bits / 8);
  if (memcmp(bytes.data(), ip.data(), whole) != 0) return false;
  if (bits % 8 == 0) return true;
  auto mask = static_cast<uint8_t>(0xff00u >> (bits % 8));
  return (bytes[whole] & mask) == ip[whole];
}

std::string Network::text() const {
  char buf[INET6_ADDRSTRLEN] = "";
  // For IPv4, inet_ntop reads only the first four bytes of ip.
  inet_ntop(family, ip.data(), buf, sizeof buf);
  const std::string zone = scope != 0 ? "%" + std::to_string(scope) : "";
  return std::string(buf) + zone + "/" + std::to_string(bits);
}

Network networkOf(const SockAddr& addr, int bits4, int bits6) {
  // Unmapping first means an IPv4 peer seen on a dual-stack socket is counted with bits4, like a
  // plain IPv4 one.
  const SockAddr a = unmapV4(addr);
  Network n = networkAt(a, a.family() == AF_INET ? bits4 : bits6);
  n.scope = a.scope();
  return n;
}

std::optional<Network> parseNetwork(std::string_view text) {
  // With no slash, substr(0, npos) passes the whole text as the address.
  const size_t slash = text.find('/');
  std::optional<SockAddr> host = parseNumericHost(text.substr(0, slash));
  if (!host) return std::nullopt;
  const int max_bits = host->family() == AF_INET ? 32 : 128;
  // An address alone stands for itself at full length: /32 or /128.
  int bits = max_bits;
  if (slash != text.npos) {
    // An empty length after the slash fails here, because parseDecimal rejects empty text.
    std::optional<uint32_t> b = parseDecimal(text.substr(slash + 1));
    if (!b || *b > static_cast<uint32_t>(max_bits)) return std::nullopt;
    bits = static_cast<int>(*b);
  }
  // An IPv4-mapped network is the IPv4 one: the proxy sees IPv4 sources
  // unmapped, so written as mapped it would never match.
  if (host->family() == AF_INET6 && bits >= 96) {
    const SockAddr v4 = unmapV4(*host);
    if (v4.family() == AF_INET) return networkAt(v4, bits - 96);
  }
  return networkAt(*host, bits);
}

std::string formatHost(const SockAddr& addr) {
  // Left empty for an address of any other family.
  char buf[INET6_ADDRSTRLEN] = "";
  if (addr.family() == AF_INET) {
    inet_ntop(AF_INET, &v4(addr)->sin_addr, buf, sizeof buf);
  } else if (addr.family() == AF_INET6) {
    inet_ntop(AF_INET6, &v6(addr)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string formatAddr(const SockAddr& addr) {
  std::string host = formatHost(addr);
  // The brackets keep the port's colon apart from the IPv6 colons.
  if (addr.family() == AF_INET6) host = "[" + host + "]";
  return host + ":" + std::to_string(addr.port());
}

Result<HostPort> splitHostPort(std::string_view text) {
  // The last colon separates the port. Example: "[::1]:7000" gives host "::1" and port "7000",
  // while "::1:7000" fails as too many colons. An empty host (":7000") and an empty port are both
  // allowed here.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return addrError(text, "missing port in address");
  }
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return addrError(text, "missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return addrError(text, "too many colons in address");
  }
  // Catches a bracket elsewhere in the host, as in "a]:1" or "[a[b]:1".
  if (host.find_first_of("[]") != std::string_view::npos) {
    return addrError(text, "unexpected '[' or ']' in address");
  }
  return HostPort{std::string(host), std::string(port)};
}

Result<HostPort> splitUDPAddress(std::string_view text) {
  Result<HostPort> hp = splitHostPort(text);
  if (!hp) return hp;
  if (hp->port.empty()) return addrError(text, "missing port in address");
  // Only digit ports are range-checked, so "70000" fails here; names such as "domain" are left to
  // resolveUDP's service lookup.
  if (isDigits(hp->port) && !parsePort(hp->port)) {
    return addrError(text, "invalid port");
  }
  return hp;
}

Result<SockAddr> resolveUDP(std::string_view text) {
  Result<HostPort> hp = splitUDPAddress(text);
  if (!hp) return hp.error();
  const std::string& port = hp->port;
  if (!isDigits(port)) {
    // A service name: look it up here so the error names the port.
    servent entry;
    servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(port.c_str(), "udp", &entry, buf, sizeof buf, &found) != 0 ||
        found == nullptr) {
      return Error("lookup udp/" + port + ": unknown port");
    }
    return lookup(hp->host, std::to_string(ntohs(static_cast<uint16_t>(found->s_port))).c_str());
  }
  return lookup(hp->host, port.c_str());
}

Result<SockAddr> resolveHost(std::string_view host) {
  // Port "0" lets a numeric host take lookup's fast path.
  return lookup(std::string(host), "0");
}

std::optional<uint32_t> parseDecimal(std::string_view text) {
  // The digit check rules out a sign, spaces and empty text. from_chars then reports overflow:
  // "4294967296" gives nullopt.
  if (!isDigits(text)) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<uint16_t> parsePort(std::string_view text) {
  std::optional<uint32_t> v = parseDecimal(text);
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

SockAddr withPort(SockAddr addr, uint16_t port) {
  // An address of any other family is returned unchanged.
  if (addr.family() == AF_INET) v4(addr)->sin_port = htons(port);
  if (addr.family() == AF_INET6) v6(addr)->sin6_port = htons(port);
  return addr;
}

bool isWildcard(const SockAddr& addr) {
  if (addr.family() == AF_INET) return v4(addr)->sin_addr.s_addr == INADDR_ANY;
  if (addr.family() == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&v6(addr)->sin6_addr);
  return false;
}

bool isWildcardHost(std::string_view host) {
  if (host.empty()) return true;
  // Only numeric text is tested and no name is looked up, so "localhost" is never a wildcard.
  std::optional<SockAddr> a = parseNumericHost(host);
  return a && isWildcard(*a);
}

SockAddr unmapV4(const SockAddr& addr) {
  // The address is taken from the last four bytes. The port is kept and the IPv6 scope is dropped.
  if (addr.family() != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&v6(addr)->sin6_addr)) {
    return addr;
  }
  SockAddr out;
  v4(out)->sin_family = AF_INET;
  memcpy(&v4(out)->sin_addr, &v6(addr)->sin6_addr.s6_addr[12], 4);
  v4(out)->sin_port = v6(addr)->sin6_port;
  out.len = sizeof(sockaddr_in);
  return out;
}

SockAddr mapV4(const SockAddr& addr) {
  if (addr.family() != AF_INET) return addr;
  SockAddr out;
  v6(out)->sin6_family = AF_INET6;
  v6(out)->sin6_addr.s6_addr[10] = 0xff;
  v6(out)->sin6_addr.s6_addr[11] = 0xff;
  memcpy(&v6(out)->sin6_addr.s6_addr[12], &v4(addr)->sin_addr, 4);
  v6(out)->sin6_port = v4(addr)->sin_port;
  out.len = sizeof(sockaddr_in6);
  return out;
}

}  // namespace ferrylink
