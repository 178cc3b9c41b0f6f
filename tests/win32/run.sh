#!/usr/bin/env bash
# Windows DLL check: builds TERVIN.dll with the MinGW-w64 i686 toolchain,
# checks its export and import tables, runs the host program tests/win32/host.c
# against it under Wine and against build/libtervin.so natively, each on its
# own copy of each plant, and requires both runs to agree to the bit:
# the host reports and every file the plant run leaves behind.
#
# Environment (all optional): TERVIN_PLANT (one plant directory instead of
# examples/plant and tests/win32/plant), TERVIN_BUILD (Linux build directory,
# default build), TERVIN_WIN32_BUILD (default build-win32), JOBS,
# TERVIN_WIN32_KEEP=1 (keep the work directory with the reports and plant
# copies, and print its path).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# The example plant, and the small plant of this folder, whose source list
# names a compiled image, so that it is calculated by a second process.
if [[ -n ${TERVIN_PLANT:-} ]]; then
  plants=("$TERVIN_PLANT")
else
  plants=("$root/examples/plant" "$root/tests/win32/plant")
fi
linux_build=${TERVIN_BUILD:-$root/build}
win_build=${TERVIN_WIN32_BUILD:-$root/build-win32}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
host_src=$root/tests/win32/host.c

passed=0
failed=0
pass() { echo "PASS: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
die() { echo "win32: $*" >&2; exit 2; }

for tool in i686-w64-mingw32-gcc i686-w64-mingw32-objdump wine cmake cc; do
  command -v "$tool" >/dev/null || die "$tool not found (see README: Windows DLL)"
done
for p in "${plants[@]}"; do
  [[ -f $p/EXFORM.DAT ]] || die "no plant at $p (EXFORM.DAT missing)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tervin-win32.XXXXXX")
# Wine runs headless in a private prefix; its server is ended with the run.
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  if [[ -d $WINEPREFIX ]]; then wineserver -k >/dev/null 2>&1 || true; fi
  if [[ ${TERVIN_WIN32_KEEP:-0} == 1 ]]; then echo "win32: work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# ---- builds ------------------------------------------------------------------
echo "== building TERVIN.dll in $win_build"
cmake -S "$root" -B "$win_build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release >"$work/cmake-win32.log" 2>&1 || { cat "$work/cmake-win32.log"; die "configure failed"; }
cmake --build "$win_build" --target tervin -j "$jobs"
dll=$win_build/TERVIN.dll
[[ -f $dll ]] || die "$dll was not built"

# The Linux library is brought up to date too: a stale one would compare old
# results with new ones.
echo "== building libtervin.so in $linux_build"
if [[ ! -f $linux_build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$linux_build" >"$work/cmake-linux.log" 2>&1 || { cat "$work/cmake-linux.log"; die "configure failed"; }
fi
cmake --build "$linux_build" --target tervin -j "$jobs"
so=$linux_build/libtervin.so
[[ -f $so ]] || die "$so was not built"

host_flags=(-std=c11 -O2 -Wall -Wextra -Werror)
mkdir -p "$work/win" "$work/linux"
i686-w64-mingw32-gcc "${host_flags[@]}" -static -o "$work/win/host.exe" "$host_src"
cp "$dll" "$work/win/"
cc "${host_flags[@]}" -o "$work/linux/host" "$host_src" -ldl

# ---- export and import tables ---------------------------------------------
i686-w64-mingw32-objdump -p "$dll" >"$work/objdump.txt"
expected_exports="1 GetCmd
2 dCALCLOSE
3 dCALCULATE
4 dCGET
5 dCGETT
6 dCOMPILE
7 dDUMP
8 dLOAD
9 dLUPCLS
10 dNGET
11 dQGET
12 dQGETT
13 dQSET
14 dQSETT
15 dTGET
16 dVGET
17 dVGETT
18 dVSET
19 dVSETT"
# The name table lists each name with its index into the address table;
# the ordinal is that index plus the ordinal base.
actual_exports=$(awk '
  /^Ordinal Base/ { base = $3 }
  /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
  names && /^[[:space:]]*$/ { names = 0 }
  names { gsub(/[][]/, " "); print $1 + base, $2 }' "$work/objdump.txt" | sort -n)
if [[ $actual_exports == "$expected_exports" ]]; then
  pass "export table: the 19 plain names at ordinals 1..19"
else
  fail "export table differs (expected < > actual)"
  diff <(echo "$expected_exports") <(echo "$actual_exports") || true
fi

# Only DLLs that every Windows system has; no MinGW runtime DLL may be needed.
imports=$(awk '/DLL Name:/ { print $3 }' "$work/objdump.txt" | sort -u)
foreign=$(echo "$imports" | grep -viE '^(kernel32|msvcrt|user32|advapi32|ntdll)\.dll$' || true)
if [[ -z $foreign ]]; then
  pass "imports only system DLLs: $(echo $imports)"
else
  fail "imports non-system DLLs: $(echo $foreign)"
fi

# A host linked against the import library with tervin.h's declarations
# (decorated __stdcall symbols) must resolve all 19 functions.
cat >"$work/implib.c" <<'EOF'
#include "tervin.h"
int main(void) {
  void* f[] = {(void*)GetCmd, (void*)dCALCLOSE, (void*)dCALCULATE, (void*)dCGET, (void*)dCGETT,
               (void*)dCOMPILE, (void*)dDUMP, (void*)dLOAD, (void*)dLUPCLS, (void*)dNGET,
               (void*)dQGET, (void*)dQGETT, (void*)dQSET, (void*)dQSETT, (void*)dTGET,
               (void*)dVGET, (void*)dVGETT, (void*)dVSET, (void*)dVSETT};
  return f[0] == 0;
}
EOF
if i686-w64-mingw32-gcc -I"$root/include" -o "$work/implib.exe" "$work/implib.c" "$win_build/libTERVIN.dll.a"; then
  pass "import library links all 19 stdcall declarations"
else
  fail "import library does not link the stdcall declarations of tervin.h"
fi

# ---- the two runs on each plant --------------------------------------------
# A plant whose source list names a compiled image ends the process inside
# dCOMPILE; the host is then run a second time to calculate from the image.
run_host() { # plant, label, command...
  local src=$1 label=$2
  shift 2
  local dir=$work/$label out=$work/$label.out rc=0
  cp -R "$src" "$dir"
  timeout 600 "$@" "$dir" >"$out.raw" 2>"$work/$label.err" || rc=$?
  if [[ $rc -eq 0 ]] && ! grep -q '^dCOMPILE returned' "$out.raw"; then
    timeout 600 "$@" "$dir" reload >>"$out.raw" 2>>"$work/$label.err" || rc=$?
  fi
  tr -d '\r' <"$out.raw" >"$out"
  if [[ $rc -ne 0 ]] || ! grep -q '^== end$' "$out"; then
    fail "$label: host run (exit $rc)"
    sed 's/^/    /' "$work/$label.err" | head -20
    tail -5 "$out" | sed 's/^/    /'
    return 1
  fi
  if ! grep -q '^calculated dNGET(1) [1-9]' "$out"; then
    # Two runs that both calculate nothing would agree all the same.
    fail "$label: task 1 has no instructions after compiling"
    return 1
  fi
}

compare_plant() { # name, plant directory
  local name=$1 src=$2 win=$1-win linux=$1-linux
  echo "== $name: $src"
  local ran=1
  run_host "$src" "$win" wine "$work/win/host.exe" TERVIN.dll || ran=0
  wineserver -w >/dev/null 2>&1 || true
  run_host "$src" "$linux" "$work/linux/host" "$so" || ran=0
  [[ $ran -eq 1 ]] || return 0
  if cmp -s "$work/$win.out" "$work/$linux.out"; then
    pass "$name: host reports agree bit for bit ($(grep -c . "$work/$linux.out") lines)"
  else
    fail "$name: host reports differ (< Windows DLL, > libtervin.so)"
    diff "$work/$win.out" "$work/$linux.out" | head -60 || true
  fi
  # Everything the runs left in the plant (listing, trace, image, flag).
  if diff -rq "$work/$win" "$work/$linux"; then
    pass "$name: plant files agree byte for byte"
  else
    fail "$name: plant files differ"
  fi
}

echo "== starting Wine"
start=$(date +%s)
timeout 300 wine wineboot --init >/dev/null 2>&1 || true
echo "   wine ready after $(($(date +%s) - start)) s"

for p in "${plants[@]}"; do
  name=$(cd "$p" && pwd)
  name=${name#"$root/"}
  compare_plant "${name//\//_}" "$p"
done

# ---- the handover while a calculating host keeps the image open ------------
# The DLL keeps the compiled image open after a reload; a compile in another
# process must still replace it, and the next reload must load the new one.
echo "== handover: a compile replaces the image a calculating host keeps open"
i686-w64-mingw32-gcc "${host_flags[@]}" -static -o "$work/win/handover.exe" "$root/tests/win32/handover.c"
cp -R "$root/tests/win32/plant" "$work/handover-plant"
if (cd "$work/win" && timeout 600 wine handover.exe TERVIN.dll "$work/handover-plant" host.exe) \
    >"$work/handover.out" 2>"$work/handover.err"; then
  pass "handover: $(tr -d '\r' <"$work/handover.out" | grep -c '^PASS') steps with the image held open"
else
  fail "handover with the image held open"
  tr -d '\r' <"$work/handover.out" | grep -E '^(PASS|FAIL)' | sed 's/^/    /'
  sed 's/^/    /' "$work/handover.err" | head -10
fi

echo "win32: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
