#!/usr/bin/python3
"""rtmp_logcut, the line cutter between the service and its log: where it
cuts, what it carries over, and that the pieces join back into the line.

    test_logcut.py RTMP_LOGCUT
"""
import os
import subprocess
import sys
import unittest

# The command that runs rtmp_logcut: a cross build's through its emulator.
LOGCUT = []
MARK = b"+ "


def run(max_len, data):
    p = subprocess.run(LOGCUT + [str(max_len)], input=data, capture_output=True, timeout=60)
    return p.returncode, p.stdout


def joined(out):
    """The lines again, each continuation piece put back behind its line."""
    lines = []
    for piece in out.split(b"\n")[:-1]:
        if piece.startswith(MARK):
            lines[-1] += piece[len(MARK):]
        else:
            lines.append(piece)
    return lines


class Cuts(unittest.TestCase):
    # (what, MAX, input, output)
    CASES = [
        ("a line of MAX bytes stays whole", 16, b"0123456789abcdef\n", b"0123456789abcdef\n"),
        ("one byte more is cut, the rest marked", 16, b"0123456789abcdefg\n",
         b"0123456789abcdef\n+ g\n"),
        ("every piece after the first is marked", 16, b"A" * 40 + b"\n",
         b"A" * 16 + b"\n+ " + b"A" * 14 + b"\n+ " + b"A" * 10 + b"\n"),
        ("empty lines pass", 16, b"\n\nx\n", b"\n\nx\n"),
        ("a last line without newline still goes out", 16, b"tail", b"tail\n"),
        ("a 2-byte character is not split", 16, b"A" * 15 + "é".encode() + b"\n",
         b"A" * 15 + b"\n+ " + "é".encode() + b"\n"),
        ("a 3-byte character is not split", 16, b"A" * 14 + "€".encode() + b"\n",
         b"A" * 14 + b"\n+ " + "€".encode() + b"\n"),
        ("a 4-byte character is not split", 16, b"A" * 13 + "😀".encode() + b"\n",
         b"A" * 13 + b"\n+ " + "😀".encode() + b"\n"),
        ("a character that fits is kept", 16, b"A" * 14 + "é".encode() + b"B\n",
         b"A" * 14 + "é".encode() + b"\n+ B\n"),
        ("bytes that are not UTF-8 are cut where they stand", 16, b"A" * 10 + b"\x80" * 8 + b"\n",
         b"A" * 10 + b"\x80" * 6 + b"\n+ \x80\x80\n"),
        ("a NUL, which ends a journal entry, is shown", 16, b"a\x00b\n", b"a\\x00b\n"),
        ("a NUL at the cut", 16, b"A" * 14 + b"\x00\n", b"A" * 14 + b"\\x\n+ 00\n"),
    ]

    def test_table(self):
        for what, max_len, data, want in self.CASES:
            with self.subTest(what):
                rc, out = run(max_len, data)
                self.assertEqual(rc, 0)
                self.assertEqual(out, want)

    def test_long_lines_join_back_and_fit(self):
        # Lines far longer than a piece, mixed widths of characters, at the
        # smallest and the largest MAX.
        text = ("AÄ€😀" * 3000).encode()
        lines = [text, b"short", text[:4001], b""]
        data = b"\n".join(lines) + b"\n"
        for max_len in (16, 200, 4000):
            with self.subTest(max_len=max_len):
                rc, out = run(max_len, data)
                self.assertEqual(rc, 0)
                pieces = out.split(b"\n")[:-1]
                self.assertTrue(all(len(p) <= max_len for p in pieces))
                for p in pieces:  # never a character split between pieces
                    p.decode("utf-8")
                self.assertEqual(joined(out), lines)

    def test_refuses_what_it_cannot_keep(self):
        # Below 16 a continuation could not make progress; above 4000 a
        # piece would no longer go out in one atomic pipe write.
        for arg in ("15", "4001", "0", "-1", "200x", "", None):
            with self.subTest(arg=arg):
                argv = LOGCUT if arg is None else LOGCUT + [arg]
                p = subprocess.run(argv, input=b"x\n", capture_output=True, timeout=60)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stdout, b"")

    def test_a_reader_that_left_ends_it_with_status_1(self):
        p = subprocess.Popen(LOGCUT + ["200"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        p.stdout.close()
        try:
            p.stdin.write(b"line\n" * 100000)
            p.stdin.close()
        except BrokenPipeError:
            pass
        self.assertEqual(p.wait(timeout=60), 1)


if __name__ == "__main__":
    LOGCUT = os.environ.get("RTMP_TEST_EMULATOR", "").split() + [sys.argv.pop(1)]
    unittest.main()
