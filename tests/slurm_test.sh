#!/usr/bin/env bash
# examples/slurm/convert_campaign.sbatch on a real one-node Slurm started
# here for the test alone: its own munged, slurmctld and slurmd, config,
# spool, state and logs, on loopback ports chosen free. Converts four
# directories (one name with a space, one whose .bin is a directory and
# cannot be read) and checks every CSV byte for byte, that the bad task is
# FAILED with the read error in its log, and stops every daemon it started.
# Usage: slurm_test.sh path/to/trcvert SOURCE_DIR WORK_PARENT
# Exit status 77 (skipped) where Slurm or munge is not installed.
set -uo pipefail
trcvert=$(realpath "$1")
source=$(realpath "$2")
sbatch_script=$source/examples/slurm/convert_campaign.sbatch
for tool in munged slurmctld slurmd sbatch scontrol sinfo; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
[ "$(id -u)" = 0 ] || { echo "skipped: the test daemons run as root"; exit 77; }

mkdir -p "$3"
work=$(mktemp -d "$(realpath "$3")/slurm-test.XXXXXX")
chmod 755 "$work"
# munged wants a socket directory that every user can traverse, which a
# build tree inside a private directory may not be.
sock_dir=$(mktemp -d /tmp/trcvert-munge.XXXXXX)
chmod 755 "$sock_dir"
sock=$sock_dir/munge.socket
pids=()
stop_daemons() {
  local pid_file pid
  for pid_file in "$work/slurmd.pid" "$work/slurmctld.pid" "$work/munged.pid"; do
    [ -s "$pid_file" ] || continue
    pid=$(cat "$pid_file")
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
    rm -f "$pid_file"
  done
  rm -rf "$sock_dir"
}
trap stop_daemons EXIT
fail() {
  echo "FAIL: $*"
  for log in "$work"/*.log; do echo "--- $log"; tail -n 20 "$log"; done
  exit 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# munge with a key of its own.
dd if=/dev/urandom of="$work/munge.key" bs=1024 count=1 status=none
chmod 400 "$work/munge.key"
munged --key-file="$work/munge.key" --socket="$sock" --pid-file="$work/munged.pid" \
  --log-file="$work/munged.log" --seed-file="$work/munged.seed" ||
  fail "munged did not start"
for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
munge -S "$sock" -n | unmunge -S "$sock" >/dev/null || fail "munge does not work"

host=$(hostname -s)
mem_mib=$(awk '/^MemTotal:/ { print int($2 / 1024 * 0.8) }' /proc/meminfo)
ctld_port=$(free_port)
slurmd_port=$(free_port)
while [ "$slurmd_port" = "$ctld_port" ]; do slurmd_port=$(free_port); done
mkdir -p "$work/state" "$work/spool" "$work/logs"
export SLURM_CONF=$work/slurm.conf
cat >"$SLURM_CONF" <<CONF
ClusterName=trcverttest
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$sock
CredType=cred/munge
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
MpiDefault=none
ReturnToService=2
MinJobAge=600
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) RealMemory=$mem_mib State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
slurmctld -f "$SLURM_CONF" || fail "slurmctld did not start"
slurmd -f "$SLURM_CONF" || fail "slurmd did not start"
for _ in $(seq 150); do
  sinfo -h -o %t 2>/dev/null | grep -q idle && break
  sleep 0.2
done
sinfo -h -o %t | grep -q idle || fail "the node did not come up"

# The campaign: four directories, the third unreadable.
names=("run one" "run-2" "unreadable" "o'brien")
: >"$work/list"
for i in "${!names[@]}"; do
  d=$work/campaign/${names[$i]}
  mkdir -p "$d"
  if [ "${names[$i]}" = unreadable ]; then
    mkdir "$d/sensor_traces_hw_1k.bin"
  else
    head -c $((1000 * 64)) /dev/urandom >"$d/sensor_traces_hw_1k.bin"
    mkdir -p "$work/direct/$i"
    cp "$d/sensor_traces_hw_1k.bin" "$work/direct/$i/"
    "$trcvert" 1000 64 "$work/direct/$i" >/dev/null
  fi
  printf '%s\n' "$d" >>"$work/list"
done

mem=$((1000 * (64 + 48) / 1048576 + 64))M
job=$(sbatch --parsable --array=0-3 --mem="$mem" --output="$work/logs/%A_%a.log" \
  "$sbatch_script" "$work/list" 1000 64 "$trcvert") || fail "sbatch refused the job"
job=${job%%;*}
done_tasks=0
for _ in $(seq 300); do
  states=$(scontrol show job "$job" 2>/dev/null | grep -o 'JobState=[A-Z]*' | sort | uniq -c)
  done_tasks=$(scontrol show job "$job" 2>/dev/null | grep -cE 'JobState=(COMPLETED|FAILED|CANCELLED|TIMEOUT|NODE_FAIL|OUT_OF_MEMORY)')
  [ "$done_tasks" -ge 4 ] && break
  sleep 0.2
done
[ "$done_tasks" -ge 4 ] || fail "the job did not finish within 60 s: $states"

for i in "${!names[@]}"; do
  d=$work/campaign/${names[$i]}
  task=$(scontrol show job "${job}_$i")
  state=$(grep -o 'JobState=[A-Z]*' <<<"$task")
  log=$work/logs/${job}_$i.log
  if [ "${names[$i]}" = unreadable ]; then
    [ "$state" = JobState=FAILED ] || fail "task $i: $state, not FAILED"
    grep -q 'ExitCode=1:0' <<<"$task" || fail "task $i: exit code not 1"
    grep -qF "Error in reading power traces file!" "$log" || fail "task $i: no read error in its log"
    grep -qF "File path: $d/sensor_traces_hw_1k.bin" "$log" || fail "task $i: log names no file"
  else
    [ "$state" = JobState=COMPLETED ] || fail "task $i: $state"
    cmp "$d/sensor_traces_hw_1k.csv" "$work/direct/$i/sensor_traces_hw_1k.csv" ||
      fail "task $i: CSV differs"
  fi
done
echo "slurm: job $job, 3 tasks COMPLETED with exact CSVs, the unreadable one FAILED"
stop_daemons
rm -rf "$work"
