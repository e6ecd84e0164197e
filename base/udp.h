// Connected UDP sockets: bound to an ephemeral local port and connected to
// one peer, so they only send to and receive from that peer.
#pragma once

#include <chrono>
#include <string_view>

#include "base/address.h"
#include "base/error.h"
#include "base/fd.h"

namespace ferrylink {

using Clock = std::chrono::steady_clock;

class UdpConn {
 public:
  UdpConn() = default;

  // Opens a close-on-exec socket connected to `remote`. Errors read
  // "dial udp 127.0.0.1:7000: <reason>".
  static Result<UdpConn> Dial(const SockAddr& remote);

  // Sends one datagram. Errors read "write udp L->R: <reason>".
  Result<void> Send(std::string_view data) const;
  // Sends `head` followed by `body` as one datagram, without joining them.
  Result<void> Send(std::string_view head, std::string_view body) const;

  // Receives one datagram into `buf`, cut to `cap` bytes, waiting until
  // `deadline` at most. Returns its length. On expiry the error's timeout()
  // is true and its text reads "read udp L->R: i/o timeout"; other errors
  // read "read udp L->R: <reason>". A stop and continue does not restart
  // the wait: only the time left until `deadline` is waited.
  Result<size_t> Receive(char* buf, size_t cap, Clock::time_point deadline) const;

  const SockAddr& local() const { return local_; }
  const SockAddr& remote() const { return remote_; }
  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  void Close() { fd_.reset(); }

 private:
  Error opError(const char* op, int err) const;

  Fd fd_;
  SockAddr local_;
  SockAddr remote_;
};

}  // namespace ferrylink
