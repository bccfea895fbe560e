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
  libcli11-dev nlohmann-json3-dev
  libavformat-dev libavcodec-dev libavdevice-dev libswscale-dev ffmpeg
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  python3-matplotlib python3-jinja2
  busybox
  systemd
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
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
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
