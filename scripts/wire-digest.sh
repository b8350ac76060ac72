#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares the server's bytes on the wire between the work tree and a
# revision: every encoding, three viewer formats, the six corpus frames
# (tests/tools/wire_digest.cpp).  For changes that must not change output.
#
#   scripts/wire-digest.sh [REV]      REV defaults to HEAD
set -euo pipefail
cd "$(dirname "$0")/.."
rev="${1:-HEAD}"
scripts/install-deps.sh >/dev/null

work=$(mktemp -d)
trap 'git worktree remove --force "$work/old" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

build() {  # SOURCE BUILD_DIR
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRASTRA_BUILD_TESTS=OFF -DRASTRA_BUILD_BENCH=OFF \
        -DRASTRA_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$2" --target rastrasv >/dev/null
}
digest() {  # BUILD_DIR OUTPUT
    c++ -std=c++20 -O2 -Iinclude -Itests -DRASTRA_CORPUS_DIR="\"$PWD/tests/corpus\"" tests/tools/wire_digest.cpp \
        -o "$work/digest" -L"$1" -lrastrasv -lpng -lcrypto -lpthread -Wl,-rpath,"$1"
    "$work/digest" >"$2"
}

git worktree add --detach "$work/old" "$rev" >/dev/null 2>&1
build "$work/old" "$work/old-build"
build . build-digest
digest "$work/old-build" "$work/old.txt"
digest "$PWD/build-digest" "$work/new.txt"
if diff -u "$work/old.txt" "$work/new.txt"; then
    echo "the same bytes as $rev: $(wc -l <"$work/new.txt") encodings and formats"
else
    echo "the bytes differ from $rev" >&2
    exit 1
fi
