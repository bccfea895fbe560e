# Shared by the start-up file tests: TAP-like result lines, the init script,
# the wait for the RPC driver and run-logged configured into $T as CMake
# installs them, and the settings file. The tests set $src (the packaging
# folder), $T (the test's folder) and failures=0.
# shellcheck shell=sh

ok() { echo "ok - $*"; }
not_ok() {
    echo "not ok - $*"
    failures=$((failures + 1))
}
check() { # check DESCRIPTION COMMAND...
    d=$1
    shift
    if "$@"; then ok "$d"; else not_ok "$d"; fi
}

# install_startup_files DAEMON LOGCUT: the files name these two binaries.
install_startup_files() {
    for f in rtmp_client.init.in:S90rtmp_client wait-rpc.in:wait-rpc run-logged.in:run-logged; do
        sed -e "s|@RTMP_DAEMON@|$1|g" -e "s|@RTMP_WAIT_RPC@|$T/wait-rpc|g" \
            -e "s|@RTMP_RUN_LOGGED@|$T/run-logged|g" -e "s|@RTMP_LOGCUT@|$2|g" \
            -e "s|@RTMP_CONF@|$T/default|g" -e "s|@RTMP_INIT_SCRIPT@|S90rtmp_client|g" \
            "$src/${f%%:*}" >"$T/${f##*:}"
        chmod +x "$T/${f##*:}"
    done
}

# settings [KEY=VALUE...]: the installed settings file, these values appended.
settings() {
    cat "$src/rtmp_client.default" >"$T/default"
    for kv in "$@"; do echo "$kv" >>"$T/default"; done
}
