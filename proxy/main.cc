// ferrylink-proxy: the public relay server that ferrylink helpers open
// sessions with; Mosh clients reach their sessions through its ports.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/log.h"
#include "base/static_nss.h"
#include "base/udp.h"
#include "proxy/activation.h"
#include "proxy/config.h"
#include "proxy/server.h"
#include "proxy/state.h"

namespace {

// Every session holds a socket: let the table use every descriptor the
// system allows this process, not just the usual soft limit of 1024.
void raiseDescriptorLimit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max)
    return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// Descriptors the proxy holds besides its sessions' ports: standard
// streams, listening sockets, epoll sets, eventfds, the signalfd, the
// files it writes, and a margin.
constexpr size_t kOtherDescriptors = 32;

// One line at start when -max-sessions (or the port range, if smaller)
// asks for more sessions than the descriptor limit holds: past it, new
// sessions are refused with "no free port".
void checkDescriptors(const ferrylink::ProxyConfig& o) {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
    return;
  const size_t ports = size_t{o.limits.port_hi} - o.limits.port_lo + 1;
  const size_t wanted = std::min(o.limits.max_sessions, ports);
  const size_t other =
      kOtherDescriptors + 3 * static_cast<size_t>(std::max(1, o.threads));
  const size_t room = lim.rlim_cur > other ? lim.rlim_cur - other : 0;
  if (wanted <= room) return;
  ferrylink::logLine(
      "-max-sessions " + std::to_string(o.limits.max_sessions) +
      " exceeds the descriptor limit: " + std::to_string(lim.rlim_cur) +
      " descriptors hold about " + std::to_string(room) +
      " sessions; raise LimitNOFILE (ulimit -n)");
}

std::string bufferText(const ferrylink::BufferSizes& b) {
  return std::to_string(b.receive) + "/" + std::to_string(b.send);
}

// Sessions of the state file with a line each when they are taken up.
constexpr size_t kRestoreLinesLogged = 10;

// Takes up the sessions of the state file, if there is one; a file that
// cannot be used is set aside with the reason, never fatal, so that the
// proxy always comes up.
void restore(ferrylink::Server& proxy, const std::string& path,
             size_t max_sessions) {
  using namespace ferrylink;
  Result<std::optional<SavedState>> saved = readStateFile(path, max_sessions);
  if (!saved) {
    logLine("state file ignored: " + saved.error().text());
    return;
  }
  if (!*saved) {
    logLine("state file " + path + " not there yet: no sessions to restore");
    return;
  }
  const std::vector<SavedSession>& sessions = (*saved)->sessions;
  if (!(*saved)->skipped.empty())
    logLine("state file journal partly ignored: " + (*saved)->skipped);
  // A line for each of the first few; the count below sums up the rest.
  Server::Restored r = proxy.Restore(sessions, kRestoreLinesLogged);
  for (const std::string& line : r.lines) logLine(line);
  if (sessions.size() > r.lines.size())
    logLine("and " + std::to_string(sessions.size() - r.lines.size()) +
            " more sessions, not logged one by one");
  logLine("restored " + std::to_string(r.count) + " of " +
          std::to_string(sessions.size()) + " sessions from " + path);
}

std::string listeningKept(size_t n) {
  return n == 1
             ? "listening socket kept by the service manager across the restart"
             : std::to_string(n) +
                   " listening sockets kept by the service manager across "
                   "the restart";
}

// Under a service manager that reads $NOTIFY_SOCKET: the proxy's own
// listening sockets go into its store, where they stay bound while the
// proxy restarts, so that what helpers send meanwhile waits instead of
// being refused (a refusal ends a helper); then the proxy is ready. A
// socket unit's socket is held by its unit already.
void tellServiceManager(const ferrylink::Server& proxy,
                        const ferrylink::Listeners& passed) {
  using namespace ferrylink;
  if (passed.fds.empty() || passed.stored) {
    if (Result<void> r = storeListeners(proxy.listen_fds()); !r)
      logLine("listening sockets not kept: " + r.error().text());
  }
  if (Result<void> r = notifyServiceManager("READY=1"); !r)
    logLine(r.error().text());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ferrylink;
  useBuiltInNameServices();
  // A reader of the log that went away (`| head -1`) must not end the
  // proxy and its sessions: a failed log write is ignored instead.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ConfigResult parsed =
      parseConfig(argc > 0 ? argv[0] : "ferrylink-proxy", args);
  if (parsed.parse.exit_now) {
    writeAll(2, parsed.parse.message);
    return parsed.parse.status;
  }
  if (parsed.version) {
    writeAll(1, "ferrylink-proxy " FERRYLINK_VERSION "\n");
    return 0;
  }
  ProxyConfig& config = parsed.config;
  if (Result<void> r = resolveAddresses(&config); !r) fatal(r.error().text());
  Result<PassedSockets> passed = takePassedSockets();
  if (!passed) fatal(passed.error().text());
  if (!passed->note.empty()) logLine(passed->note);
  Listeners listeners =
      chooseListeners(std::move(*passed), config.listen_addr,
                      static_cast<size_t>(std::max(1, config.threads)));
  if (!listeners.note.empty()) logLine(listeners.note);
  config.listen_fds = listeners.fds;
  raiseDescriptorLimit();
  Result<std::unique_ptr<Server>> server = Server::Open(config);
  if (!server) fatal(server.error().text());
  Server& proxy = **server;
  logLine(
      "listening on " + formatAddr(proxy.local()) + ", public host " +
      config.public_ip + ", ports " + std::to_string(config.limits.port_lo) +
      "-" + std::to_string(config.limits.port_hi) + ", buffers " +
      bufferText(proxy.listen_buffers()) + " listening, " +
      bufferText(proxy.port_buffers()) + " per port" +
      (config.threads > 1 ? ", " + std::to_string(config.threads) + " threads"
                          : ""));
  if (listeners.stored)
    logLine(listeningKept(listeners.fds.size()));
  else if (!listeners.fds.empty())
    logLine("listening socket passed in by the service manager");
  if (!kernelDropsCounted())
    logLine("kernel_drops stays 0: the system does not report the datagrams it "
            "drops (setsockopt SO_RXQ_OVFL: protocol not available)");
  if (std::string line =
          shortBuffersLine(proxy.listen_buffers(), config.listen_buffer,
                           proxy.port_buffers(), config.port_buffer);
      !line.empty())
    logLine(line);
  checkDescriptors(config);
  if (!config.state_file.empty())
    restore(proxy, config.state_file, config.limits.max_sessions);
  tellServiceManager(proxy, listeners);
  if (Result<void> r = proxy.Run(); !r) fatal(r.error().text());
  return 0;
}
