// The block swap buffer: placement of multi-KB runs, pins, replacement,
// write-back order, dropping unsaved changes, the failed-write latch and
// block allocation limits.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>

#include "tests/storage/storage_fixture.h"

namespace kl::testing {
namespace {

// A table of 400-byte records: 10 to a 4-KB block when forced to 4 KB.
std::vector<Field> WideFields() { return {{"Id", TypeShort()}, {"Pad", TypeAlpha(255)}, {"Pad2", TypeAlpha(143)}}; }
Bytes Wide(int i) { return Rec({Short(static_cast<int16_t>(i)), Alpha("x", 255), Alpha("y", 143)}); }

class SwapBufferTest : public StorageTest {
 protected:
  SwapBufferTest() : StorageTest(8) {}

  std::string MakeWide(int n, uint8_t blockKB) {
    std::vector<Bytes> recs;
    for (int i = 1; i <= n; i++) recs.push_back(Wide(i));
    MakeOptions opt;
    opt.blockKB = blockKB;
    std::string path = dir.dosFile("WIDE.DB");
    EXPECT_EQ(MakeTable(path, WideFields(), 0, recs, opt), 0);
    return path;
  }

  // Every run satisfies the placement rule and lies inside the ring.
  void ExpectRunsWellPlaced() {
    for (uint16_t s = 0; s < NUMSLOTS; s = static_cast<uint16_t>(s + BSIZE[s])) {
      ASSERT_GE(BSIZE[s], 1);
      EXPECT_LE(s + BSIZE[s], NUMSLOTS);
      if (BSIZE[s] > 1) {
        EXPECT_LE(s % 4 + BSIZE[s], 4) << "run at " << s;
      }
    }
  }
};

TEST_F(SwapBufferTest, FourKilobyteBlocksUseSlotsZeroAndFourOnly) {
  std::string path = MakeWide(30, 4);  // three 4-KB blocks
  RD *rd = Find(path);
  ASSERT_NE(rd, nullptr);
  RCB *a = nullptr, *b = nullptr, *shared = nullptr, *third = nullptr;
  ASSERT_EQ(EngineDo([&] {
              a = ROPEN(rd);
              b = ROPEN(rd);
              shared = ROPEN(rd);
              GETBLK1(a, 1);
              GETBLK1(b, 2);
              GETBLK1(shared, 2);
            }),
            0);
  std::vector<int> slots{a->slot, b->slot};
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<int>{0, 4}));
  EXPECT_EQ(shared->slot, b->slot);
  EXPECT_EQ(BUSECOUNT[b->slot], 2);
  EXPECT_EQ(SHDECODE(b->firstTup), 11);

  // Both runs pinned: a third block has nowhere to go.
  EXPECT_EQ(EngineDo([&] {
              third = ROPEN(rd);
              GETBLK1(third, 3);
            }),
            129);
  EXPECT_EQ(ISAM_STATE, 2);
  ISAM_STATE = 0;
  HW_ERROR_CODE = 0;
  // Once one cursor lets go, the block takes its run.
  ASSERT_EQ(EngineDo([&] {
              RCLOSE(a);
              GETBLK1(third, 3);
            }),
            0);
  EXPECT_EQ(SHDECODE(third->firstTup), 21);
  EngineDo([&] {
    RCLOSE(b);
    RCLOSE(shared);
    RCLOSE(third);
  });
}

// Reading a file of many more blocks than slots, for every block size:
// every record arrives in order and every run keeps to its group of four.
TEST_F(SwapBufferTest, ManyBlocksThroughASmallBuffer) {
  for (uint8_t kb = 1; kb <= 4; kb++) {
    SCOPED_TRACE(int(kb));
    const int perBlock = (kb * 1024 - 6) / 400;
    const int n = perBlock * 20 + 1;
    std::string path = MakeWide(n, kb);
    RD *rd = Find(path);
    ASSERT_NE(rd, nullptr);
    EXPECT_EQ(rd->usedBlocks, 21);
    RCB *c = nullptr, *pin = nullptr;
    int seen = 0;
    ASSERT_EQ(EngineDo([&] {
                // A pinned block must survive the whole scan. (With 3- and
                // 4-KB blocks, 8 slots have room for one pinned block besides
                // the scanning cursor's own.)
                pin = ROPEN(rd);
                if (kb <= 2) GETBLK1(pin, 1);
                c = ROPEN(rd);
                DTOFIRST(c);
                while (uint8_t *t = DPTNEXT(c)) {
                  ASSERT_EQ(SHDECODE(t), ++seen);
                  ExpectRunsWellPlaced();
                }
              }),
              0);
    EXPECT_EQ(seen, n);
    if (kb <= 2) {
      EXPECT_EQ(SHDECODE(pin->firstTup), 1);
      EXPECT_EQ(BNUM[pin->slot], 1);
    }
    EngineDo([&] {
      RCLOSE(c);
      RCLOSE(pin);
      RFORGET(rd);
    });
  }
}

TEST_F(SwapBufferTest, ThreeKilobyteBlocksStartAtZeroOrOneModFour) {
  std::string path = MakeWide(7 * 12, 3);
  RD *rd = Find(path);
  ASSERT_NE(rd, nullptr);
  std::vector<RCB *> cursors;
  int16_t code = EngineDo([&] {
    for (uint16_t b = 1; b <= 12; b++) {
      RCB *c = ROPEN(rd);
      GETBLK1(c, b);
      EXPECT_LE(c->slot % 4, 1) << "block " << b;
      RCLOSE(c);
    }
  });
  EXPECT_EQ(code, 0);
}

// New blocks are written in block order: writing block 10 first writes every
// block between lastWritten and it.
TEST_F(SwapBufferTest, WriteBackNeverLeavesHoles) {
  std::string path = dir.dosFile("ORDER.DB");
  const char *names[] = {path.c_str(), "Name", "Qty"};
  const uint16_t types[] = {TypeAlpha(20), TypeShort()};
  RD *rd = nullptr;
  RCB *c = nullptr;
  // 32 slots would hold everything; this fixture has 8, so use a second
  // buffer size for the test.
  SWAPFREE();
  ASSERT_EQ(EngineDo([&] {
              SWAPINIT(32);
              rd = RCREATE(kFileUnkeyed, names, 2, types, 0);
              c = ROPEN(rd);
              for (int i = 1; i <= 46 * 10; i++) PUTNEXT(c, NameQty(i).data());
            }),
            0);
  ASSERT_EQ(rd->fileBlocks, 10);
  EXPECT_EQ(rd->lastWritten, 0);
  ASSERT_EQ(EngineDo([&] { PUTBLOCK(SWAPPEDIN(rd, 7)); }), 0);
  EXPECT_EQ(rd->lastWritten, 7);
  for (uint16_t b = 1; b <= 10; b++)
    EXPECT_EQ(BSTAT[SWAPPEDIN(rd, b)] != 0, b > 7) << "block " << b;
  ASSERT_EQ(EngineDo([&] { PUTBLOCK(SWAPPEDIN(rd, 10)); }), 0);
  EXPECT_EQ(rd->lastWritten, 10);
  for (uint16_t b = 1; b <= 10; b++) EXPECT_EQ(BSTAT[SWAPPEDIN(rd, b)], 0) << "block " << b;
  EXPECT_EQ(ReadFileBytes(DosToHost(path)).size(), 192u + 10 * 1024u);

  // A block in the gap that is not in the buffer cannot be written first.
  ASSERT_EQ(EngineDo([&] {
              for (int i = 0; i < 46 * 3; i++) PUTNEXT(c, NameQty(i).data());
            }),
            0);
  ASSERT_EQ(rd->fileBlocks, 13);
  int16_t s11 = SWAPPEDIN(rd, 11);
  ASSERT_GE(s11, 0);
  BRD[s11] = nullptr;
  BNUM[s11] = 0;
  BSTAT[s11] = 0;
  EXPECT_EQ(EngineDo([&] { PUTBLOCK(SWAPPEDIN(rd, 13)); }), 203);
  ISAM_STATE = 0;
  HW_ERROR_CODE = 0;
  EngineDo([&] { RCLOSE(c); });
}

TEST_F(SwapBufferTest, FlushDropsUnsavedChanges) {
  std::string path = MakeNameQty(10);
  const std::string before = ReadFileBytes(DosToHost(path));
  RD *rd = Find(path);
  ASSERT_NE(rd, nullptr);
  RCB *c = nullptr;
  ASSERT_EQ(EngineDo([&] {
              c = ROPEN(rd);
              DTOFIRST(c);
              uint8_t *t = DPTNEXT(c);
              t[0] = 'Z';
              DIRTY(c);
              RFLUSH(rd);
            }),
            0);
  EXPECT_EQ(c->flushed, 1);
  EXPECT_EQ(c->blockBuf, nullptr);
  EXPECT_EQ(SWAPPEDIN(rd, 1), -1);
  ASSERT_EQ(EngineDo([&] { RSAVE(rd); }), 0);
  EXPECT_EQ(ReadFileBytes(DosToHost(path)).substr(192), before.substr(192));
  // The cursor comes back after repositioning and sees the old record.
  ASSERT_EQ(EngineDo([&] { DTOFIRST(c); }), 0);
  EXPECT_EQ(c->firstTup[0], 'r');
  EngineDo([&] { RCLOSE(c); });
}

// A failed block write latches: the file's writeError and INT_ERROR_CODE are
// set, nothing is raised, and no later save writes blocks or header.
TEST_F(SwapBufferTest, FailedWriteLatches) {
  std::string path = MakeNameQty(10);
  const std::string before = ReadFileBytes(DosToHost(path));
  RD *rd = Find(path);
  ASSERT_NE(rd, nullptr);
  RCB *c = nullptr;
  ASSERT_EQ(EngineDo([&] {
              c = ROPEN(rd);
              DTOFIRST(c);
              DPTNEXT(c)[0] = 'Z';
              DIRTY(c);
            }),
            0);
  // A file-size limit below the block's offset makes the write fail the
  // way a full or failing disk does.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int16_t code = EngineDo([&] { PUTBLOCK(c->slot); });
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(rd->writeError, 41);
  EXPECT_EQ(INT_ERROR_CODE, 41);
  EXPECT_NE(BSTAT[c->slot] & kSlotDirty, 0);
  ASSERT_EQ(EngineDo([&] { CLOSEFILE(rd); }), 0);
  INT_ERROR_CODE = 0;
  ASSERT_EQ(EngineDo([&] { RSAVENOCLOSE(rd); }), 0);
  EXPECT_EQ(ReadFileBytes(DosToHost(path)), before);
  EXPECT_EQ(rd->fileHandle, 0);
  EngineDo([&] { RCLOSE(c); });
}

TEST_F(SwapBufferTest, BlockNumbersRunOutAt65535) {
  std::string path = MakeNameQty(46);  // one full block
  RD *rd = Find(path);
  ASSERT_NE(rd, nullptr);
  RCB *c = nullptr;
  ASSERT_EQ(EngineDo([&] {
              c = ROPEN(rd);
              TOLAST(c);
            }),
            0);
  rd->fileBlocks = 65535;
  EXPECT_EQ(EngineDo([&] { PUTNEXT(c, NameQty(47).data()); }), 128);
  EXPECT_EQ(rd->fileBlocks, 65535);
  EXPECT_EQ(rd->usedBlocks, 1);
  EXPECT_EQ(rd->numRecs, 46);
  rd->fileBlocks = 1;
  EngineDo([&] { RCLOSE(c); });
}

TEST_F(SwapBufferTest, ReleasedBlocksAreReusedFirst) {
  std::string path = MakeNameQty(100);  // blocks 1, 2, 3
  RD *rd = Find(path);
  ASSERT_NE(rd, nullptr);
  RCB *c = nullptr;
  ASSERT_EQ(EngineDo([&] {
              c = ROPEN(rd);
              GETBLK1(c, 2);
              while (NUMTUPS(c) > 0) {
                PTNEXT(c);
                DELTUPLE(c);
              }
              DELBLOCK(c);
            }),
            0);
  EXPECT_EQ(rd->usedBlocks, 2);
  EXPECT_EQ(rd->freeBlock, 2);
  EXPECT_EQ(rd->numRecs, 54);
  EXPECT_EQ(BLOCKNUM(c), 1);  // after the last record of the previous block
  EXPECT_EQ(c->curTup, c->lastTup + 22);
  // The chain now runs 1 -> 3; the next new block is 2 again, not 4.
  ASSERT_EQ(EngineDo([&] {
              TOLAST(c);
              for (int i = 0; i < 46; i++) PUTNEXT(c, NameQty(500 + i).data());
            }),
            0);
  EXPECT_EQ(rd->lastBlock, 2);
  EXPECT_EQ(rd->fileBlocks, 3);
  EXPECT_EQ(rd->freeBlock, 0);
  int n = 0;
  ASSERT_EQ(EngineDo([&] {
              DTOFIRST(c);
              while (DPTNEXT(c)) n++;
            }),
            0);
  EXPECT_EQ(n, 100);
  EXPECT_EQ(c->recNo, 101);

  // The only block of a chain is never released.
  std::string one = MakeNameQty(0, {}, "ONE.DB");
  RD *rd1 = Find(one);
  RCB *c1 = nullptr;
  ASSERT_EQ(EngineDo([&] {
              c1 = ROPEN(rd1);
              TOFIRST(c1);
              DELBLOCK(c1);
            }),
            0);
  EXPECT_EQ(rd1->usedBlocks, 1);
  EXPECT_EQ(rd1->freeBlock, 0);
  EngineDo([&] {
    RCLOSE(c);
    RCLOSE(c1);
  });
}

// A free list whose next link is damaged is reported before the chain, the
// block counts or the cursor's block change.
TEST_F(SwapBufferTest, ADamagedFreeListChangesNothing) {
  std::string path = MakeNameQty(100);  // blocks 1, 2, 3
  RD *rd = Find(path);
  ASSERT_NE(rd, nullptr);
  RCB *c = nullptr;
  ASSERT_EQ(EngineDo([&] {
              c = ROPEN(rd);
              GETBLK1(c, 2);
              while (NUMTUPS(c) > 0) {
                PTNEXT(c);
                DELTUPLE(c);
              }
              DELBLOCK(c);  // block 2 is free, the chain runs 1 -> 3
              GETBLK1(c, 2);
              SetBlockNext(c->blockBuf, 9);  // past the file's 3 blocks
              GETBLK1(c, 1);
            }),
            0);
  ASSERT_EQ(rd->freeBlock, 2);
  const uint16_t used = rd->usedBlocks, last = rd->lastBlock;
  EXPECT_EQ(EngineDo([&] { NEWBLOCK(c); }), KLERR_TABLE_CORRUPT);
  EXPECT_EQ(rd->usedBlocks, used);
  EXPECT_EQ(rd->lastBlock, last);
  EXPECT_EQ(rd->freeBlock, 2);
  ASSERT_EQ(EngineDo([&] { GETBLK1(c, 1); }), 0);
  EXPECT_EQ(BlockNext(c->blockBuf), 3);
  EngineDo([&] { RCLOSE(c); });
}

TEST_F(SwapBufferTest, FirstSaveCreatesTheFile) {
  std::string path = dir.dosFile("FRESH.DB");
  const char *names[] = {path.c_str(), "Name", "Qty"};
  const uint16_t types[] = {TypeAlpha(20), TypeShort()};
  RD *rd = nullptr;
  ASSERT_EQ(EngineDo([&] {
              rd = RCREATE(kFileUnkeyed, names, 2, types, 0);
              RCB *c = ROPEN(rd);
              RCLOSE(c);
            }),
            0);
  EXPECT_EQ(rd->usedBlocks, 1);
  EXPECT_EQ(rd->fileBlocks, 1);
  EXPECT_FALSE(FileExists(DosToHost(path)));
  ASSERT_EQ(EngineDo([&] { RSAVE(rd); }), 0);
  std::string bytes = ReadFileBytes(DosToHost(path));
  ASSERT_EQ(bytes.size(), 192u + 1024u);
  EXPECT_EQ(Le16(bytes, 0x3A), 1);  // lastWritten
  EXPECT_EQ(static_cast<int16_t>(Le16(bytes, 192 + 4)), -22);  // empty block
  EXPECT_EQ(rd->blocksDirty, 0);
  EXPECT_EQ(rd->hdrDirty, 0);
}

}  // namespace
}  // namespace kl::testing
