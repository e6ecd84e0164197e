// UDP sockets: one set of system calls and error texts for the connected
// and the unconnected use.
#include "base/udp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <utility>

namespace ferrylink {
namespace {

// A local address read from a packet-info message (port 0).
SockAddr fromV4(in_addr ip) {
  SockAddr out;
  out.storage.v4.sin_family = AF_INET;
  out.storage.v4.sin_addr = ip;
  out.len = sizeof(sockaddr_in);
  return out;
}

SockAddr fromV6(const in6_addr& ip, uint32_t scope) {
  SockAddr out;
  out.storage.v6.sin6_family = AF_INET6;
  out.storage.v6.sin6_addr = ip;
  out.storage.v6.sin6_scope_id = scope;
  out.len = sizeof(sockaddr_in6);
  return out;
}

// What a received datagram's control messages tell: the local address it
// came to (from its packet-info message, on a wildcard) and the socket's
// drop count.
void readControl(msghdr& msg, bool wildcard, Packet* p) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      memcpy(&p->drops, CMSG_DATA(c), sizeof p->drops);
    } else if (wildcard && c->cmsg_level == IPPROTO_IP &&
               c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      memcpy(&info, CMSG_DATA(c), sizeof info);
      p->to = fromV4(info.ipi_addr);
    } else if (wildcard && c->cmsg_level == IPPROTO_IPV6 &&
               c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      memcpy(&info, CMSG_DATA(c), sizeof info);
      // The interface matters only where the address needs one to be valid.
      uint32_t scope =
          IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr) ? info.ipi6_ifindex : 0;
      p->to = unmapV4(fromV6(info.ipi6_addr, scope));
    }
  }
}

// Enough room for either packet-info message and the drop count.
constexpr size_t kControlSize =
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint32_t));

// The rest of a Packet once `msg` brought `n` bytes.
void finishPacket(msghdr& msg, size_t n, bool wildcard, Packet* p) {
  p->from.len = msg.msg_namelen;
  p->from = unmapV4(p->from);
  p->size = n;
  p->truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  p->to = SockAddr();
  p->drops = 0;
  readControl(msg, wildcard, p);
}

// Writes one control message holding `info` at the start of `control`
// and returns its length.
template <typename Info>
size_t putControl(char* control, int level, int type, const Info& info) {
  msghdr msg{};
  msg.msg_control = control;
  msg.msg_controllen = kControlSize;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof info);
  memcpy(CMSG_DATA(c), &info, sizeof info);
  return CMSG_SPACE(sizeof info);
}

// Fills `control` with the message that makes a `family` socket send from
// `from`, and returns its length.
size_t sourceControl(int family, const SockAddr& from, char* control) {
  if (family == AF_INET) {
    if (from.family() != AF_INET) return 0;
    in_pktinfo info{};
    info.ipi_spec_dst = from.storage.v4.sin_addr;
    return putControl(control, IPPROTO_IP, IP_PKTINFO, info);
  }
  in6_pktinfo info{};
  if (from.family() == AF_INET) {
    info.ipi6_addr = mapV4(from).storage.v6.sin6_addr;
  } else {
    info.ipi6_addr = from.storage.v6.sin6_addr;
    info.ipi6_ifindex = from.storage.v6.sin6_scope_id;
  }
  return putControl(control, IPPROTO_IPV6, IPV6_PKTINFO, info);
}

// A close-on-exec socket of `family`, and the address it ends up bound to
// after `setup` (connect or bind) succeeded: `bound` where the caller knows
// it, else as the system tells. `fail` builds the error text.
template <typename Setup, typename Fail>
Result<UdpConn> openSocket(int family, int extra_flags, Setup setup, Fail fail,
                           const SockAddr* bound = nullptr) {
  Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | extra_flags, IPPROTO_UDP));
  if (!fd.valid()) return fail("socket: ", errno);
  if (Result<void> r = setup(fd.get()); !r) return r.error();
  if (bound != nullptr) return UdpConn(std::move(fd), *bound);
  SockAddr local;
  local.len = sizeof local.storage;
  if (::getsockname(fd.get(), local.get(), &local.len) != 0) {
    return fail("getsockname: ", errno);
  }
  return UdpConn(std::move(fd), local);
}

// sendmsg of `head` and `body` as one datagram, with an optional
// destination and control message; errno is left as the call set it.
bool sendParts(int fd, const SockAddr* to, void* control, size_t control_len,
               std::string_view head, std::string_view body) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  if (to != nullptr) {
    msg.msg_name = const_cast<sockaddr*>(to->get());
    msg.msg_namelen = to->len;
  }
  msg.msg_iov = iov;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  msg.msg_control = control_len > 0 ? control : nullptr;
  msg.msg_controllen = control_len;
  return retryEintr([&] { return ::sendmsg(fd, &msg, MSG_NOSIGNAL); }) >= 0;
}

// Set once a socket could not ask for drop counts.
std::atomic<bool> drops_uncounted{false};

// What a listening socket asks of the system, before or after its bind:
// kernel drop counts (a full receive buffer is otherwise seen nowhere) and,
// on a wildcard, each datagram's local address. Returns the failing step.
// A kernel (or an emulator such as qemu-user) without SO_RXQ_OVFL costs
// only the drop count.
const char* askForAncillary(int fd, const SockAddr& addr) {
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0) {
    if (errno != ENOPROTOOPT) return "setsockopt: ";
    drops_uncounted.store(true, std::memory_order_relaxed);
  }
  if (!isWildcard(addr)) return nullptr;
  bool ok = addr.family() == AF_INET
                ? setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0
                : setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0;
  return ok ? nullptr : "setsockopt: ";
}

struct BufferAsk {
  int value;
  int force;
  int plain;
  const char* name;
};

Error bufferError(const char* call, const BufferAsk& a) {
  return Error(std::string(call) + " " + a.name + ": " + errnoText(errno));
}

std::array<BufferAsk, 2> bufferAsks(int receive, int send) {
  return {BufferAsk{receive, SO_RCVBUFFORCE, SO_RCVBUF, "SO_RCVBUF"},
          BufferAsk{send, SO_SNDBUFFORCE, SO_SNDBUF, "SO_SNDBUF"}};
}

}  // namespace

bool kernelDropsCounted() {
  return !drops_uncounted.load(std::memory_order_relaxed);
}

UdpConn::UdpConn(Fd fd, const SockAddr& local)
    : fd_(std::move(fd)), local_(local), wildcard_(isWildcard(local)) {}

Result<UdpConn> UdpConn::Dial(const SockAddr& remote) {
  auto fail = [&](const char* step, int err) {
    return Error(
        "dial udp " + formatAddr(remote) + ": " + step + errnoText(err), err);
  };
  auto connect = [&](int fd) -> Result<void> {
    if (retryEintr([&] { return ::connect(fd, remote.get(), remote.len); }) != 0) {
      return fail("connect: ", errno);
    }
    return {};
  };
  Result<UdpConn> c = openSocket(remote.family(), 0, connect, fail);
  if (c) c->remote_ = remote;
  return c;
}

Result<UdpConn> UdpConn::Bind(const SockAddr& addr, bool share_port) {
  auto fail = [&](const char* step, int err) {
    return Error(
        "listen udp " + formatAddr(addr) + ": " + step + errnoText(err), err);
  };
  auto bind = [&](int fd) -> Result<void> {
    int on = 1, off = 0;
    if (const char* step = askForAncillary(fd, addr)) return fail(step, errno);
    if (addr.family() == AF_INET6 && isWildcard(addr) &&
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return fail("setsockopt: ", errno);
    }
    if (share_port &&
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      return fail("setsockopt SO_REUSEPORT: ", errno);
    }
    if (::bind(fd, addr.get(), addr.len) != 0) return fail("bind: ", errno);
    return {};
  };
  // Bound to a port of its own choosing, the socket is where it was asked
  // to be; only for port 0 does the system say which.
  return openSocket(addr.family(), SOCK_NONBLOCK, bind, fail,
                    addr.port() != 0 ? &addr : nullptr);
}

Result<UdpConn> UdpConn::Adopt(Fd fd) {
  auto fail = [&](const std::string& what) {
    return Error("socket passed in (descriptor " + std::to_string(fd.get()) + "): " + what);
  };
  int type = 0, protocol = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    return fail(errnoText(errno));
  }
  len = sizeof protocol;
  if (type != SOCK_DGRAM ||
      getsockopt(fd.get(), SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 ||
      protocol != IPPROTO_UDP) {
    return fail("not a UDP socket");
  }
  SockAddr local;
  local.len = sizeof local.storage;
  if (::getsockname(fd.get(), local.get(), &local.len) != 0) {
    return fail("getsockname: " + errnoText(errno));
  }
  if (local.family() != AF_INET && local.family() != AF_INET6) {
    return fail("not an IPv4 or IPv6 socket");
  }
  if (local.port() == 0) return fail("not bound to a port");
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
      fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return fail("fcntl: " + errnoText(errno));
  }
  if (const char* step = askForAncillary(fd.get(), local)) {
    return fail(std::string(step) + errnoText(errno));
  }
  return UdpConn(std::move(fd), local);
}

Error UdpConn::opError(const char* op, int err) const {
  std::string peer = remote_.len > 0 ? "->" + formatAddr(remote_) : "";
  return Error(std::string(op) + " udp " + formatAddr(local_) + peer + ": " +
                   errnoText(err),
               err);
}

Result<void> UdpConn::Send(std::string_view head, std::string_view body) const {
  if (!sendParts(fd_.get(), nullptr, nullptr, 0, head, body)) return opError("write", errno);
  return {};
}

Result<void> UdpConn::waitReadable(SteadyTime deadline) const {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - SteadyTime::clock::now());
    if (left.count() <= 0) {
      return Error("read udp " + formatAddr(local_) + "->" +
                       formatAddr(remote_) + ": i/o timeout",
                   ETIMEDOUT);
    }
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) return opError("read", errno);
    if (ready > 0) return {};
    // Interrupted or expired: the top decides.
  }
}

Result<size_t> UdpConn::Receive(char* buf, size_t cap,
                                SteadyTime deadline) const {
  for (;;) {
    if (Result<void> w = waitReadable(deadline); !w) return w.error();
    ssize_t n = ::recv(fd_.get(), buf, cap, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return opError("read", errno);
  }
}

Result<void> UdpConn::SendTo(const SockAddr& to, const SockAddr& from, std::string_view head,
                             std::string_view body) const {
  SockAddr dest = local_.family() == AF_INET6 ? mapV4(to) : to;
  alignas(cmsghdr) char control[kControlSize] = {};
  size_t control_len = 0;
  if (wildcard_ && from.len > 0) control_len = sourceControl(local_.family(), from, control);
  if (!sendParts(fd_.get(), &dest, control, control_len, head, body)) {
    return sendError(to, errno);
  }
  return {};
}

Error UdpConn::sendError(const SockAddr& to, int err) const {
  return Error("write udp " + formatAddr(local_) + "->" + formatAddr(to) +
                   ": " + errnoText(err),
               err);
}

struct ControlBuffer {
  alignas(cmsghdr) char bytes[kControlSize];
};

ReceiveBatch::ReceiveBatch(size_t count, size_t cap)
    : cap_(cap),
      bufs_(std::make_unique_for_overwrite<char[]>(count * cap)),
      control_(count),
      iov_(count),
      msgs_(count),
      packets_(count) {}

ReceiveBatch::~ReceiveBatch() = default;

Result<size_t> UdpConn::ReceiveMany(ReceiveBatch& b, size_t max) const {
  const size_t n = std::min(max, b.capacity());
  for (size_t i = 0; i < n; ++i) {
    b.iov_[i] = {&b.bufs_[i * b.cap_], b.cap_};
    msghdr& m = b.msgs_[i].msg_hdr;
    m = msghdr{};
    m.msg_name = b.packets_[i].from.get();
    m.msg_namelen = sizeof b.packets_[i].from.storage;
    m.msg_iov = &b.iov_[i];
    m.msg_iovlen = 1;
    m.msg_control = b.control_[i].bytes;
    m.msg_controllen = kControlSize;
  }
  int got = retryEintr([&] {
    return ::recvmmsg(fd_.get(), b.msgs_.data(), static_cast<unsigned>(n),
                      MSG_DONTWAIT, nullptr);
  });
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return opError("read", errno);
  }
  for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
    finishPacket(b.msgs_[i].msg_hdr, b.msgs_[i].msg_len, wildcard_,
                 &b.packets_[i]);
  }
  return static_cast<size_t>(got);
}

Result<size_t> UdpConn::ReceiveMany(ReceiveBatch& b, size_t max,
                                    SteadyTime deadline) const {
  if (std::min(max, b.capacity()) == 0) return size_t{0};
  for (;;) {
    if (Result<void> w = waitReadable(deadline); !w) return w.error();
    Result<size_t> got = ReceiveMany(b, max);
    if (!got || *got > 0) return got;
    // Taken meanwhile, or readable for an error already reported: wait on.
  }
}

SendBatch::SendBatch(size_t count, size_t cap)
    : cap_(cap),
      bufs_(std::make_unique_for_overwrite<char[]>(count * cap)),
      heads_(count),
      bodies_(count),
      tails_(count),
      to_(count),
      dest_(count),
      from_(count),
      tags_(count),
      control_(count),
      iov_(3 * count),
      msgs_(count) {}

SendBatch::~SendBatch() = default;

bool SendBatch::Add(const SockAddr& to, const SockAddr& from,
                    std::string_view head, std::string_view body,
                    std::string_view tail, int tag) {
  const size_t n = head.size() + body.size() + tail.size();
  if (full() || n > cap_) return false;
  char* at = &bufs_[size_ * cap_];
  memcpy(at, head.data(), head.size());
  if (!body.empty()) memcpy(at + head.size(), body.data(), body.size());
  if (!tail.empty())
    memcpy(at + head.size() + body.size(), tail.data(), tail.size());
  return AddView(to, from, std::string_view(at, n), {}, {}, tag);
}

bool SendBatch::AddView(const SockAddr& to, const SockAddr& from,
                        std::string_view head, std::string_view body,
                        std::string_view tail, int tag) {
  if (full()) return false;
  heads_[size_] = head;
  bodies_[size_] = body;
  tails_[size_] = tail;
  to_[size_] = to;
  from_[size_] = from;
  tags_[size_] = tag;
  ++size_;
  return true;
}

void UdpConn::PrepareBatch(SendBatch& b) const {
  for (size_t i = 0; i < b.size_; ++i) {
    // Empty parts are left out.
    iovec* iov = &b.iov_[3 * i];
    size_t parts = 0;
    for (std::string_view part : {b.heads_[i], b.bodies_[i], b.tails_[i]}) {
      if (parts == 0 || !part.empty()) {
        iov[parts++] = {const_cast<char*>(part.data()), part.size()};
      }
    }
    msghdr& m = b.msgs_[i].msg_hdr;
    m = msghdr{};
    // Kept as given for error texts; a dual-stack socket takes IPv4 in its
    // mapped form. A connected socket's datagrams have no destination.
    if (b.to_[i].len > 0) {
      b.dest_[i] = local_.family() == AF_INET6 ? mapV4(b.to_[i]) : b.to_[i];
      m.msg_name = b.dest_[i].get();
      m.msg_namelen = b.dest_[i].len;
    }
    m.msg_iov = iov;
    m.msg_iovlen = parts;
    size_t control_len = 0;
    if (wildcard_ && b.from_[i].len > 0) {
      control_len =
          sourceControl(local_.family(), b.from_[i], b.control_[i].bytes);
    }
    m.msg_control = control_len > 0 ? b.control_[i].bytes : nullptr;
    m.msg_controllen = control_len;
  }
}

size_t UdpConn::SendSome(SendBatch& b, size_t first, int* err) const {
  *err = 0;
  int sent = retryEintr([&] {
    return ::sendmmsg(fd_.get(), &b.msgs_[first],
                      static_cast<unsigned>(b.size_ - first), MSG_NOSIGNAL);
  });
  if (sent < 0) {
    *err = errno;
    return 0;
  }
  return static_cast<size_t>(sent);
}

Result<BufferSizes> UdpConn::SetBuffers(int receive, int send) const {
  BufferSizes out;
  out.forced = true;
  int* granted[] = {&out.receive, &out.send};
  const std::array<BufferAsk, 2> asks = bufferAsks(receive, send);
  for (size_t i = 0; i < asks.size(); ++i) {
    const BufferAsk& a = asks[i];
    if (a.value > 0 && setsockopt(fd_.get(), SOL_SOCKET, a.force, &a.value,
                                  sizeof a.value) != 0) {
      // Without CAP_NET_ADMIN: as much as the system's limit allows.
      if (errno != EPERM || setsockopt(fd_.get(), SOL_SOCKET, a.plain, &a.value,
                                       sizeof a.value) != 0) {
        return bufferError("setsockopt", a);
      }
      out.forced = false;
    }
    socklen_t len = sizeof *granted[i];
    if (getsockopt(fd_.get(), SOL_SOCKET, a.plain, granted[i], &len) != 0) {
      return bufferError("getsockopt", a);
    }
  }
  return out;
}

Result<void> UdpConn::AskBuffers(int receive, int send, bool forced) const {
  for (const BufferAsk& a : bufferAsks(receive, send)) {
    if (a.value > 0 && setsockopt(fd_.get(), SOL_SOCKET,
                                  forced ? a.force : a.plain, &a.value,
                                  sizeof a.value) != 0) {
      return bufferError("setsockopt", a);
    }
  }
  return {};
}

}  // namespace ferrylink
