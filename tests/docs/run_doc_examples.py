#!/usr/bin/python3
"""Runs the examples of a Markdown page as written, so the page cannot drift
from the programs: every shell and Python block is taken from the page itself
(never copied here) and run in a scratch folder laid out as the page assumes
(build/bin, build/samples, the pictures it names), and what the page says a
block prints is compared with what it printed.

  run_doc_examples.py host-ipc|readme PAGE BIN_DIR QR_FRAME

Each block belongs to the section it stands in; a shell or Python block in a
section this script does not know fails the test, so no example can be added
that nothing runs."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PY = "/usr/bin/python3"
RUN_LANGS = {"sh", "bash", "shell", "console", "python", "py"}


def blocks(path):
    """(section heading, language, text, text after the block) per fenced block."""
    lines = open(path, encoding="utf-8").read().split("\n")
    out, heading, i = [], "", 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r"^(#+)\s+(.*)", line)
        if m:
            heading = m.group(2).strip()
        f = re.match(r"^(\s*)```(\S*)\s*$", line)
        if f:
            indent, lang = len(f.group(1)), f.group(2)
            body, i = [], i + 1
            while i < len(lines) and not re.match(r"^\s*```\s*$", lines[i]):
                body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i])
                i += 1
            after = "\n".join(lines[i + 1:i + 6])
            out.append((heading, lang, "\n".join(body) + "\n", after))
        i += 1
    return out


class Failure(Exception):
    pass


def wait_for(what, cond, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


def run_shell(text, cwd, env, what, timeout=300):
    """A shell block as written, every command of it required to succeed."""
    r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", text], cwd=cwd, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    out = r.stdout.decode("utf-8", "replace")
    if r.returncode != 0:
        raise Failure("%s exited %d:\n%s\n--- output:\n%s" % (what, r.returncode, text, out))
    return out


class Scratch:
    """A folder laid out as the pages assume: build/bin (the real one),
    build/samples (made by rtmp_samples) and the pictures they name."""

    def __init__(self, bin_dir, qr_frame):
        self.dir = tempfile.mkdtemp(prefix="rtmp-docs.")
        self.bin, self.qr_frame = bin_dir, qr_frame
        os.makedirs(os.path.join(self.dir, "build"))
        os.symlink(bin_dir, os.path.join(self.dir, "build", "bin"))
        samples = os.path.join(self.dir, "build", "samples")
        os.makedirs(samples)
        subprocess.run([os.path.join(bin_dir, "rtmp_samples"), samples], check=True,
                       stdout=subprocess.DEVNULL)
        self.samples = samples
        # mktemp -d in a block lands in here, and goes with it.
        self.env = dict(os.environ, TMPDIR=self.dir)
        self.env.pop("AMBAIPC_DIR", None)
        self.procs = []

    def path(self, *p):
        return os.path.join(self.dir, *p)

    def start(self, argv, env, out):
        p = subprocess.Popen(argv, cwd=self.dir, env=env, stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=True)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        # A block's service (rtsim start) may still run: end what the pid files name.
        for root, _, files in os.walk(self.dir):
            if "rtmp_client.pid" in files:
                try:
                    os.kill(int(open(os.path.join(root, "rtmp_client.pid")).read()), signal.SIGKILL)
                except (OSError, ValueError):
                    pass
        shutil.rmtree(self.dir, ignore_errors=True)


def pictures(s):
    """The README's pictures, from the samples: JPEG through PIL as a user's
    camera would write it."""
    from PIL import Image
    smp = s.samples
    shutil.copy(os.path.join(smp, "qr.png"), s.path("qr.png"))
    shutil.copy(os.path.join(smp, "several.png"), s.path("shelf.png"))
    Image.open(os.path.join(smp, "ean13.png")).convert("RGB").save(s.path("label.jpg"), quality=90)
    os.makedirs(s.path("shelf"))
    os.makedirs(s.path("photos"))
    for name in ("qr", "ean13", "code128", "several"):
        Image.open(os.path.join(smp, name + ".png")).convert("RGB").save(
            s.path("shelf", name + ".jpg"), quality=90)
        shutil.copy(os.path.join(smp, name + ".png"), s.path("photos", name + ".png"))
    # A short clip holding the sample QR code, for rtsim watch.
    if shutil.which("ffmpeg"):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "color=white:s=640x360:r=10:d=2", "-i", os.path.join(smp, "qr.png"),
                        "-filter_complex", "[0][1]overlay=40:20", "-c:v", "libx264",
                        "-pix_fmt", "yuv420p", s.path("parcels.mp4")], check=True)


def readme(page, s):
    ran = 0
    for heading, lang, text, _ in blocks(page):
        if lang not in RUN_LANGS:
            continue
        if heading == "Quick start":
            continue  # scripts/test and scripts/demo themselves; CI runs them
        if heading != "rtsim":
            raise Failure("a %s block under '%s' that no test runs" % (lang, heading))
        if "rtsim watch" in text and not os.path.exists(os.path.join(s.bin, "rtsim-watch")):
            print("skip - README: rtsim watch block: this build has no rtsim-watch (FFmpeg)")
            continue
        out = run_shell(text, s.dir, s.env, "README block under '%s'" % heading)
        # Each block scans qr.png, the sample QR code, one way or another.
        if "https://example.com/camera/rtmp" not in out:
            raise Failure("README block printed no sample's text:\n" + text + "\n--- output:\n" + out)
        print("ok - README: %s block (%d lines) ran" % (heading, text.count("\n")))
        ran += 1
    if ran < 2:
        raise Failure("the README's rtsim examples were not found (%d blocks)" % ran)


def host_ipc(page, s):
    found = {}
    for heading, lang, text, after in blocks(page):
        if lang not in RUN_LANGS and lang != "":
            continue
        key = (heading, "python" if lang in ("python", "py") else ("" if lang == "" else "sh"))
        if lang == "":
            found.setdefault(key, []).append((text, after))
            continue
        known = {("Python client", "python"), ("Python peer", "python"),
                 ("Emulated physical memory", "sh"),
                 ("Python real-time side: the whole exchange", "sh"),
                 ("Python real-time side: the whole exchange", "python")}
        if key not in known:
            raise Failure("a %s block under '%s' that no test runs" % (lang, heading))
        if key in found:
            raise Failure("two %s blocks under '%s': which runs how?" % (lang, heading))
        found[key] = (text, after)

    client, client_after = found[("Python client", "python")]
    peer = found[("Python peer", "python")][0]
    dd = found[("Emulated physical memory", "sh")][0]
    rt_cmds = found[("Python real-time side: the whole exchange", "sh")][0]
    rt_side = found[("Python real-time side: the whole exchange", "python")][0]
    rt_expected = found[("Python real-time side: the whole exchange", "")][-1][0]

    # 1. The peer, the service, the client: the scan request answered.
    for name, text in (("client.py", client), ("peer.py", peer)):
        open(s.path(name), "w").write(text)
    rv = s.path("rv")
    env = dict(s.env, AMBAIPC_DIR=rv)
    peer_log = s.path("peer.log")
    with open(peer_log, "wb") as out:
        s.start([PY, "peer.py"], env, out)
    wait_for("the peer's socket", lambda: os.path.exists(os.path.join(rv, "1000000f.1")))
    plog = lambda: open(peer_log, errors="replace").read()
    # The service gives the frame-address query 100 ms; on a loaded machine a
    # Python peer may miss that now and then, and the start-up fails saying
    # so. That start is tried again; any other failure is the page's.
    for attempt in range(3):
        with open(s.path("service.log"), "wb") as out:
            svc = s.start([os.path.join(s.bin, "rtmp_client")], env, out)
        try:
            wait_for("the service's readiness notice (cmd 2) at the peer",
                     lambda: re.search(r"^cmd 2 ", plog(), re.M) or svc.poll() is not None)
        except Failure:
            pass
        slow = "frame-address query failed" in open(s.path("service.log"), errors="replace").read()
        if svc.poll() is None or not slow:
            break
    if svc.poll() is not None or not re.search(r"^cmd 2 ", plog(), re.M):
        raise Failure("the service did not come up against the peer:\n%s\n--- peer:\n%s" %
                      (open(s.path("service.log"), errors="replace").read(), plog()))
    said = re.search(r"it prints `([^`]*)`", client_after)
    if not said:
        raise Failure("the page no longer says what the client prints")
    got = subprocess.run([PY, "client.py"], cwd=s.dir, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=60).stdout.decode().strip()
    if got != said.group(1):
        raise Failure("the client printed %r, the page says %r" % (got, said.group(1)))
    print("ok - host-ipc: the Python peer serves the service and the client prints %r" % got)

    # 2. A frame placed by hand with the page's dd line, then a scan request:
    # the peer gets the code's text.
    text = "placed by dd %d" % os.getpid()
    open(s.path("text"), "w").write(text)
    subprocess.run([s.qr_frame, s.path("text"), s.path("frame.pgm")], check=True)
    pgm = open(s.path("frame.pgm"), "rb").read()
    open(s.path("frame.y"), "wb").write(pgm[len(pgm) - 1920 * 1080:])
    size = os.path.getsize(os.path.join(rv, "physmem"))
    run_shell(dd, s.dir, env, "the dd block")
    if os.path.getsize(os.path.join(rv, "physmem")) != size:
        raise Failure("the dd block changed the size of physmem")
    got = subprocess.run([PY, "client.py"], cwd=s.dir, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=60).stdout.decode().strip()
    wait_for("the dd frame's text at the peer", lambda: ("msg b'%s'" % text) in plog())
    wait_for("the completion notice at the peer", lambda: re.search(r"^cmd 5 ", plog(), re.M))
    print("ok - host-ipc: the dd block places a frame the service reads")

    # 3. The whole exchange, as the page runs it, printing what the page shows.
    script = re.search(r"python3 (\S+\.py)", rt_cmds)
    if not script:
        raise Failure("the page's commands name no script")
    open(s.path(script.group(1)), "w").write(rt_side)
    for attempt in range(3):
        try:
            got = run_shell(rt_cmds, s.dir, s.env, "the real-time side's commands", timeout=300)
            break
        except Failure as e:
            # The same 100 ms query time-out: the script waits for a readiness
            # notice that a failed start-up never sends.
            if attempt == 2 or "Empty" not in str(e):
                raise
    if got.strip() != rt_expected.strip():
        raise Failure("the real-time side printed:\n%s\nthe page shows:\n%s" % (got, rt_expected))
    print("ok - host-ipc: the real-time side's exchange prints what the page shows")


def main():
    which, page, bin_dir, qr_frame = sys.argv[1:5]
    s = Scratch(os.path.abspath(bin_dir), os.path.abspath(qr_frame))
    try:
        if which == "readme":
            pictures(s)
            readme(page, s)
        else:
            host_ipc(page, s)
    except (Failure, subprocess.SubprocessError, KeyError) as e:
        print("not ok - %s: %s" % (which, e))
        return 1
    finally:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
