#!/usr/bin/env bash
# Whole-process comparison on one synthetic workload.
#
#   bench/compare.sh [n_traces] [n_samples] [runs] [data]
#                                       (default 20000 5000 5 uniform)
#
# Makes a trace file of the given shape on tmpfs (/dev/shm, or the
# directory TRCVERT_BENCH_DIR for another file system): `uniform`
# random bytes, or `wave`, a noisy periodic waveform such as a rig records
# (values of two and three digits; needs numpy). Then, in alternation, `runs`
# times: trcvert, and dd writing the same number of bytes from /dev/zero (the
# write limit), and the design's floor (bench/floor_convert: the matrix
# loaded as trcvert loads it, then as many bytes written unformatted). Prints
# the median of trcvert's time over dd's with the spread of those ratios,
# the same for the floor, the median and spread of trcvert's time over the
# floor's in the same two rounds, one run of each timed phase by phase (loading,
# then formatting and writing: bench/phase_convert and the floor's own
# figures), trcvert-chunks' time over trcvert's in rounds of their own,
# trcvert's peak memory against the input size, and one run
# each of the per-sample fprintf baseline and of the peers that are
# installed (numpy.savetxt, pandas to_csv, R data.table fwrite, Polars
# writeCSV through Node.js), as a Markdown table. TRCVERT_PEERS=none leaves
# the peers out. The alternation runs on one CPU (the last, or
# TRCVERT_BENCH_CPUS, a taskset list such as 12-15 for trcvert-chunks'
# threads; none to let the scheduler choose): on a shared machine that narrows the
# spread of the ratios. The peers run unpinned, with all
# their threads. Polars is looked for in build/bench/polars:
#   npm install --prefix build/bench/polars nodejs-polars@0.25.2 \
#       nodejs-polars-linux-x64-gnu@0.25.2
# Needs build/bench (cmake --workflow --preset bench), and memory for the
# input twice (the file on tmpfs and the matrix) and the CSV once: the
# script says so and stops when /proc/meminfo shows less available.
set -euo pipefail
source "$(dirname "$0")/common.sh"

n_traces=${1:-20000}
n_samples=${2:-5000}
runs=${3:-5}
data=${4:-uniform}
root=$bench_root
build=$bench_build
trcvert=$build/trcvert
trcvert_chunks=$build/trcvert-chunks
printf_convert=$build/bench/printf_convert
floor_convert=$build/bench/floor_convert
phase_convert=$build/bench/phase_convert
[ -x "$trcvert" ] && [ -x "$trcvert_chunks" ] && [ -x "$printf_convert" ] && [ -x "$floor_convert" ] &&
  [ -x "$phase_convert" ] || {
  echo "build first: cmake --workflow --preset bench"; exit 1; }

# The input file and the matrix, one CSV at a time (at most 4 bytes a
# sample; about 3.6 for uniform data), and 256 MiB to spare.
in_bytes=$((n_traces * n_samples))
need_mib=$(((in_bytes * 2 + in_bytes * 18 / 5) / 1048576 + 256))
available_mib=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
if [ "$available_mib" -lt "$need_mib" ]; then
  echo "Not enough memory for $n_traces x $n_samples: it needs about $need_mib MiB (input twice, the CSV once), and $available_mib MiB are available."
  exit 1
fi

bench_work_dir
work=$bench_work
bin=$(bench_bin "$work" "$n_traces")
csv=$(bench_csv "$work" "$n_traces")
case $data in
  uniform) head -c "$in_bytes" /dev/urandom >"$bin" ;;
  wave) /usr/bin/python3 -c "
import numpy as np
rng = np.random.default_rng(1)
j = np.arange($n_samples)
base = 100 + 30 * np.sin(2 * np.pi * j / 50) + 25 * ((j % 1000) < 120)
with open('$bin', 'wb') as f:
    for start in range(0, $n_traces, 1000):
        rows = min(1000, $n_traces - start)
        wave = base + rng.normal(0, 6, (rows, $n_samples))
        f.write(np.clip(wave, 0, 255).astype(np.uint8).tobytes())" ;;
  *) echo "data is uniform or wave"; exit 1 ;;
esac

# Wall seconds of one command, its output removed first.
seconds() {
  rm -f "$1"
  shift
  seconds_of "$@"
}

"$trcvert" "$n_traces" "$n_samples" "$work" >/dev/null
out_bytes=$(stat -c %s "$csv")
reference=$(md5sum <"$csv")
dd_write() { pinned dd if=/dev/zero of="$work/dd.out" bs=1M count="$out_bytes" iflag=count_bytes status=none; }

cpu=$bench_cpus
ratios=() floor_ratios=() over_floor=() trcvert_times=() floor_times=() dd_times=()
trcvert_again=()
# Only one output exists at a time: each is removed before the next runs,
# and then, for a CSV over 1 GiB, the script waits 3 s (TRCVERT_BENCH_SETTLE
# seconds): on a virtual machine that hands freed memory back to its host,
# a run that starts at once finds part of its memory still mapped and part
# not, and what each run pays for fresh memory then depends on the run
# before it.
# Each round starts with dd, and trcvert and the floor take turns at
# running right after it: on such a machine the run right after dd's was
# measured 1.2 s slower than the others on 1000000 x 1000, whichever
# program it was.
settle_seconds=${TRCVERT_BENCH_SETTLE:-$((out_bytes > 1073741824 ? 3 : 0))}
settle() { rm -f "$@"; [ "$settle_seconds" = 0 ] || sleep "$settle_seconds"; }
run_trcvert() { t=$(seconds "$csv" pinned "$trcvert" "$n_traces" "$n_samples" "$work"); settle "$csv"; }
run_dd() { d=$(seconds "$work/dd.out" dd_write); settle "$work/dd.out"; }
run_floor() { f=$(seconds "$csv" pinned "$floor_convert" "$n_traces" "$n_samples" "$work" "$out_bytes"); settle "$csv"; }
settle "$csv"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((r = 0; r < runs; r++)); do
  run_dd
  if ((r % 2 == 0)); then run_trcvert; run_floor; else run_floor; run_trcvert; fi
  trcvert_times+=("$t") dd_times+=("$d") floor_times+=("$f")
  ratios+=("$(ratio_of "$t" "$d")") floor_ratios+=("$(ratio_of "$f" "$d")")
done
# One program's times over another's by pairs of rounds, each the sum of
# both times in both places: a ratio of single rounds would take the place
# after dd's run along, and its median then the more common of the two
# places. Arguments: the names of the result and of the two time arrays.
pair_ratios() {
  local -n result=$1 over=$2 under=$3
  local r
  result=()
  for ((r = 0; r + 1 < ${#over[@]}; r += 2)); do
    result+=("$(ratio_of "$(awk -v a="${over[r]}" -v b="${over[r + 1]}" 'BEGIN { print a + b }')" \
      "$(awk -v a="${under[r]}" -v b="${under[r + 1]}" 'BEGIN { print a + b }')")")
  done
  ((${#over[@]} > 1)) || result=("$(ratio_of "${over[0]}" "${under[0]}")")
}
pair_ratios over_floor trcvert_times floor_times
t_med=$(median "${trcvert_times[@]}")
d_med=$(median "${dd_times[@]}")
f_med=$(median "${floor_times[@]}")
ratio=$(median "${ratios[@]}")
spread=$(spread "${ratios[@]}")
phases=$(pinned "$phase_convert" "$n_traces" "$n_samples" "$work")
settle "$csv"
floor_phases=$(pinned "$floor_convert" "$n_traces" "$n_samples" "$work" "$out_bytes")
settle "$csv"
peak_kib=$(/usr/bin/time -f %M "$trcvert" "$n_traces" "$n_samples" "$work" 2>&1 >/dev/null | tail -1)
[ "$(md5sum <"$csv")" = "$reference" ] || { echo "trcvert output changed between runs"; exit 1; }
settle "$csv"

# trcvert-chunks with its default chunk against dd and against trcvert, in
# rounds of their own: dd, then the two taking turns after it, over pairs
# of rounds as above (and over dd by rounds, as trcvert above). It uses the
# processors it is pinned to: one thread on one, else a reader, the writer
# and up to 4 formatting threads (kMostFormatters in chunk_plan.h).
chunks_over=() chunks_times=() chunks_dd=() dd_again=()
run_chunks() { c=$(seconds "$csv" pinned "$trcvert_chunks" "$n_traces" "$n_samples" "$work"); settle "$csv"; }
for ((r = 0; r < runs; r++)); do
  run_dd
  if ((r % 2 == 0)); then run_trcvert; run_chunks; else run_chunks; run_trcvert; fi
  chunks_times+=("$c") trcvert_again+=("$t") dd_again+=("$d")
  chunks_dd+=("$(ratio_of "$c" "$d")")
done
pair_ratios chunks_over chunks_times trcvert_again
processors=$(pinned nproc)
if ((processors == 1)); then
  chunk_threads="1 thread"
else
  formatters=$((processors - 2 < 1 ? 1 : processors - 2 > 4 ? 4 : processors - 2))
  chunk_threads="$((formatters + 2)) threads on $processors processors (reader, writer, $formatters formatting)"
fi
pinned "$trcvert_chunks" "$n_traces" "$n_samples" "$work" >/dev/null
chunks_same=no
[ "$(md5sum <"$csv")" = "$reference" ] && chunks_same=yes

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
where="on CPU $cpu"
[[ $cpu == *[,-]* ]] && where="on CPUs $cpu"
[ "$cpu" = none ] && where="unpinned"
echo "Shape: $n_traces traces x $n_samples samples, $data data; input $(mib "$in_bytes") MiB, CSV $(mib "$out_bytes") MiB, on $(findmnt -n -o FSTYPE -T "$work" | head -1); $runs alternating runs $where, ${settle_seconds} s apart; load average before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| command | wall time (s) | x dd | matches trcvert |"
echo "|---|---:|---:|---|"
echo "| dd if=/dev/zero bs=1M (same bytes) | $d_med | 1.00 | |"
echo "| trcvert | $t_med | $ratio (median of ratios; $spread) | yes |"
echo "| floor: load as trcvert, write the bytes unformatted (bench/floor_convert) | $f_med | $(median "${floor_ratios[@]}") ($(spread "${floor_ratios[@]}")) | |"
echo "| trcvert-chunks, default chunk, $chunk_threads (rounds of its own; dd there $(median "${dd_again[@]}") s) | $(median "${chunks_times[@]}") | $(median "${chunks_dd[@]}") ($(spread "${chunks_dd[@]}")) | $chunks_same |"
echo
echo "trcvert / floor: $(median "${over_floor[@]}") (median of ${#over_floor[@]} pairs of rounds; $(spread "${over_floor[@]}"))"
echo
echo "trcvert-chunks / trcvert: $(median "${chunks_over[@]}") (median of ${#chunks_over[@]} pairs of rounds; $(spread "${chunks_over[@]}")); trcvert-chunks $(median "${chunks_times[@]}") s; CSV identical: $chunks_same"
echo
read -r p_load p_write p_format <<<"$phases"
read -r f_load f_write <<<"$floor_phases"
echo "| one run, phase by phase (s) | load | format and write | format alone, into /dev/null |"
echo "|---|---:|---:|---:|"
echo "| trcvert's reader and writer (bench/phase_convert) | $p_load | $p_write | $p_format |"
echo "| floor (bench/floor_convert) | $f_load | $f_write (write alone) | |"

peer() {  # name, then the command; it must write $csv
  local name=$1; shift
  local t
  t=$(seconds "$csv" "$@") || { echo "| $name | failed | | |"; return; }
  local same=no
  [ -f "$csv" ] && [ "$(md5sum <"$csv")" = "$reference" ] && same=yes
  echo "| $name | $t | $(awk -v t="$t" -v d="$d_med" 'BEGIN { printf "%.1f", t / d }') | $same |"
}

if [ "${TRCVERT_PEERS:-all}" = none ]; then
  echo
  echo "trcvert peak memory: $(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB for $(mib "$in_bytes") MiB of input"
  exit 0
fi
peer "per-sample fprintf (bench/printf_convert)" "$printf_convert" "$n_traces" "$n_samples" "$work"
# pandas, data.table and Polars hold a column a sample: past this many they
# only run out of memory.
wide=$((n_samples > 100000))
skip_wide() { echo "| $1 | not run: $n_samples columns | | |"; }
py=/usr/bin/python3
load="import numpy as np; m = np.fromfile('$bin', dtype=np.uint8).reshape($n_traces, $n_samples)"
if $py -c 'import numpy' 2>/dev/null; then
  peer "numpy.savetxt(fmt='%d', delimiter=',')" $py -c "$load; np.savetxt('$csv', m, fmt='%d', delimiter=',')"
fi
if [ "$wide" = 1 ]; then
  skip_wide "pandas, R data.table, Polars"
elif $py -c 'import pandas' 2>/dev/null; then
  peer "pandas DataFrame.to_csv(header=False, index=False)" $py -c "$load; import pandas as pd; pd.DataFrame(m).to_csv('$csv', header=False, index=False)"
fi
if [ "$wide" = 0 ] && command -v Rscript >/dev/null && Rscript -e 'library(data.table)' >/dev/null 2>&1; then
  peer "R data.table::fwrite (all threads)" Rscript -e "
    library(data.table)
    con <- file('$bin', 'rb'); v <- as.integer(readBin(con, 'raw', $in_bytes)); close(con)
    m <- matrix(v, nrow = $n_traces, byrow = TRUE)
    fwrite(as.data.table(m), '$csv', col.names = FALSE)"
fi
polars=${TRCVERT_POLARS:-$build/polars/node_modules}
if [ "$wide" = 1 ]; then
  :
elif command -v node >/dev/null && [ -d "$polars/nodejs-polars" ]; then
  write_only=$work/polars.seconds
  peer "Polars writeCSV, $(nproc) threads (nodejs-polars 0.25.2)" \
    sh -c 'NODE_PATH="$1" node "$2" "$3" "$4" "$5" "$6" >"$7"' sh \
    "$polars" "$root/bench/polars_write.js" "$bin" "$csv" "$n_traces" "$n_samples" "$write_only"
  if [ -s "$write_only" ]; then
    w=$(cat "$write_only")
    echo "| Polars writeCSV alone (frame already built) | $w | $(awk -v t="$w" -v d="$d_med" 'BEGIN { printf "%.1f", t / d }') | (same file) |"
  fi
else
  echo "| Polars writeCSV | not installed | | |"
fi
echo
echo "Peers' times include their own loading of the input (and R's start-up)."
echo "trcvert peak memory: $(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB for $(mib "$in_bytes") MiB of input (+$(awk -v k="$peak_kib" -v b="$in_bytes" 'BEGIN { printf "%.1f", k / 1024 - b / 1048576 }') MiB; $(awk -v k="$peak_kib" -v b="$in_bytes" -v n="$n_traces" 'BEGIN { printf "%.1f", (k * 1024 - b) / n }') bytes a trace beyond its samples)"
