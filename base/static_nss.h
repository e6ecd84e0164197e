// Name lookups in a program linked fully statically, which can load no NSS
// module.
#pragma once

namespace ferrylink {

// In a program linked with no shared library at all, makes host lookups
// use /etc/hosts and then DNS through /etc/resolv.conf, and service lookups
// /etc/services, whatever /etc/nsswitch.conf says: the C library built into
// such a program aborts as soon as it tries to load a module that the file
// names (myhostname, mdns4_minimal, resolve, sss). In a dynamically linked
// program it does nothing, and the system's configuration holds. Called
// first thing in main, before any lookup.
void useBuiltInNameServices();

}  // namespace ferrylink
