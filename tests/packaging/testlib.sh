# Shared by the start-up file tests: TAP-like result lines, the init script
# and the wait for the RPC driver configured into $T as CMake installs them,
# and the settings file. The tests set $src (the packaging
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

# install_startup_files DAEMON SUPERVISE: the files name these two binaries.
install_startup_files() {
    for f in rtmp_client.init.in:S90rtmp_client wait-rpc.in:wait-rpc; do
        sed -e "s|@RTMP_DAEMON@|$1|g" -e "s|@RTMP_WAIT_RPC@|$T/wait-rpc|g" \
            -e "s|@RTMP_SUPERVISE@|$2|g" \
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

# Alive and not a zombie: whoever adopts the processes here may not reap them.
alive() {
    [ -n "$1" ] && [ -r "/proc/$1/stat" ] && [ "$(sed 's/^.*) //' "/proc/$1/stat" | cut -c1)" != Z ]
}
gone() { ! alive "$1"; }

# until_true SECONDS COMMAND...: polls COMMAND every 0.2 s until it succeeds.
until_true() {
    n=$(($1 * 5))
    shift
    while ! "$@" >/dev/null 2>&1; do
        n=$((n - 1))
        [ "$n" -gt 0 ] || return 1
        sleep 0.2
    done
}

# child_of PID: the pid of PID's (first) child process, if any.
child_of() {
    for s in /proc/[0-9]*/stat; do
        set -- "$1" $(sed 's/^.*) //' "$s" 2>/dev/null)
        [ "${3:-}" = "$1" ] && echo "${s#/proc/}" | cut -d/ -f1 && return 0
        set -- "$1"
    done
    return 1
}
