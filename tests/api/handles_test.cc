// Opening and closing tables: name checks, the handle list and its limits,
// damaged tables, and the handle check.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "engine/api/engine_api.h"
#include "engine/api/handles.h"
#include "engine/api/recbuf.h"
#include "engine/core/errors.h"
#include "engine/core/platform.h"
#include "engine/storage/table_file.h"
#include "tests/api/api_env.h"
#include "tests/support/fault_platform.h"
#include "tests/support/test_env.h"

namespace kl::testing {
namespace {

class HandlesTest : public ApiEnv {};

TEST_F(HandlesTest, NameChecksAndTheNameLeftInTheCallersBuffer) {
  Make("T1", 3);
  ASSERT_EQ(mkdir(dir.hostFile("SUB.DB").c_str(), 0755), 0);
  struct Case {
    const char *name;
    int16_t code;
    const char *after;  // the caller's name after the call
  } cases[] = {
      {"T1", 0, "T1"},
      {"t1.db", 0, "t1"},              // extension cut, case ignored
      {"T1.XYZ", 0, "T1"},             // any extension is cut
      {"", 99, ""},                    // empty
      {"NOSUCH", 120, "NOSUCH"},       // valid name, no file
      {"dir.x\\T1.DB", 99, "dir.x\\T1"},  // a "." stays in the directory part
      {"ABCDEFGHI", 99, "ABCDEFGHI"},  // nine characters in a component
      {"a b", 99, "a b"},
      {"x\\\\T1", 99, "x\\\\T1"},      // two separators in a row
      {"SUB", 99, "SUB"},              // SUB.DB is a directory
      {"d:\\T1", 1, "d:\\T1"},         // drive d: is not ready
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char buf[64];
    std::strcpy(buf, c.name);
    TABLEHANDLE h = 0xBEEF;
    EXPECT_EQ(KLTBLOPEN(buf, &h, 0, 0), c.code);
    EXPECT_STREQ(buf, c.after);
    if (c.code == 0) {
      EXPECT_EQ(h, 1);
      EXPECT_EQ(KLTBLCLOSE(h), 0);
    } else {
      EXPECT_EQ(h, 0);
    }
  }
  // A 62-character name passes the name rules (and then is not found); one
  // of 63 does not.
  std::string dirs;
  for (int i = 0; i < 6; ++i) dirs += "ABCDEFGH\\";
  int16_t code = 0;
  EXPECT_EQ(Open(dirs + "ABCDEFGH", &code), 0);
  EXPECT_EQ(code, 120);
  EXPECT_EQ(Open(dirs + "ABCDEFG\\A", &code), 0);
  EXPECT_EQ(code, 99);
}

TEST_F(HandlesTest, NullArguments) {
  EXPECT_EQ(KLTBLOPEN(nullptr, nullptr, 0, 0), 33);
  TABLEHANDLE h = 7;
  EXPECT_EQ(KLTBLOPEN(nullptr, &h, 0, 0), 99);
  EXPECT_EQ(h, 0);
  char name[] = "T1";
  EXPECT_EQ(KLTBLOPEN(name, nullptr, 0, 0), 33);
}

TEST_F(HandlesTest, SameTableTwiceIsRefusedUntilClosed) {
  Make("T1", 2);
  int16_t code = 0;
  const TABLEHANDLE h = Open("T1");
  ASSERT_NE(h, 0);
  EXPECT_EQ(Open("t1.db", &code), 0);
  EXPECT_EQ(code, 83);
  EXPECT_EQ(Open("c:T1", &code), 0);  // the same file, named from its drive
  EXPECT_EQ(code, 83);
  EXPECT_EQ(KLTBLCLOSE(h), 0);
  EXPECT_EQ(Open("T1", &code), h);
  EXPECT_EQ(code, 0);
}

TEST_F(HandlesTest, FiveHandlesThenRefusedAndLowestFreeReused) {
  for (int i = 1; i <= 6; ++i) Make("T" + std::to_string(i), i);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(Open("T" + std::to_string(i)), i);
  int16_t code = 0;
  EXPECT_EQ(Open("T6", &code), 0);
  EXPECT_EQ(code, 72);
  // The refused open left no registration behind: T6 opens once a handle is free.
  EXPECT_EQ(KLTBLCLOSE(3), 0);
  EXPECT_EQ(Open("T6", &code), 3);
  EXPECT_EQ(code, 0);
  RECORDNUMBER n = 0;
  EXPECT_EQ(KLTBLNRECS(3, &n), 0);
  EXPECT_EQ(n, 6);
}

TEST_F(HandlesTest, InvalidHandles) {
  Make("T1", 2);
  const TABLEHANDLE h = Open("T1");
  ASSERT_EQ(h, 1);
  const TABLEHANDLE bad[] = {0, 2, 6, 255, 0x0100, SXHANDLE(h, 1), SXHANDLE(h, 200)};
  for (TABLEHANDLE b : bad) {
    SCOPED_TRACE(b);
    EXPECT_EQ(KLTBLCLOSE(b), 76);
    EXPECT_EQ(KLRECGOTO(b, 1), 76);
    EXPECT_EQ(KLRECFIRST(b), 76);
    RECORDHANDLE r = 9;
    EXPECT_EQ(KLRECBUFOPEN(b, &r), 76);
    EXPECT_EQ(r, 0);
  }
  EXPECT_EQ(KLTBLCLOSE(h), 0);
  EXPECT_EQ(KLTBLCLOSE(h), 76);
}

TEST_F(HandlesTest, DamagedTableAndDamagedIndex) {
  Make("PLAIN", 5);
  Make("KEYED", 5, true);
  std::string db = ReadFileBytes(dir.hostFile("PLAIN.DB"));
  std::memset(db.data(), 0, 88);
  WriteFileBytes(dir.hostFile("PLAIN.DB"), db);
  std::string kl = ReadFileBytes(dir.hostFile("KEYED.KL"));
  std::memset(kl.data(), 0, 88);
  WriteFileBytes(dir.hostFile("KEYED.KL"), kl);
  int16_t code = 0;
  EXPECT_EQ(Open("PLAIN", &code), 0);
  EXPECT_EQ(code, 6);
  EXPECT_EQ(Open("KEYED", &code), 0);
  EXPECT_EQ(code, 7);
  // Nothing stays half-open: every handle is still free.
  for (int i = 1; i <= 5; ++i) Make("G" + std::to_string(i), 1);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(Open("G" + std::to_string(i)), i);
}

// No password can be given, so a table with a password code never opens: its
// rights are taken back at close, and the next open of the descriptor is
// refused with 21, leaving no handle and no registration.
TEST_F(HandlesTest, PasswordProtectedTableIsRefused) {
  Make("SECRET", 3, true);
  Make("OPEN", 3);
  ASSERT_EQ(Open("SECRET"), 1);
  // A view on an index keeps the descriptor in memory past the close of the
  // table's handle (the last close forgets it).
  ASSERT_EQ(KLINDEXCREATE(1, 2, 1), 0);
  char view[] = "SECRET";
  TABLEHANDLE v = 0;
  ASSERT_EQ(KLTBLOPEN(view, &v, 2, 0), 0);
  RD *rd = RDOFHANDLE(0);
  rd->passCode = 0x5A;  // as if the header carried a password code
  ASSERT_EQ(KLTBLCLOSE(1), 0);
  EXPECT_EQ(rd->tableRights, 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    char name[] = "secret.db";
    TABLEHANDLE h = 9;
    EXPECT_EQ(KLTBLOPEN(name, &h, 0, 0), 21);
    EXPECT_EQ(h, 0);
    EXPECT_STREQ(name, "secret");
  }
  EXPECT_EQ(Open("OPEN"), 1);
  rd->passCode = 0;
  rd->tableRights = 31;
  EXPECT_EQ(Open("SECRET"), 3);
}

TEST_F(HandlesTest, OpeningOnAnIndexField) {
  Make("PLAIN", 3);
  Make("KEYED", 3, true);
  struct Case {
    const char *name;
    int16_t field;
    int16_t code;
  } cases[] = {
      {"PLAIN", 1, 95},   // no primary key
      {"KEYED", 9, 75},   // no such field
      {"KEYED", -1, 75},
      {"KEYED", 2, 121},  // no secondary index on the field
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + std::to_string(c.field));
    char buf[16];
    std::strcpy(buf, c.name);
    TABLEHANDLE h = 5;
    EXPECT_EQ(KLTBLOPEN(buf, &h, c.field, 0), c.code);
    EXPECT_EQ(h, 0);
  }
  // Each failed open closed its entry again and removed its registration.
  for (int i = 1; i <= 3; ++i) Make("G" + std::to_string(i), 1);
  EXPECT_EQ(Open("KEYED"), 1);
  EXPECT_EQ(Open("PLAIN"), 2);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Open("G" + std::to_string(i)), i + 2);
}

TEST_F(HandlesTest, SaveAndReopenAfterExit) {
  Make("T1", 4, true);
  const TABLEHANDLE h = Open("T1");
  ASSERT_NE(h, 0);
  EXPECT_EQ(KLSAVE(), 0);
  // Engine stop closes the handle the program left open; the table opens again.
  EXPECT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLINIT(), 0);
  EXPECT_EQ(Open("T1"), 1);
}

// Fails the 1st, 2nd, 3rd ... file operation of an open followed by a read,
// until they run without a fault. Whatever failed, nothing may stay behind:
// afterwards the table opens on handle 1 and reads right.
TEST_F(HandlesTest, FailuresDuringOpenAndReadLeaveNothingBehind) {
  MakeOptions opt;
  opt.blockKB = 1;
  opt.indexBlockKB = 1;
  Make("KEYED", 400, true, opt);
  const Bytes want = SmallRecord(321);
  auto readBack = [&](TABLEHANDLE h) {
    RECORDHANDLE r = 0;
    int16_t rc = KLRECBUFOPEN(h, &r);
    if (rc == 0) rc = KLRECGOTO(h, 321);
    if (rc == 0) rc = KLRECGET(h, r);
    if (rc == 0) {
      const uint8_t *p = RECPTR(r);
      EXPECT_EQ(Bytes(p, p + want.size()), want);
    }
    return rc;
  };
  for (int err : {ENOENT, EIO}) {
    for (int k = 1;; ++k) {
      SCOPED_TRACE("errno " + std::to_string(err) + ", failing call " + std::to_string(k));
      ASSERT_LT(k, 500);
      // Start cold, so the open reads the files and the blocks from disk.
      KLEXIT();
      ASSERT_EQ(KLINIT(), 0);
      int16_t code = 0;
      TABLEHANDLE h = 0;
      bool fired = false;
      {
        FaultPlatform fp;
        fp.failNth(FaultPlatform::Op::Any, k, err);
        h = Open("KEYED", &code);
        EXPECT_EQ(code == 0, h != 0);
        if (h != 0) readBack(h);
        fired = fp.calls(FaultPlatform::Op::Any) >= k;
      }
      if (ISAM_STATE != 1) {
        KLEXIT();  // the fault stopped the engine; start again
        ASSERT_EQ(KLINIT(), 0);
      } else if (h != 0) {
        KLTBLCLOSE(h);
      }
      ASSERT_EQ(Open("KEYED", &code), 1);
      EXPECT_EQ(readBack(1), 0);
      EXPECT_EQ(KLTBLCLOSE(1), 0);
      if (!fired) break;
    }
  }
}

// A table on a drive that stops being ready: the close is refused and the
// handle stays usable; at engine stop the table is dropped without writing.
TEST_F(HandlesTest, DriveNotReadyAtCloseAndAtStop) {
  ASSERT_TRUE(MapDrive('e', dir.host().c_str()));
  ASSERT_EQ(MakeTable("e:\\T1.DB", SmallFields(), 1, SmallRecords(50)), 0);
  for (bool closeFirst : {true, false}) {
    SCOPED_TRACE(closeFirst);
    ASSERT_TRUE(MapDrive('e', dir.host().c_str()));
    int16_t code = 0;
    const TABLEHANDLE h = Open("e:\\T1", &code);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(KLRECGOTO(h, 40), 0);
    MapDrive('e', nullptr);
    if (closeFirst) {
      EXPECT_EQ(KLTBLCLOSE(h), 1);
      ASSERT_TRUE(MapDrive('e', dir.host().c_str()));
      EXPECT_EQ(KLRECGOTO(h, 41), 0);
      EXPECT_EQ(KLTBLCLOSE(h), 0);
    } else {
      EXPECT_EQ(KLEXIT(), 0);
      ASSERT_EQ(KLINIT(), 0);
    }
  }
  ASSERT_TRUE(MapDrive('e', dir.host().c_str()));
  EXPECT_EQ(Open("e:\\T1"), 1);
  RECORDNUMBER n = 0;
  EXPECT_EQ(KLTBLNRECS(1, &n), 0);
  EXPECT_EQ(n, 50);
  EXPECT_EQ(KLTBLCLOSE(1), 0);
  MapDrive('e', nullptr);
}

TEST(HandleHelpers, NumberFieldAndIndexSet) {
  struct Case {
    int32_t n;
    int16_t width;
    const char *text;
  } cases[] = {{42, 5, "   42"}, {0, 3, "  0"}, {-7, 4, "  -7"}, {123456, 4, "3456"},
               {12345, 5, "12345"}};
  for (const Case &c : cases) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    NUMTOASCIIFLD(c.n, buf, c.width);
    EXPECT_EQ(std::string(buf, c.width), c.text);
    EXPECT_EQ(buf[c.width], '#');  // nothing written after the field
  }
  EXPECT_EQ(SXFLDNUM(SXHANDLE(3, 17)), 17);
  EXPECT_EQ(BASEHANDLE(SXHANDLE(3, 17)), 2);
  EXPECT_TRUE(ISSXHANDLE(SXHANDLE(3, 17)));
  EXPECT_FALSE(ISSXHANDLE(3));
}

}  // namespace
}  // namespace kl::testing
