// ferrylink: starts in place of mosh-server, opens a relay session with a
// proxy server and carries the session's datagrams through it.
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/options.h"
#include "base/static_nss.h"
#include "command/detach.h"
#include "helper.h"

namespace {

// True in the child of a detaching parent. Read and removed before
// anything else: the parent may exit at any moment after the handoff, and
// when the caller is the session leader of a pseudo-terminal (ssh -tt),
// the kernel then sends SIGHUP to our process group.
bool enterAsDetachedChild() {
  const char* marker = getenv(ferrylink::kDetachedChildMarker);
  if (marker == nullptr) return false;
  unsetenv(ferrylink::kDetachedChildMarker);
  signal(SIGHUP, SIG_IGN);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ferrylink;
  useBuiltInNameServices();
  const bool detached_child = enterAsDetachedChild();
  // Little is allocated and nothing contends for it: one malloc arena for
  // all three threads, not one more for each relay.
  mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  FlagSet flags;
  std::string* server = flags.String("server", "", "Address of proxy server.");
  bool* detach = flags.Bool("detach", true, "Whether to detach from parent.");
  ParseResult parsed = flags.Parse(argc > 0 ? argv[0] : "ferrylink", args);
  if (parsed.exit_now) {
    writeAll(STDERR_FILENO, parsed.message);
    return parsed.status;
  }

  if (server->empty()) fatal("Must specify a proxy server.");
  // The child never detaches again, whatever -detach the user's arguments
  // (which follow our "--detach=false") say.
  if (*detach && !detached_child) runDetachingParent(args);

  Result<Helper> helper = Helper::Start(*server);
  if (!helper) fatal(helper.error().text());
  helper->default_sighup_for_server = detached_child;
  // Returns only with an error; after the handoff it relays until the end.
  fatal(helper->RunMoshServer().text());
}
