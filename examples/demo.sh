#!/usr/bin/env bash
# Runs the project's example, a short Python program over _hv, against a
# build folder.
set -euo pipefail
build=${1:?build folder}
BUILD_DIR="$build" exec /usr/bin/python3 "$(dirname "$0")/quickstart.py"
