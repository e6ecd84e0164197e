// Connected UDP sockets with deadline reads.
#include "base/udp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace ferrylink {

Result<UdpConn> UdpConn::Dial(const SockAddr& remote) {
  auto fail = [&](const char* step, int err) {
    return Error("dial udp " + formatAddr(remote) + ": " + step + errnoText(err));
  };
  UdpConn c;
  c.remote_ = remote;
  c.fd_.reset(::socket(remote.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!c.fd_.valid()) return fail("socket: ", errno);
  if (retryEintr([&] { return ::connect(c.fd_.get(), remote.get(), remote.len); }) != 0) {
    return fail("connect: ", errno);
  }
  c.local_.len = sizeof c.local_.storage;
  if (::getsockname(c.fd_.get(), c.local_.get(), &c.local_.len) != 0) {
    return fail("getsockname: ", errno);
  }
  return c;
}

Error UdpConn::opError(const char* op, int err) const {
  return Error(std::string(op) + " udp " + formatAddr(local_) + "->" +
               formatAddr(remote_) + ": " + errnoText(err));
}

Result<void> UdpConn::Send(std::string_view data) const {
  return Send(data, {});
}

Result<void> UdpConn::Send(std::string_view head, std::string_view body) const {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  if (retryEintr([&] { return ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL); }) < 0) {
    return opError("write", errno);
  }
  return {};
}

Result<size_t> UdpConn::Receive(char* buf, size_t cap,
                                Clock::time_point deadline) const {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return Error("read udp " + formatAddr(local_) + "->" + formatAddr(remote_) +
                       ": i/o timeout",
                   /*timeout=*/true);
    }
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) return opError("read", errno);
    if (ready <= 0) continue;  // interrupted or expired: the top decides
    ssize_t n = ::recv(fd_.get(), buf, cap, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return opError("read", errno);
  }
}

}  // namespace ferrylink
