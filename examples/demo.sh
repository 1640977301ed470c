#!/usr/bin/env bash
# Runs the project's examples, short Python programs over _hv, against a
# build folder: the vectors first, then the memory, then similarity search
# over a store of word sets.
set -euo pipefail
build=${1:?build folder}
here=$(dirname "$0")
BUILD_DIR="$build" /usr/bin/python3 "$here/quickstart.py"
echo
BUILD_DIR="$build" /usr/bin/python3 "$here/memory.py"
echo
BUILD_DIR="$build" exec /usr/bin/python3 "$here/similarity.py"
