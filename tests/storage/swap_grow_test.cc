// Growing the swap buffer between operations: every slot keeps its number,
// memory, block, pins and state (so cursors stay on their blocks), the new
// slots join the ring free, multi-KB runs keep to their groups of four, and a
// growth that cannot get its memory leaves the buffer as it was.
#include <algorithm>
#include <cerrno>

#include "engine/core/error_codes.h"
#include "tests/storage/storage_fixture.h"
#include "tests/support/fault_platform.h"

namespace kl::testing {
namespace {

// 400-byte records: ten to a 4-KB block.
std::vector<Field> WideFields() {
  return {{"Id", TypeShort()}, {"Pad", TypeAlpha(255)}, {"Pad2", TypeAlpha(143)}};
}

class SwapGrowTest : public StorageTest {
 protected:
  SwapGrowTest() : StorageTest(8) {}

  RD *MakeWide(int blocks) {
    std::vector<Bytes> recs;
    for (int i = 1; i <= 10 * blocks; i++)
      recs.push_back(Rec({Short(static_cast<int16_t>(i)), Alpha("x", 255), Alpha("y", 143)}));
    MakeOptions opt;
    opt.blockKB = 4;
    const std::string path = dir.dosFile("WIDE.DB");
    EXPECT_EQ(MakeTable(path, WideFields(), 0, recs, opt), 0);
    return Find(path);
  }

  static void ExpectRunsWellPlaced() {
    for (uint16_t s = 0; s < NUMSLOTS; s = static_cast<uint16_t>(s + BSIZE[s])) {
      ASSERT_GE(BSIZE[s], 1);
      EXPECT_LE(s + BSIZE[s], NUMSLOTS);
      if (BSIZE[s] > 1) {
        EXPECT_LE(s % 4 + BSIZE[s], 4) << "run at " << s;
        // A block lies in one piece of memory.
        for (uint16_t j = 1; j < BSIZE[s]; ++j) EXPECT_EQ(SWAPBUF[s + j], SWAPBUF[s] + 1024 * j);
      }
    }
  }
};

TEST_F(SwapGrowTest, PinnedBlocksAndCursorsStayWhereTheyAre) {
  RD *rd = MakeWide(12);
  ASSERT_NE(rd, nullptr);
  // 8 slots: room for two 4-KB blocks, both pinned.
  RCB *a = nullptr, *b = nullptr;
  ASSERT_EQ(EngineDo([&] {
              a = ROPEN(rd);
              b = ROPEN(rd);
              GETBLK1(a, 1);
              GETBLOCK(b, 2, 1);
              RLOCK(b);
            }),
            0);
  const int16_t slotA = a->slot, slotB = b->slot;
  uint8_t *const bufA = a->blockBuf;
  uint8_t *const endB = b->curTup;
  const uint8_t stateB = BSTAT[slotB];
  ASSERT_EQ(EngineDo([] { GrowSwapBuffer(37); }), 0);  // rounded up to whole groups
  EXPECT_EQ(NUMSLOTS, 40);
  EXPECT_EQ(a->slot, slotA);
  EXPECT_EQ(a->blockBuf, bufA);
  EXPECT_EQ(SWAPBUF[slotA], bufA);
  EXPECT_EQ(BRD[slotA], rd);
  EXPECT_EQ(BNUM[slotA], 1);
  EXPECT_EQ(BUSECOUNT[slotA], 1);
  EXPECT_EQ(BUSECOUNT[slotB], 2);
  EXPECT_EQ(BSTAT[slotB], stateB);
  EXPECT_EQ(b->curTup, endB);
  for (uint16_t s = 8; s < NUMSLOTS; ++s) {
    EXPECT_EQ(BRD[s], nullptr);
    EXPECT_EQ(BSIZE[s], 1);
    EXPECT_EQ(BUSECOUNT[s], 0);
  }
  // The cursors read on from where they stood; the new slots take blocks
  // while the old ones stay pinned.
  std::vector<RCB *> more;
  ASSERT_EQ(EngineDo([&] {
              EXPECT_EQ(SHDECODE(PTNEXT(a)), 1);
              EXPECT_EQ(SHDECODE(PTPREV(b)), 20);
              for (uint16_t blk = 3; blk <= 10; ++blk) {
                more.push_back(ROPEN(rd));
                GETBLK1(more.back(), blk);
                EXPECT_EQ(SHDECODE(more.back()->firstTup), 10 * (blk - 1) + 1);
              }
            }),
            0);
  ExpectRunsWellPlaced();
  EngineDo([&] {
    RUNLOCK(b);
    for (RCB *c : more) RCLOSE(c);
    RCLOSE(a);
    RCLOSE(b);
  });
}

// A buffer whose size is not a multiple of 4 has its last group's memory
// whole, so a 4-KB block fits there once the group belongs to the ring.
TEST_F(SwapGrowTest, ALastPartGroupBecomesWhole) {
  SWAPFREE();
  ASSERT_EQ(EngineDo([] { SWAPINIT(10); }), 0);
  RD *rd = MakeWide(4);
  ASSERT_NE(rd, nullptr);
  ASSERT_EQ(EngineDo([] { GrowSwapBuffer(12); }), 0);
  std::vector<RCB *> held;
  ASSERT_EQ(EngineDo([&] {
              for (uint16_t blk = 1; blk <= 3; ++blk) {
                held.push_back(ROPEN(rd));
                GETBLK1(held.back(), blk);
              }
            }),
            0);
  std::vector<int> slots;
  for (RCB *c : held) slots.push_back(c->slot);
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<int>{0, 4, 8}));
  ExpectRunsWellPlaced();
  EngineDo([&] {
    for (RCB *c : held) RCLOSE(c);
  });
}

TEST_F(SwapGrowTest, AGrowthWithoutMemoryChangesNothing) {
  uint8_t **const buf = SWAPBUF;
  uint8_t *const slot0 = SWAPBUF[0];
  {
    FaultPlatform fp;
    fp.setFreeMemory(16 * 1024);
    EXPECT_EQ(EngineDo([] { GrowSwapBuffer(64); }), KLERR_NO_MEMORY);
  }
  // Growing to 80 slots allocates six slot arrays, then pieces of 32, 32
  // and 8 slots: one of the arrays, or a piece after another, is refused.
  for (int nth : {3, 8}) {
    FaultPlatform fp;
    fp.failNth(FaultPlatform::Op::Alloc, nth, ENOMEM);
    EXPECT_EQ(EngineDo([] { GrowSwapBuffer(80); }), KLERR_NO_MEMORY) << nth;
  }
  EXPECT_EQ(EngineDo([] { GrowSwapBuffer(kMaxSwapSlots + 4u); }), KLERR_NO_MEMORY);
  EXPECT_EQ(NUMSLOTS, 8);
  EXPECT_EQ(SWAPBUF, buf);
  EXPECT_EQ(SWAPBUF[0], slot0);
  ASSERT_EQ(EngineDo([] { GrowSwapBuffer(kMaxSwapSlots); }), 0);
  EXPECT_EQ(NUMSLOTS, kMaxSwapSlots);
  EXPECT_EQ(SWAPBUF[0], slot0);
}

}  // namespace
}  // namespace kl::testing
