// write_bench [DIR [N [N1 [RUNS]]]]: insert, update and delete throughput of
// the engine's exported write API against SQLite's C API doing the same work
// on the same generated rows (bench_rows.h), median of RUNS alternating runs.
//
// Tables (each run starts from a new, empty table on both sides):
//   unkeyed   engine: unkeyed table, KLRECAPPEND; SQLite: rowid table.
//             Updates and deletes go through the table in order (see below).
//   unkeyed-r the same with updates and deletes at random positions; run
//             only for the per-change rows: an unkeyed table has no index,
//             so KLRECGOTO walks the block chain (linear in the position).
//   keyed     engine: keyed on Id; SQLite: "id integer primary key".
//   keyed+ix  keyed, plus one incremental secondary index on Name (engine:
//             KLINDEXCREATE(t, 2, 1) on the empty table; SQLite: an index
//             on name).
// Phases, each timed on its own, every row once, in a fixed random order:
//   insert    fill the buffer (KLRECBUFEMPTY + KLPUT... per non-blank field),
//             KLRECAPPEND (unkeyed) or KLRECINSERT (keyed); SQLite: a
//             prepared insert with bound values (NULL for blanks).
//   update    KLRECGOTO + KLRECGET + three KLPUT... (Name, Qty, Price) +
//             KLRECUPDATE; SQLite: "update t set name=?,qty=?,price=? where
//             rowid=?". The record number and the rowid of a row are known
//             to the caller (both sides address the row by position).
//             unkeyed: KLRECFIRST, then per record the same with KLRECNEXT
//             in place of KLRECGOTO; SQLite: rowids in ascending order.
//   delete    KLRECGOTO + KLRECDELETE; SQLite: "delete from t where rowid=?".
//             unkeyed: KLRECFIRST + KLRECDELETE (the next record becomes
//             the current one); SQLite: rowids in ascending order.
// Modes:
//   per change  engine: handle opened with saveEveryChange 1 (the table is
//               saved after every change, one journal per change).
//               SQLite: autocommit, one transaction per statement, in its
//               default rollback journal mode.
// Durability levels, each against SQLite at the same promise: the engine's
// full level (syncs at every commit point) against SQLite's default
// synchronous=FULL; the fast level (journal, no syncs) and the write path
// without a journal (level off) against synchronous=OFF.
// WRITE_BENCH_LEVELS=21 (say) runs only the listed engine levels.
//   batched     engine: save mode 0 and one KLSAVE at the end of the phase;
//               SQLite: one transaction around the phase.
// N rows for the batched mode (default 100,000), N1 for the per-change mode
// (default 2,000). Before the timing the engine's block cache is set to its
// largest size (256 KB); SQLite keeps its default page cache.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_rows.h"
#include "engine/api/engine_api.h"
#include "tools/table_maker.h"

namespace {

using kl::bench::BenchRow;
using kl::bench::kBenchFields;

void Die(const char *what, int code) {
  std::fprintf(stderr, "write_bench: %s failed (%d%s%s)\n", what, code, code > 0 ? ": " : "",
               code > 0 ? KLERRMSG(static_cast<int16_t>(code)) : "");
  std::exit(1);
}

void Check(const char *what, int16_t code) {
  if (code != 0) Die(what, code);
}

enum TableKind { kUnkeyed, kUnkeyedRandom, kKeyed, kKeyedIndex };
const char *const kKindNames[] = {"unkeyed", "unkeyed-r", "keyed", "keyed+ix"};
// How updates and deletes find their rows: at random positions of an
// unkeyed (0) or keyed (1) table, or in table order (2).
enum Access { kRandomUnkeyed = 0, kRandomKeyed = 1, kInOrder = 2 };
Access AccessOf(TableKind kind) {
  return kind == kUnkeyed ? kInOrder : kind == kUnkeyedRandom ? kRandomUnkeyed : kRandomKeyed;
}
enum Phase { kInsert, kUpdate, kDelete, kPhases };
const char *const kPhaseNames[] = {"insert", "update", "delete"};

// The rows of one workload, with everything both sides need precomputed.
struct Work {
  std::vector<BenchRow> rows;       // rows[k] is row k + 1 (id k + 1)
  std::vector<int32_t> days;        // day number of rows[k]'s date
  std::vector<BenchRow> changed;    // new Name, Qty, Price of row k + 1
  std::vector<int32_t> insOrder;    // ids in insertion order
  std::vector<int32_t> updOrder;    // ids in update order
  std::vector<int32_t> delOrder;    // ids in delete order
  // Per table kind (0 unkeyed, 1 keyed): position of a row for the update
  // (record number = rowid) and, per delete step, the record number of the
  // row then and its rowid.
  // Index kInOrder: positions 1..n, and record number 1 for every delete.
  std::vector<int32_t> updRecNo[3];
  std::vector<int32_t> delRecNo[3];
  std::vector<int32_t> delRowid[3];
};

// Ranks among the rows still present: a Fenwick tree over 1..n.
class Ranks {
 public:
  explicit Ranks(int n) : t_(static_cast<size_t>(n) + 1, 0) {
    for (int i = 1; i <= n; ++i) Add(i, 1);
  }
  void Add(int i, int d) {
    for (; i < static_cast<int>(t_.size()); i += i & -i) t_[static_cast<size_t>(i)] += d;
  }
  int Prefix(int i) const {
    int s = 0;
    for (; i > 0; i -= i & -i) s += t_[static_cast<size_t>(i)];
    return s;
  }

 private:
  std::vector<int> t_;
};

Work MakeWork(long n, uint32_t seed) {
  Work w;
  for (long i = 1; i <= n; ++i) {
    w.rows.push_back(kl::bench::MakeBenchRow(i, true));
    const BenchRow &r = w.rows.back();
    int32_t day = 0;
    KLDATEENCODE(static_cast<int16_t>(r.month), static_cast<int16_t>(r.day),
                 static_cast<int16_t>(r.year), &day);
    w.days.push_back(day);
    // The new values of an update: those of another row, never blank.
    BenchRow c = kl::bench::MakeBenchRow(i + n, false);
    w.changed.push_back(c);
  }
  std::mt19937 rng(seed);
  auto shuffled = [&] {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<int32_t>(i + 1);
    std::shuffle(v.begin(), v.end(), rng);
    return v;
  };
  w.insOrder = shuffled();
  w.updOrder = shuffled();
  w.delOrder = shuffled();
  // Unkeyed: records stay in insertion order, so a row's position is its
  // place in insOrder. Keyed: records are in id order.
  std::vector<int32_t> pos(static_cast<size_t>(n) + 1);
  for (long k = 0; k < n; ++k) pos[static_cast<size_t>(w.insOrder[static_cast<size_t>(k)])] = static_cast<int32_t>(k + 1);
  for (int keyed = 0; keyed < 2; ++keyed) {
    auto place = [&](int32_t id) { return keyed ? id : pos[static_cast<size_t>(id)]; };
    for (int32_t id : w.updOrder) w.updRecNo[keyed].push_back(place(id));
    Ranks left(static_cast<int>(n));
    for (int32_t id : w.delOrder) {
      const int32_t p = place(id);
      w.delRecNo[keyed].push_back(left.Prefix(p));
      w.delRowid[keyed].push_back(p);
      left.Add(p, -1);
    }
  }
  for (long k = 0; k < n; ++k) {
    w.updRecNo[kInOrder].push_back(static_cast<int32_t>(k + 1));
    w.delRecNo[kInOrder].push_back(1);
    w.delRowid[kInOrder].push_back(static_cast<int32_t>(k + 1));
  }
  return w;
}

double Seconds(const std::function<void()> &f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t1 - t0).count();
}

// ---- Engine ----------------------------------------------------------------------

constexpr FIELDHANDLE kName = 2, kCity = 3, kQty = 4, kPrice = 5, kWeight = 6, kShipped = 7,
                      kNote = 8;

inline void FillEngineBuffer(RECORDHANDLE r, const BenchRow &row, int32_t day) {
  using kl::bench::IsBlank;
  KLRECBUFEMPTY(r);
  KLPUTLONG(r, 1, row.id);
  if (!IsBlank(row, kName)) KLPUTALPHA(r, kName, row.name);
  if (!IsBlank(row, kCity)) KLPUTALPHA(r, kCity, row.city);
  if (!IsBlank(row, kQty)) KLPUTSHORT(r, kQty, row.qty);
  if (!IsBlank(row, kPrice)) KLPUTDOUB(r, kPrice, row.price);
  if (!IsBlank(row, kWeight)) KLPUTDOUB(r, kWeight, row.weight);
  if (!IsBlank(row, kShipped)) KLPUTDATE(r, kShipped, day);
  if (!IsBlank(row, kNote)) KLPUTALPHA(r, kNote, row.note);
}

struct EngineTable {
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
};

char *TableName(TableKind kind) {
  static char names[4][8] = {"WPLAIN", "WPLAIN", "WKEYED", "WINDEX"};
  return names[kind];
}

EngineTable EngineCreate(TableKind kind, bool perChange) {
  static const auto fields = kl::bench::BenchFields();
  const char *names[kBenchFields];
  uint16_t types[kBenchFields] = {KLTYPE_LONG,     KLTYPE_ALPHA(20), KLTYPE_ALPHA(12),
                                  KLTYPE_SHORT,    KLTYPE_CURRENCY,  KLTYPE_NUMBER,
                                  KLTYPE_DATE,     KLTYPE_ALPHA(30)};
  for (int f = 0; f < kBenchFields; ++f) names[f] = fields[static_cast<size_t>(f)].name.c_str();
  Check("KLTBLCREATE",
        KLTBLCREATE(TableName(kind), kBenchFields, names, types, kind <= kUnkeyedRandom ? 0 : 1, 1));
  EngineTable e;
  Check("KLTBLOPEN", KLTBLOPEN(TableName(kind), &e.t, 0, perChange ? 1 : 0));
  Check("KLRECBUFOPEN", KLRECBUFOPEN(e.t, &e.r));
  if (kind == kKeyedIndex) Check("KLINDEXCREATE", KLINDEXCREATE(e.t, kName, 1));
  return e;
}

void EngineClose(EngineTable &e) {
  Check("KLRECBUFCLOSE", KLRECBUFCLOSE(e.r));
  Check("KLTBLCLOSE", KLTBLCLOSE(e.t));
}

[[gnu::noinline]] void EngineInsert(const EngineTable &e, const Work &w, long n, bool keyed,
                                    bool save) {
  for (long k = 0; k < n; ++k) {
    const size_t i = static_cast<size_t>(w.insOrder[static_cast<size_t>(k)] - 1);
    FillEngineBuffer(e.r, w.rows[i], w.days[i]);
    Check("insert", keyed ? KLRECINSERT(e.t, e.r) : KLRECAPPEND(e.t, e.r));
  }
  if (save) Check("KLSAVE", KLSAVE());
}

[[gnu::noinline]] void EngineUpdate(const EngineTable &e, const Work &w, long n, Access a,
                                    bool save) {
  const std::vector<int32_t> &recNo = w.updRecNo[a];
  if (a == kInOrder) Check("KLRECFIRST", KLRECFIRST(e.t));
  for (long k = 0; k < n; ++k) {
    const BenchRow &c = w.changed[static_cast<size_t>(w.updOrder[static_cast<size_t>(k)] - 1)];
    if (a != kInOrder) {
      Check("KLRECGOTO", KLRECGOTO(e.t, recNo[static_cast<size_t>(k)]));
    } else if (k > 0) {
      Check("KLRECNEXT", KLRECNEXT(e.t));
    }
    KLRECGET(e.t, e.r);
    KLPUTALPHA(e.r, kName, c.name);
    KLPUTSHORT(e.r, kQty, c.qty);
    KLPUTDOUB(e.r, kPrice, c.price);
    Check("KLRECUPDATE", KLRECUPDATE(e.t, e.r));
  }
  if (save) Check("KLSAVE", KLSAVE());
}

[[gnu::noinline]] void EngineDelete(const EngineTable &e, const Work &w, long n, Access a,
                                    bool save) {
  const std::vector<int32_t> &recNo = w.delRecNo[a];
  if (a == kInOrder) Check("KLRECFIRST", KLRECFIRST(e.t));
  for (long k = 0; k < n; ++k) {
    if (a != kInOrder) Check("KLRECGOTO", KLRECGOTO(e.t, recNo[static_cast<size_t>(k)]));
    Check("KLRECDELETE", KLRECDELETE(e.t));
  }
  if (save) Check("KLSAVE", KLSAVE());
}

// ---- SQLite ----------------------------------------------------------------------

void Sql(sqlite3 *db, const char *sql) {
  char *err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "write_bench: %s: %s\n", sql, err ? err : "?");
    std::exit(1);
  }
}

sqlite3_stmt *Prepare(sqlite3 *db, const char *sql) {
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "write_bench: %s: %s\n", sql, sqlite3_errmsg(db));
    std::exit(1);
  }
  return st;
}

void Step(sqlite3 *db, sqlite3_stmt *st) {
  if (sqlite3_step(st) != SQLITE_DONE) {
    std::fprintf(stderr, "write_bench: step: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_reset(st);
}

struct SqliteTable {
  sqlite3 *db = nullptr;
  sqlite3_stmt *ins = nullptr, *upd = nullptr, *del = nullptr;
};

SqliteTable SqliteCreate(const std::string &path, TableKind kind, bool syncOff) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
  SqliteTable s;
  if (sqlite3_open(path.c_str(), &s.db) != SQLITE_OK) {
    std::fprintf(stderr, "write_bench: cannot open %s\n", path.c_str());
    std::exit(1);
  }
  if (syncOff) Sql(s.db, "pragma synchronous=OFF");
  std::string cols = kind <= kUnkeyedRandom ? "id integer" : "id integer primary key";
  cols += ", name text, city text, qty integer, price real, weight real, shipped integer, note text";
  Sql(s.db, ("create table t(" + cols + ")").c_str());
  if (kind == kKeyedIndex) Sql(s.db, "create index t_name on t(name)");
  s.ins = Prepare(s.db, "insert into t values(?,?,?,?,?,?,?,?)");
  s.upd = Prepare(s.db, "update t set name=?, qty=?, price=? where rowid=?");
  s.del = Prepare(s.db, "delete from t where rowid=?");
  return s;
}

void SqliteClose(SqliteTable &s) {
  sqlite3_finalize(s.ins);
  sqlite3_finalize(s.upd);
  sqlite3_finalize(s.del);
  sqlite3_close(s.db);
}

[[gnu::noinline]] void SqliteInsert(const SqliteTable &s, const Work &w, long n, bool batch) {
  if (batch) Sql(s.db, "begin");
  for (long k = 0; k < n; ++k) {
    const size_t i = static_cast<size_t>(w.insOrder[static_cast<size_t>(k)] - 1);
    const BenchRow &r = w.rows[i];
    sqlite3_bind_int64(s.ins, 1, r.id);
    sqlite3_bind_text(s.ins, 2, r.name, -1, SQLITE_STATIC);
    sqlite3_bind_text(s.ins, 3, r.city, -1, SQLITE_STATIC);
    sqlite3_bind_int(s.ins, 4, r.qty);
    sqlite3_bind_double(s.ins, 5, r.price);
    sqlite3_bind_double(s.ins, 6, r.weight);
    sqlite3_bind_int(s.ins, 7, w.days[i]);
    sqlite3_bind_text(s.ins, 8, r.note, -1, SQLITE_STATIC);
    for (int f = 2; f <= kBenchFields; ++f)
      if (kl::bench::IsBlank(r, f)) sqlite3_bind_null(s.ins, f);
    Step(s.db, s.ins);
  }
  if (batch) Sql(s.db, "commit");
}

[[gnu::noinline]] void SqliteUpdate(const SqliteTable &s, const Work &w, long n, Access a,
                                    bool batch) {
  const std::vector<int32_t> &rowid = w.updRecNo[a];
  if (batch) Sql(s.db, "begin");
  for (long k = 0; k < n; ++k) {
    const BenchRow &c = w.changed[static_cast<size_t>(w.updOrder[static_cast<size_t>(k)] - 1)];
    sqlite3_bind_text(s.upd, 1, c.name, -1, SQLITE_STATIC);
    sqlite3_bind_int(s.upd, 2, c.qty);
    sqlite3_bind_double(s.upd, 3, c.price);
    sqlite3_bind_int64(s.upd, 4, rowid[static_cast<size_t>(k)]);
    Step(s.db, s.upd);
  }
  if (batch) Sql(s.db, "commit");
}

[[gnu::noinline]] void SqliteDelete(const SqliteTable &s, const Work &w, long n, Access a,
                                    bool batch) {
  const std::vector<int32_t> &rowid = w.delRowid[a];
  if (batch) Sql(s.db, "begin");
  for (long k = 0; k < n; ++k) {
    sqlite3_bind_int64(s.del, 1, rowid[static_cast<size_t>(k)]);
    Step(s.db, s.del);
  }
  if (batch) Sql(s.db, "commit");
}

int64_t SqliteCount(sqlite3 *db) {
  sqlite3_stmt *st = Prepare(db, "select count(*) from t");
  int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return n;
}

// ---- Runs ------------------------------------------------------------------------

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Seconds per phase, one entry per run.
struct Times {
  std::vector<double> s[kPhases];
};

// One run of the three phases on each side (engine first when engineFirst),
// each on a new table. syncOff: SQLite with synchronous=OFF.
void RunOnce(TableKind kind, bool perChange, bool syncOff, bool engineFirst, bool verify,
             const Work &w, long n, const std::string &dir, Times *engine, Times *sqlite) {
  const bool keyed = kind > kUnkeyedRandom;
  const Access a = AccessOf(kind);
  const bool save = !perChange;  // batched: one KLSAVE at the end of a phase
  const bool batch = !perChange;
  auto runEngine = [&] {
    EngineTable e = EngineCreate(kind, perChange);
    engine->s[kInsert].push_back(Seconds([&] { EngineInsert(e, w, n, keyed, save); }));
    if (verify) {
      RECORDNUMBER got = 0;
      KLTBLNRECS(e.t, &got);
      if (got != n) Die("the record count after the inserts", -1);
    }
    engine->s[kUpdate].push_back(Seconds([&] { EngineUpdate(e, w, n, a, save); }));
    if (verify) {
      // The files must check clean: indexes against the data.
      RECORDNUMBER got = 0;
      KLTBLNRECS(e.t, &got);
      if (got != n) Die("the record count after the updates", -1);
      Check("KLSAVE", KLSAVE());
      char report[512];
      int16_t problems = 0;
      Check("KLTBLCHECK", KLTBLCHECK(TableName(kind), sizeof report, report, &problems));
      if (problems != 0) {
        std::fprintf(stderr, "write_bench: %s: the integrity check found %d problems:\n%s",
                     kKindNames[kind], problems, report);
        std::exit(1);
      }
    }
    engine->s[kDelete].push_back(Seconds([&] { EngineDelete(e, w, n, a, save); }));
    RECORDNUMBER left = -1;
    KLTBLNRECS(e.t, &left);
    if (left != 0) Die("the record count after the deletes", -1);
    EngineClose(e);
  };
  auto runSqlite = [&] {
    SqliteTable q = SqliteCreate(dir + "/write.sqlite", kind, syncOff);
    sqlite->s[kInsert].push_back(Seconds([&] { SqliteInsert(q, w, n, batch); }));
    if (verify && SqliteCount(q.db) != n) Die("sqlite's count after the inserts", -1);
    sqlite->s[kUpdate].push_back(Seconds([&] { SqliteUpdate(q, w, n, a, batch); }));
    sqlite->s[kDelete].push_back(Seconds([&] { SqliteDelete(q, w, n, a, batch); }));
    if (SqliteCount(q.db) != 0) Die("sqlite's count after the deletes", -1);
    SqliteClose(q);
  };
  if (engineFirst) {
    runEngine();
    runSqlite();
  } else {
    runSqlite();
    runEngine();
  }
}

void Report(const char *mode, const char *level, TableKind kind, const char *sqliteLabel, long n,
            const Times &e, const Times &q) {
  for (int p = 0; p < kPhases; ++p) {
    const double eo = static_cast<double>(n) / Median(e.s[p]);
    const double qo = static_cast<double>(n) / Median(q.s[p]);
    std::printf("%-10s %-5s %-9s %-7s %7ld  %12.0f  %12.0f  %-10s %7.2f\n", mode, level,
                kKindNames[kind], kPhaseNames[p], n, eo, qo, sqliteLabel, qo > 0 ? eo / qo : 0);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const std::string dir = argc > 1 ? argv[1] : "write_bench_data";
  const long n = argc > 2 ? std::atol(argv[2]) : 100000;
  const long n1 = argc > 3 ? std::atol(argv[3]) : 2000;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
  if (n < 1 || n > 1000000 || n1 < 1 || n1 > n || runs < 1) {
    std::fprintf(stderr, "usage: write_bench [DIR [N [N1 [RUNS]]]]  (1 <= N1 <= N <= 1000000)\n");
    return 2;
  }
  std::filesystem::create_directories(dir);
  const std::string real = std::filesystem::canonical(dir).string();
  // Tables are named relative to the working directory, as a program names
  // them (a long absolute path may exceed the engine's name limit).
  std::filesystem::current_path(real);

  Check("KLSETDEFAULTS", KLSETDEFAULTS(256, 0, 0, 0, 0, nullptr));
  Check("KLINIT", KLINIT());
  const Work w = MakeWork(n, 20261222);
  const Work w1 = MakeWork(n1, 20261223);

  std::printf("write_bench: %d fields per row (bench_rows.h), median of %d alternating runs, each "
              "on new tables; ops/s, ratio = engine ops/s / sqlite ops/s (above 1: the engine is "
              "faster)\n",
              kBenchFields, runs);
  std::printf("per change: engine saveEveryChange 1 (a save, one journal, after every change); "
              "sqlite autocommit, rollback journal; engine level full against synchronous=FULL, "
              "fast and off (no journal) against synchronous=OFF\n");
  std::printf("batched: engine save mode 0 + one KLSAVE per phase; sqlite one transaction per "
              "phase. Engine block cache 256 KB, sqlite default page cache. SQLite %s\n",
              sqlite3_libversion());
  std::printf("rows in a fixed random order; updates and deletes at random positions (keyed: "
              "KLRECGOTO / rowid), except unkeyed: in table order (KLRECNEXT / ascending rowid); "
              "unkeyed-r: random positions, a block chain walk per change (per change only)\n\n");
  std::printf("%-10s %-5s %-9s %-7s %7s  %12s  %12s  %-10s %7s\n", "mode", "level", "table", "op",
              "rows", "engine", "sqlite", "sqlite as", "ratio");
  struct Config {
    const char *mode;
    bool perChange;
    bool syncOff;
    const char *label;
    long rows;
    int16_t level;  // the engine's durability level
  };
  // Each durability level of the engine against SQLite's rollback journal at
  // the same promise: full (synced commits) against synchronous=FULL (its
  // default), fast (a killed program loses nothing, a power loss may)
  // against synchronous=OFF, and the write path without a journal.
  const Config configs[] = {
      {"per-change", true, false, "sync=FULL", n1, 2},
      {"per-change", true, true, "sync=OFF", n1, 1},
      {"per-change", true, true, "sync=OFF", n1, 0},
      {"batched", false, false, "sync=FULL", n, 2},
      {"batched", false, true, "sync=OFF", n, 1},
      {"batched", false, true, "sync=OFF", n, 0},
  };
  const char *const levelNames[] = {"off", "fast", "full"};
  const char *only = std::getenv("WRITE_BENCH_LEVELS");  // e.g. "21": only those levels
  for (const Config &c : configs) {
    if (only != nullptr && std::strchr(only, '0' + c.level) == nullptr) continue;
    Check("KLSETDURABILITY", KLSETDURABILITY(c.level));
    for (TableKind kind : {kUnkeyed, kUnkeyedRandom, kKeyed, kKeyedIndex}) {
      if (kind == kUnkeyedRandom && !c.perChange) continue;
      Times e, q;
      for (int i = 0; i < runs; ++i)
        RunOnce(kind, c.perChange, c.syncOff, i % 2 == 0, i == 0, c.perChange ? w1 : w, c.rows,
                real, &e, &q);
      Report(c.mode, levelNames[c.level], kind, c.label, c.rows, e, q);
      std::fflush(stdout);
    }
  }
  Check("KLEXIT", KLEXIT());
  return 0;
}
