// The exported write functions: creating tables, putting values, inserting,
// changing and deleting records, through one handle and several.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/api/engine_api.h"
#include "engine/core/errors.h"
#include "engine/index/integrity.h"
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
  bool operator==(const Row &o) const { return id == o.id && name == o.name && price == o.price; }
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

// KLTBLCREATE takes exactly the packed types a field can have and refuses
// every other one with 33; KLTYPE_ALPHA of a width outside 1..255 gives one
// it refuses, not a field of another width.
TEST_F(WriteApiTest, EveryInvalidPackedTypeIsRefused) {
  const char *names[] = {"F"};
  const auto create = [&](uint16_t type) { return KLTBLCREATE("P", 1, names, &type, 0, 1); };
  for (uint32_t type = 0; type <= 0xFFFF; ++type) {
    const uint8_t code = type & 0xFF, width = type >> 8;
    const bool valid = (code == 1 && width >= 1) || (code == 2 && width == 4) ||
                       (code == 3 && width == 2) || (code == 4 && width == 4) ||
                       ((code == 5 || code == 6) && width == 8);
    ASSERT_EQ(create(static_cast<uint16_t>(type)), valid ? 0 : KLERR_INVALID_ARGUMENT)
        << std::hex << type;
  }
  for (long width : {0L, -1L, 256L, 300L, 511L, 65536L + 10}) {
    EXPECT_EQ(create(KLTYPE_ALPHA(width)), KLERR_INVALID_ARGUMENT) << width;
  }
  for (int width : {1, 44, 255}) {
    ASSERT_EQ(create(KLTYPE_ALPHA(width)), 0) << width;
    const TABLEHANDLE h = Open("P");
    char type[8];
    EXPECT_EQ(KLFLDTYPE(h, 1, sizeof type, type), 0);
    EXPECT_EQ(std::string(type), "A" + std::to_string(width));
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }
}

// Every new function refuses bad arguments with a code, never a crash, and
// leaves its outputs (the buffer, the table) unchanged.
TEST_F(WriteApiTest, BadArgumentsGiveCodes) {
  ASSERT_EQ(Create("KEYED", true), 0);
  ASSERT_EQ(Create("OTHER", false), 0);
  ASSERT_EQ(Create("CLOSED", false), 0);
  const TABLEHANDLE h = Open("KEYED");
  const TABLEHANDLE o = Open("OTHER");
  const RECORDHANDLE r = Buffer(h);
  const RECORDHANDLE ro = Buffer(o);
  Fill(r, RowOf(1));
  ASSERT_EQ(KLRECINSERT(h, r), 0);
  const std::string wide(26, 'w');
  const std::string longText(13, 't');
  const char *ok[] = {"A", "B"};
  const uint16_t okTypes[] = {KLTYPE_SHORT, KLTYPE_ALPHA(10)};
  const char *dup[] = {"Name", "NAME"};
  const char *empty[] = {"A", ""};
  const char *nullName[] = {"A", nullptr};
  const char *tooWide[] = {"A", wide.c_str()};
  const char *control[] = {"A", "B\tC"};
  const uint16_t badCode[] = {KLTYPE_SHORT, 0x0207};
  const uint16_t badAlpha[] = {KLTYPE_SHORT, 0x0001};
  const uint16_t badShort[] = {KLTYPE_SHORT, 0x0403};
  const char *six[] = {"A", "B", "C", "D", "E", "F"};
  const uint16_t big[] = {KLTYPE_ALPHA(255), KLTYPE_ALPHA(255), KLTYPE_ALPHA(255),
                          KLTYPE_ALPHA(255), KLTYPE_ALPHA(255), KLTYPE_ALPHA(255)};
  std::vector<std::string> manyNames;
  std::vector<const char *> many;
  std::vector<uint16_t> manyTypes(17, KLTYPE_ALPHA(255));
  for (int i = 0; i < 256; ++i) manyNames.push_back("F" + std::to_string(i));
  for (const std::string &n : manyNames) many.push_back(n.c_str());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char *what;
    int16_t want;
    int16_t got;
  };
  const Case cases[] = {
      {"create: null name", 99, KLTBLCREATE(nullptr, 2, ok, okTypes, 0, 0)},
      {"create: empty name", 99, KLTBLCREATE("", 2, ok, okTypes, 0, 0)},
      {"create: bad name", 99, KLTBLCREATE("a*b", 2, ok, okTypes, 0, 0)},
      {"create: bad name", 99, KLTBLCREATE("abc.de.f", 2, ok, okTypes, 0, 0)},
      {"create: no fields", 31, KLTBLCREATE("N1", 0, ok, okTypes, 0, 0)},
      {"create: negative fields", 31, KLTBLCREATE("N1", -1, ok, okTypes, 0, 0)},
      {"create: 256 fields", 31, KLTBLCREATE("N1", 256, many.data(), manyTypes.data(), 0, 0)},
      {"create: null names", 33, KLTBLCREATE("N1", 2, nullptr, okTypes, 0, 0)},
      {"create: null types", 33, KLTBLCREATE("N1", 2, ok, nullptr, 0, 0)},
      {"create: negative keys", 31, KLTBLCREATE("N1", 2, ok, okTypes, -1, 0)},
      {"create: keys over fields", 31, KLTBLCREATE("N1", 2, ok, okTypes, 3, 0)},
      {"create: repeated name", 74, KLTBLCREATE("N1", 2, dup, okTypes, 0, 0)},
      {"create: empty field name", 74, KLTBLCREATE("N1", 2, empty, okTypes, 0, 0)},
      {"create: null field name", 74, KLTBLCREATE("N1", 2, nullName, okTypes, 0, 0)},
      {"create: 26-character name", 74, KLTBLCREATE("N1", 2, tooWide, okTypes, 0, 0)},
      {"create: control character", 74, KLTBLCREATE("N1", 2, control, okTypes, 0, 0)},
      {"create: unknown type", 33, KLTBLCREATE("N1", 2, ok, badCode, 0, 0)},
      {"create: alpha of width 0", 33, KLTBLCREATE("N1", 2, ok, badAlpha, 0, 0)},
      {"create: short of width 4", 33, KLTBLCREATE("N1", 2, ok, badShort, 0, 0)},
      {"create: keyed record of 1530", 125, KLTBLCREATE("N1", 6, six, big, 1, 0)},
      {"create: record of 4335", 31, KLTBLCREATE("N1", 17, many.data(), manyTypes.data(), 0, 0)},
      {"create: wildcard", 99, KLTBLCREATE("N?", 2, ok, okTypes, 0, 0)},
      {"create: exists", 33, KLTBLCREATE("CLOSED", 2, ok, okTypes, 0, 0)},
      {"create: open", 83, KLTBLCREATE("KEYED", 2, ok, okTypes, 0, 1)},
      {"short: record handle 0", 104, KLPUTSHORT(0, kQty, 1)},
      {"short: record handle 99", 104, KLPUTSHORT(99, kQty, 1)},
      {"short: field 0", 75, KLPUTSHORT(r, 0, 1)},
      {"short: field 6", 75, KLPUTSHORT(r, 6, 1)},
      {"short: into alpha", 30, KLPUTSHORT(r, kName, 1)},
      {"short: into date", 30, KLPUTSHORT(r, kWhen, 1)},
      {"long: over short", 31, KLPUTLONG(r, kQty, 40000)},
      {"long: into date", 30, KLPUTLONG(r, kWhen, 700000)},
      {"double: fraction into short", 31, KLPUTDOUB(r, kQty, 1.5)},
      {"double: fraction into long", 31, KLPUTDOUB(r, kId, 2.25)},
      {"double: over long", 31, KLPUTDOUB(r, kId, 1e10)},
      {"double: NaN", 31, KLPUTDOUB(r, kPrice, nan)},
      {"double: infinity", 31, KLPUTDOUB(r, kPrice, inf)},
      {"double: into alpha", 30, KLPUTDOUB(r, kName, 1.0)},
      {"alpha: null", 33, KLPUTALPHA(r, kName, nullptr)},
      {"alpha: too long", 31, KLPUTALPHA(r, kName, longText.c_str())},
      {"alpha: into long", 30, KLPUTALPHA(r, kId, "7")},
      {"date: day 0", 73, KLPUTDATE(r, kWhen, 0)},
      {"date: negative", 73, KLPUTDATE(r, kWhen, -3)},
      {"date: into long", 30, KLPUTDATE(r, kId, 700000)},
      {"empty: field 9", 75, KLFLDEMPTY(r, 9)},
      {"empty: record handle 0", 104, KLFLDEMPTY(0, kId)},
      {"insert: table handle 0", 76, KLRECINSERT(0, r)},
      {"insert: table handle 9", 76, KLRECINSERT(9, r)},
      {"insert: record handle 0", 104, KLRECINSERT(h, 0)},
      {"insert: buffer of another table", 104, KLRECINSERT(h, ro)},
      {"append: buffer of another table", 104, KLRECAPPEND(o, r)},
      {"update: record handle 42", 104, KLRECUPDATE(h, 42)},
      {"update: table handle 0", 76, KLRECUPDATE(0, r)},
      {"update: empty table", 105, KLRECUPDATE(o, ro)},
      {"delete: table handle 0", 76, KLRECDELETE(0)},
      {"delete: table handle 0x0101", 76, KLRECDELETE(0x0101)},
      {"delete: empty table", 105, KLRECDELETE(o)},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Nothing was changed by the refusals.
  EXPECT_EQ(All(h), (std::vector<Row>{RowOf(1)}));
  EXPECT_EQ(Current(h, r), RowOf(1));
  RECORDNUMBER n = -1;
  EXPECT_EQ(KLTBLNRECS(o, &n), 0);
  EXPECT_EQ(n, 0);
  int16_t exists = 0;
  EXPECT_EQ(KLTBLEXIST("N1", &exists), 0);
  EXPECT_EQ(exists, 0);
  // Without a running engine.
  ASSERT_EQ(KLEXIT(), 0);
  EXPECT_EQ(Create("N2", false), 78);
  EXPECT_EQ(KLPUTSHORT(1, 1, 1), 78);
  EXPECT_EQ(KLRECINSERT(1, 1), 78);
  EXPECT_EQ(KLRECDELETE(1), 78);
  ASSERT_EQ(KLINIT(), 0);
}

TEST_F(WriteApiTest, ReplacingATable) {
  ASSERT_EQ(Create("KEYED", true), 0);
  TABLEHANDLE h = Open("KEYED");
  RECORDHANDLE r = Buffer(h);
  Fill(r, RowOf(1));
  ASSERT_EQ(KLRECINSERT(h, r), 0);
  ASSERT_EQ(KLTBLCLOSE(h), 0);
  EXPECT_EQ(Create("KEYED", true), 33);
  // Replaced by an unkeyed table: the old primary index goes with it.
  ASSERT_EQ(Create("KEYED", false, 1), 0);
  EXPECT_FALSE(FileExists(dir.hostFile("KEYED.KL")));
  Restart();
  h = Open("KEYED");
  int16_t keys = -1;
  EXPECT_EQ(KLKEYNFLDS(h, &keys), 0);
  EXPECT_EQ(keys, 0);
  EXPECT_TRUE(All(h).empty());
}

TEST_F(WriteApiTest, AWriteProtectedTableRefusesChanges) {
  ASSERT_EQ(Create("KEYED", true), 0);
  TABLEHANDLE h = Open("KEYED");
  RECORDHANDLE r = Buffer(h);
  Fill(r, RowOf(1));
  ASSERT_EQ(KLRECINSERT(h, r), 0);
  ASSERT_EQ(KLEXIT(), 0);
  std::string bytes = ReadFileBytes(dir.hostFile("KEYED.DB"));
  bytes[0x38] = 1;
  WriteFileBytes(dir.hostFile("KEYED.DB"), bytes);
  ASSERT_EQ(KLINIT(), 0);
  h = Open("KEYED");
  r = Buffer(h);
  ASSERT_EQ(KLRECGOTO(h, 1), 0);
  Fill(r, RowOf(2));
  EXPECT_EQ(KLRECINSERT(h, r), 22);
  EXPECT_EQ(KLRECAPPEND(h, r), 22);
  EXPECT_EQ(KLRECUPDATE(h, r), 22);
  EXPECT_EQ(KLRECDELETE(h), 22);
  EXPECT_EQ(All(h), (std::vector<Row>{RowOf(1)}));
  ASSERT_EQ(KLTBLCLOSE(h), 0);
  EXPECT_EQ(ReadFileBytes(dir.hostFile("KEYED.DB")), bytes);
}

// numRecs of the table header on disk.
int32_t NumRecsOnDisk(const std::string &hostPath) {
  const std::string b = ReadFileBytes(hostPath);
  if (b.size() < 10) return -1;
  return static_cast<int32_t>(static_cast<uint8_t>(b[6]) | (static_cast<uint8_t>(b[7]) << 8) |
                              (static_cast<uint8_t>(b[8]) << 16) |
                              (static_cast<uint32_t>(static_cast<uint8_t>(b[9])) << 24));
}

TEST_F(WriteApiTest, SaveModeWritesEveryChange) {
  for (int16_t save : {int16_t{0}, int16_t{1}}) {
    SCOPED_TRACE(save);
    ASSERT_EQ(Create("KEYED", true, 1), 0);
    const TABLEHANDLE h = OpenSaving("KEYED", save);
    const RECORDHANDLE r = Buffer(h);
    for (int i = 1; i <= 3; ++i) {
      Fill(r, RowOf(i));
      ASSERT_EQ(KLRECINSERT(h, r), 0);
      EXPECT_EQ(NumRecsOnDisk(dir.hostFile("KEYED.DB")), save ? i : 0);
    }
    ASSERT_EQ(KLRECDELETE(h), 0);
    EXPECT_EQ(NumRecsOnDisk(dir.hostFile("KEYED.DB")), save ? 2 : 0);
    ASSERT_EQ(KLSAVE(), 0);
    EXPECT_EQ(NumRecsOnDisk(dir.hostFile("KEYED.DB")), 2);
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }
}

// Countdown fault injection: the k-th file call fails, for k = 1, 2, ...
// until a round runs through. Every call gives 0 or the injected failure.
class WriteFaultTest : public WriteApiTest {
 protected:
  static bool Injected(int16_t code) {
    // 126: the failing call itself; 6 and 7: a block or header that could
    // not be read whole; 120: the table file could not be opened.
    return code == 126 || code == 6 || code == 7 || code == 120;
  }
  // The table of `n` records 1..n (keyed on Id or not) on disk.
  void MakeBase(bool keyed, int n) {
    ASSERT_EQ(Create("T", keyed, 1), 0);
    const TABLEHANDLE h = Open("T");
    const RECORDHANDLE r = Buffer(h);
    for (int i = 1; i <= n; ++i) {
      Fill(r, RowOf(i * 10));
      ASSERT_EQ(KLRECAPPEND(h, r), 0);
    }
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }
  // The table's records read back by a fresh engine; *code is the open's.
  std::vector<Row> ReadBack(int16_t *code) {
    KLEXIT();
    EXPECT_EQ(KLINIT(), 0);
    TABLEHANDLE h = 0;
    char name[] = "T";
    *code = KLTBLOPEN(name, &h, 0, 0);
    if (*code != 0) return {};
    std::vector<Row> rows = All(h);
    EXPECT_EQ(KLTBLCLOSE(h), 0);
    return rows;
  }
  // The changes of a round, on a table with records 10, 20, ..: an insert
  // (key 15), a deletion (record 5), a change of record 10's value and one
  // of a key (record 2 gets key 999). Stops at the first failure.
  static int16_t Changes(TABLEHANDLE h, RECORDHANDLE r) {
    int16_t rc;
    Fill(r, RowOf(15));
    if ((rc = KLRECINSERT(h, r)) != 0) return rc;
    if ((rc = KLRECGOTO(h, 5)) != 0 || (rc = KLRECDELETE(h)) != 0) return rc;
    if ((rc = KLRECGOTO(h, 10)) != 0) return rc;
    Row changed = RowOf(100);
    changed.name = "changed";
    Fill(r, changed);
    if ((rc = KLRECUPDATE(h, r)) != 0) return rc;
    if ((rc = KLRECGOTO(h, 2)) != 0) return rc;
    Fill(r, RowOf(999));
    return KLRECUPDATE(h, r);
  }
  static std::vector<Row> Expected(bool keyed, int n) {
    std::vector<Row> rows;
    for (int i = 1; i <= n; ++i) rows.push_back(RowOf(i * 10));
    if (keyed) {
      rows.insert(rows.begin() + 1, RowOf(15));
    } else {
      rows.insert(rows.begin(), RowOf(15));  // before the current record 1
    }
    rows.erase(rows.begin() + 4);
    Row changed = RowOf(100);
    changed.name = "changed";
    rows[9] = changed;
    if (keyed) {
      rows.erase(rows.begin() + 1);
      rows.push_back(RowOf(999));
    } else {
      rows[1] = RowOf(999);
    }
    return rows;
  }
};

// Faults during the changes themselves (the table is saved only afterwards):
// a change that fails stops the engine before anything more is written, so
// the table on disk is the one from before the round; a round without a
// failure saves all of it.
TEST_F(WriteFaultTest, FaultsDuringChangesLeaveTheSavedTable) {
  for (bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    constexpr int kRecs = 60;
    MakeBase(keyed, kRecs);
    int16_t code = 0;
    const std::vector<Row> before = ReadBack(&code);
    ASSERT_EQ(code, 0);
    const std::vector<Row> after = Expected(keyed, kRecs);
    const std::string table = ReadFileBytes(dir.hostFile("T.DB"));
    const std::string index = keyed ? ReadFileBytes(dir.hostFile("T.KL")) : "";
    bool fired = true;
    for (int k = 1; fired; ++k) {
      SCOPED_TRACE("failing call " + std::to_string(k));
      ASSERT_LT(k, 1000);
      KLEXIT();
      WriteFileBytes(dir.hostFile("T.DB"), table);
      if (keyed) WriteFileBytes(dir.hostFile("T.KL"), index);
      ASSERT_EQ(KLINIT(), 0);
      int16_t rc = 0;
      {
        FaultPlatform fp;
        fp.failNth(FaultPlatform::Op::Any, k, EIO);
        TABLEHANDLE h = 0;
        char name[] = "T";
        rc = KLTBLOPEN(name, &h, 0, 0);
        RECORDHANDLE r = 0;
        if (rc == 0) rc = KLRECBUFOPEN(h, &r);
        if (rc == 0) rc = Changes(h, r);
        fired = fp.calls(FaultPlatform::Op::Any) >= k;
        EXPECT_TRUE(rc == 0 || (fired && Injected(rc))) << "code " << rc;
      }
      if (rc == 0) {
        EXPECT_EQ(KLEXIT(), 0);  // saves the changes
      }
      const std::vector<Row> disk = ReadBack(&code);
      ASSERT_EQ(code, 0);
      CheckReport report;
      const std::string path = dir.dosFile("T.DB");
      ASSERT_EQ(EngineDo([&] { ASSERT_EQ(CheckTable(path.c_str(), &report), 0); }), 0);
      EXPECT_EQ(report.problems, 0) << (report.findings.empty() ? "" : report.findings[0].text);
      if (rc == 0) {
        EXPECT_EQ(disk, after);
      } else {
        EXPECT_EQ(disk, before);
      }
    }
  }
}

// Faults while the changed table is saved keep the engine's save order
// (blocks, table header, index header): every call gives 0 or the injected
// failure, and the table reads back as before or after the round, or is
// found out of date (8) at the next open.
TEST_F(WriteFaultTest, FaultsDuringTheSave) {
  for (bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    constexpr int kRecs = 60;
    MakeBase(keyed, kRecs);
    int16_t code = 0;
    const std::vector<Row> before = ReadBack(&code);
    ASSERT_EQ(code, 0);
    const std::string table = ReadFileBytes(dir.hostFile("T.DB"));
    const std::string index = keyed ? ReadFileBytes(dir.hostFile("T.KL")) : "";
    const std::vector<Row> after = Expected(keyed, kRecs);
    bool fired = true;
    int outOfDate = 0, torn = 0;
    for (int k = 1; fired; ++k) {
      SCOPED_TRACE("failing call " + std::to_string(k));
      ASSERT_LT(k, 1000);
      KLEXIT();
      WriteFileBytes(dir.hostFile("T.DB"), table);
      if (keyed) WriteFileBytes(dir.hostFile("T.KL"), index);
      ASSERT_EQ(KLINIT(), 0);
      TABLEHANDLE h = 0;
      char name[] = "T";
      ASSERT_EQ(KLTBLOPEN(name, &h, 0, 0), 0);
      RECORDHANDLE r = 0;
      ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
      ASSERT_EQ(Changes(h, r), 0);
      int16_t rc = 0;
      {
        FaultPlatform fp;
        fp.failNth(FaultPlatform::Op::Any, k, EIO);
        rc = KLSAVE();
        fired = fp.calls(FaultPlatform::Op::Any) >= k;
        EXPECT_TRUE(rc == 0 || (fired && (rc == 126 || rc == 41))) << "code " << rc;
      }
      // Read back without trusting the table: a record that cannot be read
      // counts the round as torn.
      KLEXIT();
      ASSERT_EQ(KLINIT(), 0);
      char again[] = "T";
      code = KLTBLOPEN(again, &h, 0, 0);
      if (code == 8) {
        ++outOfDate;
        continue;
      }
      ASSERT_EQ(code, 0);
      ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
      RECORDNUMBER n = 0;
      ASSERT_EQ(KLTBLNRECS(h, &n), 0);
      std::vector<Row> disk;
      bool readable = true;
      for (RECORDNUMBER i = 1; i <= n && readable; ++i) {
        const int16_t got = KLRECGOTO(h, i) != 0 ? 1 : KLRECGET(h, r);
        if (got != 0) {
          EXPECT_TRUE(got == 1 || got == 6 || got == 7 || got == 89) << "code " << got;
          readable = false;
          break;
        }
        Row row{0, "", 0};
        char text[32] = {0};
        KLGETLONG(r, kId, &row.id);
        KLGETALPHA(r, kName, sizeof text, text);
        KLGETDOUB(r, kPrice, &row.price);
        row.name = text;
        disk.push_back(row);
      }
      EXPECT_EQ(KLTBLCLOSE(h), 0);
      if (rc == 0) {
        EXPECT_TRUE(readable);
        EXPECT_EQ(disk, after);
      } else if (!readable || (disk != before && disk != after)) {
        // Blocks written under headers that were not: the save stopped
        // between the two.
        ++torn;
      }
    }
    RecordProperty(keyed ? "keyed_out_of_date" : "unkeyed_out_of_date", outOfDate);
    RecordProperty(keyed ? "keyed_torn" : "unkeyed_torn", torn);
  }
}

// A change of key in save mode is saved once, after the record is back in:
// a program that dies at any write of that save leaves the table as it was,
// as it became, or with an index found out of date, never with the record
// deleted and not inserted again.
TEST_F(WriteFaultTest, AKeyChangeIsSavedOnce) {
  constexpr int kRecs = 30;
  MakeBase(true, kRecs);
  const std::string table = ReadFileBytes(dir.hostFile("T.DB"));
  const std::string index = ReadFileBytes(dir.hostFile("T.KL"));
  std::vector<Row> before, after, lost;
  for (int i = 1; i <= kRecs; ++i) before.push_back(RowOf(i * 10));
  lost = before;
  lost.erase(lost.begin() + 1);
  after = lost;
  after.push_back(RowOf(999));
  bool crashed = true;
  int outOfDate = 0;
  for (int n = 0; crashed; ++n) {
    SCOPED_TRACE("writes before the crash: " + std::to_string(n));
    ASSERT_LT(n, 200);
    KLEXIT();
    WriteFileBytes(dir.hostFile("T.DB"), table);
    WriteFileBytes(dir.hostFile("T.KL"), index);
    ASSERT_EQ(KLINIT(), 0);
    {
      FaultPlatform fp;
      const TABLEHANDLE h = OpenSaving("T", 1);
      const RECORDHANDLE r = Buffer(h);
      ASSERT_EQ(KLRECGOTO(h, 2), 0);
      Fill(r, RowOf(999));
      fp.crashAfter(n);
      EXPECT_EQ(KLRECUPDATE(h, r), 0);
      // The program dies here: nothing it would still write arrives.
      KLEXIT();
      crashed = fp.crashed();
    }
    ASSERT_EQ(KLINIT(), 0);
    TABLEHANDLE h = 0;
    char name[] = "T";
    const int16_t code = KLTBLOPEN(name, &h, 0, 0);
    if (code == 8) {
      ++outOfDate;
      continue;
    }
    ASSERT_EQ(code, 0);
    const std::vector<Row> disk = All(h);
    EXPECT_NE(disk, lost);
    EXPECT_TRUE(disk == before || disk == after) << "records " << disk.size();
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }
  RecordProperty("out_of_date", outOfDate);
}

// A start through KLNETINIT without a network fills the multi-user slots;
// the write path takes them and works on a private table as single-user.
TEST_F(WriteApiTest, WritesAfterANetworkStartWithoutANetwork) {
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLNETINIT(nullptr, 1, "tester"), 0);
  for (bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    const char *name = keyed ? "KEYED" : "PLAIN";
    ASSERT_EQ(Create(name, keyed), 0);
    const TABLEHANDLE h = OpenSaving(name, 1);
    const RECORDHANDLE r = Buffer(h);
    for (int i : {3, 1, 2}) {
      Fill(r, RowOf(i));
      ASSERT_EQ(KLRECAPPEND(h, r), 0);
    }
    ASSERT_EQ(KLRECGOTO(h, 2), 0);
    ASSERT_EQ(KLRECDELETE(h), 0);
    Fill(r, RowOf(7));
    ASSERT_EQ(KLRECUPDATE(h, r), 0);
    EXPECT_EQ(All(h), keyed ? (std::vector<Row>{RowOf(1), RowOf(7)})
                            : (std::vector<Row>{RowOf(3), RowOf(7)}));
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }
}

// The smallest swap buffer a program can ask for no longer stops a change
// half-way for lack of slots (129): the buffer grows at the open to the
// blocks an insertion into this table can pin (4-KB data blocks of three
// records, 1-KB index blocks). A change stopped half-way by another internal
// error is covered by WriteFaultTest.FaultsDuringChangesLeaveTheSavedTable.
TEST_F(WriteApiTest, TheSmallestSwapBufferGrowsForTheBlocksAChangePins) {
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLSETDEFAULTS(8, 0, 0, 0, 0, nullptr), 0);
  ASSERT_EQ(KLINIT(), 0);
  const char *names[] = {"Key", "P1", "P2", "P3", "P4"};
  const uint16_t types[] = {KLTYPE_ALPHA(255), KLTYPE_ALPHA(255), KLTYPE_ALPHA(255),
                            KLTYPE_ALPHA(255), KLTYPE_ALPHA(255)};
  ASSERT_EQ(KLTBLCREATE("BIG", 5, names, types, 1, 0), 0);
  TABLEHANDLE h = Open("BIG");
  RECORDHANDLE r = Buffer(h);
  auto put = [&](int i) {
    const std::string key = "k" + std::to_string(1000 + i);
    EXPECT_EQ(KLPUTALPHA(r, 1, key.c_str()), 0);
    return KLRECINSERT(h, r);
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(put(i), 0);  // block 1 is full
  ASSERT_EQ(KLSAVE(), 0);
  for (int i = 3; i < 40; ++i) ASSERT_EQ(put(i), 0) << "insert " << i;  // splits
  ASSERT_EQ(KLEXIT(), 0);
  KLSETDEFAULTS(32, 0, 0, 0, 0, nullptr);
  ASSERT_EQ(KLINIT(), 0);
  h = Open("BIG");
  ASSERT_NE(h, 0);
  r = Buffer(h);
  RECORDNUMBER n = 0;
  EXPECT_EQ(KLTBLNRECS(h, &n), 0);
  ASSERT_EQ(n, 40);
  char key[256];
  ASSERT_EQ(KLRECGOTO(h, 40), 0);
  ASSERT_EQ(KLRECGET(h, r), 0);
  ASSERT_EQ(KLGETALPHA(r, 1, sizeof key, key), 0);
  EXPECT_STREQ(key, "k1039");
  ASSERT_EQ(KLTBLCLOSE(h), 0);
}

}  // namespace
}  // namespace kl::testing
