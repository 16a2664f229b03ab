// Table lock lists through the internal routines (the exported API has no
// lock call yet), on a private table (net type 1) and a shared one.
#include "engine/api/handles.h"
#include "engine/core/dispatch.h"
#include "engine/core/errors.h"
#include "engine/net/lock_file.h"
#include "engine/net/lock_lists.h"
#include "engine/storage/cursor.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

class LockListTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    Make("T", 30);
  }
  TABLEHANDLE Start(int16_t netType, int16_t maxLocks) {
    EXPECT_EQ(KLSETDEFAULTS(0, 0, 0, maxLocks, 0, nullptr), 0);
    EXPECT_EQ(KLNETINIT(netDir().c_str(), netType, "me"), 0);
    std::string n = "T";
    TABLEHANDLE h = 0;
    EXPECT_EQ(KLTBLOPEN(n.data(), &h, 0, 0), 0);
    return h;
  }
  // Locks record n of table h: the lock handle, or -code.
  static int16_t LockAt(TABLEHANDLE h, int32_t n) {
    if (int16_t c = KLRECGOTO(h, n)) return static_cast<int16_t>(-c);
    int16_t lock = 0, ok = 0;
    const int16_t raised = EngineDo([&] {
      ASSERT_TRUE(ISVALIDHANDLE(h));
      ok = ADDLCK(&lock);
    });
    if (raised != 0) return static_cast<int16_t>(-raised);
    return ok ? lock : static_cast<int16_t>(-KL_ERROR_CODE);
  }
  static int32_t Do(TABLEHANDLE h, int16_t (*f)(int16_t), int16_t arg) {
    int32_t out = 0;
    const int16_t raised = EngineDo([&] {
      ASSERT_TRUE(ISVALIDHANDLE(h));
      out = f(arg);
      if (out == 0 && KL_ERROR_CODE != 0) out = -KL_ERROR_CODE;
    });
    return raised != 0 ? -raised : out;
  }
  std::vector<int32_t> LockedInFile() const {
    std::vector<int32_t> out;
    const LockFile f = ReadLock("T.LCK");
    size_t pos = 94;
    for (const LockEntry &e : f.entries) {
      if (e.type == 1) out.push_back(Get16(f.bytes, pos + 22));
      pos += e.size;
    }
    return out;
  }
};

TEST_F(LockListTest, APrivateTableKeepsRecordNumbers) {
  const TABLEHANDLE h = Start(1, 2);
  const int16_t a = LockAt(h, 5);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(LockAt(h, 5), -KLERR_RECORD_LOCKED);  // tested on the restored cursor
  const int16_t b = LockAt(h, 9);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(LockAt(h, 12), -KLERR_TOO_MANY_LOCKS);
  EXPECT_TRUE(FilesEndingWith(".LCK").empty());  // nothing in any file
  EXPECT_EQ(EngineDo([&] {
              ASSERT_TRUE(ISVALIDHANDLE(h));
              SIMLCKTBLRECADJ(6, true);  // an insertion after record 6
              EXPECT_EQ(SIMLCKTBLOURLCK(5), a);
              EXPECT_EQ(SIMLCKTBLOURLCK(10), b);
              SIMLCKTBLRECADJ(5, false);  // the deletion of record 5
              EXPECT_EQ(SIMLCKTBLOURLCK(5), a);
              EXPECT_EQ(SIMLCKTBLOURLCK(9), b);
            }),
            0);
  EXPECT_EQ(Do(h, &GOTOLCK, b), 1);
  EXPECT_EQ(Do(h, &DELLCK, a), 1);
  EXPECT_EQ(Do(h, &DELLCK, a), -KLERR_INVALID_LOCK_HANDLE);
  EXPECT_EQ(Do(h, &GOTOLCK, 7), -KLERR_INVALID_LOCK_HANDLE);
  EXPECT_EQ(KLTBLCLOSE(h), 0);
  EXPECT_EQ(KLEXIT(), 0);
}

TEST_F(LockListTest, ASharedTableKeepsOrdinalsOfTheLockFilesEntries) {
  const TABLEHANDLE h = Start(37, 3);
  const int16_t a = LockAt(h, 5), b = LockAt(h, 9), c = LockAt(h, 12);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(LockAt(h, 20), -KLERR_TOO_MANY_LOCKS);
  EXPECT_EQ(LockedInFile(), (std::vector<int32_t>{5, 9, 12}));
  // Releasing the middle lock moves the later ordinal down.
  EXPECT_EQ(Do(h, &DELLCK, b), 1);
  EXPECT_EQ(LockedInFile(), (std::vector<int32_t>{5, 12}));
  EXPECT_EQ(LockAt(h, 12), -KLERR_RECORD_LOCKED);  // held already: the list stays
  EXPECT_EQ(LockedInFile(), (std::vector<int32_t>{5, 12}));
  EXPECT_EQ(Do(h, &GETLCKHNDL, 2), c);
  EXPECT_EQ(Do(h, &GETLCKHNDL, 1), a);
  ASSERT_EQ(KLRECGOTO(h, 1), 0);
  EXPECT_EQ(Do(h, &GOTOLCK, c), 1);
  int32_t at = 0;
  EXPECT_EQ(EngineDo([&] {
              ASSERT_TRUE(ISVALIDHANDLE(h));
              at = CURRRCB->recNo;
              // An ordinal this session has no lock for: the cursor stays.
              SEQNUM = 9;
              EXPECT_EQ(STUB_AREAOP(&NETGOTOLOCK, nullptr), 0);
              EXPECT_EQ(KL_ERROR_CODE, KLERR_INVALID_LOCK_HANDLE);
              EXPECT_EQ(CURRRCB->recNo, at);
            }),
            0);
  EXPECT_EQ(at, 12);
  // The last handle's close releases every lock still in the list.
  EXPECT_EQ(KLTBLCLOSE(h), 0);
  EXPECT_TRUE(FilesEndingWith(".LCK").empty());
  EXPECT_EQ(KLEXIT(), 0);
}

}  // namespace
}  // namespace kl::testing
