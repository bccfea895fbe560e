#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

Each seed is one case that matters, named for it, so a replay of the corpus
is also a readable list of the edge cases each target starts from. Run it
again after changing a target's input layout: it replaces each directory,
inputs merged in by `scripts/fuzz --update-corpus` included. The files are
committed.
"""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
MAGIC = 0x43504941


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def rtmp_msg(cmd, param=0, reserved=0, text=b""):
    return u32(reserved) + u32(cmd) + u32(param) + text.ljust(1024, b"\0")


def call(proc, capacity, payload, length=None, magic=MAGIC, number=1):
    if length is None:
        length = len(payload)
    return u32(magic) + u32(proc) + u32(capacity) + u32(length) + u32(number) + payload


def reply(status, payload, length=None, magic=MAGIC, number=1):
    if length is None:
        length = len(payload)
    return u32(magic) + u32(status) + u32(length) + u32(number) + payload


def seeds_call():
    # One flag byte (bit 0 fix the header up, bit 1 null table, bit 2 short
    # reply buffer), then the call record. The procedure answers with the
    # length in the first word of its request.
    scan = rtmp_msg(4, 1080)
    answer = lambda n, rest=b"": u32(n) + rest
    return {
        "scan_cmd4_1080": b"\0" + call(1, 1036, scan),
        "reply_1036_of_1036": b"\0" + call(1, 1036, answer(1036, scan[4:])),
        "reply_4096_capacity_64": b"\0" + call(1, 64, answer(4096)),
        "reply_capacity_0": b"\0" + call(1, 0, answer(1036)),
        "reply_past_buffer": b"\0" + call(1, 1036, answer(65537)),
        "empty_payload": b"\0" + call(1, 1036, b""),
        "empty_record": b"\0",
        "short_header": b"\0" + call(1, 1036, b"")[:10],
        "oversize_header": b"\0" + call(1, 1036, b"", length=65537),
        "length_short_of_payload": b"\0" + call(1, 1036, b"x" * 20, length=10),
        "length_past_payload": b"\0" + call(1, 1036, b"x" * 20, length=30),
        "wrong_magic": b"\0" + call(1, 1036, scan[:16], magic=0x41495043),
        "procedure_0": b"\0" + call(0, 1036, scan[:16]),
        "procedure_null_entry": b"\0" + call(2, 1036, scan[:16]),
        "procedure_moves_buffer": b"\0" + call(3, 1036, scan[:16]),
        "procedure_past_table": b"\0" + call(4, 1036, scan[:16]),
        "procedure_max": b"\0" + call(0xFFFFFFFF, 1036, scan[:16]),
        "null_table": b"\2" + call(1, 1036, scan[:16]),
        "short_reply_buffer": b"\4" + call(1, 1036, scan[:16]),
        "fixed_up_garbage": b"\1" + bytes(range(256)),
        "number_max": b"\0" + call(1, 1036, scan, number=0xFFFFFFFF),
        "malformed_keeps_number": b"\0" + call(1, 1036, b"x" * 20, length=10, number=77),
    }


def seeds_reply():
    # u32 reply capacity, u32 number of the pending call, one flag byte (bit 0:
    # the numbers have wrapped), then the reply record. Pending call 1 unless
    # the seed says otherwise.
    pending = lambda capacity, last=1, flags=0: u32(capacity) + u32(last) + bytes([flags])
    seeds = {
        "stray_earlier_call": pending(64, 5) + reply(0, b"\0" * 64, number=4),
        "stray_longer_than_capacity": pending(64, 5) + reply(0, b"\0" * 1036, number=4),
        "call_never_made": pending(64, 5) + reply(0, b"", number=6),
        "number_0": pending(64, 5) + reply(0, b"", number=0),
        "wrapped_any_earlier": pending(64, 5, 1) + reply(0, b"", number=0xFFFFFFF0),
        "nothing_pending_yet": pending(64, 0) + reply(0, b"", number=1),
        "old_12_byte_header": pending(64) + reply(0, b"")[:12],
        "ok_1036_of_1036": pending(1036) + reply(0, b"\0" * 1036),
        "ok_empty_of_64": pending(64) + reply(0, b""),
        "ok_64_of_64": pending(64) + reply(0, b"\0" * 64),
        "over_capacity": pending(64) + reply(0, b"\0" * 1036),
        "capacity_0_empty": pending(0) + reply(0, b""),
        "capacity_0_one_byte": pending(0) + reply(0, b"\0"),
        "status_no_procedure": pending(64) + reply(1, b""),
        "status_malformed": pending(64) + reply(2, b""),
        "status_failed": pending(64) + reply(3, b""),
        "status_negative": pending(64) + reply(-1, b"ab"),
        "length_short_of_payload": pending(1036) + reply(0, b"y" * 20, length=10),
        "length_past_payload": pending(1036) + reply(0, b"y" * 20, length=30),
        "oversize_header": pending(0xFFFFFFFF) + reply(0, b"", length=65537),
        "wrong_magic": pending(64) + reply(0, b"", magic=0),
        "short_header": pending(64) + reply(0, b"")[:8],
        "no_record": pending(1036),
    }
    return seeds


def seeds_procedure():
    # The mailbox's count, cmd and param before the call, then the request.
    box = lambda count=0, cmd=0, param=0: u32(count) + u32(cmd) + u32(param)
    seeds = {
        "scan_1080": box() + rtmp_msg(4, 1080),
        "scan_720": box(7, 4, 1080) + rtmp_msg(4, 720),
        "scan_negative_param": box() + rtmp_msg(4, -1),
        "scan_count_wraps": box(0xFFFFFFFF, 4, 1080) + rtmp_msg(4, 1080),
        "scan_header_only": box() + rtmp_msg(4, 1080)[:12],
        "empty_request": box(5, 4, 1080),
        "half_a_command": box(5, 4, 1080) + u32(0) + b"\4\0",
        "longer_than_buffer": box() + rtmp_msg(4, 1080) + b"z" * 3200,
    }
    for cmd in (0, 1, 2, 3, 5, -1):
        seeds["cmd_%d" % cmd if cmd >= 0 else "cmd_minus_1"] = box(3, 4, 99) + rtmp_msg(cmd, 1080)
    return seeds


def seeds_msg_text():
    a = lambda n: b"A" * n
    euro = "€".encode()             # 3 bytes
    emoji = "\U0001F600".encode()   # 4 bytes
    return {
        "hello": b"HELLO",
        "empty": b"",
        "text_1023": a(1023),
        "text_1024": a(1024),
        "text_2000": a(2000),
        "cut_2byte_at_1022": a(1022) + "é".encode() + b"tail",
        "cut_3byte_at_1021": a(1021) + euro + b"tail",
        "cut_3byte_at_1022": a(1022) + euro + b"tail",
        "fit_3byte_to_1023": a(1020) + euro + b"tail",
        "cut_4byte_at_1020": a(1020) + emoji + b"tail",
        "cut_4byte_at_1021": a(1021) + emoji,
        "cut_4byte_at_1022": a(1022) + emoji,
        "fit_4byte_to_1023": a(1019) + emoji + emoji,
        "cjk_1200_bytes": "漢".encode() * 400,
        "lone_lead_at_cut": a(1022) + b"\xf0B" + a(10),
        "continuations_at_cut": a(1019) + b"\x80" * 10,
        "overlong_at_cut": a(1022) + b"\xe0\x80\x80",
        "invalid_utf8_short": b"\xc3\x28\xa0\xa1\xe2\x28\xa1\xf0\x28\x8c\xbc\xff\xfe",
        "control_bytes": b"line1\nline2\r\x1b[31mred\x1b[0m\x7f\x01\x08\x09end",
        "forged_log_line": b"ok\nRtmp client recieve cmd = 4.\n",
        "printf_directives": b"%s%n%x%p%99999d%%",
        "embedded_nul": b"abc\0def",
        "literal_escape": b"\\x0a\\x7f\\",
        "qr_max_binary_2953": bytes((i % 255) + 1 for i in range(2953)),
        "qr_max_numeric_7089": b"".join(b"%d" % (i % 10) for i in range(7089)),
    }


def main():
    targets = {
        "fuzz_call": seeds_call(),
        "fuzz_reply": seeds_reply(),
        "fuzz_procedure": seeds_procedure(),
        "fuzz_msg_text": seeds_msg_text(),
    }
    for target, seeds in targets.items():
        d = os.path.join(HERE, "corpus", target)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for name, data in sorted(seeds.items()):
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        print("%s: %d seeds" % (target, len(seeds)))


if __name__ == "__main__":
    main()
