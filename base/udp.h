// UDP sockets, in the two uses the programs make of them: connected to one
// peer (the helper's sockets, with deadline reads) and bound but unconnected
// (the proxy's, non-blocking, answering from the address each datagram came
// to when bound to a wildcard).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/address.h"
#include "base/error.h"
#include "base/fd.h"

namespace ferrylink {

using Clock = std::chrono::steady_clock;

// One datagram received on an unconnected socket.
struct Packet {
  size_t size = 0;         // bytes stored in the buffer
  bool truncated = false;  // it was longer than the buffer
  SockAddr from;           // its source, IPv4 unmapped
  // The local address it was sent to (port 0), IPv4 unmapped; only on a
  // socket bound to a wildcard, else len 0.
  SockAddr to;
};

class UdpConn {
 public:
  UdpConn() = default;
  // Takes over `fd`, a socket already bound to `local`.
  UdpConn(Fd fd, const SockAddr& local);

  // A close-on-exec socket connected to `remote`, from a local port the
  // system chooses. Errors read "dial udp 127.0.0.1:7000: connect: <reason>".
  static Result<UdpConn> Dial(const SockAddr& remote);

  // A close-on-exec, non-blocking socket bound to `addr`. On a wildcard it
  // asks for each datagram's local address, and [::] also takes IPv4.
  // Errors read "listen udp 127.0.0.1:7000: bind: address already in use".
  static Result<UdpConn> Bind(const SockAddr& addr);

  // Connected use.
  //
  // Sends `head` followed by `body` as one datagram, without joining them.
  // Errors read "write udp L->R: <reason>".
  Result<void> Send(std::string_view head, std::string_view body = {}) const;
  // Receives one datagram into `buf`, cut to `cap` bytes, waiting until
  // `deadline` at most. Returns its length. On expiry the error's timeout()
  // is true and its text reads "read udp L->R: i/o timeout"; other errors
  // read "read udp L->R: <reason>". A stop and continue does not restart
  // the wait: only the time left until `deadline` is waited.
  Result<size_t> Receive(char* buf, size_t cap, Clock::time_point deadline) const;

  // Unconnected use.
  //
  // One waiting datagram into `buf`, or nullopt when none is waiting.
  // Errors read "read udp 127.0.0.1:7000: <reason>".
  Result<std::optional<Packet>> ReceiveFrom(char* buf, size_t cap) const;
  // Sends `head` followed by `body` as one datagram to `to`, from the local
  // address `from` when it is set (len > 0) and the socket is on a wildcard.
  // Errors read "write udp 127.0.0.1:7000->127.0.0.1:5000: <reason>".
  Result<void> SendTo(const SockAddr& to, const SockAddr& from, std::string_view head,
                      std::string_view body = {}) const;

  // The bound address, with the port the system chose for port 0.
  const SockAddr& local() const { return local_; }
  // The peer of a connected socket; len 0 otherwise.
  const SockAddr& remote() const { return remote_; }
  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  void Close() { fd_.reset(); }

 private:
  Error opError(const char* op, int err) const;

  Fd fd_;
  SockAddr local_;
  SockAddr remote_;
  bool wildcard_ = false;
};

}  // namespace ferrylink
