#!/usr/bin/env bash
# Times whole runs of runvale on a generated project. Each run prints its wall
# time, user and system CPU, minor page faults, peak resident memory and the
# bytes written to the disk that holds the temporary directory (from
# /proc/diskstats, with everything flushed before and after the run, so the
# stems count and scratch pages dropped before the system wrote them do not).
# Usage: bench/run_e2e.sh [SECONDS] [TAPS] [RATE] [OTHER_BIN] [RUNS]
#   (defaults: 180 12 44100, no other build, 1 run). OTHER_BIN is the bin/
#   folder of another build: its runvale and this build's then run by turns,
#   RUNS times each, on the same project.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
seconds="${1:-180}"
taps="${2:-12}"
rate="${3:-44100}"
other="${4:-}"
runs="${5:-1}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target runvale _varnel_engine_core make_demo_project >/dev/null
project="$build/e2e-${seconds}s-${taps}taps-${rate}"
[ -d "$project" ] || "$build/bin/make_demo_project" "$project" "$seconds" "$rate" "$taps"

# The block device under the temporary directory, as /proc/diskstats names it.
source="$(df --output=source "${TMPDIR:-/tmp}" | tail -n 1)"
device="$(basename "$(realpath "$source" 2>/dev/null || echo "$source")")"
sectors_written() { awk -v d="$device" '$3 == d { print $10 }' /proc/diskstats; }

measure() {
  local label=$1 bin=$2 mode=$3
  rm -rf "$project/out"
  sync
  local before
  before="$(sectors_written)"
  (cd "$project" && /usr/bin/time -f "%e %U %S %R %M" -o "$build/time.txt" \
    "$bin/runvale" --mix mix/Song.wav --taps taps --out out $mode >/dev/null)
  sync
  local after
  after="$(sectors_written)"
  read -r wall user sys faults peak <"$build/time.txt"
  local written="n/a"
  [ -n "$before" ] && [ -n "$after" ] && written="$(( (after - before) * 512 / 1048576 )) MB"
  printf "%-6s %-12s %7s s wall %7s s user %6s s sys %9s faults %6s MB peak  %s written\n" \
    "$label" "${mode:-(report)}" "$wall" "$user" "$sys" "$faults" "$((peak / 1024))" "$written"
}

echo "== runvale on ${seconds} s, ${taps} taps, ${rate} Hz (disk: $device)"
for mode in "--no-report" ""; do
  for ((i = 0; i < runs; ++i)); do
    [ -n "$other" ] && measure other "$other" "$mode"
    measure this "$build/bin" "$mode"
  done
done
