#!/usr/bin/env bash
# Runs every benchmark binary of a build folder, one after the other.
set -euo pipefail
build=${1:?build folder}
found=0
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" "${@:2}"
done
for b in "$(dirname "$0")"/*_bench.py; do
  [ -f "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  BUILD_DIR="$build" /usr/bin/python3 "$b"
done
[ "$found" = 1 ] || echo "no benchmarks built"
