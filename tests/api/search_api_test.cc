// The exported searches: KLRECFIND and KLRECNEAR by leading key fields (and
// a view's field), KLFLDFIND by a field's value from a begin code.
#include "tests/api/api_env.h"

namespace kl::testing {
namespace {

class SearchApi : public ApiEnv {
 protected:
  // Id of the current record of t, read through buffer r; -1 when none.
  static int32_t CurrentId(TABLEHANDLE t, RECORDHANDLE r) {
    int32_t id = -1;
    if (KLRECGET(t, r) != 0 || KLGETLONG(r, 1, &id) != 0) return -1;
    return id;
  }
  static RECORDNUMBER CurrentNumber(TABLEHANDLE t) {
    RECORDNUMBER n = 0;
    KLRECNUM(t, &n);
    return n;
  }
};

TEST_F(SearchApi, KeyedFindAndNearest) {
  Make("KEYED", 50, true);  // Ids 10, 20, ..., 500
  TABLEHANDLE t = Open("KEYED");
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLRECBUFOPEN(t, &r), 0);
  struct Case {
    int32_t id;  // INT32_MIN: a blank Id
    bool nearest;
    int16_t code;
    int16_t exact;
    RECORDNUMBER at;  // the current record afterwards
  };
  const Case cases[] = {
      {250, false, 0, 1, 25},     {255, false, 89, 0, 3}, {10, false, 0, 1, 1},
      {500, false, 0, 1, 50},     {250, true, 0, 1, 25},  {255, true, 0, 0, 26},
      {5, true, 0, 0, 1},         {501, true, 89, 0, 3},  {INT32_MIN, false, 89, 0, 3},
      {INT32_MIN, true, 0, 0, 1}, {-7, true, 0, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + (c.nearest ? " nearest" : " exact"));
    ASSERT_EQ(KLRECGOTO(t, 3), 0);
    ASSERT_EQ(KLRECBUFEMPTY(r), 0);
    if (c.id != INT32_MIN) {
      ASSERT_EQ(KLPUTLONG(r, 1, c.id), 0);
    }
    int16_t exact = 7;
    EXPECT_EQ(c.nearest ? KLRECNEAR(t, r, 1, &exact) : KLRECFIND(t, r, 1), c.code);
    if (c.nearest) {
      EXPECT_EQ(exact, c.exact);
    }
    EXPECT_EQ(CurrentNumber(t), c.at);
    EXPECT_EQ(CurrentId(t, r), c.at * 10);
    // Navigation goes on from the record found.
    if (c.at < 50) {
      ASSERT_EQ(KLRECNEXT(t), 0);
      EXPECT_EQ(CurrentId(t, r), c.at * 10 + 10);
    }
  }
  // Only key fields on a keyed table.
  EXPECT_EQ(KLRECFIND(t, r, 0), 33);
  EXPECT_EQ(KLRECFIND(t, r, 2), 33);
  int16_t exact = 1;
  EXPECT_EQ(KLRECNEAR(t, r, 2, &exact), 33);
  EXPECT_EQ(exact, 0);
  EXPECT_EQ(KLRECNEAR(t, r, 1, nullptr), 33);
  EXPECT_EQ(KLTBLCLOSE(t), 0);
}

TEST_F(SearchApi, LeadingFieldsOfATwoFieldKeyAndAnEmptyTable) {
  std::vector<Bytes> recs;
  for (int g = 1; g <= 4; ++g)
    for (int i = 1; i <= 30; ++i)
      recs.push_back(Rec({Short(static_cast<int16_t>(g * 2)), Long(i * 3)}));
  ASSERT_EQ(MakeTable(dir.dosFile("TWO.DB"), {{"Group", TypeShort()}, {"Id", TypeLong()}}, 2, recs),
            0);
  ASSERT_EQ(MakeTable(dir.dosFile("NONE.DB"), SmallFields(), 1, {}), 0);
  TABLEHANDLE t = Open("TWO"), e = Open("NONE");
  RECORDHANDLE r = 0, re = 0;
  ASSERT_EQ(KLRECBUFOPEN(t, &r), 0);
  ASSERT_EQ(KLRECBUFOPEN(e, &re), 0);
  ASSERT_EQ(KLPUTSHORT(r, 1, 6), 0);
  ASSERT_EQ(KLPUTLONG(r, 2, 31), 0);
  EXPECT_EQ(KLRECFIND(t, r, 1), 0);  // the group's first record
  EXPECT_EQ(CurrentNumber(t), 61);
  EXPECT_EQ(KLRECFIND(t, r, 2), 89);
  EXPECT_EQ(CurrentNumber(t), 61);
  int16_t exact = 0;
  EXPECT_EQ(KLRECNEAR(t, r, 2, &exact), 0);  // 6/33 follows 6/31
  EXPECT_EQ(exact, 0);
  EXPECT_EQ(CurrentNumber(t), 71);
  ASSERT_EQ(KLPUTSHORT(r, 1, 5), 0);
  EXPECT_EQ(KLRECNEAR(t, r, 1, &exact), 0);  // no group 5: group 6 starts at 61
  EXPECT_EQ(exact, 0);
  EXPECT_EQ(CurrentNumber(t), 61);
  ASSERT_EQ(KLPUTSHORT(r, 1, 8), 0);
  ASSERT_EQ(KLPUTLONG(r, 2, 90), 0);
  EXPECT_EQ(KLRECFIND(t, r, 2), 0);
  EXPECT_EQ(CurrentNumber(t), 120);
  ASSERT_EQ(KLPUTLONG(re, 1, 1), 0);
  EXPECT_EQ(KLRECFIND(e, re, 1), 89);
  EXPECT_EQ(KLRECNEAR(e, re, 1, &exact), 89);
  EXPECT_EQ(KLFLDFIND(e, re, 2, KL_FROM_FIRST), 89);
  EXPECT_EQ(KLFLDFIND(e, re, 2, KL_FROM_NEXT), 105);
}

TEST_F(SearchApi, UnkeyedFindScansAndHasNoNearest) {
  std::vector<Bytes> recs;
  for (int i = 1; i <= 200; ++i)
    recs.push_back(Rec({Long(i % 40), Alpha(i % 3 ? "pin" : "nut", 12), Currency(i)}));
  recs.push_back(Rec({Bytes(4, 0), Bytes(12, 0), Currency(201)}));  // all blank but Price
  ASSERT_EQ(MakeTable(dir.dosFile("PLAIN.DB"), SmallFields(), 0, recs), 0);
  TABLEHANDLE t = Open("PLAIN");
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLRECBUFOPEN(t, &r), 0);
  ASSERT_EQ(KLPUTLONG(r, 1, 6), 0);
  EXPECT_EQ(KLRECFIND(t, r, 1), 0);
  EXPECT_EQ(CurrentNumber(t), 6);
  ASSERT_EQ(KLPUTALPHA(r, 2, "pin"), 0);
  EXPECT_EQ(KLRECFIND(t, r, 2), 0);  // Id 6 and "pin": record 46
  EXPECT_EQ(CurrentNumber(t), 46);
  ASSERT_EQ(KLPUTLONG(r, 1, 41), 0);
  EXPECT_EQ(KLRECFIND(t, r, 1), 89);
  EXPECT_EQ(CurrentNumber(t), 46);
  int16_t exact = 1;
  EXPECT_EQ(KLRECNEAR(t, r, 1, &exact), 95);
  EXPECT_EQ(exact, 0);
  EXPECT_EQ(KLRECFIND(t, r, 4), 33);

  // Every "nut" in turn, then none after the last; the current record stays.
  ASSERT_EQ(KLPUTALPHA(r, 2, "nut"), 0);
  std::vector<RECORDNUMBER> seen;
  int16_t code = KLFLDFIND(t, r, 2, KL_FROM_FIRST);
  while (code == 0) {
    seen.push_back(CurrentNumber(t));
    code = KLFLDFIND(t, r, 2, KL_FROM_NEXT);
  }
  EXPECT_EQ(code, 89);
  ASSERT_EQ(seen.size(), 66u);
  EXPECT_EQ(seen.front(), 3);
  EXPECT_EQ(seen.back(), 198);
  EXPECT_EQ(CurrentNumber(t), 198);
  // From the current record: itself when it holds the value.
  EXPECT_EQ(KLFLDFIND(t, r, 2, KL_FROM_CURRENT), 0);
  EXPECT_EQ(CurrentNumber(t), 198);
  // A blank value finds the blank field.
  ASSERT_EQ(KLFLDEMPTY(r, 2), 0);
  EXPECT_EQ(KLFLDFIND(t, r, 2, KL_FROM_FIRST), 0);
  EXPECT_EQ(CurrentNumber(t), 201);
  ASSERT_EQ(KLRECBUFEMPTY(r), 0);
  EXPECT_EQ(KLRECFIND(t, r, 1), 0);
  EXPECT_EQ(CurrentNumber(t), 201);
  EXPECT_EQ(KLFLDFIND(t, r, 4, KL_FROM_FIRST), 75);
  EXPECT_EQ(KLFLDFIND(t, r, 0, KL_FROM_FIRST), 75);
  EXPECT_EQ(KLFLDFIND(t, r, 2, 3), 33);
  EXPECT_EQ(KLFLDFIND(0, r, 2, KL_FROM_FIRST), 76);
  EXPECT_EQ(KLRECFIND(t, 99, 1), 104);
}

// A keyed table with a duplicate-valued Name field: the searches through its
// index (on the table and on views of both kinds) and without it.
TEST_F(SearchApi, FieldSearchesAndViews) {
  std::vector<Bytes> recs;
  // Names b0..b9 repeating; Id = 10 * i.
  for (int i = 1; i <= 100; ++i)
    recs.push_back(Rec({Long(i * 10), Alpha("b" + std::to_string(i % 10), 12), Currency(i)}));
  ASSERT_EQ(MakeTable(dir.dosFile("VIEWED.DB"), SmallFields(), 1, recs), 0);
  for (int16_t incremental : {1, 0}) {
    SCOPED_TRACE(incremental ? "incremental index" : "on-demand index");
    TABLEHANDLE t = Open("VIEWED");
    RECORDHANDLE r = 0;
    ASSERT_EQ(KLRECBUFOPEN(t, &r), 0);
    // Field search on the table, before and after the index exists.
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_EQ(KLPUTALPHA(r, 2, "b3"), 0);
      ASSERT_EQ(KLFLDFIND(t, r, 2, KL_FROM_FIRST), 0);
      EXPECT_EQ(CurrentNumber(t), 3);
      ASSERT_EQ(KLFLDFIND(t, r, 2, KL_FROM_NEXT), 0);
      EXPECT_EQ(CurrentNumber(t), 13);
      ASSERT_EQ(KLRECGOTO(t, 95), 0);
      EXPECT_EQ(KLFLDFIND(t, r, 2, KL_FROM_NEXT), 89);
      EXPECT_EQ(CurrentNumber(t), 95);
      // Field 1 (the key) through the primary index, from the current record.
      ASSERT_EQ(KLPUTLONG(r, 1, 950), 0);
      EXPECT_EQ(KLFLDFIND(t, r, 1, KL_FROM_CURRENT), 0);
      EXPECT_EQ(KLFLDFIND(t, r, 1, KL_FROM_NEXT), 89);
      EXPECT_EQ(CurrentNumber(t), 95);
      if (pass == 0) {
        ASSERT_EQ(KLINDEXCREATE(t, 2, incremental), 0);
      }
    }
    std::string name = "VIEWED";
    TABLEHANDLE v = 0;
    ASSERT_EQ(KLTBLOPEN(name.data(), &v, 2, 0), 0);
    RECORDHANDLE rv = 0;
    ASSERT_EQ(KLRECBUFOPEN(v, &rv), 0);
    ASSERT_EQ(KLPUTALPHA(rv, 2, "b3"), 0);
    if (!incremental) {
      int16_t exact = 1;
      EXPECT_EQ(KLRECFIND(v, rv, 1), 33);
      EXPECT_EQ(KLRECNEAR(v, rv, 1, &exact), 33);
      EXPECT_EQ(KLFLDFIND(v, rv, 2, KL_FROM_FIRST), 33);
      EXPECT_EQ(KLTBLCLOSE(v), 0);
      EXPECT_EQ(KLTBLCLOSE(t), 0);
      continue;
    }
    ASSERT_EQ(KLRECFIND(v, rv, 1), 0);  // first b3 in view order: Id 30
    EXPECT_EQ(CurrentId(v, rv), 30);
    ASSERT_EQ(KLRECNEXT(v), 0);  // the next b3
    EXPECT_EQ(CurrentId(v, rv), 130);
    EXPECT_EQ(KLRECFIND(v, rv, 2), 33);
    int16_t exact = 0;
    ASSERT_EQ(KLPUTALPHA(rv, 2, "b35"), 0);  // between b3 and b4: the first b4
    ASSERT_EQ(KLRECNEAR(v, rv, 1, &exact), 0);
    EXPECT_EQ(exact, 0);
    EXPECT_EQ(CurrentId(v, rv), 40);
    ASSERT_EQ(KLRECNEXT(v), 0);
    EXPECT_EQ(CurrentId(v, rv), 140);
    ASSERT_EQ(KLPUTALPHA(rv, 2, "b9"), 0);
    ASSERT_EQ(KLRECNEAR(v, rv, 1, &exact), 0);
    EXPECT_EQ(exact, 1);
    EXPECT_EQ(CurrentId(v, rv), 90);
    ASSERT_EQ(KLPUTALPHA(rv, 2, "c"), 0);  // above every name
    EXPECT_EQ(KLRECNEAR(v, rv, 1, &exact), 89);
    EXPECT_EQ(CurrentId(v, rv), 90);
    // Every b7 through the view by KLFLDFIND, in view order.
    ASSERT_EQ(KLPUTALPHA(rv, 2, "b7"), 0);
    int count = 0;
    for (int16_t code = KLFLDFIND(v, rv, 2, KL_FROM_FIRST); code == 0;
         code = KLFLDFIND(v, rv, 2, KL_FROM_NEXT)) {
      EXPECT_EQ(CurrentId(v, rv), 70 + 100 * count);
      ++count;
    }
    EXPECT_EQ(count, 10);
    EXPECT_EQ(KLTBLCLOSE(v), 0);
    EXPECT_EQ(KLINDEXDELETE(t, 2), 0);
    EXPECT_EQ(KLTBLCLOSE(t), 0);
  }
}

}  // namespace
}  // namespace kl::testing
