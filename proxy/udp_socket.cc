// Unconnected UDP sockets with recvmsg/sendmsg and packet-info control
// messages, so a wildcard socket answers from the address it was reached at.
#include "proxy/udp_socket.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <utility>

namespace ferrylink {
namespace {

// Views the address storage as the IPv4 struct; callers check family() first, as withPort and
// isWildcard do, so only a matching address is read this way.
sockaddr_in* v4(SockAddr& a) {
  return reinterpret_cast<sockaddr_in*>(&a.storage);
}
const sockaddr_in* v4(const SockAddr& a) {
  return reinterpret_cast<const sockaddr_in*>(&a.storage);
}
sockaddr_in6* v6(SockAddr& a) {
  return reinterpret_cast<sockaddr_in6*>(&a.storage);
}
const sockaddr_in6* v6(const SockAddr& a) {
  return reinterpret_cast<const sockaddr_in6*>(&a.storage);
}

// The port is stored in network order, and len is set to the IPv4 struct's size so bind and
// sendmsg read no more than that.
SockAddr fromV4(in_addr ip, uint16_t port) {
  SockAddr out;
  v4(out)->sin_family = AF_INET;
  v4(out)->sin_addr = ip;
  v4(out)->sin_port = htons(port);
  out.len = sizeof(sockaddr_in);
  return out;
}

SockAddr fromV6(const in6_addr& ip, uint16_t port, uint32_t scope) {
  SockAddr out;
  v6(out)->sin6_family = AF_INET6;
  v6(out)->sin6_addr = ip;
  v6(out)->sin6_port = htons(port);
  v6(out)->sin6_scope_id = scope;
  out.len = sizeof(sockaddr_in6);
  return out;
}

// An IPv4 address as ::ffff:a.b.c.d, for a dual-stack socket.
in6_addr mappedIp(in_addr ip) {
  in6_addr out{};
  out.s6_addr[10] = 0xff;
  out.s6_addr[11] = 0xff;
  memcpy(&out.s6_addr[12], &ip, 4);
  return out;
}

// A dual-stack IPv6 socket takes only IPv6 destinations, so an IPv4 peer is rewritten in mapped
// form with scope 0; other addresses pass through unchanged.
SockAddr mapV4(const SockAddr& addr) {
  if (addr.family() != AF_INET) return addr;
  return fromV6(mappedIp(v4(addr)->sin_addr), addr.port(), 0);
}

// The local address of a received datagram, from its packet-info message.
SockAddr localAddress(msghdr& msg) {
  // The first packet-info message found decides; with none, the result is a default SockAddr.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out, not cast, since the message data need not be aligned for the struct.
      memcpy(&info, CMSG_DATA(c), sizeof info);
      return fromV4(info.ipi_addr, 0);
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      memcpy(&info, CMSG_DATA(c), sizeof info);
      // The interface matters only where the address needs one to be valid.
      uint32_t scope =
          IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr) ? info.ipi6_ifindex : 0;
      // On a [::] socket an IPv4 datagram's local address arrives mapped, and is unmapped to the
      // proxy's one form.
      return unmapV4(fromV6(info.ipi6_addr, 0, scope));
    }
  }
  return SockAddr();
}

// Enough room for either packet-info message.
constexpr size_t kControlSize = CMSG_SPACE(sizeof(in6_pktinfo));

// Fills `control` with the message that makes a `family` socket send from
// `from`, and returns its length.
size_t sourceControl(int family, const SockAddr& from, char* control) {
  // A throwaway header only lets CMSG_FIRSTHDR place the first message at the start of `control`.
  msghdr msg{};
  msg.msg_control = control;
  msg.msg_controllen = kControlSize;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (family == AF_INET) {
    // An IPv4 socket cannot send from an IPv6 address: 0 tells Send to go without a control
    // message.
    if (from.family() != AF_INET) return 0;
    in_pktinfo info{};
    info.ipi_spec_dst = v4(from)->sin_addr;
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    memcpy(CMSG_DATA(c), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
  }
  in6_pktinfo info{};
  // A dual-stack socket takes an IPv4 source in mapped form; an IPv6 one passes its scope as the
  // interface, which a link-local source needs.
  if (from.family() == AF_INET) {
    info.ipi6_addr = mappedIp(v4(from)->sin_addr);
  } else {
    info.ipi6_addr = v6(from)->sin6_addr;
    info.ipi6_ifindex = v6(from)->sin6_scope_id;
  }
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof info);
  memcpy(CMSG_DATA(c), &info, sizeof info);
  return CMSG_SPACE(sizeof info);
}

}  // namespace

SockAddr withPort(SockAddr addr, uint16_t port) {
  // An address of any other family comes back unchanged.
  if (addr.family() == AF_INET) v4(addr)->sin_port = htons(port);
  if (addr.family() == AF_INET6) v6(addr)->sin6_port = htons(port);
  return addr;
}

bool isWildcard(const SockAddr& addr) {
  if (addr.family() == AF_INET) return v4(addr)->sin_addr.s_addr == INADDR_ANY;
  if (addr.family() == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&v6(addr)->sin6_addr);
  }
  return false;
}

SockAddr unmapV4(const SockAddr& addr) {
  if (addr.family() != AF_INET6 ||
      !IN6_IS_ADDR_V4MAPPED(&v6(addr)->sin6_addr)) {
    return addr;
  }
  in_addr ip;
  memcpy(&ip, &v6(addr)->sin6_addr.s6_addr[12], 4);
  return fromV4(ip, addr.port());
}

UdpSocket::UdpSocket(Fd fd, const SockAddr& local)
    : fd_(std::move(fd)), local_(local), wildcard_(isWildcard(local)) {}

Result<UdpSocket> UdpSocket::Bind(const SockAddr& addr) {
  auto fail = [&](const char* step, int err) {
    return Error("listen udp " + formatAddr(addr) + ": " + step +
                 errnoText(err));
  };
  Fd fd(::socket(addr.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                 IPPROTO_UDP));
  if (!fd.valid()) return fail("socket: ", errno);
  int on = 1, off = 0;
  // Only a wildcard needs each datagram's local address; clearing IPV6_V6ONLY lets [::] take IPv4
  // too, and the && stops at the first failing call, whose errno is reported.
  if (isWildcard(addr)) {
    bool ok =
        addr.family() == AF_INET
            ? setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0
            : setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off,
                         sizeof off) == 0 &&
                  setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on,
                             sizeof on) == 0;
    if (!ok) return fail("setsockopt: ", errno);
  }
  if (::bind(fd.get(), addr.get(), addr.len) != 0) return fail("bind: ", errno);
  SockAddr local;
  // len goes in as the room available; getsockname returns the real length and the port chosen for
  // port 0.
  local.len = sizeof local.storage;
  if (::getsockname(fd.get(), local.get(), &local.len) != 0) {
    return fail("getsockname: ", errno);
  }
  return UdpSocket(std::move(fd), local);
}

Result<std::optional<Packet>> UdpSocket::Receive(char* buf, size_t cap) const {
  Packet p;
  iovec iov{buf, cap};
  // Aligned so the CMSG macros read aligned headers.
  alignas(cmsghdr) char control[kControlSize];
  msghdr msg{};
  msg.msg_name = p.from.get();
  msg.msg_namelen = sizeof p.from.storage;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = retryEintr([&] { return ::recvmsg(fd_.get(), &msg, 0); });
  if (n < 0) {
    // On this non-blocking socket an empty queue is nullopt, not an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Packet>();
    return Error("read udp " + formatAddr(local_) + ": " + errnoText(errno));
  }
  // The kernel writes the true address length back into msg_namelen.
  p.from.len = msg.msg_namelen;
  p.from = unmapV4(p.from);
  p.size = static_cast<size_t>(n);
  // MSG_TRUNC in msg_flags means the datagram exceeded `cap`; n then counts only the stored bytes.
  p.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  if (wildcard_) p.to = localAddress(msg);
  return std::optional<Packet>(p);
}

Result<void> UdpSocket::Send(const SockAddr& to, const SockAddr& from,
                             std::string_view head,
                             std::string_view body) const {
  // The error text still names `to`, not the mapped `dest`.
  SockAddr dest = local_.family() == AF_INET6 ? mapV4(to) : to;
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
  alignas(cmsghdr) char control[kControlSize] = {};
  msghdr msg{};
  msg.msg_name = dest.get();
  msg.msg_namelen = dest.len;
  msg.msg_iov = iov;
  // An empty body sends the head alone.
  msg.msg_iovlen = body.empty() ? 1 : 2;
  if (wildcard_ && from.len > 0) {
    msg.msg_control = control;
    msg.msg_controllen = sourceControl(local_.family(), from, control);
    // A length of 0 means no source could be given, so the kernel chooses it.
    if (msg.msg_controllen == 0) msg.msg_control = nullptr;
  }
  if (retryEintr([&] { return ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL); }) <
      0) {
    return Error("write udp " + formatAddr(local_) + "->" + formatAddr(to) +
                 ": " + errnoText(errno));
  }
  return {};
}

}  // namespace ferrylink
