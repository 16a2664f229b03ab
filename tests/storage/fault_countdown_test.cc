// Countdown fault injection over the storage layer: the k-th file call of an
// operation fails, for k = 1, 2, ... until the operation runs through without
// meeting its fault. Each round may only succeed or report the injected
// failure; afterwards every file handle is given back and the table, read
// again from disk, must open and read back clean.
#include <cerrno>
#include <string>
#include <vector>

#include "engine/index/primary_index.h"
#include "tests/storage/storage_fixture.h"
#include "tests/support/fault_platform.h"

namespace kl::testing {
namespace {

class FaultCountdownTest : public StorageTest {
 protected:
  FaultCountdownTest() : StorageTest(16) {}

  // Forgets every descriptor and cursor without writing anything, so the next
  // round starts cold from what is on disk.
  void DropAll() {
    while (RCB *c = ISAMRCBCHAIN) {
      UNLINKCURRRCBCHAIN(c);
      c->indexRCB = nullptr;
      delete c;
    }
    while (RD *rd = ISAMRDCHAIN) RFREE1(rd);
    SWAPFREE();
    ASSERT_EQ(EngineDo([] { SWAPINIT(16); }), 0);
    KL_ERROR_CODE = HW_ERROR_CODE = INT_ERROR_CODE = 0;
    ISAM_STATE = 0;
  }

  // Runs work() as an engine call does, with device failures trapped by the
  // engine's handler, so a failed call reports its device error code.
  template <class F>
  int16_t Call(F &&work) {
    HWHANDLER = 1;
    OSSAVEHWHANDLER();
    const int16_t code = EngineDo(work);
    OSRESTOREHWHANDLER();
    HWHANDLER = 0;
    return code;
  }

  // Walks the table from its first record; returns the Qty values in chain
  // order, or the error that stopped the walk in *code.
  std::vector<int> ReadAll(const std::string &path, int16_t *code) {
    std::vector<int> qty;
    *code = EngineDo([&] {
      RD *rd = RFIND(path.c_str());
      if (!rd) KLERROR(REGFINDCODE);
      RCB *c = ROPEN(rd);
      DTOFIRST(c);
      while (const uint8_t *t = DPTNEXT(c)) qty.push_back(QtyOf(t));
      RCLOSE(c);
    });
    return qty;
  }
};

// A failing call reaches the storage layer as the mapped status of the error
// (raised), as a latched write failure (INT_ERROR_CODE), or, when the table
// file itself cannot be opened, as 120: all are the injected fault.
bool IsInjected(int16_t code, int err) {
  if (code == 120) return true;
  if (err == EIO) return code == 126;
  if (err == ENOSPC) return code == 41;
  return false;
}

// Saving a changed unkeyed table: one record changed in block 1, and enough
// records appended to fill block 2 and start block 3.
TEST_F(FaultCountdownTest, SaveOfAChangedTable) {
  const std::string path = dir.dosFile("TABLE.DB");
  constexpr int kOld = 60, kNew = 100, kChanged = 5;
  // Any file call failing as a failing disk would, and writes failing as on a
  // full disk.
  const struct {
    FaultPlatform::Op op;
    int err;
  } faults[] = {{FaultPlatform::Op::Any, EIO}, {FaultPlatform::Op::Write, ENOSPC}};
  for (const auto &fault : faults) {
    const int err = fault.err;
    bool fired = true;
    for (int k = 1; fired; ++k) {
      SCOPED_TRACE("errno " + std::to_string(err) + ", failing call " + std::to_string(k));
      ASSERT_LT(k, 400);
      DropAll();
      MakeNameQty(kOld);
      const int16_t handles = AVAILHANDLES;
      int16_t code = 0;
      {
        FaultPlatform fp;
        fp.failNth(fault.op, k, err);
        code = Call([&] {
          RD *rd = RFIND(path.c_str());
          if (!rd) KLERROR(REGFINDCODE);
          RCB *c = ROPEN(rd);
          DTOFIRST(c);
          DPT(c, kChanged);
          uint8_t *t = DPTNEXT(c);
          const Bytes v = Short(-kChanged);
          SETFIELD(t, v.data(), rd, 2);
          DIRTY(c);
          TOLAST(c);
          for (int i = kOld + 1; i <= kNew; i++) PUTNEXT(c, NameQty(i).data());
          RCLOSE(c);
          RSAVE(rd);
        });
        if (code == 0) code = INT_ERROR_CODE;
        fired = fp.calls(fault.op) >= k;
      }
      if (fired) {
        EXPECT_TRUE(code == 0 || IsInjected(code, err)) << "code " << code;
      } else {
        EXPECT_EQ(code, 0);
      }
      DropAll();
      EXPECT_EQ(AVAILHANDLES, handles);

      // Back from disk: the old table, the new one, or the new blocks that
      // made it before the fault on the old header; never damage.
      int16_t readCode = 0;
      const std::vector<int> qty = ReadAll(path, &readCode);
      ASSERT_EQ(readCode, 0);
      ASSERT_GE(qty.size(), static_cast<size_t>(kOld));
      ASSERT_LE(qty.size(), static_cast<size_t>(kNew));
      for (size_t i = 0; i < qty.size(); i++) {
        const int rec = static_cast<int>(i) + 1;
        if (rec == kChanged) {
          EXPECT_TRUE(qty[i] == rec || qty[i] == -rec) << "record " << rec;
        } else {
          EXPECT_EQ(qty[i], rec) << "record " << rec;
        }
      }
      if (!fired) {
        EXPECT_EQ(qty.size(), static_cast<size_t>(kNew));
      }
    }
  }
}

// Opening a keyed table (table and primary index) and reading every record,
// in chain order and through the index by record number.
TEST_F(FaultCountdownTest, OpenAndReadAKeyedTable) {
  const std::string path = dir.dosFile("KEYED.DB");
  constexpr int kRecs = 150;
  std::vector<Bytes> recs;
  for (int i = kRecs; i >= 1; i--) recs.push_back(NameQty(i));
  MakeOptions opt;
  opt.indexBlockKB = 1;
  ASSERT_EQ(MakeTable(path, NameQtyFields(), 1, recs, opt), 0);
  const std::string table = ReadFileBytes(DosToHost(path));
  const std::string index = ReadFileBytes(DosToHost(dir.hostFile("KEYED.KL")));

  bool fired = true;
  for (int k = 1; fired; ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k));
    ASSERT_LT(k, 400);
    DropAll();
    const int16_t handles = AVAILHANDLES;
    int16_t code = 0;
    std::vector<int> qty;
    int found = 0;
    {
      FaultPlatform fp;
      fp.failNth(FaultPlatform::Op::Any, k, EIO);
      code = Call([&] {
        RD *rd = RFIND(path.c_str());
        if (!rd) KLERROR(REGFINDCODE);
        RCB *c = ROPEN(rd);
        DTOFIRST(c);
        while (const uint8_t *t = DPTNEXT(c)) qty.push_back(QtyOf(t));
        for (int n : {kRecs, 1, 77}) {
          XDPT(c, n);
          if (const uint8_t *t = PTNEXT(c); t && QtyOf(t) == n) ++found;
        }
        RCLOSE(c);
      });
      fired = fp.calls(FaultPlatform::Op::Any) >= k;
    }
    if (code == 0) {
      ASSERT_EQ(qty.size(), static_cast<size_t>(kRecs));
      for (int i = 0; i < kRecs; i++) EXPECT_EQ(qty[i], i + 1);
      EXPECT_EQ(found, 3);
    } else {
      // 7: the index header could not be read; every other failure is the
      // general failure itself.
      EXPECT_TRUE(IsInjected(code, EIO) || code == 7) << "code " << code;
      EXPECT_TRUE(fired);
    }
    DropAll();
    EXPECT_EQ(AVAILHANDLES, handles);
    // Reading writes nothing.
    EXPECT_EQ(ReadFileBytes(DosToHost(path)), table);
    EXPECT_EQ(ReadFileBytes(DosToHost(dir.hostFile("KEYED.KL"))), index);
    int16_t readCode = 0;
    EXPECT_EQ(ReadAll(path, &readCode).size(), static_cast<size_t>(kRecs));
    EXPECT_EQ(readCode, 0);
  }
}

}  // namespace
}  // namespace kl::testing
