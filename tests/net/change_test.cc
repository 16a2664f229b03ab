// Image-area arithmetic after other programs' changes, the adjustment of
// every area of a shared table in its lock file, and the sequence-number
// test and flush of a table another program changed.
#include <cstring>

#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/net/change_detection.h"
#include "engine/net/image_areas.h"
#include "engine/net/lock_file.h"
#include "engine/net/registration.h"
#include "engine/storage/cursor.h"
#include "engine/storage/names.h"
#include "engine/storage/table_file.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

struct Area {
  uint8_t b[IMAREA_SIZE] = {};
  explicit Area(int32_t windowStart) { Put(IMA_WSTART, windowStart); }
  void Put(uint32_t at, int32_t v) {
    for (int i = 0; i < 4; ++i)
      b[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
  }
  int32_t Get(uint32_t at) const {
    return static_cast<int32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                                static_cast<uint32_t>(b[at + 3]) << 24);
  }
  int32_t shift(int i) const { return Get(IMA_SHIFTS + 4 * i); }
  bool bit(uint32_t set, int i) const { return (b[set + i / 8] >> (i % 8)) & 1; }
};

TEST(AreaArithmetic, WindowsAndShiftsAfterEveryKindOfChange) {
  struct Case {
    const char *what;
    int32_t windowStart;
    int16_t d;
    int32_t r;
    int firstShifted;  // slots from here to 47 get d; -1: none
    int flagged;       // slot that gets its modified (d 0) or deleted (d -1) bit; -1: none
    int32_t ask;       // the record the owner synchronises on
    int16_t answer;
    int32_t target;
  };
  const Case cases[] = {
      {"delete 30, window at 10", 10, -1, 30, 21, 20, 30, 3, 30},
      {"insert as new 31", 10, +1, 30, 21, -1, 31, 1, 32},
      {"change 25", 10, 0, 25, -1, 15, 25, 2, 25},
      {"change above the window", 10, 0, 100, -1, -1, 20, 0, 20},
      {"insert below the window", 10, +1, 3, 0, -1, 10, 1, 11},
      {"delete below the window", 10, -1, 3, 0, -1, 57, 1, 56},
      {"delete the window's last record", 10, -1, 57, -1, 47, 57, 3, 57},
      {"delete the window's first record", 10, -1, 10, 1, 0, 11, 1, 10},
      {"insert behind the window", 10, +1, 57, -1, -1, 57, 0, 57},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Area a(c.windowStart);
    ADJUSTAREA(a.b, true, c.d, 0, 0, c.r, 0, 0, 0);
    for (int i = 0; i < IMAREA_WINDOW; ++i) {
      EXPECT_EQ(a.shift(i), c.firstShifted >= 0 && i >= c.firstShifted ? c.d : 0) << "slot " << i;
      EXPECT_EQ(a.bit(IMA_MODIFIED, i), c.d == 0 && i == c.flagged) << "slot " << i;
      EXPECT_EQ(a.bit(IMA_DELETED, i), c.d == -1 && i == c.flagged) << "slot " << i;
    }
    int32_t target = 0;
    EXPECT_EQ(AREASYNC(a.b, c.ask, &target), c.answer);
    EXPECT_EQ(target, c.target);
  }
  // Records outside the window are not the area's to answer for.
  Area a(10);
  int32_t target = 0;
  EXPECT_EQ(AREASYNC(a.b, 9, &target), -1);
  EXPECT_EQ(AREASYNC(a.b, 58, &target), -1);
  EXPECT_EQ(AREASYNC(a.b, 57, &target), 0);
}

TEST(AreaArithmetic, UnkeyedPositionsAndTrackedRecords) {
  Area a(1);
  a.Put(IMA_RECNO, 40);
  a.b[IMA_BLOCK] = 3;
  a.Put(IMA_TRACKED, 35);
  ADJUSTAREA(a.b, false, -1, 0, 0, 30, 0, 0, 0);
  EXPECT_EQ(a.Get(IMA_RECNO), 39);  // behind the deletion: one down
  EXPECT_EQ(a.Get(IMA_TRACKED), 34);
  // The area's block was rearranged: it takes the changer's position.
  ADJUSTAREA(a.b, false, +1, 7, 3, 50, 12, 5, 60);
  EXPECT_EQ(a.Get(IMA_RECNO), 12);
  EXPECT_EQ(a.b[IMA_BLOCK], 5);
  EXPECT_EQ(a.b[IMA_OFFSET], 60);
  // The tracked record itself deleted, then one inserted before it.
  Area t(1);
  t.Put(IMA_TRACKED, 20);
  ADJUSTAREA(t.b, true, -1, 0, 0, 20, 0, 0, 0);
  EXPECT_EQ(t.b[IMA_TRACKED + 5], 1);
  EXPECT_EQ(t.Get(IMA_TRACKED), 20);
  ADJUSTAREA(t.b, true, 0, 0, 0, 20, 0, 0, 0);
  EXPECT_EQ(t.b[IMA_TRACKED + 4], 1);
}

using ChangeTest = NetTest;

TEST_F(ChangeTest, EveryAreaOfTheTableAndItsRecordLocksFollowADeletion) {
  Make("T", 60);
  Peer other;
  ASSERT_EQ(other.start(netDir(), "other"), 0);
  ASSERT_EQ(other.open("T"), 0);  // area 1, window at 1
  ASSERT_EQ(other.call("reclock", "T.DB", 5).code, 0);
  ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "me"), 0);
  std::string n = "T";
  TABLEHANDLE h = 0;
  ASSERT_EQ(KLTBLOPEN(n.data(), &h, 0, 0), 0);  // area 2
  EXPECT_EQ(EngineDo([] {
              char full[kMaxPathLen + 1];
              REALNAME(full, "T.DB");
              RD *rd = INRDCHAIN(full);
              ASSERT_NE(rd, nullptr);
              RCB *c = ROPEN(rd);
              DTOFIRST(c);
              BEGLOCKSEQ("delete");
              FORCELOCKOPEN("T.DB");
              // This program deleted record 2; its own area (2) keeps its place.
              _ADJIMAREAS(2, c, -1, 0, 0, 2);
              ENDLOCKSEQ("delete");
              RCLOSE(c);
            }),
            0);
  const LockFile t = ReadLock("T.LCK");
  size_t pos = 94;
  int areas = 0;
  for (const LockEntry &e : t.entries) {
    if (e.type == 2) {
      ++areas;
      Area a(0);
      std::memcpy(a.b, t.bytes.data() + pos + 24, IMAREA_SIZE);
      if (e.areaNo == 1) {
        EXPECT_EQ(a.shift(0), 0);
        for (int i = 2; i < IMAREA_WINDOW; ++i) EXPECT_EQ(a.shift(i), -1) << i;
        EXPECT_TRUE(a.bit(IMA_DELETED, 1));
        EXPECT_EQ(a.Get(IMA_RECNO), 1);  // before the deletion: unmoved
      } else {
        EXPECT_EQ(a.shift(47), 0);  // the changer's own area
      }
    }
    if (e.type == 1) {
      EXPECT_EQ(Get16(t.bytes, pos + 22), 4);  // the lock on record 5 moved down
    }
    pos += e.size;
  }
  EXPECT_EQ(areas, 2);
  EXPECT_EQ(KLTBLCLOSE(h), 0);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(other.call("exit").code, 0);
}

TEST_F(ChangeTest, ATableAnotherProgramChangedIsFlushedAndItsHeaderReRead) {
  Make("T", 10);
  Peer other;
  ASSERT_EQ(other.start(netDir(), "other"), 0);
  ASSERT_EQ(other.open("T"), 0);
  ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "me"), 0);
  std::string n = "T";
  TABLEHANDLE h = 0;
  ASSERT_EQ(KLTBLOPEN(n.data(), &h, 0, 0), 0);
  char full[kMaxPathLen + 1];
  ASSERT_EQ(EngineDo([&] { REALNAME(full, "T.DB"); }), 0);
  RD *rd = INRDCHAIN(full);
  ASSERT_NE(rd, nullptr);
  EXPECT_EQ(EngineDo([&] {
              EXPECT_EQ(WASCHANGED(full, rd), 0);
              EXPECT_EQ(CHECKOBSOLETE(rd), 0);
            }),
            0);
  // Another program's change: a new sequence number and record count on disk.
  std::string bytes = ReadFileBytes(dir.hostFile("T.DB"));
  bytes[0x06] = 9;
  bytes[0x49] = static_cast<char>(bytes[0x49] + 1);
  WriteFileBytes(dir.hostFile("T.DB"), bytes);
  EXPECT_EQ(EngineDo([&] {
              EXPECT_EQ(WASCHANGED(full, rd), 1);
              EXPECT_EQ(CHECKOBSOLETE(rd), 1);
              EXPECT_EQ(rd->numRecs, 9);
              EXPECT_EQ(WASCHANGED(full, rd), 0);
            }),
            0);
  EXPECT_FALSE(LCKISOPEN());  // the flush held the lock file, and let it go
  // A header that no longer describes the file is damage, not new data.
  bytes[0x0E] = static_cast<char>(0xFF);
  bytes[0x0F] = static_cast<char>(0xFF);
  bytes[0x49] = static_cast<char>(bytes[0x49] + 1);
  WriteFileBytes(dir.hostFile("T.DB"), bytes);
  EXPECT_EQ(EngineDo([&] { CHECKOBSOLETE(rd); }), KLERR_TABLE_CORRUPT);
  EXPECT_FALSE(LCKISOPEN());
  KLEXIT();
  EXPECT_EQ(other.call("exit").code, 0);
}

}  // namespace
}  // namespace kl::testing
