// Record locks and image areas in a table's lock file, through the internal
// routines (the exported API has no lock call yet), between real programs.
#include "engine/core/errors.h"
#include "engine/net/image_areas.h"
#include "engine/net/lock_file.h"
#include "engine/net/registration.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

class RecordLockTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    Make("T", 30);
  }
  // This process's engine with T open (so T.LCK exists); returns its handle.
  TABLEHANDLE StartAndOpen() {
    EXPECT_EQ(KLNETINIT(netDir().c_str(), 37, "me"), 0);
    std::string n = "T";
    TABLEHANDLE h = 0;
    EXPECT_EQ(KLTBLOPEN(n.data(), &h, 0, 0), 0);
    return h;
  }
  std::vector<int32_t> LockedRecords() const {
    std::vector<int32_t> out;
    const LockFile f = ReadLock("T.LCK");
    size_t pos = 94;
    for (const LockEntry &e : f.entries) {
      if (e.type == 1)
        out.push_back(
            static_cast<int32_t>(Get16(f.bytes, pos + 22) | Get16(f.bytes, pos + 24) << 16));
      pos += e.size;
    }
    return out;
  }
};

TEST_F(RecordLockTest, LocksConflictFindShiftAndGo) {
  Peer other;
  ASSERT_EQ(other.start(netDir(), "other"), 0);
  ASSERT_EQ(other.open("T"), 0);
  ASSERT_EQ(other.call("reclock", "T.DB", 5).code, 0);
  const TABLEHANDLE h = StartAndOpen();
  int16_t ok = 0;
  auto lock = [&](int32_t r) {
    const int16_t raised = EngineDo([&] { ok = REGRECLOCK("T.DB", r); });
    return raised != 0 ? raised : ok ? int16_t{0} : REGFINDCODE;
  };
  EXPECT_EQ(lock(5), KLERR_RECORD_LOCKED);  // another program's lock
  EXPECT_STREQ(REGUNAME, "other");
  EXPECT_EQ(lock(0), 0);  // locking is allowed at all
  EXPECT_EQ(lock(7), 0);
  EXPECT_EQ(lock(7), KLERR_RECORD_LOCKED);  // this session's own lock, too
  EXPECT_EQ(lock(20), 0);
  EXPECT_EQ(LockedRecords(), (std::vector<int32_t>{5, 7, 20}));
  EXPECT_EQ(EngineDo([] {
              EXPECT_EQ(ISREGRECLOCK("T.DB", 5), 1);
              EXPECT_EQ(ISREGRECLOCK("T.DB", 6), 0);
              EXPECT_EQ(ISOURRECLOCK("T.DB", 20), 2);
              EXPECT_EQ(ISOURRECLOCK("T.DB", 5), 0);  // not ours
              EXPECT_EQ(REGFINDLOCK("T.DB", 1, 0, 1), 7);
              EXPECT_EQ(REGFINDLOCK("T.DB", 3, 0, 1), 0);
              // An insertion at record 7 moves the locks behind it, whoever holds them.
              SKEWRECLOCK("T.DB", 6, 1);
            }),
            0);
  EXPECT_EQ(LockedRecords(), (std::vector<int32_t>{5, 8, 21}));
  EXPECT_EQ(EngineDo([] { SKEWRECLOCK("T.DB", 8, -1); }), 0);
  EXPECT_EQ(LockedRecords(), (std::vector<int32_t>{5, 8, 20}));
  // Exclusive work on the table is refused while records are locked.
  EXPECT_EQ(other.call("regf", "T.DB", 3).code, KLERR_FILE_BUSY);
  EXPECT_EQ(EngineDo([] {
              EXPECT_EQ(REGFINDLOCK("T.DB", 1, 1, 1), 8);  // found and removed
              DEREGRECLOCK("T.DB", 20);
            }),
            0);
  EXPECT_EQ(LockedRecords(), (std::vector<int32_t>{5}));
  EXPECT_EQ(EngineDo([] { DEREGRECLOCK("T.DB", 99); }), kIntNoRecordLock);
  KLEXIT();
  ResetEngineState();
  // The holder dies: its lock no longer blocks anyone.
  other.kill();
  const TABLEHANDLE h2 = StartAndOpen();
  EXPECT_EQ(lock(5), 0);
  EXPECT_EQ(LockedRecords(), (std::vector<int32_t>{5}));
  EXPECT_EQ(EngineDo([] { DEREGRECLOCK("T.DB", 5); }), 0);
  EXPECT_EQ(KLTBLCLOSE(h2), 0);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_TRUE(FilesEndingWith(".LCK").empty());
  (void)h;
}

TEST_F(RecordLockTest, ATableOthersMayNotWriteRefusesRecordLocks) {
  Peer other;
  ASSERT_EQ(other.start(netDir(), "other"), 0);
  ASSERT_EQ(other.call("regf", "T.DB", 4).code, 0);  // mask 66h: no writing by others
  StartAndOpen();
  int16_t ok = 1;
  EXPECT_EQ(EngineDo([&] { ok = REGRECLOCK("T.DB", 1); }), 0);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(REGFINDCODE, KLERR_FILE_BUSY);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(other.call("exit").code, 0);
}

TEST_F(RecordLockTest, ImageAreaNumbersStayUniqueAfterTheCounterWraps) {
  const TABLEHANDLE h = StartAndOpen();  // area 1
  uint8_t area[IMAREA_SIZE];
  for (int i = 0; i < IMAREA_SIZE; ++i) area[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(EngineDo([&] {
              BEGLOCKSEQ("t");
              FORCELOCKOPEN("T.DB");
              // The counter at its top: the next numbers skip 0 and 1 (in use).
              LCKIMAGE()[LCK_AREACOUNTER] = 0xFF;
              LCKIMAGE()[LCK_AREACOUNTER + 1] = 0xFF;
              EXPECT_EQ(CRIMAREA("T.DB", area), 2);
              EXPECT_EQ(CRIMAREA("T.DB", area), 3);
              uint8_t back[IMAREA_SIZE] = {0};
              EXPECT_EQ(RDIMAREA("T.DB", 3, back), 0);
              EXPECT_EQ(std::memcmp(back, area, IMAREA_SIZE), 0);
              back[0] = 0xAA;
              EXPECT_EQ(WRIMAREA("T.DB", 2, back), 0);
              uint8_t nth[IMAREA_SIZE] = {0};
              EXPECT_EQ(RDNTHIMAREA("T.DB", 1, nth), 2);
              EXPECT_EQ(nth[0], 0xAA);
              uint8_t untouched[IMAREA_SIZE] = {7};
              EXPECT_EQ(RDNTHIMAREA("T.DB", 3, untouched), 0);
              EXPECT_EQ(untouched[0], 7);
              EXPECT_EQ(RMIMAREA("T.DB", 2), 0);
              EXPECT_EQ(RMIMAREA("T.DB", 3), 0);
              EXPECT_EQ(HASIMAREA("T.DB"), 1);
              EXPECT_EQ(ENDLOCKSEQ("t"), 0);
            }),
            0);
  EXPECT_EQ(EngineDo([&] { RDIMAREA("T.DB", 9, area); }), kIntNoImageArea);
  (void)h;
}

}  // namespace
}  // namespace kl::testing
