# The release build for x86_64 (amd64), with Debian's native compiler named
# by its target; FERRYLINK_FULLY_STATIC links it with -static-pie.
set(CMAKE_CXX_COMPILER x86_64-linux-gnu-g++)
set(FERRYLINK_STATIC_LINK -static-pie)
set(FERRYLINK_DEB_ARCH amd64)
