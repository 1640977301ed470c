#!/usr/bin/env bash
# Runs the project's examples, short Python programs over _hv, against a
# build folder: the vectors first, then the memory.
set -euo pipefail
build=${1:?build folder}
BUILD_DIR="$build" /usr/bin/python3 "$(dirname "$0")/quickstart.py"
echo
BUILD_DIR="$build" exec /usr/bin/python3 "$(dirname "$0")/memory.py"
