#!/usr/bin/env bash
# Checks that includes only go down the layers, then builds and runs every
# test: a normal build, a build with AddressSanitizer
# and UndefinedBehaviorSanitizer, and a short run of the fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check_layers.sh
jobs=$(nproc)

cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DENGINE_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

if [ -d fuzz ] && [ -f fuzz/CMakeLists.txt ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DENGINE_FUZZ=ON -DENGINE_TESTS=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz_table
  # New inputs go to a scratch corpus; the committed seeds stay as they are.
  rm -rf build-fuzz/corpus && mkdir -p build-fuzz/corpus
  if ! ./build-fuzz/fuzz/fuzz_table -max_total_time="${FUZZ_SECONDS:-60}" -rss_limit_mb=2048 \
    -artifact_prefix=build-fuzz/ build-fuzz/corpus fuzz/corpus >build-fuzz/fuzz.log 2>&1; then
    tail -60 build-fuzz/fuzz.log
    echo "fuzz: failed (the input is in build-fuzz/crash-*)"
    exit 1
  fi
  grep -E '^Done' build-fuzz/fuzz.log || true
  echo "fuzz: passed"
fi
