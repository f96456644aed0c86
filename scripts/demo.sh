#!/usr/bin/env bash
# The main job: sets up this machine (packages), builds the programs and runs
# a local cluster: a private ZooKeeper server on a free loopback port and two
# node processes on 127.0.0.1 that register with the coordination service and
# connect to each other with the welcome handshake. The demo shows what the
# nodes log, then ends them and the server.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja > /dev/null
ninja -C build Corvalinthus CorvalinthusDebug corvalinthus_examples

echo "--- build/bin/Corvalinthus --version"
build/bin/Corvalinthus --version

run=$root/demo-run
rm -rf "$run"
mkdir -p "$run/zookeeper" "$run/node1" "$run/node2"
zk=$(bash scripts/zk-test-server.sh start "$run/zookeeper")
pids=()
cleanup() {
  for pid in "${pids[@]:-}"; do
    if [ -n "$pid" ]; then
      { kill -9 "$pid" && wait "$pid"; } 2>/dev/null || true
    fi
  done
  bash scripts/zk-test-server.sh stop "$run/zookeeper" || true
}
trap cleanup EXIT
echo "--- ZooKeeper listening on $zk"

free_port() {
  local p
  for p in $(seq 20000 20999); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
}

start_node() {
  local name=$1 port=$2; shift 2
  local dir=$run/$name
  printf 'zookeeperHostsList=%s\nzookeeperNamespace=/corvalinthus-demo\n' "$zk" > "$dir/node.properties"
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

port1=$(free_port)
start_node node1 "$port1" --managerNode node1
wait_for "$run/node1/node.log" "Current/new manager is hosted on node"
port2=$(free_port)
start_node node2 "$port2"
wait_for "$run/node1/node.log" "Registered connection to node node2"
wait_for "$run/node2/node.log" "Registered connection to node node1"

for n in node1 node2; do
  echo "--- $n ($run/$n/node.log)"
  grep -E "NodeName|manager is hosted|Registered connection|read mode" "$run/$n/node.log" | sed 's/^/    /'
done
echo "--- cluster of two nodes formed; stopping the demo"
