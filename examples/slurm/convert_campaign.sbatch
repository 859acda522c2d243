#!/bin/sh
# A measurement campaign on Slurm: one array task a directory, each a
# trcvert conversion.
#
#   sbatch --array=0-$((N - 1))%LIMIT --mem=MEM \
#       convert_campaign.sbatch LIST n_traces n_samples [CONVERTER]
#
# LIST holds the N directories, one a line (any characters but a newline;
# the last line needs no newline after it); task I converts line I + 1. All
# files have the same shape. CONVERTER is the program to run (default: the
# trcvert on PATH); trcvert-chunks takes the same arguments, for files
# larger than a task's memory. MEM is what the conversion needs and 16 MiB
# for this shell: the formula, the one trcvert checks itself, is in step 2
# ("--mem") of README.md beside this script.
# Each task ends with the converter's own status, so a task whose conversion
# failed (1) or warned (2) shows as FAILED in squeue, sacct and scontrol,
# and the log's last line says it too. The script's own errors (its usage, a
# task past the end of the list) are status 1.
#
#SBATCH --job-name=trcvert
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output=trcvert-%A_%a.log
set -u

if [ $# -lt 3 ] || [ $# -gt 4 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  echo "Usage: sbatch --array=0-N convert_campaign.sbatch LIST n_traces n_samples [CONVERTER]"
  exit 1
fi
list=$1
n_traces=$2
n_samples=$3
converter=${4:-trcvert}

# The task's line, the last one too when no newline ends it. An empty line
# is passed on as it is: the converter refuses an empty file_path itself.
line=$((SLURM_ARRAY_TASK_ID + 1))
if ! dir=$(LC_ALL=C awk -v n="$line" 'NR == n { print; found = 1; exit }
    END { if (!found) exit 1 }' "$list"); then
  echo "task $SLURM_ARRAY_TASK_ID: $list cannot be read or has no line $line"
  exit 1
fi
echo "task $SLURM_ARRAY_TASK_ID: $dir"
"$converter" "$n_traces" "$n_samples" "$dir"
status=$?
echo "task $SLURM_ARRAY_TASK_ID: exit status $status"
exit "$status"
