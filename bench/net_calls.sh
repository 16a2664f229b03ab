#!/usr/bin/env bash
# Counts the system calls of each operation of bench/net_calls.cc with
# strace: bash bench/net_calls.sh [NET_CALLS_BINARY] [DIR NETTYPE [SRC TARGET]]
# (default: a local directory with net type 37). Prints, per operation of the
# second round, the number of calls and the calls by name.
set -euo pipefail
bin=${1:-build-bench/bench/net_calls}
shift || true
tmp=$(mktemp -d /tmp/knXXXXXX)  # 8.3 names only
trap 'rm -rf "$tmp"' EXIT
if [ $# -eq 0 ]; then set -- "$tmp/d" 37; fi
strace -o "$tmp/trace" "$bin" "$@"
python3 - "$tmp/trace" <<'PY'
import collections, re, sys
ops = []  # (name, Counter) in order
cur = None
for line in open(sys.argv[1]):
    m = re.match(r'(\w+)\(', line)
    if not m:
        continue
    call = m.group(1)
    mark = re.match(r'write\(-1, "@([^"]*)"', line)
    if mark:
        name = mark.group(1)
        cur = None if name == '-' else collections.Counter()
        if cur is not None:
            ops.append((name, cur))
        continue
    if cur is not None:
        cur[call] += 1
half = len(ops) // 2
for name, c in ops[half:]:
    detail = ', '.join(f'{k} {v}' for k, v in c.most_common())
    print(f'{name:14s} {sum(c.values()):4d}  {detail}')
PY
