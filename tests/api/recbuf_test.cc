// Record buffers and record navigation on keyed and unkeyed tables.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/api/engine_api.h"
#include "engine/api/handles.h"
#include "engine/api/recbuf.h"
#include "engine/storage/cursor.h"
#include "engine/storage/table_file.h"
#include "tests/api/api_env.h"

namespace kl::testing {
namespace {

// Exercises record-buffer handles and moves of the current record through the public KL calls,
// comparing literal return codes and raw buffer bytes. A test makes a table, opens it, opens a
// buffer on it, moves, and then lets KLRECGET copy the current record into the buffer for
// comparison with SmallRecord. The navigation tests repeat this for each NavCase, sharing the
// table handle, buffer handle and record count that SetUp stores.
class RecBufTest : public ApiEnv {
 protected:
  // The bytes the record buffer holds now.
  static Bytes BufferBytes(RECORDHANDLE r, size_t size) {
    const uint8_t *p = RECPTR(r);
    return Bytes(p, p + size);
  }
};

TEST_F(RecBufTest, PoolOfTenHandlesReusesTheLowestFree) {
  Make("T1", 1);
  const TABLEHANDLE h = Open("T1");
  ASSERT_NE(h, 0);
  for (RECORDHANDLE want = 1; want <= 10; ++want) {
    RECORDHANDLE r = 0;
    EXPECT_EQ(KLRECBUFOPEN(h, &r), 0);
    EXPECT_EQ(r, want);
  }
  // 77 is neither 0 nor a handle given out above, so the 0 seen after the refused open was written
  // by the call.
  RECORDHANDLE r = 77;
  EXPECT_EQ(KLRECBUFOPEN(h, &r), 103);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(KLRECBUFCLOSE(4), 0);
  EXPECT_EQ(KLRECBUFCLOSE(4), 104);
  EXPECT_EQ(KLRECBUFOPEN(h, &r), 0);
  EXPECT_EQ(r, 4);
  // The pool is full again here, so getting 33 and not 103 shows that the null pointer is refused
  // before a free handle is sought.
  EXPECT_EQ(KLRECBUFOPEN(h, nullptr), 33);
}

TEST_F(RecBufTest, InvalidRecordHandles) {
  Make("T1", 2);
  const TABLEHANDLE h = Open("T1");
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
  ASSERT_EQ(r, 1);
  // Only handle 1 is open: 2 lies inside the pool of ten but is closed, while 11 lies just past
  // it.
  for (RECORDHANDLE bad : {RECORDHANDLE{0}, RECORDHANDLE{2}, RECORDHANDLE{11},
                           RECORDHANDLE{0xFFFF}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(KLRECBUFCLOSE(bad), 104);
    EXPECT_EQ(KLRECBUFEMPTY(bad), 104);
    EXPECT_EQ(KLRECGET(h, bad), 104);
  }
  EXPECT_EQ(KLRECGET(h, r), 0);
}

TEST_F(RecBufTest, BufferOfAnotherTableAndBuffersClosedWithTheirTable) {
  Make("T1", 3);
  Make("T2", 3);
  const TABLEHANDLE h1 = Open("T1");
  const TABLEHANDLE h2 = Open("T2");
  RECORDHANDLE r1 = 0, r2 = 0;
  ASSERT_EQ(KLRECBUFOPEN(h1, &r1), 0);
  ASSERT_EQ(KLRECBUFOPEN(h2, &r2), 0);
  // Both handles are open, so this 104 comes from the mismatch between table and buffer.
  EXPECT_EQ(KLRECGET(h1, r2), 104);
  EXPECT_EQ(KLRECGET(h2, r1), 104);
  EXPECT_EQ(KLRECGET(h1, r1), 0);

  EXPECT_EQ(KLTBLCLOSE(h1), 0);
  EXPECT_EQ(KLRECBUFEMPTY(r1), 104);
  EXPECT_EQ(KLRECBUFCLOSE(r1), 104);
  // A table that gets the old handle number does not inherit the old buffer.
  Make("T3", 3);
  // The check below means something only if T3 really gets T1's old handle number, hence the fatal
  // assertion.
  ASSERT_EQ(Open("T3"), h1);
  EXPECT_EQ(KLRECGET(h1, r1), 104);
  EXPECT_EQ(KLRECGET(h2, r2), 0);
}

TEST_F(RecBufTest, EmptyClearsEveryByteAndGetCopiesTheStoredRecord) {
  Make("T1", 3, true);
  const TABLEHANDLE h = Open("T1");
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
  const size_t size = SmallRecord(1).size();
  EXPECT_EQ(BufferBytes(r, size), Bytes(size, 0));  // a new buffer is empty
  // Right after the open the current record is record 1.
  ASSERT_EQ(KLRECGET(h, r), 0);
  EXPECT_EQ(BufferBytes(r, size), SmallRecord(1));
  ASSERT_EQ(KLRECBUFEMPTY(r), 0);
  EXPECT_EQ(BufferBytes(r, size), Bytes(size, 0));
  int16_t blank = 0;
  EXPECT_EQ(KLFLDBLANK(r, 2, &blank), 0);
  EXPECT_EQ(blank, 1);
}

TEST_F(RecBufTest, EmptyTable) {
  Make("EMPTY", 0);
  const TABLEHANDLE h = Open("EMPTY");
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
  EXPECT_EQ(KLRECFIRST(h), 105);
  EXPECT_EQ(KLRECLAST(h), 105);
  EXPECT_EQ(KLRECNEXT(h), 105);
  EXPECT_EQ(KLRECPREV(h), 105);
  EXPECT_EQ(KLRECGET(h, r), 105);
  // With no records even number 1 is out of range, so a move by number reports 31 where the other
  // moves report 105.
  EXPECT_EQ(KLRECGOTO(h, 1), 31);
  EXPECT_EQ(KLRECGOTO(h, 0), 31);
}

// Navigation over tables big enough for many blocks: unkeyed, and keyed with
// a primary index of more than one level.
struct NavCase {
  const char *label;
  bool keyed;
  int records;
};

class NavigationTest : public ApiEnv, public ::testing::WithParamInterface<NavCase> {
 protected:
  void SetUp() override {
    ApiEnv::SetUp();
    MakeOptions opt;
    // Small blocks spread 6000 records over enough blocks to give the keyed table's index at least
    // two levels, which the goto test asserts.
    opt.blockKB = 1;
    opt.indexBlockKB = 1;
    Make("BIG", GetParam().records, GetParam().keyed, opt);
    h = Open("BIG");
    ASSERT_NE(h, 0);
    ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
    n = GetParam().records;
  }
  // Copies the current record and checks that it is record i.
  void ExpectCurrent(int i) {
    // A failed ASSERT leaves only this helper, not the calling test. The walks also rely on
    // KLRECGET keeping the current record in place.
    ASSERT_EQ(KLRECGET(h, r), 0);
    const Bytes want = SmallRecord(i);
    const uint8_t *p = RECPTR(r);
    EXPECT_EQ(Bytes(p, p + want.size()), want) << "expected record " << i;
  }
  TABLEHANDLE h = 0;
  RECORDHANDLE r = 0;
  int n = 0;
};

TEST_P(NavigationTest, GotoEveryRecordInOrderAndAtRandom) {
  // The one-record table is left out because its index need not have a second level.
  if (GetParam().keyed && n > 1) {
    ASSERT_GE(RDOFHANDLE(0)->indexRD->indexLevels, 2);
  }
  for (int i = 1; i <= n; ++i) {
    ASSERT_EQ(KLRECGOTO(h, i), 0);
    ExpectCurrent(i);
    ASSERT_EQ(RCBOFHANDLE(0)->recNo, i);
  }
  // The fixed seed repeats the same picks on each run; the range includes both 1 and n.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(1, n);
  for (int k = 0; k < 300; ++k) {
    const int i = pick(rng);
    ASSERT_EQ(KLRECGOTO(h, i), 0);
    ExpectCurrent(i);
  }
}

TEST_P(NavigationTest, OutOfRangeLeavesTheCurrentRecord) {
  const int mid = n >= 5 ? 5 : n;
  ASSERT_EQ(KLRECGOTO(h, mid), 0);
  // For n = 6000 the nearest bad numbers are 0 and 6001; the two extremes catch arithmetic that
  // would wrap.
  for (RECORDNUMBER bad : {0, -1, n + 1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(KLRECGOTO(h, bad), 31);
    ExpectCurrent(mid);
  }
  EXPECT_EQ(KLRECGOTO(h, n), 0);
  ExpectCurrent(n);
}

TEST_P(NavigationTest, WalkForwardAndBackAndStopAtTheEnds) {
  ASSERT_EQ(KLRECFIRST(h), 0);
  ExpectCurrent(1);
  EXPECT_EQ(KLRECPREV(h), 102);
  ExpectCurrent(1);
  for (int i = 2; i <= n; ++i) {
    ASSERT_EQ(KLRECNEXT(h), 0);
    // Every step's return code is checked, but contents only at multiples of 97 and at n, so most
    // steps follow each other without a copy between them.
    if (i % 97 == 0 || i == n) ExpectCurrent(i);
  }
  EXPECT_EQ(KLRECNEXT(h), 101);
  ExpectCurrent(n);
  ASSERT_EQ(KLRECFIRST(h), 0);
  ASSERT_EQ(KLRECLAST(h), 0);
  ExpectCurrent(n);
  for (int i = n - 1; i >= 1; --i) {
    ASSERT_EQ(KLRECPREV(h), 0);
    if (i % 89 == 0 || i == 1) ExpectCurrent(i);
  }
  EXPECT_EQ(KLRECPREV(h), 102);
  ExpectCurrent(1);
  // Moving by number and by step mix: goto, then next and previous from there.
  if (n < 4) return;
  // With n = 6000 this goes to 3000, steps to 3001, then back twice to 2999.
  ASSERT_EQ(KLRECGOTO(h, n / 2), 0);
  ASSERT_EQ(KLRECNEXT(h), 0);
  ExpectCurrent(n / 2 + 1);
  ASSERT_EQ(KLRECPREV(h), 0);
  ASSERT_EQ(KLRECPREV(h), 0);
  ExpectCurrent(n / 2 - 1);
}

INSTANTIATE_TEST_SUITE_P(Tables, NavigationTest,
                         ::testing::Values(NavCase{"Unkeyed", false, 6000},
                                           NavCase{"Keyed", true, 6000},
                                           NavCase{"OneRecord", true, 1}),
                         [](const ::testing::TestParamInfo<NavCase> &info) {
                           // GoogleTest builds the test name from the label, so labels must be
                           // unique and hold only letters, digits or underscores.
                           return std::string(info.param.label);
                         });

}  // namespace
}  // namespace kl::testing
