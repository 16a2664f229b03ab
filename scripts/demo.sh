#!/usr/bin/env bash
# Builds the engine, the listing programs and kltool, writes the demo tables into
# ./demo and lists them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
mkdir -p build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DENGINE_TESTS=OFF >build/demo-build.log
cmake --build build --target TABSHOW TABSHOW2 mkdemo >>build/demo-build.log 2>&1 ||
  { cat build/demo-build.log; exit 1; }
# kltool, unless its libraries were missing (CMake then says so in the log).
if cmake --build build --target help | grep -q '^kltool:'; then
  cmake --build build --target kltool >>build/demo-build.log 2>&1 || { cat build/demo-build.log; exit 1; }
fi
rm -rf demo && mkdir demo
./build/tools/mkdemo demo
./build/tools/TABSHOW2 demo/PARTS
./build/tools/TABSHOW2 demo/ORDERS
