// The loop choice, in C++ and as the classic BPF program the kernel runs.
#include "proxy/steer.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace ferrylink {
namespace {

uint32_t word(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         uint32_t{p[3]};
}

uint32_t fold(uint32_t h) { return h ^ (h >> 16); }

constexpr uint32_t kNet = static_cast<uint32_t>(SKF_NET_OFF);

sock_filter ins(uint16_t code, uint32_t k, uint8_t jt = 0, uint8_t jf = 0) {
  return sock_filter{code, jt, jf, k};
}

}  // namespace

size_t loopOf(const SockAddr& from, size_t loops) {
  if (loops <= 1) return 0;
  const SockAddr a = unmapV4(from);
  uint32_t h = a.port();
  std::span<const uint8_t> ip = a.ip();
  for (size_t i = 0; i + 4 <= ip.size(); i += 4) h ^= word(&ip[i]);
  return fold(h) % loops;
}

Result<void> attachSteering(int fd, size_t loops) {
  // Offsets from the network header: the program sees the datagram past its
  // UDP header, and a dual-stack socket gets IPv4 datagrams with an IPv4
  // header. M[0] holds the address words XORed so far. IPv6 extension
  // headers are not followed: such a datagram's port is read from the wrong
  // place, and it goes to the loop of that reading.
  const auto k = static_cast<uint32_t>(loops);
  sock_filter prog[] = {
      /* 0 */ ins(BPF_LD | BPF_B | BPF_ABS, kNet),  // version and IHL
      /* 1 */ ins(BPF_ALU | BPF_RSH | BPF_K, 4),
      /* 2 */ ins(BPF_JMP | BPF_JEQ | BPF_K, 4, 0, 5),  // IPv4: 3, else 8
      // IPv4: the source address at 12, the port past the IHL words.
      /* 3 */ ins(BPF_LD | BPF_W | BPF_ABS, kNet + 12),
      /* 4 */ ins(BPF_ST, 0),
      /* 5 */ ins(BPF_LDX | BPF_B | BPF_MSH, kNet),
      /* 6 */ ins(BPF_LD | BPF_H | BPF_IND, kNet),
      /* 7 */ ins(BPF_JMP | BPF_JA, 13),                 // to 21
      /* 8 */ ins(BPF_JMP | BPF_JEQ | BPF_K, 6, 0, 19),  // IPv6: 9, else 28
      // IPv6: the source address at 8 to 23, the port at 40.
      /* 9 */ ins(BPF_LD | BPF_W | BPF_ABS, kNet + 8),
      /* 10 */ ins(BPF_MISC | BPF_TAX, 0),
      /* 11 */ ins(BPF_LD | BPF_W | BPF_ABS, kNet + 12),
      /* 12 */ ins(BPF_ALU | BPF_XOR | BPF_X, 0),
      /* 13 */ ins(BPF_MISC | BPF_TAX, 0),
      /* 14 */ ins(BPF_LD | BPF_W | BPF_ABS, kNet + 16),
      /* 15 */ ins(BPF_ALU | BPF_XOR | BPF_X, 0),
      /* 16 */ ins(BPF_MISC | BPF_TAX, 0),
      /* 17 */ ins(BPF_LD | BPF_W | BPF_ABS, kNet + 20),
      /* 18 */ ins(BPF_ALU | BPF_XOR | BPF_X, 0),
      /* 19 */ ins(BPF_ST, 0),
      /* 20 */ ins(BPF_LD | BPF_H | BPF_ABS, kNet + 40),
      // Both: the port in A, the address in M[0].
      /* 21 */ ins(BPF_LDX | BPF_MEM, 0),
      /* 22 */ ins(BPF_ALU | BPF_XOR | BPF_X, 0),
      /* 23 */ ins(BPF_MISC | BPF_TAX, 0),
      /* 24 */ ins(BPF_ALU | BPF_RSH | BPF_K, 16),
      /* 25 */ ins(BPF_ALU | BPF_XOR | BPF_X, 0),
      /* 26 */ ins(BPF_ALU | BPF_MOD | BPF_K, k),
      /* 27 */ ins(BPF_RET | BPF_A, 0),
      /* 28 */ ins(BPF_RET | BPF_K, 0),  // neither: the first loop
  };
  sock_fprog fprog{static_cast<unsigned short>(sizeof prog / sizeof prog[0]),
                   prog};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog,
                 sizeof fprog) != 0) {
    return Error("setsockopt SO_ATTACH_REUSEPORT_CBPF: " + errnoText(errno));
  }
  return {};
}

}  // namespace ferrylink
