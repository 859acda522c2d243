#!/usr/bin/env bash
# A/B of two trcvert builds on one synthetic workload.
#
#   bench/ab.sh build_a build_b [n_traces] [n_samples] [runs] [settle_s]
#                                        (default 1000000 1000 9 3)
#
# Makes a uniform random trace file of the given shape on tmpfs (/dev/shm,
# or the directory TRCVERT_BENCH_DIR names, such as a disk's /tmp),
# checks that both builds write the same CSV, then runs build_a's and
# build_b's trcvert (or the program TRCVERT_BENCH_PROGRAM names, such as
# trcvert-chunks) in alternation (a b, then b a, and so on), pinned to
# TRCVERT_BENCH_CPUS (a taskset list; default the last CPU), waiting
# settle_s seconds after each run's CSV is removed (see compare.sh). Prints the median and the range of
# each one's wall, user and system time and of b's wall time over a's in
# the same round.
set -euo pipefail
source "$(dirname "$0")/common.sh"

a=$1 b=$2
n_traces=${3:-1000000}
n_samples=${4:-1000}
runs=${5:-9}
settle_seconds=${6:-3}
program=${TRCVERT_BENCH_PROGRAM:-trcvert}
for build in "$a" "$b"; do
  [ -x "$build/$program" ] || { echo "no $program in $build"; exit 1; }
done

bench_work_dir
work=$bench_work
csv=$(bench_csv "$work" "$n_traces")
head -c "$((n_traces * n_samples))" /dev/urandom >"$(bench_bin "$work" "$n_traces")"

"$a/$program" "$n_traces" "$n_samples" "$work" >/dev/null
reference=$(md5sum <"$csv")
rm -f "$csv"
"$b/$program" "$n_traces" "$n_samples" "$work" >/dev/null
[ "$(md5sum <"$csv")" = "$reference" ] || { echo "the two builds write different CSVs"; exit 1; }

seconds() {  # the build; prints wall, user and system seconds, removes
             # the CSV after the run and settles
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%U %S" -o "$work/time" \
    taskset -c "$bench_cpus" "$1/$program" "$n_traces" "$n_samples" "$work" >/dev/null
  local end=$EPOCHREALTIME
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }') $(cat "$work/time")"
  rm -f "$csv"
  sleep "$settle_seconds"
}

rm -f "$csv"
sleep "$settle_seconds"
a_wall=() b_wall=() a_user=() b_user=() a_sys=() b_sys=() ratios=()
for ((r = 0; r < runs; r++)); do
  if ((r % 2 == 0)); then
    read -r aw au as <<<"$(seconds "$a")"
    read -r bw bu bs <<<"$(seconds "$b")"
  else
    read -r bw bu bs <<<"$(seconds "$b")"
    read -r aw au as <<<"$(seconds "$a")"
  fi
  a_wall+=("$aw") b_wall+=("$bw") a_user+=("$au") b_user+=("$bu")
  a_sys+=("$as") b_sys+=("$bs")
  ratios+=("$(ratio_of "$bw" "$aw")")
done
summary() { echo "$(median "$@") ($(spread "$@"))"; }
echo "$program, $n_traces x $n_samples, $runs rounds on CPUs $bench_cpus, $settle_seconds s apart; median (range) in seconds"
echo "a ($a): wall $(summary "${a_wall[@]}"), user $(summary "${a_user[@]}"), system $(summary "${a_sys[@]}")"
echo "b ($b): wall $(summary "${b_wall[@]}"), user $(summary "${b_user[@]}"), system $(summary "${b_sys[@]}")"
echo "b / a, wall time in the same round: $(summary "${ratios[@]}")"
