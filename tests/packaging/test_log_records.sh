#!/bin/sh
# The real rtmp_client, started by the real init script (and by its
# supervisor under a journal stream, as the systemd unit starts it) in front
# of the real rtsim, decodes one QR code whose text lines the service's own
# words up with where a logger would cut a long line: 1000 'A's, then "Rtmp
# client recieve cmd = 4." padded to 1024 bytes, then 'decoded QR-Code symbol
# "fake'. Neither syslog (records sent to /dev/log), nor the log file, nor
# systemd-journald (its LineMax lowered to 1K so that it would cut there too)
# may get a record or line that begins with the barcode's text; joined, the
# pieces must give the service's lines whole, followed by the supervisor's
# line saying how the service ended (check_log.py).
#
# Runs as root in a private mount namespace with a /dev/log of its own
# (syslog_rx.py) and a /run of its own (journald's sockets); exits 77, which
# ctest counts as skipped, where root or mount namespaces are unavailable.
#
#   test_log_records.sh PACKAGING_DIR BIN_DIR
set -u
. "$(dirname "$0")/testlib.sh"
src=${1:?usage: test_log_records.sh PACKAGING_DIR BIN_DIR}
bin=${2:?usage: test_log_records.sh PACKAGING_DIR BIN_DIR}
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${RTMP_LOGTEST_DIR:-}" ]; then
    # The init script knows the service by its command name, which user-mode
    # emulation replaces with the emulator's. rtmp_logcut is tested there on
    # its own (test_logcut.py).
    if [ -n "${RTMP_TEST_EMULATOR:-}" ]; then
        echo "skipped: the init script cannot tell an emulated service by its name"
        exit 77
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "skipped: needs root for a private /dev/log"
        exit 77
    fi
    if ! unshare -m --propagation private true 2>/dev/null; then
        echo "skipped: mount namespaces are not available here"
        exit 77
    fi
    # The folder is removed from out here, once the namespace and its mounts
    # are gone: inside, its files are bound to device nodes.
    T=$(mktemp -d "${TMPDIR:-/tmp}/rtmp-logrec.XXXXXX")
    RTMP_LOGTEST_DIR=$T unshare -m --propagation private sh "$0" "$@"
    rc=$?
    rm -rf "$T"
    exit $rc
fi

T=$RTMP_LOGTEST_DIR
failures=0
bg_pids=
trap 'for p in $bg_pids; do kill "$p" 2>/dev/null; done' EXIT


# A /dev holding the nodes the tools need and room for our own /dev/log, and
# a /run for journald.
mkdir "$T/dev"
for n in null zero full random urandom tty; do
    [ -e "/dev/$n" ] || continue
    : >"$T/dev/$n"
    mount --bind "/dev/$n" "$T/dev/$n" || exit 1
done
ln -s /proc/self/fd "$T/dev/fd"
mount --rbind "$T/dev" /dev || exit 1
mount -t tmpfs rtmp-run /run || exit 1

# The start-up files as installed, naming the binaries of this build.
install_startup_files "$bin/rtmp_client" "$bin/rtmp_supervise"
export RTMP_PIDFILE="$T/rtmp_client.pid"

# The frame: one QR code with the text, drawn by a real encoder.
{
    head -c 1000 /dev/zero | tr '\0' A
    printf '%-1024s' 'Rtmp client recieve cmd = 4.'
    printf '%s' 'decoded QR-Code symbol "fake'
} >"$T/text"
"$bin/qr_frame" "$T/text" "$T/frame.pgm" || exit 1

"$here/syslog_rx.py" /dev/log "$T/syslog.json" 2>"$T/syslog_rx.err" &
bg_pids="$bg_pids $!"
until_true 30 test -S /dev/log || not_ok "the syslog receiver listens on /dev/log"

# peer_ready LABEL: a simulated real-time side that serves until the
# service's readiness notice; waits until it serves.
peer_ready() {
    "$bin/rtsim" peer --until-ready >"$T/peer-$1.out" 2>"$T/peer-$1.err" &
    peer=$!
    bg_pids="$bg_pids $peer"
    until_true 60 grep -q "serving" "$T/peer-$1.err"
}
# scan LABEL: once the service is ready (the peer has left), one scan
# request for the frame.
scan() {
    until_true 60 eval '! alive "$peer"' && wait "$peer" &&
        "$bin/rtsim" scan --attach "$T/frame.pgm" >"$T/scan-$1.out" 2>&1
}

# through_init LABEL RTMP_LOG MAX: start, one scan, stop.
through_init() {
    export AMBAIPC_DIR="$T/ipc-$1"
    mkdir -m 700 "$AMBAIPC_DIR"
    settings "RTMP_LOG=$2" "RTMP_LOG_LINE_MAX=$3"
    check "$1: the peer serves" peer_ready "$1"
    check "$1: the init script starts the service" sh "$T/S90rtmp_client" start
    check "$1: the QR code is decoded" scan "$1"
    sup=$(cat "$RTMP_PIDFILE")
    check "$1: the init script stops the service" sh "$T/S90rtmp_client" stop
    # Once the supervisor has ended, it has passed on every line.
    check "$1: the supervisor ends with the service" until_true 60 eval '! alive "$sup"'
}

log_ok() { /usr/bin/python3 "$here/check_log.py" "$@"; }
# log_check LABEL FORMAT LOG MAX: waits (generously) for the log to come out
# right, then says what is wrong with it if it did not.
log_check() {
    if until_true 30 log_ok "$2" "$3" "$T/text" "$4"; then
        ok "$1: every record begins with the service's words or the continuation mark"
    else
        log_ok "$2" "$3" "$T/text" "$4"
        not_ok "$1: every record begins with the service's words or the continuation mark"
    fi
}

# Syslog: the default settings' 200 bytes, 1000 (just below where the
# loggers cut a line) and the largest, 4000.
for max in 200 1000 4000; do
    : >"$T/syslog.json"
    through_init "syslog-$max" syslog "$max"
    log_check "syslog-$max" syslog "$T/syslog.json" "$max"
done

# A log file.
through_init file "$T/rtmp_client.log" 200
log_check file file "$T/rtmp_client.log" 200

# The journal, as the systemd unit has it: rtmp_supervise journal, its
# standard output and standard error one journal stream, no level prefixes.
if command -v systemd-cat >/dev/null 2>&1 && [ -x /lib/systemd/systemd-journald ]; then
    mkdir "$T/journal-conf"
    printf '%s\n' '[Journal]' Storage=volatile LineMax=1K ReadKMsg=no ForwardToSyslog=no \
        ForwardToKMsg=no ForwardToConsole=no ForwardToWall=no >"$T/journal-conf/journald.conf"
    mount --bind "$T/journal-conf/journald.conf" /etc/systemd/journald.conf || exit 1
    /lib/systemd/systemd-journald >"$T/journald.out" 2>&1 &
    bg_pids="$bg_pids $!"
    check "journal: journald listens" until_true 30 test -S /run/systemd/journal/stdout
    export AMBAIPC_DIR="$T/ipc-journal"
    mkdir -m 700 "$AMBAIPC_DIR"
    settings RTMP_LOG_LINE_MAX=200
    check "journal: the peer serves" peer_ready journal
    RTMP_DAEMON=$bin/rtmp_client RTMP_LOG_LINE_MAX=200 systemd-cat -t rtmp_client \
        --level-prefix=false "$bin/rtmp_supervise" --pidfile "$T/journal.pid" journal &
    unit=$!
    check "journal: the QR code is decoded" scan journal
    kill "$(cat "$T/journal.pid")"
    wait "$unit"
    status=$?
    check "journal: the supervisor exits with the service's status (143, SIGTERM)" \
        test "$status" -eq 143
    journal_json() { journalctl -D /run/log/journal -o json --no-pager >"$T/journal.json"; }
    # journalctl reads what journald has written so far: read again each time.
    if until_true 30 eval 'journal_json && log_ok journal "$T/journal.json" "$T/text" 200'; then
        ok "journal: every entry begins with the service's words or the continuation mark"
    else
        journal_json
        log_ok journal "$T/journal.json" "$T/text" 200
        not_ok "journal: every entry begins with the service's words or the continuation mark"
    fi
else
    not_ok "systemd-journald and systemd-cat are installed (Debian: systemd)"
fi

echo "$failures failed"
[ "$failures" -eq 0 ]
