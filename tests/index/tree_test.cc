// Primary index: entries, block search, insertion, deletion and record
// numbers, checked against the tree's invariants.
#include <map>
#include <random>

#include "engine/index/search.h"
#include "tests/index/index_fixture.h"

namespace kl::testing {
namespace {

// ---- Entries and blocks, on hand-made buffers -------------------------------------------

TEST(IndexEntry, EncodesKeyBlockAndCount) {
  // A count is stored as two 16-bit halves, low half first, each big-endian with its top bit
  // flipped. For 70000, which is 0x11170, the low half 0x1170 becomes 91 70 and the high half 1
  // becomes 80 01.
  struct Case {
    uint8_t fileVersion;
    int32_t count;
    std::vector<uint8_t> countBytes;
    int32_t decoded;
  } cases[] = {
      {3, 12, {0x80, 0x0C, 0x80, 0x00}, 12},
      {3, 70000, {0x91, 0x70, 0x80, 0x01}, 70000},
      {3, 0, {0x80, 0x00, 0x80, 0x00}, 0},
      {2, 65536, {0x80, 0x00, 0x80, 0x01}, 65536},
      // Before version 2 only the low 16 bits are kept, read as unsigned.
      {1, 40000, {0x1C, 0x40, 0xEE, 0xEE}, 40000},
      {1, 70000, {0x91, 0x70, 0xEE, 0xEE}, 4464},
  };
  for (const Case &k : cases) {
    RD rd;
    rd.fileVersion = k.fileVersion;
    RCB ix;
    ix.rd = &rd;
    ix.keySize = 2;
    // Two key bytes, two block number bytes and four count bytes make up the entry.
    ix.recSize = 8;
    // Key 5, block 3, then filler where the count goes. In the version 1 cases the last two filler
    // bytes must survive, which shows that only two count bytes are written there.
    uint8_t e[8] = {0x80, 0x05, 0x80, 0x03, 0xEE, 0xEE, 0xEE, 0xEE};
    RECNOENCODE(&ix, e + 4, k.count);
    EXPECT_EQ(std::vector<uint8_t>(e + 4, e + 8), k.countBytes) << k.count;
    EXPECT_EQ(EXTRNTUPS(&ix, e), k.decoded);
    EXPECT_EQ(EXTRBNUM(&ix, e), 3);
  }
  RCB ix;
  ix.keySize = 2;
  // A null entry reads as block 0, the same value that ends a block chain.
  EXPECT_EQ(EXTRBNUM(&ix, nullptr), 0);
}

// A block of 2-byte tuples in a plain buffer, with a cursor over it.
struct HandBlock {
  // Room for the 6-byte header and at most 29 tuples. The cursor points into buf and rd of its own
  // object, so a copied HandBlock would still work on the memory of the one it was copied from.
  uint8_t buf[64] = {};
  RD rd;
  RCB c;
  explicit HandBlock(std::vector<uint16_t> keys) {
    c.rd = &rd;
    c.recSize = 2;
    c.keySize = 2;
    c.blockBuf = buf;
    c.firstTup = buf + 6;
    for (size_t i = 0; i < keys.size(); ++i) {
      // High byte first, so that comparing bytes gives the same order as comparing the numbers.
      buf[6 + 2 * i] = static_cast<uint8_t>(keys[i] >> 8);
      buf[7 + 2 * i] = static_cast<uint8_t>(keys[i]);
    }
    // The stored offset is where the last tuple starts, counted from the first tuple: five keys
    // give 8, one gives 0 and none gives -2. For an empty block lastTup therefore lies one tuple
    // before firstTup.
    SetBlockLastOffset(buf, static_cast<int16_t>(2 * keys.size()) - 2);
    c.lastTup = buf + 6 + 2 * keys.size() - 2;
  }
  // Searches with the first n bytes of key and turns the tuple pointer into a position from 0, or
  // -1 when the search returns null.
  int Find(uint16_t key, int16_t n = 2) {
    uint8_t k[2] = {static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
    uint8_t *t = MFINDFIRST0(&c, k, n);
    return t ? static_cast<int>((t - c.firstTup) / 2) : -1;
  }
};

// A key between two tuples lands on the lower one: 0x0441 gives position 3, which holds 0x0440.
// With n = 1 only the high byte counts, so 0x0300 equals 0x0330 at position 2. A key below the
// first tuple gives null.
TEST(IndexBlockSearch, FindsEqualElseLastBelow) {
  HandBlock b({0x0110, 0x0220, 0x0330, 0x0440, 0x0550});
  struct Case {
    uint16_t key;
    int16_t n;
    int pos;  // -1: null
  } cases[] = {
      {0x0110, 2, 0}, {0x0330, 2, 2}, {0x0550, 2, 4}, {0x0100, 2, -1}, {0x0331, 2, 2},
      {0x0600, 2, 4}, {0x0441, 2, 3}, {0x0300, 1, 2}, {0x0500, 1, 4}, {0x0000, 1, -1},
  };
  for (const Case &k : cases) EXPECT_EQ(b.Find(k.key, k.n), k.pos) << std::hex << k.key;
  HandBlock empty({});
  EXPECT_EQ(empty.Find(0x0110), -1);
  // Equal leading bytes: the first of them.
  HandBlock dup({0x0101, 0x0202, 0x0203, 0x0204, 0x0305});
  EXPECT_EQ(dup.Find(0x0200, 1), 1);
}

// Three of the right block's four tuples go to the end of the left block, making its last offset
// 8. The remaining 6 must slide to the front of the right block, where its low byte is buf[7].
// Moving that one too leaves the right block empty, with offset -2.
TEST(IndexBlockMove, MoveLeftAppendsAndClosesTheGap) {
  HandBlock l({1, 2});
  HandBlock r({3, 4, 5, 6});
  MOVELEFT(l.buf, r.buf, 3, 2);
  EXPECT_EQ(BlockLastOffset(l.buf), 8);
  EXPECT_EQ(BlockLastOffset(r.buf), 0);
  const uint8_t wantL[] = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5};
  EXPECT_EQ(std::memcmp(l.buf + 6, wantL, sizeof wantL), 0);
  EXPECT_EQ(r.buf[7], 6);
  MOVELEFT(l.buf, r.buf, 1, 2);
  EXPECT_EQ(BlockLastOffset(r.buf), -2);
  EXPECT_EQ(l.buf[6 + 11], 6);
}

// ---- The tree -------------------------------------------------------------------------------

TEST_F(IndexTest, EmptyTableHasNoLevelsAndFindsNothing) {
  Create(Wide());
  EXPECT_EQ(ixrd_->indexLevels, 0);
  Bytes r = MakeRec(shape_, 5, 0);
  int16_t found = -1;
  // Starts as a non-null dummy, so that the null expected below can only come from the call.
  uint8_t *t = reinterpret_cast<uint8_t *>(1);
  int32_t recNo = 0;
  uint8_t *after = reinterpret_cast<uint8_t *>(1);
  ASSERT_EQ(EngineDo([&] {
              found = FINDKEY(c_, r.data());
              t = RETRIEVE(c_, r.data());
              recNo = XDPT(c_, 1);
              after = PTNEXT(c_);
            }),
            0);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(t, nullptr);
  // Asking for record 1 of an empty table still answers 1 and leaves the cursor's record number at
  // 1.
  EXPECT_EQ(recNo, 1);
  EXPECT_EQ(c_->recNo, 1);
  EXPECT_EQ(after, nullptr);
  // A delete that finds nothing still returns 0; the miss shows only in NODELFLG.
  ASSERT_EQ(Delete(r), 0);
  EXPECT_EQ(NODELFLG, 1);
}

TEST_F(IndexTest, FirstInsertMakesTheRootEntry) {
  Create(Wide());
  Bytes r = MakeRec(shape_, 5, 9);
  ASSERT_EQ(Insert(r), 0);
  EXPECT_EQ(VIOLFLG, 0);
  EXPECT_EQ(ixrd_->indexLevels, 1);
  EXPECT_EQ(rd_->numRecs, 1);
  EXPECT_EQ(ixrd_->numRecs, 1);
  std::vector<Bytes> root = Tuples(ix_, ixrd_->indexRoot);
  ASSERT_EQ(root.size(), 1u);
  // Key 5, block 1, and a count of 1 in two halves.
  EXPECT_EQ(root[0], (Bytes{0x80, 0x05, 0x80, 0x01, 0x80, 0x01, 0x80, 0x00}));
  CheckTree();
}

// Splitting a full block of 10: 6 stay, 5 go to the new block after it,
// wherever the new record belongs.
TEST_F(IndexTest, SplitLeavesSixAndMovesFive) {
  struct Case {
    int key;
    int firstOfNew;
  } cases[] = {{21, 14}, {11, 12}, {1, 12}};
  // The keys 2 to 20 fill one block. Adding 21 leaves 2 to 12 on the left and moves 14, 16, 18, 20
  // and 21; adding 11 or 1 makes 12 the first key moved.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.key);
    Create(Wide(), ("S" + std::to_string(k.key) + ".DB").c_str());
    for (int i = 1; i <= 10; ++i) ASSERT_EQ(Insert(MakeRec(shape_, 2 * i, 0)), 0);
    ASSERT_EQ(Insert(MakeRec(shape_, k.key, 0)), 0);
    std::vector<Bytes> root = Tuples(ix_, ixrd_->indexRoot);
    ASSERT_EQ(root.size(), 2u);
    EXPECT_EQ(Child(root[0]), 1);
    EXPECT_EQ(Count(root[0]), 6);
    EXPECT_EQ(Count(root[1]), 5);
    EXPECT_EQ(Tuples(c_, 1).size(), 6u);
    std::vector<Bytes> right = Tuples(c_, Child(root[1]));
    ASSERT_EQ(right.size(), 5u);
    EXPECT_EQ(KeyOf(right[0].data()), k.firstOfNew);
    EXPECT_EQ(KeyOf(root[1].data()), k.firstOfNew);
    CheckTree();
  }
}

TEST_F(IndexTest, RootSplitAddsALevelWithCountsAddingUp) {
  Create(Cap10());
  int k = 0;
  while (ixrd_->indexLevels < 2) {
    ASSERT_EQ(Insert(MakeRec(shape_, ++k, 0)), 0);
    // Ends the loop if the tree never gains a second level.
    ASSERT_LT(k, 1000);
  }
  std::vector<Bytes> root = Tuples(ix_, ixrd_->indexRoot);
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(Count(root[0]) + Count(root[1]), rd_->numRecs);
  EXPECT_EQ(rd_->numRecs, k);
  CheckTree();
}

// An index entry carries the lowest key below it, so a new smallest key has to be written into the
// first entry of every level. The walk follows first entries from the root down and must end at
// data block 1.
TEST_F(IndexTest, LowerKeyLowersTheLeftmostPath) {
  Create(Cap3());
  for (int k = 100; k < 160; ++k) ASSERT_EQ(Insert(MakeRec(shape_, k, 0)), 0);
  ASSERT_GE(ixrd_->indexLevels, 3);
  Bytes low = MakeRec(shape_, 7, 0);
  ASSERT_EQ(Insert(low), 0);
  uint16_t b = ixrd_->indexRoot;
  for (int level = ixrd_->indexLevels; level > 0; --level) {
    std::vector<Bytes> es = Tuples(ix_, b);
    ASSERT_FALSE(es.empty());
    EXPECT_EQ(std::memcmp(es[0].data(), low.data(), c_->keySize), 0) << "level " << level;
    b = Child(es[0]);
  }
  EXPECT_EQ(b, 1);
  CheckTree();
}

// Both calls return 0 and set VIOLFLG for a key already present. They differ in the stored record:
// Insert leaves the old one, Ins overwrites it.
TEST_F(IndexTest, DuplicateKeyIsRefusedByInsertAndReplacedByAdd) {
  Create(Wide());
  for (int i = 1; i <= 25; ++i) ASSERT_EQ(Insert(MakeRec(shape_, i, i)), 0);
  std::vector<Bytes> before = CheckTree();
  const uint16_t usedData = rd_->usedBlocks;

  ASSERT_EQ(Insert(MakeRec(shape_, 12, 999)), 0);
  EXPECT_EQ(VIOLFLG, 1);
  EXPECT_TRUE(CheckTree() == before);
  EXPECT_EQ(rd_->usedBlocks, usedData);

  ASSERT_EQ(Ins(MakeRec(shape_, 12, 999)), 0);
  EXPECT_EQ(VIOLFLG, 1);
  std::vector<Bytes> after = CheckTree();
  ASSERT_EQ(after.size(), before.size());
  // Keys start at 1, so key 12 is at position 11.
  EXPECT_EQ(after[11], MakeRec(shape_, 12, 999));
  // Putting the old record back lets one comparison show that no other record changed.
  after[11] = before[11];
  EXPECT_TRUE(after == before);
}

// Deleting down to 4 records of a block of 10: a merge with the sibling when
// both fit into one block, else records move so the two differ by one.
TEST_F(IndexTest, UnderfullBlockMergesOrBorrows) {
  struct Case {
    const char *what;
    std::vector<int> extra;    // inserted after the 6/5 split of 2..22
    std::vector<int> deleted;  // then deleted
    std::vector<size_t> sizes; // data blocks along the chain afterwards
  } cases[] = {
      {"right merges into left", {}, {22}, {10}},
      {"right borrows from left", {3}, {22}, {6, 5}},
      {"left merges with right", {}, {2, 4}, {9}},
      {"left borrows from right", {15, 17}, {2, 4}, {5, 6}},
  };
  int n = 0;
  // The split leaves 2 to 12 and 14 to 22. Deleting 22 gives 6 and 4, which fit one block of 10;
  // with 3 added it is 7 and 4, too many, so one record moves across for 6 and 5. The left block
  // becomes underfull only at its second deletion, when 4 and 5 merge into 9.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Create(Wide(), ("M" + std::to_string(++n) + ".DB").c_str());
    for (int i = 1; i <= 11; ++i) ASSERT_EQ(Insert(MakeRec(shape_, 2 * i, 0)), 0);
    for (int key : k.extra) ASSERT_EQ(Insert(MakeRec(shape_, key, 0)), 0);
    for (int key : k.deleted) {
      ASSERT_EQ(Delete(MakeRec(shape_, key, 0)), 0);
      EXPECT_EQ(NODELFLG, 0);
    }
    CheckTree();
    std::vector<size_t> sizes;
    for (uint16_t b = rd_->firstBlock; b != 0;) {
      // Tuples has to come first, because the link to the next block is read from the cursor's
      // buffer.
      sizes.push_back(Tuples(c_, b).size());
      b = BlockNext(c_->blockBuf);
    }
    EXPECT_EQ(sizes, k.sizes);
    if (k.sizes.size() == 1) {
      // Whichever side was underfull, the right block is the one given up.
      EXPECT_EQ(rd_->freeBlock, 2);
    }
  }
}

TEST_F(IndexTest, DeleteOfARecordNotStoredChangesNothing) {
  Create(Wide());
  // The stored keys run from 10 to 30, each with its key as value.
  for (int i = 10; i <= 30; ++i) ASSERT_EQ(Insert(MakeRec(shape_, i, i)), 0);
  std::vector<Bytes> before = CheckTree();
  // Same key, another non-key value; a key in a gap; a key below every key.
  for (const Bytes &r : {MakeRec(shape_, 15, 0), MakeRec(shape_, 40, 40), MakeRec(shape_, 2, 2)}) {
    ASSERT_EQ(Delete(r), 0);
    EXPECT_EQ(NODELFLG, 1);
  }
  EXPECT_TRUE(CheckTree() == before);
}

TEST_F(IndexTest, DeletingEverythingLeavesAnEmptyFirstBlock) {
  Create(Cap10());
  for (int i = 1; i <= 150; ++i) ASSERT_EQ(Insert(MakeRec(shape_, i, 0)), 0);
  ASSERT_GE(ixrd_->indexLevels, 2);
  // Deleting in ascending order keeps emptying the front of the table, yet block 1 must remain as
  // the first and only used block.
  for (int i = 1; i <= 150; ++i) ASSERT_EQ(Delete(MakeRec(shape_, i, 0)), 0);
  EXPECT_EQ(ixrd_->indexLevels, 0);
  EXPECT_EQ(rd_->numRecs, 0);
  EXPECT_EQ(rd_->firstBlock, 1);
  EXPECT_EQ(rd_->usedBlocks, 1);
  EXPECT_TRUE(Tuples(c_, 1).empty());
  CheckTree();
  // The root has moved off index block 1; the next record still goes into
  // the first data block.
  ASSERT_EQ(Insert(MakeRec(shape_, 77, 0)), 0);
  std::vector<Bytes> root = Tuples(ix_, ixrd_->indexRoot);
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(Child(root[0]), 1);
  CheckTree();
}

// Many inserts and deletes against a std::map, with small blocks so that the
// tree grows to several levels and shrinks again.
TEST_F(IndexTest, RandomOperationsMatchAModel) {
  const std::pair<Shape, int> shapes[] = {{Cap3(), 4}, {Cap10(), 2}};  // shape, levels reached
  for (const auto &[s, levelsReached] : shapes) {
    SCOPED_TRACE(s.name);
    Create(s, (std::string(s.name) + ".DB").c_str());
    // A fixed seed repeats the same operations on every run, so a failure can be reproduced.
    std::mt19937 rng(20240611);
    std::map<int, int> model;
    int maxLevels = 0;
    for (int op = 1; op <= 2500; ++op) {
      const int key = static_cast<int>(rng() % 700);
      const int value = static_cast<int>(rng() % 1000);
      // The first 1199 operations are mostly inserts, to grow the tree; after that deletions
      // prevail and it shrinks.
      const bool insert = rng() % 100 < (op < 1200 ? 70 : 35);
      auto it = model.find(key);
      if (insert) {
        ASSERT_EQ(Insert(MakeRec(s, key, value)), 0);
        EXPECT_EQ(VIOLFLG, it != model.end() ? 1 : 0);
        // A refused duplicate leaves the first value in place, so the model keeps it too.
        if (it == model.end()) model[key] = value;
      } else {
        // Half of the deletions name the stored record, the others miss.
        const int v = it != model.end() && rng() % 2 ? it->second : value + 1000;
        ASSERT_EQ(Delete(MakeRec(s, key, v)), 0);
        const bool hit = it != model.end() && it->second == v;
        EXPECT_EQ(NODELFLG, hit ? 0 : 1);
        if (hit) model.erase(it);
      }
      maxLevels = std::max(maxLevels, static_cast<int>(ixrd_->indexLevels));
      // The whole tree is checked only now and then, since each check reads every record.
      if (op % 250 == 0 || op == 2500) {
        std::vector<Bytes> recs = CheckTree();
        ASSERT_EQ(recs.size(), model.size());
        size_t i = 0;
        // The map iterates in ascending key order, which is the order the table's records must
        // have.
        for (const auto &[k, v] : model) {
          EXPECT_EQ(recs[i], MakeRec(s, k, v));
          ++i;
        }
      }
    }
    EXPECT_GE(maxLevels, levelsReached);
    for (const auto &[k, v] : model) ASSERT_EQ(Delete(MakeRec(s, k, v)), 0);
    EXPECT_EQ(ixrd_->indexLevels, 0);
    CheckTree();
  }
}

}  // namespace
}  // namespace kl::testing
