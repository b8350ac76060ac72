#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# simd_level.sh LEVEL COMMAND...: runs COMMAND with RASTRA_SIMD=LEVEL, or
# exits 77 (reported as skipped) where the processor lacks part of that
# level, so that a machine without it never counts it as passed.
set -euo pipefail
level=$1
shift

# the extensions of each level (as /proc/cpuinfo names them: pni is SSE3),
# the groups common/cpu.h gives
v2=(pni ssse3 sse4_1 sse4_2 popcnt)
v3=("${v2[@]}" avx avx2 bmi1 bmi2 fma)
v4=("${v3[@]}" avx512f avx512bw avx512vl avx512dq avx512cd avx512vbmi avx512_vbmi2 avx512_vpopcntdq
  avx512_bitalg gfni)
case $level in
  scalar) need=() ;;
  sse2) need=("${v2[@]}") ;;
  avx2) need=("${v3[@]}") ;;
  avx512) need=("${v4[@]}") ;;
  *)
    echo "simd_level.sh: unknown level '$level'" >&2
    exit 2
    ;;
esac

if ((${#need[@]})); then
  flags=" $(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null | cut -d: -f2) "
  for f in "${need[@]}"; do
    if [[ "$flags" != *" $f "* ]]; then
      echo "skipped: this processor has no $f, part of the $level level"
      exit 77
    fi
  done
fi
RASTRA_SIMD=$level exec "$@"
