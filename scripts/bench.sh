#!/usr/bin/env bash
# Builds the release benchmarks in build/ and runs every one of them, one
# after the other (they measure throughput, so nothing else of ours runs
# beside them). Each bench prints its table; bench_transport and
# bench_pipeline_local also write build/bench/transport.csv and
# build/bench/pipeline_local.csv.
#
# Then the demo (scripts/demo.sh, 1000000 events, about 15 s) with its
# default settings; the rate at which its sink's lines arrived goes to
# build/bench/demo.csv for the target table. DEMO_BENCH=0 leaves it out.
#
# Last comes the cross-node bench (bench/cross_node/cross_node.py): two
# release node processes on loopback against the raw framed-TCP baseline;
# it writes build/bench/cross_node.csv and build/bench/cross_node.png.
# Its last section measures the counter with 1, 2 and 4 slices on one node
# and spread over both (source -> counter -> sink), each rate also as a
# ratio to the 1-slice run.
# Before the scaling section come the overload rows: an unpaced source into
# a sink on the other node (full speed, then 10 times slower) with 1, 2, 4
# and 8 threads, each node's RSS over the run, its growth, the largest queue
# figures the nodes reported and the sink's latency; 5 s per run unless
# CROSS_NODE_ARGS says "--overload-seconds 60". The last table names every
# target of the engine with its measured figure and whether it is met.
# By default the cross-node part is the bounded run that the target table
# needs (a few minutes in all): 100-byte payloads, 1 / 2 / 4 threads,
# sendingBatchSize 1 and 64 KiB, one round each, the latency runs, and the
# overload rows with 1 and 4 threads; BENCH_FULL=1 runs its whole grid
# (every payload size, two rounds, the feature costs, the counter scaling).
# CROSS_NODE=0 leaves it out, CROSS_NODE=raw runs only its raw baseline,
# CROSS_NODE=scaling only the counter scaling (with the raw baseline of its
# payload size), CROSS_NODE=overload only the overload rows, and
# CROSS_NODE_ARGS passes options to it (e.g. "--seconds 5 --threads 2", or
# "--no-scaling").
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${BENCH_JOBS:-$(nproc 2>/dev/null || echo 2)}
mkdir -p build
cmake -S . -B build -G Ninja -DCORVALINTHUS_BUILD_BENCH=ON > build/bench-configure.log 2>&1 \
  || { cat build/bench-configure.log; exit 1; }
ninja -C build -j "$jobs" corvalinthus_bench corvalinthus_bench_cross_node Corvalinthus corvalinthus_examples

shopt -s nullglob
benches=(build/bench/bench_*)
if [ ${#benches[@]} -eq 0 ]; then
  echo "no benchmarks built (is Google Benchmark installed?)" >&2
  exit 1
fi
for bench in "${benches[@]}"; do
  [ -x "$bench" ] || continue
  echo "=== $(basename "$bench")"
  "$bench"
done

rm -f build/bench/demo.csv
if [ "${DEMO_BENCH:-1}" != "0" ]; then
  echo "=== demo"
  if DEMO_BUILD=build DEMO_EVENTS=1000000 bash scripts/demo.sh > build/bench/demo.txt 2>&1; then
    grep -E '^--- (final|sink rate):' build/bench/demo.txt
    rate=$(sed -n 's/^--- sink rate: \([0-9]*\) lines\/s.*/\1/p' build/bench/demo.txt)
    printf 'events,sink_lines_per_s\n1000000,%s\n' "$rate" > build/bench/demo.csv
  else
    echo "the demo failed (build/bench/demo.txt):" >&2
    tail -n 20 build/bench/demo.txt >&2
  fi
fi

cross_node=${CROSS_NODE:-1}
if [ "$cross_node" != "0" ]; then
  echo "=== cross_node"
  extra=()
  if [ "$cross_node" = "raw" ]; then extra+=(--raw-only); fi
  if [ "$cross_node" = "scaling" ]; then extra+=(--scaling-only); fi
  if [ "$cross_node" = "overload" ]; then extra+=(--overload-only); fi
  if [ "${BENCH_FULL:-0}" != "1" ]; then
    extra+=(--payloads 100 --engine-rounds 1 --raw-rounds 2 --no-features --overload-threads 1,4)
    if [ "$cross_node" = "1" ]; then extra+=(--no-scaling); fi
  fi
  # shellcheck disable=SC2086
  python3 bench/cross_node/cross_node.py "${extra[@]}" ${CROSS_NODE_ARGS:-}
fi
