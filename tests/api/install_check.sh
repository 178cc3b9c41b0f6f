#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the two-plant C host
# against the installed copy twice, through pkg-config and through
# find_package(tervin); each host is then checked against the installed
# `tervin run`.
#
#   install_check.sh BUILD_DIR SOURCE_DIR C_COMPILER PYTHON
set -euo pipefail
build=$1 source=$2 cc=$3 python=$4
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tervin-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/tervin.h include/tervin_plant.h bin/tervin; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
ls "$prefix"/share/man/man1/tervin.1 >/dev/null
"$prefix/bin/tervin" --help >/dev/null

check() {  # host command...
  "$python" "$source/tests/api/host_check.py" "$prefix/bin/tervin" "$source/examples/plant" "$@"
}

# pkg-config
pc_dir=$(dirname "$(find "$prefix" -name tervin.pc | head -1)")
export PKG_CONFIG_PATH=$pc_dir
libdir=$(pkg-config --variable=libdir tervin)
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $(pkg-config --cflags tervin) "$source/tests/api/c_host.c" \
  $(pkg-config --libs tervin) -Wl,-rpath,"$libdir" -o "$scratch/host_pkgconfig"
check "$scratch/host_pkgconfig"

# find_package
cmake -S "$source/tests/api/consumer" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DTERVIN_HOST_SOURCE="$source/tests/api/c_host.c" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
check "$scratch/consumer/host"
echo "installed library, headers, command, manual page, pkg-config file and CMake package work"
