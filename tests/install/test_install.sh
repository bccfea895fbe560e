#!/bin/sh
# A host install runs where it lands: installed into a staging prefix and
# moved elsewhere, rtsim scans a picture with no environment at all (its
# RUNPATH finds libambaipc.so, it finds the installed service in sbin/), and
# a client of one's own builds against the moved tree through pkg-config and
# talks to that service.
#   test_install.sh BUILD_DIR QR_FRAME CXX "CXXFLAGS"
# The client is C, compiled and linked by the build's C++ compiler with its
# flags, so that a sanitizer build links the runtime its library needs.
set -u
build=$1 qr_frame=$2 cc=$3 cflags=$4
T=$(mktemp -d "${TMPDIR:-/tmp}/rtmp-install.XXXXXX")
svc_pid=
trap '[ -z "$svc_pid" ] || kill -9 "$svc_pid" 2>/dev/null; rm -rf "$T"' EXIT
failures=0
. "$(dirname "$0")/../packaging/testlib.sh"

cmake --install "$build" --prefix "$T/stage" >"$T/install.log" 2>&1 ||
    { cat "$T/install.log"; not_ok "cmake --install"; exit 1; }
mv "$T/stage" "$T/moved"
P=$T/moved

for f in bin/rtsim sbin/rtmp_client lib/rtmp_client/libambaipc.so include/rtmp_client/ambaipc.h \
    include/rtmp_client/ambaipc_host.h lib/pkgconfig/libambaipc.pc \
    share/bash-completion/completions/rtsim share/doc/rtmp_client/copyright; do
    check "installed: $f" test -e "$P/$f"
done
if [ -e "$build/dist/rtsim.1" ]; then # made where rtsim can run
    check "installed: rtsim(1)" test -s "$P/share/man/man1/rtsim.1.gz"
    check "installed: rtmp_client(8)" test -s "$P/share/man/man8/rtmp_client.8.gz"
    # rtmp_client(8) names every setting of the start-up files' settings file.
    for name in $(sed -n 's/^\(RTMP_[A-Z_]*\)=.*/\1/p' "$(dirname "$0")/../../packaging/rtmp_client.default"); do
        check "rtmp_client(8) describes $name" zgrep -q "$name" "$P/share/man/man8/rtmp_client.8.gz"
    done
    check "rtsim(1) holds each command's options" zgrep -q 'max\\-pixels' "$P/share/man/man1/rtsim.1.gz"
fi
for f in bin/rtsim bin/rtsim-watch sbin/rtmp_client; do
    [ -e "$P/$f" ] || continue # rtsim-watch: only where FFmpeg is
    runpath=$(readelf -d "$P/$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    check "$f: RUNPATH relative to itself ($runpath)" test "$runpath" = '$ORIGIN/../lib/rtmp_client'
done

# bash completion, as bash-completion loads it: commands, options, values.
complete_words() { # WORDS...: what the installed completion offers for the last
    bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        _rtsim; echo "${COMPREPLY[*]}"' sh "$P/share/bash-completion/completions/rtsim" "$@"
}
got=$(complete_words "$P/bin/rtsim" sc)
check "completion: rtsim sc -> $got" test "$got" = scan
got=$(complete_words "$P/bin/rtsim" scan --js)
check "completion: rtsim scan --js -> $got" test "$got" = --json
got=$(complete_words "$P/bin/rtsim" scan --border me)
check "completion: rtsim scan --border me -> $got" test "$got" = "mean median"
got=$(complete_words "$P/bin/rtsim" run -n "")
check "completion: rtsim run -n takes a number, no file names ($got)" test -z "$got"

printf 'moved install %s' "$$" >"$T/text"
"$qr_frame" "$T/text" "$T/qr.pgm" || not_ok "qr_frame"
out=$(cd / && env -i "$P/bin/rtsim" scan -q "$T/qr.pgm" 2>&1)
rc=$?
check "rtsim scan from the moved tree, no environment (rc $rc: $out)" \
    test "$rc" = 0 -a "$out" = "QR-Code:moved install $$"

# A client of one's own, built and linked through the installed libambaipc.pc.
pcflags=$(PKG_CONFIG_PATH=$P/lib/pkgconfig pkg-config --cflags --libs libambaipc)
check "pkg-config --cflags --libs libambaipc ($pcflags)" test -n "$pcflags"
# shellcheck disable=SC2086 # the flags are words
if $cc $cflags -o "$T/client" -x c "$(dirname "$0")/client.c" -x none $pcflags 2>"$T/cc.log"; then
    ok "client built against the installed tree"
    mkdir -m 700 "$T/rv"
    if env -i AMBAIPC_DIR="$T/rv" "$P/bin/rtsim" start >"$T/start.log" 2>&1; then
        svc_pid=$(cat "$T/rv/rtmp_client.pid")
        out=$(env -i AMBAIPC_DIR="$T/rv" "$T/client" 2>&1)
        check "client's call to the installed service ($out)" test $? = 0
    else
        cat "$T/start.log"
        not_ok "rtsim start from the moved tree"
    fi
else
    cat "$T/cc.log"
    not_ok "client built against the installed tree"
fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
