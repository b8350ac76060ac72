#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks (Release) and runs them on
# one core: the one where a short memcpy of a corpus frame runs fastest just
# before.  On a shared host the cores' memory bandwidth differs by up to 3x
# and changes within minutes, and the ratios the benchmarks print follow it
# (a memory-bound coder against a compute-bound yardstick, or the reverse).
#
#   scripts/bench.sh                  every bench_* program, 3 repetitions
#   scripts/bench.sh bench_hextile    only the ones named
#   RASTRA_BENCH_CORE=5 scripts/bench.sh ...   on that core, no probe
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRASTRA_BUILD_TESTS=OFF -DRASTRA_BUILD_EXAMPLES=OFF
cmake --build build-bench -j "$(nproc)"

programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
    for p in build-bench/bench/bench_*; do programs+=("$(basename "$p")"); done
fi

# the cores this shell may run on, one a line
cores() {
    local part
    for part in $(taskset -pc $$ | sed 's/.*: //' | tr ',' ' '); do
        if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
    done
}

core=${RASTRA_BENCH_CORE:-}
if [ -z "$core" ]; then
    best=""
    for c in $(cores); do
        t=$(taskset -c "$c" build-bench/bench/bench_hextile --benchmark_filter='BM_Memcpy/desktop$' \
                --benchmark_min_time=0.05 --benchmark_format=csv 2>/dev/null | awk -F, '/BM_Memcpy/ {print $3}')
        [ -n "$t" ] || continue
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN {exit !(a < b)}'; then
            best=$t
            core=$c
        fi
    done
    [ -n "$core" ] || { echo "bench.sh: the memcpy probe failed (no corpus frames?)" >&2; exit 1; }
    echo "bench.sh: core $core (memcpy of a frame ${best} ms)"
fi

for p in "${programs[@]}"; do
    echo "== $p"
    taskset -c "$core" "build-bench/bench/$p" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
done
