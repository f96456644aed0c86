#!/usr/bin/env bash
# The main job: sets up this machine (packages), builds the programs and the
# sample plug-ins, and runs the sample application on a local cluster: a
# private ZooKeeper server on a free loopback port and two node processes on
# 127.0.0.1. The first node hosts the sample manager (libSampleManager.so),
# which deploys a keyed source, a key counter with one slice on each node and
# a recording sink, prints a cluster summary per performance report, and
# once the sink has seen DEMO_EVENTS events tears the pipeline down, prints
# the final counts and shuts both nodes down. The demo shows the manager's
# lines as they come, waits for both nodes to exit and cleans up.
#
# Environment: DEMO_EVENTS (default 200000) events the sink must see;
# DEMO_TIMEOUT (default 120) seconds the cluster may take before the demo
# gives up; DEMO_KEEP=1 keeps the run directory (logs) also on success.
# Every run uses its own directory and coordination namespace, so runs leave
# nothing behind for the next one. Exit status 0 when both nodes ended with 0
# and the manager printed its final counts.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
events=${DEMO_EVENTS:-200000}
limit=${DEMO_TIMEOUT:-120}

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja > /dev/null
ninja -C build Corvalinthus corvalinthus_examples

echo "--- build/bin/Corvalinthus --version"
build/bin/Corvalinthus --version

run=$(mktemp -d "${TMPDIR:-/tmp}/corvalinthus-demo.XXXXXX")
ns=/corvalinthus-demo-${run##*.}-$$
mkdir -p "$run/zookeeper" "$run/node1" "$run/node2"
pids=()
ok=0
cleanup() {
  for pid in "${pids[@]:-}"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      { kill -9 "$pid" && wait "$pid"; } 2>/dev/null || true
    fi
  done
  bash scripts/zk-test-server.sh stop "$run/zookeeper" || true
  if [ "$ok" = 1 ] && [ "${DEMO_KEEP:-0}" != 1 ]; then
    rm -rf "$run"
  else
    echo "--- logs kept in $run"
  fi
}
trap cleanup EXIT
zk=$(bash scripts/zk-test-server.sh start "$run/zookeeper")
echo "--- ZooKeeper listening on $zk, namespace $ns"

# The first port from $1 on that nothing on 127.0.0.1 answers.
free_port() {
  local p
  for p in $(seq "$1" 20999); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
}

# The manager's parameters go into node1's configuration record before
# node1 starts (Base64 without its trailing "="); node1 adds its own
# settings to the record when it registers.
parameters=$(printf 'node1=node1\nnode2=node2\nevents=%s\npayloadSize=64\nkeyCount=100\n' "$events" |
  base64 -w0 | tr -d '=')
printf 'create %s\ncreate %s/nodes\ncreate %s/nodes/node1 managerParameters=%s\n' "$ns" "$ns" "$ns" "$parameters" |
  java -cp "/usr/share/java/zookeeper.jar:/usr/share/java/*" org.apache.zookeeper.ZooKeeperMain -server "$zk" \
    > "$run/zookeeper/records.log" 2>&1
grep -q "Created $ns/nodes/node1" "$run/zookeeper/records.log" ||
  { echo "demo: could not write node1's record (see $run/zookeeper/records.log)" >&2; exit 1; }

start_node() {
  local name=$1 port=$2; shift 2
  local dir=$run/$name
  printf 'zookeeperHostsList=%s\nzookeeperNamespace=%s\n' "$zk" "$ns" > "$dir/node.properties"
  cat > "$dir/log4cxx.properties" <<LOG
log4j.rootLogger=INFO, F
log4j.appender.F=org.apache.log4j.FileAppender
log4j.appender.F.File=$dir/node.log
log4j.appender.F.layout=org.apache.log4j.PatternLayout
log4j.appender.F.layout.ConversionPattern=%d{HH:mm:ss,SSS} %-5p %c - %m%n
LOG
  (cd "$dir" && exec "$root/build/bin/Corvalinthus" "$name" --host 127.0.0.1 --port "$port" --threads 2 "$@" \
     > "$dir/stdout.txt" 2> "$dir/stderr.txt") &
  pids+=($!)
}

wait_for() {
  local file=$1 text=$2
  for _ in $(seq 1 150); do
    grep -q "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: '$text' did not appear in $file" >&2
  return 1
}

port1=$(free_port 20000)
port2=$(free_port $((port1 + 1)))
start_node node1 "$port1" --managerNode node1 --managerLibrary "$root/build/examples/libSampleManager.so"
wait_for "$run/node1/node.log" "Current/new manager is hosted on node"
start_node node2 "$port2"
echo "--- node1 (127.0.0.1:$port1, manager) and node2 (127.0.0.1:$port2) started; the manager says:"

# The manager's lines until node1 ends (or the time limit passes).
timeout "$limit" tail -n +1 -f --pid="${pids[0]}" "$run/node1/stdout.txt" | sed 's/^/    /' || true

# Both nodes end once the manager has shut the cluster down.
status=()
for i in 0 1; do
  pid=${pids[$i]}
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    status+=("still running")
  else
    code=0
    wait "$pid" || code=$?
    status+=("exit $code")
  fi
done
echo "--- node1: ${status[0]}, node2: ${status[1]}"

final=$(grep '^final:' "$run/node1/stdout.txt" || true)
if [ -n "$final" ] && [ "${status[0]}" = "exit 0" ] && [ "${status[1]}" = "exit 0" ]; then
  echo "--- $final"
  ok=1
  exit 0
fi
echo "demo: the cluster did not finish the sample run (no final counts or a node did not exit 0)" >&2
for n in node1 node2; do
  echo "--- $n: last log lines ($run/$n/node.log)" >&2
  grep -v "Heart beat" "$run/$n/node.log" 2>/dev/null | tail -n 15 | sed 's/^/    /' >&2 || true
  tail -n 5 "$run/$n/stderr.txt" 2>/dev/null | sed 's/^/    /' >&2 || true
done
exit 1
