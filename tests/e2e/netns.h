// The test networks of scripts/netns.sh for whole-program tests: what a
// test needs to build them, and one network, taken down when it goes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "tests/e2e/tmux.h"
#include "tests/testutil.h"

namespace ferrylink::testing {

// Why this process cannot build the networks, or "" when it can.
inline std::string missingPrivilege() {
  if (geteuid() != 0)
    return "needs root: creates network namespaces and runs sshd";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    uint64_t caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    const uint64_t net_admin = 1ull << 12, sys_admin = 1ull << 21;
    if ((caps & net_admin) == 0)
      return "needs CAP_NET_ADMIN to build network namespaces";
    if ((caps & sys_admin) == 0)
      return "needs CAP_SYS_ADMIN to mount network namespaces";
  }
  return "";
}

// One network from scripts/netns.sh, taken down (with every process in it)
// when this goes.
class Network {
 public:
  explicit Network(const std::string& topology)
      : id_("t" + std::to_string(getpid())) {
    Child::Options o;
    o.env_add = {"FERRYLINK_BIN_DIR=" + binaryPath("")};
    Child up({sourcePath("scripts/netns.sh"), "up", topology, id_,
              std::to_string(getpid())},
             o);
    up.ReadToEnd(60s);
    std::optional<int> st = up.Wait(10s);
    if (!st || Child::exitCode(*st) != 0) {
      ADD_FAILURE() << "netns.sh up " << topology << ": " << up.err;
      return;
    }
    std::ifstream env(up.out.substr(0, up.out.find('\n')) + "/topology.env");
    static const std::regex assignment("^(\\w+)='(.*)'$");
    std::string line;
    std::smatch m;
    while (std::getline(env, line)) {
      if (std::regex_match(line, m, assignment)) vars_[m[1]] = m[2];
    }
    ok_ = !vars_.empty();
  }
  ~Network() {
    run({sourcePath("scripts/netns.sh"), "down", id_});
    for (const char* ns : {"CLIENT_NS", "PROXY_NS", "INSIDE_NS", "STATE_DIR"}) {
      std::string path = (*this)[ns];
      if (path.empty()) continue;
      if (path[0] != '/') path = "/run/netns/" + path;
      EXPECT_NE(::access(path.c_str(), F_OK), 0) << path << " outlived the run";
    }
  }
  Network(const Network&) = delete;

  bool ok() const { return ok_; }
  std::string operator[](const std::string& name) const {
    auto it = vars_.find(name);
    return it == vars_.end() ? "" : it->second;
  }
  // The words that run a command in the namespace named by variable `ns`.
  std::vector<std::string> In(const std::string& ns) const {
    return {"ip", "netns", "exec", (*this)[ns]};
  }
  // Inbound UDP datagrams the NAT router has dropped.
  uint64_t Drops() const {
    return std::strtoull(
        run({sourcePath("scripts/netns.sh"), "drops", id_}).c_str(), nullptr,
        10);
  }
  // Processes in namespace `ns` whose program is `name`.
  std::vector<pid_t> Processes(const std::string& ns,
                               const std::string& name) const {
    std::vector<pid_t> out;
    std::istringstream pids(run({"ip", "netns", "pids", (*this)[ns]}));
    for (pid_t pid; pids >> pid;) {
      std::vector<std::string> cmd = cmdline(pid);
      if (gone(pid) || cmd.empty()) continue;
      const std::string& argv0 = cmd[0];
      if (argv0 == name || argv0.ends_with("/" + name)) out.push_back(pid);
    }
    return out;
  }

 private:
  std::string id_;
  std::map<std::string, std::string> vars_;
  bool ok_ = false;
};

}  // namespace ferrylink::testing
