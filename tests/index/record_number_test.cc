// Moves by record number through an index root with many entries, where XDPT
// finds its entry by a binary search over running counts: every record number
// must end where the entry-by-entry scan ends, with the same code, on sound
// and on damaged counts, and after changes that rewrite counts in place.
#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "engine/index/primary_index.h"
#include "engine/storage/cursor.h"
#include "engine/storage/swap_buffer.h"
#include "tests/index/index_fixture.h"

namespace kl::testing {
namespace {

// Where a move to a record number ended: the code, the cursor's number, the
// key of the record it stands before (-1: none), and the numbers the note of
// the descent says lead to the same block (0 0: no note).
struct Landing {
  int16_t code;
  int32_t recNo;
  int key;
  int32_t lo = 0, hi = 0;
  bool operator==(const Landing &) const = default;
};

class RecordNumberTest : public IndexTest {
 protected:
  void TearDown() override {
    UseCountSums(true);
    IndexTest::TearDown();
  }

  // Wide() table of keys 1..n made on disk and opened.
  void Make(int n) {
    std::vector<Bytes> recs;
    for (int i = 1; i <= n; ++i) recs.push_back(MakeRec(Wide(), i, i));
    ASSERT_EQ(MakeTable(dir.dosFile("T.DB"), Wide().fields, Wide().keyFields, recs), 0);
    Open(Wide(), dir.dosFile("T.DB"));
  }

  int RootEntries() {
    return static_cast<int>(Tuples(ix_, ixrd_->indexRoot).size());
  }

  Landing Move(int32_t r) {
    Landing l{0, 0, -1};
    l.code = EngineDo([&] {
      XDPT(c_, r);
      l.recNo = c_->recNo;
      if (uint8_t *t = PTNEXT(c_)) l.key = KeyOf(t);
    });
    if (const RecordDescent &d = LastRecordDescent(); d.valid) {
      l.lo = d.lo;
      l.hi = d.hi;
    }
    return l;
  }

  // Every record number 0..numRecs + 2, with running counts or without.
  std::vector<Landing> MoveToEach(bool sums) {
    UseCountSums(sums);
    std::vector<Landing> out;
    for (int32_t r = 0; r <= rd_->numRecs + 2; ++r) out.push_back(Move(r));
    UseCountSums(true);
    return out;
  }

  // Rewrites the count of root entry i in the buffer, as a change does.
  void SetRootCount(int i, int32_t count) {
    ASSERT_EQ(EngineDo([&] {
                GETBLOCK(ix_, ixrd_->indexRoot, 0);
                uint8_t *e = ix_->firstTup + static_cast<size_t>(i) * ix_->recSize;
                RECNOENCODE(ix_, e + ix_->keySize + 2, count);
                DIRTY(ix_);
              }),
              0);
  }
  void SetRootChild(int i, uint16_t child) {
    ASSERT_EQ(EngineDo([&] {
                GETBLOCK(ix_, ixrd_->indexRoot, 0);
                uint8_t *e = ix_->firstTup + static_cast<size_t>(i) * ix_->recSize;
                const uint16_t v = static_cast<uint16_t>(child + 0x8000u);
                e[ix_->keySize] = static_cast<uint8_t>(v >> 8);
                e[ix_->keySize + 1] = static_cast<uint8_t>(v & 0xFF);
                DIRTY(ix_);
              }),
              0);
  }
};

TEST_F(RecordNumberTest, EveryRecordNumberEndsWhereTheScanEnds) {
  // One level (the root points at data blocks), then two.
  for (int n : {500, 12000}) {
    SCOPED_TRACE(n);
    Make(n);
    ASSERT_GE(RootEntries(), 16) << "the root should be wide enough for running counts";
    ASSERT_EQ(ixrd_->indexLevels, n == 500 ? 1 : 2);
    const std::vector<Landing> with = MoveToEach(true);
    EXPECT_TRUE(with == MoveToEach(false));
    // The note: the run of numbers that share r's data block.
    for (int32_t r = 1; r <= n; ++r) {
      const Landing &l = with[r];
      ASSERT_EQ((Landing{l.code, l.recNo, l.key}), (Landing{0, r, r})) << r;
      ASSERT_TRUE(l.lo <= r && r <= l.hi) << r;
      for (int32_t q = l.lo; q <= l.hi; ++q) ASSERT_EQ(with[q].lo, l.lo) << r << " " << q;
      ASSERT_TRUE(l.lo == 1 || with[l.lo - 1].hi == l.lo - 1) << r;
    }
    EXPECT_EQ(with[0].code, KLERR_OUT_OF_RANGE);
    EXPECT_EQ(with[n + 1], (Landing{0, n + 1, -1}));
    EXPECT_EQ(with[n + 2].code, KLERR_OUT_OF_RANGE);
    EngineDo([&] { RCLOSE(c_); });
    c_ = nullptr;
    EngineDo([&] { RFREE1(rd_); });
  }
}

TEST_F(RecordNumberTest, DamagedCountsGiveTheScansCodes) {
  Make(500);
  const int entries = RootEntries();
  ASSERT_GE(entries, 16);
  const int mid = entries / 2, last = entries - 1;
  const uint16_t beyond = static_cast<uint16_t>(rd_->fileBlocks + 1);
  struct Case {
    const char *what;
    std::function<void()> damage;
  } cases[] = {
      {"negative first count", [&] { SetRootCount(0, -1); }},
      {"negative middle count", [&] { SetRootCount(mid, -5); }},
      {"negative last count", [&] { SetRootCount(last, -1); }},
      {"counts short of the records", [&] { SetRootCount(mid, 0); }},
      {"last count short", [&] { SetRootCount(last, 1); }},
      {"count beyond its block", [&] { SetRootCount(mid, 40); }},
      {"counts past int32", [&] {
         SetRootCount(1, INT32_MAX - 3);
         SetRootCount(2, 10);
       }},
      {"child block 0", [&] { SetRootChild(mid, 0); }},
      {"child beyond the table", [&] { SetRootChild(last, beyond); }},
  };
  const std::vector<Landing> sound = MoveToEach(true);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh table for each case: the damage is in the buffer only.
    EngineDo([&] { RCLOSE(c_); });
    c_ = nullptr;
    EngineDo([&] { RFLUSH(rd_->indexRD); RFLUSH(rd_); RFREE1(rd_); });
    Open(Wide(), dir.dosFile("T.DB"));
    ASSERT_TRUE(MoveToEach(true) == sound);  // sums built on the sound root
    k.damage();
    const std::vector<Landing> with = MoveToEach(true);
    const std::vector<Landing> without = MoveToEach(false);
    ASSERT_EQ(with.size(), without.size());
    int corrupt = 0;
    for (size_t r = 0; r < with.size(); ++r) {
      EXPECT_EQ(with[r], without[r]) << "record " << r;
      corrupt += with[r].code == KLERR_INDEX_CORRUPT;
    }
    EXPECT_GT(corrupt, 0);
  }
  EngineDo([&] { RCLOSE(c_); });
  c_ = nullptr;
  EngineDo([&] { RFLUSH(rd_->indexRD); RFLUSH(rd_); });
}

TEST_F(RecordNumberTest, MovesAfterChangesFindTheirRecords) {
  // Inserts, deletes and replacements rewrite the root's counts in place
  // between moves; every move must see the counts as they stand.
  Make(500);
  ASSERT_GE(RootEntries(), 16);
  std::set<int> keys;
  for (int i = 1; i <= 500; ++i) keys.insert(i);
  std::mt19937 rng(7);
  for (int step = 0; step < 3000; ++step) {
    const int key = static_cast<int>(rng() % 700) + 1;
    const int op = static_cast<int>(rng() % 3);
    if (op == 0) {
      ASSERT_EQ(Ins(MakeRec(Wide(), key, step & 0x7FFF)), 0);
      keys.insert(key);
    } else if (op == 1 && keys.count(key)) {
      // The stored record has some value; find it to delete it exactly.
      Bytes probe = MakeRec(Wide(), key, 0);
      Bytes stored;
      ASSERT_EQ(EngineDo([&] {
                  uint8_t *t = RETRIEVE(c_, probe.data());
                  ASSERT_NE(t, nullptr);
                  stored.assign(t, t + c_->recSize);
                }),
                0);
      ASSERT_EQ(Delete(stored), 0);
      keys.erase(key);
    }
    ASSERT_EQ(rd_->numRecs, static_cast<int32_t>(keys.size()));
    for (int probe = 0; probe < 3; ++probe) {
      const int32_t r = static_cast<int32_t>(rng() % keys.size()) + 1;
      const int want = *std::next(keys.begin(), r - 1);
      const Landing l = Move(r);
      ASSERT_EQ((Landing{l.code, l.recNo, l.key}), (Landing{0, r, want}))
          << "step " << step << " record " << r;
    }
  }
  CheckTree();
}

}  // namespace
}  // namespace kl::testing
