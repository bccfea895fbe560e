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

# The configure runs that the build starts by itself do not get the preset's
# environment: they take the pkg-config folders the first run was given.
if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR} AND DEFINED RTMP_PKG_CONFIG_LIBDIR)
  set(ENV{PKG_CONFIG_LIBDIR} "${RTMP_PKG_CONFIG_LIBDIR}")
endif()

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
elseif(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
  # No sysroot: pkg-config reads the target's multiarch folder only, never the
  # build machine's own .pc files (whose libraries are for another machine).
  # The target-ARCH and ARCH presets name the folder scripts/cross-test and
  # scripts/check-target-build lay out instead.
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${RTMP_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
endif()
set(RTMP_PKG_CONFIG_LIBDIR "$ENV{PKG_CONFIG_LIBDIR}" CACHE STRING
    "The only pkg-config folders a cross build reads" FORCE)
