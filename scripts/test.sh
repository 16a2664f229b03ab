#!/usr/bin/env bash
# Checks that includes only go down the layers, then builds and runs every
# test: a normal build, the cross-machine tests on a GlusterFS set-up (as
# root with /dev/fuse), a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short run of the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check_layers.sh
jobs=$(nproc)

cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -j "$jobs"

# Programs on three machines sharing a GlusterFS volume (scripts/gluster.sh):
# only as root with /dev/fuse, where network namespaces and FUSE mounts can be
# made. The set-up goes again when the tests end, whatever they give.
if [ "$(id -u)" -eq 0 ] && [ -c /dev/fuse ]; then
  bash scripts/setup.sh --gluster
  gdir=$PWD/build-test/gluster
  trap 'bash scripts/gluster.sh down "$gdir" >/dev/null 2>&1 || true' EXIT
  if bash scripts/gluster.sh up "$gdir"; then
    KL_GLUSTER_DIR=$gdir ctest --test-dir build-test --output-on-failure -R '^CrossMachineTest\.'
  else
    echo "SKIP: cross-machine tests: the GlusterFS set-up did not come up (logs in $gdir/log)"
  fi
  bash scripts/gluster.sh down "$gdir"
  trap - EXIT
else
  echo "SKIP: cross-machine tests (GlusterFS) need root and /dev/fuse"
fi

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DENGINE_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

if [ -d fuzz ] && [ -f fuzz/CMakeLists.txt ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DENGINE_FUZZ=ON -DENGINE_TESTS=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz_table fuzz_index fuzz_sqlite fuzz_net \
    fuzz_journal
  # The fuzz time (FUZZ_SECONDS, 100 by default) is split between the
  # targets: damaged tables (fuzz_table), damaged index files (fuzz_index),
  # damaged tables through the SQLite extension (fuzz_sqlite, on fuzz_table's
  # seeds), damaged control and lock files (fuzz_net) and damaged journals
  # beside a table (fuzz_journal).
  # New inputs go to scratch corpora; the committed seeds stay as they are.
  # An UndefinedBehaviorSanitizer report stops the run like a crash.
  each=$(( ${FUZZ_SECONDS:-100} / 5 ))
  for target in fuzz_table:corpus fuzz_index:corpus_index:regress_index fuzz_sqlite:corpus \
    fuzz_net:corpus_net fuzz_journal:corpus_journal; do
    name=${target%%:*}
    seeds=$(echo "${target#*:}" | tr ':' '\n' | sed 's|^|fuzz/|' | tr '\n' ' ')
    rm -rf "build-fuzz/$name-corpus" && mkdir -p "build-fuzz/$name-corpus"
    if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ./build-fuzz/fuzz/"$name" \
      -max_total_time="$each" -rss_limit_mb=2048 -timeout=20 -artifact_prefix="build-fuzz/$name-" \
      "build-fuzz/$name-corpus" $seeds >"build-fuzz/$name.log" 2>&1; then
      tail -60 "build-fuzz/$name.log"
      echo "fuzz: $name failed (the input is in build-fuzz/$name-crash-* or -timeout-*)"
      exit 1
    fi
    grep -E '^Done' "build-fuzz/$name.log" || true
  done
  echo "fuzz: passed"
fi
