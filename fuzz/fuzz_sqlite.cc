// Fuzz target: damaged tables through the SQLite extension. The input is a
// table file and its primary index file, laid out as for fuzz_table (2 bytes,
// little-endian, of table file length, the table file, the rest as the
// primary index file), so the two targets share their seeds. The table is
// declared as a virtual table, read whole and by key, record number and
// range, and changed; every failure must be an SQLite error, never a crash, a
// hang or a read outside a buffer.
//
// The module's source is built into this program (SQLITE_CORE), so it calls
// SQLite directly and its init function is called without loading.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int sqlite3_klsqlite_init(sqlite3 *db, char **err, const sqlite3_api_routines *api);

namespace {

std::string hostDir;

void WriteFile(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (hostDir.empty()) {
    // Every component of a table name has at most 8 characters.
    char tmpl[] = "/tmp/fqXXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    hostDir = tmpl;
  }
  if (size < 2) return 0;
  size_t dbLen = data[0] | (static_cast<size_t>(data[1]) << 8);
  if (dbLen > size - 2) dbLen = size - 2;
  WriteFile(hostDir + "/FZ.DB", data + 2, dbLen);
  const std::string kl = hostDir + "/FZ.KL";
  if (size - 2 - dbLen > 0)
    WriteFile(kl, data + 2 + dbLen, size - 2 - dbLen);
  else
    unlink(kl.c_str());

  sqlite3 *db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  sqlite3_klsqlite_init(db, nullptr, nullptr);
  const std::string create = "create virtual table d using kltable('c:" + hostDir + "/FZ')";
  if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
    static const char *const queries[] = {
        "select * from d limit 3000",
        "select count(*) from d",
        "select * from d where rowid in (1, 2, 1000000)",
        "select rowid, * from d order by rowid desc limit 50",
        "select * from d where rowid > 0 and d.rowid = (select max(rowid) from d)",
        "select count(*) from d where +rowid between 2 and 40",
        "delete from d where rowid in (1, 3)",
        "insert into d default values",
        "update d set rowid = rowid where rowid = 2",
        "begin; delete from d where rowid < 5; insert into d default values; rollback",
    };
    for (const char *q : queries) sqlite3_exec(db, q, nullptr, nullptr, nullptr);
    // Constraints on the first column go through the primary index of a
    // keyed table.
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "select * from d where 1 = 1 and rowid >= 1 limit 1", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_count(st) > 0) {
      const std::string col = sqlite3_column_name(st, 0);
      sqlite3_finalize(st);
      st = nullptr;
      for (const char *cond : {" = 5", " > 3", " between 2 and 9", " < 'm'", " = null"}) {
        const std::string q = "select * from d where \"" + col + "\"" + cond + " limit 100";
        sqlite3_exec(db, q.c_str(), nullptr, nullptr, nullptr);
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);  // the last virtual table ends the engine
  return 0;
}
