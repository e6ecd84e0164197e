// A NAT in front of mosh-client: a UDP forwarder whose upstream source port
// can change mid-session, and which tells when the server's datagrams reach
// the new mapping and what the client's latest sequence number was.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/testutil.h"

namespace ferrylink::testing {

class Forwarder {
 public:
  // Forwards what comes to port() to `server`, and the server's answers
  // back to the latest client source.
  explicit Forwarder(const SockAddr& server) : server_(server) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Forwarder() {
    stop_ = true;
    thread_.join();
  }
  Forwarder(const Forwarder&) = delete;

  uint16_t port() const { return front_.port(); }
  // From the next datagram on, the client's datagrams leave from a new
  // source port, as when a NAT's mapping changes.
  void Rebind() {
    std::lock_guard<std::mutex> lock(mu_);
    rebind_ = true;
    rebound_at_ = TestClock::now();
    reached_.reset();
  }
  // How long after the last Rebind the server's first datagram reached
  // the new mapping; nullopt while none has.
  std::optional<std::chrono::milliseconds> Outage() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reached_) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*reached_ -
                                                                 rebound_at_);
  }
  // The sequence number of the client's latest datagram (its first 8
  // bytes, big-endian), as an observer on the path sees it.
  uint64_t LastSequence() const { return last_sequence_; }

 private:
  void Loop() {
    UdpPeer up;
    SockAddr client;
    bool have_client = false;
    const auto end = TestClock::now() + 300s;
    while (!stop_ && TestClock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (std::exchange(rebind_, false)) up = UdpPeer();
      }
      pollfd p[2] = {{front_.fd(), POLLIN, 0}, {up.fd(), POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents != 0) {
        if (auto d = front_.Receive(0ms)) {
          client = d->from;
          have_client = true;
          if (d->data.size() >= 8) {
            uint64_t n = 0;
            for (int i = 0; i < 8; ++i)
              n = n << 8 | static_cast<uint8_t>(d->data[i]);
            last_sequence_ = n;
          }
          up.SendTo(server_, d->data);
        }
      }
      if (p[1].revents != 0) {
        auto d = up.Receive(0ms);
        if (!d) continue;
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (!reached_) reached_ = TestClock::now();
        }
        if (have_client) front_.SendTo(client, d->data);
      }
    }
  }

  SockAddr server_;
  UdpPeer front_;
  mutable std::mutex mu_;
  bool rebind_ = false;
  TestClock::time_point rebound_at_;
  std::optional<TestClock::time_point> reached_;
  std::atomic<uint64_t> last_sequence_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ferrylink::testing
