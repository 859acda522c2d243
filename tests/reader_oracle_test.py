#!/usr/bin/env python3
"""Converts generated trace files with trcvert and checks that numpy and
pandas read back exactly the bytes of the input, and that the text is the
same, byte for byte, as numpy.savetxt(fmt="%d", delimiter=",") writes.

Usage: reader_oracle_test.py path/to/trcvert
Exit status 77 (reported as skipped by CTest) when numpy or pandas is missing.
"""

import io
import os
import sys
import tempfile

from timed_run import run

try:
    import numpy as np
    import pandas as pd
except ImportError as missing:
    print(f"skipped: {missing}")
    sys.exit(77)

SKIP = 77


def shapes():
    """(name, n_traces, n_samples, file bytes) for each case."""
    rng = np.random.default_rng(20261218)
    every_byte = np.tile(np.arange(256, dtype=np.uint8), 1000 * 400 // 256 + 1)
    every_byte = every_byte[: 1000 * 400]
    rng.shuffle(every_byte)
    yield "1x1", 1, 1, bytes([200])
    yield "1xN", 1, 123457, rng.integers(0, 256, 123457, dtype=np.uint8).tobytes()
    yield "Nx1", 3000, 1, rng.integers(0, 256, 3000, dtype=np.uint8).tobytes()
    yield "1000x400 every byte", 1000, 400, every_byte.tobytes()
    yield "extremes", 4, 3, bytes([0, 255, 128, 255, 0, 127, 1, 10, 100, 9, 99, 199])
    yield "short file", 1000, 7, rng.integers(0, 256, 6995, dtype=np.uint8).tobytes()


def check(trcvert, name, n_traces, n_samples, data, workdir):
    k = n_traces // 1000
    bin_path = os.path.join(workdir, f"sensor_traces_hw_{k}k.bin")
    csv_path = os.path.join(workdir, f"sensor_traces_hw_{k}k.csv")
    with open(bin_path, "wb") as f:
        f.write(data)
    converted = run([trcvert, str(n_traces), str(n_samples), workdir])
    problems = []
    expected = np.zeros(n_traces * n_samples, dtype=np.uint8)
    loaded = np.fromfile(bin_path, dtype=np.uint8)[: n_traces * n_samples]
    expected[: loaded.size] = loaded
    expected = expected.reshape(n_traces, n_samples)
    short = loaded.size < expected.size
    # A short file is a warning (status 2); an exact one is silent success.
    if converted.returncode != (2 if short else 0) or converted.stderr:
        problems.append(f"exit {converted.returncode}, stderr {converted.stderr!r}")
    if short and b"shorter than expected" not in converted.stdout:
        problems.append("short file not reported")
    if not short and converted.stdout:
        problems.append(f"unexpected output {converted.stdout!r}")

    with_numpy = np.loadtxt(csv_path, delimiter=",", dtype=np.uint8, ndmin=2)
    if not np.array_equal(with_numpy, expected):
        problems.append("numpy.loadtxt read other values")
    with_pandas = pd.read_csv(csv_path, header=None)
    if with_pandas.shape != expected.shape or not (with_pandas.to_numpy() == expected).all():
        problems.append("pandas.read_csv read other values")
    saved = io.BytesIO()
    np.savetxt(saved, expected, fmt="%d", delimiter=",")
    with open(csv_path, "rb") as f:
        if f.read() != saved.getvalue():
            problems.append("bytes differ from numpy.savetxt")
    os.remove(bin_path)
    os.remove(csv_path)
    return problems


def main():
    trcvert = sys.argv[1]
    failed = 0
    passed = 0
    with tempfile.TemporaryDirectory() as workdir:
        for name, n_traces, n_samples, data in shapes():
            problems = check(trcvert, name, n_traces, n_samples, data, workdir)
            if problems:
                failed += 1
                print(f"FAIL {name}: {'; '.join(problems)}")
            else:
                passed += 1
                print(f"ok   {name}")
    print(f"oracle: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
