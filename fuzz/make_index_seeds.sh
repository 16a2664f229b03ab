#!/usr/bin/env bash
# Writes the seed corpus of fuzz_index (fuzz/corpus_index) from small keyed
# tables with incremental and on-demand secondary indexes, made through the
# exported API by make_index_seeds (see make_index_seeds.cc for the tables and
# fuzz_index.cc for the layout of a seed).
set -euo pipefail
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build-fuzz-seeds -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DENGINE_FUZZ=ON -DENGINE_TESTS=OFF >/dev/null
cmake --build build-fuzz-seeds --target make_index_seeds >/dev/null
mkdir -p fuzz/corpus_index
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
build-fuzz-seeds/fuzz/make_index_seeds "$d" "$PWD/fuzz/corpus_index"
