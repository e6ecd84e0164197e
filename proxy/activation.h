// The proxy and its service manager: the sockets it passes in (a socket
// unit's, or the proxy's own listening sockets that it kept in its file
// descriptor store across a restart) and what the proxy tells it (sockets
// to keep, and that it is ready), over $NOTIFY_SOCKET as systemd reads it.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/error.h"
#include "base/fd.h"

namespace ferrylink {

struct PassedSockets {
  // The proxy's own listening sockets from its last run, which it stored
  // as "listen0", "listen1", ...: in that order, one per loop.
  std::vector<Fd> stored;
  // A socket with any other name (a socket unit's), or with no names.
  std::vector<Fd> activated;
  // What the activated socket will not serve, to be logged, or "": "the
  // socket passed in, [::]:7000, is IPv6 only: IPv4 helpers cannot reach
  // it".
  std::string note;
};

// The sockets passed in: descriptors 3 and up when LISTEN_PID names this
// process, sorted by LISTEN_FDNAMES. The variables are cleared either
// way. LISTEN_FDS=0 passes none: the proxy binds as usual. More than one
// socket not of the proxy's own is refused: "LISTEN_FDS=2: the service
// manager must pass exactly one socket, the listening one"; so is a
// connected one, which would hear one peer only: "the socket passed in is
// connected to 127.0.0.1:9: it would serve that peer only".
Result<PassedSockets> takePassedSockets();

// The descriptors for ProxyConfig::listen_fds, taken out of `passed`:
// the activated socket, else the stored ones if they are as many as
// `loops` and bound to `listen` (any port when its port is 0). Stored
// sockets that do not fit are closed, taken out of the store, and waited
// for until their address is free again (2 s at most), so that the proxy
// can bind afresh; `note` then says why ("kept listening sockets dropped:
// 1 of them, for -threads 2"), else it is empty.
struct Listeners {
  std::vector<int> fds;  // owned by the caller from here on
  bool stored = false;   // the proxy's own, from the store
  std::string note;
};
Listeners chooseListeners(PassedSockets passed, const SockAddr& listen,
                          size_t loops);

// Sends `state` ("READY=1") to the service manager at $NOTIFY_SOCKET with
// `fds` attached; does nothing when it is not set. Errors read
// "notify /run/systemd/notify: sendmsg: <reason>".
Result<void> notifyServiceManager(const std::string& state,
                                  std::span<const int> fds = {});

// Keeps each listening socket in the service manager's file descriptor
// store as "listen<index>", so that the next run of the proxy gets it
// back and the port stays bound in between. Errors as
// notifyServiceManager's.
Result<void> storeListeners(const std::vector<int>& fds);

}  // namespace ferrylink
