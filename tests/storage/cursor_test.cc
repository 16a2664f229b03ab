// Cursors: ends of the file, stepping across blocks, moving by record
// number, changing the current block and the saved position.
#include "tests/storage/storage_fixture.h"

namespace kl::testing {
namespace {

class CursorTest : public StorageTest {
 protected:
  // Opens a cursor on a NameQty table of n records (46 to a block).
  RCB *Open(int n) {
    rd_ = Find(MakeNameQty(n));
    RCB *c = nullptr;
    EXPECT_NE(rd_, nullptr);
    EXPECT_EQ(EngineDo([&] { c = ROPEN(rd_); }), 0);
    return c;
  }
  void TearDown() override {
    while (ISAMRCBCHAIN) EngineDo([&] { RCLOSE(ISAMRCBCHAIN); });
    StorageTest::TearDown();
  }
  RD *rd_ = nullptr;
};

TEST_F(CursorTest, EmptyTable) {
  RCB *c = Open(0);
  EXPECT_EQ(rd_->usedBlocks, 1);
  int32_t last = 0;
  ASSERT_EQ(EngineDo([&] {
              TOFIRST(c);
              EXPECT_EQ(PTNEXT(c), nullptr);
              EXPECT_EQ(PTPREV(c), nullptr);
              DTOFIRST(c);
              EXPECT_EQ(c->recNo, 1);
              last = DTOLAST(c);
            }),
            0);
  EXPECT_EQ(last, 1);
  EXPECT_EQ(NUMTUPS(c), 0);
}

TEST_F(CursorTest, StepsAcrossBlocksInBothDirections) {
  RCB *c = Open(100);
  int forward = 0, backward = 100;
  ASSERT_EQ(EngineDo([&] {
              DTOFIRST(c);
              while (uint8_t *t = DPTNEXT(c)) ASSERT_EQ(QtyOf(t), ++forward);
              EXPECT_EQ(c->recNo, 101);
              // At the end the cursor stays put; a step back delivers the last.
              uint8_t *cur = c->curTup;
              EXPECT_EQ(PTNEXT(c), nullptr);
              EXPECT_EQ(c->curTup, cur);
              while (uint8_t *t = DPTPREV(c)) ASSERT_EQ(QtyOf(t), backward--);
              EXPECT_EQ(c->recNo, 1);
            }),
            0);
  EXPECT_EQ(forward, 100);
  EXPECT_EQ(backward, 0);
  EXPECT_EQ(BLOCKNUM(c), 1);
}

TEST_F(CursorTest, MovesByRecordNumber) {
  RCB *c = Open(100);
  ASSERT_EQ(EngineDo([&] {
              DTOFIRST(c);
              // Record 47 is the first of block 2; DPT stops after the last
              // tuple of block 1, and the next step crosses over.
              EXPECT_EQ(DPT(c, 47), 47);
              EXPECT_EQ(BLOCKNUM(c), 1);
              EXPECT_EQ(c->curTup, c->lastTup + c->recSize);
              uint8_t *cur = c->curTup;
              EXPECT_EQ(DPT(c, 47), 47);
              EXPECT_EQ(c->curTup, cur);
              EXPECT_EQ(QtyOf(DPTNEXT(c)), 47);
              EXPECT_EQ(BLOCKNUM(c), 2);
              EXPECT_EQ(DPT(c, 100), 100);
              EXPECT_EQ(QtyOf(PTNEXT(c)), 100);
              c->recNo = 101;
              EXPECT_EQ(DPT(c, 3), 3);
              EXPECT_EQ(QtyOf(PTNEXT(c)), 3);
              // Out of range: stops at the end instead of spinning.
              c->recNo = 4;
              EXPECT_EQ(DPT(c, 500), 101);
            }),
            0);
}

TEST_F(CursorTest, InsertAndDeleteInsideABlock) {
  RCB *c = Open(10);
  ASSERT_EQ(EngineDo([&] {
              DTOFIRST(c);
              for (int i = 0; i < 5; i++) PTNEXT(c);
              DELTUPLE(c);  // removes record 5
              EXPECT_EQ(QtyOf(PTNEXT(c)), 6);
              PTPREV(c);
              INSTUPLE(c, NameQty(55).data());  // before record 6
              EXPECT_EQ(QtyOf(PTNEXT(c)), 6);
            }),
            0);
  EXPECT_EQ(rd_->numRecs, 10);
  EXPECT_EQ(NUMTUPS(c), 10);
  std::vector<int> got;
  ASSERT_EQ(EngineDo([&] {
              TOFIRST(c);
              while (uint8_t *t = PTNEXT(c)) got.push_back(QtyOf(t));
            }),
            0);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 55, 6, 7, 8, 9, 10}));
  EXPECT_EQ(BSTAT[c->slot] & kSlotDirty, kSlotDirty);
  EXPECT_EQ(rd_->blocksDirty, 1);
}

TEST_F(CursorTest, AppendOnAFullBlockStartsANewOne) {
  RCB *c = Open(46);
  ASSERT_EQ(EngineDo([&] {
              DTOLAST(c);
              EXPECT_EQ(c->recNo, 47);
              PUTNEXT(c, NameQty(47).data());
            }),
            0);
  EXPECT_EQ(c->recNo, 48);
  EXPECT_EQ(rd_->numRecs, 47);
  EXPECT_EQ(rd_->usedBlocks, 2);
  EXPECT_EQ(rd_->lastBlock, 2);
  EXPECT_EQ(BLOCKNUM(c), 2);
  EXPECT_EQ(NUMTUPS(c), 1);
  EXPECT_EQ(QtyOf(c->firstTup), 47);
  EXPECT_EQ(BlockPrev(c->blockBuf), 1);
  // Appending into a block with room stays in it.
  ASSERT_EQ(EngineDo([&] {
              uint8_t *room = PTPUTNEXT(c);
              std::memcpy(room, NameQty(48).data(), 22);
            }),
            0);
  EXPECT_EQ(NUMTUPS(c), 2);
  EXPECT_EQ(c->recNo, 48);  // PTPUTNEXT leaves the number alone
  EXPECT_EQ(rd_->numRecs, 48);
  // Saved and read back, the chain holds all 48 in order.
  ASSERT_EQ(EngineDo([&] { RSAVE(rd_); }), 0);
  int n = 0;
  ASSERT_EQ(EngineDo([&] {
              DTOFIRST(c);
              while (uint8_t *t = DPTNEXT(c)) ASSERT_EQ(QtyOf(t), ++n);
            }),
            0);
  EXPECT_EQ(n, 48);
}

TEST_F(CursorTest, SavedPositionIsTheLastOneSaved) {
  RCB *c = Open(100);
  ASSERT_EQ(EngineDo([&] {
              DTOFIRST(c);
              DPT(c, 5);
              SAVEPLACE(c, 1);
              DPT(c, 60);
              SAVEPLACE(c, 1);
              DTOFIRST(c);
              SAVEPLACE(c, 0);
              EXPECT_EQ(c->recNo, 60);
              EXPECT_EQ(QtyOf(PTNEXT(c)), 60);
            }),
            0);
}

TEST_F(CursorTest, MoveRightShiftsTuplesBetweenBlocks) {
  RCB *c = Open(50);  // block 1: 1..46, block 2: 47..50
  RCB *d = nullptr;
  ASSERT_EQ(EngineDo([&] {
              d = ROPEN(rd_);
              GETBLK1(c, 1);
              GETBLK1(d, 2);
              MOVRIGHT(c->blockBuf, d->blockBuf, 3, 22);
              GETBLK1(c, 1);
              GETBLK1(d, 2);
            }),
            0);
  EXPECT_EQ(NUMTUPS(c), 43);
  EXPECT_EQ(NUMTUPS(d), 7);
  std::vector<int> got;
  for (int i = 0; i < 7; i++) got.push_back(QtyOf(d->firstTup + 22 * i));
  EXPECT_EQ(got, (std::vector<int>{44, 45, 46, 47, 48, 49, 50}));
}

}  // namespace
}  // namespace kl::testing
