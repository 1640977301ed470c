#!/usr/bin/env bash
# Runs the project's example against a build folder.
set -euo pipefail
build=${1:?build folder}
exec "$build/examples/demo"
