#!/usr/bin/env bash
# examples/slurm/convert_campaign.sbatch on a real one-node Slurm started
# here for the test alone: its own munged, slurmctld and slurmd, config,
# spool, state and logs, on loopback ports chosen free. Converts a list of
# directories with each kind of task outcome (exact, a read error, a short
# and a long file under the script's default --strict, a missing directory,
# an empty line, a last line without a newline, a task past the list's end)
# and checks each task's state, exit code, log and CSV, and the guide's list
# of what is left to convert; the same list under --check where the
# converter has it (nothing may change); then the short and the long file
# under --no-strict, the arguments a converter is given, and a converter
# named with its options in one word. Stops every daemon it started.
# Usage: slurm_test.sh path/to/trcvert SOURCE_DIR WORK_PARENT
# Exit status 77 (skipped) where Slurm or munge is not installed.
set -uo pipefail
for tool in munged slurmctld slurmd sbatch scontrol sinfo; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
[ "$(id -u)" = 0 ] || { echo "skipped: the test daemons run as root"; exit 77; }
trcvert=$(realpath "$1")
source=$(realpath "$2")
sbatch_script=$source/examples/slurm/convert_campaign.sbatch

# The daemons' own files, their sockets among them (munged's, and slurmd's
# one a job step in its spool), go in a short directory: a Unix socket's
# path holds at most 107 bytes, and a build tree may be deeper than that.
# munged wants every directory above its socket traversable by all.
daemons=$(mktemp -d /tmp/trcvert-slurm.XXXXXX)
chmod 755 "$daemons"
sock=$daemons/munge.socket
# The campaign lies at least 100 characters deep, however deep the build
# tree is, so that nothing here comes to rely on a short path.
mkdir -p "$3"
base=$(mktemp -d "$(realpath "$3")/slurm-test.XXXXXX")
pad=$((100 - ${#base}))
[ "$pad" -ge 1 ] || pad=1
work=$base/$(printf 'd%.0s' $(seq "$pad"))
mkdir -p "$work/logs"

# Ends the daemons of the pid files given, all at once (each takes a second
# or two to end), killing any still there after 5 s.
stop_pids() {
  local pid_file pids=()
  for pid_file in "$@"; do
    [ -s "$pid_file" ] && pids+=("$(cat "$pid_file")")
  done
  [ "${#pids[@]}" -gt 0 ] || return 0
  kill "${pids[@]}" 2>/dev/null
  # kill -0 succeeds while any of them is left.
  for _ in $(seq 50); do kill -0 "${pids[@]}" 2>/dev/null || break; sleep 0.1; done
  kill -9 "${pids[@]}" 2>/dev/null
  rm -f "$@"
}
# Slurm's daemons together, then munged, which they use until they end.
stop_daemons() {
  stop_pids "$daemons/slurmd.pid" "$daemons/slurmctld.pid"
  stop_pids "$daemons/munged.pid"
  rm -rf "$daemons"
}
trap stop_daemons EXIT
fail() {
  echo "FAIL: $*"
  for log in "$daemons"/*.log "$work"/logs/*.log; do
    [ -f "$log" ] || continue
    echo "--- $log"
    tail -n 20 "$log"
  done
  exit 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# munge with a key of its own.
dd if=/dev/urandom of="$daemons/munge.key" bs=1024 count=1 status=none
chmod 400 "$daemons/munge.key"
munged --key-file="$daemons/munge.key" --socket="$sock" --pid-file="$daemons/munged.pid" \
  --log-file="$daemons/munged.log" --seed-file="$daemons/munged.seed" ||
  fail "munged did not start"
for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
munge -S "$sock" -n | unmunge -S "$sock" >/dev/null || fail "munge does not work"

host=$(hostname -s)
mem_mib=$(awk '/^MemTotal:/ { print int($2 / 1024 * 0.8) }' /proc/meminfo)
ctld_port=$(free_port)
slurmd_port=$(free_port)
while [ "$slurmd_port" = "$ctld_port" ]; do slurmd_port=$(free_port); done
mkdir -p "$daemons/state" "$daemons/spool"
export SLURM_CONF=$daemons/slurm.conf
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
StateSaveLocation=$daemons/state
SlurmdSpoolDir=$daemons/spool
SlurmctldPidFile=$daemons/slurmctld.pid
SlurmdPidFile=$daemons/slurmd.pid
SlurmctldLogFile=$daemons/slurmctld.log
SlurmdLogFile=$daemons/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
# Jobs are scheduled as they come, not up to 3 s later in a batch.
SchedulerParameters=batch_sched_delay=0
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

# The campaign: one line a task, what the task's converter must end with,
# and the first line of what it prints. The last line of the list has no
# newline; one task more than the list has lines asks for a line past its
# end. The short and the long file hold a CSV from before, which --strict
# must leave as it is.
n_traces=1000
n_samples=64
names=("run one" "o'brien" "unreadable" "short" "long" "missing" "" "last, no newline")
statuses=(0 0 1 1 1 1 1 0)
messages=(
  ""
  ""
  "Error in opening power traces file!"
  "Error: power traces file is shorter than expected!"
  "Error: power traces file is longer than expected!"
  "Error in opening power traces file!"
  "Error in the arguments: file_path is empty."
  ""
)
old_csv="0,1,2
"
# Writes a trace set of $2 random bytes into $1, and beside it in $1.direct
# the CSV that trcvert makes of it without --strict.
make_trace_set() {
  mkdir -p "$1" "$1.direct"
  head -c "$2" /dev/urandom >"$1/sensor_traces_hw_1k.bin"
  cp "$1/sensor_traces_hw_1k.bin" "$1.direct/"
  "$trcvert" "$n_traces" "$n_samples" "$1.direct" >/dev/null
  rm "$1.direct/sensor_traces_hw_1k.bin"
}
exact=$((n_traces * n_samples))
: >"$work/list"
for i in "${!names[@]}"; do
  d=$work/campaign/${names[$i]}
  [ -n "${names[$i]}" ] || d=
  case ${names[$i]} in
    "" | missing) ;;
    unreadable) mkdir -p "$d/sensor_traces_hw_1k.bin" ;;
    short | long)
      size=$((exact - 1000))
      [ "${names[$i]}" = short ] || size=$((exact + n_samples))
      make_trace_set "$d" "$size"
      printf '%s' "$old_csv" >"$d/sensor_traces_hw_1k.csv"
      ;;
    *) make_trace_set "$d" "$exact" ;;
  esac
  if [ "$i" -lt $((${#names[@]} - 1)) ]; then
    printf '%s\n' "$d" >>"$work/list"
  else
    printf '%s' "$d" >>"$work/list"
  fi
done
past_end=${#names[@]}
tasks=$((past_end + 1))

mem=$((n_traces * (n_samples + 40) * 101 / 100 / 1048576 + 15 + 16))M
# Submits the script as an array of $1 tasks, the rest being the script's
# arguments, sets job to its id and waits until every task has ended.
submit() {
  local count=$1 finished=0 states=
  shift
  job=$(sbatch --parsable --array=0-$((count - 1)) --mem="$mem" \
    --output="$work/logs/%A_%a.log" "$sbatch_script" "$@") || fail "sbatch refused the job"
  job=${job%%;*}
  for _ in $(seq 300); do
    states=$(scontrol show job "$job" 2>/dev/null | grep -o 'JobState=[A-Z_]*' | sort | uniq -c)
    finished=$(scontrol show job "$job" 2>/dev/null |
      grep -cE 'JobState=(COMPLETED|FAILED|CANCELLED|TIMEOUT|NODE_FAIL|OUT_OF_MEMORY)')
    [ "$finished" -ge "$count" ] && return
    # A task that could not be launched is requeued and held: that ends the
    # wait at once.
    scontrol show job "$job" 2>/dev/null | grep -q 'Reason=launch' &&
      fail "a task could not be launched"
    sleep 0.2
  done
  fail "job $job did not finish within 60 s: $states"
}
submit "$tasks" "$work/list" "$n_traces" "$n_samples" "$trcvert"

# Exit code and state of task $1, and its log's first converter line and
# last line.
check_task() {
  local i=$1 status=$2 message=$3 task log state
  task=$(scontrol show job "${job}_$i")
  log=$work/logs/${job}_$i.log
  state=COMPLETED
  [ "$status" = 0 ] || state=FAILED
  grep -q "JobState=$state " <<<"$task" ||
    fail "task $i: $(grep -o 'JobState=[A-Z_]*' <<<"$task"), not $state"
  grep -q "ExitCode=$status:0" <<<"$task" ||
    fail "task $i: $(grep -o 'ExitCode=[0-9:]*' <<<"$task"), not $status:0"
  if [ -n "$message" ]; then
    [ "$(sed -n 2p "$log")" = "$message" ] || fail "task $i: log does not say \"$message\""
  fi
}

for i in "${!names[@]}"; do
  d=$work/campaign/${names[$i]}
  check_task "$i" "${statuses[$i]}" "${messages[$i]}"
  log=$work/logs/${job}_$i.log
  [ "$(tail -n 1 "$log")" = "task $i: exit status ${statuses[$i]}" ] ||
    fail "task $i: the log does not end with its status"
  case ${names[$i]} in
    unreadable | missing)
      [ "${names[$i]}" != unreadable ] || grep -qxF "Cause: Is a directory" "$log" ||
        fail "task $i: log gives no cause"
      grep -qxF "File path: $d/sensor_traces_hw_1k.bin" "$log" || fail "task $i: log names no file"
      [ ! -e "$d/sensor_traces_hw_1k.csv" ] || fail "task $i: a CSV was made"
      ;;
    short | long)
      printf '%s' "$old_csv" | cmp -s - "$d/sensor_traces_hw_1k.csv" ||
        fail "task $i: the CSV from before was replaced"
      [ "$(ls -A "$d")" = sensor_traces_hw_1k.bin$'\n'sensor_traces_hw_1k.csv ] ||
        fail "task $i: left $(ls -A "$d")"
      ;;
    "") ;;
    *)
      cmp "$d/sensor_traces_hw_1k.csv" "$d.direct/sensor_traces_hw_1k.csv" ||
        fail "task $i: CSV differs"
      ;;
  esac
done
check_task "$past_end" 1 ""
grep -qF "has no line $tasks" "$work/logs/${job}_$past_end.log" ||
  fail "task $past_end: the log does not say the list has no line $tasks"

# The guide's way to find the failed tasks from their logs alone.
want_failed=
for i in "${!names[@]}"; do
  [ "${statuses[$i]}" = 0 ] || want_failed+="$work/logs/${job}_$i.log "
done
want_failed+="$work/logs/${job}_$past_end.log "
failed=$(grep -L 'exit status 0$' "$work/logs/${job}"_*.log | sort -V | tr '\n' ' ')
[ "$failed" = "$want_failed" ] || fail "the logs of the failed tasks: $failed, not $want_failed"

# The guide's line that lists the directories not converted as task ids,
# run on list $1: it must print $2.
guide=$source/examples/slurm/README.md
todo_code=$(awk '/^<!-- snippet: unconverted sh -->$/ { getline; found = 1; next }
                 found && /^```$/ { exit }
                 found' "$guide")
[[ $todo_code == list=* ]] || fail "no unconverted snippet starting with list= in $guide"
check_unconverted() {
  local todo
  todo=$(bash -eu -c "list=\"$1\" n_traces=$n_traces n_samples=$n_samples
$(tail -n +2 <<<"$todo_code")") || fail "the unconverted snippet failed"
  [ "$todo" = "$2" ] || fail "the unconverted snippet printed \"$todo\" for $1, not $2"
}
# The read error, the short and the long file (each beside a CSV from
# before), the missing directory and the empty line.
check_unconverted "$work/list" 2,3,4,5,6

# The guide's check of the whole tree before converting, where the
# converter has --check: every task ends as its conversion did, and nothing
# in the campaign changes, not a CSV, not a directory's time.
tree_state() {
  find "$work/campaign" -printf '%p %y %s %T@\n' | sort
  find "$work/campaign" -type f -exec cksum {} + | sort
}
if "$trcvert" --help | grep -q -- '^  --check'; then
  before=$(tree_state)
  submit "$tasks" "$work/list" "$n_traces" "$n_samples" "$trcvert" --check
  for i in "${!names[@]}"; do
    check_task "$i" "${statuses[$i]}" "${messages[$i]}"
  done
  check_task "$past_end" 1 ""
  [ "$(tree_state)" = "$before" ] || fail "--check changed the campaign"
fi

# Under --no-strict the short and the long file are converted as far as
# the counts go, with the warning, each CSV as trcvert makes it; the guide's
# list still names both.
lenient=(short long)
warnings=("Warning: power traces file is shorter than expected!"
  "Warning: power traces file is longer than expected!")
: >"$work/lenient.list"
for i in "${!lenient[@]}"; do
  printf '%s\n' "$work/campaign/${lenient[$i]}" >>"$work/lenient.list"
done
submit "${#lenient[@]}" --no-strict "$work/lenient.list" "$n_traces" "$n_samples" "$trcvert"
for i in "${!lenient[@]}"; do
  d=$work/campaign/${lenient[$i]}
  check_task "$i" 2 "${warnings[$i]}"
  cmp "$d/sensor_traces_hw_1k.csv" "$d.direct/sensor_traces_hw_1k.csv" ||
    fail "--no-strict task $i: CSV differs"
done
check_unconverted "$work/lenient.list" 0,1

# The arguments a converter gets, from a converter whose path holds a space
# and a quote and which prints them: --strict first, then the counts, the
# directory and the arguments after the converter, each exactly as given.
recorder="$work/bin dir/it's a converter"
mkdir -p "${recorder%/*}"
cat >"$recorder" <<'SCRIPT'
#!/bin/sh
for a; do printf 'argument <%s>\n' "$a"; done
SCRIPT
chmod +x "$recorder"
printf '%s\n' "$work/campaign/run one" >"$work/one.list"
submit 1 "$work/one.list" "$n_traces" "$n_samples" "$recorder" --check "--a b" "*" ""
check_task 0 0 "argument <--strict>"
want=("task 0: $work/campaign/run one" "argument <--strict>" "argument <$n_traces>"
  "argument <$n_samples>" "argument <$work/campaign/run one>" "argument <--check>"
  "argument <--a b>" "argument <*>" "argument <>" "task 0: exit status 0")
[ "$(cat "$work/logs/${job}_0.log")" = "$(printf '%s\n' "${want[@]}")" ] ||
  fail "the converter was given: $(cat "$work/logs/${job}_0.log")"

# A converter named with its options in one word is no program: the task
# says so and fails, without running anything.
submit 1 "$work/one.list" "$n_traces" "$n_samples" "$trcvert --strict"
check_task 0 1 "task 0: no converter \"$trcvert --strict\" on this node (not on PATH, not a file); options go after the converter, each an argument of its own"

echo "slurm: the jobs up to $job from $work (${#work} characters): ${#names[@]} lines and one past the end under --strict, ${#lenient[@]} under --no-strict, the arguments a converter is given: each task's state, status, log and CSV as expected"
stop_daemons
rm -rf "$base"
