#!/usr/bin/env bash
# Writes the fuzz target's seed corpus (fuzz/corpus) from small tables made by
# mkbench: each seed is a 2-byte little-endian table-file length, the table
# file, then the primary index file (if any).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-seeds -G Ninja -DCMAKE_BUILD_TYPE=Release -DENGINE_BENCH=ON -DENGINE_TESTS=OFF >/dev/null
cmake --build build-seeds --target mkbench >/dev/null
mkdir -p fuzz/corpus
for n in 0 1 3 40 400; do
  d=$(mktemp -d)
  build-seeds/bench/mkbench "$d" "$n" >/dev/null
  for t in BKEYED BPLAIN; do
    python3 - "$d/$t.DB" "$d/$t.KL" "fuzz/corpus/seed_${t}_$n" <<'PY'
import os, struct, sys
db = open(sys.argv[1], 'rb').read()
kl = open(sys.argv[2], 'rb').read() if os.path.exists(sys.argv[2]) else b''
if len(db) > 65535:
    sys.exit(0)
open(sys.argv[3], 'wb').write(struct.pack('<H', len(db)) + db + kl)
PY
  done
  rm -rf "$d"
done
ls -l fuzz/corpus
