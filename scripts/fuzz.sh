#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, ASan+UBSan) and runs each from its seeds for a
# fixed time. Usage: bash scripts/fuzz.sh [seconds per target, default 20] [target...]
# New inputs found go to build/fuzz/corpus/<target>, never into the tree; a failing input is
# written to build/fuzz/findings/ and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(json url port_lines error_lines links updates scripts frames ws_frames page_text)

cmake --preset fuzz -B build/fuzz -DVANTEL_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target fuzzers

export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p build/fuzz/findings
for target in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$target
  mkdir -p "$corpus"
  echo "fuzzing $target for ${seconds}s" >&2
  build/fuzz/fuzz/${target}_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build/fuzz/findings/${target}-" \
    "$corpus" "fuzz/corpus/$target" 2>&1 | grep -Ev '^#[0-9]+\s+(NEW|REDUCE|pulse)' >&2
done
