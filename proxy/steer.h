// Which of the proxy's event loops a helper's datagrams go to: one function
// of the source address and port, computed in the kernel by a classic BPF
// program on the loops' shared listening port, and here for the sessions
// taken up again after a restart.
#pragma once

#include <cstddef>

#include "base/address.h"
#include "base/error.h"

namespace ferrylink {

// The loop, of `loops`, that owns a helper at `from`: the source address's
// 32-bit words (an IPv4 address, IPv4-mapped or not, is one word) XORed
// together and with the port, folded (h ^ h >> 16), modulo `loops`. The
// kernel's program computes the same from the datagram's IPv4 or IPv6
// header.
size_t loopOf(const SockAddr& from, size_t loops);

// Attaches the program that sends each datagram to the socket of index
// loopOf(source, loops) in the SO_REUSEPORT group of `fd` (sockets are
// numbered in the order they were bound). Errors read "setsockopt
// SO_ATTACH_REUSEPORT_CBPF: <reason>".
Result<void> attachSteering(int fd, size_t loops);

}  // namespace ferrylink
