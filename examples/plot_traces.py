#!/usr/bin/env python3
"""Draws the first traces of a trcvert CSV file to a PNG picture.

Usage: /usr/bin/python3 examples/plot_traces.py TRACES.csv OUT.png [COUNT]

COUNT traces (default 5) are read from the top of the file and drawn twice:
overlaid in one plot, sample index against sample value (with a legend for
up to five traces), and below it as an image with one row per trace and the
value as colour. With the right sample count the features of the traces line
up in vertical stripes; with a wrong one they drift from row to row. Needs
numpy and matplotlib: Debian's /usr/bin/python3 has them with the packages
python3-numpy and python3-matplotlib; another python3 needs its own.
"""

import itertools
import sys

try:
    import matplotlib

    matplotlib.use("Agg")  # draw to a file, no display needed
    import matplotlib.pyplot as plt
    import numpy as np
except ImportError as e:
    sys.exit(f"{sys.executable} has no {e.name}; run this with a python3 that has numpy and "
             "matplotlib (Debian: /usr/bin/python3 with python3-numpy python3-matplotlib)")

# More traces than this get no legend: it would cover the plot.
MAX_LEGEND = 5


def read_first_traces(path, count):
    with open(path, encoding="ascii") as f:
        lines = list(itertools.islice(f, count))
    if not lines:
        sys.exit(f"{path}: no traces")
    return np.loadtxt(lines, delimiter=",", dtype=np.uint8, ndmin=2)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__.strip().splitlines()[2])
    csv_path, png_path = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) == 4 else 5
    traces = read_first_traces(csv_path, count)
    fig, (ax, rows) = plt.subplots(2, 1, figsize=(10, 6), dpi=100, sharex=True,
                                   gridspec_kw={"height_ratios": [3, 2]})
    for i, trace in enumerate(traces):
        ax.plot(trace, linewidth=0.8, label=f"trace {i}")
    ax.set_ylabel("value (0-255)")
    ax.set_xlim(0, traces.shape[1] - 1)
    ax.set_title(f"{csv_path}: first {len(traces)} of its traces, {traces.shape[1]} samples each")
    if len(traces) <= MAX_LEGEND:
        ax.legend(loc="upper right", fontsize="small")
    rows.imshow(traces, aspect="auto", interpolation="nearest", cmap="viridis",
                extent=(0, traces.shape[1] - 1, len(traces) - 0.5, -0.5))
    rows.set_xlabel("sample")
    rows.set_ylabel("trace")
    fig.tight_layout()
    fig.savefig(png_path)
    print(png_path)


if __name__ == "__main__":
    main()
