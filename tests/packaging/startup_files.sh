# Shared by the start-up file tests: the init script, the wait for the RPC
# driver and run-logged configured into $T as CMake installs them, and the
# settings file. Both need $src (the packaging folder) and $T (the test's
# folder) set.
# shellcheck shell=sh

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
