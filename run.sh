#!/usr/bin/env bash
# One entry point for set-up, build, the example, the tests and the benchmarks.
#   ./run.sh demo    install what is missing, build the module, run the examples
#   ./run.sh test    install what is missing, build, run every test, then
#                    again under the sanitizers, and each fuzz target briefly
#   ./run.sh fuzz    install what is missing, run each fuzz target longer
#                    (FUZZ_SECONDS per target, default 300)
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
  clang libclang-rt-14-dev
)
# Debian packages only the benchmarks need: the peers they run beside ours.
bench_packages=(python3-faiss)

# setup [extra packages...]: installs what is missing of the packages above
# and of those named.
setup() {
  local missing=()
  for p in "${packages[@]}" "$@"; do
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

# Sanitizer builds, each in its own folder beside the normal one. A report
# stops the process with a failing status, which fails the step.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_init_order=1
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$top/cmake/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$top/cmake/tsan.supp"

# sanitized_build <folder> <mode> <target> [cmake options...]
sanitized_build() {
  local dir=$1 mode=$2 target=$3
  shift 3
  cmake -S "$top" -B "$dir" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 \
    -DMIRVANTA_SANITIZE="$mode" "$@" >/dev/null
  cmake --build "$dir" --parallel "$jobs" --target "$target"
}

sanitized_tests() {
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: every test"
  sanitized_build "$top/build-asan" address all
  ctest --test-dir "$top/build-asan" --output-on-failure --parallel "$jobs"
  echo "== ThreadSanitizer: the C++ tests"
  sanitized_build "$top/build-tsan" thread mirvanta_cxx_tests
  ctest --test-dir "$top/build-tsan" --output-on-failure --parallel "$jobs" -L cxx
}

# fuzz <seconds per target>: builds the fuzz targets with clang's libFuzzer
# and runs each from the seeds its own code writes (plus what earlier runs in
# this folder found), keeping regressions/<name>/ as inputs it must pass.
fuzz() {
  local seconds=$1 dir=$top/build-fuzz
  echo "== libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer: ${seconds}s per target"
  CC=clang CXX=clang++ sanitized_build "$dir" fuzz mirvanta_fuzzers
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/logs"
  local names=() failed=()
  mapfile -t names < <(grep -v '^$' "$dir/fuzz/targets.txt")
  local running=0 name
  for name in "${names[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    fuzz_one "$dir" "$name" "$seconds" &
    running=$((running + 1))
  done
  wait || true
  for name in "${names[@]}"; do
    if [ "$(cat "$dir/logs/$name.status" 2>/dev/null)" != 0 ]; then failed+=("$name"); fi
  done
  if [ ${#failed[@]} -gt 0 ]; then
    for name in "${failed[@]}"; do
      echo "---- fuzz_$name failed; the end of $dir/logs/$name.log:"
      tail -n 60 "$dir/logs/$name.log"
    done
    echo "fuzzing found faults in: ${failed[*]} (inputs in $dir/artifacts/; keep each as" \
         "fuzz/regressions/<name>/ once mended)" >&2
    return 1
  fi
  echo "fuzz: ${#names[@]} passed, 0 failed"
}

fuzz_one() {
  local dir=$1 name=$2 seconds=$3
  local bin=$dir/fuzz/fuzz_$name corpus=$dir/corpus/$name log=$dir/logs/$name.log
  local inputs=("$corpus")
  [ -d "$top/fuzz/regressions/$name" ] && inputs+=("$top/fuzz/regressions/$name")
  rm -f "$dir/logs/$name.status"
  local status=0
  {
    MIRVANTA_FUZZ_WRITE_SEEDS=$corpus "$bin" &&
      "$bin" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=6144 -max_len=65536 \
        -artifact_prefix="$dir/artifacts/$name-" -print_final_stats=1 "${inputs[@]}"
  } >"$log" 2>&1 || status=$?
  echo "$status" >"$dir/logs/$name.status"
  echo "fuzz_$name: $( [ "$status" = 0 ] && echo ok || echo FAILED) ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0) runs)"
}

# A full test run keeps four build folders (about 6.5 GiB together) and the
# tests' stores in the temporary folder. Say so before starting when the disk
# is short of that, so that a failure to write reads for what it is.
disk_check() {
  local free
  free=$(df -Pk "$top" 2>/dev/null | awk 'NR == 2 {print int($4 / 1048576)}') || true
  if [ -n "$free" ] && [ "$free" -lt 8 ]; then
    echo "warning: ${free} GiB free on the disk of $top; a full test run needs about 6.5 GiB" >&2
  fi
}

case "${1:-}" in
  setup) setup ;;
  build) setup; build ;;
  # The example needs the module alone, not the tests and benchmarks.
  demo)  setup; build --target _hv; "$top/examples/demo.sh" "$build" ;;
  test)  disk_check; setup; build; ctest --test-dir "$build" --output-on-failure --parallel "$jobs"
         sanitized_tests; fuzz "${FUZZ_SECONDS:-10}" ;;
  fuzz)  setup; fuzz "${FUZZ_SECONDS:-300}" ;;
  bench) setup "${bench_packages[@]}"; build; "$top/bench/run.sh" "$build" ;;
  *) echo "usage: $0 demo|test|fuzz|bench|build|setup" >&2; exit 2 ;;
esac
