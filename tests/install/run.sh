#!/usr/bin/env bash
# Installs the built libraries into a scratch prefix, then builds and runs a
# consumer through the CMake package config and through pkg-config.
set -euo pipefail
build=$1
src=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(find "$work/prefix" -name 'librastrasv.so*' -printf '%h\n' | head -1)

for lib in rastrasv rastracl; do
  soname=$(readelf -d "$libdir/lib$lib.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  [[ "$soname" == "lib$lib.so.0" ]] || { echo "unexpected SONAME '$soname' for $lib"; exit 1; }
done

# a sanitized library loads its runtime itself
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0
export LD_LIBRARY_PATH="$libdir"

cmake -S "$src" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c11 -o "$work/pc-consumer" "$src/consumer.c" $(pkg-config --cflags --libs rastrasv rastracl)
"$work/pc-consumer"
