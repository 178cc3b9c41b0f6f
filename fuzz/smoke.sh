#!/usr/bin/env bash
# Runs every fuzz target for a fixed time with seeds from the example plant
# and the test fixtures; fails on any crash, leak or sanitizer report. Up to
# FUZZ_JOBS targets (default 3) run at once; each reports its executions per
# second.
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
# The generated-plant targets: a few byte strings that reach jumps, steam
# functions and table functions at once.
mkdir -p "$work/fuzz_calc_steps" "$work/fuzz_image_reload"
printf '\x05\x20\x08\x41\x02\x30\x11\x00\x44\x09\xe0\x03\x41\x21' > "$work/fuzz_calc_steps/seed1"
printf '\x01\x10\x01\x01\x0c\x40\x08\x02\x20\x00\x60\x04\x43' > "$work/fuzz_calc_steps/seed2"
cp "$work/fuzz_calc_steps/"seed* "$work/fuzz_image_reload/"
# The instrument file: the example plant's, and one naming the generated plant's tags.
seed "$work/fuzz_uncertainty" "$root"/examples/plant/uncertainty.csv
printf 'tag,systematic,random\nP1,0.5%%,0.1\nP2,1,0.2,normal\n\xff\x05\x20\x08\x41\x02\x30\x11' \
  > "$work/fuzz_uncertainty/seed1"

# The replay readers: the example history as CSV and as JSON lines, a
# semicolon export with decimal commas and words for lost values (the first
# byte picks the format and the options).
mkdir -p "$work/fuzz_replay"
if [ -f "$root/examples/plant/history.csv" ]; then
  { printf '\x08'; head -n 12 "$root/examples/plant/history.csv"; } > "$work/fuzz_replay/csv"
fi
printf '\x09{"time":"2026-03-02T08:00:00","MSPRES":100.5,"MSPRES.quality":0}\n{"time":"2026-03-02T08:01:00","MSPRES":null}\n' > "$work/fuzz_replay/jsonl"
printf '\x68time;MSPRES;GENMW;GENMW.quality\n02.03.2026 08:00;100,5;80;0\n02.03.2026 08:01;Bad;81;\n02.03.2026 08:01;;Shutdown;3\n' > "$work/fuzz_replay/semicolons"

jobs=${FUZZ_JOBS:-3}
# One target: its log, and on failure the tail of the log and the artifacts.
run_target() {
  local target=$1 name
  name=$(basename "$target")
  mkdir -p "$work/$name" "$work/artifacts-$name"
  if ! "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts-$name/" "$work/$name" >"$work/$name.log" 2>&1; then
    { echo "!! $name failed"; tail -n 60 "$work/$name.log"; } >"$work/$name.report"
    mkdir -p "$root/fuzz/artifacts" && cp "$work/artifacts-$name/"* "$root/fuzz/artifacts/" 2>/dev/null || true
    echo 1 >"$work/$name.status"
    return 0
  fi
  echo 0 >"$work/$name.status"
  { echo "== $name, ${seconds}s"
    grep -E 'stat::number_of_executed_units|stat::average_exec_per_sec|cov:' "$work/$name.log" | tail -n 3
  } >"$work/$name.report"
}

status=0
names=()
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$target" &
  names+=("$(basename "$target")")
done
wait
for name in "${names[@]}"; do
  cat "$work/$name.report"
  [ "$(cat "$work/$name.status" 2>/dev/null)" = 0 ] || status=1
done
exit $status
