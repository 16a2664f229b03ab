// Record search: by whole key, by short key image, by field value, and
// finding a cursor's record again by its saved key.
#include "engine/api/handles.h"
#include "engine/api/record_search.h"
#include "engine/index/search.h"
#include "engine/storage/cursor.h"
#include "tests/index/index_fixture.h"

namespace kl::testing {
namespace {

class SearchTest : public IndexTest {
 protected:
  // A Wide table holding keys 10, 20, ..., 500 (records 1..50, 6 blocks).
  void MakeTens() {
    Create(Wide());
    for (int k = 10; k <= 500; k += 10) ASSERT_EQ(Insert(MakeRec(shape_, k, k)), 0);
  }

  void At(int32_t n) { ASSERT_EQ(EngineDo([&] { XDPT(c_, n); }), 0); }

  // Record number and key of the record the cursor is positioned on; key -1
  // when it stands after the last record.
  std::pair<int32_t, int> Where(RCB *c) {
    int key = -1;
    EXPECT_EQ(EngineDo([&] {
                if (uint8_t *t = CURRTPTR(c)) key = KeyOf(t);
              }),
              0);
    return {c->recNo, key};
  }

  void MakeCurrent(RD *rd, RCB *c) {
    CURRRD = rd;
    CURRRCB = c;
    CURRSXFLD = 0;
    CURRSXRCB = nullptr;
  }
};

TEST_F(SearchTest, FindKeyPositionsOnTheRecordOrPutsTheCursorBack) {
  MakeTens();
  struct Case {
    int key;
    bool nearest;  // FINDKEYN
    int16_t found;
    int32_t recNo;
    int at;  // key of the record the cursor is on; -1: after the last
  } cases[] = {
      {250, false, 1, 25, 250}, {10, false, 1, 1, 10},    {500, false, 1, 50, 500},
      {255, false, 0, 7, 70},   {999, false, 0, 7, 70},   {250, true, 1, 25, 250},
      {255, true, 0, 26, 260},  {5, true, 0, 1, 10},      {999, true, 0, 51, -1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(::testing::Message() << k.key << (k.nearest ? " FINDKEYN" : " FINDKEY"));
    At(7);
    Bytes r = MakeRec(shape_, k.key, 0);
    int16_t found = -1;
    XCOMPRESULT = -1;
    ASSERT_EQ(EngineDo([&] { found = k.nearest ? FINDKEYN(c_, r.data()) : FINDKEY(c_, r.data()); }), 0);
    EXPECT_EQ(found, k.found);
    EXPECT_EQ(Where(c_), std::make_pair(k.recNo, k.at));
    if (k.nearest && !k.found && k.at != -1) {
      EXPECT_GT(XCOMPRESULT, 0);
    }
  }
}

TEST_F(SearchTest, BeginCodesOnTheCurrentRecord) {
  MakeTens();
  struct Case {
    int16_t begin;
    int key;
    int16_t found;
    int32_t recNo;
    bool dropBlock = false;  // the cursor has lost its block, as after RFLUSH
  } cases[] = {
      {kBeginNext, 250, 0, 25},   // starts after it: nothing later can match
      {kBeginCurrent, 250, 1, 25},
      {kBeginFirst, 250, 1, 25},
      {kBeginNext, 260, 1, 26},
      {kBeginNext, 100, 0, 25},   // ordered below the start record
      {kBeginFirst, 100, 1, 10},
      {kBeginNext, 250, 0, 25, true},
      {kBeginCurrent, 250, 1, 25, true},
      {kBeginNext, 100, 0, 25, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(::testing::Message() << "begin " << k.begin << " key " << k.key
                                      << (k.dropBlock ? " without a block" : ""));
    At(25);
    if (k.dropBlock) {
      BUSECOUNT[c_->slot]--;
      c_->blockBuf = nullptr;
    }
    Bytes r = MakeRec(shape_, k.key, 0);
    int16_t found = -1;
    ASSERT_EQ(EngineDo([&] { found = SRCHKEYIMAGE(c_, r.data(), 2, k.begin, 1); }), 0);
    EXPECT_EQ(found, k.found);
    EXPECT_EQ(c_->recNo, k.recNo);
  }
}

// Keys of two fields, 20 records per value of the first: a short image finds
// the first record of its group from the start record on, also when the group
// begins in the middle of a block whose index entry is ordered below it.
TEST_F(SearchTest, ShortImageFindsTheFirstMatchFromTheStartRecord) {
  Create(Cap10());
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Insert(MakeRec(shape_, i / 20, 0, i)), 0);
  ASSERT_GE(ixrd_->indexLevels, 2);
  for (int g = 0; g < 10; ++g) {
    SCOPED_TRACE(g);
    Bytes image = Short(static_cast<int16_t>(g));
    struct Case {
      int16_t begin;
      int32_t from;
      int16_t found;
      int32_t recNo;
    } cases[] = {
        {kBeginFirst, 100, 1, g * 20 + 1},
        {kBeginCurrent, g * 20 + 5, 1, g * 20 + 5},
        {kBeginNext, g * 20 + 5, 1, g * 20 + 6},
        {kBeginNext, g * 20 + 20, 0, g * 20 + 21},
    };
    for (const Case &k : cases) {
      At(k.from);
      int16_t found = -1;
      ASSERT_EQ(EngineDo([&] { found = SRCHKEYIMAGE(c_, image.data(), 2, k.begin, 0); }), 0);
      EXPECT_EQ(found, k.found) << "begin " << k.begin;
      EXPECT_EQ(c_->recNo, k.recNo) << "begin " << k.begin;
    }
  }
}

TEST_F(SearchTest, RetrieveFirstStepsBackToTheFirstMatch) {
  Create(Cap10());
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Insert(MakeRec(shape_, i / 20, 0, i)), 0);
  for (int g = 0; g < 10; ++g) {
    Bytes image = Short(static_cast<int16_t>(g));
    uint8_t *t = nullptr;
    ASSERT_EQ(EngineDo([&] { t = RETRIEVEFIRST(c_, image.data(), 2); }), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Where(c_), std::make_pair(g * 20 + 1, g)) << g;
  }
  Bytes missing = Short(42);
  uint8_t *t = reinterpret_cast<uint8_t *>(1);
  ASSERT_EQ(EngineDo([&] { t = RETRIEVEFIRST(c_, missing.data(), 2); }), 0);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(Where(c_), std::make_pair(201, -1));
}

// On an unkeyed table a search that finds nothing always puts the cursor
// back, whatever the save flag.
TEST_F(SearchTest, FieldAndImageSearchOnAnUnkeyedTable) {
  std::vector<Bytes> recs;
  for (int i = 1; i <= 100; ++i) {
    char name[21];
    std::snprintf(name, sizeof name, "rec%03d", i);
    recs.push_back(Rec({Alpha(name, 20), Short(static_cast<int16_t>(i))}));
  }
  const std::string path = dir.dosFile("U.DB");
  ASSERT_EQ(MakeTable(path, {{"Name", TypeAlpha(20)}, {"Qty", TypeShort()}}, 0, recs), 0);
  RD *rd = nullptr;
  RCB *c = nullptr;
  ASSERT_EQ(EngineDo([&] {
              rd = RFIND(path.c_str());
              c = ROPEN(rd);
            }),
            0);
  MakeCurrent(rd, c);
  struct Case {
    const char *what;
    bool byField;
    Bytes value;
    int16_t begin;
    int16_t found;
    int32_t recNo;
    bool dropBlocks = false;  // the cursor has lost its block (RFLUSH)
  } cases[] = {
      {"field hit", true, Short(77), kBeginFirst, 1, 77},
      {"field miss", true, Short(500), kBeginFirst, 0, 30},
      {"field before the start", true, Short(12), kBeginNext, 0, 30},
      {"field from the current record", true, Short(30), kBeginCurrent, 1, 30},
      {"image hit", false, Alpha("rec050", 20), kBeginFirst, 1, 50},
      {"short image hit", false, Bytes{'r', 'e', 'c', '0', '9'}, kBeginFirst, 1, 90},
      {"image miss", false, Alpha("nope", 4), kBeginFirst, 0, 30},
      // A cursor whose blocks were dropped still searches from its record.
      {"field before the start, blocks dropped", true, Short(12), kBeginNext, 0, 30, true},
      {"field from the current record, blocks dropped", true, Short(30), kBeginCurrent, 1, 30, true},
      {"field after the start, blocks dropped", true, Short(31), kBeginNext, 1, 31, true},
      {"image before the start, blocks dropped", false, Alpha("rec012", 20), kBeginNext, 0, 30, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(EngineDo([&] {
                DTOFIRST(c);
                DPT(c, 30);
                SXCURSORSAVE(c);
                if (k.dropBlocks) RFLUSH(rd);
              }),
              0);
    int16_t found = -1;
    ASSERT_EQ(EngineDo([&] {
                found = k.byField ? FINDFIELD(k.value.data(), k.begin, 2, 0)
                                  : LOCATEVALUE(k.value.data(), static_cast<int16_t>(k.value.size()),
                                                k.begin, 0);
              }),
              0);
    EXPECT_EQ(found, k.found);
    EXPECT_EQ(c->recNo, k.recNo);
    uint8_t *t = nullptr;
    ASSERT_EQ(EngineDo([&] { t = CURRTPTR(c); }), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(SHDECODE(t + 20), k.recNo);
    EXPECT_EQ(c->savedKey, nullptr);  // nothing to save without a key
  }
}

// A swap buffer of a few slots, so that an index block also lands in the
// last slot of the buffer's memory.
class SmallSwapSearchTest : public IndexTest {
 protected:
  SmallSwapSearchTest() : IndexTest(4) {}
};

// An image longer than the key (here a whole record) is found by its key and
// then compared over its full length; the index entries, which hold only the
// key, are never compared beyond it.
TEST_F(SmallSwapSearchTest, ImageLongerThanTheKey) {
  Create(Wide());
  for (int k = 1; k <= 1500; ++k) ASSERT_EQ(Insert(MakeRec(shape_, k, k)), 0);
  ASSERT_EQ(ixrd_->indexLevels, 2);
  const int16_t whole = static_cast<int16_t>(rd_->recSize);
  for (int k = 1; k <= 1500; k += 7) {
    SCOPED_TRACE(k);
    struct Case {
      int value;
      int16_t found;
      int32_t recNo;
    } cases[] = {{k, 1, k}, {k + 1, 0, 1501 - k}};
    for (const Case &e : cases) {
      Bytes r = MakeRec(shape_, k, e.value);
      int16_t found = -1;
      ASSERT_EQ(EngineDo([&] {
                  XDPT(c_, 1501 - k);
                  found = SRCHKEYIMAGE(c_, r.data(), whole, kBeginFirst, 1);
                }),
                0);
      EXPECT_EQ(found, e.found);
      EXPECT_EQ(c_->recNo, e.recNo);
    }
  }
}

TEST_F(SearchTest, FieldSearchOnTheKeyKeepsTheNearestRecord) {
  MakeTens();
  MakeCurrent(rd_, c_);
  Bytes value = Short(255);
  int16_t found = -1;
  ASSERT_EQ(EngineDo([&] { found = FINDFIELD(value.data(), kBeginFirst, 1, 0); }), 0);
  EXPECT_EQ(found, 0);
  EXPECT_GT(XCOMPRESULT, 0);
  EXPECT_EQ(Where(c_), std::make_pair(26, 260));
  ASSERT_NE(c_->savedKey, nullptr);
  EXPECT_EQ(KeyOf(c_->savedKey), 260);
  // A field outside the table is refused.
  ASSERT_EQ(EngineDo([&] { found = FINDFIELD(value.data(), kBeginFirst, 4, 0); }), 0);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(KL_ERROR_CODE, KLERR_INVALID_FIELD_HANDLE);
}

TEST_F(SearchTest, SavedKeyFindsTheRecordAgainAfterChanges) {
  MakeTens();
  At(25);
  ASSERT_EQ(EngineDo([&] { SXCURSORSAVE(c_); }), 0);
  ASSERT_NE(c_->savedKey, nullptr);
  for (int k = 1; k <= 5; ++k) ASSERT_EQ(Ins(MakeRec(shape_, k, 0)), 0);
  ASSERT_EQ(EngineDo([&] { SXCURSORRESTORE(c_); }), 0);
  EXPECT_EQ(Where(c_), std::make_pair(30, 250));
  // The record has gone: the nearest one above it.
  ASSERT_EQ(Delete(MakeRec(shape_, 250, 250)), 0);
  ASSERT_EQ(NODELFLG, 0);
  ASSERT_EQ(EngineDo([&] { SXCURSORRESTORE(c_); }), 0);
  EXPECT_EQ(Where(c_), std::make_pair(30, 260));
  ASSERT_EQ(EngineDo([&] { SXCURSOREXIT(c_); }), 0);
  EXPECT_EQ(c_->savedKey, nullptr);
}

}  // namespace
}  // namespace kl::testing
