// UDP sockets, in the two uses the programs make of them: connected to one
// peer (the helper's sockets, with deadline reads) and bound but unconnected
// (the proxy's, non-blocking, answering from the address each datagram came
// to when bound to a wildcard); both read and write in batches, with the
// one batch API.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"

namespace ferrylink {

// One datagram received on an unconnected socket.
struct Packet {
  size_t size = 0;         // bytes stored in the buffer
  bool truncated = false;  // it was longer than the buffer
  SockAddr from;           // its source, IPv4 unmapped
  // The local address it was sent to (port 0), IPv4 unmapped; only on a
  // socket bound to a wildcard, else len 0.
  SockAddr to;
  // How many datagrams the kernel has dropped on this socket for want of
  // buffer room, as of this one (a running count that wraps at 2^32); 0
  // until the first drop. Only on sockets made by Bind.
  uint32_t drops = 0;
};

// Room for one datagram's control messages; defined in udp.cc.
struct ControlBuffer;

// False once a socket made by Bind could not ask for drop counts, on a
// system without SO_RXQ_OVFL (ENOPROTOOPT, as under qemu-user): then every
// Packet::drops stays 0.
bool kernelDropsCounted();

// Room for up to `count` datagrams of up to `cap` bytes each, read with one
// system call by UdpConn::ReceiveMany; made once and reused.
class ReceiveBatch {
 public:
  ReceiveBatch(size_t count, size_t cap);
  ~ReceiveBatch();
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  size_t capacity() const { return packets_.size(); }
  // Datagram `i` of the last ReceiveMany, and its bytes (a view into the
  // batch, valid until the next call).
  const Packet& packet(size_t i) const { return packets_[i]; }
  std::string_view data(size_t i) const {
    return std::string_view(&bufs_[i * cap_], packets_[i].size);
  }

 private:
  friend class UdpConn;
  size_t cap_;
  // Left as the allocator gives it: a page of it is touched, and costs
  // memory, only once a datagram that long has come.
  std::unique_ptr<char[]> bufs_;
  std::vector<ControlBuffer> control_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
  std::vector<Packet> packets_;
};

// Up to `count` datagrams, queued to be sent with one system call by
// UdpConn::SendMany; made once and reused. A datagram queued with Add holds
// a copy of its bytes (up to `cap`), so the caller's buffers may change;
// one queued with AddView refers to the caller's bytes.
class SendBatch {
 public:
  SendBatch(size_t count, size_t cap);
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Queues `head`, `body` then `tail` as one datagram to `to`, from the
  // local address `from` as UdpConn::SendTo takes it; on a connected socket
  // both are left empty (len 0). `tag` is the caller's, to tell datagrams
  // apart afterwards. False, and nothing queued, when the batch is full or
  // the datagram is longer than `cap`.
  bool Add(const SockAddr& to, const SockAddr& from, std::string_view head,
           std::string_view body = {}, std::string_view tail = {},
           int tag = 0);
  // The same without a copy: all three must stay as they are until
  // SendMany has sent them. False when the batch is full.
  bool AddView(const SockAddr& to, const SockAddr& from, std::string_view head,
               std::string_view body = {}, std::string_view tail = {},
               int tag = 0);
  size_t size() const { return size_; }
  bool full() const { return size_ == to_.size(); }
  int tag(size_t i) const { return tags_[i]; }

 private:
  friend class UdpConn;
  size_t cap_;
  size_t size_ = 0;
  std::unique_ptr<char[]> bufs_;  // not cleared: see ReceiveBatch
  std::vector<std::string_view> heads_;
  std::vector<std::string_view> bodies_;
  std::vector<std::string_view> tails_;
  std::vector<SockAddr> to_;
  std::vector<SockAddr> dest_;
  std::vector<SockAddr> from_;
  std::vector<int> tags_;
  std::vector<ControlBuffer> control_;
  std::vector<iovec> iov_;  // three a datagram: head, body and tail
  std::vector<mmsghdr> msgs_;
};

// Socket buffer sizes in bytes, as the kernel reports them (Linux grants
// twice the size asked for, the extra half for its own bookkeeping).
struct BufferSizes {
  int receive = 0;
  int send = 0;
  // Whether they were forced past the system's limits (CAP_NET_ADMIN).
  bool forced = false;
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
  // With `share_port` (SO_REUSEPORT), other sockets of this user may bind
  // the same address and share its datagrams.
  // Errors read "listen udp 127.0.0.1:7000: bind: address already in use".
  static Result<UdpConn> Bind(const SockAddr& addr, bool share_port = false);

  // Takes over a UDP socket that another process bound and handed down
  // (a service manager holding the port across restarts): makes it
  // non-blocking and close-on-exec and asks for what Bind asks. Errors read
  // "socket passed in (descriptor 3): not a UDP socket".
  static Result<UdpConn> Adopt(Fd fd);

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
  Result<size_t> Receive(char* buf, size_t cap, SteadyTime deadline) const;

  // Unconnected use.
  //
  // Sends `head` followed by `body` as one datagram to `to`, from the local
  // address `from` when it is set (len > 0) and the socket is on a wildcard.
  // Errors read "write udp 127.0.0.1:7000->127.0.0.1:5000: <reason>".
  Result<void> SendTo(const SockAddr& to, const SockAddr& from, std::string_view head,
                      std::string_view body = {}) const;
  // Both uses, in batches: the relays and the proxy's loops take every
  // datagram that is already waiting with one call and send them on with
  // one call.
  //
  // Up to `max` waiting datagrams into `batch` with one recvmmsg; returns
  // how many, 0 when none is waiting. A datagram longer than the batch's
  // `cap` is cut and marked truncated. Errors read "read udp
  // 127.0.0.1:7000: <reason>" (with "->R" on a connected socket).
  Result<size_t> ReceiveMany(ReceiveBatch& batch, size_t max) const;
  // The same, but first waits for a datagram as Receive does, with the same
  // errors, and returns at least one (none for `max` 0). An error met after
  // the first datagram is kept by the system and returned by the next call,
  // as a refusal (ECONNREFUSED) is.
  Result<size_t> ReceiveMany(ReceiveBatch& batch, size_t max,
                             SteadyTime deadline) const;
  // Sends every datagram queued in `batch`, in order, with as few sendmmsg
  // calls as it takes, and empties it. A datagram the system refuses is
  // skipped and the rest still go: `failed` hears of each one refused, by
  // its index in the batch, with an error reading as SendTo's ("write udp
  // L->R: <reason>" on a connected socket). sendmmsg reports an error only
  // for the first datagram of a call, so a datagram it stopped at starts
  // the next call, which reports a lasting error. A refusal (ECONNREFUSED)
  // is reported by the system only once: when the stopped datagram
  // consumed it, the datagram goes out again, is refused again, and the
  // next send or receive on the socket fails with it.
  template <typename Failed>
  void SendMany(SendBatch& batch, Failed failed) const {
    PrepareBatch(batch);
    for (size_t i = 0; i < batch.size_;) {
      int err = 0;
      i += SendSome(batch, i, &err);
      if (err == 0) continue;
      failed(i, batch.to_[i].len > 0 ? sendError(batch.to_[i], err)
                                     : opError("write", err));
      ++i;
    }
    batch.size_ = 0;
  }

  // Asks for `receive` and `send` bytes of socket buffer (0 leaves that one
  // as it is): with SO_RCVBUFFORCE and SO_SNDBUFFORCE, past the system's
  // limits, where the process may (CAP_NET_ADMIN), else with SO_RCVBUF and
  // SO_SNDBUF, which net.core.rmem_max and net.core.wmem_max cap. Returns
  // what the kernel granted. Errors read "setsockopt SO_RCVBUF: <reason>".
  Result<BufferSizes> SetBuffers(int receive, int send) const;
  // Asks for the same sizes as SetBuffers, one system call each and none
  // to read the grant back: the way `forced` says an earlier SetBuffers on
  // a like socket succeeded. For the many sockets that all get the same.
  Result<void> AskBuffers(int receive, int send, bool forced) const;

  // The bound address, with the port the system chose for port 0.
  const SockAddr& local() const { return local_; }
  // The peer of a connected socket; len 0 otherwise.
  const SockAddr& remote() const { return remote_; }
  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  void Close() { fd_.reset(); }

 private:
  Error opError(const char* op, int err) const;
  Error sendError(const SockAddr& to, int err) const;
  // SendMany's steps: fill in the system call's records, and send from
  // `first` on, returning how many went; `*err` is set when the next one
  // was refused.
  void PrepareBatch(SendBatch& batch) const;
  size_t SendSome(SendBatch& batch, size_t first, int* err) const;
  // Waits until the socket is readable or `deadline` has passed; the
  // error texts are Receive's.
  Result<void> waitReadable(SteadyTime deadline) const;

  Fd fd_;
  SockAddr local_;
  SockAddr remote_;
  bool wildcard_ = false;
};

}  // namespace ferrylink
