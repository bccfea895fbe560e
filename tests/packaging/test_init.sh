#!/bin/sh
# The camera's init script, its wait for the RPC driver and run-logged, run
# here against a stand-in for rtmp_client (a shell loop of the same name, or
# one that fails its start-up like the service does). Under BusyBox's shell
# and applets when busybox is installed, as on the camera; else under /bin/sh.
# (test_log_records.sh runs the real service into real loggers.)
#
#   test_init.sh PACKAGING_DIR RTMP_LOGCUT
set -u
. "$(dirname "$0")/testlib.sh"
src=${1:?usage: test_init.sh PACKAGING_DIR RTMP_LOGCUT}
logcut=${2:?usage: test_init.sh PACKAGING_DIR RTMP_LOGCUT}
T=$(mktemp -d "${TMPDIR:-/tmp}/rtmp-init.XXXXXX")
trap 'kill $(cat "$T/pid" 2>/dev/null) 2>/dev/null; rm -rf "$T"' EXIT
failures=0

mkdir -p "$T/bin" "$T/sbin" "$T/dev" "$T/bb"
# A cross build's rtmp_logcut runs through its emulator.
if [ -n "${RTMP_TEST_EMULATOR:-}" ]; then
    printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$RTMP_TEST_EMULATOR" "$logcut" >"$T/bin/rtmp_logcut"
    chmod +x "$T/bin/rtmp_logcut"
    logcut=$T/bin/rtmp_logcut
fi
# rtmp_client's stand-in: writes the start line and a line on stderr, then
# fails as the service does without a peer when $T/fail exists, else writes
# a 300-byte line and runs until killed.
cat >"$T/sbin/rtmp_client" <<EOF
#!/bin/sh
echo "Rtmp Client Start ......"
echo "rtmp_client: a line on stderr" >&2
if [ -e "$T/fail" ]; then
    echo "ZEM Rtmp Client Init error!"
    exit 1
fi
printf 'decoded QR-Code symbol "%0275d"\n' 0
while :; do sleep 1; done
EOF
# logger's stand-in: what reaches syslog, with its priority and tag.
cat >"$T/bin/logger" <<EOF
#!/bin/sh
[ "\$1" = -t ] && [ "\$3" = -p ] || exit 2
while read -r line; do echo "\$4 \$2: \$line" >>"$T/syslog"; done
EOF
chmod +x "$T/sbin/rtmp_client" "$T/bin/logger"

install_startup_files "$T/sbin/rtmp_client" "$logcut"

shell=/bin/sh
if command -v busybox >/dev/null 2>&1; then
    # A PATH of BusyBox applets only, as on the camera (plus our stand-ins).
    for a in sh cat chmod cut echo env grep kill ls mkdir printf rm sed setsid sleep tr wc; do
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
check "its stderr reaches the log file" grep -q "^rtmp_client: a line on stderr" "$T/log"
# The default settings cut lines at 200 bytes; the rest follows after "+ ".
check "a long line: cut at 200 bytes" sh -c '[ "$(grep "^decoded" "$0" | wc -c)" -eq 201 ]' "$T/log"
check "a long line: the rest follows, marked" grep -q '^+ 0*"$' "$T/log"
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
# What a supervisor (systemd's Restart=on-failure) sees: the service's status.
check "failed start-up: run-logged exits with the service's status 1" \
    sh -c 'RTMP_CONF="$1" "$0" "$2" "$3/log2"; [ $? -eq 1 ]' "$shell" "$T/default" "$T/run-logged" "$T"
rm -f "$T/fail"

# Output to syslog through logger, tagged.
settings RTMP_LOG=syslog
check "syslog: start" init start
check "syslog: start line tagged" grep -q "^user.info rtmp_client: Rtmp Client Start" "$T/syslog"
check "syslog: stderr at priority err" grep -q "^user.err rtmp_client: rtmp_client: a line on stderr" "$T/syslog"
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
