#!/usr/bin/env bash
# How long the usual readers take to load one large trcvert CSV, and how
# much memory they hold while they do.
#
#   bench/readers.sh [n_traces] [n_samples] [runs]   (default 20000 5000 1)
#
# Makes a .bin of random bytes of the given shape on tmpfs (/dev/shm, or
# the directory TRCVERT_BENCH_DIR), converts it with build/release/trcvert
# (cmake --workflow --preset release; TRCVERT_BUILD for another build),
# then runs each reader that is installed `runs` times, one after the
# other, each as its own process under /usr/bin/time, and prints a Markdown
# table of the median wall time and the largest peak resident set. Every
# reader must print the matrix's shape, or the script fails.
#
# Readers: numpy.loadtxt (into uint8, and into its default float64);
# numpy.fromstring on the whole text; pandas read_csv with its C engine
# (into uint8, and into its default int64) and, where pyarrow is installed,
# its pyarrow engine; R's data.table::fread (Debian: r-cran-data.table) and base R's
# scan; Polars readCSV through Node.js, looked for in build/bench/polars:
#   npm install --prefix build/bench/polars nodejs-polars@0.25.2 \
#       nodejs-polars-linux-x64-gnu@0.25.2
# (TRCVERT_POLARS for another directory holding node_modules). Python is
# /usr/bin/python3 (Debian's python3-numpy, python3-pandas).
set -euo pipefail

n_traces=${1:-20000}
n_samples=${2:-5000}
runs=${3:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
trcvert=${TRCVERT_BUILD:-$root/build/release}/trcvert
polars=${TRCVERT_POLARS:-$root/build/bench/polars}
python=/usr/bin/python3
[ -x "$trcvert" ] || { echo "build first: cmake --workflow --preset release"; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian: time)"; exit 1; }

work=$(mktemp -d "${TRCVERT_BENCH_DIR:-/dev/shm}/trcvert-readers.XXXXXX")
trap 'rm -rf "$work"' EXIT
k=$((n_traces / 1000))
bin=$work/sensor_traces_hw_${k}k.bin
csv=$work/sensor_traces_hw_${k}k.csv
head -c $((n_traces * n_samples)) /dev/urandom >"$bin"
"$trcvert" "$n_traces" "$n_samples" "$work"
rm "$bin"

has_python_module() { "$python" -c "import $1" 2>/dev/null; }

# name|command; each command prints the shape it read.
readers=()
if has_python_module numpy; then
  readers+=("numpy.loadtxt(dtype=uint8)|$python -c \"
import numpy as np
t = np.loadtxt('$csv', delimiter=',', dtype=np.uint8, ndmin=2)
print(t.shape)\"")
  readers+=("numpy.loadtxt, default dtype (float64)|$python -c \"
import numpy as np
t = np.loadtxt('$csv', delimiter=',', ndmin=2)
print(t.shape)\"")
  readers+=("numpy.fromstring(sep=',') of the whole text|$python -c \"
import numpy as np
with open('$csv', 'rb') as f:
    text = f.read()
rows = text.count(b'\\\\n')
t = np.fromstring(text.replace(b'\\\\n', b','), dtype=np.uint8, sep=',').reshape(rows, -1)
print(t.shape)\"")
fi
if has_python_module pandas; then
  readers+=("pandas.read_csv(engine='c', dtype='uint8')|$python -c \"
import pandas as pd
t = pd.read_csv('$csv', header=None, dtype='uint8', engine='c')
print(t.shape)\"")
  readers+=("pandas.read_csv(engine='c'), default dtype (int64)|$python -c \"
import pandas as pd
t = pd.read_csv('$csv', header=None, engine='c')
print(t.shape)\"")
  if has_python_module pyarrow; then
    readers+=("pandas.read_csv(engine='pyarrow')|$python -c \"
import pandas as pd
t = pd.read_csv('$csv', header=None, dtype='uint8', engine='pyarrow')
print(t.shape)\"")
  fi
fi
if command -v Rscript >/dev/null; then
  if Rscript -e 'library(data.table)' >/dev/null 2>&1; then
    readers+=("R data.table::fread (its default threads: half the CPUs), as.matrix|Rscript -e \"
library(data.table)
t <- as.matrix(fread('$csv', header = FALSE))
print(dim(t))\"")
  fi
  readers+=("R scan(what = integer()), matrix|Rscript -e \"
t <- matrix(scan('$csv', what = integer(), sep = ',', quiet = TRUE),
            ncol = $n_samples, byrow = TRUE)
print(dim(t))\"")
fi
if command -v node >/dev/null && [ -d "$polars/node_modules/nodejs-polars" ]; then
  readers+=("Polars readCSV (nodejs-polars, all threads)|NODE_PATH=$polars/node_modules node -e \"
const pl = require('nodejs-polars');
const t = pl.readCSV('$csv', { hasHeader: false });
console.log(t.height, t.width);\"")
fi

csv_mib=$(awk -v b="$(stat -c %s "$csv")" 'BEGIN { printf "%.0f", b / 1048576 }')
echo "CSV: $n_traces x $n_samples, $csv_mib MiB, on $(df --output=fstype "$work" | tail -n 1);" \
  "$(nproc) CPUs, load $(cut -d ' ' -f 1-3 /proc/loadavg); $runs run(s) each"
echo
echo "| reader | wall time (s), median | peak RSS (MiB) |"
echo "|---|---:|---:|"
for reader in "${readers[@]}"; do
  name=${reader%%|*}
  command=${reader#*|}
  times=() peak=0
  for _ in $(seq "$runs"); do
    out=$(/usr/bin/time -f 'TIME %e %M' bash -c "$command" 2>&1) || {
      echo "| $name | failed: $(tail -n 2 <<<"$out" | tr '\n' ' ') | |"; continue 2; }
    shape=$(grep -v '^TIME' <<<"$out" | tr -dc '0-9 \n' | xargs)
    # R prints "[1] 20000 5000"; the others the two numbers alone.
    [ "${shape#1 }" = "$n_traces $n_samples" ] || [ "$shape" = "$n_traces $n_samples" ] ||
      { echo "FAIL: $name read the shape '$shape'"; exit 1; }
    read -r _ seconds kib < <(grep '^TIME' <<<"$out")
    times+=("$seconds")
    [ "$kib" -gt "$peak" ] && peak=$kib
  done
  median=$(printf '%s\n' "${times[@]}" | sort -g |
           awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  echo "| $name | $median | $((peak / 1024)) |"
done
