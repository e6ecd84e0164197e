# Run at install time: writes ferrylink-proxy.service for the prefix being
# installed to and installs it with the defaults file it reads. With the
# prefix /usr (the packages) these are /lib/systemd/system and /etc/default,
# as on Debian; with any other prefix, both stay below it (systemd also reads
# /usr/local/lib/systemd/system).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)
  set(defaults_dir /etc/default)
else()
  set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
  set(defaults_dir ${CMAKE_INSTALL_PREFIX}/etc/default)
endif()
if(IS_ABSOLUTE "${FERRYLINK_BINDIR}")
  set(FERRYLINK_PROXY_PATH ${FERRYLINK_BINDIR}/ferrylink-proxy)
else()
  set(FERRYLINK_PROXY_PATH ${CMAKE_INSTALL_PREFIX}/${FERRYLINK_BINDIR}/ferrylink-proxy)
endif()
set(FERRYLINK_PROXY_DEFAULTS ${defaults_dir}/ferrylink-proxy)

set(unit ${FERRYLINK_PACKAGING_OUT}/unit${CMAKE_INSTALL_PREFIX}/ferrylink-proxy.service)
configure_file(${FERRYLINK_PACKAGING_DIR}/ferrylink-proxy.service.in ${unit} @ONLY)
file(INSTALL ${unit} DESTINATION ${unit_dir}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL ${FERRYLINK_PACKAGING_DIR}/ferrylink-proxy.default DESTINATION ${defaults_dir}
  RENAME ferrylink-proxy PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
