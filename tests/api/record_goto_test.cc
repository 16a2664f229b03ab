// KLRECGOTO on a keyed table: a move inside the block of the last descent
// takes no descent of its own; every order of moves, and moves between
// changes made through this handle and another one, still give record n.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/api/engine_api.h"
#include "tests/api/api_env.h"

namespace kl::testing {
namespace {

class RecordGotoTest : public ApiEnv {
 protected:
  void SetUp() override {
    ApiEnv::SetUp();
    Make("K", kRecords, true);
    t_ = Open("K");
    ASSERT_NE(t_, 0);
    ASSERT_EQ(KLRECBUFOPEN(t_, &r_), 0);
    for (int i = 1; i <= kRecords; ++i) ids_.push_back(i * 10);
  }
  // The key of record n, read through a move to it.
  int32_t IdAt(RECORDNUMBER n) {
    EXPECT_EQ(KLRECGOTO(t_, n), 0) << n;
    EXPECT_EQ(KLRECGET(t_, r_), 0) << n;
    int32_t id = -1;
    EXPECT_EQ(KLGETLONG(r_, 1, &id), 0);
    return id;
  }
  void ExpectMoves(const std::vector<RECORDNUMBER> &order) {
    for (RECORDNUMBER n : order) ASSERT_EQ(IdAt(n), ids_[n - 1]) << n;
  }
  static constexpr int kRecords = 600;
  TABLEHANDLE t_ = 0;
  RECORDHANDLE r_ = 0;
  std::vector<int32_t> ids_;  // the keys in record order
};

TEST_F(RecordGotoTest, EveryOrderOfMovesGivesRecordN) {
  std::vector<RECORDNUMBER> forward, backward, random, near;
  for (RECORDNUMBER n = 1; n <= kRecords; ++n) forward.push_back(n);
  backward.assign(forward.rbegin(), forward.rend());
  random = forward;
  std::shuffle(random.begin(), random.end(), std::mt19937(7));
  for (RECORDNUMBER n = 4; n <= kRecords - 4; n += 7) {
    for (RECORDNUMBER d : {0, 1, -1, 2, 0, -2, 3}) near.push_back(n + d);
  }
  for (const auto *order : {&forward, &backward, &random, &near}) ExpectMoves(*order);
  // After a move the next record follows it, and the ends are refused.
  ASSERT_EQ(IdAt(37), ids_[36]);
  ASSERT_EQ(KLRECNEXT(t_), 0);
  ASSERT_EQ(KLRECGET(t_, r_), 0);
  int32_t id = 0;
  EXPECT_EQ(KLGETLONG(r_, 1, &id), 0);
  EXPECT_EQ(id, ids_[37]);
  EXPECT_EQ(KLRECGOTO(t_, 0), KLERR_OUT_OF_RANGE);
  EXPECT_EQ(KLRECGOTO(t_, kRecords + 1), KLERR_OUT_OF_RANGE);
  EXPECT_EQ(IdAt(kRecords), ids_.back());
}

// Inserts, deletes and updates between moves, and moves on another keyed
// table (whose descents come between): every move gives the record the model
// has at that number.
TEST_F(RecordGotoTest, MovesBetweenChangesFollowTheChanges) {
  Make("L", 300, true);
  TABLEHANDLE other = Open("L");
  ASSERT_NE(other, 0);
  std::mt19937 rng(11);
  auto pick = [&](size_t n) { return static_cast<RECORDNUMBER>(rng() % n) + 1; };
  for (int step = 0; step < 400; ++step) {
    const RECORDNUMBER n = pick(ids_.size());
    // A few moves near n first, so the next change lands inside the block
    // of the last descent.
    ExpectMoves({n, std::max<RECORDNUMBER>(1, n - 1), n});
    if (step % 3 == 0) {
      ASSERT_EQ(KLRECGOTO(other, pick(300)), 0);
    }
    const TABLEHANDLE h = t_;
    const RECORDHANDLE r = r_;
    switch (rng() % 3) {
      case 0: {  // insert a key between record n's and the next one
        const int32_t id = ids_[n - 1] + 1 + static_cast<int32_t>(rng() % 4);
        if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) break;
        ASSERT_EQ(KLRECBUFEMPTY(r), 0);
        ASSERT_EQ(KLPUTLONG(r, 1, id), 0);
        ASSERT_EQ(KLPUTALPHA(r, 2, "new"), 0);
        ASSERT_EQ(KLRECINSERT(h, r), 0);
        ids_.insert(std::upper_bound(ids_.begin(), ids_.end(), id), id);
        break;
      }
      case 1:  // delete record n
        if (ids_.size() < 50) break;
        ASSERT_EQ(KLRECGOTO(h, n), 0);
        ASSERT_EQ(KLRECDELETE(h), 0);
        ids_.erase(ids_.begin() + (n - 1));
        break;
      default: {  // change record n's name: the order stays
        ASSERT_EQ(KLRECGOTO(h, n), 0);
        ASSERT_EQ(KLRECGET(h, r), 0);
        ASSERT_EQ(KLPUTALPHA(r, 2, "changed"), 0);
        ASSERT_EQ(KLRECUPDATE(h, r), 0);
        break;
      }
    }
    ExpectMoves({n > static_cast<RECORDNUMBER>(ids_.size()) ? 1 : n, pick(ids_.size())});
    // A change in front of the block of the last descent moves every number
    // in it: delete the first record, or insert a key below every key.
    const RECORDNUMBER m = std::max<RECORDNUMBER>(2, pick(ids_.size()));
    ExpectMoves({m, m - 1, m});
    if (step % 2 == 0 && ids_.size() > 50) {
      ASSERT_EQ(KLRECGOTO(t_, 1), 0);
      ASSERT_EQ(KLRECDELETE(t_), 0);
      ids_.erase(ids_.begin());
    } else if (ids_.front() > 1) {
      ASSERT_EQ(KLRECBUFEMPTY(r_), 0);
      ASSERT_EQ(KLPUTLONG(r_, 1, ids_.front() - 1), 0);
      ASSERT_EQ(KLRECINSERT(t_, r_), 0);
      ids_.insert(ids_.begin(), ids_.front() - 1);
    }
    ExpectMoves({std::min<RECORDNUMBER>(m, static_cast<RECORDNUMBER>(ids_.size())), 1});
  }
  RECORDNUMBER count = 0;
  ASSERT_EQ(KLTBLNRECS(t_, &count), 0);
  ASSERT_EQ(count, static_cast<RECORDNUMBER>(ids_.size()));
  std::vector<RECORDNUMBER> all;
  for (RECORDNUMBER n = 1; n <= count; ++n) all.push_back(n);
  ExpectMoves(all);
}

}  // namespace
}  // namespace kl::testing
