// Paced load through ferrylink-proxy, shared by the load test and the load
// benchmark: 1,200-byte datagrams both ways, each checked on arrival.
// Header-only, on the C and C++ libraries alone (with bench_util.h), so that
// a benchmark build without the test fixtures has it too.
#pragma once

#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_util.h"

namespace ferrylink::bench {

constexpr size_t kPayload = 1200;
// PROXY_DATA with a 1,200-byte message (varint b0 09), written by hand.
inline const std::string kRequestHead("\x08\x92\x21\x10\x01\x1a\xb0\x09", 8);
inline const std::string kResponseHead("\x08\x92\x21\x10\x02\x1a\xb0\x09", 8);
// And after it the source it came from: each session's one client is 1.
inline const std::string kResponseTail("\x20\x01", 2);
// Where the load's own header sits: after the 8-byte Mosh nonce, which the
// proxy's roaming check reads.
constexpr size_t kHeadAt = 8;

using LoadClock = std::chrono::steady_clock;

// A Mosh nonce (client to server after the client's first datagram, else
// server to client), then session, direction (0 helper to client, 1 client
// to helper) and sequence number, then bytes that follow from them.
inline std::string payload(uint32_t session, uint32_t dir, uint32_t seq) {
  const uint64_t nonce =
      dir == 1 ? uint64_t{seq} + 1 : (uint64_t{1} << 63) | seq;
  std::string p(kPayload, '\0');
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(nonce >> (56 - 8 * i));
  uint32_t head[3] = {session, dir, seq};
  memcpy(p.data() + kHeadAt, head, sizeof head);
  for (size_t i = kHeadAt + sizeof head; i < p.size(); ++i)
    p[i] = static_cast<char>(session * 7 + seq * 31 + i);
  return p;
}

inline void bigBuffers(int fd) {
  int size = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// The system's count of datagrams dropped for a full receive buffer, on
// every socket: the proxy's and the peers'.
inline uint64_t systemReceiveDrops() {
  std::istringstream in(readFile("/proc/net/snmp"));
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("Udp: ", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return std::stoull(value);
  }
  return 0;
}

struct Outcome {
  uint64_t sent = 0, received = 0, corrupted = 0;
  double proxy_cpu = 0;  // share of one core while sending
  double seconds = 0;    // how long the sending took
  uint64_t system_drops = 0;
  std::map<std::string, uint64_t> stats;  // the proxy's counters, as known
  // The outcome line: sent, lost, corrupted, the proxy's share of a core,
  // the rate achieved, and the kernel's drops (the proxy's count and the
  // system's).
  std::string Text() const {
    char cpu[32];
    snprintf(cpu, sizeof cpu, "%.0f%%", proxy_cpu * 100);
    return "sent=" + std::to_string(sent) +
           " lost=" + std::to_string(sent - received) +
           " corrupted=" + std::to_string(corrupted) + " proxy_cpu=" + cpu +
           " achieved=" +
           std::to_string(
               static_cast<int>(static_cast<double>(sent) / seconds)) +
           "/s kernel_drops=" +
           (stats.count("kernel_drops")
                ? std::to_string(stats.at("kernel_drops"))
                : "?") +
           " system_drops=" + std::to_string(system_drops);
  }
};

// One session's two sockets: the one that plays the helper and the one that
// plays the Mosh client.
struct LoadEnds {
  int helper = -1, client = -1;
};
// Sends `datagram` from the helper (dir 0) or the client (dir 1) of session
// `session` towards the proxy.
using SendLoad = std::function<void(size_t session, uint32_t dir,
                                    std::string_view datagram)>;

// Paced: by every moment since `start`, as many datagrams as `rate` (a
// second, both directions together) asks for, taking the `sessions` and the
// two directions in turn. A sender that fell behind (descheduled on a busy
// machine) does not catch up in one burst faster than any real set of
// helpers and clients would send: it owes 10 ms of datagrams at most, and
// the run takes longer instead.
inline void sendPaced(size_t sessions, int rate, double seconds,
                      LoadClock::time_point start, const SendLoad& send_one,
                      std::atomic<uint64_t>* sent) {
  const auto total = static_cast<uint64_t>(rate * seconds);
  const auto most_owed = static_cast<uint64_t>(rate) / 100;
  std::vector<uint32_t> seq(2 * sessions, 0);
  uint64_t forgiven = 0;
  for (uint64_t i = 0; i < total;) {
    const double elapsed =
        std::chrono::duration<double>(LoadClock::now() - start).count();
    uint64_t due = static_cast<uint64_t>(elapsed * rate) - forgiven;
    if (due > i + most_owed) {
      forgiven += due - i - most_owed;
      due = i + most_owed;
    }
    for (due = std::min(due, total); i < due; ++i) {
      const auto session = static_cast<uint32_t>((i / 2) % sessions);
      const auto dir = static_cast<uint32_t>(i % 2);
      const std::string body = payload(session, dir, seq[2 * session + dir]++);
      send_one(session, dir, dir == 0 ? kRequestHead + body : body);
      *sent = i + 1;
    }
    usleep(200);
  }
}

// Receives on every session's two sockets until the sender is done and all
// it sent came, or nothing more came for a second (at most `seconds` + 30 s),
// counting what arrives in order and intact in `out->received`, the rest in
// `out->corrupted`.
inline void receiveChecked(const std::vector<LoadEnds>& ends,
                           const std::atomic<bool>& sending,
                           const std::atomic<uint64_t>& sent, double seconds,
                           Outcome* out) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < ends.size(); ++i) {
    for (int dir = 0; dir < 2; ++dir) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 =
          i * 2 + static_cast<uint64_t>(dir);  // dir 0: the client receives
      epoll_ctl(ep, EPOLL_CTL_ADD, dir == 0 ? ends[i].client : ends[i].helper,
                &ev);
    }
  }
  std::vector<uint32_t> expect(2 * ends.size(), 0);
  std::vector<char> buf(64 * 2048);
  mmsghdr msgs[64];
  iovec iov[64];
  epoll_event events[256];
  auto quiet_since = LoadClock::now();
  const auto hard_end = LoadClock::now() +
                        std::chrono::duration<double>(seconds) +
                        std::chrono::seconds(30);
  while (LoadClock::now() < hard_end) {
    if (!sending && (out->received == sent ||
                     LoadClock::now() - quiet_since > std::chrono::seconds(1)))
      break;
    const int n = epoll_wait(ep, events, 256, 100);
    for (int e = 0; e < n; ++e) {
      const size_t session = events[e].data.u64 / 2;
      const int dir = static_cast<int>(events[e].data.u64 % 2);
      const int fd = dir == 0 ? ends[session].client : ends[session].helper;
      for (int k = 0; k < 64; ++k) {
        iov[k] = {&buf[static_cast<size_t>(k) * 2048], 2048};
        msgs[k] = mmsghdr{};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      const int got = recvmmsg(fd, msgs, 64, MSG_DONTWAIT, nullptr);
      for (int k = 0; k < got; ++k) {
        std::string_view d(&buf[static_cast<size_t>(k) * 2048],
                           msgs[k].msg_len);
        if (dir == 1) {
          if (!d.starts_with(kResponseHead) || !d.ends_with(kResponseTail)) {
            ++out->corrupted;
            continue;
          }
          d.remove_prefix(kResponseHead.size());
          d.remove_suffix(kResponseTail.size());
        }
        uint32_t head[3] = {};
        if (d.size() >= kHeadAt + sizeof head)
          memcpy(head, d.data() + kHeadAt, sizeof head);
        uint32_t& want = expect[session * 2 + static_cast<size_t>(dir)];
        if (head[0] != session || head[1] != static_cast<uint32_t>(dir) ||
            head[2] < want || d != payload(head[0], head[1], head[2])) {
          ++out->corrupted;
          continue;
        }
        want = head[2] + 1;
        ++out->received;
      }
      if (got > 0) quiet_since = LoadClock::now();
    }
  }
  close(ep);
}

// Sends `rate` datagrams a second for `seconds` through the proxy `proxy`
// (a process ID) over the sessions `ends`, with `send_one`, and checks what
// arrives: the outcome, all but the proxy's counters.
inline Outcome runLoad(pid_t proxy, const std::vector<LoadEnds>& ends,
                       const SendLoad& send_one, int rate, double seconds) {
  Outcome out;
  std::atomic<bool> sending{true};
  std::atomic<uint64_t> sent{0};
  const double cpu_before = cpuSeconds(proxy);
  const uint64_t drops_before = systemReceiveDrops();
  const auto start = LoadClock::now();
  std::thread sender([&] {
    sendPaced(ends.size(), rate, seconds, start, send_one, &sent);
    out.seconds =
        std::chrono::duration<double>(LoadClock::now() - start).count();
    out.proxy_cpu = (cpuSeconds(proxy) - cpu_before) / out.seconds;
    sending = false;
  });
  receiveChecked(ends, sending, sent, seconds, &out);
  sender.join();
  out.system_drops = systemReceiveDrops() - drops_before;
  out.sent = sent;
  return out;
}

}  // namespace ferrylink::bench
