// ferrylink: starts in place of mosh-server, opens a relay session with a
// proxy server and carries the session's datagrams through it.
#include <string>
#include <vector>

#include "command/detach.h"
#include "helper.h"
#include "log.h"
#include "options.h"

int main(int argc, char** argv) {
  using namespace ferrylink;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  FlagSet flags;
  std::string* server = flags.String("server", "", "Address of proxy server.");
  bool* detach = flags.Bool("detach", true, "Whether to detach from parent.");
  ParseResult parsed = flags.Parse(argc > 0 ? argv[0] : "ferrylink", args);
  if (!parsed.ok) {
    writeAll(2, parsed.message);
    return parsed.status;
  }

  if (server->empty()) fatal("Must specify a proxy server.");
  if (*detach) runDetachingParent(args);

  Helper helper;
  helper.Server = *server;
  if (Result<void> r = helper.Start(); !r) fatal(r.error().text());
  if (Result<void> r = helper.RunMoshServer(); !r) fatal(r.error().text());
  return 0;
}
