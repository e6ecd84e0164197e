// ferrylink-proxy: the public relay server that ferrylink helpers open
// sessions with; Mosh clients reach their sessions through its ports.
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/log.h"
#include "proxy/config.h"
#include "proxy/server.h"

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

}  // namespace

int main(int argc, char** argv) {
  using namespace ferrylink;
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

  raiseDescriptorLimit();
  Result<std::unique_ptr<Server>> server = Server::Open(options);
  if (!server) fatal(server.error().text());
  logLine("listening on " + formatAddr((*server)->local()) + ", public host " +
          options.public_host + ", ports " +
          std::to_string(config.limits.port_lo) + "-" +
          std::to_string(config.limits.port_hi));
  if (Result<void> r = (*server)->Run(); !r) fatal(r.error().text());
  return 0;
}
