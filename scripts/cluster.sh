#!/usr/bin/env bash
# A local cluster on 127.0.0.1 for the job manager: a private ZooKeeper
# server (or an existing ensemble), a first node that hosts the job manager
# (libJobManager.so, its control port in its parameters) and worker nodes.
#
#   cluster.sh start [--nodes N] [--zookeeper HOST:PORT] [--dir DIR]
#                    starts ZooKeeper (unless given), the manager's node
#                    "node1" and N workers node2 .. node(N+1) (default N 3);
#                    writes DIR/cluster.env, which corvalinthus-job reads
#                    (--cluster DIR), and prints it
#   cluster.sh add NAME [--dir DIR]
#                    starts one more worker
#   cluster.sh manager NAME [--dir DIR]
#                    starts a node that takes over as the job manager (after
#                    the manager's node was lost) on the same control port
#   cluster.sh stop [--dir DIR]
#                    ends every node of the cluster and its private ZooKeeper
#
# DIR (default $TMPDIR/corvalinthus-cluster) holds per node a folder with its
# settings, its log (node.log) and the manager's lines (stdout.txt).
# Environment: CORVALINTHUS_BUILD (default build) where the programs and
# plug-ins are; CORVALINTHUS_THREADS (default 2) threads per node;
# CORVALINTHUS_NODE_PROPERTIES more lines for every node.properties (e.g.
# zookeeperTimeout=4000); CORVALINTHUS_MANAGER_PARAMETERS more lines for the
# job manager's parameters (e.g. summaryEvery=0).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

cmd=${1:-}
[ $# -gt 0 ] && shift
name=
case "$cmd" in
add|manager) name=${1:-}; [ $# -gt 0 ] && shift ;;
esac
nodes=3
zookeeper=
dir=${TMPDIR:-/tmp}/corvalinthus-cluster
while [ $# -gt 0 ]; do
  case "$1" in
  --nodes) nodes=$2; shift 2 ;;
  --zookeeper) zookeeper=$2; shift 2 ;;
  --dir) dir=$2; shift 2 ;;
  *) echo "cluster.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
usage="usage: cluster.sh start [--nodes N] [--zookeeper HOST:PORT] [--dir DIR] | add NAME | manager NAME | stop [--dir DIR]"
build=${CORVALINTHUS_BUILD:-$root/build}
case "$build" in /*) ;; *) build=$root/$build ;; esac
record="$build/bin/corvalinthus-record"
program="$build/bin/Corvalinthus"
[ -x "$program" ] || program="$build/bin/CorvalinthusDebug"

valid_name() {
  [[ "$1" =~ ^[A-Za-z0-9_.-]+$ ]] || { echo "cluster.sh: bad node name \"$1\"" >&2; exit 2; }
}

# Sets `port` to a free port below the kernel's ephemeral range (the kernel
# never hands those out to outgoing connections, which a probe cannot see
# and which make a node's bind fail), one that binds now and that this
# script claims with a lock file until it ends: the tests' harness claims
# its ports the same way, so programs starting side by side never pick the
# same one. Called without a subshell, which would drop the claim at once.
claims=${TMPDIR:-/tmp}/corvtest-ports
free_port() {
  local low=20000 high fd attempt
  high=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$high" -gt $((low + 1000)) ] || high=$((low + 12768))
  mkdir -p "$claims" 2>/dev/null || true
  for attempt in $(seq 1 1000); do
    port=$((low + RANDOM % (high - low)))
    exec {fd}<>"$claims/$port" 2>/dev/null || continue
    if flock -n "$fd" && python3 -c 'import socket, sys; socket.socket().bind(("0.0.0.0", int(sys.argv[1])))' \
        "$port" 2>/dev/null; then
      return 0
    fi
    exec {fd}>&-
  done
  echo "cluster.sh: no free port below $high" >&2
  exit 1
}

# Waits until file $1 holds text $2 (up to $3 tenths of a second).
wait_for() {
  local i
  for i in $(seq 1 "${3:-300}"); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "cluster.sh: '$2' did not appear in $1" >&2
  return 1
}

load_env() {
  [ -f "$dir/cluster.env" ] || { echo "cluster.sh: no cluster in $dir" >&2; exit 1; }
  # shellcheck disable=SC1091
  . "$dir/cluster.env"
}

# start_node NAME PORT [node options...]
start_node() {
  local node=$1 port=$2; shift 2
  local nd=$dir/$node
  mkdir -p "$nd"
  printf 'zookeeperHostsList=%s\nzookeeperNamespace=%s\n%s\n' "$CORVALINTHUS_ZOOKEEPER" "$CORVALINTHUS_NAMESPACE" \
    "${CORVALINTHUS_NODE_PROPERTIES:-}" > "$nd/node.properties"
  cat > "$nd/log4cxx.properties" <<LOG
log4j.rootLogger=INFO, F
log4j.appender.F=org.apache.log4j.FileAppender
log4j.appender.F.File=$nd/node.log
log4j.appender.F.layout=org.apache.log4j.PatternLayout
log4j.appender.F.layout.ConversionPattern=%d{HH:mm:ss,SSS} %-5p %c - %m%n
LOG
  (cd "$nd" && exec setsid "$program" "$node" --host 127.0.0.1 --port "$port" \
     --threads "${CORVALINTHUS_THREADS:-2}" "$@" > "$nd/stdout.txt" 2> "$nd/stderr.txt" < /dev/null) &
  echo $! > "$nd/pid"
  echo "$node" >> "$dir/nodes"
}

# The manager's record (library and parameters) for node $1, written before
# it starts.
write_manager_record() {
  local node=$1
  printf 'controlPort=%s\n%s\n' "$CORVALINTHUS_CONTROL_PORT" "${CORVALINTHUS_MANAGER_PARAMETERS:-}" > "$dir/manager-parameters.txt"
  "$record" --zookeeper "$CORVALINTHUS_ZOOKEEPER" set "$CORVALINTHUS_NAMESPACE/nodes/$node" \
    "managerLibrary=$build/examples/libJobManager.so"
  "$record" --zookeeper "$CORVALINTHUS_ZOOKEEPER" set-file "$CORVALINTHUS_NAMESPACE/nodes/$node" \
    managerParameters "$dir/manager-parameters.txt"
}

start_manager() {
  local node=$1
  write_manager_record "$node"
  free_port
  start_node "$node" "$port" --managerNode "$node"
  wait_for "$dir/$node/stdout.txt" "control: listening"
}

case "$cmd" in
start)
  [[ "$nodes" =~ ^[0-9]+$ ]] && [ "$nodes" -ge 1 ] || { echo "cluster.sh: --nodes takes a number from 1" >&2; exit 2; }
  for tool in "$record" "$program" "$build/examples/libJobManager.so"; do
    [ -e "$tool" ] || { echo "cluster.sh: $tool is missing: build first (ninja -C build)" >&2; exit 1; }
  done
  if [ -f "$dir/cluster.env" ]; then
    echo "cluster.sh: $dir already holds a cluster (cluster.sh stop --dir $dir)" >&2
    exit 1
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  : > "$dir/nodes"
  if [ -z "$zookeeper" ]; then
    # Node sessions of the default 10 s: a node frozen for a few seconds
    # keeps its session.
    zookeeper=$(ZK_MAX_SESSION_TIMEOUT=20000 bash scripts/zk-test-server.sh start "$dir/zookeeper")
  fi
  CORVALINTHUS_ZOOKEEPER=$zookeeper
  CORVALINTHUS_NAMESPACE=/corvalinthus-${RANDOM}${RANDOM}-$$
  free_port
  CORVALINTHUS_CONTROL_PORT=$port
  cat > "$dir/cluster.env" <<ENV
CORVALINTHUS_ZOOKEEPER=$CORVALINTHUS_ZOOKEEPER
CORVALINTHUS_NAMESPACE=$CORVALINTHUS_NAMESPACE
CORVALINTHUS_CONTROL_PORT=$CORVALINTHUS_CONTROL_PORT
CORVALINTHUS_BUILD=$build
ENV
  start_manager node1
  for i in $(seq 2 $((nodes + 1))); do
    free_port
    start_node "node$i" "$port"
  done
  for i in $(seq 2 $((nodes + 1))); do
    wait_for "$dir/node$i/node.log" "ready to accept connections"
  done
  cat "$dir/cluster.env"
  ;;
add|manager)
  [ -n "$name" ] || { echo "$usage" >&2; exit 2; }
  valid_name "$name"
  load_env
  [ ! -e "$dir/$name/pid" ] || { echo "cluster.sh: node $name was started before" >&2; exit 1; }
  if [ "$cmd" = manager ]; then
    start_manager "$name"
  else
    free_port
    start_node "$name" "$port"
    wait_for "$dir/$name/node.log" "ready to accept connections"
  fi
  echo "$name started"
  ;;
stop)
  load_env
  for node in $(cat "$dir/nodes" 2>/dev/null); do
    pid=$(cat "$dir/$node/pid" 2>/dev/null || true)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -CONT "$pid" 2>/dev/null || true
      kill -TERM "$pid" 2>/dev/null || true
    fi
  done
  for node in $(cat "$dir/nodes" 2>/dev/null); do
    pid=$(cat "$dir/$node/pid" 2>/dev/null || true)
    [ -n "$pid" ] || continue
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [ -d "$dir/zookeeper" ]; then bash scripts/zk-test-server.sh stop "$dir/zookeeper" || true; fi
  rm -f "$dir/cluster.env"
  echo "cluster in $dir stopped"
  ;;
*)
  echo "$usage" >&2
  exit 2
  ;;
esac
