#!/usr/bin/env bash
# The main job: sets up this machine, builds the programs and runs the local
# cluster demo.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja > /dev/null
ninja -C build Corvalinthus CorvalinthusDebug corvalinthus_examples

echo "--- build/bin/Corvalinthus --version"
build/bin/Corvalinthus --version
echo "--- build/bin/Corvalinthus --help"
build/bin/Corvalinthus --help
