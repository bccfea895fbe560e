# Cross toolchain for 32-bit ARM Linux, hard-float EABI (arm-linux-gnueabihf).
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake \
#         [-DCMAKE_SYSROOT=/path/to/rootfs] [-DRTMP_CROSS_PREFIX=/opt/sdk/bin/arm-linux-gnueabihf-]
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
set(RTMP_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)

# GCC notes on every std::pair/variant argument that its passing changed in
# GCC 7.1 on this ABI. Everything here is built with one compiler, so the
# note has nothing to warn about.
string(APPEND CMAKE_C_FLAGS_INIT " -Wno-psabi")
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
