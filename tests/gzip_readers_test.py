#!/usr/bin/env python3
"""Converts generated trace files with --gzip, by trcvert and by
trcvert-chunks on one CPU and on four, and checks that one real reader
reads the .csv.gz back as it stands, exactly the bytes of the input: numpy
(numpy.loadtxt), pandas (pandas.read_csv) or R (read.csv on gzfile), each
as the README shows it.

Usage: gzip_readers_test.py path/to/trcvert path/to/trcvert-chunks READER
Exit status 77 (reported as skipped by CTest) when the reader is missing.
"""

import os
import random
import shutil
import sys
import tempfile

from timed_run import run

SKIP = 77

# (name, n_traces, n_samples): one trace, one sample, long rows that the
# chunked run cuts in parts, several chunks.
SHAPES = [
    ("one trace", 1, 3000),
    ("one sample", 2000, 1),
    ("long rows", 2, 400000),
    ("several chunks", 3000, 700),
]
# R's read.csv takes minutes over 400,000 columns: R reads the others,
# whose members are the same kind.
TOO_WIDE_FOR = {"R": {"long rows"}}


def programs(trcvert, chunks):
    """The runs each shape gets: (name, command prefix)."""
    yield "trcvert", [trcvert]
    yield "trcvert-chunks 1 CPU", ["taskset", "-c", str(min(os.sched_getaffinity(0))), chunks]
    yield "trcvert-chunks 4 CPUs", [chunks]


def numpy_reader():
    try:
        import numpy
    except ImportError as missing:
        return None, f"numpy is not installed ({missing})"

    def read(path):
        rows = numpy.loadtxt(path, delimiter=",", dtype=numpy.uint8, ndmin=2)
        return rows.tobytes(), rows.shape[1]
    return read, ""


def pandas_reader():
    try:
        import pandas
    except ImportError as missing:
        return None, f"pandas is not installed ({missing})"

    def read(path):
        frame = pandas.read_csv(path, header=None)
        return frame.to_numpy().astype("uint8").tobytes(), frame.shape[1]
    return read, ""


def r_reader():
    rscript = shutil.which("Rscript")
    if rscript is None:
        return None, "R (Rscript) is not installed"

    def read(path):
        script = (
            'x <- read.csv(gzfile(commandArgs(TRUE)[1]), header=FALSE); '
            'writeBin(as.raw(as.vector(t(as.matrix(x)))), commandArgs(TRUE)[2]); '
            'cat(ncol(x))'
        )
        out = path + ".raw"
        done = run([rscript, "-e", script, path, out], deadline=120)
        if done.returncode != 0:
            raise RuntimeError(done.stderr.decode(errors="replace"))
        with open(out, "rb") as f:
            return f.read(), int(done.stdout)
    return read, ""


READERS = {"numpy": numpy_reader, "pandas": pandas_reader, "R": r_reader}


def main():
    trcvert, chunks, reader_name = sys.argv[1:4]
    read, missing = READERS[reader_name]()
    if read is None:
        print(f"skipped: {missing}")
        return SKIP
    rng = random.Random(35)
    failed = 0
    with tempfile.TemporaryDirectory() as workdir:
        for name, n_traces, n_samples in SHAPES:
            if name in TOO_WIDE_FOR.get(reader_name, ()):
                continue
            data = bytes(rng.randrange(256) for _ in range(n_traces * n_samples))
            k = n_traces // 1000
            with open(os.path.join(workdir, f"sensor_traces_hw_{k}k.bin"), "wb") as f:
                f.write(data)
            gz = os.path.join(workdir, f"sensor_traces_hw_{k}k.csv.gz")
            for program, prefix in programs(trcvert, chunks):
                case = f"{name}, {program}"
                done = run(prefix + ["--gzip", str(n_traces), str(n_samples), workdir])
                if done.returncode != 0 or done.stdout or done.stderr:
                    failed += 1
                    print(f"FAIL {case}: exit {done.returncode}, {done.stdout!r} {done.stderr!r}")
                    continue
                got, columns = read(gz)
                if got != data or columns != n_samples:
                    failed += 1
                    print(f"FAIL {case}: {reader_name} read other values")
                else:
                    print(f"ok   {case}")
                os.remove(gz)
    print(f"{reader_name}: {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
