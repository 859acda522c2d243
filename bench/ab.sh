#!/usr/bin/env bash
# A/B of two trcvert builds on one synthetic workload.
#
#   bench/ab.sh build_a build_b [n_traces] [n_samples] [runs] [settle_s]
#                                        (default 1000000 1000 9 3)
#
# Makes a uniform random trace file of the given shape on tmpfs (/dev/shm,
# or the directory TRCVERT_BENCH_DIR names, such as a disk's /tmp),
# checks that both builds write the same CSV, then runs build_a's and
# build_b's trcvert in alternation (a b, then b a, and so on), pinned to one
# CPU (the last, or TRCVERT_BENCH_CPU), waiting settle_s seconds after each
# run's CSV is removed (see compare.sh). Prints the median and the range of
# each one's wall, user and system time and of b's wall time over a's in
# the same round.
set -euo pipefail

a=$1 b=$2
n_traces=${3:-1000000}
n_samples=${4:-1000}
runs=${5:-9}
settle_seconds=${6:-3}
cpu=${TRCVERT_BENCH_CPU:-$(($(nproc) - 1))}
for build in "$a" "$b"; do
  [ -x "$build/trcvert" ] || { echo "no trcvert in $build"; exit 1; }
done

work=$(mktemp -d "${TRCVERT_BENCH_DIR:-/dev/shm}/trcvert-ab.XXXXXX")
trap 'rm -rf "$work"' EXIT
k=$((n_traces / 1000))
csv=$work/sensor_traces_hw_${k}k.csv
head -c "$((n_traces * n_samples))" /dev/urandom >"$work/sensor_traces_hw_${k}k.bin"

"$a/trcvert" "$n_traces" "$n_samples" "$work" >/dev/null
reference=$(md5sum <"$csv")
rm -f "$csv"
"$b/trcvert" "$n_traces" "$n_samples" "$work" >/dev/null
[ "$(md5sum <"$csv")" = "$reference" ] || { echo "the two builds write different CSVs"; exit 1; }

seconds() {  # the build; prints wall, user and system seconds, removes
             # the CSV after the run and settles
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%U %S" -o "$work/time" \
    taskset -c "$cpu" "$1/trcvert" "$n_traces" "$n_samples" "$work" >/dev/null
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
  ratios+=("$(awk -v x="$bw" -v y="$aw" 'BEGIN { printf "%.3f\n", x / y }')")
done
summary() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%s (%s-%s)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
echo "$n_traces x $n_samples, $runs rounds on CPU $cpu, $settle_seconds s apart; median (range) in seconds"
echo "a ($a): wall $(summary "${a_wall[@]}"), user $(summary "${a_user[@]}"), system $(summary "${a_sys[@]}")"
echo "b ($b): wall $(summary "${b_wall[@]}"), user $(summary "${b_user[@]}"), system $(summary "${b_sys[@]}")"
echo "b / a, wall time in the same round: $(summary "${ratios[@]}")"
