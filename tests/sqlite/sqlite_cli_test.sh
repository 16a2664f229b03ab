#!/usr/bin/env bash
# The SQLite extension through the sqlite3 program and the distribution's
# Python: the demo tables queried in place, the rows checked against the
# listing of TABSHOW2, the plans, a join and the errors.
#   sqlite_cli_test.sh LIBKL_SQLITE MKDEMO TABSHOW2 WORK_DIR [FUZZ_CORPUS]
# With FUZZ_CORPUS (fuzz_table's seeds: 2 bytes of table file length, the
# table file, the primary index file), each damaged table is queried and
# changed through the module: an SQLite error, never a crash.
set -euo pipefail
lib=${1%.so} mkdemo=$2 tabshow2=$3 work=$4 corpus=${5:-}
command -v sqlite3 >/dev/null || { echo "no sqlite3 program"; exit 77; }
rm -rf "$work" && mkdir -p "$work/demo" && cd "$work"
"$mkdemo" demo >/dev/null
fail=0
q() { sqlite3 -batch -bail 2>&1 <<SQL
.load $lib
create virtual table parts using kltable('demo/PARTS');
create virtual table orders using kltable('demo/ORDERS');
$1
SQL
}
expect() {  # expect NAME ACTUAL EXPECTED
  if [ "$2" != "$3" ]; then
    echo "FAIL $1"; echo "  got:      $2" | head -5; echo "  expected: $3" | head -5; fail=1
  else echo "ok   $1"; fi
}
expect count "$(q 'select count(*) from parts;')" 3000
# Every part number and description, as TABSHOW2 lists them.
"$tabshow2" demo/PARTS | awk 'NR > 1 && NF { print $1 }' > listed.txt
q 'select PartNo from parts;' > selected.txt
expect "rows as TABSHOW2 lists them" "$(cmp -s listed.txt selected.txt && echo same)" same
expect "key equality" "$(q 'select Description, Price from parts where PartNo = 100700;')" \
  "copper bolt 1mm|25.99"
expect "key range" "$(q 'select count(*), min(PartNo), max(PartNo) from parts where PartNo between 101000 and 102000;')" \
  "143|101001|101995"
expect "key range as a filter" \
  "$(q 'select count(*) from parts where PartNo between 101000 and 102000;')" \
  "$(q 'select count(*) from parts where +PartNo between 101000 and 102000;')"
expect "plan: primary index" \
  "$(q 'explain query plan select * from parts where PartNo > 100100;' | grep -c 'primary index on PartNo')" 1
expect "plan: no sort for the key order" \
  "$(q 'explain query plan select * from parts order by PartNo;' | grep -c 'ORDER BY')" 0
expect "record number" "$(q 'select rowid, PartNo from parts where rowid = 3000;')" "3000|121000"
expect "blanks are NULL" "$(q 'select count(*) from parts where Weight is null;')" 176
expect "NULL matches no key" "$(q 'select count(*) from parts where PartNo = null or PartNo > null;')" 0
expect "the issue's query" \
  "$(q 'select Description, sum(Stock) from parts where PartNo between 100100 and 100200 group by Description limit 2;')" \
  "brass bracket 23mm|2
brass hinge 16mm|-5"
expect join "$(q 'select count(*), sum(o.Qty) from orders o join parts p on p.PartNo = o.PartNo;')" \
  "$(q 'create table o2 as select * from orders; create table p2 as select * from parts;
       select count(*), sum(o.Qty) from o2 o join p2 p on p.PartNo = o.PartNo;')"
expect "join plan" \
  "$(q 'explain query plan select * from orders o join parts p on p.PartNo = o.PartNo;' | grep -c 'primary index on PartNo')" 1
expect "missing table" "$(q "create virtual table x using kltable('demo/NOPE');" | grep -c 'Table was not found (engine code 120)')" 1
printf 'garbage that is no table header' > demo/BAD.DB
expect "damaged table" "$(q "create virtual table x using kltable('demo/BAD');" | grep -c 'engine code 6)')" 1
# A write-protected table: its files may only be read.
mkdir ro && cp demo/PARTS.* ro/ && chmod a-w ro/PARTS.*
if [ ! -w ro/PARTS.DB ]; then
  expect "write-protected" "$(q "create virtual table r using kltable('ro/PARTS');
    delete from r where PartNo = 100007;" | grep -c 'Table is write protected (engine code 22)')" 1
  expect "write-protected table unchanged" "$(q "create virtual table r using kltable('ro/PARTS');
    select count(*) from r;")" 3000
fi
if [ -n "$corpus" ]; then
  mkdir -p fz && crashed=0
  for seed in "$corpus"/*; do
    n=$(od -An -tu2 -N2 "$seed" | tr -d ' ')
    tail -c +3 "$seed" | head -c "$n" > fz/FZ.DB
    rm -f fz/FZ.KL
    size=$(stat -c %s "$seed")
    [ "$size" -gt $((n + 2)) ] && tail -c +$((n + 3)) "$seed" > fz/FZ.KL
    status=0
    sqlite3 -batch >/dev/null 2>&1 <<SQL || status=$?
.load $lib
create virtual table d using kltable('fz/FZ');
select * from d;
select * from d where rowid = 2;
select count(*) from d;
delete from d where rowid in (1, 3);
insert into d default values;
SQL
    # 0, or 1 for an SQLite error; a signal gives 128 and more.
    if [ "$status" -gt 1 ]; then echo "FAIL damaged $(basename "$seed"): status $status"; crashed=1; fi
  done
  expect "damaged tables give SQLite errors" "$crashed" 0
fi
if [ -x /usr/bin/python3 ]; then
  expect "python" "$(/usr/bin/python3 - "$lib" <<'PY'
import sqlite3, sys
c = sqlite3.connect(":memory:")
c.enable_load_extension(True)
c.load_extension(sys.argv[1])
c.execute("create virtual table parts using kltable('demo/PARTS')")
print(c.execute("select count(*), sum(Stock) from parts where PartNo < 100100").fetchone())
PY
)" "(14, -175)"
fi
# Changes through SQL are on disk for the listing program.
q "insert into orders(OrderNo, Customer, Qty) values (999, 'Written by SQL', 3);
   update parts set Stock = 7777 where PartNo = 100014;" >/dev/null
expect "TABSHOW2 sees the insert" "$("$tabshow2" demo/ORDERS | grep -c 'Written by SQL')" 1
expect "TABSHOW2 sees the update" "$("$tabshow2" demo/PARTS | grep -c '^ *100014 .* 7777 ')" 1
exit $fail
