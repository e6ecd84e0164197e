// Whole Mosh sessions for the tests that set direct Mosh beside Mosh
// through the proxy and the helper: a session of either kind with the real
// mosh-client behind a NAT, a typing user, and forged client datagrams
// sent to a session, from one source or hundreds.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/forwarder.h"
#include "tests/e2e/tmux.h"
#include "tests/testutil.h"

namespace ferrylink::testing {

// Where mosh-client is to send, and the session key.
struct Endpoint {
  SockAddr addr;
  std::string key;
};

// The "MOSH CONNECT PORT KEY" line in `out`, with the host it goes with.
inline std::optional<Endpoint> connectLine(const std::string& host,
                                           const std::string& out) {
  static const std::regex line(R"(MOSH CONNECT (\d+) ([A-Za-z0-9/+]{22}))");
  std::smatch m;
  if (!std::regex_search(out, m, line)) return std::nullopt;
  Result<SockAddr> a = resolveUDP(host + ":" + m[1].str());
  if (!a) return std::nullopt;
  return Endpoint{*a, m[2]};
}

// One Mosh session of either kind: mosh-server reached directly, or
// through the proxy and the helper.
class Session {
 public:
  explicit Session(bool through_ferrylink) {
    if (through_ferrylink) {
      proxy_ = std::make_unique<ProxyProcess>(
          std::vector<std::string>{"-session-timeout", "10s"}, 20);
      Child helper(
          {binaryPath("ferrylink"), "-server", formatAddr(proxy_->addr())});
      helper.ReadToEnd(30s);
      std::smatch m;
      if (std::regex_search(helper.out, m, std::regex(R"(MOSH IP (\S+))")))
        endpoint_ = connectLine(m[1], helper.out);
    } else {
      // As the helper starts it, on a port of its own.
      Child server({"mosh-server", "new", "-c", "256", "-p",
                    std::to_string(freePort()), "-l", "LANG=en_US.UTF-8"});
      server.ReadToEnd(30s);
      endpoint_ = connectLine("127.0.0.1", server.out);
    }
  }
  const std::optional<Endpoint>& endpoint() const { return endpoint_; }
  ProxyProcess* proxy() { return proxy_.get(); }

 private:
  static uint16_t freePort() { return UdpPeer().port(); }

  std::unique_ptr<ProxyProcess> proxy_;
  std::optional<Endpoint> endpoint_;
};

// The two kinds of session a suite runs each case with.
struct Kind {
  const char* name;
  bool through_ferrylink;
};

inline void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

inline constexpr Kind kKinds[] = {{"Direct", false}, {"Ferrylink", true}};

inline std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param.name;
}

// A suite of cases, each run with both kinds: the mosh-server and helper
// daemons a case starts come back to the test and end with it.
class MoshSessionTest : public ::testing::TestWithParam<Kind> {
 protected:
  MoshSessionTest() { becomeSubreaper(); }
  ~MoshSessionTest() override {
    endAdopted("ferrylink");
    endAdopted("mosh-server");
  }
};

// mosh-client in tmux, with the key of `e`, sending to `port` on 127.0.0.1.
inline std::unique_ptr<Tmux> moshClient(const Endpoint& e, uint16_t port) {
  return std::make_unique<Tmux>(
      "MOSH_KEY=" + e.key + " mosh-client 127.0.0.1 " + std::to_string(port));
}

// Datagrams shaped like a Mosh client's, with no valid tag: the 8-byte
// big-endian nonce, whose sequence number each call of `next` gives (the
// direction bit cleared: client to server), then 40 to 100 random bytes.
// A thread sends `per_second` of them a second to `to`, from `sources` in
// turn, until Stop or `limit`; it counts the datagrams that come back.
class Flood {
 public:
  using Sources = std::vector<std::unique_ptr<UdpPeer>>;

  Flood(const SockAddr& to, std::function<uint64_t()> next, int per_second,
        Sources sources = one(), std::chrono::seconds limit = 60s)
      : to_(to),
        next_(std::move(next)),
        gap_(std::chrono::nanoseconds(1s) / per_second),
        limit_(limit),
        sources_(std::move(sources)),
        thread_([this] { Run(); }) {}
  ~Flood() { Stop(); }
  Flood(const Flood&) = delete;

  struct Tally {
    int sent;
    int answers;
  };
  // Stops sending; how many datagrams went out and how many came back.
  Tally Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return {sent_, answers_};
  }

  // One socket on 127.0.0.1, the client's address.
  static Sources one() {
    Sources s;
    s.push_back(std::make_unique<UdpPeer>());
    return s;
  }
  // `n` sockets on one address: a single host behind its own NAT.
  static Sources portsOf(const std::string& host, int n) {
    Sources s;
    for (int i = 0; i < n; ++i) s.push_back(std::make_unique<UdpPeer>(host));
    return s;
  }
  // One socket on each of `n` addresses 127.1.x.y: as many hosts.
  static Sources addresses(int n) {
    Sources s;
    for (int i = 0; i < n; ++i)
      s.push_back(std::make_unique<UdpPeer>("127.1." + std::to_string(i / 250) +
                                            "." + std::to_string(i % 250 + 1)));
    return s;
  }

 private:
  void Run() {
    std::mt19937_64 gen(42);
    std::uniform_int_distribution<size_t> length(40, 100);
    std::vector<pollfd> fds;
    for (const auto& s : sources_) fds.push_back({s->fd(), POLLIN, 0});
    auto due = TestClock::now();
    const auto end = due + limit_;
    size_t turn = 0;
    while (!stop_ && TestClock::now() < end) {
      // Behind by more than a moment (a busy machine): go on from now
      // rather than send the backlog in one burst.
      due = std::max(due, TestClock::now() - 100ms);
      for (; due <= TestClock::now(); due += gap_) {
        const uint64_t n = next_() & ~(uint64_t{1} << 63);
        sources_[turn++ % sources_.size()]->SendTo(
            to_, moshDatagram(n, randomBytes(length(gen),
                                             static_cast<unsigned>(gen()))));
        ++sent_;
      }
      CountAnswersUntil(fds, due);
    }
  }
  void CountAnswersUntil(std::vector<pollfd>& fds, TestClock::time_point t) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        t - TestClock::now());
    if (left.count() <= 0) return;
    const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                      static_cast<long>(left.count() % 1'000'000'000)};
    if (::ppoll(fds.data(), fds.size(), &ts, nullptr) <= 0) return;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      while (sources_[i]->Receive(0ms)) ++answers_;
    }
  }

  const SockAddr to_;
  const std::function<uint64_t()> next_;
  const std::chrono::nanoseconds gap_;
  const std::chrono::seconds limit_;
  Sources sources_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::atomic<int> answers_{0};
  std::thread thread_;
};

// Sequence numbers for a Flood. The stream's start, 0 to 1023 over and
// over: what a new client's first datagrams carry.
inline std::function<uint64_t()> lowNumbers() {
  return [n = uint64_t{0}]() mutable { return n++ % 1024; };
}
// The 16 after the client's latest, as an observer on its path sees them.
inline std::function<uint64_t()> nearNumbers(const Forwarder& nat) {
  return [&nat, k = uint64_t{0}]() mutable {
    return nat.LastSequence() + 1 + k++ % 16;
  };
}
// Anything: what an attacker off the path can send.
inline std::function<uint64_t()> randomNumbers() {
  return [gen = std::mt19937_64(7)]() mutable { return gen(); };
}

// Types a character every 100 ms, as a user does, until stopped or for
// at most a minute.
class Typist {
 public:
  explicit Typist(Tmux& tmux)
      : thread_([this, &tmux] {
          for (int i = 0; i < 600 && !stop_; ++i) {
            tmux.Keys("x");
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~Typist() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A session of either kind, a NAT in front of the client, and the real
// mosh-client behind it.
class Live {
 public:
  explicit Live(bool through_ferrylink) : session_(through_ferrylink) {
    if (session_.endpoint())
      nat_ = std::make_unique<Forwarder>(session_.endpoint()->addr);
  }
  // Whether the session started; nothing else holds until it has.
  bool started() const { return nat_ != nullptr; }
  // The session's port, where the client's datagrams arrive.
  const SockAddr& port() const { return session_.endpoint()->addr; }
  Forwarder& nat() { return *nat_; }
  Tmux& tmux() { return *tmux_; }
  ProxyProcess* proxy() { return session_.proxy(); }

  // Starts mosh-client and waits for its shell to answer (shellAnswers,
  // each wait at most `limit`); how long that took from the start, or
  // nullopt when it did not.
  std::optional<std::chrono::milliseconds> Connect(
      std::chrono::milliseconds limit = 20s) {
    const auto start = TestClock::now();
    tmux_ = moshClient(*session_.endpoint(), nat_->port());
    if (!shellAnswers(*tmux_, "before", limit)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        TestClock::now() - start);
  }
  // Rebinds the NAT; how long until the server's datagrams reached the
  // new mapping, or nullopt when none has within `limit`.
  std::optional<std::chrono::milliseconds> Rebind(
      std::chrono::milliseconds limit) {
    nat_->Rebind();
    eventually([&] { return nat_->Outage().has_value(); }, limit);
    return nat_->Outage();
  }

 private:
  Session session_;
  std::unique_ptr<Forwarder> nat_;
  std::unique_ptr<Tmux> tmux_;
};

// "MIN / MEDIAN / MAX ms (min/median/max)" of `ms`, which it sorts;
// "none" when empty.
inline std::string spread(std::vector<long>& ms) {
  if (ms.empty()) return "none";
  std::sort(ms.begin(), ms.end());
  return std::to_string(ms.front()) + " / " +
         std::to_string(ms[ms.size() / 2]) + " / " + std::to_string(ms.back()) +
         " ms (min/median/max)";
}

}  // namespace ferrylink::testing
