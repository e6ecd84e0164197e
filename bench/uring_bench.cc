// The proxy's hot path on loopback, relayed with epoll and recvmmsg/sendmmsg
// (as proxy/loop.cc does) and with io_uring, to weigh what io_uring would
// save in system calls and CPU time before it goes into the proxy.
//
// Shape: N client ports and one listening socket in the relay thread; a
// generator thread with one client socket (sending to every port in turn)
// and one helper socket (echoing what the listening socket sends it). A
// datagram goes client -> port -> relay -> listening socket -> helper ->
// listening socket -> relay -> port -> client: two relayed hops, each one
// receive and one send in the relay. The listening side carries a 4-byte
// session number in front of the payload, as the proxy's wrapping does.
//
// Relays (the same generator for all):
//   epoll        epoll_wait, recvmmsg on each ready socket, sendmmsg per
//                destination socket: the proxy's loop.
//   uring-epoll  epoll_wait for readiness, then one io_uring_submit holding
//                the receives of the ready sockets (MSG_DONTWAIT) and the
//                sends of the turn before.
//   uring-armed  no epoll: a recvmsg armed on every socket; completions
//                queue the sends and the re-arms, one io_uring_submit_and_wait
//                per turn.
//   uring-armed-pf     the same with IORING_RECVSEND_POLL_FIRST (5.19).
//   uring-epoll-fixed  uring-epoll with registered descriptors (5.1).
//   uring-armed-defer  uring-armed-pf with SINGLE_ISSUER | DEFER_TASKRUN (6.1).
//   uring-multishot-plain  one multishot recvmsg per socket (6.0) filling
//                provided buffers from a ring (5.19).
//   uring-multishot    the same with registered descriptors and
//                SINGLE_ISSUER | DEFER_TASKRUN.
// uring-epoll, uring-armed and uring-epoll-fixed use only what Linux 5.15
// has (IORING_OP_RECVMSG and SENDMSG 5.3, CQSIZE and FEAT_NODROP 5.5).
//
// Per relay and port count: relay-thread CPU time and system calls per
// relayed datagram and the relayed rate with a window of datagrams in
// flight, then the median and 99th percentile round trip with one in
// flight, and the CPU time and calls per datagram at that pace ("1:").
// "lost" adds the datagrams lost and the calls that failed.
//
// Usage: uring_bench [--ports 100,1000,10000] [--window 256] [--seconds 1.5]
// [--rounds 1] [--relays epoll,uring-epoll,...] [--json]
// or uring_bench --probe (can this process set up a ring and relay one
// datagram through it; exit status 0 when it can).
#include <errno.h>
#include <liburing.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPayload = 1200;
constexpr size_t kHeader = 4;  // session number on the listening side
constexpr size_t kBufSize = 2048;
constexpr unsigned kBatch = 64;      // the proxy's kBatchSize
constexpr unsigned kPortBatch = 16;  // the proxy's kPortBatchSize
constexpr int kTurns = 8;            // the proxy's kTurnsPerWakeup
constexpr int kMaxEvents = 256;      // the proxy's kMaxEvents
constexpr uint32_t kStop = 0xffffffffu;
constexpr int kSocketBuffer = 8 << 20;

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "uring_bench: %s\n", what.c_str());
  _exit(1);
}

int64_t nowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A non-blocking UDP socket on 127.0.0.1 and a free port; with `big`, room
// for the whole window in its buffers (forced past the sysctl limits where
// the process may).
int udpSocket(bool big, sockaddr_in* bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a = loopback(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    die(std::string("bind udp 127.0.0.1:0: ") + strerror(errno));
  }
  if (big) {
    for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
      if (setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
        setsockopt(fd, SOL_SOCKET, opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF,
                   &kSocketBuffer, sizeof kSocketBuffer);
      }
    }
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound != nullptr) *bound = a;
  return fd;
}

void pinTo(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The relay's side of a run: its sockets, where the helper is, and what it
// counts (written by the relay thread only, read by the generator).
struct Relay {
  std::vector<int> ports;
  int listen = -1;
  sockaddr_in listen_addr{};
  sockaddr_in helper{};
  std::vector<sockaddr_in> clients;  // each port's client, once heard
  std::atomic<uint64_t> relayed{0};  // datagrams sent on, both ways
  std::atomic<uint64_t> syscalls{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<pid_t> tid{0};
  std::atomic<bool> ready{false};
  std::string failure;  // set before `ready` when the relay could not start

  void Count(std::atomic<uint64_t>& c, uint64_t n = 1) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
};

// ---------------------------------------------------------------- epoll

// What proxy/loop.cc does per wakeup: up to kTurns turns of a batch from the
// listening socket (sent on with one sendmmsg per port) and up to kBatch
// datagrams from the ready ports, kPortBatch from each in turn (sent on with
// one sendmmsg on the listening socket). Level-triggered.
void runEpoll(Relay& r) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  const int n = static_cast<int>(r.ports.size());
  auto watch = [&](int fd, int index) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(index);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  };
  for (int i = 0; i < n; ++i) watch(r.ports[i], i);
  watch(r.listen, n);

  struct Batch {
    std::vector<char> bufs = std::vector<char>(kBatch * kBufSize);
    std::vector<iovec> iov = std::vector<iovec>(kBatch * 2);
    std::vector<sockaddr_in> addr = std::vector<sockaddr_in>(kBatch);
    std::vector<mmsghdr> msgs = std::vector<mmsghdr>(kBatch);
    std::vector<uint32_t> heads = std::vector<uint32_t>(kBatch);
    // Slot k ready to receive one datagram.
    void Aim(unsigned k) {
      iov[k] = {&bufs[k * kBufSize], kBufSize};
      msgs[k].msg_hdr = msghdr{};
      msgs[k].msg_hdr.msg_name = &addr[k];
      msgs[k].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
  };
  Batch in_listen, in_ports, out;
  auto receive = [&](Batch& b, int fd, unsigned max) -> int {
    for (unsigned i = 0; i < max; ++i) b.Aim(i);
    r.Count(r.syscalls);
    int got = recvmmsg(fd, b.msgs.data(), max, 0, nullptr);
    if (got < 0) {
      if (errno != EAGAIN) r.Count(r.errors);
      return 0;
    }
    return got;
  };
  auto send = [&](int fd, unsigned count) {
    for (unsigned done = 0; done < count;) {
      r.Count(r.syscalls);
      int sent = sendmmsg(fd, &out.msgs[done], count - done, 0);
      if (sent <= 0) {
        r.Count(r.errors);
        ++done;
        continue;
      }
      r.Count(r.relayed, static_cast<uint64_t>(sent));
      done += static_cast<unsigned>(sent);
    }
  };
  // Queues datagram `k` of `out`: `head` (may be empty) then `body`, to `to`.
  auto queue = [&](unsigned k, const void* head, size_t head_len, const char* body,
                   size_t body_len, sockaddr_in* to) {
    msghdr& m = out.msgs[k].msg_hdr;
    m = msghdr{};
    m.msg_name = to;
    m.msg_namelen = sizeof *to;
    iovec* v = &out.iov[k * 2];
    m.msg_iov = v;
    if (head_len > 0) {
      v[0] = {const_cast<void*>(head), head_len};
      v[1] = {const_cast<char*>(body), body_len};
      m.msg_iovlen = 2;
    } else {
      v[0] = {const_cast<char*>(body), body_len};
      m.msg_iovlen = 1;
    }
  };

  r.ready.store(true);
  epoll_event events[kMaxEvents];
  std::deque<int> ready;
  for (;;) {
    r.Count(r.syscalls);
    int got = epoll_wait(ep, events, kMaxEvents, 1000);
    bool listen_ready = false;
    ready.clear();
    for (int i = 0; i < got; ++i) {
      int index = static_cast<int>(events[i].data.u32);
      if (index == n) {
        listen_ready = true;
      } else {
        ready.push_back(index);
      }
    }
    for (int turn = 0; turn < kTurns && (listen_ready || !ready.empty()); ++turn) {
      if (listen_ready) {
        int m = receive(in_listen, r.listen, kBatch);
        listen_ready = m == static_cast<int>(kBatch);
        // One sendmmsg per port, its datagrams in the order they came.
        std::vector<bool> done(static_cast<size_t>(m), false);
        for (int i = 0; i < m; ++i) {
          if (done[i]) continue;
          const char* d = &in_listen.bufs[i * kBufSize];
          uint32_t port;
          memcpy(&port, d, sizeof port);
          if (port == kStop) {
            close(ep);
            return;
          }
          unsigned count = 0;
          for (int j = i; j < m; ++j) {
            const char* e = &in_listen.bufs[j * kBufSize];
            uint32_t q;
            memcpy(&q, e, sizeof q);
            size_t len = in_listen.msgs[j].msg_len;
            if (q != port || done[j]) continue;
            done[j] = true;
            if (q >= static_cast<uint32_t>(n) || len < kHeader) continue;
            queue(count++, nullptr, 0, e + kHeader, len - kHeader, &r.clients[q]);
          }
          if (count > 0) send(r.ports[port], count);
        }
      }
      unsigned budget = kBatch, queued = 0;
      while (budget > 0 && !ready.empty()) {
        int port = ready.front();
        ready.pop_front();
        unsigned ask = std::min(kPortBatch, budget);
        // Into the port batch after what this turn already holds.
        unsigned base = kBatch - budget;
        Batch& b = in_ports;
        for (unsigned i = 0; i < ask; ++i) b.Aim(base + i);
        r.Count(r.syscalls);
        int m = recvmmsg(r.ports[port], &b.msgs[base], ask, 0, nullptr);
        if (m < 0) {
          if (errno != EAGAIN) r.Count(r.errors);
          m = 0;
        }
        for (int i = 0; i < m; ++i) {
          unsigned k = base + static_cast<unsigned>(i);
          r.clients[port] = b.addr[k];
          b.heads[k] = static_cast<uint32_t>(port);
          queue(queued++, &b.heads[k], kHeader, &b.bufs[k * kBufSize], b.msgs[k].msg_len,
                &r.helper);
        }
        budget -= static_cast<unsigned>(m);
        if (static_cast<unsigned>(m) == ask) ready.push_back(port);  // maybe more
      }
      if (queued > 0) send(r.listen, queued);
    }
  }
}

// ---------------------------------------------------------------- io_uring

// kMultishot: one multishot recvmsg per socket (6.0) taking buffers from a
// ring of provided buffers (5.19) that all sockets share.
enum class Mode { kEpoll, kArmed, kMultishot };

struct UringOptions {
  Mode mode = Mode::kArmed;
  bool poll_first = false;
  unsigned setup_flags = 0;
  bool fixed_files = false;  // registered descriptors (5.1)
};

// Provided buffers for the multishot receives: a power of two.
constexpr unsigned kRingBuffers = 16384;
constexpr uint64_t kMultishotTag = 1ull << 63;

// One receive or send in flight, with all it points to.
struct Slot {
  enum Op : uint8_t { kReceive, kSend } op = kReceive;
  int socket = 0;  // index: ports 0..N-1, then the listening socket
  msghdr msg{};
  iovec iov[2]{};
  sockaddr_in addr{};
  uint32_t head = 0;
  uint16_t buffer = 0;  // the provided buffer a multishot receive filled
  char data[kBufSize];
};

struct Uring {
  Uring(Relay& relay, UringOptions options) : r(relay), o(options) {}
  Relay& r;
  UringOptions o;
  io_uring ring{};
  std::vector<Slot> slots;
  std::vector<uint32_t> free_slots;
  std::vector<unsigned> outstanding;  // receives in flight per socket
  std::vector<unsigned> ask;          // receives to submit when ready (epoll mode)
  int n = 0;
  unsigned sends = 0;  // queued since the last submission
  // Multishot: the provided buffers, their ring and the receives' template.
  std::vector<char> pool;
  io_uring_buf_ring* buffers = nullptr;
  msghdr shape{};

  int fdOf(int socket) const { return socket == n ? r.listen : r.ports[socket]; }
  // What an SQE names the socket by: its index among the registered
  // descriptors, or the descriptor.
  void Target(io_uring_sqe* sqe, int socket) const {
    if (o.fixed_files) {
      sqe->fd = socket;
      sqe->flags |= IOSQE_FIXED_FILE;
    } else {
      sqe->fd = fdOf(socket);
    }
  }
  char* BufferAt(uint16_t bid) { return &pool[static_cast<size_t>(bid) * kBufSize]; }
  void GiveBack(uint16_t bid) {
    io_uring_buf_ring_add(buffers, BufferAt(bid), kBufSize, bid,
                          io_uring_buf_ring_mask(kRingBuffers), 0);
    io_uring_buf_ring_advance(buffers, 1);
  }
  void ReceiveMany(int socket) {
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_recvmsg_multishot(sqe, fdOf(socket), &shape, 0);
    Target(sqe, socket);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = 0;
    io_uring_sqe_set_data64(sqe, kMultishotTag | static_cast<uint64_t>(socket));
  }

  io_uring_sqe* Sqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    while (sqe == nullptr) {
      r.Count(r.syscalls);
      io_uring_submit(&ring);
      sqe = io_uring_get_sqe(&ring);
    }
    return sqe;
  }

  uint32_t Take() {
    if (free_slots.empty()) die("out of slots");
    uint32_t s = free_slots.back();
    free_slots.pop_back();
    return s;
  }

  void Receive(int socket, int flags) {
    uint32_t id = Take();
    Slot& s = slots[id];
    s.op = Slot::kReceive;
    s.socket = socket;
    s.iov[0] = {s.data, kBufSize};
    s.msg = msghdr{};
    s.msg.msg_name = &s.addr;
    s.msg.msg_namelen = sizeof s.addr;
    s.msg.msg_iov = s.iov;
    s.msg.msg_iovlen = 1;
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_recvmsg(sqe, fdOf(socket), &s.msg, static_cast<unsigned>(flags));
    Target(sqe, socket);
    if (o.poll_first) sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
    io_uring_sqe_set_data64(sqe, id);
    ++outstanding[socket];
  }

  // Sends what slot `id` received on: a port's datagram to the helper with
  // the session number in front, or the listening socket's to its port's
  // client without it. The slot goes back to the free list when the send
  // completes.
  bool Forward(uint32_t id, size_t len) { return Forward(id, slots[id].data, len); }
  bool Forward(uint32_t id, char* data, size_t len) {
    Slot& s = slots[id];
    s.msg = msghdr{};
    s.msg.msg_iov = s.iov;
    if (s.socket < n) {
      r.clients[s.socket] = s.addr;
      s.head = static_cast<uint32_t>(s.socket);
      s.iov[0] = {&s.head, kHeader};
      s.iov[1] = {data, len};
      s.msg.msg_iovlen = 2;
      s.msg.msg_name = &r.helper;
      s.socket = n;
    } else {
      uint32_t port;
      memcpy(&port, data, sizeof port);
      if (port == kStop) return false;
      if (port >= static_cast<uint32_t>(n) || len < kHeader) {
        Release(id);
        return true;
      }
      s.iov[0] = {data + kHeader, len - kHeader};
      s.msg.msg_iovlen = 1;
      s.msg.msg_name = &r.clients[port];
      s.socket = static_cast<int>(port);
    }
    s.msg.msg_namelen = sizeof(sockaddr_in);
    s.op = Slot::kSend;
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_sendmsg(sqe, fdOf(s.socket), &s.msg, 0);
    Target(sqe, s.socket);
    ++sends;
    io_uring_sqe_set_data64(sqe, id);
    return true;
  }

  // A slot done with; in multishot mode, its buffer back to the ring.
  void Release(uint32_t id) {
    if (o.mode == Mode::kMultishot) GiveBack(slots[id].buffer);
    free_slots.push_back(id);
  }

  // A multishot receive's completion on `socket`; false on the stop
  // datagram.
  bool Received(int socket, const io_uring_cqe* cqe) {
    if (!(cqe->flags & IORING_CQE_F_MORE)) ReceiveMany(socket);  // re-arm
    if (cqe->res < 0) {
      if (cqe->res != -ENOBUFS) r.Count(r.errors);
      return true;
    }
    uint16_t bid = static_cast<uint16_t>(cqe->flags >> IORING_CQE_BUFFER_SHIFT);
    char* buf = BufferAt(bid);
    io_uring_recvmsg_out* out = io_uring_recvmsg_validate(buf, cqe->res, &shape);
    if (out == nullptr || (out->flags & MSG_TRUNC)) {
      r.Count(r.errors);
      GiveBack(bid);
      return true;
    }
    uint32_t id = Take();
    Slot& s = slots[id];
    s.op = Slot::kSend;
    s.socket = socket;
    s.buffer = bid;
    memcpy(&s.addr, io_uring_recvmsg_name(out), sizeof s.addr);
    char* payload = static_cast<char*>(io_uring_recvmsg_payload(out, &shape));
    return Forward(id, payload, io_uring_recvmsg_payload_length(out, cqe->res, &shape));
  }

  // Handles what completed; false on the stop datagram.
  bool Reap() {
    io_uring_cqe* cqes[512];
    for (;;) {
      unsigned got = io_uring_peek_batch_cqe(&ring, cqes, 512);
      if (got == 0) return true;
      bool go = true;
      for (unsigned i = 0; i < got; ++i) {
        uint64_t data = io_uring_cqe_get_data64(cqes[i]);
        if (data & kMultishotTag) {
          if (!Received(static_cast<int>(data & ~kMultishotTag), cqes[i])) go = false;
          continue;
        }
        uint32_t id = static_cast<uint32_t>(data);
        int res = cqes[i]->res;
        Slot& s = slots[id];
        if (s.op == Slot::kSend) {
          if (res < 0) {
            r.Count(r.errors);
          } else {
            r.Count(r.relayed);
          }
          Release(id);
          continue;
        }
        int socket = s.socket;
        --outstanding[socket];
        if (res < 0) {
          if (res == -EAGAIN) {
            // Fewer waiting than asked for: ask for fewer next time.
            ask[socket] = std::max(1u, ask[socket] / 2);
          } else {
            r.Count(r.errors);
          }
          free_slots.push_back(id);
        } else if (!Forward(id, static_cast<size_t>(res))) {
          go = false;
        }
        if (o.mode == Mode::kArmed) {
          Receive(socket, 0);
        } else if (res >= 0 && outstanding[socket] == 0) {
          // All it was asked for was waiting: maybe more is.
          unsigned cap = socket == n ? kBatch : kPortBatch;
          ask[socket] = std::min(cap, ask[socket] * 2);
        }
      }
      io_uring_cq_advance(&ring, got);
      if (!go) return false;
    }
  }

  void Run() {
    n = static_cast<int>(r.ports.size());
    unsigned entries = 4096;
    io_uring_params p{};
    p.flags = IORING_SETUP_CQSIZE | o.setup_flags;
    p.cq_entries = 32768;
    int err = io_uring_queue_init_params(entries, &ring, &p);
    if (err < 0) {
      r.failure = std::string("io_uring_queue_init: ") + strerror(-err);
      r.ready.store(true);
      return;
    }
    size_t count = static_cast<size_t>(n) + 1 + kBatch + 4096;
    slots = std::vector<Slot>(count);
    for (size_t i = count; i-- > 0;) free_slots.push_back(static_cast<uint32_t>(i));
    outstanding.assign(static_cast<size_t>(n) + 1, 0);
    ask.assign(static_cast<size_t>(n) + 1, 1);
    ask[n] = kBatch;
    if (o.fixed_files) {
      std::vector<int> fds;
      for (int i = 0; i <= n; ++i) fds.push_back(fdOf(i));
      err = io_uring_register_files(&ring, fds.data(), static_cast<unsigned>(fds.size()));
      if (err < 0) die(std::string("io_uring_register_files: ") + strerror(-err));
    }
    if (o.mode == Mode::kMultishot) {
      pool.resize(static_cast<size_t>(kRingBuffers) * kBufSize);
      buffers = static_cast<io_uring_buf_ring*>(
          aligned_alloc(4096, kRingBuffers * sizeof(io_uring_buf)));
      io_uring_buf_reg reg{};
      reg.ring_addr = reinterpret_cast<uint64_t>(buffers);
      reg.ring_entries = kRingBuffers;
      reg.bgid = 0;
      io_uring_buf_ring_init(buffers);
      err = io_uring_register_buf_ring(&ring, &reg, 0);
      if (err < 0) die(std::string("io_uring_register_buf_ring: ") + strerror(-err));
      for (unsigned i = 0; i < kRingBuffers; ++i) {
        io_uring_buf_ring_add(buffers, BufferAt(static_cast<uint16_t>(i)), kBufSize,
                              static_cast<uint16_t>(i), io_uring_buf_ring_mask(kRingBuffers),
                              static_cast<int>(i));
      }
      io_uring_buf_ring_advance(buffers, static_cast<int>(kRingBuffers));
      shape.msg_namelen = sizeof(sockaddr_in);
      for (int i = 0; i <= n; ++i) ReceiveMany(i);
    }
    if (o.mode != Mode::kEpoll) {
      if (o.mode == Mode::kArmed) {
        for (int i = 0; i < n; ++i) Receive(i, 0);
        for (unsigned i = 0; i < kBatch; ++i) Receive(n, 0);
      }
      io_uring_submit(&ring);
      r.ready.store(true);
      for (;;) {
        // The sends complete as they are submitted (the socket buffers have
        // room): wait for one more, a datagram received.
        r.Count(r.syscalls);
        int got = io_uring_submit_and_wait(&ring, sends + 1);
        sends = 0;
        if (got < 0 && got != -EINTR && got != -EAGAIN && got != -EBUSY) {
          r.Count(r.errors);
        }
        if (!Reap()) break;
      }
    } else {
      int ep = epoll_create1(EPOLL_CLOEXEC);
      for (int i = 0; i <= n; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, fdOf(i), &ev);
      }
      r.ready.store(true);
      epoll_event events[kMaxEvents];
      for (;;) {
        // Sends queued by the last turn's completions: look, don't wait.
        bool queued = io_uring_sq_ready(&ring) > 0;
        r.Count(r.syscalls);
        int got = epoll_wait(ep, events, kMaxEvents, queued ? 0 : 1000);
        for (int i = 0; i < got; ++i) {
          int socket = static_cast<int>(events[i].data.u32);
          if (outstanding[socket] > 0) continue;  // one still armed
          for (unsigned k = 0; k < ask[socket]; ++k) Receive(socket, MSG_DONTWAIT);
        }
        if (io_uring_sq_ready(&ring) == 0) continue;
        r.Count(r.syscalls);
        io_uring_submit(&ring);
        sends = 0;
        if (!Reap()) break;
      }
      close(ep);
    }
    io_uring_queue_exit(&ring);
    free(buffers);
  }
};

// ---------------------------------------------------------------- generator

struct Variant {
  std::string name;
  bool uring;
  UringOptions o;
};

const std::vector<Variant>& variants() {
  static const std::vector<Variant> v = {
      {"epoll", false, {}},
      {"uring-epoll", true, {Mode::kEpoll, false, 0}},
      {"uring-armed", true, {Mode::kArmed, false, 0}},
      {"uring-armed-pf", true, {Mode::kArmed, true, 0}},
      {"uring-epoll-fixed", true, {Mode::kEpoll, false, 0, true}},
      {"uring-armed-defer", true,
       {Mode::kArmed, true, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN}},
      {"uring-multishot-plain", true, {Mode::kMultishot, false, 0, false}},
      {"uring-multishot", true,
       {Mode::kMultishot, false, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN, true}},
  };
  return v;
}

// The relay thread's CPU time, split as /proc/self/task/TID/stat gives it
// (in clock ticks), and in total from its CPU clock (in nanoseconds).
struct Cpu {
  int64_t total_ns = 0;
  long user_ticks = 0;
  long sys_ticks = 0;
};

Cpu cpuOf(pthread_t thread, pid_t tid) {
  Cpu c;
  clockid_t id;
  if (pthread_getcpuclockid(thread, &id) == 0) {
    timespec t;
    clock_gettime(id, &t);
    c.total_ns = t.tv_sec * 1000000000LL + t.tv_nsec;
  }
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (f != nullptr) {
    char buf[1024];
    size_t len = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[len] = 0;
    // Fields after the command's closing parenthesis: 3 is the state;
    // 14 and 15 are utime and stime.
    const char* p = strrchr(buf, ')');
    if (p != nullptr) {
      long fields[16] = {};
      int field = 2;
      for (const char* q = p + 2; *q && field < 15; ++field) {
        fields[field] = strtol(q, nullptr, 10);
        q = strchr(q, ' ');
        if (q == nullptr) break;
        ++q;
      }
      // fields[k] holds field k+1 (field 3, the state, reads as 0).
      c.user_ticks = fields[13];
      c.sys_ticks = fields[14];
    }
  }
  return c;
}

struct Point {
  std::string relay;
  int ports = 0;
  double seconds = 0;
  uint64_t relayed = 0;
  uint64_t syscalls = 0;
  uint64_t round_trips = 0;
  uint64_t lost = 0;
  uint64_t errors = 0;
  Cpu cpu;
  double p50_us = 0, p99_us = 0;
  // With one datagram in flight: the relay wakes for each.
  uint64_t relayed1 = 0, syscalls1 = 0;
  int64_t cpu1_ns = 0;
};

// The generator: a client socket sending to every port in turn, a helper
// socket echoing to the listening socket. Payload: phase, port, send time.
struct Generator {
  explicit Generator(Relay& relay) : r(relay) {}
  Relay& r;
  int client = -1, helper = -1;
  uint32_t phase = 0;
  uint32_t next_port = 0;
  std::vector<char> out = std::vector<char>(kBatch * kBufSize);
  std::vector<char> in = std::vector<char>(kBatch * kBufSize);
  std::vector<mmsghdr> msgs = std::vector<mmsghdr>(kBatch);
  std::vector<iovec> iov = std::vector<iovec>(kBatch);
  std::vector<sockaddr_in> addr = std::vector<sockaddr_in>(kBatch);
  std::vector<sockaddr_in> port_addr;
  std::vector<int64_t> rtts;

  void Prepare(unsigned count, bool receive, std::vector<char>& bufs) {
    for (unsigned i = 0; i < count; ++i) {
      iov[i] = {&bufs[i * kBufSize], receive ? kBufSize : kPayload};
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addr[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
  }

  void SendAll(int fd, unsigned count) {
    for (unsigned done = 0; done < count;) {
      int sent = sendmmsg(fd, &msgs[done], count - done, 0);
      if (sent <= 0) {
        ++done;  // lost; the window notices
        continue;
      }
      done += static_cast<unsigned>(sent);
    }
  }

  // Sends `count` new datagrams from the client, to the next ports in turn.
  void Launch(unsigned count) {
    Prepare(count, false, out);
    int64_t t = nowNs();
    for (unsigned i = 0; i < count; ++i) {
      char* d = &out[i * kBufSize];
      uint32_t port = next_port;
      next_port = (next_port + 1) % static_cast<uint32_t>(port_addr.size());
      memcpy(d, &phase, 4);
      memcpy(d + 4, &port, 4);
      memcpy(d + 8, &t, 8);
      addr[i] = port_addr[port];
    }
    SendAll(client, count);
  }

  // Echoes what waits on the helper socket; returns how many.
  unsigned Echo() {
    Prepare(kBatch, true, in);
    int got = recvmmsg(helper, msgs.data(), kBatch, 0, nullptr);
    if (got <= 0) return 0;
    for (int i = 0; i < got; ++i) {
      iov[i].iov_len = msgs[i].msg_len;
      msgs[i].msg_hdr.msg_name = &r.listen_addr;
    }
    SendAll(helper, static_cast<unsigned>(got));
    return static_cast<unsigned>(got);
  }

  // Takes what came back to the client; returns how many of this phase.
  unsigned Collect(bool timed) {
    Prepare(kBatch, true, in);
    int got = recvmmsg(client, msgs.data(), kBatch, 0, nullptr);
    if (got <= 0) return 0;
    int64_t t = nowNs();
    unsigned mine = 0;
    for (int i = 0; i < got; ++i) {
      const char* d = &in[i * kBufSize];
      uint32_t p;
      int64_t sent;
      memcpy(&p, d, 4);
      memcpy(&sent, d + 8, 8);
      if (p != phase || msgs[i].msg_len != kPayload) continue;
      ++mine;
      if (timed) rtts.push_back(t - sent);
    }
    return mine;
  }

  // Keeps `window` datagrams in flight for `seconds`; counts round trips and
  // the datagrams given up for lost (nothing back for 50 ms).
  void Phase(unsigned window, double seconds, bool timed, uint64_t* trips, uint64_t* lost) {
    ++phase;
    int64_t end = nowNs() + static_cast<int64_t>(seconds * 1e9);
    int64_t last = nowNs();
    unsigned in_flight = 0;
    *trips = 0;
    *lost = 0;
    pollfd fds[2] = {{client, POLLIN, 0}, {helper, POLLIN, 0}};
    bool ending = false;
    for (;;) {
      int64_t now = nowNs();
      if (!ending && now >= end) ending = true;
      if (ending && (in_flight == 0 || now - last > 200000000)) break;
      if (!ending) {
        while (in_flight < window) {
          unsigned k = std::min(window - in_flight, kBatch);
          Launch(k);
          in_flight += k;
        }
      }
      int ready = poll(fds, 2, 10);
      if (ready > 0) {
        if (fds[1].revents & POLLIN) {
          while (Echo() == kBatch) {
          }
        }
        if (fds[0].revents & POLLIN) {
          unsigned got;
          while ((got = Collect(timed)) > 0) {
            *trips += got;
            in_flight -= std::min(in_flight, got);
            last = nowNs();
            if (got < kBatch) break;
          }
        }
      } else if (nowNs() - last > 50000000 && in_flight > 0 && !ending) {
        *lost += in_flight;
        in_flight = 0;
        last = nowNs();
      }
    }
    if (ending) *lost += in_flight;
  }
};

Point measure(const Variant& v, int ports, unsigned window, double seconds, int relay_cpu,
              int gen_cpu) {
  Relay r;
  r.ports.resize(static_cast<size_t>(ports));
  r.clients.resize(static_cast<size_t>(ports));
  for (int& fd : r.ports) fd = udpSocket(false, nullptr);
  r.listen = udpSocket(true, &r.listen_addr);
  Generator g(r);
  g.client = udpSocket(true, nullptr);
  g.helper = udpSocket(true, &r.helper);
  g.port_addr.resize(static_cast<size_t>(ports));
  for (int i = 0; i < ports; ++i) {
    socklen_t len = sizeof(sockaddr_in);
    getsockname(r.ports[i], reinterpret_cast<sockaddr*>(&g.port_addr[i]), &len);
  }

  std::thread relay([&] {
    pinTo(relay_cpu);
    r.tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    if (v.uring) {
      Uring u(r, v.o);
      u.Run();
    } else {
      runEpoll(r);
    }
  });
  pinTo(gen_cpu);
  while (!r.ready.load()) usleep(1000);
  Point pt;
  pt.relay = v.name;
  pt.ports = ports;
  if (!r.failure.empty()) {
    relay.join();
    die(v.name + ": " + r.failure);
  }
  uint64_t trips, lost;
  // Warm up: every port heard once (the relay learns each client), then
  // the window for a while.
  g.Phase(std::min<unsigned>(window, 64), 0.1 + ports * 2e-5, false, &trips, &lost);
  g.Phase(window, 0.3, false, &trips, &lost);

  pid_t tid = r.tid.load();
  Cpu c0 = cpuOf(relay.native_handle(), tid);
  uint64_t relayed0 = r.relayed.load(), sys0 = r.syscalls.load(), err0 = r.errors.load();
  int64_t t0 = nowNs();
  g.Phase(window, seconds, false, &pt.round_trips, &pt.lost);
  int64_t t1 = nowNs();
  Cpu c1 = cpuOf(relay.native_handle(), tid);
  pt.seconds = static_cast<double>(t1 - t0) / 1e9;
  pt.relayed = r.relayed.load() - relayed0;
  pt.syscalls = r.syscalls.load() - sys0;
  pt.errors = r.errors.load() - err0;
  pt.cpu.total_ns = c1.total_ns - c0.total_ns;
  pt.cpu.user_ticks = c1.user_ticks - c0.user_ticks;
  pt.cpu.sys_ticks = c1.sys_ticks - c0.sys_ticks;

  g.rtts.clear();
  c0 = cpuOf(relay.native_handle(), tid);
  relayed0 = r.relayed.load();
  sys0 = r.syscalls.load();
  g.Phase(1, std::min(seconds, 1.0), true, &trips, &lost);
  pt.cpu1_ns = cpuOf(relay.native_handle(), tid).total_ns - c0.total_ns;
  pt.relayed1 = r.relayed.load() - relayed0;
  pt.syscalls1 = r.syscalls.load() - sys0;
  std::sort(g.rtts.begin(), g.rtts.end());
  if (!g.rtts.empty()) {
    pt.p50_us = static_cast<double>(g.rtts[g.rtts.size() / 2]) / 1e3;
    pt.p99_us = static_cast<double>(g.rtts[g.rtts.size() * 99 / 100]) / 1e3;
  }

  // The stop datagram, through the listening socket.
  uint32_t stop = kStop;
  sendto(g.helper, &stop, sizeof stop, 0, reinterpret_cast<sockaddr*>(&r.listen_addr),
         sizeof r.listen_addr);
  relay.join();
  for (int fd : r.ports) close(fd);
  close(r.listen);
  close(g.client);
  close(g.helper);
  return pt;
}

// Can this process make a ring and relay through it? Prints what it found.
int probe() {
  io_uring ring;
  int err = io_uring_queue_init(8, &ring, 0);
  if (err < 0) {
    printf("io_uring_queue_init: %s\n", strerror(-err));
    return 1;
  }
  sockaddr_in to;
  int a = udpSocket(false, nullptr), b = udpSocket(false, &to);
  char out[16] = "probe", in[16] = {};
  iovec iov_out{out, 5}, iov_in{in, sizeof in};
  msghdr send_msg{}, recv_msg{};
  send_msg.msg_name = &to;
  send_msg.msg_namelen = sizeof to;
  send_msg.msg_iov = &iov_out;
  send_msg.msg_iovlen = 1;
  recv_msg.msg_iov = &iov_in;
  recv_msg.msg_iovlen = 1;
  io_uring_prep_recvmsg(io_uring_get_sqe(&ring), b, &recv_msg, 0);
  io_uring_prep_sendmsg(io_uring_get_sqe(&ring), a, &send_msg, 0);
  err = io_uring_submit_and_wait(&ring, 2);
  int results[2] = {0, 0};
  for (int i = 0; i < 2 && err >= 0; ++i) {
    io_uring_cqe* cqe;
    if (io_uring_wait_cqe(&ring, &cqe) < 0) break;
    results[i] = cqe->res;
    io_uring_cqe_seen(&ring, cqe);
  }
  io_uring_queue_exit(&ring);
  bool ok = err >= 0 && results[0] == 5 && results[1] == 5 && memcmp(in, "probe", 5) == 0;
  if (ok) {
    printf("io_uring: ring set up, one datagram relayed with recvmsg and sendmsg\n");
  } else {
    printf("io_uring: submit %d, completions %d and %d\n", err, results[0], results[1]);
  }
  return ok ? 0 : 1;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> port_counts = {100, 1000, 10000};
  std::vector<std::string> relays;
  for (const Variant& v : variants()) relays.push_back(v.name);
  unsigned window = 256;
  double seconds = 1.5;
  int rounds = 1;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--probe") {
      return probe();
    } else if (a == "--ports") {
      port_counts.clear();
      for (const std::string& p : split(value())) port_counts.push_back(atoi(p.c_str()));
    } else if (a == "--relays") {
      relays = split(value());
    } else if (a == "--window") {
      window = static_cast<unsigned>(atoi(value().c_str()));
    } else if (a == "--seconds") {
      seconds = atof(value().c_str());
    } else if (a == "--rounds") {
      rounds = atoi(value().c_str());
    } else if (a == "--json") {
      json = true;
    } else {
      die("usage: uring_bench [--probe] [--ports 100,1000,10000] [--relays " +
          variants()[0].name + ",...] [--window 256] [--seconds 1.5] [--rounds 1] [--json]");
    }
  }
  std::vector<const Variant*> chosen;
  for (const std::string& name : relays) {
    auto it = std::find_if(variants().begin(), variants().end(),
                           [&](const Variant& v) { return v.name == name; });
    if (it == variants().end()) die("no relay " + name);
    chosen.push_back(&*it);
  }
  if (window == 0 || window > 4096 || seconds <= 0 || seconds > 10 || rounds < 1 || rounds > 10) {
    die("window 1-4096, seconds up to 10, rounds 1-10");
  }
  // The relay on the first CPU this process may use, the generator on the
  // second (taskset -c 6,7 gives 6 and 7).
  cpu_set_t set;
  int cpus[2] = {-1, -1};
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int k = 0;
    for (int c = 0; c < CPU_SETSIZE && k < 2; ++c) {
      if (CPU_ISSET(c, &set)) cpus[k++] = c;
    }
  }
  long ticks = sysconf(_SC_CLK_TCK);
  if (!json) {
    printf("%-21s %6s %9s %7s %6s %6s %8s %7s %7s %7s %8s %5s\n", "relay", "ports",
           "relayed/s", "cpu-ns", "sys-%", "busy-%", "calls/dg", "p50-us", "p99-us", "1:cpu-ns",
           "1:calls", "lost");
  }
  for (int round = 0; round < rounds; ++round) {
    for (int ports : port_counts) {
      // Each round starts with the next relay, so drift is spread evenly.
      for (size_t k = 0; k < chosen.size(); ++k) {
        const Variant& v = *chosen[(k + static_cast<size_t>(round)) % chosen.size()];
        Point p = measure(v, ports, window, seconds, cpus[0], cpus[1]);
        double per = p.relayed > 0 ? 1.0 / static_cast<double>(p.relayed) : 0;
        double cpu_ns = static_cast<double>(p.cpu.total_ns) * per;
        long ticks_all = p.cpu.user_ticks + p.cpu.sys_ticks;
        double sys_pct = ticks_all > 0 ? 100.0 * static_cast<double>(p.cpu.sys_ticks) /
                                             static_cast<double>(ticks_all)
                                       : 0;
        double busy = 100.0 * static_cast<double>(p.cpu.total_ns) / (p.seconds * 1e9);
        double rate = static_cast<double>(p.relayed) / p.seconds;
        double calls = static_cast<double>(p.syscalls) * per;
        if (json) {
          printf("{\"round\": %d, \"relay\": \"%s\", \"ports\": %d, \"window\": %u, "
                 "\"seconds\": %.3f, \"relayed\": %llu, \"round_trips\": %llu, "
                 "\"cpu_ns\": %lld, \"user_ticks\": %ld, \"sys_ticks\": %ld, "
                 "\"ticks_per_second\": %ld, \"syscalls\": %llu, \"lost\": %llu, "
                 "\"errors\": %llu, \"rtt_p50_us\": %.1f, \"rtt_p99_us\": %.1f, "
                 "\"one_relayed\": %llu, \"one_cpu_ns\": %lld, \"one_syscalls\": %llu}\n",
                 round, p.relay.c_str(), p.ports, window, p.seconds,
                 static_cast<unsigned long long>(p.relayed),
                 static_cast<unsigned long long>(p.round_trips),
                 static_cast<long long>(p.cpu.total_ns), p.cpu.user_ticks, p.cpu.sys_ticks,
                 ticks, static_cast<unsigned long long>(p.syscalls),
                 static_cast<unsigned long long>(p.lost),
                 static_cast<unsigned long long>(p.errors), p.p50_us, p.p99_us,
                 static_cast<unsigned long long>(p.relayed1), static_cast<long long>(p.cpu1_ns),
                 static_cast<unsigned long long>(p.syscalls1));
        } else {
          double per1 = p.relayed1 > 0 ? 1.0 / static_cast<double>(p.relayed1) : 0;
          printf("%-21s %6d %9.0f %7.0f %6.0f %6.0f %8.3f %7.1f %7.1f %7.0f %8.2f %5llu\n",
                 p.relay.c_str(), p.ports, rate, cpu_ns, sys_pct, busy, calls, p.p50_us,
                 p.p99_us, static_cast<double>(p.cpu1_ns) * per1,
                 static_cast<double>(p.syscalls1) * per1,
                 static_cast<unsigned long long>(p.lost + p.errors));
        }
        fflush(stdout);
      }
    }
  }
  return 0;
}
