#!/usr/bin/python3
"""rtmp_supervise on its own, in front of stand-ins for the service (small
shell scripts): how it reports the end of the service and passes on its
status, the signals it passes on, the settings it refuses, the mode of its
log file, a log that stalls, goes away or was never there, the scan watch
and the systemd watchdog. (test_init.sh, test_log_stall.sh and test_hang.sh
run it with the real service through the init script.)

    test_supervise.py RTMP_SUPERVISE
"""
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SUPERVISE = []  # the command that runs rtmp_supervise: a cross build's through its emulator
# Under user-mode emulation everything takes several times longer.
SLOW = 10 if os.environ.get("RTMP_TEST_EMULATOR") else 1
WAIT = 60 * SLOW


def until(pred, timeout=WAIT, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


class Rig(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="rtmp-supervise.")
        self.d = self.dir.name
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.d, name)

    def standin(self, body, name="rtmp_client"):
        """A stand-in service: a shell script that notes its pid, then BODY."""
        p = self.path(name)
        with open(p, "w") as f:
            f.write(f'#!/bin/sh\necho $$ >"{self.d}/svc.pid"\n{body}\n')
        os.chmod(p, 0o755)
        return p

    def start(self, daemon, dest, *args, env=None, umask=None, **kw):
        e = dict(os.environ, RTMP_DAEMON=daemon)
        e.update(env or {})
        p = subprocess.Popen(SUPERVISE + list(args) + [dest], env=e, stdin=subprocess.DEVNULL,
                             preexec_fn=(lambda: os.umask(umask)) if umask is not None else None,
                             **kw)
        self.procs.append(p)
        return p

    def svc_pid(self):
        return int(until(lambda: self.read("svc.pid").strip()))

    def listen(self, name):
        """A datagram socket bound at NAME in the test's folder."""
        rx = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(rx.close)
        rx.bind(self.path(name))
        return rx

    def read(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def last_line(self, name):
        return self.read(name).splitlines()[-1]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1][0] != "Z"
    except FileNotFoundError:
        return False


class Ends(Rig):
    # (what, the stand-in's last command, exit status, the supervisor's last line)
    CASES = [
        ("status 0", "exit 0", 0, "rtmp_client ended with status 0"),
        ("status 1, a failed start-up", "exit 1", 1, "rtmp_client ended with status 1"),
        ("status 3", "exit 3", 3, "rtmp_client ended with status 3"),
        ("SIGKILL", "kill -KILL $$", 137, "rtmp_client killed by signal 9 (Killed)"),
        ("SIGUSR1", "kill -USR1 $$", 138, "rtmp_client killed by signal 10 (User defined signal 1)"),
    ]

    def test_end_line_and_status(self):
        for what, cmd, status, line in self.CASES:
            with self.subTest(what):
                d = self.standin(f"echo a line\n{cmd}")
                p = self.start(d, self.path("log"))
                self.assertEqual(p.wait(timeout=WAIT), status)
                self.assertEqual(self.read("log").splitlines(), ["a line", line])
                os.unlink(self.path("log"))

    def test_a_service_that_cannot_be_started(self):
        p = self.start(self.path("missing"), self.path("log"))
        self.assertEqual(p.wait(timeout=WAIT), 1)
        self.assertRegex(self.read("log"), r"^rtmp_supervise: cannot start .*/missing: ")


class Signals(Rig):
    # (signal sent to the supervisor, exit status, line): each reaches the service.
    CASES = [
        (signal.SIGTERM, 143, "rtmp_client killed by signal 15 (Terminated)"),
        (signal.SIGINT, 130, "rtmp_client killed by signal 2 (Interrupt)"),
        (signal.SIGHUP, 129, "rtmp_client killed by signal 1 (Hangup)"),
    ]

    def test_passed_on(self):
        for sig, status, line in self.CASES:
            with self.subTest(sig.name):
                d = self.standin("echo up\nwhile :; do sleep 0.1; done")
                p = self.start(d, self.path("log"))
                svc = self.svc_pid()
                self.assertTrue(until(lambda: "up" in self.read("log")))
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=WAIT), status)
                self.assertTrue(until(lambda: not alive(svc)))
                self.assertEqual(self.last_line("log"), line)
                os.unlink(self.path("svc.pid"))

    def test_a_service_that_ignores_sigterm_is_killed_after_the_stop_wait(self):
        d = self.standin("trap '' TERM\necho up\nwhile :; do sleep 0.1; done")
        p = self.start(d, self.path("log"), env={"RTMP_STOP_WAIT": "1"})
        svc = self.svc_pid()
        self.assertTrue(until(lambda: "up" in self.read("log")))
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=WAIT), 137)
        self.assertTrue(until(lambda: not alive(svc)))
        self.assertEqual(self.last_line("log"), "rtmp_client killed by signal 9 (Killed)")


class Settings(Rig):
    # (setting, value, the range its line names); every one refused before
    # anything starts.
    BAD = [
        ("RTMP_LOG_LINE_MAX", "15", "from 16 to 4000 (bytes)"),
        ("RTMP_LOG_LINE_MAX", "4001", "from 16 to 4000 (bytes)"),
        ("RTMP_LOG_LINE_MAX", " 200", "from 16 to 4000 (bytes)"),
        ("RTMP_LOG_LINE_MAX", "200 ", "from 16 to 4000 (bytes)"),
        ("RTMP_LOG_LINE_MAX", "+200", "from 16 to 4000 (bytes)"),
        ("RTMP_LOG_LINE_MAX", "99999999999999999999", "from 16 to 4000 (bytes)"),
        ("RTMP_LOG_KEEP_KIB", "31", "from 32 to 65536 (KiB)"),
        ("RTMP_LOG_KEEP_KIB", "65537", "from 32 to 65536 (KiB)"),
        ("RTMP_HANG_LIMIT", "3601", "from 1 to 3600 (seconds), or 0 for none"),
        ("RTMP_HANG_LIMIT", "1.5", "from 1 to 3600 (seconds), or 0 for none"),
        ("RTMP_STOP_WAIT", "0", "from 1 to 300 (seconds)"),
        ("RTMP_STOP_WAIT", "301", "from 1 to 300 (seconds)"),
    ]
    GOOD = [("RTMP_LOG_LINE_MAX", "16"), ("RTMP_LOG_LINE_MAX", "4000"), ("RTMP_LOG_KEEP_KIB", "32"),
            ("RTMP_HANG_LIMIT", "0"), ("RTMP_STOP_WAIT", "300"), ("RTMP_LOG_LINE_MAX", "")]

    def test_bad_settings_fail_before_the_service_starts(self):
        d = self.standin(f': >"{self.d}/started"')
        for name, value, rng in self.BAD:
            for check in ([], ["--check"]):
                with self.subTest(f"{name}={value!r} {check}"):
                    p = self.start(d, self.path("log"), *check, env={name: value},
                                   stderr=subprocess.PIPE)
                    err = p.communicate(timeout=WAIT)[1].decode()
                    self.assertEqual(p.returncode, 2)
                    self.assertEqual(err, f"rtmp_supervise: {name}={value}: must be a whole "
                                     f"number {rng}\n")
                    self.assertFalse(os.path.exists(self.path("started")))
                    self.assertFalse(os.path.exists(self.path("log")))

    def test_good_settings_pass_the_check(self):
        for name, value in self.GOOD:
            with self.subTest(f"{name}={value!r}"):
                p = self.start("/nonexistent", self.path("log"), "--check", env={name: value})
                self.assertEqual(p.wait(timeout=WAIT), 0)

    def test_usage(self):
        for args in ([], ["a", "b"], ["--nope", "x"], ["--pidfile"]):
            with self.subTest(args):
                p = subprocess.run(SUPERVISE + args, capture_output=True, timeout=WAIT)
                self.assertEqual(p.returncode, 2)
                self.assertIn(b"usage: rtmp_supervise", p.stderr)


class LogFile(Rig):
    def test_created_0640_whatever_the_umask(self):
        for umask in (0o022, 0o077, 0o000):
            with self.subTest(umask=oct(umask)):
                p = self.start(self.standin("echo x"), self.path("log"), umask=umask)
                self.assertEqual(p.wait(timeout=WAIT), 0)
                self.assertEqual(stat.S_IMODE(os.stat(self.path("log")).st_mode), 0o640)
                os.unlink(self.path("log"))

    def test_a_file_others_could_read_is_closed_to_them(self):
        with open(self.path("log"), "w") as f:
            f.write("before\n")
        os.chmod(self.path("log"), 0o664)
        p = self.start(self.standin("echo x"), self.path("log"))
        self.assertEqual(p.wait(timeout=WAIT), 0)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("log")).st_mode), 0o660)
        self.assertEqual(self.read("log").splitlines()[:2], ["before", "x"])

    def test_pidfile_holds_the_supervisor(self):
        p = self.start(self.standin("sleep 30"), self.path("log"), "--pidfile", self.path("pid"))
        self.assertTrue(until(lambda: self.read("pid").strip() == str(p.pid)))
        p.terminate()
        p.wait(timeout=WAIT)


def flood(n, done):
    """A stand-in that writes n numbered lines at once, creates the file
    `done` and waits to be ended."""
    return (f'i=0; while [ $i -lt {n} ]; do echo "line $i of the flood, a little longer than '
            f'most"; i=$((i+1)); done; : >"{done}"; while :; do sleep 0.2; done')


class Destinations(Rig):
    def numbered(self, lines):
        return [int(m.group(1)) for m in (re.match(r"line (\d+) of the flood", x) for x in lines)
                if m]

    def check_flood_log(self, lines, n):
        """The numbered lines in order; where some are missing, one dropped-lines
        line stands in the gap and counts them."""
        got = self.numbered(lines)
        self.assertEqual(got, sorted(got))
        notices = [i for i, x in enumerate(lines) if x.startswith("rtmp_supervise: the log took")]
        dropped = sum(int(re.search(r": (\d+) lines? of", lines[i]).group(1)) for i in notices)
        self.assertEqual(len(got) + dropped, n)
        return notices, dropped

    def test_syslog_socket_that_stalls_then_reads_again(self):
        sock_path = self.path("log.sock")
        rx = self.listen("log.sock")
        n = 20000
        p = self.start(self.standin(flood(n, self.path("done"))), "syslog", env={
            "RTMP_SYSLOG_SOCKET": sock_path, "RTMP_LOG_KEEP_KIB": "32"})
        # Not read until the service has written all of it: it was never
        # made to wait.
        self.assertTrue(until(lambda: os.path.exists(self.path("done"))))
        rx.settimeout(2 * SLOW)
        lines = []
        try:
            while not lines or "the log took" not in lines[-1] or len(lines) < 3:
                rec = rx.recv(8192).decode("latin-1")
                self.assertRegex(rec, r"^<\d+>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d rtmp_client\[\d+\]: ")
                lines.append(rec.split("]: ", 1)[1])
            while True:
                lines.append(rx.recv(8192).decode("latin-1").split("]: ", 1)[1])
        except socket.timeout:
            pass
        p.terminate()
        p.wait(timeout=WAIT)
        notices, dropped = self.check_flood_log(lines, n)
        self.assertGreaterEqual(len(notices), 1)
        self.assertGreater(dropped, 0)

    def test_syslog_socket_missing_at_first(self):
        sock_path = self.path("log.sock")
        p = self.start(self.standin("echo early\nwhile :; do sleep 0.2; done"), "syslog",
                       env={"RTMP_SYSLOG_SOCKET": sock_path})
        self.svc_pid()
        time.sleep(0.5)
        rx = self.listen("log.sock")
        rx.settimeout(WAIT)
        self.assertTrue(rx.recv(8192).endswith(b": early"))
        p.terminate()
        self.assertEqual(p.wait(timeout=WAIT), 143)
        self.assertTrue(rx.recv(8192).endswith(b": rtmp_client killed by signal 15 (Terminated)"))

    def test_fifo_without_a_reader_at_first_and_one_that_goes_away(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        p = self.start(self.standin("echo one\nwhile [ ! -e two ]; do sleep 0.1; done\necho two\n"
                                    "while :; do sleep 0.2; done"), fifo, cwd=self.d)
        self.svc_pid()

        def read_until(r, want):
            data = b""
            while want not in data:
                chunk = os.read(r, 4096)
                self.assertNotEqual(chunk, b"", f"the log ended before {want!r}")
                data += chunk
            return data

        # The supervisor opens it once it has a reader, within a second.
        r = os.open(fifo, os.O_RDONLY)
        read_until(r, b"one\n")
        os.close(r)
        # The next line meets EPIPE; kept, and written once there is a
        # reader again.
        open(self.path("two"), "w").close()
        time.sleep(0.5)
        r = os.open(fifo, os.O_RDONLY)
        read_until(r, b"two\n")
        p.terminate()
        read_until(r, b"rtmp_client killed by signal 15 (Terminated)\n")
        os.close(r)
        self.assertEqual(p.wait(timeout=WAIT), 143)

    def test_a_log_that_never_reads_again_keeps_the_memory_bounded(self):
        if sanitized():
            self.skipTest("AddressSanitizer's allocator and shadow own the supervisor's memory")
        if SLOW > 1:
            self.skipTest("the emulator's own memory (its translated code) is the process's too")
        def anon_after_flood(n):
            done = self.path(f"done-{n}")
            rx = self.listen(f"log-{n}.sock")  # never read
            p = self.start(self.standin(flood(n, done)), "syslog", env={
                "RTMP_SYSLOG_SOCKET": self.path(f"log-{n}.sock"), "RTMP_LOG_KEEP_KIB": "64"})
            self.assertTrue(until(lambda: os.path.exists(done), timeout=WAIT * 5))
            kib = anon_kib(p.pid)
            p.terminate()
            p.wait(timeout=WAIT)
            return kib

        small = anon_after_flood(100)
        large = anon_after_flood(30000)  # 2 MB of lines
        self.assertLess(large - small, 256, f"{small} KiB after 100 lines, {large} after 30000")

    def test_journal_is_standard_output_and_error(self):
        p = self.start(self.standin("echo out\necho err >&2"), "journal", stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
        out, err = p.communicate(timeout=WAIT)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(out, b"out\n")
        self.assertEqual(err, b"err\nrtmp_client ended with status 0\n")

    def test_lines_are_cut_and_marked(self):
        p = self.start(self.standin("printf '%0100d\\n' 0"), self.path("log"),
                       env={"RTMP_LOG_LINE_MAX": "40"})
        self.assertEqual(p.wait(timeout=WAIT), 0)
        self.assertEqual(self.read("log").splitlines()[:3], ["0" * 40, "+ " + "0" * 38, "+ " + "0" * 22])


def sanitized():
    """Whether the supervisor is an AddressSanitizer build."""
    with open(SUPERVISE[-1], "rb") as f:
        return b"__asan_init" in f.read()


def anon_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return -1


class ScanWatch(Rig):
    REQUEST = "echo 'Rtmp client recieve cmd = 4.'"

    def test_a_pass_that_spins_is_ended(self):
        p = self.start(self.standin(f"{self.REQUEST}\nwhile :; do :; done"), self.path("log"),
                       env={"RTMP_HANG_LIMIT": "1"})
        self.assertEqual(p.wait(timeout=WAIT), 137)
        lines = self.read("log").splitlines()
        self.assertRegex(lines[1], r'^rtmp_supervise: rtmp_client hung in a scan pass: no '
                         r'"zbar_scan_image" line [\d.]+ s after "Rtmp client recieve cmd" '
                         r'\(limit 1 s\); ending it$')
        self.assertGreaterEqual(float(re.search(r"line ([\d.]+) s", lines[1]).group(1)), 1.0)
        self.assertEqual(lines[2], "rtmp_client killed by signal 9 (Killed)")

    def test_a_pass_that_scans_or_sleeps_is_left_alone(self):
        # A scan line ends the watch; a loop that sleeps (a refused request)
        # is not a hang however long it waits.
        for what, body in [("scanned", "echo 'zbar_scan_image n = 0, img_h = 1080.'\nsleep 3"),
                           ("sleeps", "i=0; while [ $i -lt 15 ]; do sleep 0.2; i=$((i+1)); done")]:
            with self.subTest(what):
                p = self.start(self.standin(f"{self.REQUEST}\n{body}\necho done"),
                               self.path("log"), env={"RTMP_HANG_LIMIT": "1"})
                self.assertEqual(p.wait(timeout=WAIT), 0)
                self.assertNotIn("hung", self.read("log"))
                os.unlink(self.path("log"))

    def test_respawn_after_a_hang(self):
        once = self.path("once")
        open(once, "w").close()
        body = (f'{self.REQUEST}\nif [ -e "{once}" ]; then rm "{once}"; while :; do :; done; fi\n'
                "echo 'zbar_scan_image n = 0, img_h = 1080.'\nwhile :; do sleep 0.2; done")
        p = self.start(self.standin(body), self.path("log"), "--respawn",
                       env={"RTMP_HANG_LIMIT": "1"})
        self.assertTrue(until(lambda: "zbar_scan_image n = 0, img_h = 1080." in
                              self.read("log").splitlines(), timeout=WAIT + 10))
        lines = self.read("log").splitlines()
        self.assertIn("rtmp_supervise: starting rtmp_client again in 5 s", lines)
        self.assertIsNone(p.poll())
        p.terminate()
        self.assertEqual(p.wait(timeout=WAIT), 143, self.read("log"))


class Watchdog(Rig):
    def notify(self, **env):
        path = self.path("notify.sock")
        rx = self.listen("notify.sock")
        rx.settimeout(3 * SLOW)
        e = {"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "200000"}
        e.update(env)
        p = self.start(self.standin('env | grep -c "^NOTIFY_SOCKET=\\|^WATCHDOG_" ; sleep 30'),
                       self.path("log"), env=e)
        got = []
        try:
            while len(got) < 3:
                got.append(rx.recv(64))
        except socket.timeout:
            pass
        p.terminate()
        p.wait(timeout=WAIT)
        return got

    def test_fed_while_the_service_runs(self):
        self.assertEqual(self.notify(), [b"WATCHDOG=1"] * 3)
        # The service is not handed the watchdog's variables.
        self.assertEqual(self.read("log").splitlines()[0], "0")

    def test_not_fed_for_another_pid(self):
        self.assertEqual(self.notify(WATCHDOG_PID="1"), [])


if __name__ == "__main__":
    SUPERVISE = os.environ.get("RTMP_TEST_EMULATOR", "").split() + [os.path.abspath(sys.argv.pop(1))]
    unittest.main()
