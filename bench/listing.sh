#!/usr/bin/env bash
# Lists a 200,000-record table (keyed and unkeyed, eight fields of mixed
# types) with TABSHOW2 and the same rows with sqlite3, several times each, and
# prints the median times, their ratio and the peak memory of the listing.
# SCATTERED=DIR also lists the scattered tables that api_bench made in DIR
# (SPLAIN and SKEYED, with splain.sqlite and skeyed.sqlite); TABSHOW=PATH
# lists with another build of TABSHOW2.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --bench
N=${N:-200000}
RUNS=${RUNS:-7}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DENGINE_BENCH=ON -DENGINE_TESTS=OFF >/dev/null
cmake --build build-bench --target TABSHOW2 mkbench >/dev/null
dir=build-bench/listing
rm -rf "$dir" && mkdir -p "$dir"
build-bench/bench/mkbench "$dir" "$N"
cols="id integer, name text, city text, qty integer, price real, weight real, shipped text, note text"
sqlite3 "$dir/plain.sqlite" "create table t($cols);" ".mode csv" ".import $dir/rows.csv t"
sqlite3 "$dir/keyed.sqlite" "create table t(${cols/id integer/id integer primary key});" \
  ".mode csv" ".import $dir/rows.csv t"
tabshow=${TABSHOW:-$(pwd)/build-bench/tools/TABSHOW2}

# Median and fastest wall time in milliseconds ("median min") of RUNS runs of
# a command (output to /dev/null). The fastest run is the one least disturbed
# by other work on the machine.
median_ms() {
  local times=()
  for _ in $(seq "$RUNS"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)], a[1]}'
}

# list LABEL TABLE SQLITEFILE, in the current directory.
list() {
  read -r tab tabmin < <(median_ms "$tabshow" "$2")
  read -r sql sqlmin < <(median_ms sqlite3 "$3" "select * from t")
  mem=$( { /usr/bin/time -f %M "$tabshow" "$2" >/dev/null; } 2>&1 | tail -1)
  lines=$("$tabshow" "$2" | wc -l)
  awk -v k="$1" -v t="$tab" -v s="$sql" -v tm="$tabmin" -v sm="$sqlmin" -v m="$mem" \
    -v l="$lines" 'BEGIN {
    printf "%-8s median: TABSHOW2 %4d ms, sqlite3 %4d ms, ratio %.2f;  fastest: %4d ms, %4d ms, ratio %.2f;  peak RSS %d KB (%d lines)\n",
      k, t, s, (s > 0 ? t / s : 0), tm, sm, (sm > 0 ? tm / sm : 0), m, l }'
}

scattered=${SCATTERED:+$(cd "$SCATTERED" && pwd)}
cd "$dir"
for kind in PLAIN KEYED; do
  lower=$(echo "$kind" | tr 'A-Z' 'a-z')
  list "$lower" "B$kind" "$lower.sqlite"
done
if [ -n "$scattered" ]; then
  cd "$scattered"
  list "splain" SPLAIN splain.sqlite
  list "skeyed" SKEYED skeyed.sqlite
fi
