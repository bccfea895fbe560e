"""zbar on the picture itself, the reference every rtsim figure is set beside.

zbarimg runs with every symbology enabled as the service enables them
(-Senable) and its texts are read from --raw, not --xml: zbarimg 0.23.92
writes broken base64 for non-ASCII texts in its XML. --raw writes each text
followed by a newline, so a text of several lines cannot be told from
several texts; read() keeps the output whole and found() looks for a text
as one run of whole lines in it.
"""
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

ZBARIMG = ['zbarimg', '-q', '--raw', '--nodbus', '-Senable']


def jobs():
    env = os.environ.get('RTMP_JOBS')
    if env and env.isdigit() and int(env) > 0:
        return int(env)
    try:
        n = len(os.sched_getaffinity(0))
    except AttributeError:
        n = os.cpu_count() or 1
    return max(1, min(16, n))


def norm(s):
    """Line ends as one (a .txt, JSON and zbarimg may each keep CR LF)."""
    return s.replace('\r\n', '\n').replace('\r', '\n')


def read(pic):
    """zbarimg's --raw output for one picture, line ends normalised."""
    out = subprocess.run(ZBARIMG + [str(pic)], capture_output=True).stdout
    return norm(out.decode('utf-8', 'replace'))


def read_all(pics):
    """{str(picture): --raw output}, zbarimg run on several at once."""
    with ThreadPoolExecutor(max_workers=jobs()) as pool:
        return dict(zip(map(str, pics), pool.map(read, pics)))


def found(text, raw):
    """Whether text is one of the texts in zbarimg's --raw output."""
    t = norm(text)
    return ('\n' + raw).find('\n' + t + '\n') >= 0


def others(raw, texts):
    """What is left of zbarimg's output once each of texts is taken out
    once: texts zbar read beyond those (its own extra symbols)."""
    rest = '\n' + raw
    for t in texts:
        key = '\n' + norm(t) + '\n'
        at = rest.find(key)
        if at >= 0:
            rest = rest[:at] + '\n' + rest[at + len(key):]
    return [line for line in rest.split('\n') if line]
