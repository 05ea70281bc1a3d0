#!/usr/bin/env bash
# Installs the dependencies, checks the formatting, builds HX Vantel from scratch and runs every
# test: the whole suite on the debug build, then the unit, app, GTK backend and end-to-end tests
# again under ASan+UBSan, then each fuzz target for a short time.
#
#   bash scripts/test.sh           from scratch
#   bash scripts/test.sh --again   keeps the build folders: builds only what changed
#
# Ends with one line "N passed, N failed", summed over every ctest run below.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

# --- summary over every ctest run (this function stands in for the ctest command) ---------
tests_passed=0
tests_failed=0
ctest() {
  local record status=0 counts
  record="$(mktemp)"
  command ctest "$@" 2>&1 | tee "$record" || status=$?
  # "100% tests passed, 0 tests failed out of 660"
  counts="$(sed -nE 's/.*tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/p' "$record" | tail -n 1)"
  rm -f "$record"
  if [ -n "$counts" ]; then
    set -- $counts
    tests_failed=$((tests_failed + $1))
    tests_passed=$((tests_passed + $2 - $1))
  fi
  return "$status"
}
trap 'echo "$tests_passed passed, $tests_failed failed"' EXIT
# -----------------------------------------------------------------------------------------

# --- formatting: C++ against .clang-format, JavaScript against the ESLint config -------------
bash scripts/check-style.sh

jobs=$(nproc)
if [ "${1:-}" != "--again" ]; then
  rm -rf build/test build/test-asan
fi

cmake --preset debug -B build/test -DVANTEL_WERROR=ON
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 600

cmake --preset asan -B build/test-asan -DVANTEL_WERROR=ON
cmake --build build/test-asan -j "$jobs"
ctest --test-dir build/test-asan --output-on-failure -j "$jobs" -L 'unit|app' --timeout 600

# --- the GTK backend and the application under ASan+UBSan ----------------------------------
# The backend's integration tests (label gtk: real windows and WebKitGTK views, the libsoup URL
# session, the journal writer) and the whole end-to-end suite on the sanitized application.
# WebKit's web process is not sanitized, so the web-process extension it loads is built without
# the sanitizers (src/platform/gtk/webext). The tests carry their suppressions themselves
# (tests/sanitizers, given by tests/CMakeLists.txt).
ctest --test-dir build/test-asan --output-on-failure -j "$jobs" -L 'gtk|e2e' --timeout 600

# --- fuzzing: every libFuzzer target of fuzz/ for a short fixed time from its seeds -----------
rm -rf build/fuzz
bash scripts/fuzz.sh 20
