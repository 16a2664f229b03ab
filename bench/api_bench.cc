// api_bench [DIR [N [RUNS [ONLY]]]]: reads the same generated rows through the
// engine's exported API and through SQLite's C API, and prints the ratio of
// the times (median of RUNS alternating runs; N records, default 200,000).
// With ONLY ("plain", "keyed", "goto", "splain" or "skeyed") it runs just the
// engine's side of that workload RUNS times, for a profiler ("all": every
// workload, as without it). With NET "net1" the engine is started as the listing programs start it,
// with KLNETINIT and net type 1 (no network, a private directory), instead
// of KLINIT. API_BENCH_GOTOS=K makes the random goto read K record numbers
// instead of N.
//
// Workloads, each as a new user would write it:
//   scan unkeyed   KLRECFIRST / KLRECNEXT + KLRECGET on the unkeyed table,
//                  then per field KLFLDBLANK and, when not blank, its getter;
//                  against sqlite3_step over "select * from t" on a rowid
//                  table, per column sqlite3_column_type and, when not NULL,
//                  its sqlite3_column_* getter.
//   scan keyed     the same on the keyed table (key: the first field) and on
//                  a table whose first column is "integer primary key".
//   random goto    N random record numbers: KLRECGOTO + KLRECGET + fields on
//                  the keyed table, against a prepared rowid lookup
//                  ("select * from t where rowid = ?") + columns.
//   scattered      the two scans on tables that have been changed as tables
//   unkeyed/keyed  in use are: the keyed one filled in random key order, the
//                  unkeyed one with records inserted at random places, and
//                  both with runs of records and single records deleted, so
//                  the block chain jumps about the file, some blocks are free
//                  and many partly filled. The SQLite tables go through the
//                  same inserts and deletes.
// The engine's read loop is compiled on its own (bench/read_loop.cc, without
// link-time optimisation), as a program linked against the library calls
// it; API_BENCH_LTO=1 uses the same loop compiled a second time with the
// build's link-time optimisation, which may inline the library into it.
// The floor is a loop that decodes the same fields straight from copies of
// the table's data blocks in memory: what the scan would cost with no API,
// no block cache and no file. Both sides add up what they read; the sums
// must agree, or the benchmark says so. The workloads are kept out of line so
// that a profiler (callgrind --toggle-collect) can count each one.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_rows.h"
#include "bench/read_loop.h"
#include "engine/api/engine_api.h"
#include "engine/api/handles.h"
#include "engine/core/errors.h"
#include "engine/storage/cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/table_file.h"
#include "tools/table_maker.h"

namespace {

using kl::bench::BenchRow;
using kl::bench::kBenchFields;

using kl::bench::Sum;

void Die(const char *what, int code) {
  std::fprintf(stderr, "api_bench: %s failed (%d%s%s)\n", what, code, code > 0 ? ": " : "",
               code > 0 ? KLERRMSG(static_cast<int16_t>(code)) : "");
  std::exit(1);
}

// ---- Engine ----------------------------------------------------------------------

using kl::bench::kKinds;
using enum kl::bench::Kind;
static_assert(kl::bench::kReadFields == kBenchFields);

// The loop a program compiled on its own runs, or with API_BENCH_LTO=1 the
// copy built with link-time optimisation.
bool useInlinedLoop = false;

Sum Scan(TABLEHANDLE t, RECORDHANDLE r) {
  return useInlinedLoop ? kl::bench::inlined::Scan(t, r) : kl::bench::separate::Scan(t, r);
}

Sum Goto(TABLEHANDLE t, RECORDHANDLE r, const std::vector<int32_t> &numbers) {
  return useInlinedLoop ? kl::bench::inlined::Goto(t, r, numbers)
                        : kl::bench::separate::Goto(t, r, numbers);
}

// ---- Scattered tables --------------------------------------------------------------

// The inserts and deletes that scatter a table, applied to the engine's table
// and then to SQLite's: ids in the order they were inserted, and the ids
// deleted afterwards.
struct Churn {
  std::vector<int32_t> inserted;
  std::vector<char> deleted;  // by id
};

void PutRow(RECORDHANDLE r, const BenchRow &row) {
  KLRECBUFEMPTY(r);
  KLPUTLONG(r, 1, row.id);
  if (!kl::bench::IsBlank(row, 2)) KLPUTALPHA(r, 2, row.name);
  if (!kl::bench::IsBlank(row, 3)) KLPUTALPHA(r, 3, row.city);
  if (!kl::bench::IsBlank(row, 4)) KLPUTSHORT(r, 4, row.qty);
  if (!kl::bench::IsBlank(row, 5)) KLPUTDOUB(r, 5, row.price);
  if (!kl::bench::IsBlank(row, 6)) KLPUTDOUB(r, 6, row.weight);
  if (!kl::bench::IsBlank(row, 7)) {
    int32_t day = 0;
    KLDATEENCODE(static_cast<int16_t>(row.month), static_cast<int16_t>(row.day),
                 static_cast<int16_t>(row.year), &day);
    KLPUTDATE(r, 7, day);
  }
  if (!kl::bench::IsBlank(row, 8)) KLPUTALPHA(r, 8, row.note);
}

// Picks a quarter of the ids 1..m to delete: half in runs of 40 (whole blocks
// go to the free list), half one by one (blocks left partly filled).
std::vector<char> PickDeletes(long m, long count, std::mt19937 *rng) {
  std::vector<char> del(static_cast<size_t>(m) + 1, 0);
  std::uniform_int_distribution<long> pick(1, m);
  long n = 0;
  while (n < count / 2) {
    const long start = pick(*rng);
    for (long id = start; id < start + 40 && id <= m && n < count / 2; ++id)
      if (!del[static_cast<size_t>(id)]) del[static_cast<size_t>(id)] = 1, ++n;
  }
  while (n < count) {
    const long id = pick(*rng);
    if (!del[static_cast<size_t>(id)]) del[static_cast<size_t>(id)] = 1, ++n;
  }
  return del;
}

// Deletes the picked records in one pass in table order.
void DeletePicked(TABLEHANDLE t, RECORDHANDLE r, const std::vector<char> &del) {
  int16_t rc = KLRECFIRST(t);
  while (rc == 0) {
    int32_t id = 0;
    KLRECGET(t, r);
    KLGETLONG(r, 1, &id);
    if (id > 0 && static_cast<size_t>(id) < del.size() && del[static_cast<size_t>(id)]) {
      RECORDNUMBER before = 0, after = 0, count = 0;
      KLRECNUM(t, &before);
      if (int16_t d = KLRECDELETE(t); d != 0) Die("KLRECDELETE", d);
      KLRECNUM(t, &after);
      KLTBLNRECS(t, &count);
      if (count == 0 || after < before) break;  // the last record went
      continue;
    }
    rc = KLRECNEXT(t);
  }
}

// The keyed table SKEYED: n + n/4 records inserted in random key order, then
// n/4 of them deleted; n records remain.
Churn MakeScatteredKeyed(const std::string &base, const kl::tools::MakeOptions &options, long n) {
  Churn c;
  const long m = n + n / 4;
  std::mt19937 rng(20270104);
  for (long id = 1; id <= m; ++id) c.inserted.push_back(static_cast<int32_t>(id));
  std::shuffle(c.inserted.begin(), c.inserted.end(), rng);
  c.deleted = PickDeletes(m, m - n, &rng);
  if (int16_t rc =
          kl::tools::MakeTable(base + "\\SKEYED.DB", kl::bench::BenchFields(), 1, {}, options);
      rc != 0)
    Die("making SKEYED", rc);
  char name[] = "SKEYED";
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
  if (int16_t rc = KLTBLOPEN(name, &t, 0, 0); rc != 0) Die("KLTBLOPEN SKEYED", rc);
  if (int16_t rc = KLRECBUFOPEN(t, &r); rc != 0) Die("KLRECBUFOPEN", rc);
  for (int32_t id : c.inserted) {
    PutRow(r, kl::bench::MakeBenchRow(id, true));
    if (int16_t rc = KLRECINSERT(t, r); rc != 0) Die("KLRECINSERT", rc);
  }
  DeletePicked(t, r, c.deleted);
  KLRECBUFCLOSE(r);
  if (int16_t rc = KLTBLCLOSE(t); rc != 0) Die("KLTBLCLOSE SKEYED", rc);
  return c;
}

// The unkeyed table SPLAIN: n records in order, then n/4 more inserted before
// records at random places (each splits a full block), then n/4 deleted.
Churn MakeScatteredPlain(const std::string &base, const kl::tools::MakeOptions &options, long n) {
  Churn c;
  const long m = n + n / 4;
  std::mt19937 rng(20270105);
  std::vector<kl::tools::Bytes> records;
  for (long id = 1; id <= n; ++id) {
    c.inserted.push_back(static_cast<int32_t>(id));
    records.push_back(kl::bench::BenchRecord(kl::bench::MakeBenchRow(id, true)));
  }
  if (int16_t rc =
          kl::tools::MakeTable(base + "\\SPLAIN.DB", kl::bench::BenchFields(), 0, records, options);
      rc != 0)
    Die("making SPLAIN", rc);
  records.clear();
  c.deleted = PickDeletes(m, m - n, &rng);
  char name[] = "SPLAIN";
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
  if (int16_t rc = KLTBLOPEN(name, &t, 0, 0); rc != 0) Die("KLTBLOPEN SPLAIN", rc);
  if (int16_t rc = KLRECBUFOPEN(t, &r); rc != 0) Die("KLRECBUFOPEN", rc);
  // Eight records at each place: one split per place, a new block from the
  // end of the file or the free list in the middle of the chain.
  for (long id = n + 1; id <= m; ++id) {
    if ((id - n - 1) % 8 == 0) {
      std::uniform_int_distribution<int32_t> at(1, static_cast<int32_t>(id - 1));
      if (int16_t rc = KLRECGOTO(t, at(rng)); rc != 0) Die("KLRECGOTO", rc);
    }
    PutRow(r, kl::bench::MakeBenchRow(id, true));
    if (int16_t rc = KLRECINSERT(t, r); rc != 0) Die("KLRECINSERT", rc);
    c.inserted.push_back(static_cast<int32_t>(id));
  }
  DeletePicked(t, r, c.deleted);
  KLRECBUFCLOSE(r);
  if (int16_t rc = KLTBLCLOSE(t); rc != 0) Die("KLTBLCLOSE SPLAIN", rc);
  return c;
}

// ---- The floor -------------------------------------------------------------------

// Copies of a table's data blocks, in chain order, taken through a cursor of
// its own once before the timing.
struct Blocks {
  std::vector<std::vector<uint8_t>> blocks;
  uint16_t recSize = 0;
  uint16_t offsets[kBenchFields + 1] = {};
  uint8_t widths[kBenchFields] = {};
};

Blocks CopyBlocks(TABLEHANDLE t) {
  Blocks b;
  kl::RD *rd = kl::RDOFHANDLE(kl::BASEHANDLE(t));
  b.recSize = rd->recSize;
  for (int f = 0; f < kBenchFields; ++f) {
    b.offsets[f] = kl::FLDOFFSET(rd, f);
    b.widths[f] = kl::PREC(kl::FIELDTYPE(rd, f + 1));
  }
  const uint32_t size = kl::BLOCKSIZE(rd);
  const bool ok = kl::WithFrame([&] {
    kl::RCB *c = kl::ROPEN(rd);
    kl::DTOFIRST(c);
    const uint8_t *last = nullptr;
    while (kl::DPTNEXT(c) != nullptr) {
      if (c->blockBuf != last) {
        last = c->blockBuf;
        b.blocks.emplace_back(last, last + size);
      }
    }
    kl::RCLOSE(c);
  });
  if (!ok) Die("copying the blocks", kl::KL_ERROR_CODE);
  return b;
}

[[gnu::noinline]] Sum FloorScan(const Blocks &b) {
  Sum s;
  for (const std::vector<uint8_t> &blk : b.blocks) {
    const uint8_t *p = blk.data() + kl::kBlockHeaderSize;
    const int n = (kl::BlockLastOffset(blk.data()) + b.recSize) / b.recSize;
    for (int i = 0; i < n; ++i, p += b.recSize) {
      for (int f = 0; f < kBenchFields; ++f) {
        const uint8_t *v = p + b.offsets[f];
        if (kl::NULLP(v, b.widths[f])) {
          ++s.blanks;
          continue;
        }
        switch (kKinds[f]) {
          case kLong:
          case kDate:
            s.ints += kl::LODECODE(v);
            break;
          case kShort:
            s.ints += kl::SHDECODE(v);
            break;
          case kDouble: {
            double d;
            kl::FLDECODE(v, &d);
            s.reals += d;
            break;
          }
          case kAlpha: {
            const size_t len = strnlen(reinterpret_cast<const char *>(v), b.widths[f]);
            s.text += static_cast<int64_t>(len) + v[0];
            break;
          }
        }
      }
      ++s.rows;
    }
  }
  return s;
}

// ---- SQLite ----------------------------------------------------------------------

void Sql(sqlite3 *db, const char *sql) {
  char *err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "api_bench: %s: %s\n", sql, err ? err : "?");
    std::exit(1);
  }
}

sqlite3 *OpenSqlite(const std::string &path) {
  sqlite3 *db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "api_bench: cannot open %s\n", path.c_str());
    std::exit(1);
  }
  return db;
}

// Writes rows into a new SQLite database (the ids in ids, in that order),
// then deletes the ids marked in deleted; blanks are NULL, dates their day
// numbers (the engine's own).
void MakeSqliteRows(const std::string &path, bool keyed, const std::vector<int32_t> &ids,
                    const std::vector<char> &deleted) {
  std::filesystem::remove(path);
  sqlite3 *db = OpenSqlite(path);
  std::string cols = keyed ? "id integer primary key" : "id integer";
  cols += ", name text, city text, qty integer, price real, weight real, shipped integer, note text";
  Sql(db, ("create table t(" + cols + ")").c_str());
  Sql(db, "begin");
  sqlite3_stmt *ins = nullptr;
  sqlite3_prepare_v2(db, "insert into t values(?,?,?,?,?,?,?,?)", -1, &ins, nullptr);
  for (int32_t id : ids) {
    const BenchRow r = kl::bench::MakeBenchRow(id, true);
    int32_t day = 0;
    KLDATEENCODE(static_cast<int16_t>(r.month), static_cast<int16_t>(r.day),
                 static_cast<int16_t>(r.year), &day);
    sqlite3_bind_int64(ins, 1, r.id);
    sqlite3_bind_text(ins, 2, r.name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, r.city, -1, SQLITE_STATIC);
    sqlite3_bind_int(ins, 4, r.qty);
    sqlite3_bind_double(ins, 5, r.price);
    sqlite3_bind_double(ins, 6, r.weight);
    sqlite3_bind_int(ins, 7, day);
    sqlite3_bind_text(ins, 8, r.note, -1, SQLITE_TRANSIENT);
    for (int f = 2; f <= kBenchFields; ++f)
      if (kl::bench::IsBlank(r, f)) sqlite3_bind_null(ins, f);
    if (sqlite3_step(ins) != SQLITE_DONE) {
      std::fprintf(stderr, "api_bench: insert: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_stmt *del = nullptr;
  sqlite3_prepare_v2(db, "delete from t where id = ?", -1, &del, nullptr);
  for (size_t id = 1; id < deleted.size(); ++id) {
    if (!deleted[id]) continue;
    sqlite3_bind_int64(del, 1, static_cast<sqlite3_int64>(id));
    sqlite3_step(del);
    sqlite3_reset(del);
  }
  sqlite3_finalize(del);
  Sql(db, "commit");
  sqlite3_close(db);
}

void MakeSqlite(const std::string &path, bool keyed, long n) {
  std::vector<int32_t> ids;
  for (long i = 1; i <= n; ++i) ids.push_back(static_cast<int32_t>(i));
  MakeSqliteRows(path, keyed, ids, {});
}

inline void ReadSqliteRow(sqlite3_stmt *st, Sum *s) {
  for (int c = 0; c < kBenchFields; ++c) {
    if (sqlite3_column_type(st, c) == SQLITE_NULL) {
      ++s->blanks;
      continue;
    }
    switch (kKinds[c]) {
      case kLong:
      case kShort:
      case kDate:
        s->ints += sqlite3_column_int(st, c);
        break;
      case kDouble:
        s->reals += sqlite3_column_double(st, c);
        break;
      case kAlpha: {
        const unsigned char *text = sqlite3_column_text(st, c);
        s->text += sqlite3_column_bytes(st, c) + (text != nullptr ? text[0] : 0);
        break;
      }
    }
  }
  ++s->rows;
}

[[gnu::noinline]] Sum SqliteScan(sqlite3 *db) {
  Sum s;
  sqlite3_stmt *st = nullptr;
  sqlite3_prepare_v2(db, "select * from t", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) ReadSqliteRow(st, &s);
  sqlite3_finalize(st);
  return s;
}

[[gnu::noinline]] Sum SqliteLookup(sqlite3 *db, const std::vector<int32_t> &numbers) {
  Sum s;
  sqlite3_stmt *st = nullptr;
  sqlite3_prepare_v2(db, "select * from t where rowid = ?", -1, &st, nullptr);
  for (int32_t n : numbers) {
    sqlite3_bind_int64(st, 1, n);
    if (sqlite3_step(st) == SQLITE_ROW) ReadSqliteRow(st, &s);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  return s;
}

// ---- Timing ----------------------------------------------------------------------

// Read calls the process has made (read, pread and the like), from
// /proc/self/io; -1 where the host does not say.
long long HostReads() {
  std::FILE *f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return -1;
  char line[128];
  long long n = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "syscr: %lld", &n) == 1) break;
  std::fclose(f);
  return n;
}

struct Timed {
  std::vector<double> ms;
  Sum sum;
  long long reads = 0;  // host reads of the last run
  double Median() const {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  double Min() const { return ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()); }
};

void TimeOnce(const std::function<Sum()> &work, Timed *t) {
  const long long r0 = HostReads();
  const auto t0 = std::chrono::steady_clock::now();
  t->sum = work();
  const auto t1 = std::chrono::steady_clock::now();
  // Less the one read of /proc/self/io itself.
  t->reads = r0 < 0 ? -1 : HostReads() - r0 - 1;
  t->ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
}

// Runs the engine's and SQLite's side alternately, runs times each (and the
// floor, when given, after each pair), after one untimed warm-up of each.
void Compare(const char *name, int runs, long records, const std::function<Sum()> &engine,
             const std::function<Sum()> &sqlite, const std::function<Sum()> &floor) {
  Timed e, q, f;
  engine();
  sqlite();
  for (int i = 0; i < runs; ++i) {
    // Alternate which side goes first, so neither always runs on a cache the
    // other warmed.
    if (i % 2 == 0) {
      TimeOnce(engine, &e);
      TimeOnce(sqlite, &q);
    } else {
      TimeOnce(sqlite, &q);
      TimeOnce(engine, &e);
    }
    if (floor) TimeOnce(floor, &f);
  }
  const double per = 1e6 / static_cast<double>(records);
  std::printf("%-14s engine %8.1f ms (%5.0f ns/rec)  sqlite %8.1f ms (%5.0f ns/rec)  ratio %.2f"
              "  [fastest %.2f]\n",
              name, e.Median(), e.Median() * per, q.Median(), q.Median() * per,
              q.Median() > 0 ? e.Median() / q.Median() : 0, q.Min() > 0 ? e.Min() / q.Min() : 0);
  std::printf("%-14s host reads a pass: engine %lld, sqlite %lld\n", "", e.reads, q.reads);
  if (floor) {
    std::printf("%-14s floor  %8.1f ms (%5.0f ns/rec)  engine / floor %.1f, sqlite / floor %.1f\n",
                "", f.Median(), f.Median() * per, f.Median() > 0 ? e.Median() / f.Median() : 0,
                f.Median() > 0 ? q.Median() / f.Median() : 0);
    if (!(f.sum == e.sum)) std::printf("%-14s WARNING: the floor read other values\n", "");
  }
  if (!(e.sum == q.sum))
    std::printf("%-14s WARNING: the engine and SQLite read other values (%lld/%lld rows)\n", "",
                static_cast<long long>(e.sum.rows), static_cast<long long>(q.sum.rows));
}

}  // namespace

int main(int argc, char **argv) {
  const std::string dir = argc > 1 ? argv[1] : "api_bench_data";
  const long n = argc > 2 ? std::atol(argv[2]) : 200000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  std::string only = argc > 4 ? argv[4] : "";
  const std::string net = argc > 5 ? argv[5] : "";
  if (only == "all") only.clear();
  if (n < 1 || n > 2000000 || runs < 1 ||
      !(only.empty() || only == "plain" || only == "keyed" || only == "goto" || only == "splain" ||
        only == "skeyed") ||
      !(net.empty() || net == "net1" || net == "share")) {
    std::fprintf(
        stderr,
        "usage: api_bench [DIR [N [RUNS [all|plain|keyed|goto|splain|skeyed [net1|share]]]]]"
        "  (1 <= N <= 2000000)\n");
    return 2;
  }
  std::filesystem::create_directories(dir);
  const std::string real = std::filesystem::canonical(dir).string();
  const std::string base = kl::tools::HostToDos(real);

  std::vector<BenchRow> rows;
  std::vector<kl::tools::Bytes> records;
  rows.reserve(static_cast<size_t>(n));
  records.reserve(static_cast<size_t>(n));
  for (long i = 1; i <= n; ++i) {
    rows.push_back(kl::bench::MakeBenchRow(i, true));
    records.push_back(kl::bench::BenchRecord(rows.back()));
  }
  // share: net type 37 (any network, the local directory shared by force)
  // with the control file beside the tables: every record read asks the
  // table's change sequence number, as on a directory other programs share.
  const int16_t rc = net.empty()        ? KLINIT()
                     : net == "net1"    ? KLNETINIT("c:\\apps\\kalinor3", 1, "bench")
                                        : KLNETINIT(base.c_str(), 37, "bench");
  if (rc != 0) Die(net.empty() ? "KLINIT" : "KLNETINIT", rc);
  const auto fields = kl::bench::BenchFields();
  // Block numbers are 16 bits: past about 300,000 records the keyed table
  // (its blocks half full after the splits of the key-order inserts) needs
  // blocks of 4 KB to fit. Other block sizes read differently; say so.
  kl::tools::MakeOptions options;
  // API_BENCH_4KB=1 uses 4 KB blocks at any size, to compare cost per record
  // across table sizes at one block size.
  const char *kb4 = std::getenv("API_BENCH_4KB");
  if (n > 300000 || (kb4 != nullptr && kb4[0] == '1')) {
    options.blockKB = options.indexBlockKB = 4;
    std::printf("(tables with 4 KB blocks)\n");
  }
  if (int16_t rc = kl::tools::MakeTable(base + "\\AKEYED.DB", fields, 1, records, options); rc != 0)
    Die("making AKEYED", rc);
  if (int16_t rc = kl::tools::MakeTable(base + "\\APLAIN.DB", fields, 0, records, options); rc != 0)
    Die("making APLAIN", rc);
  records.clear();
  records.shrink_to_fit();
  if (only.empty()) {
    MakeSqlite(real + "/plain.sqlite", false, n);
    MakeSqlite(real + "/keyed.sqlite", true, n);
  }
  int64_t blanks = 0;
  for (const BenchRow &r : rows)
    for (int f = 1; f <= kBenchFields; ++f) blanks += kl::bench::IsBlank(r, f);
  rows.clear();
  rows.shrink_to_fit();

  // Tables are opened by their names in the working directory, as a program
  // names them (a long absolute path may exceed the engine's name limit).
  std::filesystem::current_path(real);
  if (const char *lto = std::getenv("API_BENCH_LTO"); lto != nullptr && lto[0] == '1')
    useInlinedLoop = true;
  const bool scattered = only.empty() || only == "splain" || only == "skeyed";
  TABLEHANDLE splain = 0, skeyed = 0;
  RECORDHANDLE splain_rec = 0, skeyed_rec = 0;
  if (scattered) {
    const Churn pc = MakeScatteredPlain(base, options, n);
    const Churn kc = MakeScatteredKeyed(base, options, n);
    if (only.empty()) {
      MakeSqliteRows(real + "/splain.sqlite", false, pc.inserted, pc.deleted);
      MakeSqliteRows(real + "/skeyed.sqlite", true, kc.inserted, kc.deleted);
    }
    char splain_name[] = "SPLAIN", skeyed_name[] = "SKEYED";
    if (int16_t rc = KLTBLOPEN(splain_name, &splain, 0, 0); rc != 0) Die("KLTBLOPEN", rc);
    if (int16_t rc = KLTBLOPEN(skeyed_name, &skeyed, 0, 0); rc != 0) Die("KLTBLOPEN", rc);
    if (int16_t rc = KLRECBUFOPEN(splain, &splain_rec); rc != 0) Die("KLRECBUFOPEN", rc);
    if (int16_t rc = KLRECBUFOPEN(skeyed, &skeyed_rec); rc != 0) Die("KLRECBUFOPEN", rc);
  }
  char plain_name[] = "APLAIN", keyed_name[] = "AKEYED";
  TABLEHANDLE plain = 0, keyed = 0;
  RECORDHANDLE plain_rec = 0, keyed_rec = 0;
  if (int16_t rc = KLTBLOPEN(plain_name, &plain, 0, 0); rc != 0) Die("KLTBLOPEN", rc);
  if (int16_t rc = KLTBLOPEN(keyed_name, &keyed, 0, 0); rc != 0) Die("KLTBLOPEN", rc);
  if (int16_t rc = KLRECBUFOPEN(plain, &plain_rec); rc != 0) Die("KLRECBUFOPEN", rc);
  if (int16_t rc = KLRECBUFOPEN(keyed, &keyed_rec); rc != 0) Die("KLRECBUFOPEN", rc);
  // API_BENCH_GOTOS=K: K random record numbers in place of N (a profiler's
  // short run over a large table).
  long gotos = n;
  if (const char *k = std::getenv("API_BENCH_GOTOS"); k != nullptr && std::atol(k) > 0)
    gotos = std::atol(k);
  std::vector<int32_t> numbers(static_cast<size_t>(gotos));
  std::mt19937 rng(20261222);
  std::uniform_int_distribution<int32_t> pick(1, static_cast<int32_t>(n));
  for (int32_t &x : numbers) x = pick(rng);

  if (!only.empty()) {
    Timed e;
    for (int i = 0; i < runs; ++i) {
      TimeOnce(
          [&] {
            return only == "plain"    ? Scan(plain, plain_rec)
                   : only == "keyed"  ? Scan(keyed, keyed_rec)
                   : only == "splain" ? Scan(splain, splain_rec)
                   : only == "skeyed" ? Scan(skeyed, skeyed_rec)
                                      : Goto(keyed, keyed_rec, numbers);
          },
          &e);
    }
    std::printf("%s: engine %.1f ms median of %d (%lld rows, %lld host reads in the last pass)\n",
                only.c_str(), e.Median(), runs, static_cast<long long>(e.sum.rows), e.reads);
    KLEXIT();
    return 0;
  }
  sqlite3 *plain_db = OpenSqlite(real + "/plain.sqlite");
  sqlite3 *keyed_db = OpenSqlite(real + "/keyed.sqlite");
  const Blocks plain_blocks = CopyBlocks(plain);
  const Blocks keyed_blocks = CopyBlocks(keyed);

  std::printf("%ld records of %d fields (%.1f%% of the values blank), median of %d alternating "
              "runs; ratio = engine / sqlite%s\n",
              n, kBenchFields, 100.0 * static_cast<double>(blanks) / (static_cast<double>(n) * kBenchFields),
              runs, net.empty() ? "" : net == "net1" ? "; engine started with KLNETINIT, net type 1" : "; engine started with KLNETINIT, net type 37 (shared by force)");
  std::printf("read loop: %s\n", useInlinedLoop
                                     ? "inlined into the benchmark (API_BENCH_LTO=1)"
                                     : "compiled on its own, real calls into the library");
  Compare(
      "scan unkeyed", runs, n, [&] { return Scan(plain, plain_rec); },
      [&] { return SqliteScan(plain_db); }, [&] { return FloorScan(plain_blocks); });
  Compare(
      "scan keyed", runs, n, [&] { return Scan(keyed, keyed_rec); },
      [&] { return SqliteScan(keyed_db); }, [&] { return FloorScan(keyed_blocks); });
  Compare(
      "random goto", runs, static_cast<long>(numbers.size()),
      [&] { return Goto(keyed, keyed_rec, numbers); },
      [&] { return SqliteLookup(keyed_db, numbers); }, nullptr);
  sqlite3 *splain_db = OpenSqlite(real + "/splain.sqlite");
  sqlite3 *skeyed_db = OpenSqlite(real + "/skeyed.sqlite");
  const Blocks splain_blocks = CopyBlocks(splain);
  const Blocks skeyed_blocks = CopyBlocks(skeyed);
  Compare(
      "scattered unk.", runs, n, [&] { return Scan(splain, splain_rec); },
      [&] { return SqliteScan(splain_db); }, [&] { return FloorScan(splain_blocks); });
  Compare(
      "scattered keyed", runs, n, [&] { return Scan(skeyed, skeyed_rec); },
      [&] { return SqliteScan(skeyed_db); }, [&] { return FloorScan(skeyed_blocks); });
  sqlite3_close(splain_db);
  sqlite3_close(skeyed_db);

  sqlite3_close(plain_db);
  sqlite3_close(keyed_db);
  KLRECBUFCLOSE(plain_rec);
  KLRECBUFCLOSE(keyed_rec);
  KLRECBUFCLOSE(splain_rec);
  KLRECBUFCLOSE(skeyed_rec);
  KLTBLCLOSE(plain);
  KLTBLCLOSE(keyed);
  KLTBLCLOSE(splain);
  KLTBLCLOSE(skeyed);
  KLEXIT();
  return 0;
}
