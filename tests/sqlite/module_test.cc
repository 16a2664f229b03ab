// The SQLite extension through SQLite's C API: plans and results of key,
// index and record-number constraints against plain filters, writes whose
// own changes move later record numbers, statements that fail part way, and
// a table another program shares.
//
// The tables are made with this program's engine, which is stopped before
// the extension (holding an engine of its own) opens them.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "engine/api/engine_api.h"
#include "engine/api/session.h"
#include "tests/net/net_env.h"
#include "tests/support/test_env.h"
#include "tools/table_maker.h"

namespace kl::testing {
namespace {

class SqliteModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEngineState();
    ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    ASSERT_EQ(chdir(dir.host().c_str()), 0);
  }
  void TearDown() override {
    if (db_) sqlite3_close(db_);
    KLEXIT();
    ResetEngineState();
    ASSERT_EQ(chdir(oldCwd_), 0);
  }
  // Table NAME: Id (long), Name (A12), Qty (short, blank every 5th), keyed on
  // Id when keyed; Ids step by 10.
  void Make(const std::string &name, int n, bool keyed, bool nameIndex = false) {
    ASSERT_EQ(KLINIT(), 0);
    std::vector<Bytes> recs;
    for (int i = 1; i <= n; ++i)
      recs.push_back(Rec({Long(i * 10), Alpha("n" + std::to_string(i % 7), 12),
                          i % 5 == 0 ? Bytes(2, 0) : Short(static_cast<int16_t>(i))}));
    ASSERT_EQ(MakeTable(dir.dosFile(name + ".DB"),
                        {{"Id", TypeLong()}, {"Name", TypeAlpha(12)}, {"Qty", TypeShort()}},
                        keyed ? 1 : 0, recs),
              0);
    if (nameIndex) {
      std::string buf = name;
      TABLEHANDLE t = 0;
      ASSERT_EQ(KLTBLOPEN(buf.data(), &t, 0, 0), 0);
      ASSERT_EQ(KLINDEXCREATE(t, 2, 1), 0);
      ASSERT_EQ(KLTBLCLOSE(t), 0);
    }
    ASSERT_EQ(KLEXIT(), 0);
  }
  sqlite3 *Db() {
    if (db_ == nullptr) {
      EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
      sqlite3_enable_load_extension(db_, 1);
      char *err = nullptr;
      EXPECT_EQ(sqlite3_load_extension(db_, KL_SQLITE_MODULE, nullptr, &err), SQLITE_OK)
          << (err ? err : "");
      sqlite3_free(err);
    }
    return db_;
  }
  // Runs sql; returns "" or the error message.
  std::string Exec(const std::string &sql) {
    char *err = nullptr;
    const int rc = sqlite3_exec(Db(), sql.c_str(), nullptr, nullptr, &err);
    std::string msg = rc == SQLITE_OK ? "" : (err ? err : "error");
    sqlite3_free(err);
    return msg;
  }
  // The rows of a query, one "a|b|c" string each (NULL as "-").
  std::vector<std::string> Rows(const std::string &sql) {
    std::vector<std::string> out;
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(Db(), sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(Db());
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += "|";
        const unsigned char *t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char *>(t) : "-";
      }
      out.push_back(row);
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(Db());
    sqlite3_finalize(st);
    return out;
  }
  std::string One(const std::string &sql) {
    const auto r = Rows(sql);
    return r.size() == 1 ? r[0] : "(" + std::to_string(r.size()) + " rows)";
  }
  std::string Plan(const std::string &sql) {
    std::string all;
    for (const std::string &r : Rows("explain query plan " + sql)) all += r + "\n";
    return all;
  }

  TempDir dir;
  sqlite3 *db_ = nullptr;

 private:
  char oldCwd_[PATH_MAX] = {0};
};

TEST_F(SqliteModule, ConstraintsGiveThePlainFiltersRowsThroughTheIndexes) {
  Make("KEYED", 300, true, true);
  ASSERT_EQ(Exec("create virtual table k using kltable('KEYED', 'index=Name')"), "");
  struct Case {
    const char *where;  // with a column that the module uses
    const char *plan;   // what EXPLAIN QUERY PLAN names
  };
  const Case cases[] = {
      {"Id = 150", "primary index on Id"},
      {"Id = 155", "primary index on Id"},
      {"Id between 1000 and 1200", "primary index on Id"},
      {"Id > 2950", "primary index on Id"},
      {"Id >= 2950", "primary index on Id"},
      {"Id < 35", "primary index on Id"},
      {"Id <= 30", "primary index on Id"},
      {"Id > 5000", "primary index on Id"},
      {"Id = 15.5", "primary index on Id"},
      {"Id = '150'", "primary index on Id"},
      {"Id > null", "primary index on Id"},
      {"Name = 'n3'", "secondary index on Name"},
      {"Name > 'n5'", "secondary index on Name"},
      {"Name between 'n2' and 'n3'", "secondary index on Name"},
      {"Name = 'zz'", "secondary index on Name"},
      {"rowid = 7", "record number"},
      {"rowid = 301", "record number"},
      {"Qty between 10 and 20", "scan"},
      {"Qty is null", "scan"},
  };
  // The same rows as a native SQLite table of the same columns gives.
  ASSERT_EQ(Exec("create table n(r integer primary key, Id integer, Name text, Qty integer);"
                 "insert into n select rowid, * from k"),
            "");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.where);
    const std::string q = std::string("select rowid, * from k where ") + c.where;
    EXPECT_NE(Plan(q).find(c.plan), std::string::npos) << Plan(q);
    std::string native = std::string("select r, Id, Name, Qty from n where ") + c.where;
    if (native.find("rowid") != std::string::npos) native.replace(native.find("rowid", 20), 5, "r");
    EXPECT_EQ(Rows(q + " order by rowid"), Rows(native + " order by r"));
  }
  EXPECT_EQ(One("select count(*) from k where Name = 'n3'"), "43");
  EXPECT_EQ(One("select count(*) from k where Qty is null"), "60");
  // The key order and the index order need no sort.
  EXPECT_EQ(Plan("select * from k order by Id").find("ORDER BY"), std::string::npos);
  EXPECT_EQ(Plan("select * from k where Name > 'n1' order by Name").find("ORDER BY"),
            std::string::npos);
  // An order by the indexed field alone reads the view.
  EXPECT_NE(Plan("select * from k order by Name").find("secondary index on Name"),
            std::string::npos);
  EXPECT_EQ(Plan("select * from k order by Name").find("ORDER BY"), std::string::npos);
  EXPECT_EQ(Rows("select rowid, * from k order by Name"),
            Rows("select r, Id, Name, Qty from n order by Name, Id"));
  // A join looks up each order's part through the key.
  Make("PLAIN", 50, false);
  ASSERT_EQ(Exec("create virtual table u using kltable('PLAIN')"), "");
  const std::string join = "select u.rowid, k.Name from u join k on k.Id = u.Id * 3";
  EXPECT_NE(Plan(join).find("primary index on Id"), std::string::npos);
  const auto joined = Rows(join);
  ASSERT_EQ(joined.size(), 50u);
  EXPECT_EQ(joined[9], "10|n2");  // Id 300: record 30 of KEYED, 30 % 7 = 2
}

TEST_F(SqliteModule, WritesChangeExactlyTheRowsTheySelected) {
  Make("PLAIN", 30, false);
  Make("KEYED", 30, true);
  // Native tables of the same rows get the same statements: u and k must
  // hold what nu and nk hold after each.
  ASSERT_EQ(Exec("create virtual table u using kltable('PLAIN');"
                 "create virtual table k using kltable('KEYED');"
                 "create table nu(Id integer, Name text check(length(Name) <= 12),"
                 "  Qty integer check(Qty between -32767 and 32767));"
                 "create table nk(Id integer unique, Name text, Qty integer);"
                 "insert into nu select * from u; insert into nk select * from k"),
            "");
  auto same = [&] {
    EXPECT_EQ(Rows("select * from u"), Rows("select * from nu order by rowid"));
    EXPECT_EQ(Rows("select * from k"), Rows("select * from nk order by Id"));
  };
  // Both tables get each statement; the module's error text is returned.
  auto both = [&](const std::string &sql, const std::string &table) {
    std::string native = sql;
    for (size_t at = 0; (at = native.find(" " + table + " ", at)) != std::string::npos; at += 3)
      native.replace(at, table.size() + 2, " n" + table + " ");
    const std::string err = Exec(sql);
    const std::string nativeErr = Exec(native);
    EXPECT_EQ(err.empty(), nativeErr.empty()) << sql << ": " << err << " / " << nativeErr;
    same();
    return err;
  };
  // Each deletion moves the later record numbers down by one.
  both("delete from u where Id % 30 = 0 or Id % 70 = 0", "u");
  both("update u set Qty = -1 where Id in (20, 40, 50, 80) ", "u");
  EXPECT_EQ(One("select group_concat(Id) from u where Qty = -1"), "20,40,50,80");
  // Keys that move to the end move every later record number down.
  both("update k set Id = Id + 1000 where Id % 40 = 0", "k");
  both("delete from k where Name = 'n1'", "k");
  both("insert into k (Id, Name) values (5, 'five')", "k");
  EXPECT_EQ(One("select rowid, Id, Name, Qty from k where Id = 5"), "1|5|five|-");
  both("insert into u (Id) values (7)", "u");
  EXPECT_EQ(One("select rowid from u where Id = 7"), One("select count(*) from u"));
  // A statement that fails part way changes nothing.
  EXPECT_NE(
      both("insert into k (Id) values (1), (2), (20)", "k").find("Key violation (engine code 97)"),
      std::string::npos);
  EXPECT_NE(both("update u set Qty = Id * 200 where Id > 100", "u").find("(engine code 31)"),
            std::string::npos);
  EXPECT_NE(both("update u set Name = 'a name that is too long'", "u").find("engine code 31"),
            std::string::npos);
  EXPECT_NE(Exec("insert into u(Id) values ('ten')").find("another type"), std::string::npos);
  same();
  // A transaction: its rollback undoes every statement, deletions first.
  ASSERT_EQ(Exec("begin; delete from u where Id < 100; update u set Name = 'x';"
                 "insert into u(Id) values (1); delete from k; rollback"),
            "");
  same();
  // A failing statement inside a transaction is undone alone.
  EXPECT_NE(Exec("begin; delete from u where Id = 10; insert into k(Id) values (3), (5)"), "");
  ASSERT_EQ(Exec("commit; delete from nu where Id = 10"), "");
  same();
  // What SQLite wrote is on disk, and the tables check clean.
  sqlite3_close(db_);
  db_ = nullptr;
  ASSERT_EQ(KLINIT(), 0);
  for (const char *name : {"PLAIN", "KEYED"}) {
    int16_t problems = -1;
    char report[256];
    EXPECT_EQ(KLTBLCHECK(name, sizeof report, report, &problems), 0);
    EXPECT_EQ(problems, 0) << report;
  }
  std::string n = "KEYED";
  TABLEHANDLE t = 0;
  RECORDNUMBER count = 0;
  ASSERT_EQ(KLTBLOPEN(n.data(), &t, 0, 0), 0);
  EXPECT_EQ(KLTBLNRECS(t, &count), 0);
  EXPECT_EQ(count, 26);
}

TEST_F(SqliteModule, OpenErrorsAreSqliteErrorsWithTheEnginesMessage) {
  Make("KEYED", 5, true);
  EXPECT_EQ(Exec("create virtual table m using kltable('MISSING')"),
            "kltable: MISSING: Table was not found (engine code 120)");
  EXPECT_NE(
      Exec("create virtual table m using kltable('KEYED', 'index=Nope')").find("engine code 74"),
      std::string::npos);
  EXPECT_NE(
      Exec("create virtual table m using kltable('KEYED', 'index=Name')").find("engine code 121"),
      std::string::npos);
  EXPECT_NE(
      Exec("create virtual table m using kltable('KEYED', 'colour=red')").find("unknown option"),
      std::string::npos);
  // A view of an on-demand index takes no searches.
  {
    Make("ONDEMAND", 5, true);
    std::string name = "ONDEMAND";
    TABLEHANDLE t = 0;
    ASSERT_EQ(KLINIT(), 0);
    ASSERT_EQ(KLTBLOPEN(name.data(), &t, 0, 0), 0);
    ASSERT_EQ(KLINDEXCREATE(t, 2, 0), 0);
    ASSERT_EQ(KLEXIT(), 0);
  }
  EXPECT_EQ(Exec("create virtual table m using kltable('ONDEMAND', 'index=Name')"),
            "kltable: index=Name needs an incremental index");
  // Two virtual tables over one file share its handle; the engine ends with
  // the last and starts again.
  ASSERT_EQ(Exec("create virtual table a using kltable('KEYED');"
                 "create virtual table b using kltable('keyed')"),
            "");
  EXPECT_EQ(One("select count(*) from a join b on a.Id = b.Id"), "5");
  ASSERT_EQ(Exec("drop table a; drop table b"), "");
  ASSERT_EQ(Exec("create virtual table c using kltable('KEYED')"), "");
  EXPECT_EQ(One("select sum(Id) from c"), "150");
}

// A program that changes a shared table while SQLite reads and writes it.
struct Cmd {
  char op[16] = {};
  char arg[200] = {};
  int32_t n = 0;
};
struct Reply {
  int32_t code = -1;
  int32_t value = 0;
};
TABLEHANDLE gT = 0;
RECORDHANDLE gR = 0;
Reply RunCmd(const Cmd &c) {
  Reply r;
  const std::string op = c.op;
  if (op == "start") {
    r.code = KLNETINIT(c.arg, 37, "writer");
  } else if (op == "single") {
    r.code = KLINIT();
  } else if (op == "open") {
    std::string name = c.n ? "KEYED" : "SHARED";
    r.code = KLTBLOPEN(name.data(), &gT, 0, 1);
    if (r.code == 0) r.code = KLRECBUFOPEN(gT, &gR);
  } else if (op == "insert") {
    r.code = KLRECBUFEMPTY(gR);
    if (r.code == 0) r.code = KLPUTLONG(gR, 1, c.n);
    if (r.code == 0) r.code = KLRECINSERT(gT, gR);
  } else if (op == "delete") {
    r.code = KLRECGOTO(gT, c.n);
    if (r.code == 0) r.code = KLRECDELETE(gT);
  } else if (op == "lock") {
    LOCKHANDLE l = 0;
    r.code = KLRECGOTO(gT, c.n);
    if (r.code == 0) r.code = KLRECLOCK(gT, &l);
  } else if (op == "count") {
    RECORDNUMBER n = 0;
    r.code = KLTBLNRECS(gT, &n);
    r.value = n;
  }
  return r;
}

TEST_F(SqliteModule, ASharedTable) {
  Make("SHARED", 20, true);
  ChildProgram<Cmd, Reply> writer(RunCmd);
  auto call = [&](const char *op, int32_t n = 0) {
    Cmd c;
    std::snprintf(c.op, sizeof c.op, "%s", op);
    std::snprintf(c.arg, sizeof c.arg, "%s\\", dir.dos().c_str());
    c.n = n;
    return writer.exchange(c);
  };
  ASSERT_EQ(call("start").code, 0);
  ASSERT_EQ(call("open").code, 0);
  const std::string create =
      "create virtual table s using kltable('SHARED', 'net=37,dir=" + dir.dos() + "\\,user=sql')";
  ASSERT_EQ(Exec(create), "");
  EXPECT_EQ(One("select count(*) from s"), "20");
  // The other program's changes are seen at once.
  ASSERT_EQ(call("insert", 15).code, 0);
  ASSERT_EQ(call("delete", 20).code, 0);  // Id 190 (record 20 after the insert)
  EXPECT_EQ(One("select count(*), sum(Id) from s"), "20|" + std::to_string(2100 + 15 - 190));
  EXPECT_EQ(One("select rowid from s where Id = 15"), "2");
  // And this program's at once by the other.
  ASSERT_EQ(Exec("delete from s where Id > 150"), "");
  EXPECT_EQ(call("count").value, 16);
  // A record the other program locked: the statement fails and changes
  // nothing, the rows it already deleted come back.
  ASSERT_EQ(call("lock", 10).code, 0);  // Id 90
  EXPECT_NE(
      Exec("delete from s where Id between 50 and 120").find("Record is locked (engine code 9)"),
      std::string::npos);
  EXPECT_EQ(One("select count(*) from s"), "16");
  EXPECT_EQ(call("count").value, 16);
  EXPECT_EQ(One("select group_concat(Id) from s where Id between 50 and 120"),
            "50,60,70,80,90,100,110,120");
}

// Alpha keys in code page 437 and constraints in another collation: SQLite
// compares those itself, and the rows are what a native table gives.
TEST_F(SqliteModule, Cp437TextAndCollations) {
  ASSERT_EQ(KLINIT(), 0);
  std::vector<Bytes> recs;
  // In key (byte) order: "ABC" < "abc" < "\x80bc" (Ç) < "\x9b" (¢) < "\xe0" (α).
  for (const char *name : {"ABC", "abc",
                           "\x80"
                           "bc",
                           "\x9b", "\xe0"})
    recs.push_back(Rec({Alpha(name, 10), Short(1)}));
  ASSERT_EQ(MakeTable(dir.dosFile("CP.DB"), {{"Name", TypeAlpha(10)}, {"N", TypeShort()}}, 1, recs),
            0);
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(Exec("create virtual table c using kltable('CP', 'encoding=cp437');"
                 "create table n(Name text, N integer); insert into n select * from c"),
            "");
  EXPECT_EQ(One("select group_concat(Name, ' ') from c"), "ABC abc \u00c7bc \u00a2 \u03b1");
  EXPECT_EQ(One("select Name from c where Name = '\u00c7bc'"), "\u00c7bc");
  for (const char *where : {"Name > '\u00a2'", "Name < 'z'", "Name between 'a' and '\u00c8'",
                            "Name = 'ABC' collate nocase", "Name > 'abc' collate nocase",
                            "1 order by Name", "Name > 'a' order by Name desc"}) {
    SCOPED_TRACE(where);
    EXPECT_EQ(Rows(std::string("select * from c where ") + where),
              Rows(std::string("select * from n where ") + where));
  }
  // An insert is stored in code page 437; a text it has no character for is refused.
  ASSERT_EQ(Exec("insert into c values ('\u00e9t\u00e9', 2)"), "");
  EXPECT_EQ(One("select N from c where Name = '\u00e9t\u00e9'"), "2");
  EXPECT_NE(Exec("insert into c values ('\u20ac', 3)").find("another type"), std::string::npos);
}

TEST_F(SqliteModule, ATableAnotherProgramHoldsIsRefused) {
  Make("KEYED", 5, true);
  ChildProgram<Cmd, Reply> holder(RunCmd);
  Cmd c;
  std::snprintf(c.op, sizeof c.op, "single");
  ASSERT_EQ(holder.exchange(c).code, 0);
  std::snprintf(c.op, sizeof c.op, "open");
  c.n = 1;
  ASSERT_EQ(holder.exchange(c).code, 0);
  EXPECT_EQ(Exec("create virtual table h using kltable('KEYED')"),
            "kltable: KEYED: File is locked  (engine code 4)");
  holder.Stop(false);
  ASSERT_EQ(Exec("create virtual table h using kltable('KEYED')"), "");
  EXPECT_EQ(One("select count(*) from h"), "5");
}

}  // namespace
}  // namespace kl::testing
