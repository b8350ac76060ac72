#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# simd_digest.sh LEVEL WIRE_DIGEST REFERENCE
#   LEVEL "all": writes the digest of the server's bytes with no ceiling to
#   REFERENCE; scalar, sse2 or avx2: the digest under that RASTRA_SIMD
#   ceiling must be the same, byte for byte (exit 77 where the processor
#   lacks the level).
set -euo pipefail
level=$1 digest=$2 reference=$3
if [[ $level == all ]]; then
    "$digest" >"$reference"
    exit 0
fi
here=$(dirname "$0")
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$here/simd_level.sh" "$level" "$digest" >"$out" || exit $?
if ! diff -u "$reference" "$out"; then
    echo "the bytes under RASTRA_SIMD=$level differ from those with every extension" >&2
    exit 1
fi
