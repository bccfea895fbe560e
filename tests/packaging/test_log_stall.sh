#!/bin/sh
# A log that stops reading never stops the scans. The real rtmp_client,
# started by the real init script under its supervisor, logs into a FIFO that
# log_stall_peer reads; log_stall_peer is also the real-time side and asks for
# a scan every 100 ms. It stops reading the log for 16 passes and then reads
# again (the supervisor's queue made small so that lines are dropped), or
# never reads again. Every pass must bring its text and command 5 all along;
# afterwards the log must hold the lines before and after the stall and the
# one line saying how many were dropped, and the lines must add up; a log that
# never reads again must leave the supervisor's memory where it was.
#
#   test_log_stall.sh PACKAGING_DIR BIN_DIR
set -u
. "$(dirname "$0")/testlib.sh"
src=${1:?usage: test_log_stall.sh PACKAGING_DIR BIN_DIR}
bin=${2:?usage: test_log_stall.sh PACKAGING_DIR BIN_DIR}
if [ -n "${RTMP_TEST_EMULATOR:-}" ]; then
    echo "skipped: the init script cannot tell an emulated supervisor by its name"
    exit 77
fi
T=$(mktemp -d "${TMPDIR:-/tmp}/rtmp-stall.XXXXXX")
bg_pids=
trap 'for p in $bg_pids $(cat "$T/pid" 2>/dev/null); do kill "$p" 2>/dev/null; done; rm -rf "$T"' EXIT
failures=0
install_startup_files "$bin/rtmp_client" "$bin/rtmp_supervise"
export RTMP_PIDFILE="$T/pid"

done_or_gone() { grep -q "scans done" "$1" || gone "$2"; }

# stalled_log LABEL PEER_OPTIONS...: start, scans while the log stalls, stop.
stalled_log() {
    label=$1
    shift
    export AMBAIPC_DIR="$T/ipc-$label"
    mkdir -m 700 "$AMBAIPC_DIR"
    fifo=$T/log-$label
    settings "RTMP_LOG=$fifo" RTMP_LOG_KEEP_KIB=32
    "$bin/log_stall_peer" --fifo "$fifo" --pidfile "$T/pid" --every-ms 100 --text-bytes 2000 \
        "$@" >"$T/peer-$label.out" 2>&1 &
    peer=$!
    bg_pids="$bg_pids $peer"
    check "$label: the peer serves and reads the log" until_true 60 grep -q serving "$T/peer-$label.out"
    check "$label: start" sh "$T/S90rtmp_client" start
    check "$label: the scans end" until_true 900 done_or_gone "$T/peer-$label.out" "$peer"
    check "$label: stop" sh "$T/S90rtmp_client" stop
    wait "$peer"
    status=$?
    sed 's/^/# /' "$T/peer-$label.out"
    check "$label: every pass brought its text and command 5; the log holds" test "$status" -eq 0
}

# AddressSanitizer's allocator and shadow memory own a sanitizer build's
# memory: the bound is checked in the other builds.
slack=64
if grep -q -a __asan_init "$bin/rtmp_supervise"; then
    echo "# the supervisor's memory bound is not checked under AddressSanitizer"
    slack=1000000
fi

stalled_log resume --passes 30 --stall-after-passes 4 --stall-passes 16
check "resume: lines were dropped and said so" grep -q "dropped in 1 dropped-lines lines" "$T/peer-resume.out"
stalled_log never --passes 50 --stall-after-passes 4 --never-resume --anon-slack-kib "$slack"

echo "$failures failed"
[ "$failures" -eq 0 ]
