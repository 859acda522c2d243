#!/bin/sh
# Converts a binary trace file too large for memory, a run of traces at a
# time, into exactly the CSV file that one trcvert run would write.
#
#   convert_in_chunks.sh n_traces n_samples file_path [traces_per_chunk]
#
# Reads file_path/sensor_traces_hw_<K>k.bin and writes
# file_path/sensor_traces_hw_<K>k.csv, <K> being n_traces / 1000, with the
# trcvert found on PATH. Each chunk reaches trcvert through a named pipe fed
# by dd, in a scratch directory beside the output, and its CSV text is
# appended in order. The chunk size defaults to the traces that fit in half
# of MemAvailable; when trcvert refuses a chunk for memory, the chunk is
# halved and tried again, down to one trace. The first chunk that fails
# stops the run with trcvert's message and a status other than 0. A short
# file gets the same warning as a direct run. POSIX sh and coreutils only.
set -u

usage() {
  printf 'Usage:\n%s n_traces n_samples file_path [traces_per_chunk]\n' "$0"
  exit 2
}
[ $# -eq 3 ] || [ $# -eq 4 ] || usage

n_traces=$1
n_samples=$2
dir=$3
chunk=${4:-}

# A plain positive decimal number, without leading zeros.
is_count() {
  case $1 in '' | 0* | *[!0-9]*) return 1 ;; esac
  [ ${#1} -le 10 ] && [ "$1" -le 2147483647 ]
}

# Whatever is not a plain conversion of a readable file is trcvert's own
# business: counts it reads its own way, a missing input, a CSV name that
# leads to the input. One direct run then says what it says.
direct() { exec trcvert "$n_traces" "$n_samples" "$dir"; }
is_count "$n_traces" && is_count "$n_samples" || direct
k=$((n_traces / 1000))
bin=$dir/sensor_traces_hw_${k}k.bin
csv=$dir/sensor_traces_hw_${k}k.csv
[ -f "$bin" ] && [ -r "$bin" ] || direct
if [ -e "$csv" ] && env test "$csv" -ef "$bin"; then direct; fi

if [ -z "$chunk" ]; then
  available_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null)
  # Half of what is available, at the samples and about 48 bytes a trace.
  chunk=$(( ${available_kib:-1048576} * 512 / (n_samples + 48) ))
fi
is_count "$chunk" || usage

# Refused for memory: try again with half as many traces at a time.
refused_for_memory() {
  case $2 in
    "Error in allocating memory for power traces!"*) [ "$1" -eq 1 ] ;;
    *) false ;;
  esac
}

# One chunk for the whole file is one direct run, unless memory refuses it.
if [ "$chunk" -ge "$n_traces" ]; then
  said=$(trcvert "$n_traces" "$n_samples" "$dir")
  status=$?
  if ! refused_for_memory "$status" "$said" || [ "$n_traces" -eq 1 ]; then
    [ -z "$said" ] || printf '%s\n' "$said"
    exit "$status"
  fi
  chunk=$((n_traces / 2))
fi

file_bytes=$(stat -L -c %s "$bin") || direct
total_bytes=$((n_traces * n_samples))

scratch=$(mktemp -d "$dir/.trcvert-chunks.XXXXXX") || exit 1
feeder=
appender=
cleanup() {
  [ -n "$feeder" ] && kill "$feeder" 2>/dev/null
  [ -n "$appender" ] && kill "$appender" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

: >"$csv" || exit 1

first=0
while [ "$first" -lt "$n_traces" ]; do
  count=$((n_traces - first))
  [ "$count" -gt "$chunk" ] && count=$chunk
  piece_k=$((count / 1000))
  piece_bin=$scratch/sensor_traces_hw_${piece_k}k.bin
  piece_csv=$scratch/sensor_traces_hw_${piece_k}k.csv
  rm -f "$piece_bin" "$piece_csv"
  mkfifo "$piece_bin" "$piece_csv" || exit 1

  # The chunk's bytes (none past the end of a short file: trcvert then
  # writes zeros, as a direct run does), and its text appended to the CSV.
  dd if="$bin" of="$piece_bin" bs=1M iflag=skip_bytes,count_bytes \
    skip=$((first * n_samples)) count=$((count * n_samples)) status=none &
  feeder=$!
  cat "$piece_csv" >>"$csv" &
  appender=$!
  said=$(trcvert "$count" "$n_samples" "$scratch")
  status=$?
  if [ "$status" -ne 0 ]; then
    kill "$appender" "$feeder" 2>/dev/null
  fi
  wait "$appender" 2>/dev/null
  appended=$?
  wait "$feeder" 2>/dev/null
  fed=$?
  feeder=
  appender=

  if refused_for_memory "$status" "$said" && [ "$count" -gt 1 ]; then
    chunk=$((count / 2))
    continue
  fi
  case $said in
    "" | "Warning: power traces file is shorter than expected!"*) ;;
    *) printf '%s\n' "$said"; [ "$status" -ne 0 ] || status=1 ;;
  esac
  if [ "$status" -ne 0 ]; then exit "$status"; fi
  # A chunk the file holds in full must arrive in full: anything less is a
  # read error (or a file that changed), never zeros in the CSV.
  chunk_end=$(( (first + count) * n_samples ))
  if [ "$fed" -ne 0 ] || { [ -n "$said" ] && [ "$chunk_end" -le "$file_bytes" ]; }; then
    printf 'Error in reading power traces file!\nFile path: %s\n' "$bin"
    exit 1
  fi
  if [ "$appended" -ne 0 ]; then
    printf 'Error in writing power traces file!\nFile path: %s\n' "$csv"
    exit 1
  fi
  first=$((first + count))
done

if [ "$file_bytes" -lt "$total_bytes" ]; then
  printf 'Warning: power traces file is shorter than expected!\n'
  printf 'File path: %s\n' "$bin"
  printf 'Read %s of %s bytes; missing samples are written as 0.\n' \
    "$file_bytes" "$total_bytes"
fi
exit 0
