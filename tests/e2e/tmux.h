// Fixtures for whole sessions with the real mosh-client: a tmux server of the
// test's own that shows a client's screen, and bounded waits on processes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace ferrylink::testing {

// Whether process `pid` has ended (gone, or a zombie waiting for us).
inline bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// Polls `p` every 100 ms until it holds or `limit` passes.
template <typename Pred>
bool eventually(Pred p, std::chrono::milliseconds limit) {
  auto deadline = TestClock::now() + limit;
  while (!p()) {
    if (TestClock::now() > deadline) return false;
    usleep(100 * 1000);
  }
  return true;
}

// Runs a short command to completion and returns its standard output.
inline std::string run(std::vector<std::string> argv) {
  Child c(argv);
  c.ReadToEnd(20s);
  c.Wait(20s);
  return c.out;
}

// A tmux server of our own, with one session running `command`; `prefix`
// starts the server under another program (ip netns exec NS), so the
// command runs where that puts it.
class Tmux {
 public:
  explicit Tmux(const std::string& command,
                std::vector<std::string> prefix = {})
      : socket_("ferrylink-e2e-" + std::to_string(getpid())) {
    for (std::string a : {"tmux", "-L", socket_.c_str(), "-f", "/dev/null",
                          "new-session", "-d", "-x", "100", "-y", "30"}) {
      prefix.push_back(a);
    }
    prefix.push_back("env LANG=C.UTF-8 " + command);
    run(prefix);
    server_pid_ = std::atoi(
        run({"tmux", "-L", socket_, "display-message", "-p", "#{pid}"})
            .c_str());
  }
  ~Tmux() {
    if (server_pid_ > 0) {
      ::kill(server_pid_, SIGKILL);
      int st;
      ::waitpid(server_pid_, &st, 0);
    }
  }
  Tmux(const Tmux&) = delete;

  std::string Screen() {
    return run({"tmux", "-L", socket_, "capture-pane", "-p", "-t", "0"});
  }
  void Type(const std::string& text) {
    run({"tmux", "-L", socket_, "send-keys", "-t", "0", "-l", text});
    run({"tmux", "-L", socket_, "send-keys", "-t", "0", "Enter"});
  }
  // Keys by tmux's names ("x", "C-u"), without Enter.
  void Keys(const std::string& keys) {
    run({"tmux", "-L", socket_, "send-keys", "-t", "0", keys});
  }
  bool ScreenShows(const std::string& text, std::chrono::milliseconds limit) {
    return eventually([&] { return Screen().find(text) != std::string::npos; },
                      limit);
  }
  bool Ended() { return gone(server_pid_); }

 private:
  std::string socket_;
  pid_t server_pid_ = -1;
};

// Whether a prompt shows, and then the output of a command typed there,
// one that differs from its echo; each wait at most `limit`.
inline bool shellAnswers(Tmux& tmux, const std::string& tag,
                         std::chrono::milliseconds limit) {
  if (!tmux.ScreenShows("#", limit) && !tmux.ScreenShows("$", 1s)) return false;
  tmux.Type("echo " + tag + "-$((6*7))-ok");
  return tmux.ScreenShows(tag + "-42-ok", limit);
}

// shellAnswers, as a fatal failure with the screen when it does not.
inline void expectWorkingShell(Tmux& tmux, const std::string& tag,
                               std::chrono::milliseconds limit = 20s) {
  ASSERT_TRUE(shellAnswers(tmux, tag, limit)) << tmux.Screen();
}

}  // namespace ferrylink::testing
