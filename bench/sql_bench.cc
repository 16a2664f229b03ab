// sql_bench DIR [N [RUNS]]: the SQLite extension against a native SQLite
// table of the same rows (N, 1,000,000 by default, of the benchmarks' eight
// fields, keyed on Id): select count(*), a full scan with a filter on a
// non-key field, and 10,000 point lookups by key reading every column.
// Prints the median time of RUNS alternating runs (3 by default) and the
// module / native ratios.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_rows.h"
#include "engine/api/engine_api.h"

namespace {

// Ends the process with status 1 at once, so callers need no error path of their own after it.
void Die(const char *what, const char *msg) {
  std::fprintf(stderr, "sql_bench: %s: %s\n", what, msg);
  std::exit(1);
}

void Exec(sqlite3 *db, const char *sql) {
  char *err = nullptr;
  // sqlite3_exec runs every statement in a semicolon-separated string; the create-and-fill call in
  // main relies on that.
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) Die(sql, err ? err : "?");
}

int64_t CountOf(sqlite3 *db, const std::string &sql) {
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    Die(sql.c_str(), sqlite3_errmsg(db));
  // Stays -1 if the step yields no row, a value that count(*) itself cannot give.
  int64_t n = -1;
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

// Looks up each key, stepping the row and reading every column; returns a
// checksum.
int64_t Lookups(sqlite3 *db, const char *table, const std::vector<int> &keys) {
  sqlite3_stmt *st = nullptr;
  const std::string sql = std::string("select * from ") + table + " where Id = ?";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    Die(sql.c_str(), sqlite3_errmsg(db));
  int64_t sum = 0;
  for (int k : keys) {
    sqlite3_bind_int(st, 1, k);
    while (sqlite3_step(st) == SQLITE_ROW)
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        // Adds SQLite's type code per column, plus the byte length for text: the text "abc" adds 3
        // + 3 = 6, a NULL adds 5. Being a plain sum, it does not depend on column or key order.
        sum += sqlite3_column_type(st, c);
        if (sqlite3_column_type(st, c) == SQLITE_TEXT) sum += sqlite3_column_bytes(st, c);
      }
    // A statement that has been stepped must be reset before sqlite3_bind_int accepts the next
    // key.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  return sum;
}

double Seconds(const std::function<void()> &f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sql_bench DIR [N [RUNS]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long n = argc > 2 ? std::atol(argv[2]) : 1000000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  std::filesystem::create_directories(dir);
  // canonical() needs an existing path, hence the create_directories call before it.
  const std::string real = std::filesystem::canonical(dir).string();
  if (KLINIT() != 0) Die("KLINIT", "");
  {
    // The enclosing block frees this vector of N records before any query is timed.
    std::vector<kl::tools::Bytes> records;
    records.reserve(static_cast<size_t>(n));
    for (long i = 1; i <= n; ++i)
      records.push_back(kl::bench::BenchRecord(kl::bench::MakeBenchRow(i, true)));
    kl::tools::MakeOptions options;
    // Sixteen bits can number 65,536 blocks at most, so larger blocks let the files hold more
    // rows; the default of 1,000,000 rows takes this branch.
    if (n > 300000) options.blockKB = options.indexBlockKB = 4;  // 16-bit block numbers
    if (kl::tools::MakeTable(kl::tools::HostToDos(real) + "\\SKEYED.DB", kl::bench::BenchFields(),
                             1, records, options) != 0)
      Die("making SKEYED", "");
  }
  KLEXIT();  // the extension runs an engine of its own

  const std::string nativePath = real + "/native.sqlite";
  // A file left from an earlier run would already hold k and n, and both create statements would
  // fail.
  std::filesystem::remove(nativePath);
  sqlite3 *db = nullptr;
  if (sqlite3_open(nativePath.c_str(), &db) != SQLITE_OK) Die("open", sqlite3_errmsg(db));
  // SQLite refuses sqlite3_load_extension on a connection until this is switched on.
  sqlite3_enable_load_extension(db, 1);
  char *err = nullptr;
  if (sqlite3_load_extension(db, KL_SQLITE_MODULE, nullptr, &err) != SQLITE_OK) Die("load", err);
  const std::string create = "create virtual table k using kltable('" + real + "/SKEYED')";
  Exec(db, create.c_str());
  // Filling n from k gives both sides the same rows. The integer primary key makes Id the rowid,
  // so native lookups search the table's own tree without a separate index.
  Exec(db,
       "create table n(Id integer primary key, Name text, City text, Qty integer, Price real,"
       " Weight real, Shipped text, Note text); insert into n select * from k");

  std::vector<int> keys(10000);
  std::mt19937 rng(42);
  // The fixed seed repeats the same keys on every run. The remainder is 0 to n - 1, so adding 1
  // gives an Id from 1 to n; keys may repeat.
  for (int &k : keys) k = static_cast<int>(rng() % static_cast<unsigned>(n)) + 1;
  struct Work {
    const char *what;
    // Takes the table name, "k" for the module or "n" for native, so both sides run the same SQL.
    std::function<int64_t(const char *)> run;
  };
  const Work work[] = {
      {"select count(*)",
       [&](const char *t) { return CountOf(db, std::string("select count(*) from ") + t); }},
      {"scan, filter on Qty",
       [&](const char *t) {
         return CountOf(db, std::string("select count(*) from ") + t + " where Qty > 500");
       }},
      {"10,000 lookups by key", [&](const char *t) { return Lookups(db, t, keys); }},
  };
  std::printf("%ld rows; median of %d runs\n", n, runs);
  std::printf("%-24s %12s %12s %8s\n", "query", "module s", "native s", "ratio");
  for (const Work &w : work) {
    std::vector<double> mod, nat;
    int64_t a = 0, b = 0;
    for (int r = 0; r < runs; ++r) {
      // Module and native runs take turns, so a slow spell of the machine tends to touch both.
      // Each timing includes preparing and finalizing the statement.
      mod.push_back(Seconds([&] { a = w.run("k"); }));
      nat.push_back(Seconds([&] { b = w.run("n"); }));
    }
    // A mismatch is only reported; the timings still follow.
    if (a != b) std::printf("  (results differ: %lld / %lld)\n", (long long)a, (long long)b);
    std::sort(mod.begin(), mod.end());
    std::sort(nat.begin(), nat.end());
    // With 3 runs this picks index 1, the middle one; with 4 it picks index 2, the upper of the
    // two middle values.
    const double m = mod[mod.size() / 2], v = nat[nat.size() / 2];
    std::printf("%-24s %12.4f %12.4f %8.2f\n", w.what, m, v, m / v);
  }
  sqlite3_close(db);
  return 0;
}
