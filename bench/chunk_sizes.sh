#!/usr/bin/env bash
# trcvert-chunks' wall time by chunk size, to choose its default chunk.
#
#   bench/chunk_sizes.sh [n_traces] [n_samples] [runs] [chunk_kib...]
#                     (default 1000000 1000 5, chunks of 256 KiB to 256 MiB)
#
# Makes a uniform random trace file of the given shape on tmpfs (/dev/shm,
# or TRCVERT_BENCH_DIR for another file system), then runs trcvert-chunks
# with each chunk size (the traces in that many KiB of rows, at least one)
# and with the whole file as one chunk, `runs` rounds, the order turned by
# one place each round so that no size always runs after the same one.
# Pinned to TRCVERT_BENCH_CPUS (a taskset list; default the last CPU).
# Prints the median wall time of each size, its range, and its median over
# the whole-file chunk's time in the same round.
set -euo pipefail
source "$(dirname "$0")/common.sh"

n_traces=${1:-1000000}
n_samples=${2:-1000}
runs=${3:-5}
shift $(($# < 3 ? $# : 3))
sizes=("$@")
((${#sizes[@]} > 0)) || sizes=(256 1024 4096 16384 65536 262144)
chunks=$bench_build/trcvert-chunks
[ -x "$chunks" ] || { echo "build first: cmake --workflow --preset bench"; exit 1; }
settle_seconds=${TRCVERT_BENCH_SETTLE:-1}

bench_work_dir
work=$bench_work
csv=$(bench_csv "$work" "$n_traces")
head -c "$((n_traces * n_samples))" /dev/urandom >"$(bench_bin "$work" "$n_traces")"

# Traces a chunk of `kib` KiB of rows holds; "whole" for the whole file.
traces_of() {
  if [ "$1" = whole ]; then echo "$n_traces"; return; fi
  local t=$(($1 * 1024 / n_samples))
  ((t < 1)) && t=1
  ((t > n_traces)) && t=$n_traces
  echo "$t"
}

seconds() {  # chunk traces
  seconds_of pinned "$chunks" "$n_traces" "$n_samples" "$work" "$1"
  rm -f "$csv"
  sleep "$settle_seconds"
}

all=("${sizes[@]}" whole)
declare -A times
for ((r = 0; r < runs; r++)); do
  for ((i = 0; i < ${#all[@]}; i++)); do
    s=${all[(i + r) % ${#all[@]}]}
    times[$s,$r]=$(seconds "$(traces_of "$s")")
  done
done

summary() { echo "$(median "$@") | $(spread "$@")"; }
echo "$n_traces x $n_samples on $(findmnt -n -o FSTYPE -T "$work" | head -1), CPUs $bench_cpus, $runs rounds; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| chunk | traces | wall (s), median | range | / whole file, median |"
echo "|---|---:|---:|---|---:|"
for s in "${all[@]}"; do
  walls=() ratios=()
  for ((r = 0; r < runs; r++)); do
    walls+=("${times[$s,$r]}")
    ratios+=("$(ratio_of "${times[$s,$r]}" "${times[whole,$r]}")")
  done
  label=$s
  [ "$s" = whole ] || label="$s KiB"
  echo "| $label | $(traces_of "$s") | $(summary "${walls[@]}") | $(median "${ratios[@]}") |"
done
