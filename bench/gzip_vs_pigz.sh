#!/usr/bin/env bash
# trcvert-chunks --gzip against compressing the finished CSV, on the same
# CPUs, side by side in one run.
#
#   bench/gzip_vs_pigz.sh [rounds] [shape...]
#        (default 3 rounds; shapes 20000x5000 1000000x1000)
#
# Per shape, two trace files on tmpfs (TRCVERT_BENCH_DIR): uniform random
# bytes, and rig-like traces (the shipped example's generator,
# examples/make_example.py, its 1000 traces laid end to end to fill the
# shape). Then `rounds` rounds of three runs in an order turned by one place
# each round, all pinned to the CPUs of TRCVERT_BENCH_CPUS (a taskset list,
# default the last four CPUs): trcvert-chunks --gzip, the plain
# trcvert-chunks, and `pigz -1 -p 4` compressing the plain run's CSV (the
# time to compress alone, the CSV already made). Once per file: `gzip -1`
# of the CSV for its size, and, where R and data.table are installed,
# data.table's fwrite(compress = "gzip", nThread = 4) of the same matrix,
# timed around the fwrite alone (on 20000x5000 only, unless
# TRCVERT_BENCH_FWRITE_ALL=1: R holds the matrix as 4-byte integers).
# Prints the medians of the ratios of the same round with their ranges,
# the sizes against gzip -1's, whether the .csv.gz decompresses to the
# plain CSV, and the peak memory (max RSS) of the --gzip run.
#
# Then, where an ext4 directory can be had (TRCVERT_BENCH_EXT4, else as
# root a 1 GiB loop-mounted image under /var/tmp, removed at the end),
# 20000x5000 of both kinds there: --gzip against the plain run, each
# making its file durable (fsync before the rename), in turn.
set -euo pipefail
source "$(dirname "$0")/common.sh"

rounds=${1:-3}
shift $(($# < 1 ? $# : 1))
shapes=("$@")
((${#shapes[@]} > 0)) || shapes=(20000x5000 1000000x1000)
n=$(nproc)
((n >= 4)) || { echo "needs 4 CPUs, this machine has $n"; exit 77; }
[ -n "${TRCVERT_BENCH_CPUS:-}" ] || bench_cpus=$((n - 4))-$((n - 1))
chunks=$bench_build/trcvert-chunks
[ -x "$chunks" ] || { echo "build first: cmake --workflow --preset bench"; exit 1; }
command -v pigz >/dev/null || { echo "needs pigz"; exit 1; }
have_fwrite=no
if command -v Rscript >/dev/null && Rscript -e 'library(data.table)' >/dev/null 2>&1; then
  have_fwrite=yes
fi
bench_work_dir

# The trace file of `kind` (random or rig) for the shape.
make_bin() {
  local kind=$1 bytes=$((n_traces * n_samples))
  if [ "$kind" = random ]; then
    head -c "$bytes" /dev/urandom >"$bin"
    return
  fi
  mkdir -p "$bench_work/example"
  python3 "$bench_root/examples/make_example.py" "$bench_work/example" >/dev/null
  python3 - "$bench_work/example/sensor_traces_hw_1k.bin" "$bin" "$bytes" <<'EOF'
import sys
source, target, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(source, "rb") as f:
    example = f.read()
with open(target, "wb") as out:
    block = example * (64 * 1024 * 1024 // len(example) + 1)
    while size > 0:
        out.write(block[: min(size, len(block))])
        size -= min(size, len(block))
EOF
}

# Seconds of data.table's fwrite(compress = "gzip", nThread = 4) of the
# matrix, timed in R around the fwrite alone; "-" where not measured.
fwrite_seconds() {
  if [ "$have_fwrite" != yes ] ||
     { [ "$shape" != 20000x5000 ] && [ "${TRCVERT_BENCH_FWRITE_ALL:-0}" != 1 ]; }; then
    echo -
    return
  fi
  pinned Rscript -e "
library(data.table)
m <- matrix(as.integer(readBin('$bin', 'raw', $((n_traces * n_samples)))),
            nrow = $n_traces, byrow = TRUE)
t <- as.data.table(m); rm(m); invisible(gc())
s <- system.time(fwrite(t, '$bench_work/fwrite.csv.gz', col.names = FALSE,
                        compress = 'gzip', nThread = 4))[['elapsed']]
cat(s, '\n', sep = '')" 2>/dev/null | tail -1
  rm -f "$bench_work/fwrite.csv.gz"
}

mib() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }

echo "trcvert-chunks --gzip against pigz: $(lscpu | awk -F': *' '/^Model name/ { print $2; exit }'), $n CPUs, Linux $(uname -r); CPUs $bench_cpus; $rounds rounds; pigz $(pigz --version 2>&1 | awk '{ print $2 }'); fwrite: $have_fwrite; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| shape | data | CSV (MiB) | plain (s) | --gzip (s) | pigz -1 -p 4 (s) | fwrite gzip (s) | --gzip / pigz | --gzip / plain | fwrite / --gzip | .csv.gz (MiB) | gzip -1 (MiB) | .csv.gz / gzip -1 | CSV / .csv.gz | same text | max RSS (MiB) |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|"
for shape in "${shapes[@]}"; do
  n_traces=${shape%x*} n_samples=${shape#*x}
  bin=$(bench_bin "$bench_work" "$n_traces") csv=$(bench_csv "$bench_work" "$n_traces")
  gz=$csv.gz
  for kind in random rig; do
    make_bin "$kind"
    # The plain CSV, which pigz and gzip -1 compress.
    pinned "$chunks" "$n_traces" "$n_samples" "$bench_work" >/dev/null
    csv_bytes=$(stat -c %s "$csv")
    gzip1_bytes=$(gzip -1 -c "$csv" | wc -c)
    plain=() packed=() pigzed=() r_pigz=() r_plain=()
    for ((r = 0; r < rounds; r++)); do
      for ((i = 0; i < 3; i++)); do
        case $(((i + r) % 3)) in
          0) t_gzip=$(seconds_of pinned "$chunks" --gzip "$n_traces" "$n_samples" "$bench_work") ;;
          1) mv "$csv" "$bench_work/kept.csv"
             t_plain=$(seconds_of pinned "$chunks" "$n_traces" "$n_samples" "$bench_work")
             mv "$bench_work/kept.csv" "$csv" ;;
          2) t_pigz=$(seconds_of pinned sh -c 'pigz -1 -p 4 -c "$1" >"$2"' - "$csv" "$bench_work/pigz.gz")
             rm -f "$bench_work/pigz.gz" ;;
        esac
      done
      plain+=("$t_plain") packed+=("$t_gzip") pigzed+=("$t_pigz")
      r_pigz+=("$(ratio_of "$t_gzip" "$t_pigz")") r_plain+=("$(ratio_of "$t_gzip" "$t_plain")")
    done
    gz_bytes=$(stat -c %s "$gz")
    same=no
    [ "$(zcat "$gz" | md5sum)" = "$(md5sum <"$csv")" ] && same=yes
    rm -f "$gz"
    rss_kib=$(/usr/bin/time -f %M taskset -c "$bench_cpus" "$chunks" --gzip "$n_traces" "$n_samples" "$bench_work" 2>&1 >/dev/null | tail -1)
    rm -f "$gz" "$csv"
    t_fwrite=$(fwrite_seconds)
    r_fwrite=-
    [ "$t_fwrite" = - ] || r_fwrite=$(ratio_of "$t_fwrite" "$(median "${packed[@]}")")
    echo "| $shape | $kind | $(mib "$csv_bytes") | $(median "${plain[@]}") | $(median "${packed[@]}") | $(median "${pigzed[@]}") | $t_fwrite | $(median "${r_pigz[@]}") ($(spread "${r_pigz[@]}")) | $(median "${r_plain[@]}") ($(spread "${r_plain[@]}")) | $r_fwrite | $(mib "$gz_bytes") | $(mib "$gzip1_bytes") | $(ratio_of "$gz_bytes" "$gzip1_bytes") | $(ratio_of "$csv_bytes" "$gz_bytes") | $same | $(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }') |"
    rm -f "$bin"
  done
done

# ext4: a directory given, or a loop-mounted image made here.
bench_ext4_dir
echo "On ext4 ($ext4), each run flushing its file, CPUs $bench_cpus:"
echo
echo "| shape | data | plain (s) | --gzip (s) | --gzip / plain |"
echo "|---|---|---:|---:|---:|"
shape=20000x5000 n_traces=20000 n_samples=5000
bin=$(bench_bin "$ext4" "$n_traces") csv=$(bench_csv "$ext4" "$n_traces")
for kind in random rig; do
  make_bin "$kind"
  plain=() packed=() ratios=()
  for ((r = 0; r < rounds; r++)); do
    for ((i = 0; i < 2; i++)); do
      if (((i + r) % 2 == 0)); then
        t_plain=$(seconds_of pinned "$chunks" "$n_traces" "$n_samples" "$ext4")
        rm -f "$csv"
      else
        t_gzip=$(seconds_of pinned "$chunks" --gzip "$n_traces" "$n_samples" "$ext4")
        rm -f "$csv.gz"
      fi
    done
    plain+=("$t_plain") packed+=("$t_gzip") ratios+=("$(ratio_of "$t_gzip" "$t_plain")")
  done
  echo "| $shape | $kind | $(median "${plain[@]}") | $(median "${packed[@]}") | $(median "${ratios[@]}") ($(spread "${ratios[@]}")) |"
  rm -f "$bin"
done
