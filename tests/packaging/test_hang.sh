#!/bin/sh
# A scan pass that never ends is noticed and ended. The real rtmp_client runs
# with an interposer whose zbar_scan_image never returns the first time
# (hang_zbar.cpp), under the real init script with RTMP_HANG_LIMIT=2: the
# supervisor must end the pass with a line saying how long it hung, start the
# service again itself, and the next scan must be served. Run as systemd runs
# it (no --respawn), the supervisor exits with the killed service's status so
# that Restart= sees a failure. A refused request, which logs no scan line,
# is not taken for a hang.
#
#   test_hang.sh PACKAGING_DIR BIN_DIR LIB_DIR
set -u
. "$(dirname "$0")/testlib.sh"
src=${1:?usage: test_hang.sh PACKAGING_DIR BIN_DIR LIB_DIR}
bin=${2:?usage: test_hang.sh PACKAGING_DIR BIN_DIR LIB_DIR}
lib=${3:?usage: test_hang.sh PACKAGING_DIR BIN_DIR LIB_DIR}
if [ -n "${RTMP_TEST_EMULATOR:-}" ]; then
    echo "skipped: under user-mode emulation LD_PRELOAD would reach the emulator, not the service"
    exit 77
fi
T=$(mktemp -d "${TMPDIR:-/tmp}/rtmp-hang.XXXXXX")
bg_pids=
trap 'for p in $bg_pids $(cat "$T/pid" 2>/dev/null); do kill "$p" 2>/dev/null; done; rm -rf "$T"' EXIT
failures=0

mkdir "$T/sbin"
printf '#!/bin/sh\nLD_PRELOAD=%s exec %s "$@"\n' "$lib/libhang_zbar.so" "$bin/rtmp_client" \
    >"$T/sbin/rtmp_client"
chmod +x "$T/sbin/rtmp_client"
install_startup_files "$T/sbin/rtmp_client" "$bin/rtmp_supervise"
export RTMP_PIDFILE="$T/pid" RTMP_TEST_HANG_ONCE="$T/hang-once"
export AMBAIPC_DIR="$T/ipc"
mkdir -m 700 "$AMBAIPC_DIR"
settings "RTMP_LOG=$T/log" RTMP_HANG_LIMIT=2

"$bin/rtsim" peer >"$T/peer.out" 2>"$T/peer.err" &
bg_pids="$bg_pids $!"
until_true 60 grep -q serving "$T/peer.err" || not_ok "the peer serves"
count() { grep -c "$1" "$2" 2>/dev/null || true; }
at_least() { [ "$(count "$2" "$3")" -ge "$1" ]; }
send() { "$bin/rtsim" send 4 "$@" >/dev/null; }

: >"$T/hang-once"
check "init: start" sh "$T/S90rtmp_client" start
sup=$(cat "$T/pid")
check "init: the service is ready" until_true 60 at_least 1 "notice READY (cmd 2)" "$T/peer.out"
# A request for a height the service refuses logs no scan line; the loop is
# back in its sleeps, which is no hang.
check "init: a refused request" send --param 720
check "init: its pass ends with command 5" until_true 60 at_least 1 "notice SCAN_DONE (cmd 5)" "$T/peer.out"
sleep 4
check "init: a refused request is not taken for a hang" test "$(count "hung in a scan" "$T/log")" -eq 0
check "init: the scan that hangs is requested" send
check "init: the hang is noticed" until_true 60 grep -q "hung in a scan pass" "$T/log"
line=$(grep "hung in a scan pass" "$T/log")
echo "# $line"
secs=$(echo "$line" | sed -n 's/.* line \([0-9.]*\) s after .*/\1/p')
check "init: it says for how long, at least the limit" awk -v s="$secs" 'BEGIN { exit !(s >= 2.0) }'
check "init: ended within the limit and a second" awk -v s="$secs" 'BEGIN { exit !(s < 3.0) }'
check "init: the service was killed" grep -q "^rtmp_client killed by signal 9 (Killed)$" "$T/log"
check "init: started again" until_true 60 at_least 2 "^Rtmp Client Start" "$T/log"
check "init: ready again" until_true 60 at_least 2 "notice READY (cmd 2)" "$T/peer.out"
check "init: the same supervisor" test "$(cat "$T/pid")" = "$sup"
check "init: the next scan" send
check "init: is served" until_true 60 at_least 1 "^zbar_scan_image n = 0, img_h = 1080.$" "$T/log"
check "init: stop" sh "$T/S90rtmp_client" stop

# As systemd runs it: the supervisor ends with the service's 128 + 9.
: >"$T/hang-once"
RTMP_DAEMON=$T/sbin/rtmp_client RTMP_HANG_LIMIT=2 "$bin/rtmp_supervise" "$T/log2" &
unit=$!
check "unit: the service is ready" until_true 60 at_least 3 "notice READY (cmd 2)" "$T/peer.out"
check "unit: the scan that hangs is requested" send
wait "$unit"
status=$?
check "unit: the supervisor exits with 137" test "$status" -eq 137
check "unit: the log says the pass hung" grep -q "hung in a scan pass" "$T/log2"
check "unit: and how the service ended" \
    sh -c '[ "$(tail -n 1 "$0")" = "rtmp_client killed by signal 9 (Killed)" ]' "$T/log2"

echo "$failures failed"
[ "$failures" -eq 0 ]
