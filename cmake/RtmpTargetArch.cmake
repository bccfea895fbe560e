# rtmp_check_target_arch(WHAT LIBRARY...): stops the configure at once, naming
# the file, when a library pkg-config found is an ELF file built for another
# machine than this build's (the build machine's libzbar.so in a cross build,
# say). Without the check such a build configures silently and fails only at
# link time ("file in wrong format"). Files that are not ELF (linker scripts,
# static archives) and processors not listed are left to the linker.

# ELF e_machine values of the processors this project is built for.
function(_rtmp_expected_machine out)
  set(p "${CMAKE_SYSTEM_PROCESSOR}")
  if(p MATCHES "^(aarch64|arm64|ARM64)$")
    set(m 183)
  elseif(p MATCHES "^arm")
    set(m 40)
  elseif(p MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(m 3) # -m32 on a 64-bit PC
  elseif(p MATCHES "^(x86_64|AMD64|amd64)$")
    set(m 62)
  elseif(p MATCHES "^i[3-6]86$")
    set(m 3)
  elseif(p MATCHES "^riscv")
    set(m 243)
  else()
    set(m "")
  endif()
  set(${out} "${m}" PARENT_SCOPE)
endfunction()

function(rtmp_check_target_arch what)
  _rtmp_expected_machine(want)
  if(want STREQUAL "")
    return()
  endif()
  foreach(lib IN LISTS ARGN)
    if(NOT EXISTS "${lib}" OR IS_DIRECTORY "${lib}")
      continue()
    endif()
    get_filename_component(real "${lib}" REALPATH)
    file(READ "${real}" hdr LIMIT 20 HEX)
    if(NOT hdr MATCHES "^7f454c46")
      continue()
    endif()
    # e_ident[EI_CLASS] at byte 4 (1: 32-bit, 2: 64-bit); e_machine, a
    # little-endian 16-bit word, at bytes 18 and 19 (ARM and x86 are
    # little-endian).
    string(SUBSTRING "${hdr}" 8 2 cls)
    string(SUBSTRING "${hdr}" 36 2 lo)
    string(SUBSTRING "${hdr}" 38 2 hi)
    math(EXPR got "0x${hi}${lo}")
    math(EXPR bits "8 * ${CMAKE_SIZEOF_VOID_P}")
    if(cls STREQUAL "01")
      set(got_bits 32)
    else()
      set(got_bits 64)
    endif()
    if(NOT got EQUAL want OR NOT got_bits EQUAL bits)
      message(FATAL_ERROR "${what} found through pkg-config is not for this build: ${lib}"
        " is a ${got_bits}-bit ELF file for machine ${got}, and this build is for"
        " ${CMAKE_SYSTEM_PROCESSOR} (${bits}-bit, machine ${want}).\n"
        "pkg-config read: PKG_CONFIG_LIBDIR=$ENV{PKG_CONFIG_LIBDIR} PKG_CONFIG_PATH=$ENV{PKG_CONFIG_PATH}\n"
        "Point pkg-config at the target's libraries only: -DCMAKE_SYSROOT=<sysroot>, or "
        "PKG_CONFIG_LIBDIR=<the target's pkgconfig folder>, or the target-armhf / target-arm64 "
        "preset once scripts/check-target-build --arch ARCH (or scripts/cross-test ARCH) has "
        "laid out build-ARCH/cross-deps/.")
    endif()
  endforeach()
endfunction()
