#!/usr/bin/python3
"""A syslog receiver for the start-up files' tests: binds the datagram
socket SOCKET (the /dev/log of a private mount namespace) and appends each
record that arrives to OUT as one JSON line {"pri", "tag", "msg"}, with the
message's bytes as Latin-1 so every byte survives as one character. A record
that is not in the local syslog format is kept whole as {"raw"}.

    syslog_rx.py SOCKET OUT
"""
import json
import re
import socket
import sys

# "<PRI>Mmm dd hh:mm:ss TAG: MSG" or "TAG[PID]: MSG", as glibc's syslog()
# (BusyBox's logger) and util-linux's logger write to /dev/log.
RECORD = re.compile(rb"<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ([^:\[ ]+)(?:\[\d+\])?: (.*)",
                    re.DOTALL)


def main():
    path, out = sys.argv[1], sys.argv[2]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    sock.bind(path)
    with open(out, "a", encoding="ascii") as f:
        while True:
            data = sock.recv(1 << 17)
            m = RECORD.fullmatch(data)
            if m:
                msg = m.group(3)
                if msg.endswith(b"\n"):  # BusyBox's logger keeps the line's newline
                    msg = msg[:-1]
                rec = {"pri": int(m.group(1)), "tag": m.group(2).decode("latin-1"),
                       "msg": msg.decode("latin-1")}
            else:
                rec = {"raw": data.decode("latin-1")}
            f.write(json.dumps(rec) + "\n")
            f.flush()


if __name__ == "__main__":
    main()
