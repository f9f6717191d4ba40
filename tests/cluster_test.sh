#!/usr/bin/env bash
# The cluster recipe for real: a one-node Slurm cluster (slurmctld and slurmd on localhost, munge
# for its authentication, configuration and state in a temporary folder) runs
# docs/cluster/convert-library.sbatch over a generated library with one damaged file and one with
# trailing data, then the checks. Every daemon it started is stopped and its state removed.
# Run by scripts/test --cluster.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
mc=$src/build/bin/mediaconv
state=$(mktemp -d)
pids=()
stop() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  if [ -n "${KEEP_STATE:-}" ]; then echo "cluster: state kept in $state"; else rm -rf "$state"; fi
}
trap stop EXIT
fail() { echo "cluster: $*" >&2; exit 1; }

# ---- The cluster
mkdir -p "$state"/{ctld,spool,log,run}
/usr/sbin/mungekey --create --keyfile="$state/munge.key" >/dev/null 2>&1 ||
  dd if=/dev/urandom of="$state/munge.key" bs=1024 count=1 status=none
chmod 400 "$state/munge.key"
/usr/sbin/munged --force --foreground --key-file="$state/munge.key" --socket="$state/munge.sock" \
  --pid-file="$state/run/munged.pid" --log-file="$state/log/munged.log" --seed-file="$state/munge.seed" \
  >"$state/log/munged.out" 2>&1 &
pids+=($!)
port=$((20000 + RANDOM % 20000))
cat > "$state/slurm.conf" <<CONF
ClusterName=mediaconv-test
SlurmctldHost=localhost
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$state/munge.sock
CredType=cred/munge
SlurmctldPort=$port
SlurmdPort=$((port + 1))
StateSaveLocation=$state/ctld
SlurmdSpoolDir=$state/spool
SlurmctldPidFile=$state/run/slurmctld.pid
SlurmdPidFile=$state/run/slurmd.pid
SlurmctldLogFile=$state/log/slurmctld.log
SlurmdLogFile=$state/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SwitchType=switch/none
MpiDefault=none
ReturnToService=2
NodeName=localhost NodeHostname=$(hostname -s) NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$state/slurm.conf
for _ in $(seq 50); do [ -S "$state/munge.sock" ] && break; sleep 0.1; done
/usr/sbin/slurmctld -D -c >"$state/log/slurmctld.out" 2>&1 &
pids+=($!)
/usr/sbin/slurmd -D -N localhost >"$state/log/slurmd.out" 2>&1 &
pids+=($!)
up=0
for _ in $(seq 100); do
  if sinfo -h -o '%T' 2>/dev/null | grep -qE '^(idle|mixed|allocated)'; then up=1; break; fi
  sleep 0.2
done
[ "$up" = 1 ] || { tail -20 "$state"/log/*.log >&2 || true; fail "the cluster did not start"; }
echo "cluster: slurmctld and slurmd up on port $port"

# ---- The library: nested folders, names with spaces, one damaged file, one with trailing data
lib=$state/lib out=$state/out reports=$state/reports
mkdir -p "$lib"
for i in $(seq 1 30); do
  d="$lib/artist $((i % 4))/album $((i % 3))"
  mkdir -p "$d"
  sox -n -r 44100 -c 2 -b 16 "$state/t.wav" synth 1 sine $((200 + i * 7)) 2>/dev/null
  flac -s -f -o "$d/track $i.flac" "$state/t.wav"
done
damaged="$lib/artist 3/album 1/track 7.flac"
python3 -c "import sys; b = bytearray(open(sys.argv[1], 'rb').read()); b[len(b) * 2 // 3] ^= 0xFF; open(sys.argv[1], 'wb').write(b)" "$damaged"
trailing="$lib/artist 2/album 2/track 2.flac"
head -c 5000 /dev/urandom >> "$trailing"

submit() { # extra sbatch arguments; waits for the job to end
  local id
  id=$(sbatch --parsable --cpus-per-task=1 --output="$state/log/task-%a.log" \
       --export=ALL,LIB="$lib",OUT="$out",REPORTS="$reports",MEDIACONV="$mc" "$@" docs/cluster/convert-library.sbatch)
  for _ in $(seq 600); do
    [ -z "$(squeue -h -j "$id" 2>/dev/null)" ] && return 0
    sleep 0.2
  done
  fail "job $id did not end"
}
# A task run again appends to its report: a report's account is its last run, as docs/cluster.md
# merges them.
last_run() { jq -c -s '(to_entries | map(select(.value.summary)) | map(.key)) as $s
                       | if ($s | length) > 1 then .[$s[-2] + 1:] else . end | .[] | select(.input)' "$1"; }
records() { for r in "$reports"/*.jsonl; do last_run "$r"; done; }

# ---- The whole array
submit
[ "$(ls "$reports"/*.jsonl | wc -l)" = 16 ] || fail "not one report a shard"
[ "$(records | wc -l)" = 30 ] || fail "the reports do not cover the library once"
[ "$(records | jq -r .input | sort -u | wc -l)" = 30 ] || fail "a file was converted twice"
records | jq -s -e --arg f "$damaged" 'map(select(.input == $f)) | length == 1 and (.[0] | .status == "failed" and
  .error.class == "decode" and (.error.sample | type) == "number" and (.error.seconds | type) == "number")' >/dev/null ||
  fail "the damaged file is not failed with its location"
records | jq -s -e --arg f "$trailing" 'map(select(.input == $f)) | length == 1 and .[0].status == "ok" and
  .[0].trailing_bytes == 5000' >/dev/null ||
  fail "the trailing data is not counted"
[ "$(records | jq -r 'select(.status == "ok") | .input' | wc -l)" = 29 ] || fail "not every good file converted"
while read -r f; do
  rel=${f#"$lib"/}
  wav="$out/${rel%.flac}.wav"
  "$mc" convert -q "$f" -o "$state/local.wav" -f
  cmp -s "$wav" "$state/local.wav" || fail "$wav differs from a local conversion"
done < <(records | jq -r 'select(.status == "ok") | .input')
echo "cluster: 29 files converted once, equal to local conversions; the damaged one failed where it is"

# ---- One task again: only its shard is redone
shard=
for k in $(seq 0 15); do
  if last_run "$reports/$k.jsonl" | jq -e -s 'map(select(.status == "ok")) | length > 1' >/dev/null; then shard=$k; break; fi
done
[ -n "$shard" ] || fail "no shard holds two good files"
shard_files=$(last_run "$reports/$shard.jsonl" | jq -r 'select(.status == "ok") | .input')
while read -r f; do rel=${f#"$lib"/}; rm "$out/${rel%.flac}.wav"; done <<<"$shard_files"
touch -d '2000-01-01' "$out" && find "$out" -name '*.wav' -exec touch -d '2000-01-01' {} +
submit --array="$shard"
[ "$(last_run "$reports/$shard.jsonl" | jq -r 'select(.status == "ok") | .input' | sort)" = "$(sort <<<"$shard_files")" ] ||
  fail "task $shard did not redo its shard"
[ "$(find "$out" -name '*.wav' -newer "$out" | wc -l)" = "$(wc -l <<<"$shard_files")" ] || fail "task $shard wrote outside its shard"
echo "cluster: a resubmitted task redid only its shard"

# ---- The whole array again: everything complete is skipped
submit
[ "$(records | jq -r 'select(.status == "skipped") | .input' | wc -l)" = 29 ] || fail "a re-run did not skip what is complete"
[ "$(records | jq -r 'select(.status == "ok") | .input' | wc -l)" = 0 ] || fail "a re-run converted again"
echo "cluster: a re-run skipped everything complete"
echo "cluster: all checks passed"
