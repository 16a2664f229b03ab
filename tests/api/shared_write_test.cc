// Writing tables on a shared directory (FORCESHARE).
#include <gtest/gtest.h>

#include "tests/api/api_env.h"

namespace kl::testing {
namespace {

class SharedWriteTest : public ApiEnv {};

// A table made on a shared directory has its file closed after it is created
// (so other programs can open it); its blocks are still written through a
// handle of its own, and another start reads every record back.
TEST_F(SharedWriteTest, ANewTableIsFilledAndReadBack) {
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLNETINIT(dir.dos().c_str(), 32 + 5, "writer"), 0);
  const char *names[] = {"Id", "Name"};
  const uint16_t types[] = {KLTYPE_LONG, KLTYPE_ALPHA(20)};
  for (int keyed = 0; keyed <= 1; ++keyed) {
    const char *table = keyed ? "K" : "U";
    SCOPED_TRACE(table);
    ASSERT_EQ(KLTBLCREATE(table, 2, names, types, keyed, 0), 0);
    TABLEHANDLE h = Open(table);
    ASSERT_NE(h, 0);
    RECORDHANDLE r = 0;
    ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
    for (int i = 1; i <= 300; ++i) {
      ASSERT_EQ(KLPUTLONG(r, 1, i), 0);
      ASSERT_EQ(KLPUTALPHA(r, 2, "some text"), 0);
      ASSERT_EQ(KLRECINSERT(h, r), 0) << i;
    }
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLINIT(), 0);
  for (const char *table : {"U", "K"}) {
    SCOPED_TRACE(table);
    TABLEHANDLE h = Open(table);
    ASSERT_NE(h, 0);
    RECORDNUMBER n = 0;
    EXPECT_EQ(KLTBLNRECS(h, &n), 0);
    EXPECT_EQ(n, 300);
    EXPECT_EQ(KLTBLCLOSE(h), 0);
  }
}

}  // namespace
}  // namespace kl::testing
