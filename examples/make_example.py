#!/usr/bin/env python3
"""Writes the shipped example trace file, sensor_traces_hw_1k.bin.

1000 traces of 400 unsigned 8-bit samples: a synthetic power waveform (a
clock ripple, a few bursts of activity whose height varies from trace to
trace, and noise), made with a fixed seed so that the same bytes come out
every time. Plain Python, no packages needed.

Usage: python3 examples/make_example.py [output_directory]
"""

import math
import os
import random
import sys

N_TRACES = 1000
N_SAMPLES = 400


def trace(rng: random.Random) -> bytes:
    data_value = rng.randrange(256)
    hamming_weight = bin(data_value).count("1")
    samples = bytearray()
    for j in range(N_SAMPLES):
        level = 90.0 + 12.0 * math.sin(2 * math.pi * j / 20)  # clock ripple
        for start, height in ((60, 40.0), (180, 25.0 + 6.0 * hamming_weight), (300, 55.0)):
            if start <= j < start + 30:
                level += height * math.sin(math.pi * (j - start) / 30)
        level += rng.gauss(0.0, 4.0)
        samples.append(min(255, max(0, round(level))))
    return bytes(samples)


def main() -> None:
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    rng = random.Random(20261218)
    path = os.path.join(directory, f"sensor_traces_hw_{N_TRACES // 1000}k.bin")
    with open(path, "wb") as f:
        for _ in range(N_TRACES):
            f.write(trace(rng))
    print(path)


if __name__ == "__main__":
    main()
