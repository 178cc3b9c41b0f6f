#!/usr/bin/env bash
# Runs every fuzz target for a fixed time with seeds from the example plant
# and the test fixtures; fails on any crash, leak or sanitizer report.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seed() {  # seed DIR FILES...
  local dir=$1; shift
  mkdir -p "$dir"
  for f in "$@"; do [ -f "$f" ] && cp "$f" "$dir/$(basename "$f")-$(cksum < "$f" | cut -d' ' -f1)"; done
  return 0
}
shopt -s nullglob globstar
seed "$work/fuzz_source" "$root"/examples/plant/*.f* "$root"/tests/fixtures/**/*.f*
seed "$work/fuzz_control" "$root"/examples/plant/*.ctl "$root"/examples/plant/*control* "$root"/tests/fixtures/**/*.ctl
seed "$work/fuzz_srclist" "$root"/examples/plant/*.lst "$root"/tests/fixtures/**/*.lst
seed "$work/fuzz_values" "$root"/examples/plant/*.dat "$root"/tests/fixtures/**/*.dat
seed "$work/fuzz_image" "$root"/tests/fixtures/**/*.img
# A real image: the jumps fixture compiled by the command-line host.
if [ -x "$root/build/tervin" ]; then
  plant="$work/image-plant"
  cp -r "$root/tests/fixtures/jumps" "$plant"
  echo plant-image.lst > "$plant/EXFORM.DAT"
  if (cd "$plant" && "$root/build/tervin" compile . >/dev/null 2>&1) && [ -f "$plant/image.dat" ]; then
    cp "$plant/image.dat" "$work/fuzz_image/jumps.img"
  fi
fi
mkdir -p "$work/fuzz_snapshot" "$work/fuzz_f010" "$work/fuzz_jit"
printf 'jit seed: every opcode' > "$work/fuzz_jit/seed1"
printf 'TAGREQ;125;A;B' > "$work/fuzz_getcmd.seed1"; mkdir -p "$work/fuzz_getcmd"; mv "$work/fuzz_getcmd.seed1" "$work/fuzz_getcmd/"
printf 'PIDSET 7;' > "$work/fuzz_getcmd/seed2"

status=0
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  mkdir -p "$work/$name" "$work/artifacts-$name"
  echo "== $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts-$name/" "$work/$name" >"$work/$name.log" 2>&1; then
    echo "!! $name failed"; tail -n 60 "$work/$name.log"; status=1
    mkdir -p "$root/fuzz/artifacts" && cp "$work/artifacts-$name/"* "$root/fuzz/artifacts/" 2>/dev/null || true
  else
    grep -E 'stat::number_of_executed_units|cov:' "$work/$name.log" | tail -n 2
  fi
done
exit $status
