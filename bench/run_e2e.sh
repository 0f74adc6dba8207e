#!/usr/bin/env bash
# Times whole runs of runvale on generated projects.
# Usage: bench/run_e2e.sh [SECONDS] [TAPS] [RATE]   (defaults: 180 12 44100)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
seconds="${1:-180}"
taps="${2:-12}"
rate="${3:-44100}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target runvale _varnel_engine_core make_demo_project >/dev/null
project="$build/e2e-${seconds}s-${taps}taps-${rate}"
[ -d "$project" ] || "$build/bin/make_demo_project" "$project" "$seconds" "$rate" "$taps"
cd "$project"
for mode in "--no-report" ""; do
  echo "== runvale $mode (${seconds} s, ${taps} taps, ${rate} Hz)"
  /usr/bin/time -f "%e s wall, %U s user, %S s sys, %M KB peak" \
    "$build/bin/runvale" --mix mix/Song.wav --taps taps --out out $mode >/dev/null
done
