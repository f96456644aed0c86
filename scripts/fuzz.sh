#!/usr/bin/env bash
# Builds every libFuzzer target (clang, ASan) in build-fuzz and runs each one
# for FUZZ_SECONDS seconds (default 20). Seeds come from fuzz/corpus/<Name>
# when that directory exists; new inputs go to build-fuzz/corpus/<Name>, and a
# crashing input to build-fuzz/artifacts/. Exits non-zero when the build fails
# or any target crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build-fuzz
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}

generator=()
if command -v ninja > /dev/null; then generator=(-G Ninja); fi
CC=clang CXX=clang++ cmake -S . -B "$build" "${generator[@]}" \
  -DCORVALINTHUS_BUILD_FUZZ=ON -DCORVALINTHUS_BUILD_TESTS=OFF -DCORVALINTHUS_BUILD_BENCH=OFF \
  > "$build-configure.log" 2>&1 || { cat "$build-configure.log"; exit 1; }
cmake --build "$build" --target corvalinthus_fuzz -j "$jobs"

mkdir -p "$build/artifacts"
failed=()
for src in fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  corpus=$build/corpus/$name
  mkdir -p "$corpus"
  dirs=("$corpus")
  if [ -d "fuzz/corpus/$name" ]; then dirs+=("fuzz/corpus/$name"); fi
  log=$build/$name.log
  echo "fuzz: $name for ${seconds}s"
  if "$build/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$build/artifacts/$name-" "${dirs[@]}" > "$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
  else
    echo "fuzz: $name FAILED (log $log)"
    tail -n 40 "$log"
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: crashed: ${failed[*]}"
  exit 1
fi
echo "fuzz: all targets ran clean"
