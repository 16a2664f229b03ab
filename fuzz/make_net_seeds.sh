#!/usr/bin/env bash
# Writes the seed corpus of fuzz_net (fuzz/corpus_net): the control file and
# lock files of one program at several points of its session, made through
# the exported API by make_net_seeds (see net_fixture.h for the layout).
set -euo pipefail
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build-fuzz-seeds -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DENGINE_FUZZ=ON -DENGINE_TESTS=OFF >/dev/null
cmake --build build-fuzz-seeds --target make_net_seeds >/dev/null
mkdir -p fuzz/corpus_net
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
build-fuzz-seeds/fuzz/make_net_seeds "$d" "$PWD/fuzz/corpus_net"
