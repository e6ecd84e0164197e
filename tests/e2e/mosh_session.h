// Whole Mosh sessions for the tests that set direct Mosh beside Mosh
// through the proxy and the helper: a session of either kind, the real
// mosh-client in tmux, and forged client datagrams sent to a session.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>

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

  // mosh-client in tmux, sending to `port` on 127.0.0.1.
  static std::unique_ptr<Tmux> Client(const Endpoint& e, uint16_t port) {
    return std::make_unique<Tmux>(
        "MOSH_KEY=" + e.key + " mosh-client 127.0.0.1 " + std::to_string(port));
  }
};

// Sends datagrams that start with the client's next sequence numbers, as
// `next()` gives them, followed by random bytes, `per_second` a second
// until stopped; counts what comes back to it.
class Forger {
 public:
  Forger(const SockAddr& to, std::function<uint64_t()> next, int per_second)
      : thread_([this, to, next, per_second] {
          std::mt19937_64 gen(42);
          const auto gap = std::chrono::milliseconds(1000 / per_second);
          auto due = TestClock::now();
          const auto end = due + 60s;
          while (!stop_ && TestClock::now() < end) {
            uint64_t n = next();
            std::string d(48, '\0');
            for (int i = 0; i < 8; ++i)
              d[i] = static_cast<char>(n >> (56 - 8 * i));
            for (size_t i = 8; i < d.size(); ++i)
              d[i] = static_cast<char>(gen());
            peer_.SendTo(to, d);
            due += gap;
            while (TestClock::now() < due) {
              if (peer_.Receive(
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          due - TestClock::now())))
                ++answers_;
            }
          }
        }) {}
  ~Forger() { Stop(); }
  // Stops sending and returns how many datagrams came back.
  int Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return answers_;
  }

 private:
  UdpPeer peer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
  std::thread thread_;
};

}  // namespace ferrylink::testing
