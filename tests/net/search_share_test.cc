// The exported searches on a table another program changes: each search
// sees the table as it is now, and a search from a record another program
// deleted starts at the record that took its place.
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

class SharedSearch : public NetTest {};

TEST_F(SharedSearch, SearchesFollowAnotherProgramsChanges) {
  Make("SHARED", 40, true);  // Ids 1..40, keyed
  Peer writer;
  StartWriter(writer, "SHARED");
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
  OpenReader("SHARED", &t, &r);
  auto id = [&] {
    int32_t v = -1;
    if (KLRECGET(t, r) != 0 || KLGETLONG(r, 1, &v) != 0) return -1;
    return static_cast<int>(v);
  };

  // Record 10 becomes Id 100: the reader finds the new key, not the old one.
  ASSERT_EQ(writer.call("update", "", 10, "100").code, 0);
  ASSERT_EQ(KLPUTLONG(r, 1, 100), 0);
  ASSERT_EQ(KLRECFIND(t, r, 1), 0);
  EXPECT_EQ(id(), 100);
  ASSERT_EQ(KLPUTLONG(r, 1, 10), 0);
  EXPECT_EQ(KLRECFIND(t, r, 1), 89);
  int16_t exact = 0;
  ASSERT_EQ(KLRECNEAR(t, r, 1, &exact), 0);
  EXPECT_EQ(exact, 0);
  EXPECT_EQ(id(), 11);

  // An inserted Id 41 (before record 1, then put at its key) is found.
  ASSERT_EQ(writer.call("insert", "", 1, "41").code, 0);
  ASSERT_EQ(KLPUTLONG(r, 1, 41), 0);
  ASSERT_EQ(KLRECNEAR(t, r, 1, &exact), 0);
  EXPECT_EQ(exact, 1);
  RECORDNUMBER n = 0;
  ASSERT_EQ(KLRECNUM(t, &n), 0);
  EXPECT_EQ(n, 40);  // 1..9, 11..41, 100: Id 41 is the 40th

  // The reader stands on Id 20 (record 19); the writer deletes it. Reading
  // it gives 50; a field search from the next record starts at Id 21.
  ASSERT_EQ(KLPUTLONG(r, 1, 20), 0);
  ASSERT_EQ(KLRECFIND(t, r, 1), 0);
  ASSERT_EQ(writer.call("delete", "", 19).code, 0);
  EXPECT_EQ(KLRECGET(t, r), 50);
  ASSERT_EQ(KLPUTLONG(r, 1, 21), 0);
  ASSERT_EQ(KLFLDFIND(t, r, 1, KL_FROM_NEXT), 0);
  EXPECT_EQ(id(), 21);
  // A deleted key is no longer found.
  ASSERT_EQ(KLPUTLONG(r, 1, 20), 0);
  EXPECT_EQ(KLRECFIND(t, r, 1), 89);
  EXPECT_EQ(id(), 21);
  EXPECT_EQ(KLTBLCLOSE(t), 0);
}

}  // namespace
}  // namespace kl::testing
