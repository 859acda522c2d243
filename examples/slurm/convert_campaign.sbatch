#!/bin/sh
# A measurement campaign on Slurm: one array task a directory, each a
# trcvert conversion.
#
#   sbatch --array=0-$((N - 1))%LIMIT --mem=MEM convert_campaign.sbatch \
#       [--no-strict] LIST n_traces n_samples [CONVERTER [ARGUMENT...]]
#
# LIST holds the N directories, one a line (any characters but a newline;
# the last line needs no newline after it); task I converts line I + 1. All
# files have the same shape. CONVERTER is the program to run (default: the
# trcvert on PATH); trcvert-chunks takes the same arguments, for files
# larger than a task's memory. Each ARGUMENT after it is passed on to it as
# it is, after the directory: an option such as --check, or trcvert-chunks'
# traces_per_chunk. MEM is what the conversion needs and 16 MiB for this
# shell: the formula, the one trcvert checks itself, is in step 2 ("--mem")
# of README.md beside this script.
# The converter runs with --strict: a .bin whose length does not match the
# counts fails its task and leaves its directory as it was, a previous CSV
# included. --no-strict drops it: such a file is then converted as far as
# the counts go, with the converter's warning (status 2).
# Each task ends with the converter's own status, so a task whose conversion
# failed (1) or warned (2) shows as FAILED in squeue, sacct and scontrol,
# and the log's last line says it too. The script's own errors (its usage, a
# task past the end of the list, a converter that is not there) are status 1.
#
#SBATCH --job-name=trcvert
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output=trcvert-%A_%a.log
set -u

strict=--strict
if [ "${1:-}" = --no-strict ]; then
  strict=
  shift
fi
if [ $# -lt 3 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  echo "Usage: sbatch --array=0-N convert_campaign.sbatch [--no-strict] LIST n_traces n_samples [CONVERTER [ARGUMENT...]]"
  exit 1
fi
task=$SLURM_ARRAY_TASK_ID
list=$1
n_traces=$2
n_samples=$3
converter=${4:-trcvert}
shift $(($# < 4 ? 3 : 4))

# The task's line, the last one too when no newline ends it. An empty line
# is passed on as it is: the converter refuses an empty file_path itself.
line=$((task + 1))
if ! dir=$(LC_ALL=C awk -v n="$line" 'NR == n { print; found = 1; exit }
    END { if (!found) exit 1 }' "$list"); then
  echo "task $task: $list cannot be read or has no line $line"
  exit 1
fi
echo "task $task: $dir"
if ! command -v "$converter" >/dev/null; then
  echo "task $task: no converter \"$converter\" on this node (not on PATH, not a file); options go after the converter, each an argument of its own"
  echo "task $task: exit status 1"
  exit 1
fi
# The whole command as one list of words, each exactly as given: nothing
# in a directory's name or an argument is split or expanded.
set -- "$n_traces" "$n_samples" "$dir" "$@"
[ -z "$strict" ] || set -- "$strict" "$@"
"$converter" "$@"
status=$?
echo "task $task: exit status $status"
exit "$status"
