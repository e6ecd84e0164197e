// What the relay and proxy benchmarks share: clocks, child processes (all
// ended by PID), /proc readings, statistics and a small JSON writer.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace ferrylink::bench {

inline int64_t nowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

inline std::vector<pid_t> children();

// Ends every child (with PR_SET_CHILD_SUBREAPER, every orphaned
// descendant too) by its PID, then exits with status 1.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  for (pid_t p : children()) kill(p, SIGTERM);
  std::exit(1);
}

// 127.0.0.1:port, or another loopback address `ip` (host order).
inline sockaddr_in loopback(uint16_t port, uint32_t ip = INADDR_LOOPBACK) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  return a;
}

// A UDP socket bound to 127.0.0.1:port (0: a free one), or to `ip`; dies on
// failure. Free ports are picked per address, so sockets on several
// loopback addresses go past the size of the ephemeral port range.
inline int boundUdp(uint16_t port = 0, int flags = 0,
                    uint32_t ip = INADDR_LOOPBACK) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in a = loopback(port, ip);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    die("bind udp " + std::to_string(ip >> 24) + "." +
        std::to_string(ip >> 16 & 255) + "." + std::to_string(ip >> 8 & 255) +
        "." + std::to_string(ip & 255) + ":" + std::to_string(port) + ": " +
        std::strerror(errno));
  }
  return fd;
}

inline uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline uint16_t freeUdpPort() {
  int fd = boundUdp();
  uint16_t p = localPort(fd);
  close(fd);
  return p;
}

inline void connectTo(int fd, const sockaddr_in& to) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    die(std::string("connect: ") + std::strerror(errno));
  }
}

// Starts argv[0] (searched on PATH) with stdin from /dev/null and stdout and
// stderr on the given descriptors (-1: /dev/null), with `env` (empty: ours).
inline pid_t spawn(const std::vector<std::string>& args, int out, int err,
                   const std::vector<std::string>& env = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err >= 0) {
    posix_spawn_file_actions_adddup2(&fa, err, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(),
                        env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("spawn " + args[0] + ": " + std::strerror(rc));
  return pid;
}

// SIGTERM, then SIGKILL after a second; reaps it (it is our child).
inline void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string comm(pid_t pid) {
  std::string c = readFile("/proc/" + std::to_string(pid) + "/comm");
  if (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

// Our children (with PR_SET_CHILD_SUBREAPER, orphaned descendants too).
inline std::vector<pid_t> children() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  const std::string self = std::to_string(getpid());
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(std::atoi(e->d_name));
  }
  closedir(d);
  return out;
}

// Fields of a "Name:   value kB" file such as smaps_rollup or status.
inline std::map<std::string, long> procFields(const std::string& path) {
  std::map<std::string, long> out;
  std::istringstream in(readFile(path));
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    out[line.substr(0, colon)] = std::atol(line.c_str() + colon + 1);
  }
  return out;
}

struct Memory {
  long rss_kb = 0, pss_kb = 0, uss_kb = 0, private_dirty_kb = 0, threads = 0;
};

inline Memory memoryOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  auto m = procFields(dir + "/smaps_rollup");
  Memory r;
  r.rss_kb = m["Rss"];
  r.pss_kb = m["Pss"];
  r.private_dirty_kb = m["Private_Dirty"];
  r.uss_kb = m["Private_Clean"] + m["Private_Dirty"];
  r.threads = procFields(dir + "/status")["Threads"];
  return r;
}

// `path` relative to the working directory when it lies inside it, so that
// results name no directory of the machine they ran on (scripts/bench runs
// in the repository: "build-bench/ferrylink").
inline std::string relativeToCwd(const std::string& path) {
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return path;
  const std::string cwd = buf;
  if (cwd == "/" || path.size() <= cwd.size() + 1 ||
      path.compare(0, cwd.size(), cwd) != 0 || path[cwd.size()] != '/') {
    return path;
  }
  return path.substr(cwd.size() + 1);
}

// Private_Clean + Private_Dirty (kB) by what is mapped: a file's path
// (relative to the working directory when inside it), or "[heap]",
// "[stack]", "[anon]" and the like; the largest first.
inline std::vector<std::pair<std::string, long>> privateByMapping(pid_t pid) {
  std::map<std::string, long> by;
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/smaps"));
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode   path"
      std::istringstream f(line);
      std::string range, perms, offset, dev, inode;
      f >> range >> perms >> offset >> dev >> inode;
      name.clear();
      std::getline(f >> std::ws, name);
      name = name.empty() ? "[anon]" : relativeToCwd(name);
      continue;
    }
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
      by[name] += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  std::vector<std::pair<std::string, long>> out(by.begin(), by.end());
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second > b.second; });
  return out;
}

// Voluntary plus involuntary context switches of every thread: each one is
// a wake-up (or a preemption) of the process.
inline long contextSwitches(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  long total = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto f = procFields(dir + "/" + e->d_name + "/status");
    total += f["voluntary_ctxt_switches"] + f["nonvoluntary_ctxt_switches"];
  }
  closedir(d);
  return total;
}

// utime + stime of the whole process, in seconds.
inline double cpuSeconds(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The q-quantile (0..1) of `v`, nearest rank; sorts v.
inline double quantile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

inline double median(std::vector<double> v) { return quantile(v, 0.5); }

// A distribution for the plots: the 0, 0.5 %, ..., 100 % quantiles, then
// the 99.9 % one.
inline std::vector<double> quantiles(std::vector<double> v) {
  std::vector<double> q;
  std::sort(v.begin(), v.end());
  for (int i = 0; i <= 200; ++i) q.push_back(quantile(v, i / 200.0));
  q.push_back(quantile(v, 0.999));
  return q;
}

// Builds one JSON document: objects and arrays opened and closed in order.
class Json {
 public:
  Json& Open(const std::string& key = "", char bracket = '{') {
    Key(key);
    out_ += bracket;
    first_ = true;
    return *this;
  }
  Json& Close(char bracket = '}') {
    out_ += bracket;
    first_ = false;
    return *this;
  }
  Json& Num(const std::string& key, double v) {
    Key(key);
    char b[64];
    std::snprintf(b, sizeof b, "%.6g", v);
    out_ += b;
    return *this;
  }
  Json& Str(const std::string& key, const std::string& v) {
    Key(key);
    out_ += '"';
    for (char c : v) {
      if (c == '"' || c == '\\') out_ += '\\';
      if (static_cast<unsigned char>(c) >= 0x20) out_ += c;
    }
    out_ += '"';
    return *this;
  }
  Json& Nums(const std::string& key, const std::vector<double>& v) {
    Open(key, '[');
    for (double x : v) Num("", x);
    return Close(']');
  }
  const std::string& text() const { return out_; }

 private:
  void Key(const std::string& key) {
    if (!first_) out_ += ',';
    first_ = false;
    if (!key.empty()) out_ += "\"" + key + "\":";
  }
  std::string out_;
  bool first_ = true;
};

inline std::string machineText() {
  std::string model;
  std::istringstream cpu(readFile("/proc/cpuinfo"));
  std::string line;
  while (std::getline(cpu, line)) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  std::string kernel = readFile("/proc/sys/kernel/osrelease");
  if (!kernel.empty()) kernel.pop_back();
  return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
         " cores, Linux " + kernel;
}

inline std::string utcDate() {
  time_t now = time(nullptr);
  tm t;
  gmtime_r(&now, &t);
  char b[32];
  strftime(b, sizeof b, "%Y-%m-%d %H:%M UTC", &t);
  return b;
}

// Raises the soft descriptor limit to the hard one; returns it.
inline long raiseDescriptorLimit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<long>(lim.rlim_cur);
}

inline double loadAverage() { return std::atof(readFile("/proc/loadavg").c_str()); }

}  // namespace ferrylink::bench
