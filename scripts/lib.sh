# Shared by the project's scripts: package installation and the build.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Parallel jobs for builds and ctest: every core, unless RTMP_JOBS says
# otherwise (a machine shared with others).
JOBS=${RTMP_JOBS:-$(nproc)}

# Debian packages the build, the tests and the tools need.
RTMP_PACKAGES=(
  build-essential cmake pkg-config
  libzbar-dev zbar-tools
  libqrencode-dev libzint-dev libstb-dev
  zint qrencode python3-pil
  libcli11-dev nlohmann-json3-dev
  libavformat-dev libavcodec-dev libavdevice-dev libswscale-dev ffmpeg
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  python3-matplotlib python3-jinja2
  busybox
  systemd
  help2man python3-docutils lintian
)

# Installs whatever of the packages is missing: with apt-get when root,
# otherwise prints the exact command and stops.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # apt's and dpkg's progress is shown only when the install fails.
  quietly apt-get update -qq
  quietly apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Runs a command with its output kept aside, shown only when it fails.
quietly() {
  local log status=0
  log=$(mktemp "${TMPDIR:-/tmp}/rtmp-quietly.XXXXXX")
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "failed ($status): $*" >&2
    cat "$log" >&2
  fi
  rm -f "$log"
  return "$status"
}

# Prints a script's help: its leading comment block, from line 2 to the first
# line that is not a comment, without the "# " (print_help "$0").
print_help() {
  sed -n '2,${/^#/!q;s/^# \{0,1\}//;p;}' "$1"
}

# Configures a tree from one of CMakePresets.json's presets and builds it:
# build_preset PRESET [cmake --build args...]
build_preset() {
  local preset=$1; shift
  (cd "$ROOT" && cmake --preset "$preset" >/dev/null)
  cmake --build "$(preset_dir "$preset")" -j "$JOBS" "$@"
}

# The build folder of a preset (its binaryDir: build/ for default, else
# build-NAME/, build-asan/ for asan-ubsan).
preset_dir() {
  case $1 in
    default) echo "$ROOT/build" ;;
    asan-ubsan) echo "$ROOT/build-asan" ;;
    *) echo "$ROOT/build-$1" ;;
  esac
}

# cross_arch ARCH: sets triplet and qemu for armhf or arm64; 1 for others.
cross_arch() {
  case $1 in
    armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm ;;
    arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 ;;
    *) return 1 ;;
  esac
}

# cross_deps ARCH BUILD_DIR: installs the cross compiler, qemu and the ARM
# runtime libraries (as root; otherwise prints the apt-get line and stops),
# and lays out BUILD_DIR/cross-deps/dev: a pkg-config folder whose .pc files
# name the ARM shared objects, the only pkg-config folder a cross build of
# this project reads (the presets point PKG_CONFIG_LIBDIR there).
#
# Only the ARM runtime packages are installed, never the ARM -dev packages:
# those are not co-installable with the native ones on Debian 12 (installing
# libzbar-dev:armhf removes libzbar-dev and others). The build compiles
# against the native headers, which are the same for every architecture, and
# links the ARM libraries by path through that folder. libzint is not
# multi-arch at all (its ARM package replaces the native one), so its ARM
# package is unpacked into the build folder instead.
cross_deps() {
  local arch=$1 deps=$2/cross-deps
  cross_arch "$arch"
  # The native headers and tools (the build compiles against these).
  ensure_packages cmake pkg-config libzbar-dev libqrencode-dev libzint-dev libstb-dev \
    libgtest-dev libgmock-dev

  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "The $arch architecture is not enabled. Enable it with:" >&2
      echo "  sudo dpkg --add-architecture $arch && sudo apt-get update" >&2
      exit 1
    fi
    echo "Adding the $arch architecture"
    dpkg --add-architecture "$arch"
    quietly apt-get update -qq
  fi

  # The cross compiler, qemu, and the ARM runtime libraries the binaries load
  # (libpng for zint).
  ensure_packages "g++-$triplet" qemu-user \
    "libstdc++6:$arch" "libzbar0:$arch" "libqrencode4:$arch" "libstb0:$arch" "libpng16-16:$arch" \
    "libgtest-dev:$arch" "libgmock-dev:$arch"

  # libzint: the ARM build of the package the native libzint-dev depends on,
  # unpacked under BUILD_DIR/.
  local zint_pkg zint_ver zint_root zint_so zint_soname
  zint_pkg=$(dpkg-query -W -f='${Depends}' libzint-dev | grep -o 'libzint[0-9.]*' | head -1)
  zint_ver=$(dpkg-query -W -f='${Version}' "$zint_pkg")
  zint_root=$deps/$zint_pkg-$zint_ver
  if [ ! -d "$zint_root" ]; then
    mkdir -p "$deps/debs"
    rm -f "$deps/debs/${zint_pkg}_"*
    # Into the build folder, which apt's unprivileged download user may not reach.
    (cd "$deps/debs" && quietly apt-get download -q -o APT::Sandbox::User=root \
      "$zint_pkg:$arch=$zint_ver")
    dpkg-deb -x "$deps/debs/${zint_pkg}_"*"_$arch.deb" "$zint_root.tmp"
    mv "$zint_root.tmp" "$zint_root"
  fi
  zint_so=$(find "$zint_root" -name 'libzint.so.*' -type f | head -1)
  [ -n "$zint_so" ] || {
    echo "no libzint.so in $zint_pkg:$arch" >&2
    exit 1
  }

  # The pkg-config folder: the native .pc files with libdir pointing at links
  # to the ARM shared objects.
  local dev=$deps/dev mod pc lib so
  rm -rf "$dev"
  mkdir -p "$dev/lib" "$dev/pkgconfig"
  for mod in zbar libqrencode stb; do
    pc=$(pkg-config --variable=pcfiledir "$mod")/$mod.pc
    sed "s|^libdir=.*|libdir=$dev/lib|" "$pc" >"$dev/pkgconfig/$mod.pc"
    for lib in $(pkg-config --libs-only-l "$mod" | sed 's/-l//g'); do
      so=$(find "/usr/lib/$triplet" -maxdepth 1 -name "lib$lib.so.[0-9]*" | sort | head -1)
      [ -n "$so" ] || {
        echo "no lib$lib.so.* in /usr/lib/$triplet" >&2
        exit 1
      }
      ln -s "$so" "$dev/lib/lib$lib.so"
    done
  done
  # zint: the link name for the build and the soname for the loader (the
  # build puts $dev/lib into the binaries' build-tree RPATH).
  ln -s "$zint_so" "$dev/lib/libzint.so"
  zint_soname=$(objdump -p "$zint_so" | awk '$1 == "SONAME" {print $2}')
  [ -z "$zint_soname" ] || ln -sf "$zint_so" "$dev/lib/$zint_soname"
}
