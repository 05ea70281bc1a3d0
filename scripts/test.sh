#!/usr/bin/env bash
# Installs the dependencies, builds HX Vantel from scratch and runs every test:
# the whole suite on the debug build, then the unit and app tests again under ASan+UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
rm -rf build/test build/test-asan

cmake --preset debug -B build/test -DVANTEL_WERROR=ON
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 600

cmake --preset asan -B build/test-asan -DVANTEL_WERROR=ON -DVANTEL_BUILD_GTK=OFF
cmake --build build/test-asan -j "$jobs"
ctest --test-dir build/test-asan --output-on-failure -j "$jobs" -L 'unit|app' --timeout 600

# --- fuzzing: every libFuzzer target of fuzz/ for a short fixed time from its seeds -----------
rm -rf build/fuzz
bash scripts/fuzz.sh 20
