// The few TURN messages (RFC 8656) the proxy benchmark's client needs, with
// no authentication: Allocate, ChannelBind and ChannelData over UDP.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bench/bench_util.h"

namespace ferrylink::bench {

inline constexpr uint32_t kCookie = 0x2112A442;
inline constexpr uint16_t kChannel = 0x4000;

inline void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xff);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v >> 16));
  put16(s, static_cast<uint16_t>(v & 0xffff));
}
inline uint16_t get16(const char* p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

// A STUN request of `type` with a transaction ID made of the session index
// and the step (so a retry repeats it), then the attributes.
inline std::string stunRequest(uint16_t type, uint32_t index, const std::string& attrs) {
  std::string m;
  put16(m, type);
  put16(m, static_cast<uint16_t>(attrs.size()));
  put32(m, kCookie);
  put32(m, index);
  put32(m, type);
  put32(m, 0x62656e63);
  return m + attrs;
}

inline std::string attr(uint16_t type, const std::string& value) {
  std::string a;
  put16(a, type);
  put16(a, static_cast<uint16_t>(value.size()));
  return a + value + std::string((4 - value.size() % 4) % 4, '\0');
}

inline std::string xorAddress(const sockaddr_in& a) {
  std::string v;
  put16(v, 1);  // IPv4
  put16(v, static_cast<uint16_t>(ntohs(a.sin_port) ^ (kCookie >> 16)));
  put32(v, ntohl(a.sin_addr.s_addr) ^ kCookie);
  return v;
}

// The XOR-RELAYED-ADDRESS of an Allocate success response; false otherwise.
inline bool relayedAddress(std::string_view m, sockaddr_in* out) {
  if (m.size() < 20 || get16(m.data()) != 0x0103) return false;
  for (size_t at = 20; at + 4 <= m.size();) {
    uint16_t type = get16(m.data() + at), len = get16(m.data() + at + 2);
    if (type == 0x0016 && len >= 8 && at + 12 <= m.size()) {
      const char* v = m.data() + at + 4;
      *out = loopback(static_cast<uint16_t>(get16(v + 2) ^ (kCookie >> 16)));
      uint32_t ip = (static_cast<uint32_t>(get16(v + 4)) << 16 | get16(v + 6)) ^ kCookie;
      out->sin_addr.s_addr = htonl(ip);
      return true;
    }
    at += 4 + len + (4 - len % 4) % 4;
  }
  return false;
}

}  // namespace ferrylink::bench
