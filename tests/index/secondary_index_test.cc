// Secondary indexes: index order against a model, views, files and their
// validity, maintenance, searches and damaged index files.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "engine/api/index_api.h"
#include "engine/api/record_search.h"
#include "engine/api/session.h"
#include "engine/core/dispatch.h"
#include "engine/core/os_layer.h"
#include "engine/index/search.h"
#include "engine/storage/compare.h"
#include "engine/storage/names.h"
#include "tests/index/sx_env.h"
#include "tests/support/fault_platform.h"

namespace kl::testing {
namespace {

class SxTest : public SxEnv {
 protected:
  // Name of the index file of field f of table T.
  std::string IndexFile(int16_t f, char letter = 'X') const {
    char ext[4];
    std::snprintf(ext, sizeof ext, "%c%02X", letter, f);
    return dir.hostFile(std::string("T.") + ext);
  }
  RD *IndexRd(TABLEHANDLE h, int16_t f) {
    char name[kMaxPathLen + 1];
    MAKESXNAME(name, TableRd(h), f);
    return INRDCHAIN(name);
  }
  void Restart() {
    ASSERT_EQ(KLEXIT(), 0);
    ASSERT_EQ(SxViewCount(), 0);
    ASSERT_EQ(KLINIT(), 0);
  }
  // Checks that a view on field f shows exactly the model's order, both ways
  // and by record number.
  void ExpectViewOrder(int16_t f, const std::vector<Bytes> &records, const char *what) {
    SCOPED_TRACE(what);
    int16_t code = -1;
    TABLEHANDLE v = OpenView("T", f, &code);
    ASSERT_EQ(code, 0) << "field " << f;
    const std::vector<Bytes> model = Model(records, f);
    EXPECT_TRUE(ReadForward(v) == model) << "field " << f;
    EXPECT_TRUE(ReadBackward(v) == model) << "field " << f;
    RECORDHANDLE rb = Buffer(v);
    for (size_t n : {size_t{1}, model.size() / 2, model.size()}) {
      if (n == 0) continue;
      ASSERT_EQ(KLRECGOTO(v, static_cast<RECORDNUMBER>(n)), 0);
      EXPECT_TRUE(Get(v, rb) == model[n - 1]) << "record " << n;
    }
    KLRECBUFCLOSE(rb);
    EXPECT_EQ(KLTBLCLOSE(v), 0);
  }
};

TEST_F(SxTest, NamesCarryTheFieldInHex) {
  RD rd;
  rd.fileName = "c:\\data\\ORDERS.DB";
  char name[kMaxPathLen + 1];
  const std::pair<int16_t, const char *> cases[] = {
      {1, "c:\\data\\ORDERS.X01"}, {10, "c:\\data\\ORDERS.X0A"}, {26, "c:\\data\\ORDERS.X1A"},
      {255, "c:\\data\\ORDERS.XFF"}, {256, ""}, {0, ""}};
  for (const auto &[field, expected] : cases) {
    MAKESXNAME(name, &rd, field);
    EXPECT_STREQ(name, expected) << field;
  }
}

TEST_F(SxTest, ViewsShowIndexOrderForEveryFieldType) {
  const std::vector<Bytes> records = RandomRecords(400, 7);
  MakeT(records);
  TABLEHANDLE h = Open("T");
  ASSERT_NE(h, 0);
  for (int16_t incremental : {1, 0}) {
    for (int16_t f = kId; f <= kDate; ++f) {
      ASSERT_EQ(KLINDEXCREATE(h, static_cast<FIELDHANDLE>(f), incremental), 0);
      ExpectViewOrder(f, records, incremental ? "incremental" : "on demand");
    }
  }
  EXPECT_EQ(KLTBLCLOSE(h), 0);
}

// A view stands on its first entry as soon as it is open: a record read at
// once is the first in index order, not the table's first record.
TEST_F(SxTest, ViewShowsItsFirstEntryRightAfterOpen) {
  std::vector<Bytes> records;
  for (int i = 1; i <= 60; ++i)
    records.push_back(Rec({Long(i), Alpha(std::string(1, static_cast<char>('z' - i % 26)), 8),
                           Short(static_cast<int16_t>(100 - i)), Long(i), Number(i), Date(1, 1, 2000)}));
  MakeT(records);
  TABLEHANDLE h = Open("T");
  for (int16_t incremental : {0, 1}) {
    ASSERT_EQ(KLINDEXCREATE(h, kShort, incremental), 0);
    int16_t code = -1;
    TABLEHANDLE v = OpenView("T", kShort, &code);
    ASSERT_EQ(code, 0);
    RECORDHANDLE rb = Buffer(v);
    EXPECT_TRUE(Get(v, rb) == Model(records, kShort).front()) << incremental;
    KLRECBUFCLOSE(rb);
    EXPECT_EQ(KLTBLCLOSE(v), 0);
  }
}

TEST_F(SxTest, EmptyTableGivesEmptyIndexes) {
  MakeT({});
  TABLEHANDLE h = Open("T");
  for (int16_t incremental : {0, 1}) {
    ASSERT_EQ(KLINDEXCREATE(h, kAlpha, incremental), 0);
    RD *ix = IndexRd(h, kAlpha);
    ASSERT_NE(ix, nullptr);
    EXPECT_EQ(ix->numRecs, 0);
    EXPECT_EQ(ix->indexRD->indexLevels, 0);
    int16_t code = -1;
    TABLEHANDLE v = OpenView("T", kAlpha, &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(KLRECFIRST(v), KLERR_EMPTY_TABLE);
    RECORDHANDLE rb = Buffer(v);
    EXPECT_EQ(KLRECGET(v, rb), KLERR_EMPTY_TABLE);
    KLRECBUFCLOSE(rb);
    EXPECT_EQ(KLTBLCLOSE(v), 0);
  }
}

// The bytes of both kinds of index file after a build.
TEST_F(SxTest, IndexFilesFollowTheirLayouts) {
  const std::vector<Bytes> records = {
      Rec({Long(5), Alpha("b", 8), Short(7), Long(0), Number(0), Date(1, 1, 2001)}),
      Rec({Long(9), Alpha("a", 8), Short(-3), Long(0), Number(0), Date(1, 1, 2001)})};
  MakeT(records);
  TABLEHANDLE h = Open("T");
  ASSERT_EQ(KLINDEXCREATE(h, kShort, 0), 0);
  ASSERT_EQ(KLINDEXCREATE(h, kAlpha, 1), 0);
  const uint8_t tableVersion = TableRd(h)->changeVersion;
  ASSERT_EQ(KLTBLCLOSE(h), 0);
  ASSERT_EQ(KLEXIT(), 0);

  auto u16 = [](const std::string &b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
  };
  auto bytes = [](const std::string &b, size_t at, size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                 b.begin() + static_cast<std::ptrdiff_t>(at + n));
  };
  {
    const std::string x = ReadFileBytes(IndexFile(kShort));
    ASSERT_GE(x.size(), 88u);
    EXPECT_EQ(x[0x04], 3);                        // maintained on demand
    EXPECT_EQ(x[0x15], kShort);                   // indexField
    EXPECT_EQ(static_cast<uint8_t>(x[0x2C]), 255);  // indexVersion
    EXPECT_EQ(static_cast<uint8_t>(x[0x2F]), XIVERSION(tableVersion));
    EXPECT_EQ(u16(x, 0x00), 10);                  // value 2 + record 4 + block 2 + offset 2
    EXPECT_EQ(u16(x, 0x23), 3);                   // key fields
    EXPECT_EQ(u16(x, 0x58), TypeShort());
    EXPECT_EQ(u16(x, 0x5A), TypeLong());
    EXPECT_EQ(u16(x, 0x5C), TypeShort());
    EXPECT_EQ(u16(x, 0x5E), TypeShort());
    for (const char *n : {"Sec Key", "Tup No", "Blk Num", "Tup Offset"})
      EXPECT_NE(x.find(std::string(n) + '\0'), std::string::npos) << n;
    // Block 1: -3 (record 2 at offset 30), then 7 (record 1 at offset 0).
    const size_t b1 = u16(x, 0x02) + 6;
    EXPECT_TRUE(bytes(x, b1, 10) == Rec({Short(-3), Long(2), Short(1), Short(30)}));
    EXPECT_TRUE(bytes(x, b1 + 10, 10) == Rec({Short(7), Long(1), Short(1), Short(0)}));
    EXPECT_TRUE(FileExists(IndexFile(kShort, 'Y')));
  }
  {
    const std::string x = ReadFileBytes(IndexFile(kAlpha));
    EXPECT_EQ(x[0x04], 5);  // incremental
    EXPECT_EQ(x[0x15], kAlpha);
    EXPECT_EQ(u16(x, 0x00), 12);  // value 8 + key 4
    EXPECT_EQ(u16(x, 0x21), 2);
    EXPECT_EQ(u16(x, 0x23), 2);
    EXPECT_EQ(u16(x, 0x58), TypeAlpha(8));
    EXPECT_EQ(u16(x, 0x5A), TypeLong());
    EXPECT_NE(x.find(std::string("Sec Key") + '\0' + "Id" + '\0'), std::string::npos);
    const size_t b1 = u16(x, 0x02) + 6;
    EXPECT_TRUE(bytes(x, b1, 12) == Rec({Alpha("a", 8), Long(9)}));
    EXPECT_TRUE(bytes(x, b1 + 12, 12) == Rec({Alpha("b", 8), Long(5)}));
  }
  ASSERT_EQ(KLINIT(), 0);
}

// Incremental indexes follow every change of their table, whichever cursor
// makes it, and only indexes that followed every change are ever saved as
// valid: after saves and a restart each view equals the model.
TEST_F(SxTest, IncrementalIndexesFollowEveryChangeExactlyOnce) {
  std::vector<Bytes> initial = RandomRecords(120, 3);
  MakeT(initial);
  TABLEHANDLE h = Open("T");
  // Built after the handle's cursor was opened: no list of that cursor
  // knows these indexes.
  ASSERT_EQ(KLINDEXCREATE(h, kAlpha, 1), 0);
  ASSERT_EQ(KLINDEXCREATE(h, kNumber, 1), 0);
  RD *rd = TableRd(h);
  std::map<int32_t, Bytes> model;
  for (const Bytes &r : initial) model[LODECODE(r.data())] = r;
  auto records = [&] {
    std::vector<Bytes> out;
    for (auto &[id, r] : model) out.push_back(r);
    return out;
  };
  std::mt19937 rng(11);
  for (int step = 1; step <= 300; ++step) {
    const int op = static_cast<int>(rng() % 3);
    if (op == 0 || model.empty()) {
      const int32_t id = static_cast<int32_t>(rng() % 1000);
      Bytes r = RandomRecord(id, rng);
      ASSERT_EQ(Change(rd, r, false), 0);
      model[id] = r;  // a new record, or the replacement of the one with its key
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      if (op == 1) {
        ASSERT_EQ(Change(rd, it->second, true), 0);
        model.erase(it);
      } else {
        Bytes r = RandomRecord(it->first, rng);
        ASSERT_EQ(Change(rd, r, false), 0);
        it->second = r;
      }
    }
    if (step % 40 == 0) {
      if (step % 80 == 0) {
        ASSERT_EQ(KLSAVE(), 0);
      }
      for (int16_t f : {kAlpha, kNumber}) {
        ExpectViewOrder(f, records(), "after changes");
        RD *ix = IndexRd(h, f);
        ASSERT_NE(ix, nullptr);
        EXPECT_EQ(ix->numRecs, rd->numRecs);
      }
    }
  }
  ASSERT_EQ(KLSAVE(), 0);
  ASSERT_EQ(KLTBLCLOSE(h), 0);
  Restart();
  for (int16_t f : {kAlpha, kNumber}) ExpectViewOrder(f, records(), "after a restart");
}

// An index found inconsistent while it is kept in step is let go as out of
// date, on disk too, and never saved as valid; creating it again mends it.
TEST_F(SxTest, InconsistentIndexIsMarkedOutOfDate) {
  const std::vector<Bytes> records = RandomRecords(50, 5);
  MakeT(records);
  TABLEHANDLE h = Open("T");
  ASSERT_EQ(KLINDEXCREATE(h, kAlpha, 1), 0);
  RD *ix = IndexRd(h, kAlpha);
  ASSERT_NE(ix, nullptr);
  // Take record 10's tuple out of the index behind the table's back.
  const Bytes victim = records[9];
  Bytes tuple(victim.begin() + Offset(kAlpha), victim.begin() + Offset(kAlpha) + 8);
  tuple.insert(tuple.end(), victim.begin(), victim.begin() + 4);
  ASSERT_EQ(EngineDo([&] {
              RCB *x = ROPEN(ix);
              XDELETE(x, tuple.data());
              const bool found = NODELFLG == 0;
              RCLOSE(x);
              if (!found) KLERROR(KLERR_RECORD_NOT_FOUND);
            }),
            0);
  ASSERT_EQ(Change(TableRd(h), victim, true), 0);
  EXPECT_EQ(IndexRd(h, kAlpha), nullptr);  // let go
  ASSERT_EQ(KLSAVE(), 0);
  int16_t code = -1;
  OpenView("T", kAlpha, &code);
  EXPECT_EQ(code, KLERR_SX_OUT_OF_DATE);
  ASSERT_EQ(KLTBLCLOSE(h), 0);
  Restart();
  OpenView("T", kAlpha, &code);
  EXPECT_EQ(code, KLERR_SX_OUT_OF_DATE);
  h = Open("T");
  ASSERT_EQ(KLINDEXCREATE(h, kAlpha, 1), 0);
  std::vector<Bytes> rest = records;
  rest.erase(rest.begin() + 9);
  ExpectViewOrder(kAlpha, rest, "rebuilt");
}

// An on-demand index is out of date as soon as its table changes: a view
// on it is refused (96), a search through it rebuilds it, and so does
// creating it again. An incremental index stays valid.
TEST_F(SxTest, ChangeMakesOnDemandIndexOutOfDate) {
  std::vector<Bytes> records = RandomRecords(80, 9);
  MakeT(records);
  TABLEHANDLE h = Open("T");
  ASSERT_EQ(KLINDEXCREATE(h, kShort, 0), 0);
  ASSERT_EQ(KLINDEXCREATE(h, kAlpha, 1), 0);
  int16_t code = -1;
  TABLEHANDLE v = OpenView("T", kShort, &code);
  ASSERT_EQ(code, 0);
  ASSERT_EQ(KLRECFIRST(v), 0);

  Bytes added = Rec({Long(1001), Alpha("new", 8), Short(42), Long(1), Number(1), Date(2, 2, 1999)});
  ASSERT_EQ(Change(TableRd(h), added, false), 0);
  records.push_back(added);
  // The open on-demand view is out of date now; the incremental one is not.
  EXPECT_EQ(KLRECNEXT(v), KLERR_SX_OUT_OF_DATE);
  EXPECT_EQ(KLTBLCLOSE(v), KLERR_SX_OUT_OF_DATE);  // refused, closed at the stop
  ExpectViewOrder(kAlpha, records, "incremental after a change");
  ASSERT_EQ(KLSAVE(), 0);
  ExpectViewOrder(kAlpha, records, "incremental after a save");

  // A search through the out-of-date index rebuilds it.
  const Bytes value = Short(42);
  int16_t found = 0;
  ASSERT_EQ(EngineDo([&] {
              ASSERT_TRUE(ISVALIDHANDLE(h));
              found = FINDFIELD(value.data(), kBeginFirst, kShort, 1);
            }),
            0);
  EXPECT_EQ(found, 1);
  RECORDHANDLE rb = Buffer(h);
  EXPECT_TRUE(Get(h, rb) == added);
  KLRECBUFCLOSE(rb);
  char name[kMaxPathLen + 1];
  MAKESXNAME(name, TableRd(h), kShort);
  RD *ix = INRDCHAIN(name);
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(ISVALIDSX(ix, TableRd(h)), 1);

  // Creating it again after another change mends it too.
  added = Rec({Long(1002), Alpha("newer", 8), Short(-42), Long(1), Number(1), Date(2, 2, 1999)});
  ASSERT_EQ(Change(TableRd(h), added, false), 0);
  records.push_back(added);
  EXPECT_EQ(ISVALIDSX(INRDCHAIN(name), TableRd(h)), 0);
  ASSERT_EQ(KLINDEXCREATE(h, kShort, 0), 0);
  // The stale view still holds the (table, field) pair: read the new index
  // through a view of another handle of the table.
  TABLEHANDLE w = 0;
  ASSERT_EQ(EngineDo([&] { INTKLOPENINDEX(h, kShort, &w); }), 0);
  ASSERT_NE(w, 0);
  EXPECT_TRUE(ReadForward(w) == Model(records, kShort));
}

// Searches through an index find what a scan of the table finds, from the
// first record on and from each found record to the next.
TEST_F(SxTest, SearchesThroughIndexesFindWhatScansFind) {
  const std::vector<Bytes> records = RandomRecords(200, 21);
  MakeT(records);
  TABLEHANDLE h = Open("T");
  RECORDHANDLE rb = Buffer(h);
  auto idsOf = [&](int16_t f, const Bytes &value) {
    std::vector<int32_t> ids;
    int16_t begin = kBeginFirst;
    for (;;) {
      int16_t found = 0;
      EXPECT_EQ(EngineDo([&] {
                  if (!ISVALIDHANDLE(h)) KLERROR(KL_ERROR_CODE);
                  found = FINDFIELD(value.data(), begin, f, 1);
                }),
                0);
      if (!found) break;
      const Bytes r = Get(h, rb);
      EXPECT_EQ(std::memcmp(r.data() + Offset(f), value.data(), Width(f)), 0);
      ids.push_back(LODECODE(r.data()));
      begin = kBeginNext;
      if (ids.size() > records.size()) break;
    }
    return ids;
  };
  for (int16_t f : {kAlpha, kShort}) {
    std::vector<Bytes> values;
    for (const Bytes &r : records) values.emplace_back(r.begin() + Offset(f), r.begin() + Offset(f) + Width(f));
    values.push_back(f == kAlpha ? Alpha("zzz", 8) : Short(999));  // in no record
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    for (int16_t incremental : {1, 0, -1}) {
      if (incremental >= 0)
        ASSERT_EQ(KLINDEXCREATE(h, static_cast<FIELDHANDLE>(f), incremental), 0);
      else
        ASSERT_EQ(KLINDEXDELETE(h, static_cast<FIELDHANDLE>(f)), 0);
      for (const Bytes &value : values) {
        std::vector<int32_t> expected;
        for (const Bytes &r : records)
          if (std::memcmp(r.data() + Offset(f), value.data(), Width(f)) == 0)
            expected.push_back(LODECODE(r.data()));
        EXPECT_EQ(idsOf(f, value), expected) << "field " << f << " kind " << incremental;
      }
    }
  }
  KLRECBUFCLOSE(rb);
}

// A search on a view's own field runs in the view's order, from the view's
// current entry on, and moves the view with the table cursor.
TEST_F(SxTest, SearchOnAViewRunsInTheViewsOrder) {
  const std::vector<Bytes> records = RandomRecords(120, 17);
  MakeT(records);
  TABLEHANDLE h = Open("T");
  const Bytes value = Alpha("bee", 8);
  std::vector<Bytes> withValue;
  for (const Bytes &r : Model(records, kAlpha))
    if (std::memcmp(r.data() + Offset(kAlpha), value.data(), 8) == 0) withValue.push_back(r);
  ASSERT_GE(withValue.size(), 3u);
  for (int16_t incremental : {1, 0}) {
    SCOPED_TRACE(incremental ? "incremental" : "on demand");
    ASSERT_EQ(KLINDEXCREATE(h, kAlpha, incremental), 0);
    int16_t code = -1;
    TABLEHANDLE v = OpenView("T", kAlpha, &code);
    ASSERT_EQ(code, 0);
    RECORDHANDLE rb = Buffer(v);
    std::vector<Bytes> seen;
    int16_t begin = kBeginFirst;
    for (size_t i = 0; i <= withValue.size(); ++i) {
      int16_t found = 0;
      ASSERT_EQ(EngineDo([&] {
                  if (ISVALIDHANDLE(v)) found = FINDFIELD(value.data(), begin, kAlpha, 1);
                }),
                0);
      if (!found) break;
      seen.push_back(Get(v, rb));
      begin = kBeginNext;
    }
    EXPECT_TRUE(seen == withValue);
    // The view stands on the last one found: its next entry follows it in
    // index order.
    const std::vector<Bytes> model = Model(records, kAlpha);
    const auto at = std::find(model.begin(), model.end(), withValue.back()) - model.begin();
    if (static_cast<size_t>(at + 1) < model.size()) {
      ASSERT_EQ(KLRECNEXT(v), 0);
      EXPECT_TRUE(Get(v, rb) == model[static_cast<size_t>(at + 1)]);
    }
    KLRECBUFCLOSE(rb);
    ASSERT_EQ(KLTBLCLOSE(v), 0);
  }
}

// A table whose header disables its indexes is searched by scanning: its
// out-of-date index is neither used nor rebuilt.
TEST_F(SxTest, DisabledIndexesAreNeverSearched) {
  const std::vector<Bytes> records = RandomRecords(40, 23);
  MakeT(records);
  TABLEHANDLE h = Open("T");
  ASSERT_EQ(KLINDEXCREATE(h, kShort, 0), 0);
  // A change saved makes the on-demand index out of date.
  ASSERT_EQ(Change(TableRd(h), records[0], true), 0);
  ASSERT_EQ(KLTBLCLOSE(h), 0);
  ASSERT_EQ(KLEXIT(), 0);
  std::string table = ReadFileBytes(dir.hostFile("T.DB"));
  table[0x4F] = 1;
  WriteFileBytes(dir.hostFile("T.DB"), table);
  const std::string before = ReadFileBytes(IndexFile(kShort));
  ASSERT_EQ(KLINIT(), 0);
  h = Open("T");
  ASSERT_NE(h, 0);
  const Bytes value(records[5].begin() + Offset(kShort), records[5].begin() + Offset(kShort) + 2);
  int16_t found = 0;
  ASSERT_EQ(EngineDo([&] {
              if (ISVALIDHANDLE(h)) found = FINDFIELD(value.data(), kBeginFirst, kShort, 1);
            }),
            0);
  EXPECT_EQ(found, 1);
  ASSERT_EQ(KLTBLCLOSE(h), 0);
  ASSERT_EQ(KLEXIT(), 0);
  EXPECT_EQ(ReadFileBytes(IndexFile(kShort)), before);
  ASSERT_EQ(KLINIT(), 0);
}

TEST_F(SxTest, IndexesReopenFromDisk) {
  const std::vector<Bytes> records = RandomRecords(90, 4);
  MakeT(records);
  TABLEHANDLE h = Open("T");
  ASSERT_EQ(KLINDEXCREATE(h, kLong, 0), 0);
  ASSERT_EQ(KLINDEXCREATE(h, kDate, 1), 0);
  ASSERT_EQ(KLTBLCLOSE(h), 0);
  Restart();
  h = Open("T");
  // The table's open brings its incremental index along, to be kept in step.
  ASSERT_NE(IndexRd(h, kDate), nullptr);
  ExpectViewOrder(kLong, records, "on demand");
  ExpectViewOrder(kDate, records, "incremental");
}

// The same work on a shared directory (FORCESHARE), where index files are
// registered in lock files while they are checked and built.
TEST_F(SxTest, IndexesWorkOnASharedDirectory) {
  std::vector<Bytes> records = RandomRecords(60, 31);
  MakeT(records);
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLNETINIT(dir.dos().c_str(), 32 + 5, "sxuser"), 0);
  TABLEHANDLE h = Open("T");
  ASSERT_NE(h, 0);
  ASSERT_EQ(KLINDEXCREATE(h, kAlpha, 1), 0);
  ASSERT_EQ(KLINDEXCREATE(h, kShort, 0), 0);
  ExpectViewOrder(kAlpha, records, "incremental, shared");
  ExpectViewOrder(kShort, records, "on demand, shared");
  RECORDHANDLE rb = Buffer(h);
  std::mt19937 rng(2);
  for (int i = 0; i < 20; ++i) {
    Bytes r = RandomRecord(2000 + i, rng);
    std::memcpy(RECPTR(rb), r.data(), r.size());
    ASSERT_EQ(KLRECINSERT(h, rb), 0);
    records.push_back(r);
  }
  KLRECBUFCLOSE(rb);
  ExpectViewOrder(kAlpha, records, "incremental after inserts");
  int16_t code = -1;
  OpenView("T", kShort, &code);
  EXPECT_EQ(code, KLERR_SX_OUT_OF_DATE);
  ASSERT_EQ(KLTBLCLOSE(h), 0);
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLNETINIT(dir.dos().c_str(), 32 + 5, "sxuser"), 0);
  ExpectViewOrder(kAlpha, records, "incremental after a restart");
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLINIT(), 0);
}

// Another program holds an index exclusively (as while it builds it): a
// view open and a build here wait a bounded number of times, then give 3 or
// 4; once the other program lets go, both work.
TEST_F(SxTest, WaitsForAnotherProgramsBuildAreBounded) {
  const std::vector<Bytes> records = RandomRecords(30, 41);
  MakeT(records);
  TABLEHANDLE h = Open("T");
  ASSERT_EQ(KLINDEXCREATE(h, kAlpha, 1), 0);
  ASSERT_EQ(KLEXIT(), 0);
  int held[2], release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  if (child == 0) {
    char c = 0;
    int rc = KLNETINIT(dir.dos().c_str(), 32 + 5, "builder");
    TABLEHANDLE t = 0;
    char tableName[] = "T";
    if (rc == 0) rc = KLTBLOPEN(tableName, &t, 0, 0);
    char name[kMaxPathLen + 1] = {0};
    if (rc == 0) {
      MAKESXNAME(name, TableRd(t), kAlpha);
      rc = EngineDo([&] {
        if (!STUB_REGF(name, 1)) KLERROR(REGFINDCODE != 0 ? REGFINDCODE : 3);
      });
    }
    c = static_cast<char>(rc == 0 ? 'h' : 'x');
    if (write(held[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) _exit(2);
    if (rc == 0) rc = EngineDo([&] { STUB_DEREGF(name, 1); });
    KLEXIT();
    _exit(rc == 0 ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'h');
  {
    FaultPlatform fp;
    fp.virtualDelays();
    ASSERT_EQ(KLNETINIT(dir.dos().c_str(), 32 + 5, "reader"), 0);
    int16_t code = -1;
    OpenView("T", kAlpha, &code);
    EXPECT_TRUE(code == KLERR_FILE_BUSY || code == KLERR_FILE_LOCKED) << code;
    h = Open("T");
    ASSERT_NE(h, 0);
    const int16_t built = KLINDEXCREATE(h, kAlpha, 1);
    EXPECT_TRUE(built == KLERR_FILE_BUSY || built == KLERR_FILE_LOCKED) << built;
    c = 'r';
    ASSERT_EQ(write(release[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ExpectViewOrder(kAlpha, records, "after the other program let go");
    ASSERT_EQ(KLINDEXCREATE(h, kAlpha, 1), 0);
    ASSERT_EQ(KLEXIT(), 0);
  }
  for (int fd : {held[0], held[1], release[0], release[1]}) close(fd);
  ASSERT_EQ(KLINIT(), 0);
}

// ---- Views and their cursors ----------------------------------------------------------

// Rebuilding or deleting an index makes its open views stale: every call on
// them gives 96, their close too, and the engine's stop closes them.
TEST_F(SxTest, RebuildAndDeleteMakeOpenViewsStale) {
  MakeT(RandomRecords(40, 2));
  TABLEHANDLE h = Open("T");
  for (int16_t incremental : {1, 0}) {
    for (bool deleteIt : {false, true}) {
      SCOPED_TRACE(std::string(incremental ? "incremental" : "on demand") +
                   (deleteIt ? ", deleted" : ", rebuilt"));
      ASSERT_EQ(KLINDEXCREATE(h, kAlpha, incremental), 0);
      int16_t code = -1;
      TABLEHANDLE v = OpenView("T", kAlpha, &code);
      ASSERT_EQ(code, 0);
      ASSERT_EQ(KLRECGOTO(v, 3), 0);
      RD *ix = IndexRd(h, kAlpha);
      ASSERT_EQ(CursorsOn(ix), 1);
      ASSERT_EQ(deleteIt ? KLINDEXDELETE(h, kAlpha) : KLINDEXCREATE(h, kAlpha, incremental), 0);
      EXPECT_EQ(KLRECNEXT(v), KLERR_SX_OUT_OF_DATE);
      EXPECT_EQ(KLRECFIRST(v), KLERR_SX_OUT_OF_DATE);
      RECORDHANDLE rb = 0;
      EXPECT_EQ(KLRECBUFOPEN(v, &rb), KLERR_SX_OUT_OF_DATE);
      EXPECT_EQ(KLTBLCLOSE(v), KLERR_SX_OUT_OF_DATE);
      EXPECT_EQ(FileExists(IndexFile(kAlpha)), !deleteIt);
      if (!deleteIt) {
        EXPECT_EQ(CursorsOn(IndexRd(h, kAlpha)), 0);
      }
      // The stale view keeps its entry until the stop.
      Restart();
      h = Open("T");
    }
  }
}

// Two views on one index each have a cursor of their own: closing one leaves
// the other working; an on-demand view's cursor goes with its view.
TEST_F(SxTest, EachViewOwnsItsIndexCursor) {
  const std::vector<Bytes> records = RandomRecords(70, 8);
  MakeT(records);
  TABLEHANDLE h = Open("T");
  for (int16_t incremental : {1, 0}) {
    ASSERT_EQ(KLINDEXCREATE(h, kShort, incremental), 0);
    const std::vector<Bytes> model = Model(records, kShort);
    int16_t code = -1;
    TABLEHANDLE a = OpenView("T", kShort, &code);
    ASSERT_EQ(code, 0);
    // The second view on the same index, on the entry of h.
    TABLEHANDLE b = 0;
    ASSERT_EQ(EngineDo([&] { INTKLOPENINDEX(h, kShort, &b); }), 0);
    ASSERT_NE(b, 0);
    RD *ix = IndexRd(h, kShort);
    EXPECT_EQ(CursorsOn(ix), 2);
    ASSERT_EQ(KLRECGOTO(a, 3), 0);
    ASSERT_EQ(KLRECLAST(b), 0);
    RECORDHANDLE ra = Buffer(a), rb = Buffer(b);
    EXPECT_TRUE(Get(a, ra) == model[2]);
    EXPECT_TRUE(Get(b, rb) == model.back());
    KLRECBUFCLOSE(ra);
    ASSERT_EQ(KLTBLCLOSE(a), 0);
    EXPECT_EQ(CursorsOn(ix), 1);
    ASSERT_EQ(KLRECPREV(b), 0);
    EXPECT_TRUE(Get(b, rb) == model[model.size() - 2]);
    ASSERT_EQ(KLTBLCLOSE(b), 0);  // closes the view and its table entry
    EXPECT_EQ(CursorsOn(ix), 0);
    EXPECT_EQ(SxViewCount(), 0);
    h = Open("T");
  }
}

// Every host call of a build and of the first open of a view failing in
// turn: each call gives success or the failure, and afterwards the index is
// either whole and valid or refused (out of date, damaged or absent), never
// valid with records missing; creating it again always mends it.
TEST_F(SxTest, CountdownFaultsDuringABuildNeverLeaveAValidPartialIndex) {
  const std::vector<Bytes> records = RandomRecords(150, 12);
  MakeT(records);
  const std::vector<Bytes> model = Model(records, kAlpha);
  std::set<int> codes;
  int rounds = 0;
  for (int16_t incremental : {1, 0}) {
    for (int n = 1;; ++n) {
      ++rounds;
      SCOPED_TRACE("failing call " + std::to_string(n) + (incremental ? ", incremental" : ", on demand"));
      bool reached = false;
      {
        TABLEHANDLE h = Open("T");
        ASSERT_NE(h, 0);
        FaultPlatform fp;
        fp.failNth(FaultPlatform::Op::Any, n, EIO);
        int16_t rc = KLINDEXCREATE(h, kAlpha, incremental);
        codes.insert(rc);
        if (rc == 0) {
          TABLEHANDLE v = OpenView("T", kAlpha, &rc);
          codes.insert(rc);
          if (rc == 0) codes.insert(KLTBLCLOSE(v));
        }
        reached = fp.calls(FaultPlatform::Op::Any) >= n;
      }
      if (ISAM_STATE != 0) KLEXIT();
      ResetEngineState();
      ASSERT_EQ(KLINIT(), 0);
      int16_t code = -1;
      TABLEHANDLE v = OpenView("T", kAlpha, &code);
      EXPECT_TRUE(code == 0 || code == KLERR_SX_OUT_OF_DATE || code == KLERR_SX_CORRUPT ||
                  code == KLERR_SX_NOT_FOUND)
          << code;
      if (code == 0) {
        EXPECT_TRUE(ReadForward(v) == model);
        EXPECT_EQ(KLTBLCLOSE(v), 0);
      }
      TABLEHANDLE h = Open("T");
      ASSERT_EQ(KLINDEXCREATE(h, kAlpha, incremental), 0);
      ASSERT_EQ(KLTBLCLOSE(h), 0);
      ExpectViewOrder(kAlpha, records, "created again");
      // Start the next round without the index.
      h = Open("T");
      ASSERT_EQ(KLINDEXDELETE(h, kAlpha), 0);
      ASSERT_EQ(KLTBLCLOSE(h), 0);
      if (::testing::Test::HasFailure() || !reached) break;
    }
  }
  for (int c : codes)
    EXPECT_TRUE(c == 0 || c == KLERR_HARDWARE || c == KLERR_PREVIOUS_FATAL) << c;
  EXPECT_GT(rounds, 20);  // a build and an open make many host calls
}

// ---- Damaged index files ------------------------------------------------------------------

struct Damage {
  const char *what;
  int16_t field;  // kShort: on demand; kAlpha: incremental
  char file;      // 'X' or 'Y'
  void (*apply)(std::string &bytes);
  int16_t openCode;  // from KLTBLOPEN on the field
};

uint16_t HeaderSize(const std::string &b) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[2]) | (static_cast<uint8_t>(b[3]) << 8));
}

const Damage kDamages[] = {
    {"index file cut to 40 bytes", kShort, 'X', [](std::string &b) { b.resize(40); }, KLERR_SX_CORRUPT},
    {"write error latched in the header", kAlpha, 'X', [](std::string &b) { b[0x3C] = 41; },
     KLERR_SX_CORRUPT},
    {"file type of an unkeyed table", kShort, 'X', [](std::string &b) { b[0x04] = 2; },
     KLERR_SX_CORRUPT},
    {"file type of a primary index", kAlpha, 'X', [](std::string &b) { b[0x04] = 1; },
     KLERR_SX_CORRUPT},
    {"incremental kind claimed by an on-demand file", kShort, 'X', [](std::string &b) { b[0x04] = 5; },
     KLERR_SX_CORRUPT},
    {"indexed field is another field", kShort, 'X', [](std::string &b) { b[0x15] = kLong; },
     KLERR_SX_CORRUPT},
    {"indexed field's type changed", kShort, 'X', [](std::string &b) { b[0x58] = 1; },
     KLERR_SX_CORRUPT},
    {"version differs", kAlpha, 'X', [](std::string &b) { b[0x2F] = static_cast<char>(b[0x2F] + 1); },
     KLERR_SX_OUT_OF_DATE},
    {"record count differs", kShort, 'X', [](std::string &b) { b[0x06] = static_cast<char>(b[0x06] - 1); },
     KLERR_SX_OUT_OF_DATE},
    {"format version 1", kAlpha, 'X', [](std::string &b) { b[0x39] = 1; }, KLERR_SX_OUT_OF_DATE},
    {"its primary index is missing", kShort, 'Y', [](std::string &b) { b.clear(); }, KLERR_SX_CORRUPT},
    {"its primary index is cut", kAlpha, 'Y', [](std::string &b) { b.resize(30); }, KLERR_SX_CORRUPT},
    {"its primary index is out of date", kShort, 'Y',
     [](std::string &b) { b[0x2C] = static_cast<char>(b[0x2C] + 1); }, KLERR_SX_OUT_OF_DATE},
    {"first block's last offset is garbage", kAlpha, 'X',
     [](std::string &b) { b[HeaderSize(b) + 4] = 0x55; }, KLERR_SX_CORRUPT},
    {"first tuple names block 99", kShort, 'X',
     [](std::string &b) {
       const size_t t = HeaderSize(b) + 6;
       b[t + 6] = static_cast<char>(0x80);
       b[t + 7] = 99;
     },
     KLERR_SX_CORRUPT},
    {"first tuple's offset is inside a record", kShort, 'X',
     [](std::string &b) { b[HeaderSize(b) + 6 + 9] = 7; }, KLERR_SX_CORRUPT},
    {"first tuple names record 0", kShort, 'X',
     [](std::string &b) {
       const size_t t = HeaderSize(b) + 6 + 2;
       b[t] = static_cast<char>(0x80);
       b[t + 1] = b[t + 2] = b[t + 3] = 0;
     },
     KLERR_SX_CORRUPT},
    {"first tuple names a key the table lacks", kAlpha, 'X',
     [](std::string &b) { b[HeaderSize(b) + 6 + 8] = 0x7F; }, KLERR_SX_CORRUPT},
    {"block size 4 KB in place of 1", kAlpha, 'X', [](std::string &b) { b[0x05] = 4; },
     KLERR_SX_CORRUPT},
    {"its primary index's block size 2 KB in place of 1", kShort, 'Y',
     [](std::string &b) { b[0x05] = 2; }, KLERR_SX_CORRUPT},
};

TEST_F(SxTest, DamagedIndexFilesGiveCodesNeverCrashes) {
  const std::vector<Bytes> records = RandomRecords(60, 6);
  for (const Damage &d : kDamages) {
    SCOPED_TRACE(d.what);
    MakeT(records);
    TABLEHANDLE h = Open("T");
    ASSERT_EQ(KLINDEXCREATE(h, kShort, 0), 0);
    ASSERT_EQ(KLINDEXCREATE(h, kAlpha, 1), 0);
    ASSERT_EQ(KLTBLCLOSE(h), 0);
    ASSERT_EQ(KLEXIT(), 0);
    const std::string path = IndexFile(d.field, d.file);
    std::string bytes = ReadFileBytes(path);
    d.apply(bytes);
    if (bytes.empty())
      std::remove(path.c_str());
    else
      WriteFileBytes(path, bytes);
    ASSERT_EQ(KLINIT(), 0);
    int16_t code = -1;
    TABLEHANDLE v = OpenView("T", d.field, &code);
    EXPECT_EQ(code, d.openCode);
    if (code == 0) {
      ReadForward(v);
      KLTBLCLOSE(v);
    }
    // The table itself still opens and reads; a search on the field finds
    // its record, through a rebuilt index or by scanning.
    h = Open("T", &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(KLRECFIRST(h), 0);
    const Bytes value(records[0].begin() + Offset(d.field),
                      records[0].begin() + Offset(d.field) + Width(d.field));
    int16_t found = 0;
    int16_t searched = EngineDo([&] {
      if (ISVALIDHANDLE(h)) found = FINDFIELD(value.data(), kBeginFirst, d.field, 1);
    });
    if (searched == 0) searched = KL_ERROR_CODE;  // the search's own frame keeps the code
    EXPECT_EQ(searched, 0);
    EXPECT_EQ(found, 1);
    ASSERT_EQ(KLEXIT(), 0);
    ASSERT_EQ(KLINIT(), 0);
  }
}
// A damaged block-size byte in an index file, larger than the file's blocks:
// in the smallest swap buffer, following it once stopped the engine (no room
// for the claimed blocks, internal error 129). The open finds the damage
// before any block is loaded: 7 for the table's primary index (the table
// does not open), 122 for a view on a secondary index or on its primary
// index; a search on the field builds the index afresh; the engine goes on.
// Files of one block and of many.
TEST_F(SxTest, ADamagedBlockSizeIsDamageNotAnInternalError) {
  struct Case {
    const char *file;  // extension of the damaged file
    int16_t field;     // the view that uses it (0: the table itself)
  };
  const Case cases[] = {
      {"KL", 0}, {"X02", kAlpha}, {"Y02", kAlpha}, {"X03", kShort}, {"Y03", kShort}};
  for (int n : {30, 400}) {
    const std::vector<Bytes> records = RandomRecords(n, 6);
    for (const Case &c : cases) {
      for (uint8_t kb : {2, 3, 4}) {
        for (bool searchFirst : {false, true}) {
          if (searchFirst && c.field == 0) continue;
          SCOPED_TRACE(std::string(c.file) + " says " + std::to_string(kb) + " KB, " +
                       std::to_string(n) + " records" + (searchFirst ? ", search first" : ""));
          MakeT(records);
          TABLEHANDLE h = Open("T");
          ASSERT_EQ(KLINDEXCREATE(h, kShort, 0), 0);
          ASSERT_EQ(KLINDEXCREATE(h, kAlpha, 1), 0);
          ASSERT_EQ(KLTBLCLOSE(h), 0);
          ASSERT_EQ(KLEXIT(), 0);
          const std::string path = dir.hostFile(std::string("T.") + c.file);
          std::string bytes = ReadFileBytes(path);
          ASSERT_EQ(bytes[0x05], 1);
          bytes[0x05] = static_cast<char>(kb);
          WriteFileBytes(path, bytes);
          ASSERT_EQ(KLSETDEFAULTS(8, 0, 0, 0, 0, nullptr), 0);
          ASSERT_EQ(KLINIT(), 0);
          int16_t code = -1;
          h = Open("T", &code);
          if (c.field == 0) {
            EXPECT_EQ(code, KLERR_INDEX_CORRUPT);
          } else if (!searchFirst) {
            ASSERT_EQ(code, 0);
            OpenView("T", c.field, &code);
            EXPECT_EQ(code, KLERR_SX_CORRUPT);
            for (RECORDNUMBER i = 1; i <= n; i += 7) ASSERT_EQ(KLRECGOTO(h, i), 0);
            const TABLEHANDLE other = OpenView("T", c.field == kAlpha ? kShort : kAlpha, &code);
            ASSERT_EQ(code, 0);
            for (RECORDNUMBER i = 1; i <= n; i += 7) ASSERT_EQ(KLRECGOTO(other, i), 0);
          } else {
            // A search on the field, before anything else used its index:
            // it finds the first record's value through an index built
            // afresh, which a view then shows.
            ASSERT_EQ(code, 0);
            for (RECORDNUMBER i = 1; i <= n; i += 7) ASSERT_EQ(KLRECGOTO(h, i), 0);
            ASSERT_EQ(KLRECFIRST(h), 0);
            const Bytes value(records[0].begin() + Offset(c.field),
                              records[0].begin() + Offset(c.field) + Width(c.field));
            int16_t found = 0;
            int16_t searched = EngineDo([&] {
              if (ISVALIDHANDLE(h)) found = FINDFIELD(value.data(), kBeginFirst, c.field, 1);
            });
            if (searched == 0) searched = KL_ERROR_CODE;
            EXPECT_EQ(searched, 0);
            EXPECT_EQ(found, 1);
            const TABLEHANDLE v = OpenView("T", c.field, &code);
            ASSERT_EQ(code, 0);
            EXPECT_TRUE(ReadForward(v) == Model(records, c.field));
          }
          EXPECT_EQ(ISAM_STATE, 1) << "the engine goes on";
          KLEXIT();
          ResetEngineState();
          ASSERT_EQ(KLSETDEFAULTS(32, 0, 0, 0, 0, nullptr), 0);
          ASSERT_EQ(KLINIT(), 0);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kl::testing
