# What `cmake --install` and the Debian packages put where. Two components,
# one per package: helper (ferrylink and ferrylink-check) and proxy
# (ferrylink-proxy).
include(GNUInstallDirs)

set(FERRYLINK_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(FERRYLINK_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)

# Manual pages and changelogs are installed compressed, with no name or time
# in the gzip header, so that two builds give the same packages.
# The packages' maintainer, named in their changelog and control files.
set(FERRYLINK_PACKAGE_MAINTAINER "ferrylink developers <ferrylink@example.org>"
  CACHE STRING "Maintainer of the Debian packages: name <address>")
configure_file(${FERRYLINK_PACKAGING_DIR}/changelog.in
  ${FERRYLINK_PACKAGING_OUT}/changelog @ONLY)
set(FERRYLINK_GZIPPED)
foreach(file ${FERRYLINK_PACKAGING_DIR}/ferrylink.1 ${FERRYLINK_PACKAGING_DIR}/ferrylink-check.1
    ${FERRYLINK_PACKAGING_DIR}/ferrylink-proxy.8 ${FERRYLINK_PACKAGING_OUT}/changelog)
  get_filename_component(name ${file} NAME)
  add_custom_command(OUTPUT ${FERRYLINK_PACKAGING_OUT}/${name}.gz
    COMMAND gzip -9nc ${file} > ${FERRYLINK_PACKAGING_OUT}/${name}.gz
    DEPENDS ${file} VERBATIM)
  list(APPEND FERRYLINK_GZIPPED ${FERRYLINK_PACKAGING_OUT}/${name}.gz)
endforeach()
add_custom_target(ferrylink_docs ALL DEPENDS ${FERRYLINK_GZIPPED})

install(TARGETS ferrylink ferrylink-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT helper)
install(FILES ${FERRYLINK_PACKAGING_OUT}/ferrylink.1.gz ${FERRYLINK_PACKAGING_OUT}/ferrylink-check.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT helper)

install(TARGETS ferrylink-proxy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT proxy)
install(FILES ${FERRYLINK_PACKAGING_OUT}/ferrylink-proxy.8.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT proxy)

foreach(component helper proxy)
  if(component STREQUAL "helper")
    set(package ferrylink)
  else()
    set(package ferrylink-proxy)
  endif()
  install(FILES ${FERRYLINK_PACKAGING_DIR}/copyright ${FERRYLINK_PACKAGING_OUT}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# The unit and its defaults file go where systemd and Debian look for them,
# which depends on the prefix of the install itself (cpack installs with
# /usr, a plain `cmake --install` with CMAKE_INSTALL_PREFIX or --prefix), so
# they are written at install time.
install(CODE "
  set(FERRYLINK_PACKAGING_DIR \"${FERRYLINK_PACKAGING_DIR}\")
  set(FERRYLINK_PACKAGING_OUT \"${FERRYLINK_PACKAGING_OUT}\")
  set(FERRYLINK_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  include(\"${FERRYLINK_PACKAGING_DIR}/install-service.cmake\")"
  COMPONENT proxy)
