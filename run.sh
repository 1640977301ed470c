#!/usr/bin/env bash
# One entry point for set-up, build, the example, the tests and the benchmarks.
#   ./run.sh demo    install what is missing, build the module, run the example
#   ./run.sh test    install what is missing, build, run every test
#   ./run.sh bench   install what is missing, build, run the benchmarks
#   ./run.sh build   install what is missing, build
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${BUILD_DIR:-$top/build}
jobs=$(nproc 2>/dev/null || echo 2)

# Debian packages the build and the tests need.
packages=(
  cmake ninja-build g++ pkg-config
  libprotobuf-dev protobuf-compiler
  libxxhash-dev librocksdb-dev rapidjson-dev
  python3-dev python3-pytest python3-xxhash python3-numpy python3-protobuf
  libgtest-dev libgmock-dev libbenchmark-dev
)

setup() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  # Node.js may come from another repository that bundles npm; only ask
  # Debian for it when there is no npm at all.
  command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
  # The Google API schema files, pinned by package-lock.json.
  if [ ! -f "$top/node_modules/google-proto-files/package.json" ] ||
     [ "$top/package-lock.json" -nt "$top/node_modules/.package-lock.json" ]; then
    (cd "$top" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  fi
}

# Builds every target, or only those named (as `--target NAME...`).
build() {
  cmake -S "$top" -B "$build" -G Ninja \
    -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
  cmake --build "$build" --parallel "$jobs" "$@"
}

case "${1:-}" in
  setup) setup ;;
  build) setup; build ;;
  # The example needs the module alone, not the tests and benchmarks.
  demo)  setup; build --target _hv; "$top/examples/demo.sh" "$build" ;;
  test)  setup; build; ctest --test-dir "$build" --output-on-failure --parallel "$jobs" ;;
  bench) setup; build; "$top/bench/run.sh" "$build" ;;
  *) echo "usage: $0 demo|test|bench|build|setup" >&2; exit 2 ;;
esac
