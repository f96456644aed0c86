#!/usr/bin/env bash
# Sets up this machine (packages), builds everything and runs the whole test
# suite: the normal build (both programs, sample plug-ins, all tests), the
# ASan+UBSan build of the suite, the TSan build of the concurrency tests and
# a short run of every fuzz target. Prints how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

jobs=$(nproc 2>/dev/null || echo 2)
started=$(date +%s)
stage_start=$started
stage() {
  local now
  now=$(date +%s)
  echo "=== [$(( now - stage_start ))s] done; next: $1 (total $(( now - started ))s)"
  stage_start=$now
}

stage "install dependencies"
bash scripts/install-deps.sh



stage "build (release + debug programs, plug-ins, tests)"
cmake -S . -B build -G Ninja -DCORVALINTHUS_BUILD_BENCH=ON > build-configure.log 2>&1 || { cat build-configure.log; exit 1; }
ninja -C build -j "$jobs"

stage "tests"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600

if [ "${CORVALINTHUS_SKIP_SANITIZERS:-0}" != "1" ]; then
  stage "ASan+UBSan build of the suite"
  cmake -S . -B build-asan -G Ninja -DCORVALINTHUS_SANITIZE=address -DCORVALINTHUS_BUILD_BENCH=OFF > build-asan-configure.log 2>&1 || { cat build-asan-configure.log; exit 1; }
  ninja -C build-asan -j "$jobs"

  stage "ASan+UBSan tests"
  ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 900

  stage "TSan build of the concurrency tests"
  cmake -S . -B build-tsan -G Ninja -DCORVALINTHUS_SANITIZE=thread -DCORVALINTHUS_BUILD_BENCH=OFF > build-tsan-configure.log 2>&1 || { cat build-tsan-configure.log; exit 1; }
  ninja -C build-tsan -j "$jobs"

  stage "TSan tests"
  # TSan needs the address space layout it knows; run under setarch -R.
  setarch "$(uname -m)" -R ctest --test-dir build-tsan -j "$jobs" --output-on-failure --timeout 900
fi

if [ -x scripts/fuzz.sh ] && [ "${CORVALINTHUS_SKIP_FUZZ:-0}" != "1" ]; then
  stage "fuzz targets (bounded)"
  bash scripts/fuzz.sh
fi

stage "finished"
