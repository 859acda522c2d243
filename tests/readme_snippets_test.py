#!/usr/bin/env python3
"""Runs one of the README's snippets as it stands, the manual page's folder
example, or examples/plot_traces.py.

Each README snippet is a fenced code block right after a line
`<!-- snippet: NAME LANGUAGE -->`. It runs in a scratch directory holding
runs/a/sensor_traces_hw_1k.csv (the shipped example, converted) and data/
with three trace sets (one name with a space, one with a quote), with
trcvert on PATH.

Usage: readme_snippets_test.py path/to/trcvert path/to/source/tree WHAT
where WHAT is a snippet's NAME, "man-folder" or "plot".
Exit status 77 (skipped) when what it needs (a Python module, R) is missing.
"""

import os
import re
import shutil
import sys
import tempfile

from timed_run import run

SNIPPET = re.compile(r"<!-- snippet: (\S+) (\S+) -->\n```\w*\n(.*?)```", re.S)
# The manual page's folder example: the .nf block after the comment.
MAN_EXAMPLE = re.compile(r'\.\\" The tests run the example below as it stands\.\n\.nf\n(.*?)\.fi', re.S)
IMPORT = re.compile(r"^(?:import|from) (\w+)", re.M)


def has_python_module(name):
    return run(["/usr/bin/python3", "-c", f"import {name}"]).returncode == 0


def command_for(language, code):
    """(command, what it needs and this machine lacks)."""
    if language == "python":
        missing = [m for m in IMPORT.findall(code) if not has_python_module(m)]
        return ["/usr/bin/python3", "-c", code], missing
    if language == "R":
        return ["Rscript", "-e", code], [] if shutil.which("Rscript") else ["R"]
    if language == "sh":
        return ["bash", "-e", "-o", "pipefail", "-c", code], []
    raise ValueError(f"unknown snippet language {language}")


def make_workspace(work, trcvert, source):
    example = os.path.join(source, "examples", "sensor_traces_hw_1k.bin")
    os.makedirs(os.path.join(work, "runs", "a"))
    shutil.copy(example, os.path.join(work, "runs", "a"))
    converted = run([trcvert, "1000", "400", os.path.join(work, "runs", "a")])
    if converted.returncode != 0:
        raise RuntimeError(f"converting the example: {converted}")
    for i, name in enumerate(["set1", "set 2", "o'brien"]):
        d = os.path.join(work, "data", name)
        os.makedirs(d)
        with open(os.path.join(d, "sensor_traces_hw_1k.bin"), "wb") as f:
            f.write(bytes((b * 7 + i) % 256 for b in range(1000 * 400)))


def check_folder(work):
    """The problem with the CSVs a folder snippet wrote, or ""."""
    for d in sorted(os.listdir(os.path.join(work, "data"))):
        base = os.path.join(work, "data", d, "sensor_traces_hw_1k")
        with open(base + ".bin", "rb") as f:
            data = f.read()
        expected = "".join(",".join(str(b) for b in data[i:i + 400]) + "\n"
                           for i in range(0, len(data), 400))
        if not os.path.exists(base + ".csv"):
            return f"no CSV in {d}"
        with open(base + ".csv", encoding="ascii") as f:
            if f.read() != expected:
                return f"wrong CSV in {d}"
    return ""


def check_snippet(name, language, code, work, env):
    """(status, detail): status "ok", "FAIL" or "skipped"."""
    command, missing = command_for(language, code)
    if missing:
        return "skipped", f"needs {', '.join(missing)}"
    ran = run(command, cwd=work, env=env, text=True)
    if ran.returncode != 0:
        return "FAIL", f"exit {ran.returncode}: {ran.stdout}{ran.stderr}"
    if name in ("folder", "man-folder"):
        problem = check_folder(work)
        return ("FAIL", problem) if problem else ("ok", "")
    numbers = re.findall(r"\d+", re.sub(r"\[\d+\]", "", ran.stdout))  # R prints [1]
    if numbers[:2] != ["1000", "400"]:
        return "FAIL", f"printed {ran.stdout!r}"
    return "ok", ""


def check_plot(source, work):
    missing = [m for m in ("numpy", "matplotlib") if not has_python_module(m)]
    if missing:
        return "skipped", f"needs {', '.join(missing)}"
    png = os.path.join(work, "traces.png")
    ran = run(["/usr/bin/python3", os.path.join(source, "examples", "plot_traces.py"),
               os.path.join(work, "runs", "a", "sensor_traces_hw_1k.csv"), png, "4"],
              text=True)
    if ran.returncode != 0:
        return "FAIL", ran.stderr
    with open(png, "rb") as f:
        if f.read(8) != b"\x89PNG\r\n\x1a\n":
            return "FAIL", "not a PNG"
    return "ok", ""


def snippet_named(what, source):
    """(language, code) of the README snippet or man page example `what`."""
    if what == "man-folder":
        with open(os.path.join(source, "man", "trcvert.1.in"), encoding="utf-8") as f:
            man = MAN_EXAMPLE.findall(f.read())
        if len(man) != 1:
            return None
        return "sh", man[0].replace("\\-", "-")  # roff writes a minus sign as \-
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        found = [(language, code) for name, language, code in SNIPPET.findall(f.read())
                 if name == what]
    return found[0] if len(found) == 1 else None


def main():
    trcvert, source, what = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    snippet = None if what == "plot" else snippet_named(what, source)
    if what != "plot" and snippet is None:
        print(f"FAIL: no single snippet {what} in README.md or man/trcvert.1.in")
        return 1
    with tempfile.TemporaryDirectory() as work:
        make_workspace(work, trcvert, source)
        env = dict(os.environ, PATH=os.path.dirname(trcvert) + os.pathsep + os.environ["PATH"])
        if snippet is None:
            status, detail = check_plot(source, work)
        else:
            status, detail = check_snippet(what, *snippet, work, env)
    print(f"{status}: {what} {detail}".rstrip())
    return {"ok": 0, "skipped": 77}.get(status, 1)


if __name__ == "__main__":
    sys.exit(main())
