#!/bin/sh
# The camera's init script, its wait for the RPC driver and the supervisor
# rtmp_supervise, run here against a stand-in for rtmp_client (a shell loop of
# the same name, or one that fails its start-up like the service does). Under
# BusyBox's shell and applets when busybox is installed, as on the camera;
# else under /bin/sh. (test_log_records.sh and test_log_stall.sh run the real
# service.)
#
#   test_init.sh PACKAGING_DIR RTMP_SUPERVISE
set -u
. "$(dirname "$0")/testlib.sh"
src=${1:?usage: test_init.sh PACKAGING_DIR RTMP_SUPERVISE}
supervise=${2:?usage: test_init.sh PACKAGING_DIR RTMP_SUPERVISE}
here=$(cd "$(dirname "$0")" && pwd)
# The init script knows the supervisor by its command name, which user-mode
# emulation replaces with the emulator's (test_supervise.py runs the
# supervisor itself there).
if [ -n "${RTMP_TEST_EMULATOR:-}" ]; then
    echo "skipped: the init script cannot tell an emulated supervisor by its name"
    exit 77
fi
T=$(mktemp -d "${TMPDIR:-/tmp}/rtmp-init.XXXXXX")
bg_pids=
trap 'for p in $bg_pids $(cat "$T/pid" 2>/dev/null); do kill "$p" 2>/dev/null; done; rm -rf "$T"' EXIT
failures=0

mkdir -p "$T/bin" "$T/sbin" "$T/dev" "$T/bb"
# rtmp_client's stand-in: writes the start line and a line on stderr, then
# fails as the service does without a peer when $T/fail exists, else writes
# a 300-byte line and runs until killed (ignoring SIGTERM when
# $T/ignore-term exists).
cat >"$T/sbin/rtmp_client" <<EOF
#!/bin/sh
echo "Rtmp Client Start ......"
echo "rtmp_client: a line on stderr" >&2
if [ -e "$T/fail" ]; then
    echo "ZEM Rtmp Client Init error!"
    exit 1
fi
[ -e "$T/ignore-term" ] && trap '' TERM
printf 'decoded QR-Code symbol "%0275d"\n' 0
while :; do sleep 1; done
EOF
chmod +x "$T/sbin/rtmp_client"

install_startup_files "$T/sbin/rtmp_client" "$supervise"

shell=/bin/sh
if command -v busybox >/dev/null 2>&1; then
    # A PATH of BusyBox applets only, as on the camera (plus our stand-ins).
    for a in sh cat chmod cut echo env grep kill ls mkdir printf rm sed setsid sleep stat tail tr wc; do
        ln -s "$(command -v busybox)" "$T/bb/$a"
    done
    shell="$T/bb/sh"
    export PATH="$T/bin:$T/bb"
else
    export PATH="$T/bin:$PATH"
fi
echo "# shell: $shell"
umask 022

export RTMP_PIDFILE="$T/pid"
init() { "$shell" "$T/S90rtmp_client" "$@" >"$T/out" 2>&1; }
fails() { ! "$shell" "$T/S90rtmp_client" "$@" >"$T/out" 2>&1; }
out_has() { grep -q "$1" "$T/out"; }
not_running() { "$shell" "$T/S90rtmp_client" status >/dev/null; [ $? -eq 3 ]; }
pid_now() { cat "$T/pid" 2>/dev/null; }
log_ends_with() { [ "$(tail -n 1 "$1")" = "$2" ]; }
mode_of() { [ "$(stat -c %a "$1")" = "$2" ]; }

settings "RTMP_RPC_DEVICE=$T/dev/ipc" RTMP_RPC_WAIT=2 "RTMP_LOG=$T/log"

# The driver never comes up: the start fails after the wait, nothing runs.
check "driver missing: start fails" fails start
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
check "the supervisor runs" alive "$first"
first_svc=$(child_of "$first")
check "the service runs under it" alive "$first_svc"
check "its output reaches the log file" until_true 30 grep -q "Rtmp Client Start" "$T/log"
check "its stderr reaches the log file" until_true 30 grep -q "^rtmp_client: a line on stderr" "$T/log"
check "the log file is created 0640 (umask 022)" mode_of "$T/log" 640
# The default settings cut lines at 200 bytes; the rest follows after "+ ".
check "a long line: cut at 200 bytes" until_true 30 sh -c '[ "$(grep "^decoded" "$0" | wc -c)" -eq 201 ]' "$T/log"
check "a long line: the rest follows, marked" grep -q '^+ 0*"$' "$T/log"
check "status: running" init status
check "status names the pid" out_has "running (pid $first)"

check "second start leaves it alone" init start
check "second start says so" out_has "already running"
check "same process" test "$(pid_now)" = "$first"

check "restart" init restart
second=$(pid_now)
check "restart: a new supervisor" sh -c '[ -n "$0" ] && [ "$0" != "$1" ]' "$second" "$first"
check "restart: the old supervisor is gone" gone "$first"
check "restart: the old service is gone" gone "$first_svc"
check "restart: the new one runs" alive "$second"
check "restart: the log says how the old one ended" \
    grep -qx "rtmp_client killed by signal 15 (Terminated)" "$T/log"
second_svc=$(child_of "$second")

check "stop" init stop
check "stop: supervisor gone" gone "$second"
check "stop: service gone" gone "$second_svc"
check "stop: pid file gone" test ! -e "$T/pid"
check "stop: the log ends with how it ended" \
    log_ends_with "$T/log" "rtmp_client killed by signal 15 (Terminated)"
check "status after stop exits 3" not_running
check "stop when stopped is fine" init stop
check "stop when stopped says so" out_has "not running"

# A service that ignores SIGTERM is killed once RTMP_STOP_WAIT has passed.
: >"$T/ignore-term"
settings "RTMP_LOG=$T/log" RTMP_STOP_WAIT=1
check "a service that ignores SIGTERM: start" init start
svc=$(child_of "$(pid_now)")
check "a service that ignores SIGTERM: stop" init stop
check "a service that ignores SIGTERM: gone after the stop" gone "$svc"
check "a service that ignores SIGTERM: killed, and the log says so" \
    log_ends_with "$T/log" "rtmp_client killed by signal 9 (Killed)"
rm -f "$T/ignore-term"

# Killed from outside: the supervisor says so and ends with 128 + 9.
check "killed from outside: start" init start
sup=$(pid_now)
kill -9 "$(child_of "$sup")"
check "killed from outside: the supervisor ends" until_true 30 gone "$sup"
check "killed from outside: the log says so" \
    log_ends_with "$T/log" "rtmp_client killed by signal 9 (Killed)"
check "killed from outside: not running" not_running

# A pid file naming a live process that is not the supervisor (a reused pid).
echo $$ >"$T/pid"
check "stale pid file: not running" not_running
check "stale pid file: stop leaves that process alone" init stop
check "stale pid file: that process lives" alive $$
rm -f "$T/pid"

# The service fails its start-up (status 1): the start reports it.
: >"$T/fail"
check "failed start-up: start fails" fails start
check "failed start-up: says so" out_has "FAIL"
check "failed start-up: the service's own line is in the log" grep -q "ZEM Rtmp Client Init error!" "$T/log"
check "failed start-up: the log says how it ended" \
    log_ends_with "$T/log" "rtmp_client ended with status 1"
check "failed start-up: not running" not_running
# What a supervisor (systemd's Restart=on-failure) sees: the service's status.
check "failed start-up: rtmp_supervise exits with the service's status 1" \
    sh -c 'RTMP_DAEMON="$1" "$0" "$2/log2"; [ $? -eq 1 ]' "$supervise" "$T/sbin/rtmp_client" "$T"
rm -f "$T/fail"

# A bad setting fails the start with a line naming it and its range; nothing
# runs and the log is not touched.
while read -r setting range; do
    settings "RTMP_LOG=$T/log" "$setting"
    : >"$T/log"
    check "$setting: start fails" fails start
    check "$setting: FAIL names it and its range" \
        grep -q "^Starting rtmp_client: FAIL ($setting: must be a whole number $range" "$T/out"
    check "$setting: nothing runs" test ! -e "$T/pid"
    check "$setting: the log is not written" test ! -s "$T/log"
done <<EOF
RTMP_LOG_LINE_MAX=5 from 16 to 4000 (bytes)
RTMP_LOG_LINE_MAX=4001 from 16 to 4000 (bytes)
RTMP_LOG_LINE_MAX=2x from 16 to 4000 (bytes)
RTMP_LOG_KEEP_KIB=31 from 32 to 65536 (KiB)
RTMP_HANG_LIMIT=-1 from 1 to 3600 (seconds), or 0 for none
RTMP_STOP_WAIT=0 from 1 to 300 (seconds)
EOF

# A log file that others could read loses that; a new one is 0640 whatever
# the umask.
rm -f "$T/log"
(umask 077 && settings "RTMP_LOG=$T/log" && init start && init stop)
check "the log file is created 0640 (umask 077)" mode_of "$T/log" 640
chmod 0644 "$T/log"
settings "RTMP_LOG=$T/log"
init start && init stop
check "a log file readable by others is made 0640" mode_of "$T/log" 640

# Output to syslog: records at user.info (stdout) and user.err (stderr),
# tagged with the service's name, on the socket named for it.
/usr/bin/python3 "$here/syslog_rx.py" "$T/log.sock" "$T/syslog.json" 2>"$T/syslog_rx.err" &
bg_pids="$bg_pids $!"
check "syslog: the receiver listens" until_true 30 test -S "$T/log.sock"
settings RTMP_LOG=syslog "RTMP_SYSLOG_SOCKET=$T/log.sock"
check "syslog: start" init start
check "syslog: start line tagged, user.info" until_true 30 \
    grep -q '"pri": 14, "tag": "rtmp_client", "msg": "Rtmp Client Start ......"' "$T/syslog.json"
check "syslog: stderr at user.err" \
    grep -q '"pri": 11, "tag": "rtmp_client", "msg": "rtmp_client: a line on stderr"' "$T/syslog.json"
check "syslog: stop" init stop
check "syslog: the end line" until_true 30 \
    grep -q '"tag": "rtmp_client", "msg": "rtmp_client killed by signal 15 (Terminated)"' "$T/syslog.json"

# A kernel module that is not loaded: the wait gives up.
settings RTMP_RPC_MODULE=rtmp-no-such-module RTMP_RPC_WAIT=1
check "module missing: wait fails" sh -c '! RTMP_CONF="$1" "$0" "$2" 2>"$3"' "$shell" "$T/default" "$T/wait-rpc" "$T/out"
check "module missing: names it" out_has "rtmp-no-such-module"
# Nothing named: nothing to wait for.
settings
check "nothing named: no wait" env RTMP_CONF="$T/default" "$shell" "$T/wait-rpc"

echo "$failures failed"
[ "$failures" -eq 0 ]
