#!/usr/bin/env python3
"""examples/convert_in_chunks.sh against direct trcvert runs.

Usage: chunks_test.py path/to/trcvert path/to/convert_in_chunks.sh
Every case runs in a directory whose name holds a space. Prints one line a
case and "N passed, N failed, N skipped"; exit status 1 on any failure.
"""

import atexit
import glob
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TRCVERT, SCRIPT = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
results = []


def scratch():
    """A temporary directory, removed when the test ends."""
    work = tempfile.mkdtemp()
    atexit.register(shutil.rmtree, work, True)
    return work


class Skip(Exception):
    pass


def case(function):
    try:
        function()
        results.append(("ok", function.__name__, ""))
    except Skip as reason:
        results.append(("skipped", function.__name__, str(reason)))
    except AssertionError as failure:
        results.append(("FAIL", function.__name__, str(failure)))
    return function


def bin_path(directory, n_traces):
    return os.path.join(directory, f"sensor_traces_hw_{n_traces // 1000}k.bin")


def csv_path(directory, n_traces):
    return os.path.join(directory, f"sensor_traces_hw_{n_traces // 1000}k.csv")


def tool_dir(work, fake_body=None):
    """A PATH directory holding trcvert: the real one, or a shell wrapper."""
    tools = os.path.join(work, "tools")
    os.makedirs(tools)
    target = os.path.join(tools, "trcvert")
    if fake_body is None:
        os.symlink(TRCVERT, target)
    else:
        with open(target, "w", encoding="ascii") as f:
            f.write("#!/bin/sh\n" + fake_body.replace("REAL", TRCVERT))
        os.chmod(target, 0o755)
    return tools


def run(command, tools, **kwargs):
    env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])
    return subprocess.run(command, env=env, capture_output=True, text=True,
                          check=False, **kwargs)


def trace_set(n_traces, data):
    """(scratch directory, "set 1" in it holding the .bin for n_traces)."""
    work = scratch()
    directory = os.path.join(work, "set 1")
    os.makedirs(directory)
    with open(bin_path(directory, n_traces), "wb") as f:
        f.write(data)
    return work, directory


def direct_and_chunked(n_traces, n_samples, file_bytes, chunk, fake=None):
    """(direct run, chunked run, direct CSV, chunked CSV, work directory)."""
    work, directory = trace_set(n_traces, os.urandom(file_bytes))
    args = [str(n_traces), str(n_samples), directory]
    direct = run(["trcvert"] + args, tool_dir(os.path.join(work, "d")))
    with open(csv_path(directory, n_traces), "rb") as f:
        direct_csv = f.read()
    os.remove(csv_path(directory, n_traces))
    chunked = run(["sh", SCRIPT] + args + ([str(chunk)] if chunk else []),
                  tool_dir(os.path.join(work, "c"), fake))
    chunked_csv = b""
    if os.path.exists(csv_path(directory, n_traces)):
        with open(csv_path(directory, n_traces), "rb") as f:
            chunked_csv = f.read()
    return direct, chunked, direct_csv, chunked_csv, directory


def trcvert_runs(directory):
    """How often the counting fake trcvert of direct_and_chunked ran."""
    with open(os.path.join(directory, "..", "c", "tools", "trcvert.runs"),
              encoding="ascii") as f:
        return int(f.read())


def no_scratch_left(directory):
    left = glob.glob(os.path.join(directory, ".trcvert-chunks*"))
    assert not left, f"scratch left behind: {left}"


# A fake command's first line: counts its runs in a file beside itself,
# leaving the number of earlier runs in $n.
COUNT_RUNS = 'n=$(cat "$0.runs" 2>/dev/null || echo 0); echo $((n + 1)) >"$0.runs"\n'
# Counts its runs, then runs the real trcvert.
COUNTING = COUNT_RUNS + 'exec REAL "$@"\n'


@case
def three_chunks_with_a_shorter_last_are_the_direct_csv():
    direct, chunked, want, got, directory = direct_and_chunked(
        2500, 13, 2500 * 13, 1000, COUNTING)
    assert chunked.returncode == 0 and chunked.stdout == "", chunked
    assert got == want, "CSV differs from the direct conversion"
    assert trcvert_runs(directory) == 3, "not three chunks"
    no_scratch_left(directory)


@case
def a_short_file_gives_the_direct_warning():
    direct, chunked, want, got, directory = direct_and_chunked(
        2500, 13, 2500 * 13 - 1000, 700)
    assert direct.stdout.startswith("Warning: "), direct.stdout
    assert (chunked.returncode, chunked.stdout) == (0, direct.stdout), chunked
    assert got == want, "CSV differs from the direct conversion"
    no_scratch_left(directory)


@case
def a_chunk_larger_than_the_file_is_one_run():
    direct, chunked, want, got, directory = direct_and_chunked(
        1200, 5, 1200 * 5, 5000, COUNTING)
    assert (chunked.returncode, chunked.stdout) == (0, ""), chunked
    assert got == want
    assert trcvert_runs(directory) == 1, "more than one run"


@case
def a_failing_second_chunk_stops_the_run():
    fake = (COUNT_RUNS + 'if [ "$n" -eq 1 ]; then\n'
            '  printf "Error in writing power traces file!\\nFile path: x\\n"; exit 1\n'
            'fi\nexec REAL "$@"\n')
    _, chunked, _, got, directory = direct_and_chunked(3000, 4, 3000 * 4, 1000, fake)
    assert chunked.returncode == 1, chunked
    assert chunked.stdout == "Error in writing power traces file!\nFile path: x\n", chunked
    assert trcvert_runs(directory) == 2, "went on after the failure"
    assert got.count(b"\n") == 1000, "first chunk missing"
    no_scratch_left(directory)


@case
def a_chunk_that_cannot_be_read_is_a_read_error_not_zeros():
    work, directory = trace_set(3000, os.urandom(3000 * 4))
    tools = tool_dir(work)
    # dd fails on the second chunk, as on a disk error, having fed nothing.
    real_dd = shutil.which("dd")
    with open(os.path.join(tools, "dd"), "w", encoding="ascii") as f:
        f.write('#!/bin/sh\n' + COUNT_RUNS +
                'if [ "$n" -eq 1 ]; then : >"${2#of=}"; exit 1; fi\n'
                f'exec {real_dd} "$@"\n')
    os.chmod(os.path.join(tools, "dd"), 0o755)
    chunked = run(["sh", SCRIPT, "3000", "4", directory, "1000"], tools)
    assert chunked.returncode == 1, chunked
    assert chunked.stdout == ("Error in reading power traces file!\nFile path: "
                              f"{bin_path(directory, 3000)}\n"), chunked
    no_scratch_left(directory)


@case
def an_interrupt_removes_the_scratch_directory():
    work, directory = trace_set(3000, bytes(3000))
    tools = tool_dir(work, 'echo started >&2; exec sleep 30\n')
    env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])
    script = subprocess.Popen(["sh", SCRIPT, "3000", "1", directory, "1000"],
                              env=env, stderr=subprocess.PIPE,
                              start_new_session=True)
    script.stderr.readline()  # a chunk is being converted
    assert glob.glob(os.path.join(directory, ".trcvert-chunks*")), "no scratch"
    os.killpg(script.pid, signal.SIGINT)  # what Ctrl-C sends
    status = script.wait(timeout=20)
    assert status != 0, status
    no_scratch_left(directory)


def memory_cgroup(limit):
    """A fresh child memory cgroup's directory, v1 or v2; Skip where none."""
    if os.geteuid() != 0:
        raise Skip("making a memory cgroup needs root")
    with open("/proc/self/cgroup", encoding="ascii") as f:
        lines = [line.rstrip("\n").split(":", 2) for line in f]
    v1 = [path for _, controllers, path in lines if "memory" in controllers.split(",")]
    v2 = [path for hid, controllers, path in lines if hid == "0" and controllers == ""]
    if v1:
        parent, limit_file = "/sys/fs/cgroup/memory" + v1[0], "memory.limit_in_bytes"
    elif v2:
        parent, limit_file = "/sys/fs/cgroup" + v2[0], "memory.max"
    else:
        raise Skip("this process is in no memory cgroup")
    child = os.path.join(parent, f"trcvert-chunks-test-{os.getpid()}")
    try:
        os.mkdir(child)
    except OSError as error:
        raise Skip(f"cannot make a cgroup under {parent}: {error}") from error
    try:
        with open(os.path.join(child, limit_file), "w", encoding="ascii") as f:
            f.write(str(limit))
    except OSError as error:
        os.rmdir(child)
        raise Skip(f"cannot limit {child}: {error}") from error
    return child


@case
def inside_a_memory_limit_chunks_convert_what_one_run_cannot():
    child = memory_cgroup(96 << 20)
    try:
        def enter():
            with open(os.path.join(child, "cgroup.procs"), "w", encoding="ascii") as f:
                f.write(str(os.getpid()))
        n_traces, n_samples = 1200, 100000  # 120 MB
        work, directory = trace_set(n_traces, os.urandom(n_traces * n_samples))
        tools = tool_dir(work)
        args = [str(n_traces), str(n_samples), directory]
        run(["trcvert"] + args, tools)
        with open(csv_path(directory, n_traces), "rb") as f:
            want = hashlib.sha256(f.read()).hexdigest()
        refused = run(["trcvert"] + args, tools, preexec_fn=enter)
        assert refused.returncode == 1 and "allocating" in refused.stdout, refused
        # No chunk size given: the default (half of MemAvailable, which the
        # cgroup does not show) is halved until trcvert takes it.
        chunked = run(["sh", SCRIPT] + args, tools, preexec_fn=enter)
        assert (chunked.returncode, chunked.stdout) == (0, ""), chunked
        with open(csv_path(directory, n_traces), "rb") as f:
            assert hashlib.sha256(f.read()).hexdigest() == want, "CSV differs"
        no_scratch_left(directory)
    finally:
        for _ in range(50):
            try:
                os.rmdir(child)
                break
            except OSError:
                time.sleep(0.1)


for status, name, detail in results:
    print(f"{status:7} {name} {detail}".rstrip())
counts = {s: sum(1 for r in results if r[0] == s) for s in ("ok", "FAIL", "skipped")}
print(f"{counts['ok']} passed, {counts['FAIL']} failed, {counts['skipped']} skipped")
sys.exit(1 if counts["FAIL"] else 0)
