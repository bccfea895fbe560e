#!/usr/bin/python3
"""Compiles the layering probes with their library's own compile command and
checks the outcome: an allowed header compiles, a forbidden one is not found.
Also refuses a source of the layered folders that reaches a header by a
relative or absolute path, which no include path could stop."""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys

NOT_FOUND = re.compile(r"No such file or directory|file not found")
PATH_INCLUDE = re.compile(r'^\s*#\s*include\s*"(\.\./|/)', re.M)
SOURCE_ENDINGS = (".c", ".cc", ".cpp", ".h", ".hpp")


def syntax_only(entry):
    """The entry's command with -fsyntax-only in place of its output."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a != "-c":
            out.append(a)
    return out + ["-fsyntax-only"]


def check_probes(commands, probes):
    failures, checked = [], 0
    for entry in commands:
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if not path.startswith(probes + os.sep):
            continue
        target = os.path.basename(os.path.dirname(path))
        kind = os.path.basename(path).split("_", 1)[0]
        with open(path) as f:
            header = f.read().strip()
        r = subprocess.run(syntax_only(entry), cwd=entry["directory"], capture_output=True,
                           text=True)
        checked += 1
        if kind == "allowed" and r.returncode != 0:
            failures.append(f"{target}: {header} must compile:\n{r.stderr}")
        elif kind == "forbidden" and (r.returncode == 0 or not NOT_FOUND.search(r.stderr)):
            failures.append(f"{target}: {header} must not be found, got status "
                            f"{r.returncode}:\n{r.stderr}")
    return failures, checked


def check_sources(root, folders):
    failures = []
    for folder in folders:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in files:
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, errors="replace") as f:
                    m = PATH_INCLUDE.search(f.read())
                if m:
                    failures.append(f"{os.path.relpath(path, root)}: an include by path "
                                    "passes by the layering; name the header alone")
    return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--compile-commands", required=True)
    ap.add_argument("--probes", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("folders", nargs="+")
    a = ap.parse_args()
    with open(a.compile_commands) as f:
        commands = json.load(f)
    failures, checked = check_probes(commands, os.path.normpath(a.probes))
    if checked == 0:
        failures.append(f"no probe under {a.probes} in {a.compile_commands}")
    failures += check_sources(a.source, a.folders)
    for f in failures:
        print(f, file=sys.stderr)
    print(f"{checked} probes compiled, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
