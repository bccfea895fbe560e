#!/usr/bin/python3
"""Checks what one run of rtmp_client through the start-up files left in its
log: the service started, received a scan request and decoded one QR code
holding the bytes of TEXTFILE in each pass (rtsim asks for a second pass when
it has no log of the service's to tell its pass from a late one), and was then
stopped by its supervisor. FORMAT says how to read LOG:

    syslog   JSON lines of syslog_rx.py (records tagged rtmp_client)
    file     the log file's lines
    journal  journalctl -o json (entries of identifier rtmp_client)

    check_log.py FORMAT LOG TEXTFILE MAX

Passes when no record (or line) is longer than MAX bytes, none begins with
anything but the service's own words or the "+ " that marks the continuation
of a cut line, and the records, each continuation joined to the record before
it, give the service's lines exactly: the whole decoded text included, then
the supervisor's line saying that the stop's SIGTERM ended the service.
journald strips the blanks at both ends of an entry (a piece of padding alone
becomes "+"), so there the lines are compared without their blanks.
"""
import json
import sys

MARK = b"+ "
END = b"rtmp_client killed by signal 15 (Terminated)"


def records(fmt, path):
    """The messages in the order they were logged, as bytes."""
    out = []
    with open(path, "rb") as f:
        data = f.read()
    if fmt == "file":
        return data.split(b"\n")[:-1] if data.endswith(b"\n") else data.split(b"\n")
    for line in data.splitlines():
        if not line.strip():
            continue
        rec = json.loads(line)
        if fmt == "syslog":
            if "raw" in rec:
                out.append(rec["raw"].encode("latin-1"))  # fails the checks below
            elif rec["tag"] == "rtmp_client":
                out.append(rec["msg"].encode("latin-1"))
        else:
            if rec.get("SYSLOG_IDENTIFIER") != "rtmp_client":
                continue
            msg = rec.get("MESSAGE")
            out.append(bytes(msg) if isinstance(msg, list) else msg.encode("utf-8"))
    return out


def main():
    fmt, path, text_path, max_len = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    with open(text_path, "rb") as f:
        text = f.read()
    recs = records(fmt, path)
    problems = []

    for i, r in enumerate(recs):
        if len(r) > max_len:
            problems.append(f"record {i} has {len(r)} bytes, more than {max_len}: {r[:60]!r}")
    forged = [r for r in recs if r.startswith(b'decoded QR-Code symbol "fake')]
    requests = [r for r in recs if r.startswith(b"Rtmp client recieve cmd = ")]
    if forged:
        problems.append(f"{len(forged)} record(s) begin with the barcode's \"decoded ...fake\"")
    # One request line a pass: a line forged by the barcode's text is one more.
    passes = sum(1 for r in recs if r.startswith(b"zbar_scan_image n = "))
    if len(requests) != max(passes, 1):
        problems.append(f"{len(requests)} records begin \"Rtmp client recieve cmd = \", "
                        f"not {max(passes, 1)} (one a pass)")

    lines = []
    for r in recs:
        if (r.startswith(MARK) or (fmt == "journal" and r == MARK.strip())) and lines:
            lines[-1] += r[len(MARK):]
        else:
            lines.append(r)
    want_tail = [
        b"Rtmp client recieve cmd = 4.",
        b"zbar_scan_image n = 1, img_h = 1080.",
        b'decoded QR-Code symbol "' + text + b'"',
        b"rtm_data.msg:" + text[:1023],
    ]
    if not lines or lines[0] != b"Rtmp Client Start ......":
        problems.append(f"the first line is {lines[0][:60] if lines else None!r}, "
                        "not the start line")
    if not lines or lines[-1] != END:
        problems.append(f"the last line is {lines[-1][:60] if lines else None!r}, not the end line")
    else:
        lines.pop()

    def comparable(ls):
        return [line.replace(b" ", b"") for line in ls] if fmt == "journal" else ls

    if comparable(lines[-len(want_tail):]) != comparable(want_tail):
        problems.append("the joined lines do not end with the request, the scan, the whole "
                        "decoded text and the record's text")
        for line in lines:
            problems.append(f"  line: {line[:70]!r}{' ...' if len(line) > 70 else ''} "
                            f"({len(line)} bytes)")

    for p in problems:
        print(f"check_log {fmt}: {p}")
    print(f"check_log {fmt}: {len(recs)} records, {len(lines)} lines, "
          f"{'ok' if not problems else 'FAILED'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
