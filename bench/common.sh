# What the bench scripts share; sourced, never run.
#
# TRCVERT_BENCH_CPUS  the CPUs the timed runs are pinned to, a taskset list
#                     (default the last CPU; "none" lets the scheduler place
#                     them)
# TRCVERT_BENCH_DIR   the directory the files are made in (default /dev/shm,
#                     tmpfs)
# TRCVERT_BUILD       the build whose programs are timed (default build/bench)

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_build=${TRCVERT_BUILD:-$bench_root/build/bench}
bench_cpus=${TRCVERT_BENCH_CPUS:-$(($(nproc) - 1))}

# Runs the command pinned to `cpus` (the first argument).
pinned_to() {
  local cpus=$1; shift
  if [ "$cpus" != none ] && command -v taskset >/dev/null; then
    taskset -c "$cpus" "$@"
  else
    "$@"
  fi
}

pinned() { pinned_to "$bench_cpus" "$@"; }

# A fresh directory for the run's files under TRCVERT_BENCH_DIR (or the
# directory given), removed when the script ends.
bench_work_dir() {
  bench_work=$(mktemp -d "${1:-${TRCVERT_BENCH_DIR:-/dev/shm}}/trcvert-$(basename "$0" .sh).XXXXXX")
  trap 'rm -rf "$bench_work"' EXIT
}

# The names trcvert gives the files of `n_traces` in `dir`.
bench_bin() { echo "$1/sensor_traces_hw_$(($2 / 1000))k.bin"; }
bench_csv() { echo "$1/sensor_traces_hw_$(($2 / 1000))k.csv"; }

# Wall seconds of one command, its output discarded.
seconds_of() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}

ratio_of() { awk -v t="$1" -v d="$2" 'BEGIN { printf "%.3f\n", t / d }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
spread() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%s-%s", v[1], v[NR] }'; }

# An ext4 directory into `ext4`: TRCVERT_BENCH_EXT4, or, as root, a 1 GiB
# image made and loop-mounted here, unmounted and removed when the script
# ends (with bench_work). Where neither can be had, the script says so and
# ends: the ext4 figures come last.
bench_ext4_dir() {
  ext4=${TRCVERT_BENCH_EXT4:-}
  image=
  if [ -z "$ext4" ] && [ "$(id -u)" = 0 ] && command -v mkfs.ext4 >/dev/null; then
    image=$(mktemp /var/tmp/trcvert-bench-ext4.XXXXXX)
    ext4=$(mktemp -d /var/tmp/trcvert-bench-ext4-mnt.XXXXXX)
    truncate -s 1G "$image"
    mkfs.ext4 -q -F "$image"
    mount -o loop "$image" "$ext4"
    trap 'rm -rf "$bench_work"; umount "$ext4"; rmdir "$ext4"; rm -f "$image"' EXIT
  fi
  echo
  if [ -z "$ext4" ]; then
    echo "ext4: not measured (set TRCVERT_BENCH_EXT4 to an ext4 directory, or run as root)"
    exit 0
  fi
}
