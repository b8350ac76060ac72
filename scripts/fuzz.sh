#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number
# of seconds (default 20).  Fails if any target finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRASTRA_BUILD_FUZZ=ON -DRASTRA_BUILD_TESTS=OFF -DRASTRA_BUILD_BENCH=OFF -DRASTRA_BUILD_EXAMPLES=OFF \
  -DRASTRA_SANITIZE=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)"
shopt -s nullglob
targets=(build-fuzz/fuzz/fuzz_*)
for t in "${targets[@]}"; do
  [[ -x "$t" ]] || continue
  name=$(basename "$t")
  corpus="build-fuzz/corpus-$name"
  mkdir -p "$corpus"
  echo "fuzzing $name for ${seconds}s"
  seeds=()
  [[ -d "fuzz/seeds/$name" ]] && seeds=("fuzz/seeds/$name")
  "$t" -max_total_time="$seconds" -print_final_stats=0 "$corpus" "${seeds[@]}" 2>"build-fuzz/$name.log" \
    || { tail -50 "build-fuzz/$name.log"; echo "fuzz target $name failed"; exit 1; }
done
echo "fuzz: ${#targets[@]} targets ran clean"
