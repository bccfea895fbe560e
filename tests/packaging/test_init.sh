#!/bin/sh
# The camera's init script and its wait for the RPC driver, run here against
# a stand-in for rtmp_client (a shell loop of the same name, or one that fails
# its start-up like the service does). Under BusyBox's shell and applets when
# busybox is installed, as on the camera; else under /bin/sh.
#
#   test_init.sh PACKAGING_DIR
set -u
src=${1:?usage: test_init.sh PACKAGING_DIR}
T=$(mktemp -d "${TMPDIR:-/tmp}/rtmp-init.XXXXXX")
trap 'kill $(cat "$T/pid" 2>/dev/null) 2>/dev/null; rm -rf "$T"' EXIT
failures=0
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

mkdir -p "$T/bin" "$T/sbin" "$T/dev" "$T/bb"
# rtmp_client's stand-in: writes the start line, then fails as the service
# does without a peer when $T/fail exists, else runs until killed.
cat >"$T/sbin/rtmp_client" <<EOF
#!/bin/sh
echo "Rtmp Client Start ......"
if [ -e "$T/fail" ]; then
    echo "ZEM Rtmp Client Init error!"
    exit 1
fi
while :; do sleep 1; done
EOF
# logger's stand-in: what reaches syslog, with its tag.
cat >"$T/bin/logger" <<EOF
#!/bin/sh
[ "\$1" = -t ] || exit 2
while read -r line; do echo "\$2: \$line" >>"$T/syslog"; done
EOF
chmod +x "$T/sbin/rtmp_client" "$T/bin/logger"

sed -e "s|@RTMP_DAEMON@|$T/sbin/rtmp_client|g" -e "s|@RTMP_WAIT_RPC@|$T/wait-rpc|g" \
    -e "s|@RTMP_CONF@|$T/default|g" -e "s|@RTMP_INIT_SCRIPT@|S90rtmp_client|g" \
    "$src/rtmp_client.init.in" >"$T/S90rtmp_client"
sed -e "s|@RTMP_CONF@|$T/default|g" "$src/wait-rpc.in" >"$T/wait-rpc"
chmod +x "$T/S90rtmp_client" "$T/wait-rpc"
# The installed settings file, with this test's values appended.
settings() {
    cat "$src/rtmp_client.default" >"$T/default"
    for kv in "$@"; do echo "$kv" >>"$T/default"; done
}

shell=/bin/sh
if command -v busybox >/dev/null 2>&1; then
    # A PATH of BusyBox applets only, as on the camera (plus our stand-ins).
    for a in sh cat chmod cut echo env grep kill ls mkdir printf rm sed setsid sleep tr; do
        ln -s "$(command -v busybox)" "$T/bb/$a"
    done
    shell="$T/bb/sh"
    export PATH="$T/bin:$T/bb"
else
    export PATH="$T/bin:$PATH"
fi
echo "# shell: $shell"

export RTMP_PIDFILE="$T/pid"
init() { "$shell" "$T/S90rtmp_client" "$@" >"$T/out" 2>&1; }
out_has() { grep -q "$1" "$T/out"; }
# Alive and not a zombie: whoever adopts the service here may not reap it.
alive() {
    [ -n "$1" ] && [ -r "/proc/$1/stat" ] && [ "$(sed 's/^.*) //' "/proc/$1/stat" | cut -c1)" != Z ]
}
gone() { ! alive "$1"; }
pid_now() { cat "$T/pid" 2>/dev/null; }

settings "RTMP_RPC_DEVICE=$T/dev/ipc" RTMP_RPC_WAIT=2 "RTMP_LOG=$T/log"

# The driver never comes up: the start fails after the wait, nothing runs.
check "driver missing: start fails" sh -c '! "$0" "$1" start >"$2/out" 2>&1' "$shell" "$T/S90rtmp_client" "$T"
check "driver missing: says why" out_has "RPC driver not up"
check "driver missing: no pid file" test ! -e "$T/pid"

# The device node appears during the wait: the service is started.
(
    sleep 1
    : >"$T/dev/ipc"
) &
check "driver comes up during the wait: start succeeds" init start
check "start prints OK" out_has "OK"
first=$(pid_now)
check "the service runs" alive "$first"
check "its output reaches the log file" grep -q "Rtmp Client Start" "$T/log"
check "status: running" init status
check "status names the pid" out_has "running (pid $first)"

check "second start leaves it alone" init start
check "second start says so" out_has "already running"
check "same process" test "$(pid_now)" = "$first"

check "restart" init restart
second=$(pid_now)
check "restart: a new process" sh -c '[ -n "$0" ] && [ "$0" != "$1" ]' "$second" "$first"
check "restart: the old one is gone" gone "$first"
check "restart: the new one runs" alive "$second"

check "stop" init stop
check "stop: process gone" gone "$second"
check "stop: pid file gone" test ! -e "$T/pid"
check "status after stop exits 3" sh -c '"$0" "$1" status >/dev/null; [ $? -eq 3 ]' "$shell" "$T/S90rtmp_client"
check "stop when stopped is fine" init stop
check "stop when stopped says so" out_has "not running"

# A pid file naming a live process that is not the service (a reused pid).
echo $$ >"$T/pid"
check "stale pid file: not running" sh -c '"$0" "$1" status >/dev/null; [ $? -eq 3 ]' "$shell" "$T/S90rtmp_client"
check "stale pid file: stop leaves that process alone" init stop
check "stale pid file: that process lives" alive $$
rm -f "$T/pid"

# The service fails its start-up (status 1): the start reports it.
: >"$T/fail"
check "failed start-up: start fails" sh -c '! "$0" "$1" start >"$2/out" 2>&1' "$shell" "$T/S90rtmp_client" "$T"
check "failed start-up: says so" out_has "FAIL"
check "failed start-up: the service's own line is in the log" grep -q "ZEM Rtmp Client Init error!" "$T/log"
check "failed start-up: not running" sh -c '"$0" "$1" status >/dev/null; [ $? -eq 3 ]' "$shell" "$T/S90rtmp_client"
rm -f "$T/fail"

# Output to syslog through logger, tagged.
settings RTMP_LOG=syslog
check "syslog: start" init start
check "syslog: start line tagged" grep -q "^rtmp_client: Rtmp Client Start" "$T/syslog"
check "syslog: stop" init stop

# A kernel module that is not loaded: the wait gives up.
settings RTMP_RPC_MODULE=rtmp-no-such-module RTMP_RPC_WAIT=1
check "module missing: wait fails" sh -c '! RTMP_CONF="$1" "$0" "$2" 2>"$3"' "$shell" "$T/default" "$T/wait-rpc" "$T/out"
check "module missing: names it" out_has "rtmp-no-such-module"
# Nothing named: nothing to wait for.
settings
check "nothing named: no wait" env RTMP_CONF="$T/default" "$shell" "$T/wait-rpc"

echo "$failures failed"
[ "$failures" -eq 0 ]
