#!/usr/bin/env python3
"""Runs the README's snippets as they stand and checks the manual's messages.

Each README snippet is a fenced code block right after a line
`<!-- snippet: NAME LANGUAGE -->`. They run as a new user runs them: in a
fresh copy of the source tree's tracked files, one after the other in the
README's order from the first, with the build's trcvert on PATH as if
installed. The snippet under test then runs a second time, as a user who
repeats it does, and must do what the README says both times. The size
check also runs where the file is one trace short, and must say so. The
README's inline `echo $((...))` figures, the manual page's folder example
(with a trace set whose name holds a quote added) and
examples/plot_traces.py run after all the snippets.

Each message of the manual page's DIAGNOSTICS whose case can be made here
(usage, the argument errors, a failed open, a file as file_path, the CSV
that is the input, a failed write, the short and the longer file, with and
without --strict) is checked against what trcvert prints and the status it
ends with; each message line the README quotes must be one of the
manual's.

Usage: readme_snippets_test.py path/to/trcvert path/to/source/tree [WHAT]
WHAT is one part: a snippet's NAME (the size check with its short-file
run), "man-folder", "figures" (the inline figures), "messages" (the
manual's messages) or "plot"; without it, every part. Exit status 77 (skipped) when
what it needs (a Python module, R) is missing; each skipped part says why.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

N_TRACES, N_SAMPLES = 1000, 400
SNIPPET = re.compile(r"<!-- snippet: (\S+) (\S+) -->\n```\w*\n(.*?)```", re.S)
INLINE_ECHO = re.compile(r"`(echo \$\(\(.*?\)\)[^`]*)`")
# The manual page's folder example: the .nf block after the comment.
MAN_EXAMPLE = re.compile(r'\.\\" The tests run the example below as it stands\.\n\.nf\n(.*?)\.fi', re.S)
DIAGNOSTICS = re.compile(r"^\.SH DIAGNOSTICS\n(.*?)^\.SH ", re.S | re.M)
# A roff macro argument: quoted (a quote inside doubled) or a plain word.
ROFF_ARGUMENT = re.compile(r'"((?:[^"]|"")*)"|(\S+)')
ROFF_ESCAPES = {"\\-": "-", "\\(dq": '"', "\\(mu": "\u00d7", "\\e": "\\", "\\&": "",
                "\\fB": "", "\\fI": "", "\\fR": "", "\\fP": ""}
FONT_MACRO = re.compile(r"^\.(B|I|BI|IB|BR|RB|IR|RI)(?: (.*))?$")
# What the README quotes as a message line.
README_MESSAGE = re.compile(r"`((?:Error|Warning|Usage:|File path:|Cause:)[^`]*)`")
DEADLINE = 120  # seconds for any one command
IMPORT = re.compile(r"^(?:import|from) (\w+)", re.M)
R_PACKAGE = re.compile(r"\blibrary\((\w[\w.]*)\)|\b(\w[\w.]*)::")


def has_python_module(name):
    return subprocess.run(["/usr/bin/python3", "-c", f"import {name}"],
                          capture_output=True, check=False).returncode == 0


def has_r_package(name):
    return subprocess.run(["Rscript", "-e",
                           f"quit(status = !requireNamespace('{name}', quietly = TRUE))"],
                          capture_output=True, check=False).returncode == 0


def csv_text(data, n_samples=N_SAMPLES):
    return "".join(",".join(str(b) for b in data[i:i + n_samples]) + "\n"
                   for i in range(0, len(data), n_samples))


def example_bytes(source):
    with open(os.path.join(source, "examples", "sensor_traces_hw_1k.bin"), "rb") as f:
        return f.read()


def tracked_files(source):
    """The files a clone of the source tree holds, or None outside git."""
    out = subprocess.run(["git", "-C", source, "ls-files", "-z"], capture_output=True,
                         check=False)
    if out.returncode != 0:
        return None
    return [name for name in out.stdout.decode().split("\0") if name]


def make_clone(source, work):
    """A fresh copy of the source tree: its tracked files, nothing built."""
    files = tracked_files(source)
    if files is None:
        shutil.copytree(source, work, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("build*", ".git", "*.csv"))
        return
    for name in files:
        path = os.path.join(source, name)
        if os.path.isfile(path):  # a tracked file deleted in the worktree is not there
            os.makedirs(os.path.dirname(os.path.join(work, name)), exist_ok=True)
            shutil.copy2(path, os.path.join(work, name))


def add_quoted_trace_set(work):
    """A trace set whose directory name holds a quote, other bytes than the example's."""
    d = os.path.join(work, "data", "o'brien")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "sensor_traces_hw_1k.bin"), "wb") as f:
        f.write(bytes((b * 7 + 3) % 256 for b in range(N_TRACES * N_SAMPLES)))


def command_for(language, code):
    """The command that runs the snippet, or a reason it cannot run here."""
    if language == "python":
        missing = [m for m in IMPORT.findall(code) if not has_python_module(m)]
        if missing:
            return None, f"needs {', '.join(missing)}"
        return ["/usr/bin/python3", "-c", code], ""
    if language == "R":
        if not shutil.which("Rscript"):
            return None, "needs R (Rscript)"
        packages = {a or b for a, b in R_PACKAGE.findall(code)}
        missing = sorted(p for p in packages if not has_r_package(p))
        if missing:
            return None, f"needs the R package {', '.join(missing)}"
        return ["Rscript", "-e", code], ""
    if language == "sh":
        return ["bash", "-e", "-o", "pipefail", "-c", code], ""
    raise ValueError(f"unknown snippet language {language}")


def run(command, work, env):
    return subprocess.run(command, cwd=work, env=env, capture_output=True, text=True,
                          check=False, timeout=DEADLINE)


def read(path):
    with open(path, encoding="ascii") as f:
        return f.read()


def check_folder(work, out):
    if out.stdout:
        return "FAIL", f"printed {out.stdout!r}"
    for d in sorted(os.listdir(os.path.join(work, "data"))):
        base = os.path.join(work, "data", d, "sensor_traces_hw_1k")
        with open(base + ".bin", "rb") as f:
            expected = csv_text(f.read())
        if not os.path.exists(base + ".csv"):
            return "FAIL", f"no CSV in {d}"
        if read(base + ".csv") != expected:
            return "FAIL", f"wrong CSV in {d}"
    return "ok", ""


def check_output(name, out, work, source):
    """Whether a snippet that ran with status 0 did what the README says."""
    if name in ("folder", "man-folder"):
        return check_folder(work, out)
    if name == "convert":
        csv = os.path.join(work, "runs", "a", "sensor_traces_hw_1k.csv")
        if out.stdout or not os.path.exists(csv):
            return "FAIL", f"printed {out.stdout!r}, CSV made: {os.path.exists(csv)}"
        if read(csv) != csv_text(example_bytes(source)):
            return "FAIL", "wrong CSV in runs/a"
        return "ok", ""
    if name == "symlink":
        csv = os.path.join(work, "out", "sensor_traces_hw_1k.csv")
        if out.stdout or not os.path.exists(csv):
            return "FAIL", f"printed {out.stdout!r}, CSV made: {os.path.exists(csv)}"
        if read(csv) != csv_text(example_bytes(source)):
            return "FAIL", "wrong CSV through the symlink"
        return "ok", ""
    if name == "size":
        return ("ok", "") if out.stdout == "" else ("FAIL", f"printed {out.stdout!r}")
    if name == "lines":
        expected = f"{N_TRACES}\n{N_SAMPLES}\n"
        return ("ok", "") if out.stdout == expected else ("FAIL", f"printed {out.stdout!r}")
    numbers = re.findall(r"\d+", re.sub(r"\[\d+\]", "", out.stdout))  # R prints [1]
    if numbers[:2] != [str(N_TRACES), str(N_SAMPLES)]:
        return "FAIL", f"printed {out.stdout!r}"
    return "ok", ""


def check_snippet(name, language, code, work, env, source):
    command, reason = command_for(language, code)
    if command is None:
        return "skipped", reason
    for old_csv in glob.glob(os.path.join(work, "data", "*", "*.csv")):
        os.remove(old_csv)  # each folder snippet must write them anew
    out = run(command, work, env)
    if out.returncode != 0:
        return "FAIL", f"exit {out.returncode}: {out.stdout}{out.stderr}"
    return check_output(name, out, work, source)


def run_in_order(snippets, last, work, env, source):
    """Runs the snippets before `last` in order, as a user gets there; the
    first failure among them, or None. One that cannot run here (a Python
    module, R missing) only reads, and is passed over."""
    for name, language, code in snippets:
        if name == last:
            return None
        status, detail = check_snippet(name, language, code, work, env, source)
        if status == "FAIL":
            return f"the earlier snippet {name} failed: {detail}"
    return None


def check_size_mismatch(code, work, env):
    """The size check on a file one trace short must print the mismatch."""
    bin_path = os.path.join(work, "runs", "a", "sensor_traces_hw_1k.bin")
    with open(bin_path, "rb") as f:
        whole = f.read()
    with open(bin_path, "wb") as f:
        f.write(whole[:-N_SAMPLES])
    out = run(["bash", "-e", "-o", "pipefail", "-c", code], work, env)
    with open(bin_path, "wb") as f:
        f.write(whole)
    expected = (f"mismatch: runs/a/sensor_traces_hw_1k.bin holds "
                f"{(N_TRACES - 1) * N_SAMPLES} bytes, not {N_TRACES} x {N_SAMPLES}\n")
    if out.returncode != 0 or out.stdout != expected:
        return "FAIL", f"exit {out.returncode}, printed {out.stdout!r}"
    return "ok", ""


def check_inline_figures(readme, work, env):
    """The README's `echo $((...))` figures print what its text says."""
    expected = {"bytes": str(4 * N_TRACES * N_SAMPLES), "MiB": "112 MiB"}
    codes = INLINE_ECHO.findall(readme)
    if len(codes) != 2:
        return "FAIL", f"found {len(codes)} inline figures, not the disk and the memory one"
    for code in codes:
        out = run(["bash", "-e", "-c", code], work, env)
        want = expected["MiB"] if code.endswith("MiB") else expected["bytes"]
        if out.returncode != 0 or out.stdout.strip() != want:
            return "FAIL", f"{code!r} printed {out.stdout!r}, not {want!r}"
    return "ok", ""


def roff_text(text):
    for escape, plain in ROFF_ESCAPES.items():
        text = text.replace(escape, plain)
    return text


def roff_line(macro, arguments):
    """The text of a font macro's arguments as roff prints them: .B and .I
    set them apart by spaces, the macros that alternate fonts join them."""
    words = [quoted.replace('""', '"') if word == "" else word
             for quoted, word in ROFF_ARGUMENT.findall(arguments or "")]
    return roff_text((" " if macro in ("B", "I") else "").join(words))


def line_pattern(line):
    """A message line as a regular expression; <...> stands for anything."""
    return re.sub(r"<[^>]*>", ".*", re.escape(line).replace(r"\<", "<").replace(r"\>", ">"))


def optional_lines(text):
    """The lines the text of an entry says may follow its message, as
    "one more line follows, LINE" or "the line LINE follows"."""
    found = []
    for i in range(1, len(text)):
        macro = FONT_MACRO.match(text[i])
        after = text[i + 1] if i + 1 < len(text) else ""
        if macro and (text[i - 1].endswith("one more line follows,")
                      or (text[i - 1].endswith("the line") and after.startswith("follows"))):
            found.append(roff_line(*macro.groups()))
    return found


def man_messages(man):
    """Each DIAGNOSTICS entry as (its message lines, the lines that may
    follow them, what the rest says): under .TP, each message line is font
    macros ended by .br; the text after the last .br says what the message
    means."""
    section = DIAGNOSTICS.search(man)
    entries = []
    for entry in section.group(1).split(".TP\n")[1:]:
        lines, rest = [], entry.splitlines()
        while True:
            macros = 0
            while macros < len(rest) and FONT_MACRO.match(rest[macros]):
                macros += 1
            if macros == 0 or macros == len(rest) or rest[macros] != ".br":
                break
            lines.append(" ".join(roff_line(*FONT_MACRO.match(line).groups())
                                  for line in rest[:macros]))
            rest = rest[macros + 1:]
        entries.append((lines, optional_lines(rest), roff_text(" ".join(rest))))
    return entries


def message_pattern(lines, optional, description):
    """What an entry's message prints, a line that may follow it and the
    usage text after it where it says so, as a regular expression."""
    extra = "|".join(line_pattern(line) + r"\n" for line in optional)
    extra = f"(?:{extra})?" if extra else ""
    usage = (r"Usage:\n\./trcvert n_traces n_samples file_path\n"
             if "usage text follows" in description else "")
    return re.compile("".join(line_pattern(line) + r"\n" for line in lines) + extra + usage)


def message_cases(work):
    """(the row's first message line, arguments, CSV path to look for debris)."""
    d = os.path.join(work, "cases")
    os.makedirs(d)
    for name, size in (("short", N_TRACES), ("long", N_TRACES * N_SAMPLES + N_SAMPLES),
                       ("self", N_TRACES * N_SAMPLES), ("full", N_TRACES * N_SAMPLES)):
        os.makedirs(os.path.join(d, name))
        with open(os.path.join(d, name, "sensor_traces_hw_1k.bin"), "wb") as f:
            f.write(bytes(i % 251 for i in range(size)))
    os.symlink("sensor_traces_hw_1k.bin", os.path.join(d, "self", "sensor_traces_hw_1k.csv"))
    os.symlink("/dev/full", os.path.join(d, "full", "sensor_traces_hw_1k.csv"))
    counts = [str(N_TRACES), str(N_SAMPLES)]
    a_file = os.path.join(d, "self", "sensor_traces_hw_1k.bin")
    return [
        ("Usage:", counts, None),
        ("Error in the arguments: n_samples", [str(N_TRACES), "4OO", "runs/a"], "runs/a"),
        ("Error in the arguments: file_path", counts + [""], None),
        ("Error in the arguments: unknown option", ["--hepl"], None),
        ("Error in the arguments: unknown option", counts + ["runs/a", "--hepl"], None),
        ("Error in opening power traces file!", counts + [os.path.join(d, "nowhere")], None),
        ("Error in opening power traces file!", counts + [os.path.join(d, "self")], None),
        ("Error in opening power traces file!", counts + [a_file], None),
        ("Error in writing power traces file!", counts + [os.path.join(d, "full")], None),
        ("Warning: power traces file is shorter", counts + [os.path.join(d, "short")], None),
        ("Warning: power traces file is longer", counts + [os.path.join(d, "long")], None),
        ("Error: power traces file is shorter", ["--strict"] + counts + [os.path.join(d, "short")],
         None),
        ("Error: power traces file is longer", counts + ["--strict", os.path.join(d, "long")],
         None),
    ]


def check_messages(readme, man, trcvert, work, env):
    entries = []
    man_lines = []
    for lines, optional, description in man_messages(man):
        status = re.search(r"Status (\d)", description)
        if not lines or not status:
            return "FAIL", f"a DIAGNOSTICS entry without message lines or status: {lines}"
        entries.append((lines, message_pattern(lines, optional, description),
                        int(status.group(1))))
        man_lines += [line_pattern(line) for line in lines + optional]
    failures = []
    for quoted in README_MESSAGE.findall(readme):
        if not any(re.fullmatch(line, quoted) for line in man_lines):
            failures.append(f"the README quotes {quoted!r}, which DIAGNOSTICS does not have")
    csv_a = os.path.join(work, "runs", "a", "sensor_traces_hw_1k.csv")
    kept = read(csv_a)
    for first_line, args, _ in message_cases(work):
        matching = [(pattern, status) for lines, pattern, status in entries
                    if lines[0].startswith(first_line)]
        out = run([trcvert] + args, work, env)
        if not any(pattern.fullmatch(out.stdout) and out.returncode == status
                   for pattern, status in matching):
            failures.append(f"{args}: status {out.returncode}, printed {out.stdout!r}; "
                            f"no message in DIAGNOSTICS says so")
        debris = glob.glob(os.path.join(work, "**", ".sensor_traces_hw_*"), recursive=True)
        if debris:
            failures.append(f"{args}: left {debris}")
    if read(csv_a) != kept:
        failures.append("a refused run changed the existing CSV")
    version = re.search(r"`trcvert --version` prints `(trcvert [^`]*)`", readme)
    out = run([trcvert, "--version"], work, env)
    if not version or out.stdout != version.group(1) + "\n" or out.returncode != 0:
        failures.append(f"--version: status {out.returncode}, printed {out.stdout!r}")
    out = run([trcvert, "--help"], work, env)
    if not out.stdout.startswith("Usage:\n") or out.returncode != 0:
        failures.append(f"--help: status {out.returncode}, printed {out.stdout!r}")
    return ("FAIL", "; ".join(failures)) if failures else ("ok", "")


def check_plot(source, work):
    if not (has_python_module("numpy") and has_python_module("matplotlib")):
        return "skipped", "needs numpy and matplotlib"
    png = os.path.join(work, "traces.png")
    out = subprocess.run(["/usr/bin/python3", os.path.join(source, "examples", "plot_traces.py"),
                          os.path.join(work, "runs", "a", "sensor_traces_hw_1k.csv"), png, "4"],
                         capture_output=True, text=True, check=False, timeout=DEADLINE)
    if out.returncode != 0:
        return "FAIL", out.stderr
    with open(png, "rb") as f:
        if f.read(8) != b"\x89PNG\r\n\x1a\n":
            return "FAIL", "not a PNG"
    # A python3 without the packages (-S leaves out the site packages that
    # hold them) is told what to run it with.
    os.remove(png)
    out = subprocess.run(["/usr/bin/python3", "-S", os.path.join(source, "examples",
                                                                 "plot_traces.py"),
                          os.path.join(work, "runs", "a", "sensor_traces_hw_1k.csv"), png],
                         capture_output=True, text=True, check=False, timeout=DEADLINE)
    if (out.returncode != 1 or os.path.exists(png)
            or "run this with a python3 that has numpy and matplotlib" not in out.stderr):
        return "FAIL", f"without numpy and matplotlib: exit {out.returncode}, {out.stderr!r}"
    return "ok", ""


def check_part(part, snippets, readme, man, trcvert, work, env, source):
    """(name, status, detail) of each check of `part`, in a fresh clone."""
    readme_snippets = [s for s in snippets if s[0] != "man-folder"]
    failed = run_in_order(readme_snippets, part, work, env, source)
    if failed:
        return [(part, "FAIL", failed)]
    if part == "man-folder":
        add_quoted_trace_set(work)
    for name, language, code in snippets:
        if name != part:
            continue
        first = check_snippet(name, language, code, work, env, source)
        if first[0] != "ok":
            return [(name, *first)]
        again = check_snippet(name, language, code, work, env, source)
        results = [(name, *first), (f"{name}, run again", *again)]
        if name == "size":
            results.append(("size, one trace short", *check_size_mismatch(code, work, env)))
        return results
    if part == "figures":
        return [("inline figures", *check_inline_figures(readme, work, env))]
    if part == "messages":
        return [("manual's messages", *check_messages(readme, man, trcvert, work, env))]
    return [("plot_traces.py", *check_plot(source, work))]


def main():
    trcvert, source = os.path.abspath(sys.argv[1]), sys.argv[2]
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    snippets = SNIPPET.findall(readme)
    names = {name for name, _, _ in snippets}
    wanted = {"convert", "symlink", "size", "lines", "numpy", "pandas", "r", "folder"}
    if not wanted <= names:
        print(f"FAIL: README.md lacks the snippets {sorted(wanted - names)}")
        return 1
    with open(os.path.join(source, "man", "trcvert.1.in"), encoding="utf-8") as f:
        man = f.read()
    man_example = MAN_EXAMPLE.findall(man)
    if len(man_example) != 1:
        print("FAIL: no example for the tests in man/trcvert.1.in")
        return 1
    if not DIAGNOSTICS.search(man):
        print("FAIL: no DIAGNOSTICS in man/trcvert.1.in")
        return 1
    # roff writes a minus sign as \-.
    snippets.append(("man-folder", "sh", man_example[0].replace("\\-", "-")))
    parts = [name for name, _, _ in snippets] + ["figures", "messages", "plot"]
    chosen = sys.argv[3:] or parts
    if not set(chosen) <= set(parts):
        print(f"FAIL: no part {chosen} among {parts}")
        return 1
    env = dict(os.environ, PATH=os.path.dirname(trcvert) + os.pathsep + os.environ["PATH"])
    results = []
    for part in chosen:
        with tempfile.TemporaryDirectory() as work:
            make_clone(source, work)
            results.extend(check_part(part, snippets, readme, man, trcvert, work, env, source))
    for name, status, detail in results:
        print(f"{status:7} {name} {detail}".rstrip())
    statuses = [status for _, status, _ in results]
    if "FAIL" in statuses:
        return 1
    return 0 if "ok" in statuses else 77


if __name__ == "__main__":
    sys.exit(main())
