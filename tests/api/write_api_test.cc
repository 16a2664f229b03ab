// The exported write functions: creating tables, putting values, inserting,
// changing and deleting records, through one handle and several.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/api/engine_api.h"
#include "engine/core/errors.h"
#include "tests/api/api_env.h"
#include "tests/support/fault_platform.h"

namespace kl::testing {
namespace {

// Field numbers of the test table.
constexpr FIELDHANDLE kId = 1, kName = 2, kPrice = 3, kQty = 4, kWhen = 5;

struct Row {
  int32_t id;
  std::string name;
  double price;
  bool operator==(const Row &o) const {
    return id == o.id && name == o.name && price == o.price;
  }
};

std::ostream &operator<<(std::ostream &os, const Row &r) {
  return os << "{" << r.id << ", " << r.name << ", " << r.price << "}";
}

class WriteApiTest : public ApiEnv {
 protected:
  // Makes table name: Id (long), Name (A12), Price ($), Qty (S), When (D);
  // keyed on Id when keyed.
  static int16_t Create(const char *name, bool keyed, int16_t replace = 0) {
    const char *names[] = {"Id", "Name", "Price", "Qty", "When"};
    const uint16_t types[] = {KLTYPE_LONG, KLTYPE_ALPHA(12), KLTYPE_CURRENCY, KLTYPE_SHORT,
                              KLTYPE_DATE};
    return KLTBLCREATE(name, 5, names, types, keyed ? 1 : 0, replace);
  }
  static TABLEHANDLE OpenSaving(const std::string &name, int16_t save) {
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    TABLEHANDLE h = 0;
    EXPECT_EQ(KLTBLOPEN(buf.data(), &h, 0, save), 0);
    return h;
  }
  static RECORDHANDLE Buffer(TABLEHANDLE h) {
    RECORDHANDLE r = 0;
    EXPECT_EQ(KLRECBUFOPEN(h, &r), 0);
    return r;
  }
  static void Fill(RECORDHANDLE r, const Row &row) {
    ASSERT_EQ(KLRECBUFEMPTY(r), 0);
    ASSERT_EQ(KLPUTLONG(r, kId, row.id), 0);
    ASSERT_EQ(KLPUTALPHA(r, kName, row.name.c_str()), 0);
    ASSERT_EQ(KLPUTDOUB(r, kPrice, row.price), 0);
  }
  static Row RowOf(int i) { return {i, "n" + std::to_string(i), i * 0.5}; }
  static Row Current(TABLEHANDLE h, RECORDHANDLE r) {
    Row row{0, "", 0};
    EXPECT_EQ(KLRECGET(h, r), 0);
    char text[32] = {0};
    EXPECT_EQ(KLGETLONG(r, kId, &row.id), 0);
    EXPECT_EQ(KLGETALPHA(r, kName, sizeof text, text), 0);
    EXPECT_EQ(KLGETDOUB(r, kPrice, &row.price), 0);
    row.name = text;
    return row;
  }
  // Every record, first to last.
  static std::vector<Row> All(TABLEHANDLE h) {
    std::vector<Row> rows;
    RECORDHANDLE r = Buffer(h);
    RECORDNUMBER n = 0;
    EXPECT_EQ(KLTBLNRECS(h, &n), 0);
    for (RECORDNUMBER i = 1; i <= n; ++i) {
      EXPECT_EQ(KLRECGOTO(h, i), 0);
      rows.push_back(Current(h, r));
    }
    EXPECT_EQ(KLRECBUFCLOSE(r), 0);
    return rows;
  }
  static void Restart() {
    ASSERT_EQ(KLEXIT(), 0);
    ASSERT_EQ(KLINIT(), 0);
  }
};

TEST_F(WriteApiTest, CreateFillAndReadBackFromDisk) {
  for (bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    const char *name = keyed ? "KEYED" : "PLAIN";
    ASSERT_EQ(Create(name, keyed), 0);
    TABLEHANDLE h = Open(name);
    ASSERT_NE(h, 0);
    RECORDHANDLE r = Buffer(h);
    // Keys given out of order; appended in the same order.
    const int order[] = {5, 1, 4, 2, 3};
    for (int i : order) {
      Fill(r, RowOf(i));
      ASSERT_EQ(KLPUTSHORT(r, kQty, static_cast<int16_t>(-i)), 0);
      int32_t day = 0;
      ASSERT_EQ(KLDATEENCODE(3, static_cast<int16_t>(i), 1999, &day), 0);
      ASSERT_EQ(KLPUTDATE(r, kWhen, day), 0);
      ASSERT_EQ(KLRECAPPEND(h, r), 0);
      EXPECT_EQ(Current(h, r), RowOf(i));
    }
    ASSERT_EQ(KLTBLCLOSE(h), 0);
    Restart();
    h = Open(name);
    ASSERT_NE(h, 0);
    std::vector<Row> want;
    if (keyed) {
      for (int i = 1; i <= 5; ++i) want.push_back(RowOf(i));
    } else {
      for (int i : order) want.push_back(RowOf(i));
    }
    EXPECT_EQ(All(h), want);
    r = Buffer(h);
    ASSERT_EQ(KLRECGOTO(h, 2), 0);
    ASSERT_EQ(KLRECGET(h, r), 0);
    int16_t qty = 0;
    int32_t day = 0;
    int16_t m = 0, d = 0, y = 0;
    EXPECT_EQ(KLGETSHORT(r, kQty, &qty), 0);
    EXPECT_EQ(KLGETDATE(r, kWhen, &day), 0);
    EXPECT_EQ(KLDATEDECODE(day, &m, &d, &y), 0);
    EXPECT_EQ(qty, -want[1].id);
    EXPECT_EQ(d, want[1].id);
    EXPECT_EQ(KLTBLCLOSE(h), 0);
  }
}

TEST_F(WriteApiTest, UnkeyedInsertGoesBeforeTheCurrentRecord) {
  ASSERT_EQ(Create("PLAIN", false), 0);
  const TABLEHANDLE h = Open("PLAIN");
  const RECORDHANDLE r = Buffer(h);
  for (int i : {1, 2, 3}) {
    Fill(r, RowOf(i));
    ASSERT_EQ(KLRECAPPEND(h, r), 0);
  }
  ASSERT_EQ(KLRECGOTO(h, 2), 0);
  Fill(r, RowOf(9));
  ASSERT_EQ(KLRECINSERT(h, r), 0);
  RECORDNUMBER n = 0;
  EXPECT_EQ(KLRECNUM(h, &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(All(h), (std::vector<Row>{RowOf(1), RowOf(9), RowOf(2), RowOf(3)}));
}

TEST_F(WriteApiTest, KeyViolationsChangeNothingAndKeepTheCurrentRecord) {
  ASSERT_EQ(Create("KEYED", true), 0);
  const TABLEHANDLE h = Open("KEYED");
  const RECORDHANDLE r = Buffer(h);
  for (int i : {10, 20, 30}) {
    Fill(r, RowOf(i));
    ASSERT_EQ(KLRECINSERT(h, r), 0);
  }
  ASSERT_EQ(KLRECGOTO(h, 1), 0);
  Row dup = RowOf(30);
  dup.name = "other";
  Fill(r, dup);
  EXPECT_EQ(KLRECINSERT(h, r), 97);
  // Changing record 10's key to a taken one.
  Fill(r, RowOf(20));
  EXPECT_EQ(KLRECUPDATE(h, r), 97);
  const std::vector<Row> want{RowOf(10), RowOf(20), RowOf(30)};
  // The current record is still record 1: deleting it deletes 10.
  EXPECT_EQ(Current(h, r), RowOf(10));
  EXPECT_EQ(All(h), want);
  ASSERT_EQ(KLRECGOTO(h, 1), 0);
  EXPECT_EQ(KLRECDELETE(h), 0);
  EXPECT_EQ(All(h), (std::vector<Row>{RowOf(20), RowOf(30)}));
}

TEST_F(WriteApiTest, UpdateInPlaceAndWithANewKey) {
  ASSERT_EQ(Create("KEYED", true), 0);
  const TABLEHANDLE h = Open("KEYED");
  const RECORDHANDLE r = Buffer(h);
  for (int i : {10, 20, 30}) {
    Fill(r, RowOf(i));
    ASSERT_EQ(KLRECINSERT(h, r), 0);
  }
  ASSERT_EQ(KLRECGOTO(h, 2), 0);
  Row changed = RowOf(20);
  changed.name = "twenty";
  Fill(r, changed);
  ASSERT_EQ(KLRECUPDATE(h, r), 0);
  EXPECT_EQ(All(h), (std::vector<Row>{RowOf(10), changed, RowOf(30)}));
  // A new key moves the record; it stays the current one.
  ASSERT_EQ(KLRECGOTO(h, 1), 0);
  Row moved = RowOf(40);
  Fill(r, moved);
  ASSERT_EQ(KLRECUPDATE(h, r), 0);
  RECORDNUMBER n = 0;
  EXPECT_EQ(KLRECNUM(h, &n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(Current(h, r), moved);
  EXPECT_EQ(All(h), (std::vector<Row>{changed, RowOf(30), moved}));
}

TEST_F(WriteApiTest, DeletingTheLastRecordLeavesTheNewLastCurrent) {
  for (bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    const char *name = keyed ? "KEYED" : "PLAIN";
    ASSERT_EQ(Create(name, keyed), 0);
    const TABLEHANDLE h = Open(name);
    const RECORDHANDLE r = Buffer(h);
    for (int i : {1, 2, 3}) {
      Fill(r, RowOf(i));
      ASSERT_EQ(KLRECAPPEND(h, r), 0);
    }
    ASSERT_EQ(KLRECLAST(h), 0);
    ASSERT_EQ(KLRECDELETE(h), 0);
    EXPECT_EQ(Current(h, r), RowOf(2));
    ASSERT_EQ(KLRECFIRST(h), 0);
    ASSERT_EQ(KLRECDELETE(h), 0);
    EXPECT_EQ(Current(h, r), RowOf(2));
    ASSERT_EQ(KLRECDELETE(h), 0);
    EXPECT_EQ(KLRECDELETE(h), 105);
    Fill(r, RowOf(7));
    EXPECT_EQ(KLRECUPDATE(h, r), 105);
    ASSERT_EQ(KLRECINSERT(h, r), 0);
    EXPECT_EQ(All(h), (std::vector<Row>{RowOf(7)}));
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }
}

// Other handles on the same private table follow a change: a view on an
// incremental index of the table (the only way to have a second handle on
// one table) stays on its record while another handle inserts and deletes
// around it, splitting and merging the blocks its cursors stood in.
TEST_F(WriteApiTest, OtherHandlesOnAPrivateTableAreRepositioned) {
  ASSERT_EQ(Create("KEYED", true), 0);
  const TABLEHANDLE a = Open("KEYED");
  const RECORDHANDLE ra = Buffer(a);
  // Names in the reverse order of the keys: the view reads the table
  // backwards.
  auto row = [](int i) { return Row{i, "n" + std::to_string(100000 - i), i * 0.5}; };
  for (int i = 1; i <= 200; ++i) {
    Fill(ra, row(i * 10));
    ASSERT_EQ(KLRECINSERT(a, ra), 0);
  }
  ASSERT_EQ(KLINDEXCREATE(a, kName, 1), 0);
  char name[] = "KEYED";
  TABLEHANDLE v = 0;
  ASSERT_EQ(KLTBLOPEN(name, &v, kName, 0), 0);
  const RECORDHANDLE rv = Buffer(v);
  ASSERT_EQ(KLRECGOTO(v, 101), 0);  // key 1000
  ASSERT_EQ(Current(v, rv), row(1000));
  // Around it: new keys between the old ones (splits), then deletions of
  // the neighbours (merges).
  for (int i = 1; i <= 150; ++i) {
    Fill(ra, row(i * 10 + 5));
    ASSERT_EQ(KLRECINSERT(a, ra), 0);
  }
  EXPECT_EQ(Current(v, rv), row(1000));
  ASSERT_EQ(KLRECNEXT(v), 0);
  EXPECT_EQ(Current(v, rv), row(995));
  ASSERT_EQ(KLRECPREV(v), 0);
  for (int i = 1; i <= 150; ++i) {
    ASSERT_EQ(KLRECGOTO(a, 1), 0);
    ASSERT_EQ(KLRECDELETE(a), 0);
  }
  EXPECT_EQ(Current(v, rv), row(1000));
  ASSERT_EQ(KLRECNEXT(v), 0);
  EXPECT_EQ(Current(v, rv), row(995));
  // The table handle too, after changes through the view.
  ASSERT_EQ(KLRECGOTO(a, 10), 0);
  const Row atA = Current(a, ra);
  ASSERT_EQ(KLRECGOTO(v, 1), 0);
  ASSERT_EQ(KLRECDELETE(v), 0);
  Fill(rv, row(3));
  ASSERT_EQ(KLRECINSERT(v, rv), 0);
  EXPECT_EQ(Current(a, ra), atA);
  // A handle just opened stands on record 1 (key 3 now) without having read
  // it: a record inserted before it through the view leaves it there.
  ASSERT_EQ(KLTBLCLOSE(a), 0);
  const TABLEHANDLE b = Open("KEYED");
  const RECORDHANDLE rb = Buffer(b);
  Fill(rv, row(1));
  ASSERT_EQ(KLRECINSERT(v, rv), 0);
  EXPECT_EQ(Current(b, rb), row(3));
  ASSERT_EQ(KLTBLCLOSE(v), 0);
  ASSERT_EQ(KLTBLCLOSE(b), 0);
}

}  // namespace
}  // namespace kl::testing
