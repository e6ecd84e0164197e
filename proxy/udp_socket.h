// Unconnected, non-blocking UDP sockets for the proxy server: they receive
// from and send to anyone, and, bound to a wildcard, reply from the address
// each datagram came to.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/address.h"
#include "base/error.h"
#include "base/fd.h"

namespace ferrylink {

// The port of an address, changed.
SockAddr withPort(SockAddr addr, uint16_t port);
// True for 0.0.0.0 and [::].
bool isWildcard(const SockAddr& addr);
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it
// stands for; any other address unchanged. A dual-stack socket reports IPv4
// peers that way, and the proxy keeps every address in this one form.
SockAddr unmapV4(const SockAddr& addr);

// One received datagram.
struct Packet {
  size_t size = 0;         // bytes stored in the buffer
  bool truncated = false;  // it was longer than the buffer
  SockAddr from;           // its source, IPv4 unmapped
  // The local address it was sent to (port 0), IPv4 unmapped; only on a
  // socket bound to a wildcard, else len 0.
  SockAddr to;
};

class UdpSocket {
 public:
  UdpSocket() = default;
  // Takes over `fd`, a socket already bound to `local`.
  UdpSocket(Fd fd, const SockAddr& local);

  // A close-on-exec, non-blocking socket bound to `addr`. On a wildcard it
  // asks for each datagram's local address, and [::] also takes IPv4.
  // Errors read "listen udp 127.0.0.1:7000: bind: address already in use".
  static Result<UdpSocket> Bind(const SockAddr& addr);

  // One waiting datagram into `buf`, or nullopt when none is waiting.
  // Errors read "read udp 127.0.0.1:7000: <reason>".
  Result<std::optional<Packet>> Receive(char* buf, size_t cap) const;

  // Sends `head` followed by `body` as one datagram to `to`, from the local
  // address `from` when it is set (len > 0) and the socket is on a wildcard.
  // Errors read "write udp 127.0.0.1:7000->127.0.0.1:5000: <reason>".
  Result<void> Send(const SockAddr& to, const SockAddr& from,
                    std::string_view head, std::string_view body) const;

  // The bound address, with the port the system chose for port 0.
  const SockAddr& local() const { return local_; }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  SockAddr local_;
  bool wildcard_ = false;
};

}  // namespace ferrylink
