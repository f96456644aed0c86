#!/usr/bin/env bash
# Builds every libFuzzer target (clang, ASan+UBSan) in build-fuzz and runs
# each one for FUZZ_SECONDS seconds (default 60), FUZZ_JOBS targets at a time
# (default: the number of cores). Seeds come from fuzz/corpus/<Name> when
# that directory exists; new inputs go to build-fuzz/corpus/<Name>, and a
# crashing, leaking or hanging (20 s per input) input to build-fuzz/artifacts/.
# Leaks are checked after every input. Exits non-zero when the build fails or
# any target reports a crash, a leak, a hang or a sanitizer error.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build-fuzz
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}

generator=()
if command -v ninja > /dev/null; then generator=(-G Ninja); fi
CC=clang CXX=clang++ cmake -S . -B "$build" "${generator[@]}" \
  -DCORVALINTHUS_BUILD_FUZZ=ON -DCORVALINTHUS_BUILD_TESTS=OFF -DCORVALINTHUS_BUILD_BENCH=OFF \
  > "$build-configure.log" 2>&1 || { cat "$build-configure.log"; exit 1; }
cmake --build "$build" --target corvalinthus_fuzz -j "$jobs"

# Any report ends the target's run with a failure.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

mkdir -p "$build/artifacts"
run_target() {
  local name=$1
  local corpus=$build/corpus/$name
  mkdir -p "$corpus"
  local dirs=("$corpus")
  if [ -d "fuzz/corpus/$name" ]; then dirs+=("fuzz/corpus/$name"); fi
  "$build/fuzz/$name" -max_total_time="$seconds" -timeout=20 -detect_leaks=1 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "${dirs[@]}" > "$build/$name.log" 2>&1
}

names=()
for src in fuzz/*.cpp; do names+=("$(basename "$src" .cpp)"); done
echo "fuzz: ${#names[@]} targets for ${seconds}s each, $jobs at a time"

failed=()
declare -A pid_of=()
# Waits for the target started first among those still running.
finish() {
  local name=$1
  if wait "${pid_of[$name]}"; then
    echo "fuzz: $name: $(grep -E '^Done' "$build/$name.log" || echo 'ran')"
  else
    echo "fuzz: $name FAILED (log $build/$name.log)"
    tail -n 40 "$build/$name.log"
    failed+=("$name")
  fi
}

running=()
for name in "${names[@]}"; do
  if [ ${#running[@]} -ge "$jobs" ]; then
    finish "${running[0]}"
    running=("${running[@]:1}")
  fi
  run_target "$name" &
  pid_of[$name]=$!
  running+=("$name")
done
for name in "${running[@]}"; do finish "$name"; done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: all targets ran clean"
