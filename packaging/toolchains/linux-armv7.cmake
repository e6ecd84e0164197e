# The release build for 32-bit ARMv7 with hardware floating point (armhf:
# Raspberry Pi 2 and later on a 32-bit system), with Debian's cross compiler.
# FERRYLINK_FULLY_STATIC links it with -static: Debian's armhf C library has
# no start files for a static PIE.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# No object built by a GCC older than 7.1 is linked in: its note on the
# changed passing of some arguments does not apply.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
set(FERRYLINK_STATIC_LINK -static)
set(FERRYLINK_DEB_ARCH armhf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
