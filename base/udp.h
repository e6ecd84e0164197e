// UDP sockets, in the two uses the programs make of them: connected to one
// peer (the helper's sockets, with deadline reads) and bound but unconnected
// (the proxy's, non-blocking, answering from the address each datagram came
// to when bound to a wildcard).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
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

// One buffer of a connected socket's batch receive: ReceiveBatch stores
// the length of the datagram it took into `size`.
struct ReceiveSlot {
  char* buf = nullptr;
  size_t cap = 0;
  size_t size = 0;
};

// One datagram of a connected socket's batch send: `head`, then `body`.
struct SendSlot {
  std::string_view head;
  std::string_view body;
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

  // Connected use, in batches: the relays take every datagram that is
  // already waiting with one call and send them on with one call.
  //
  // Waits for a datagram as Receive does, with the same errors, then takes
  // up to slots.size() datagrams (at most kMaxConnectedBatch) without waiting
  // further: datagram i into slots[i], cut to its cap. Returns how many it
  // took, at least one (none for no slots). An error met after the first
  // datagram is kept by the system and returned by the next call, as a refusal
  // (ECONNREFUSED) is.
  Result<size_t> ReceiveBatch(std::span<ReceiveSlot> slots,
                              Clock::time_point deadline) const;
  // Sends each slot as one datagram, in order. Errors read "write udp L->R:
  // <reason>" for the first datagram that could not be sent; none after it
  // is sent. sendmmsg reports an error only for the first datagram of a
  // call, so a datagram it stopped at starts the next call, which reports
  // a lasting error. A refusal (ECONNREFUSED) is reported by the system
  // only once: when the stopped datagram consumed it, the datagram goes out
  // again, is refused again, and the next send or receive on the socket
  // fails with it.
  Result<void> SendBatch(std::span<const SendSlot> slots) const;
  static constexpr size_t kMaxConnectedBatch = 64;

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
  // Waits until the socket is readable or `deadline` has passed; the
  // error texts are Receive's.
  Result<void> waitReadable(Clock::time_point deadline) const;

  Fd fd_;
  SockAddr local_;
  SockAddr remote_;
  bool wildcard_ = false;
};

}  // namespace ferrylink
