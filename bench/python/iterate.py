"""Iteration speed and peak memory of tableengine against sqlite3 on the same
rows (1,000,000 rows of 8 fields by default).

    PYTHONPATH=build/python /usr/bin/python3 bench/python/iterate.py [rows] [dir]

Each measurement runs in a process of its own, so that its peak memory
(VmHWM, the resident high-water mark) is its own. "sqlite" converts the date
column to datetime.date as the engine gives dates (detect_types);
"sqlite_text" leaves dates as text.
"""
import datetime
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

FIELDS = [("Id", "L"), ("Name", "A20"), ("Qty", "S"), ("Price", "$"), ("Weight", "N"),
          ("Made", "D"), ("Code", "A8"), ("Stock", "L")]


def row(i):
    return (i, f"part {i % 9973}", i % 30000, (i % 10000) / 100.0, i * 0.25,
            datetime.date(1990, 1, 1) + datetime.timedelta(days=i % 12000), f"C{i % 999:05d}",
            None if i % 10 == 0 else i % 100000)


def make(n, d):
    import tableengine
    t = tableengine.create(os.path.join(d, "BENCH"), FIELDS, key=1, replace=True, max_size=256)
    for i in range(1, n + 1):
        t.insert(row(i))
    t.close()
    tableengine.shutdown()
    con = sqlite3.connect(os.path.join(d, "bench.sqlite"))
    con.execute("drop table if exists t")
    con.execute("create table t (Id integer primary key, Name text, Qty integer, Price real, "
                "Weight real, Made date, Code text, Stock integer)")
    con.executemany("insert into t values (?,?,?,?,?,?,?,?)", (row(i) for i in range(1, n + 1)))
    con.commit()
    con.close()


def measure(kind, d):
    t0 = time.perf_counter()
    count = 0
    if kind == "engine":
        import tableengine
        with tableengine.open(os.path.join(d, "BENCH")) as t:
            for r in t:
                count += 1
    elif kind in ("sqlite", "sqlite_text"):
        con = sqlite3.connect(os.path.join(d, "bench.sqlite"),
                              detect_types=sqlite3.PARSE_DECLTYPES if kind == "sqlite" else 0)
        for r in con.execute("select * from t"):
            count += 1
    elif kind == "engine_pandas":
        import tableengine
        frame = tableengine.read_frame(os.path.join(d, "BENCH"))
        count = len(frame)
    elif kind == "sqlite_pandas":
        import pandas
        con = sqlite3.connect(os.path.join(d, "bench.sqlite"))
        frame = pandas.read_sql("select * from t", con)
        count = len(frame)
    seconds = time.perf_counter() - t0
    peak = 0
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                peak = int(line.split()[1])
    print(f"{kind} {count} {seconds:.3f} {peak}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--measure":
        measure(sys.argv[2], sys.argv[3])
        return
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    d = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp()
    if not os.path.exists(os.path.join(d, "BENCH.DB")):
        make(n, d)
    kinds = ["engine", "sqlite", "sqlite_text"]
    try:
        import pandas  # noqa: F401
        kinds += ["engine_pandas", "sqlite_pandas"]
    except ImportError:
        pass
    results = {}
    for kind in kinds:
        out = subprocess.run([sys.executable, __file__, "--measure", kind, d], check=True,
                             capture_output=True, text=True).stdout.split()
        results[kind] = (int(out[1]), float(out[2]), int(out[3]))
        print(f"{kind:14} {out[1]} rows  {float(out[2]):7.3f} s  peak {int(out[3]) / 1024:7.1f} MB")
    print(f"iteration: engine/sqlite time {results['engine'][1] / results['sqlite'][1]:.2f}")
    if "engine_pandas" in results:
        print(f"pandas: engine/read_sql time "
              f"{results['engine_pandas'][1] / results['sqlite_pandas'][1]:.2f}")


if __name__ == "__main__":
    main()
