#!/usr/bin/env bash
# Starts and stops a private ZooKeeper server for tests and the demo.
#
#   zk-test-server.sh start DIR [ADDR]
#                                 starts a server whose data, config, log and
#                                 PID live in DIR; prints "ADDR:PORT" and
#                                 writes it to DIR/address
#   zk-test-server.sh stop DIR    stops the server started in DIR (by its PID)
#
# The server listens on a free port of ADDR only (default 127.0.0.1; a test
# that runs nodes in network namespaces gives its own bridge address), with
# the admin server off and only the ruok/srvr four-letter words enabled. It
# never touches a system-wide ZooKeeper service or port 2181. Sessions last
# at most 20 ticks of 200 ms (4 s) unless ZK_MAX_SESSION_TIMEOUT (ms) allows
# longer ones.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
addr=${3:-127.0.0.1}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start DIR [ADDR] | stop DIR" >&2
  exit 2
fi

free_port() {
  python3 - "$addr" <<'PY' 2>/dev/null || echo $(( 30000 + RANDOM % 20000 ))
import socket, sys
s = socket.socket()
s.bind((sys.argv[1], 0))
print(s.getsockname()[1])
s.close()
PY
}

case "$cmd" in
start)
  mkdir -p "$dir/data"
  dir=$(cd "$dir" && pwd)
  if [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
    cat "$dir/address"
    exit 0
  fi
  jar=/usr/share/java/zookeeper.jar
  if [ ! -f "$jar" ]; then
    echo "zk-test-server: $jar not found (run scripts/install-deps.sh)" >&2
    exit 1
  fi
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    cat > "$dir/zoo.cfg" <<CFG
tickTime=200
initLimit=5
syncLimit=2
dataDir=$dir/data
clientPort=$port
clientPortAddress=$addr
maxClientCnxns=0
admin.enableServer=false
4lw.commands.whitelist=ruok,srvr
CFG
    if [ -n "${ZK_MAX_SESSION_TIMEOUT:-}" ]; then
      [[ "$ZK_MAX_SESSION_TIMEOUT" =~ ^[1-9][0-9]*$ ]] || { echo "zk-test-server: ZK_MAX_SESSION_TIMEOUT is a number of ms" >&2; exit 2; }
      echo "maxSessionTimeout=$ZK_MAX_SESSION_TIMEOUT" >> "$dir/zoo.cfg"
    fi
    cat > "$dir/log4j.properties" <<'LOG'
log4j.rootLogger=WARN, F
log4j.appender.F=org.apache.log4j.FileAppender
log4j.appender.F.File=${zookeeper.log.file}
log4j.appender.F.layout=org.apache.log4j.PatternLayout
log4j.appender.F.layout.ConversionPattern=%d %p %c{1} %m%n
LOG
    java -Xmx256m -Dzookeeper.log.dir="$dir" -Dzookeeper.log.file="$dir/server.log" \
      -Dlog4j.configuration="file:$dir/log4j.properties" \
      -Dzookeeper.jmx.log4j.disable=true \
      -cp "$dir:$jar:/usr/share/java/*" \
      org.apache.zookeeper.server.ZooKeeperServerMain "$dir/zoo.cfg" \
      > "$dir/stdout.log" 2>&1 < /dev/null &
    echo $! > "$dir/pid"
    for _ in $(seq 1 150); do
      if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then break; fi
      if answer=$( (exec 3<>"/dev/tcp/$addr/$port" && printf 'ruok' >&3 && timeout 2 cat <&3) 2>/dev/null ) \
         && [ "$answer" = "imok" ]; then
        echo "$addr:$port" > "$dir/address"
        echo "$addr:$port"
        exit 0
      fi
      sleep 0.1
    done
    kill "$(cat "$dir/pid")" 2>/dev/null || true
    rm -f "$dir/pid"
  done
  echo "zk-test-server: server did not come up; see $dir/stdout.log" >&2
  exit 1
  ;;
stop)
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/pid" "$dir/address"
  fi
  ;;
*)
  echo "usage: $0 start DIR [ADDR] | stop DIR" >&2
  exit 2
  ;;
esac
