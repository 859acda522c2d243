#!/usr/bin/env bash
# trcvert-chunks against dd writing the same bytes, on several processors
# and on one, every shape in one interleaved run.
#
#   bench/chunks_vs_dd.sh [rounds] [shape...]
#        (default 5 rounds; shapes 1000000x1000 50000x20000 20000x5000
#         2000000x20 1x100000000)
#
# Per shape, a uniform random trace file on tmpfs (TRCVERT_BENCH_DIR), and
# `rounds` rounds of five runs in an order turned by one place each round:
# dd if=/dev/zero bs=1M of the CSV's size, trcvert-chunks pinned to the
# CPUs of TRCVERT_BENCH_CPUS (a taskset list, default the last four CPUs),
# trcvert-chunks pinned to the last two CPUs of that list, trcvert-chunks
# pinned to its last CPU alone, and handoff_floor (as many bytes written in
# blocks of 1 MiB that another thread fills, nothing formatted: the floor
# under trcvert-chunks' writer) on the same CPUs as the first. Prints the
# medians of the ratios of the same round (several CPUs / dd, one CPU / dd,
# several / one, two / one, floor / dd, several / floor) with their ranges:
# more CPUs should never be slower than fewer, so several / one and two /
# one at most 1. Then whether each CSV is byte for byte trcvert's, and the
# peak memory (max RSS) of the run on several CPUs.
#
# Then, where an ext4 directory can be had (TRCVERT_BENCH_EXT4, else as
# root a 1 GiB loop-mounted image under /var/tmp, removed at the end), the
# shapes whose files fit there against dd conv=fsync: trcvert-chunks makes
# its CSV durable (fsync before the rename), so that is the dd to compare.
# TRCVERT_BENCH_SETTLE: seconds to wait after each run's output is removed
# (default 1 for outputs over 1 GiB, else 0).
set -euo pipefail
source "$(dirname "$0")/common.sh"

rounds=${1:-5}
shift $(($# < 1 ? $# : 1))
shapes=("$@")
((${#shapes[@]} > 0)) || shapes=(1000000x1000 50000x20000 20000x5000 2000000x20 1x100000000)
ext4_shapes=(20000x5000 2000000x20)
n=$(nproc)
((n >= 4)) || { echo "needs 4 CPUs, this machine has $n"; exit 77; }
[ -n "${TRCVERT_BENCH_CPUS:-}" ] || bench_cpus=$((n - 4))-$((n - 1))
# The CPUs of a taskset list, one a line.
cpus_of() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
listed_cpus=($(cpus_of "$bench_cpus"))
((${#listed_cpus[@]} >= 2)) || { echo "TRCVERT_BENCH_CPUS needs at least 2 CPUs: $bench_cpus"; exit 1; }
n_several=${#listed_cpus[@]}
one_cpu=${listed_cpus[-1]}
two_cpus=${listed_cpus[-2]},$one_cpu
chunks=$bench_build/trcvert-chunks
trcvert=$bench_build/trcvert
floor=$bench_build/bench/handoff_floor
[ -x "$chunks" ] && [ -x "$trcvert" ] && [ -x "$floor" ] || { echo "build first: cmake --workflow --preset bench"; exit 1; }
bench_work_dir

settle() {  # the output to remove
  rm -f "$1"
  local s=${TRCVERT_BENCH_SETTLE:-$((out_bytes > 1073741824 ? 1 : 0))}
  [ "$s" = 0 ] || sleep "$s"
}

# One shape in `dir`: makes the input, trcvert's CSV as the reference, and
# sets n_traces, n_samples, bin, csv, out_bytes and reference.
prepare() {
  local dir=$1
  n_traces=${2%x*} n_samples=${2#*x}
  bin=$(bench_bin "$dir" "$n_traces") csv=$(bench_csv "$dir" "$n_traces")
  head -c "$((n_traces * n_samples))" /dev/urandom >"$bin"
  "$trcvert" "$n_traces" "$n_samples" "$dir" >/dev/null
  out_bytes=$(stat -c %s "$csv")
  reference=$(md5sum <"$csv")
  rm -f "$csv"
}

# Runs trcvert-chunks on `cpus` once more, checks its CSV against trcvert's
# and prints yes or no.
same_as_trcvert() {
  pinned_to "$1" "$chunks" "$n_traces" "$n_samples" "$(dirname "$bin")" >/dev/null
  local same=no
  [ "$(md5sum <"$csv")" = "$reference" ] && same=yes
  rm -f "$csv"
  echo "$same"
}

run_dd() {  # output, then dd's own options
  local out=$1; shift
  t_dd=$(seconds_of pinned dd if=/dev/zero of="$out" bs=1M count="$out_bytes" iflag=count_bytes status=none "$@")
  settle "$out"
}
run_floor() {
  t_floor=$(seconds_of pinned "$floor" "$out_bytes" "$bench_work/floor.out")
  settle "$bench_work/floor.out"
}
run_chunks() {  # cpus, name of the result
  local -n result=$2
  result=$(seconds_of pinned_to "$1" "$chunks" "$n_traces" "$n_samples" "$(dirname "$bin")")
  settle "$csv"
}

echo "trcvert-chunks against dd: $(lscpu | awk -F': *' '/^Model name/ { print $2; exit }'), $n CPUs, Linux $(uname -r); several CPUs: $bench_cpus ($n_several), two CPUs: $two_cpus, one CPU: $one_cpu; $rounds rounds; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| shape | CSV (MiB) | dd (s) | $n_several CPUs (s) | 2 CPUs (s) | 1 CPU (s) | $n_several / dd | 1 / dd | $n_several / 1 | 2 / 1 | floor / dd | $n_several / floor | same CSV as trcvert | max RSS (MiB) |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|"
for shape in "${shapes[@]}"; do
  prepare "$bench_work" "$shape"
  dd_times=() c4_times=() c2_times=() c1_times=() r4=() r1=() r41=() r21=() rf=() r4f=()
  for ((r = 0; r < rounds; r++)); do
    for ((i = 0; i < 5; i++)); do
      case $(((i + r) % 5)) in
        0) run_dd "$bench_work/dd.out" ;;
        1) run_chunks "$bench_cpus" t4 ;;
        2) run_chunks "$two_cpus" t2 ;;
        3) run_chunks "$one_cpu" t1 ;;
        4) run_floor ;;
      esac
    done
    dd_times+=("$t_dd") c4_times+=("$t4") c2_times+=("$t2") c1_times+=("$t1")
    r4+=("$(ratio_of "$t4" "$t_dd")") r1+=("$(ratio_of "$t1" "$t_dd")") r41+=("$(ratio_of "$t4" "$t1")") r21+=("$(ratio_of "$t2" "$t1")")
    rf+=("$(ratio_of "$t_floor" "$t_dd")") r4f+=("$(ratio_of "$t4" "$t_floor")")
  done
  rss_kib=$(/usr/bin/time -f %M taskset -c "$bench_cpus" "$chunks" "$n_traces" "$n_samples" "$bench_work" 2>&1 >/dev/null | tail -1)
  rm -f "$csv"
  same="$(same_as_trcvert "$bench_cpus"), $(same_as_trcvert "$two_cpus"), $(same_as_trcvert "$one_cpu")"
  echo "| $shape | $(awk -v b="$out_bytes" 'BEGIN { printf "%.0f", b / 1048576 }') | $(median "${dd_times[@]}") | $(median "${c4_times[@]}") | $(median "${c2_times[@]}") | $(median "${c1_times[@]}") | $(median "${r4[@]}") ($(spread "${r4[@]}")) | $(median "${r1[@]}") ($(spread "${r1[@]}")) | $(median "${r41[@]}") ($(spread "${r41[@]}")) | $(median "${r21[@]}") ($(spread "${r21[@]}")) | $(median "${rf[@]}") ($(spread "${rf[@]}")) | $(median "${r4f[@]}") ($(spread "${r4f[@]}")) | $same | $(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }') |"
  rm -f "$bin"
done

# ext4: a directory given, or a loop-mounted image made here.
bench_ext4_dir
[ "$(findmnt -n -o FSTYPE -T "$ext4" | head -1)" = ext4 ] || { echo "$ext4 is not on ext4"; exit 1; }
echo "On ext4 ($ext4), against dd conv=fsync, several CPUs ($bench_cpus):"
echo
echo "| shape | CSV (MiB) | dd conv=fsync (s) | trcvert-chunks (s) | trcvert-chunks / dd conv=fsync | same CSV as trcvert |"
echo "|---|---:|---:|---:|---:|---|"
for shape in "${ext4_shapes[@]}"; do
  prepare "$ext4" "$shape"
  dd_times=() c4_times=() r4=()
  for ((r = 0; r < rounds; r++)); do
    if ((r % 2 == 0)); then
      run_dd "$ext4/dd.out" conv=fsync; run_chunks "$bench_cpus" t4
    else
      run_chunks "$bench_cpus" t4; run_dd "$ext4/dd.out" conv=fsync
    fi
    dd_times+=("$t_dd") c4_times+=("$t4") r4+=("$(ratio_of "$t4" "$t_dd")")
  done
  echo "| $shape | $(awk -v b="$out_bytes" 'BEGIN { printf "%.0f", b / 1048576 }') | $(median "${dd_times[@]}") | $(median "${c4_times[@]}") | $(median "${r4[@]}") ($(spread "${r4[@]}")) | $(same_as_trcvert "$bench_cpus") |"
  rm -f "$bin"
done
