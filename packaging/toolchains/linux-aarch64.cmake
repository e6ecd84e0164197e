# The release build for 64-bit ARM (arm64: Raspberry Pi 3 and later on a
# 64-bit system, ARM servers), with Debian's cross compiler;
# FERRYLINK_FULLY_STATIC links it with -static-pie.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(FERRYLINK_STATIC_LINK -static-pie)
set(FERRYLINK_DEB_ARCH arm64)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
