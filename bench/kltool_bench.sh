#!/usr/bin/env bash
# Times kltool against the sqlite3 program on the same 1,000,000 rows, in one
# run: import of a CSV file (kltool import vs sqlite3 .import into a typed
# table) and export to CSV (kltool export vs sqlite3 -csv). Prints the times
# and the ratios kltool / sqlite3.
# Usage: bench/kltool_bench.sh KLTOOL [ROWS]
# (The SQLite file must not be named like the table: table names are found
# without regard to letter case, so bench.db would be BENCH's table file.)
set -euo pipefail
kltool=$(realpath "$1")
rows=${2:-1000000}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
awk -v n="$rows" 'BEGIN {
  print "Id,Name,Qty,Price,Day";
  for (i = 1; i <= n; i++)
    printf "%d,part %d of lot %d,%d,%.2f,%04d-%02d-%02d\n", i, i, i % 977, i % 30000 - 15000,
      (i % 100000) / 8.0, 1900 + i % 120, 1 + i % 12, 1 + i % 28;
}' >in.csv
secs() { local s=$(date +%s.%N); "$@"; echo "$(date +%s.%N) - $s" | bc; }
ki=$(secs "$kltool" import BENCH --from in.csv --schema 'Id:L,Name:A24,Qty:S,Price:$,Day:D' --key 1)
si=$(secs sqlite3 sq.sqlite \
  'CREATE TABLE BENCH (Id INTEGER PRIMARY KEY, Name TEXT, Qty INTEGER, Price REAL, Day TEXT)' \
  '.import --csv --skip 1 in.csv BENCH')
ke=$(secs "$kltool" export BENCH -o out.csv)
se=$(secs sh -c 'sqlite3 -csv -header sq.sqlite "SELECT * FROM BENCH" >sq.csv')
[ "$(wc -l <out.csv)" -eq "$((rows + 1))" ] && [ "$(wc -l <sq.csv)" -eq "$((rows + 1))" ]
printf 'rows %d\n' "$rows"
printf 'import: kltool %.2fs  sqlite3 .import %.2fs  ratio %.2f\n' "$ki" "$si" "$(echo "$ki / $si" | bc -l)"
printf 'export: kltool %.2fs  sqlite3 -csv %.2fs  ratio %.2f\n' "$ke" "$se" "$(echo "$ke / $se" | bc -l)"
