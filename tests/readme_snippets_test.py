#!/usr/bin/env python3
"""Runs the README's snippets as they stand, plus examples/plot_traces.py.

Each README snippet is a fenced code block right after a line
`<!-- snippet: NAME LANGUAGE -->`. They run in a scratch directory holding
runs/a/sensor_traces_hw_1k.csv (the shipped example, converted) and data/
with three trace sets (one name with a space, one with a quote), with
trcvert on PATH. The manual page's folder example runs there too.

Usage: readme_snippets_test.py path/to/trcvert path/to/source/tree
Exit status 77 (skipped) when no snippet could run.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

SNIPPET = re.compile(r"<!-- snippet: (\S+) (\S+) -->\n```\w*\n(.*?)```", re.S)
# The manual page's folder example: the .nf block after the comment.
MAN_EXAMPLE = re.compile(r'\.\\" The tests run the example below as it stands\.\n\.nf\n(.*?)\.fi', re.S)


def has_python_module(name):
    return subprocess.run(["/usr/bin/python3", "-c", f"import {name}"],
                          capture_output=True, check=False).returncode == 0


def command_for(language, code):
    if language == "python":
        return ["/usr/bin/python3", "-c", code], ["numpy", "pandas"]
    if language == "R":
        return (["Rscript", "-e", code] if shutil.which("Rscript") else None), []
    if language == "sh":
        return ["bash", "-e", "-o", "pipefail", "-c", code], []
    raise ValueError(f"unknown snippet language {language}")


def make_workspace(work, trcvert, source):
    example = os.path.join(source, "examples", "sensor_traces_hw_1k.bin")
    os.makedirs(os.path.join(work, "runs", "a"))
    shutil.copy(example, os.path.join(work, "runs", "a"))
    subprocess.run([trcvert, "1000", "400", os.path.join(work, "runs", "a")], check=True)
    for i, name in enumerate(["set1", "set 2", "o'brien"]):
        d = os.path.join(work, "data", name)
        os.makedirs(d)
        with open(os.path.join(d, "sensor_traces_hw_1k.bin"), "wb") as f:
            f.write(bytes((b * 7 + i) % 256 for b in range(1000 * 400)))


def check_snippet(name, language, code, work, env):
    command, modules = command_for(language, code)
    missing = [m for m in modules if not has_python_module(m)]
    if command is None or missing:
        return "skipped", f"needs {missing or language}"
    run = subprocess.run(command, cwd=work, env=env, capture_output=True,
                         text=True, check=False)
    if run.returncode != 0:
        return "FAIL", f"exit {run.returncode}: {run.stdout}{run.stderr}"
    if name in ("folder", "man folder"):
        for d in sorted(os.listdir(os.path.join(work, "data"))):
            base = os.path.join(work, "data", d, "sensor_traces_hw_1k")
            with open(base + ".bin", "rb") as f:
                data = f.read()
            expected = "".join(",".join(str(b) for b in data[i:i + 400]) + "\n"
                               for i in range(0, len(data), 400))
            if not os.path.exists(base + ".csv"):
                return "FAIL", f"no CSV in {d}"
            with open(base + ".csv", encoding="ascii") as f:
                if f.read() != expected:
                    return "FAIL", f"wrong CSV in {d}"
        return "ok", ""
    numbers = re.findall(r"\d+", re.sub(r"\[\d+\]", "", run.stdout))  # R prints [1]
    if numbers[:2] != ["1000", "400"]:
        return "FAIL", f"printed {run.stdout!r}"
    return "ok", ""


def check_plot(source, work):
    if not (has_python_module("numpy") and has_python_module("matplotlib")):
        return "skipped", "needs numpy and matplotlib"
    png = os.path.join(work, "traces.png")
    run = subprocess.run(["/usr/bin/python3", os.path.join(source, "examples", "plot_traces.py"),
                          os.path.join(work, "runs", "a", "sensor_traces_hw_1k.csv"), png, "4"],
                         capture_output=True, text=True, check=False)
    if run.returncode != 0:
        return "FAIL", run.stderr
    with open(png, "rb") as f:
        if f.read(8) != b"\x89PNG\r\n\x1a\n":
            return "FAIL", "not a PNG"
    return "ok", ""


def main():
    trcvert, source = os.path.abspath(sys.argv[1]), sys.argv[2]
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        snippets = SNIPPET.findall(f.read())
    if len(snippets) < 4:
        print(f"FAIL: found only {len(snippets)} snippets in README.md")
        return 1
    with open(os.path.join(source, "man", "trcvert.1.in"), encoding="utf-8") as f:
        man = MAN_EXAMPLE.findall(f.read())
    if len(man) != 1:
        print("FAIL: no example for the tests in man/trcvert.1.in")
        return 1
    # roff writes a minus sign as \-.
    snippets.append(("man folder", "sh", man[0].replace("\\-", "-")))
    results = []
    with tempfile.TemporaryDirectory() as work:
        make_workspace(work, trcvert, source)
        env = dict(os.environ, PATH=os.path.dirname(trcvert) + os.pathsep + os.environ["PATH"])
        for name, language, code in snippets:
            for old_csv in glob.glob(os.path.join(work, "data", "*", "*.csv")):
                os.remove(old_csv)  # each folder snippet must write them anew
            results.append((name, *check_snippet(name, language, code, work, env)))
        results.append(("plot_traces.py", *check_plot(source, work)))
    for name, status, detail in results:
        print(f"{status:7} {name} {detail}".rstrip())
    statuses = [status for _, status, _ in results]
    if "FAIL" in statuses:
        return 1
    return 0 if "ok" in statuses else 77


if __name__ == "__main__":
    sys.exit(main())
