# The release build for 32-bit ARM before ARMv7 (armel, whose compiler emits
# ARMv5TE code: Raspberry Pi Zero and 1, whatever their system), with Debian's
# cross compiler. FERRYLINK_FULLY_STATIC links it with -static: Debian's armel
# C library has no start files for a static PIE.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv6l)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
# No object built by a GCC older than 7.1 is linked in: its note on the
# changed passing of some arguments does not apply.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
set(FERRYLINK_STATIC_LINK -static)
set(FERRYLINK_DEB_ARCH armel)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
