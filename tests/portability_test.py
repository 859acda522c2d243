#!/usr/bin/env python3
"""The same CSVs, messages and exit statuses on other processors.

Runs the native release program and, under qemu-user, the same program on
an x86-64 CPU model without AVX2 (Nehalem: the portable formatters) and the
program cross-built for aarch64, on a table of shapes; every run must give
what the native run gives. Where the unit tests are given, their formatter
and writer suites run on the CPU model too, which must skip the vector
cases for lack of AVX2.

Usage: portability_test.py NATIVE_TRCVERT AARCH64_TRCVERT [UNIT_TESTS]
Exit status 77 (skipped) when neither emulated run can be made: qemu-user
is missing, and the aarch64 program with it.
"""

import os
import random
import shutil
import sys
import tempfile

from timed_run import run

AARCH64_ROOT = "/usr/aarch64-linux-gnu"  # where the cross libc lives


def random_bytes(count, seed):
    return random.Random(seed).randbytes(count)


def shapes():
    """(name, n_traces, n_samples, file bytes, or None for no file)."""
    every_byte = bytes(range(256)) * 40
    yield "1 x 1", 1, 1, b"\xc8"
    yield "one sample a trace", 1000, 1, random_bytes(1000, 1)
    for n in (3, 7, 31, 32, 33, 63, 64, 65):
        # Short rows laid end to end and the vector formatters' edges.
        yield f"1000 x {n}", 1000, n, random_bytes(1000 * n, n)
    yield "every byte, rows of 256", 40, 256, every_byte
    yield "every byte, rows of 255", 40, 255, every_byte[:40 * 255]
    yield "long rows", 3, 1000000, random_bytes(3000000, 2)
    yield "past several progress steps", 64, 100000, random_bytes(6400000, 3)
    yield "fewer than 1000 traces", 999, 5, random_bytes(999 * 5, 4)
    yield "short file", 1000, 400, random_bytes(1000 * 400 - 1001, 5)
    yield "longer file", 1000, 40, random_bytes(1000 * 40 + 17, 6)
    yield "empty file", 1000, 10, b""
    yield "no samples", 2000, 0, random_bytes(100, 7)
    yield "no file", 1000, 10, None
    yield "a count not a number", "1000", "4OO", random_bytes(4000, 8)


def emulators(aarch64_trcvert, native):
    """(name, command prefix, program) for each emulated run; skip reasons."""
    runs, skipped = [], []
    qemu_x86 = shutil.which("qemu-x86_64")
    if qemu_x86:
        runs.append(("x86-64 without AVX2", [qemu_x86, "-cpu", "Nehalem"], native))
    else:
        skipped.append("x86-64 without AVX2: no qemu-x86_64 (Debian: qemu-user)")
    qemu_arm = shutil.which("qemu-aarch64")
    if not qemu_arm:
        skipped.append("aarch64: no qemu-aarch64 (Debian: qemu-user)")
    elif not os.path.exists(aarch64_trcvert):
        skipped.append(f"aarch64: no {aarch64_trcvert} (cross-aarch64 preset, "
                       "Debian: g++-aarch64-linux-gnu)")
    else:
        runs.append(("aarch64", [qemu_arm, "-L", AARCH64_ROOT], aarch64_trcvert))
    return runs, skipped


def convert(prefix, program, n_traces, n_samples, directory):
    """(status, standard output, standard error, CSV or None) of one run."""
    csv_path = os.path.join(directory, f"sensor_traces_hw_{int(n_traces) // 1000}k.csv")
    if os.path.exists(csv_path):
        os.remove(csv_path)
    done = run(prefix + [program, str(n_traces), str(n_samples), directory])
    csv = None
    if os.path.exists(csv_path):
        with open(csv_path, "rb") as f:
            csv = f.read()
    return done.returncode, done.stdout, done.stderr, csv


def first_difference(got, want):
    """Where two CSVs part: the line and the two lines there."""
    got_lines, want_lines = got.split(b"\n"), want.split(b"\n")
    for number, (a, b) in enumerate(zip(got_lines, want_lines), 1):
        if a != b:
            return f"differs from line {number}: {a[:60]!r}, native {b[:60]!r}"
    return f"has {len(got_lines) - 1} lines, native {len(want_lines) - 1}"


def compare(name, native_result, emulated_result):
    """The differences between two runs, as lines of text."""
    labels = ("exit status", "standard output", "standard error", "CSV")
    problems = []
    for label, want, got in zip(labels, native_result, emulated_result):
        if want == got:
            continue
        if label == "CSV" and want is not None and got is not None:
            problems.append(f"{name}: CSV {first_difference(got, want)}")
        else:
            problems.append(f"{name}: {label} {got!r}, native {want!r}"[:400])
    return problems


def check_unit_tests(unit_tests):
    """The formatter and writer suites on the CPU model without AVX2."""
    done = run(["qemu-x86_64", "-cpu", "Nehalem", unit_tests,
                "--gtest_filter=SampleText*:WriteTraceCsv.*"
                "-WriteTraceCsv.ReportsABlockItCannotHaveAndWritesNothing"],
               deadline=240, text=True)
    if done.returncode != 0:
        return [f"unit tests without AVX2: exit {done.returncode}\n{done.stdout[-3000:]}"]
    for lacking in ("AVX2", "AVX-512 VBMI2"):
        if f"this processor has no {lacking}" not in done.stdout:
            return [f"unit tests without AVX2: no {lacking} case was skipped with its reason"]
    print("ok      unit tests of the formatters and the writer without AVX2")
    return []


def main():
    native, aarch64_trcvert = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unit_tests = sys.argv[3] if len(sys.argv) > 3 else None
    runs, skipped = emulators(aarch64_trcvert, native)
    for reason in skipped:
        print(f"skipped {reason}")
    if not runs:
        return 77
    problems = []
    with tempfile.TemporaryDirectory() as work:
        for name, n_traces, n_samples, data in shapes():
            directory = os.path.join(work, name.replace(" ", "_"))
            os.makedirs(directory)
            if data is not None:
                bin_name = f"sensor_traces_hw_{int(n_traces) // 1000}k.bin"
                with open(os.path.join(directory, bin_name), "wb") as f:
                    f.write(data)
            want = convert([], native, n_traces, n_samples, directory)
            for emulated, prefix, program in runs:
                got = convert(prefix, program, n_traces, n_samples, directory)
                found = compare(f"{name} on {emulated}", want, got)
                problems += found
                print(f"{'FAIL' if found else 'ok':7} {name} on {emulated} "
                      f"(exit {got[0]})")
            shutil.rmtree(directory)
    if unit_tests and os.path.exists(unit_tests) and any(
            name == "x86-64 without AVX2" for name, _, _ in runs):
        problems += check_unit_tests(unit_tests)
    for problem in problems:
        print("FAIL:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
