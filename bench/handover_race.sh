#!/usr/bin/env bash
# Racing compiles of two different plants sharing one compiled image and
# reload flag, with a follower reloading whenever the flag is up, for ROUNDS
# images per plant (default 200): every image on disk and every image loaded
# must be exactly one of the two compiles. Prints the reloads of each plant.
#
# Usage: bench/handover_race.sh [ROUNDS] [BUILD_DIR]   (after make build)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${1:-200}
build=${2:-$root/build}
xml=$(mktemp "${TMPDIR:-/tmp}/tervin-race.XXXXXX")
trap 'rm -f "$xml"' EXIT
status=0
TERVIN_RACE_ROUNDS=$rounds "$build/test_control" \
  --gtest_filter='HandoverTest.RacingCompilesOfTwoPlantsNeverMixTheirImages' \
  --gtest_output="xml:$xml" >/dev/null || status=$?
a=$(grep -o 'name="reloads_a" value="[0-9]*"' "$xml" | grep -o '[0-9]*"$' | tr -d '"' || true)
b=$(grep -o 'name="reloads_b" value="[0-9]*"' "$xml" | grep -o '[0-9]*"$' | tr -d '"' || true)
if [[ $status -eq 0 ]]; then
  echo "handover race: $rounds images per plant; reloads ${a:-?} + ${b:-?}, every one a whole image of one compile"
else
  echo "handover race: FAILED (run the test for details)"
fi
exit "$status"
