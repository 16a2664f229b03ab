#!/usr/bin/env bash
# Builds the engine and the listing programs, writes the demo tables into
# ./demo and lists them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DENGINE_TESTS=OFF >/dev/null
cmake --build build --target TABSHOW TABSHOW2 mkdemo
rm -rf demo && mkdir demo
./build/tools/mkdemo demo
./build/tools/TABSHOW2 demo/PARTS
./build/tools/TABSHOW2 demo/ORDERS
