#!/bin/sh
# A measurement campaign on Slurm: one array task a directory, each a
# trcvert conversion.
#
#   sbatch --array=0-$((N - 1))%LIMIT --mem=MEM \
#       convert_campaign.sbatch LIST n_traces n_samples [CONVERTER]
#
# LIST holds the N directories, one a line (any characters but a newline);
# task I converts line I + 1. All files have the same shape. CONVERTER is
# the trcvert to run (default: the one on PATH); examples/convert_in_chunks.sh
# takes the same arguments, for files that do not fit a task's memory.
# MEM must hold the whole input: n_traces x (n_samples + 48) bytes plus
# 64 MiB, in MiB:
#   --mem=$(( n_traces * (n_samples + 48) / 1048576 + 64 ))M
# Each task ends with trcvert's own status, so a failed conversion shows as
# FAILED in squeue, sacct and scontrol. A CSV that could not be opened keeps
# status 0: look for "Error" in the task logs as well (see README.md here).
#
#SBATCH --job-name=trcvert
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output=trcvert-%A_%a.log
set -u

if [ $# -lt 3 ] || [ $# -gt 4 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  echo "Usage: sbatch --array=0-N convert_campaign.sbatch LIST n_traces n_samples [CONVERTER]"
  exit 2
fi
list=$1
n_traces=$2
n_samples=$3
converter=${4:-trcvert}

line=$((SLURM_ARRAY_TASK_ID + 1))
lines=$(wc -l <"$list") || exit 2
if [ "$line" -gt "$lines" ]; then
  echo "task $SLURM_ARRAY_TASK_ID: $list has only $lines lines"
  exit 2
fi
dir=$(sed -n "${line}p" "$list")
echo "task $SLURM_ARRAY_TASK_ID: $dir"
"$converter" "$n_traces" "$n_samples" "$dir"
exit $?
