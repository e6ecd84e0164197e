# Two Debian packages from one build: `cpack -G DEB` in the build directory
# writes ferrylink_<version>_<arch>.deb (the helper) and
# ferrylink-proxy_<version>_<arch>.deb (the relay server and its service).
# The version is the project's, from CMakeLists.txt.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrylink)
set(CPACK_PACKAGE_VENDOR "ferrylink developers")
set(CPACK_PACKAGE_CONTACT "${FERRYLINK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL helper proxy)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps computes the library dependencies: libc6 alone, with the
# oldest version the programs' symbols need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Built with a toolchain file from packaging/toolchains: that target's
# architecture, not the build machine's.
if(FERRYLINK_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${FERRYLINK_DEB_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_HELPER_PACKAGE_NAME ferrylink)
set(CPACK_DEBIAN_HELPER_PACKAGE_DEPENDS mosh)
set(CPACK_DEBIAN_HELPER_DESCRIPTION "reach a Mosh server behind NAT through a UDP relay
ferrylink is started in place of mosh-server on a host that Mosh clients
cannot reach over UDP directly: a host behind NAT, a firewall or a bastion.
It opens a session with a ferrylink-proxy relay server on a reachable host,
starts the real mosh-server, hands the mosh wrapper connection lines that
point at the relay, and relays the session's datagrams.

Use it as: mosh --experimental-remote-ip=remote
--server='ferrylink -server=PROXY:7000' host

ferrylink-check -server=PROXY:7000, run on that host, says what stands
between it and a working session.")

set(CPACK_DEBIAN_PROXY_PACKAGE_NAME ferrylink-proxy)
set(CPACK_DEBIAN_PROXY_DESCRIPTION "UDP relay server for ferrylink Mosh sessions
ferrylink-proxy runs on a host that Mosh clients can reach over UDP. The
ferrylink helper, started in place of mosh-server on a host behind NAT,
opens a session with it; the Mosh client then talks to a port of the relay,
which passes the datagrams on to the helper and back.

The package runs the relay as the systemd service ferrylink-proxy, confined
to an unprivileged dynamic user with no writable files. Its options are read
from /etc/default/ferrylink-proxy.")
set(CPACK_DEBIAN_PROXY_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/deb/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
  ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
  ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)

include(CPack)
