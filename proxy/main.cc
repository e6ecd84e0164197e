// ferrylink-proxy: the public relay server that ferrylink helpers open
// sessions with; Mosh clients reach their sessions through its ports.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/log.h"
#include "base/static_nss.h"
#include "base/udp.h"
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

std::string bufferText(const ferrylink::BufferSizes& b) {
  return std::to_string(b.receive) + "/" + std::to_string(b.send);
}

// The kernel grants twice what is asked, unless a limit cut the request.
void checkBuffers(const ferrylink::Server& proxy,
                  const ferrylink::ServerOptions& o) {
  auto small = [](const ferrylink::BufferSizes& b, int asked) {
    return b.receive < 2 * asked || b.send < 2 * asked;
  };
  if (!small(proxy.listen_buffers(), o.listen_buffer) &&
      !small(proxy.port_buffers(), o.port_buffer))
    return;
  ferrylink::logLine(
      "socket buffers smaller than asked (" + std::to_string(o.listen_buffer) +
      " bytes listening, " + std::to_string(o.port_buffer) +
      " per port): raise net.core.rmem_max and net.core.wmem_max, or give "
      "the proxy CAP_NET_ADMIN");
}

// Takes up the sessions of the state file, if there is one; a file that
// cannot be used is set aside with the reason, never fatal, so that the
// proxy always comes up.
void restore(ferrylink::Server& proxy, const std::string& path) {
  using namespace ferrylink;
  Result<std::optional<std::vector<SavedSession>>> saved = readStateFile(path);
  if (!saved) {
    logLine("state file ignored: " + saved.error().text());
    return;
  }
  if (!*saved) {
    logLine("state file " + path + " not there yet: no sessions to restore");
    return;
  }
  Server::Restored r = proxy.Restore(**saved);
  for (const std::string& line : r.lines) logLine(line);
  logLine("restored " + std::to_string(r.count) + " of " +
          std::to_string((*saved)->size()) + " sessions from " + path);
}

// The listening socket a service manager passes in (systemd's socket
// activation, or its descriptor store): descriptor 3 when LISTEN_PID names
// this process and LISTEN_FDS is 1; -1 when none is meant for us. Holding
// the port outside the proxy closes the gap of a restart: what helpers send
// meanwhile waits in the socket instead of being refused, and a refusal
// ends a helper. The variables are cleared either way.
int passedListenSocket() {
  using namespace ferrylink;
  constexpr int kFirst = 3;  // SD_LISTEN_FDS_START
  const char* pid = getenv("LISTEN_PID");
  const char* fds = getenv("LISTEN_FDS");
  std::optional<uint32_t> owner = pid ? parseDecimal(pid) : std::nullopt;
  std::optional<uint32_t> count = fds ? parseDecimal(fds) : std::nullopt;
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"})
    unsetenv(name);
  if (!owner || *owner != static_cast<uint32_t>(getpid())) return -1;
  if (!count || *count != 1) {
    fatal("LISTEN_FDS=" + std::string(fds ? fds : "") +
          ": the service manager must pass exactly one socket, the listening one");
  }
  return kFirst;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ferrylink;
  useBuiltInNameServices();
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
  const ProxyConfig& config = parsed.config;

  ServerOptions options;
  options.limits = config.limits;
  options.allow = config.allow;
  options.rate = config.rate;
  options.metrics_file = config.metrics_file;
  options.listen_buffer = config.listen_buffer;
  options.port_buffer = config.port_buffer;
  options.state_file = config.state_file;
  options.threads = config.threads;
  Result<SockAddr> listen = resolveUDP(config.listen);
  if (!listen) {
    fatal("Could not resolve -listen " + config.listen + ": " +
          listen.error().text());
  }
  options.listen = *listen;
  // Resolved once, to a number: mosh-client takes only numeric addresses.
  if (!config.public_host.empty()) {
    Result<SockAddr> host = resolveHost(config.public_host);
    if (!host) {
      fatal("Could not resolve -public-host " + config.public_host + ": " +
            host.error().text());
    }
    options.public_host = formatHost(unmapV4(*host));
  } else if (isWildcard(*listen)) {
    fatal("-public-host is required when -listen is a wildcard address");
  } else {
    options.public_host = formatHost(*listen);
  }

  options.listen_fd = passedListenSocket();
  raiseDescriptorLimit();
  Result<std::unique_ptr<Server>> server = Server::Open(options);
  if (!server) fatal(server.error().text());
  Server& proxy = **server;
  logLine(
      "listening on " + formatAddr(proxy.local()) + ", public host " +
      options.public_host + ", ports " + std::to_string(config.limits.port_lo) +
      "-" + std::to_string(config.limits.port_hi) + ", buffers " +
      bufferText(proxy.listen_buffers()) + " listening, " +
      bufferText(proxy.port_buffers()) + " per port" +
      (config.threads > 1 ? ", " + std::to_string(config.threads) + " threads"
                          : ""));
  if (options.listen_fd >= 0)
    logLine("listening socket passed in by the service manager");
  if (!kernelDropsCounted())
    logLine("kernel_drops stays 0: the system does not report the datagrams it "
            "drops (setsockopt SO_RXQ_OVFL: protocol not available)");
  checkBuffers(proxy, options);
  if (!options.state_file.empty()) restore(proxy, options.state_file);
  if (Result<void> r = proxy.Run(); !r) fatal(r.error().text());
  return 0;
}
