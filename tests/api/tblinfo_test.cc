// Table information queries on open handles, table existence, the current
// record number and the block-size floor.
#include <gtest/gtest.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "engine/api/engine_api.h"
#include "engine/api/handles.h"
#include "engine/core/dispatch.h"
#include "engine/core/errors.h"
#include "engine/storage/table_file.h"
#include "tests/api/api_env.h"

namespace kl::testing {
namespace {

// Queries open tables for counts, field names and types, table name and current record, and checks
// each return code together with its output. The outputs are filled with marker values first,
// because a query that fails on a bad handle or a stopped engine must still clear them, while a
// null pointer or a buffer size below one is refused with nothing written. Tests make their tables
// through the fixture and open them by name. The base tear-down expects a running engine, so a
// test that stops it must start it again.
class TblInfoTest : public ApiEnv {
 protected:
  void TearDown() override {
    MINSLOTS = 0;  // not reset by engine stop: keep it from leaking into other tests
    ApiEnv::TearDown();
  }
};

TEST_F(TblInfoTest, CountsOfKeyedAndUnkeyedTables) {
  Make("PLAIN", 4);
  Make("KEYED", 3, true);
  struct Case {
    const char *name;
    RECORDNUMBER recs;
    int16_t keys;
  } cases[] = {{"PLAIN", 4, 0}, {"KEYED", 3, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TABLEHANDLE h = Open(c.name);
    ASSERT_NE(h, 0);
    RECORDNUMBER n = -1;
    int16_t fields = -1, keys = -1;
    EXPECT_EQ(KLTBLNRECS(h, &n), 0);
    EXPECT_EQ(n, c.recs);
    EXPECT_EQ(KLRECNFLDS(h, &fields), 0);
    EXPECT_EQ(fields, 3);
    EXPECT_EQ(KLKEYNFLDS(h, &keys), 0);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST_F(TblInfoTest, InvalidHandlesClearOutputs) {
  Make("T1", 2);
  const TABLEHANDLE h = Open("T1");
  ASSERT_NE(h, 0);
  // None of these is the one open handle. The markers 9 and "old" are set again before an output
  // is reused, or a value cleared by the previous call would hide one left untouched.
  for (TABLEHANDLE bad :
       {TABLEHANDLE{0}, TABLEHANDLE(h + 1), TABLEHANDLE{6}, TABLEHANDLE(0x0201)}) {
    SCOPED_TRACE(bad);
    RECORDNUMBER n = 9;
    int16_t count = 9;
    FIELDHANDLE f = 9;
    char buf[16] = "old";
    EXPECT_EQ(KLTBLNRECS(bad, &n), 76);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(KLRECNFLDS(bad, &count), 76);
    EXPECT_EQ(count, 0);
    count = 9;
    EXPECT_EQ(KLKEYNFLDS(bad, &count), 76);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(KLFLDHANDLE(bad, "Id", &f), 76);
    EXPECT_EQ(f, 0);
    EXPECT_EQ(KLFLDNAME(bad, 1, sizeof buf, buf), 76);
    EXPECT_STREQ(buf, "");
    std::strcpy(buf, "old");
    EXPECT_EQ(KLFLDTYPE(bad, 1, sizeof buf, buf), 76);
    EXPECT_STREQ(buf, "");
    std::strcpy(buf, "old");
    EXPECT_EQ(KLTBLNAME(bad, sizeof buf, buf), 76);
    EXPECT_STREQ(buf, "");
    n = 9;
    EXPECT_EQ(KLRECNUM(bad, &n), 76);
    EXPECT_EQ(n, 0);
  }
  // Null outputs are refused; a buffer below one byte is too small. Neither is written.
  char buf[16];
  EXPECT_EQ(KLTBLNRECS(h, nullptr), 33);
  EXPECT_EQ(KLRECNFLDS(h, nullptr), 33);
  EXPECT_EQ(KLKEYNFLDS(h, nullptr), 33);
  // The cast only supplies some non-null output pointer; the null name is what is refused.
  EXPECT_EQ(KLFLDHANDLE(h, nullptr, reinterpret_cast<FIELDHANDLE *>(buf)), 33);
  EXPECT_EQ(KLFLDHANDLE(h, "Id", nullptr), 33);
  // With a size of 0 there is no room even for a terminator, so the marker must survive.
  buf[0] = 'x';
  EXPECT_EQ(KLFLDNAME(h, 1, 0, buf), 117);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(KLFLDTYPE(h, 1, 16, nullptr), 33);
  EXPECT_EQ(KLTBLNAME(h, -1, buf), 117);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(KLRECNUM(h, nullptr), 33);
}

TEST_F(TblInfoTest, FieldNamesTypesAndHandles) {
  const std::vector<Field> fields = {{"Name", TypeAlpha(25)},   {"Qty", TypeShort()},
                                     {"NAME", TypeLong()},      {"When", TypeDate()},
                                     {"Price", TypeCurrency()}, {"Ratio", TypeNumber()}};
  ASSERT_EQ(MakeTable(dir.dosFile("TYPES.DB"), fields, 0, {}), 0);
  const TABLEHANDLE h = Open("TYPES");
  ASSERT_NE(h, 0);

  // A long and a number field both read "N", so the type text cannot tell them apart; the short
  // has its own "S".
  const char *types[] = {"A25", "S", "N", "D", "$", "N"};
  char buf[16];
  for (FIELDHANDLE f = 1; f <= 6; ++f) {
    EXPECT_EQ(KLFLDTYPE(h, f, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, types[f - 1]);
    EXPECT_EQ(KLFLDNAME(h, f, sizeof buf, buf), 0);
    EXPECT_EQ(buf, fields[f - 1].name);
  }
  // Names compare without regard to case; the first of two such names wins.
  FIELDHANDLE f = 0;
  EXPECT_EQ(KLFLDHANDLE(h, "name", &f), 0);
  EXPECT_EQ(f, 1);
  EXPECT_EQ(KLFLDHANDLE(h, "pRiCe", &f), 0);
  EXPECT_EQ(f, 5);
  // A leading part of a name is no match, and the failure sets the handle left at 5 by the last
  // lookup to 0.
  EXPECT_EQ(KLFLDHANDLE(h, "Pric", &f), 74);
  EXPECT_EQ(f, 0);

  // Fields count from 1, so with six fields 0 and 7 are the nearest handles outside the range.
  EXPECT_EQ(KLFLDNAME(h, 0, sizeof buf, buf), 75);
  EXPECT_EQ(KLFLDTYPE(h, 7, sizeof buf, buf), 75);
  EXPECT_STREQ(buf, "");

  // The buffer must hold the terminator too.
  std::strcpy(buf, "xxxxxx");
  // "Price" needs 6 bytes. With 5 the call fails and leaves an empty string, not a cut-off name.
  EXPECT_EQ(KLFLDNAME(h, 5, 5, buf), 117);  // "Price"
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(KLFLDNAME(h, 5, 6, buf), 0);
  EXPECT_STREQ(buf, "Price");
  EXPECT_EQ(KLFLDTYPE(h, 1, 3, buf), 117);  // "A25"
  EXPECT_EQ(KLFLDTYPE(h, 1, 4, buf), 0);
}

TEST_F(TblInfoTest, TableNameIsTheFullPathWithoutExtension) {
  Make("T1", 1);
  const TABLEHANDLE h = Open("T1");
  ASSERT_NE(h, 0);
  char buf[300];
  ASSERT_EQ(KLTBLNAME(h, sizeof buf, buf), 0);
  // Only the letters' case may differ from the path the table was made under.
  EXPECT_EQ(strcasecmp(buf, dir.dosFile("T1").c_str()), 0) << buf;
  EXPECT_EQ(std::strncmp(buf, "c:", 2) == 0 || std::strncmp(buf, "C:", 2) == 0, true) << buf;
  // The size check counts the extension.
  const int16_t withExt = static_cast<int16_t>(std::strlen(buf) + 3);  // + ".DB"
  // For a path of L characters, L + 3 is refused although the text returned would fit; L + 4 holds
  // the path, ".DB" and the terminator. The length was taken before this call, which empties buf.
  EXPECT_EQ(KLTBLNAME(h, withExt, buf), 117);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(KLTBLNAME(h, static_cast<int16_t>(withExt + 1), buf), 0);
}

TEST_F(TblInfoTest, TableExistence) {
  Make("THERE", 2);
  Make("OPENED", 1);
  const TABLEHANDLE h = Open("OPENED");
  ASSERT_NE(h, 0);
  struct Case {
    const char *name;
    int16_t code;
    int16_t flag;
  } cases[] = {
      {"THERE", 0, 1},     {"there", 0, 1}, {"OPENED", 0, 1},     {"MISSING", 0, 0},
      {"THERE.DB", 99, 0}, {"", 99, 0},     {"NINECHARS", 99, 0},
  };
  // A well-formed name with no table behind it is a success with flag 0. Code 99 is for names that
  // cannot be a table's: one with an extension, an empty one, one of nine characters.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int16_t flag = 5;
    EXPECT_EQ(KLTBLEXIST(c.name, &flag), c.code);
    EXPECT_EQ(flag, c.flag);
  }
  // Looking a table up leaves no descriptor of it behind.
  int n = 0;
  // The one descriptor left is that of OPENED, which is still open.
  for (RD *rd = ISAMRDCHAIN; rd != nullptr; rd = rd->nextRD) ++n;
  EXPECT_EQ(n, 1);
  int16_t flag = 5;
  // A null name counts as a bad name (99), a null flag as a null argument (33).
  EXPECT_EQ(KLTBLEXIST(nullptr, &flag), 99);
  EXPECT_EQ(KLTBLEXIST("THERE", nullptr), 33);
  // The open table is still usable.
  RECORDNUMBER recs = 0;
  EXPECT_EQ(KLTBLNRECS(h, &recs), 0);
  EXPECT_EQ(recs, 1);
}

// A lookup that finds no descriptor because another program holds the table
// (registration code 4) still reports the table as existing; any other
// failure reports it missing. The slot stands in for the lock-file lookup.
TEST_F(TblInfoTest, TableHeldByAnotherProgramExists) {
  // Static, because a lambda that captures nothing is needed to convert to the plain function
  // pointer of the slot, and such a lambda can still use a static local.
  static int16_t lookupCode;
  RD *(*const saved)(const char *, int16_t) = NET_OPS.PTR_REGFINDREL;
  NET_OPS.PTR_REGFINDREL = [](const char *, int16_t) -> RD * {
    REGFINDCODE = lookupCode;
    return nullptr;
  };
  struct Case {
    int16_t lookup, flag;
  } cases[] = {{KLERR_FILE_LOCKED, 1}, {KLERR_TABLE_NOT_FOUND, 0}, {KLERR_TABLE_CORRUPT, 0}};
  for (const Case &c : cases) {
    lookupCode = c.lookup;
    int16_t flag = 5;
    // The call itself returns 0 whatever the lookup code; only the flag tells the cases apart.
    // EXPECT, not ASSERT, lets a failure still reach the line that restores the slot, which is
    // global and would affect later tests.
    EXPECT_EQ(KLTBLEXIST("HELD", &flag), 0) << c.lookup;
    EXPECT_EQ(flag, c.flag) << c.lookup;
  }
  NET_OPS.PTR_REGFINDREL = saved;
}

TEST_F(TblInfoTest, CurrentRecordNumber) {
  Make("T1", 5);
  Make("EMPTY", 0);
  const TABLEHANDLE h = Open("T1");
  ASSERT_NE(h, 0);
  RECORDNUMBER n = -1;
  // The order moves forward and then back, so a number that only counted moves would not pass.
  for (RECORDNUMBER want : {3, 5, 1}) {
    ASSERT_EQ(KLRECGOTO(h, want), 0);
    EXPECT_EQ(KLRECNUM(h, &n), 0);
    EXPECT_EQ(n, want);
  }
  ASSERT_EQ(KLRECLAST(h), 0);
  EXPECT_EQ(KLRECNUM(h, &n), 0);
  EXPECT_EQ(n, 5);
  const TABLEHANDLE e = Open("EMPTY");
  ASSERT_NE(e, 0);
  n = 7;
  // An empty table has no current record: the query fails and clears n.
  EXPECT_EQ(KLRECNUM(e, &n), 105);
  EXPECT_EQ(n, 0);
}

TEST_F(TblInfoTest, MaxSizeSetsTheBlockFloor) {
  // Each of these is below 64, above 256 or between the accepted sizes, and a refusal leaves the
  // floor at 0.
  for (int16_t bad : {0, 63, 100, 512, -64}) {
    EXPECT_EQ(KLTBLMAXSIZE(bad), 31) << bad;
    EXPECT_EQ(MINSLOTS, 0);
  }
  ASSERT_EQ(KLTBLMAXSIZE(128), 0);
  // The floor is the size divided by 64: 128 gives 2, 256 gives 4, 64 gives 1.
  EXPECT_EQ(MINSLOTS, 2);
  Make("SMALL", 1);
  const TABLEHANDLE h = Open("SMALL");
  ASSERT_NE(h, 0);
  // ISVALIDHANDLE also makes the handle's table the current one, so it must come before CURRRD is
  // read.
  ASSERT_EQ(ISVALIDHANDLE(h), 1);
  EXPECT_GE(CURRRD->blockKB, 2);
  EXPECT_EQ(KLTBLMAXSIZE(256), 0);
  EXPECT_EQ(MINSLOTS, 4);
  EXPECT_EQ(KLTBLMAXSIZE(64), 0);
  EXPECT_EQ(MINSLOTS, 1);
}

TEST_F(TblInfoTest, QueriesNeedARunningEngine) {
  Make("T1", 1);
  const TABLEHANDLE h = Open("T1");
  ASSERT_EQ(KLEXIT(), 0);
  RECORDNUMBER n = 3;
  int16_t flag = 3;
  char buf[32] = "old";
  // The handle was valid until the stop, yet the code is 78 and not 76: the engine's state is
  // tested before the handle.
  EXPECT_EQ(KLTBLNRECS(h, &n), 78);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(KLFLDNAME(h, 1, sizeof buf, buf), 78);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(KLTBLEXIST("T1", &flag), 78);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(KLRECNUM(h, &n), 78);
  // 128 is an accepted size on a running engine, so the refusal comes from the state alone, and
  // the floor stays 0.
  EXPECT_EQ(KLTBLMAXSIZE(128), 78);
  EXPECT_EQ(MINSLOTS, 0);
  ASSERT_EQ(KLINIT(), 0);  // for the fixture's tear-down
}

}  // namespace
}  // namespace kl::testing
