#!/usr/bin/env bash
# The main job: sets up this machine (packages), builds the programs and the
# sample plug-ins, and runs the sample application through the job manager
# on a local cluster (scripts/cluster.sh): a private ZooKeeper server, node1
# hosting the job manager and three workers node2 .. node4, on 127.0.0.1.
# The job (written below, see docs/jobs.md) is a keyed source on node2, a key
# counter with two slices, event logging and checkpoints on node3 and node4,
# and a recording sink on node2. The demo submits it with corvalinthus-job,
# shows the manager's lines, waits until the sink holds the exact count and
# checksum of every key, stops the job and the cluster.
#
# With DEMO_KILL=1 it kills node3 (SIGKILL) once the sink has seen half of
# the events; the manager recovers the lost counter slice on a surviving
# node, and the counts still end exact.
#
# Environment: DEMO_EVENTS (default 200000) events the source emits;
# DEMO_RATE events per second (default 0: as fast as the job takes them);
# DEMO_KEYS (default 100);
# DEMO_KILL=1 the kill above; DEMO_TIMEOUT (default 120) seconds the run may
# take; DEMO_KEEP=1 keeps the run directory (logs) also on success;
# DEMO_BUILD=DIR uses that build as it is (no package installation, no
# build). Exit status 0 when every key ended exact and the job stopped; the
# last lines say so and give the rate at which the sink's lines arrived.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
events=${DEMO_EVENTS:-200000}
rate=${DEMO_RATE:-0}
keys=${DEMO_KEYS:-100}
limit=${DEMO_TIMEOUT:-120}
for value in "$events" "$keys" "$limit"; do
  [[ "$value" =~ ^[1-9][0-9]*$ ]] || { echo "demo: DEMO_EVENTS, DEMO_KEYS and DEMO_TIMEOUT are positive integers" >&2; exit 2; }
done
[[ "$rate" =~ ^(0|[1-9][0-9]*)$ ]] || { echo "demo: DEMO_RATE is 0 (unpaced) or a positive integer" >&2; exit 2; }

if [ -n "${DEMO_BUILD:-}" ]; then
  build=$(cd "$DEMO_BUILD" && pwd)
else
  bash scripts/install-deps.sh
  cmake -S . -B build -G Ninja > /dev/null
  ninja -C build Corvalinthus corvalinthus_examples
  build=$root/build
fi
export CORVALINTHUS_BUILD=$build
job=$build/bin/corvalinthus-job
program=$build/bin/Corvalinthus
[ -x "$program" ] || program=$build/bin/CorvalinthusDebug
echo "--- $program --version"
"$program" --version

run=$(mktemp -d "${TMPDIR:-/tmp}/corvalinthus-demo.XXXXXX")
ok=0
tailer=
cleanup() {
  [ -n "$tailer" ] && kill "$tailer" 2>/dev/null || true
  bash scripts/cluster.sh stop --dir "$run/cluster" > /dev/null 2>&1 || true
  if [ "$ok" = 1 ] && [ "${DEMO_KEEP:-0}" != 1 ]; then
    rm -rf "$run"
  else
    echo "--- logs kept in $run"
  fi
}
trap cleanup EXIT
deadline=$((SECONDS + limit))

bash scripts/cluster.sh start --nodes 3 --dir "$run/cluster" > "$run/cluster.txt"
echo "--- cluster: ZooKeeper and node1 (job manager), node2 .. node4 (workers); the manager says:"
tail -n +1 -f "$run/cluster/node1/stdout.txt" | sed -u 's/^/    /' &
tailer=$!

# Events per generate call: unpaced, 1000 a call and the next call at once;
# paced, one call per millisecond (or per event below 1000 events/s).
if [ "$rate" = 0 ]; then
  batch=1000
  interval=0
else
  batch=$(( rate / 1000 > 0 ? rate / 1000 : 1 ))
  interval=$(( rate / 1000 > 0 ? 1000 : 1000000 / rate ))
fi
cat > "$run/demo.job" <<JOB
# The demo: count events per key, recover a lost counter slice exactly.
job demo
libraries $build/examples
checkpoints $run/checkpoints

operator source KeyedSource
    timerInterval $interval
    logging 1
    inMemoryEventLogging true
    parameters keyCount=$keys,payloadSize=64,count=$events,batch=$batch

operator counter KeyCounter
    slices 2
    routingKeyRangeSize $keys
    stateAccessBuckets 4
    logging 1
    checkPointEpochLength 20000
    parameters checksum=1

operator sink RecordingSink
    timerInterval 50000
    parameters file=$run/sink.txt,mode=values,flushEvery=4096

wire source counter
wire counter sink
place source node2
place sink node2
place counter 0 node3
place counter 1 node4
JOB
echo "--- submitting $run/demo.job"
"$job" --cluster "$run/cluster" submit "$run/demo.job" | sed 's/^/    /'

check() { python3 scripts/check-counts.py "$run/sink.txt" --events "$events" --keys "$keys" "$@"; }
# Lines in the sink file so far: one per counted event (more after a replay).
lines() { wc -l < "$run/sink.txt" 2>/dev/null || echo 0; }

if [ "${DEMO_KILL:-0}" = 1 ]; then
  while [ "$(lines)" -lt $((events / 2)) ]; do
    [ $SECONDS -lt $deadline ] || { echo "demo: the sink did not reach half of the events in time" >&2; exit 1; }
    sleep 0.05
  done
  echo "--- $(date +%T.%3N): SIGKILL to node3 (counter slice 0) with $(lines) of $events events at the sink"
  kill -KILL "$(cat "$run/cluster/node3/pid")"
fi

left=$((deadline - SECONDS))
[ $left -gt 0 ] || left=1
if result=$(check --wait "$left" --rate); then
  sleep 0.5
  echo "--- $("$job" --cluster "$run/cluster" status | head -n 1 | sed 's/^ok: //')"
  "$job" --cluster "$run/cluster" stop > /dev/null
  sleep 0.3
  kill "$tailer" 2>/dev/null || true
  tailer=
  recovered=$(grep -h '^recovered:' "$run/cluster/node1/stdout.txt" || true)
  [ -z "$recovered" ] || echo "--- $recovered"
  echo "--- final: $(head -n 1 <<< "$result")"
  echo "--- $(tail -n 1 <<< "$result")"
  ok=1
  exit 0
fi
kill "$tailer" 2>/dev/null || true
tailer=
echo "demo: $result" >&2
for n in node1 node2 node3 node4; do
  echo "--- $n: last log lines ($run/cluster/$n/node.log)" >&2
  grep -v "Heart beat" "$run/cluster/$n/node.log" 2>/dev/null | tail -n 10 | sed 's/^/    /' >&2 || true
done
exit 1
