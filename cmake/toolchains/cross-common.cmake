# What the ARM toolchain files share; include it after setting
# RTMP_CROSS_TRIPLET, CMAKE_SYSTEM_NAME and CMAKE_SYSTEM_PROCESSOR.

if(NOT DEFINED RTMP_CROSS_PREFIX)
  if(DEFINED ENV{CROSS_COMPILE} AND NOT "$ENV{CROSS_COMPILE}" STREQUAL "")
    set(RTMP_CROSS_PREFIX "$ENV{CROSS_COMPILE}")
  else()
    set(RTMP_CROSS_PREFIX "${RTMP_CROSS_TRIPLET}-")
  endif()
endif()
set(RTMP_CROSS_PREFIX "${RTMP_CROSS_PREFIX}" CACHE STRING
    "Cross compiler prefix: <prefix>gcc and <prefix>g++ (may include a folder)")

set(CMAKE_C_COMPILER "${RTMP_CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${RTMP_CROSS_PREFIX}g++")

# The toolchain file is read again for every try_compile project, where the
# cache of the main project is not visible.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RTMP_CROSS_PREFIX)

if(CMAKE_SYSROOT)
  # Programs run on the build machine; everything linked into the build comes
  # from the sysroot.
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

  # pkg-config knows nothing of CMAKE_SYSROOT: point it at the sysroot's .pc
  # files and have it prefix the paths it reports, unless the caller has set
  # up pkg-config already.
  if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
    set(ENV{PKG_CONFIG_LIBDIR}
        "${CMAKE_SYSROOT}/usr/lib/${RTMP_CROSS_TRIPLET}/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
  endif()
  if(NOT DEFINED ENV{PKG_CONFIG_SYSROOT_DIR})
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
  endif()
endif()
