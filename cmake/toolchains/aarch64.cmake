# Cross toolchain for 64-bit ARM Linux (aarch64-linux-gnu).
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64.cmake \
#         [-DCMAKE_SYSROOT=/path/to/rootfs] [-DRTMP_CROSS_PREFIX=/opt/sdk/bin/aarch64-linux-gnu-]
#
# The compilers are <prefix>gcc and <prefix>g++. The prefix comes from
# RTMP_CROSS_PREFIX, else from the CROSS_COMPILE environment variable (the
# kernel's and most vendor SDKs' convention), else it is the plain triplet as
# Debian's cross compilers name it. With CMAKE_SYSROOT set, headers, libraries,
# packages and pkg-config files are looked up in the sysroot only; without it,
# the compiler's own defaults apply (on Debian: the multiarch folders), and
# pkg-config reads PKG_CONFIG_LIBDIR when set, else only the target's
# multiarch folder. A library found for another machine stops the configure
# (cmake/RtmpTargetArch.cmake).
set(RTMP_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
