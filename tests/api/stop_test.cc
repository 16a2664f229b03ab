// Stopping the engine when tables cannot be written back.
#include <gtest/gtest.h>

#include <cerrno>

#include "engine/storage/table_file.h"
#include "tests/api/api_env.h"
#include "tests/support/fault_platform.h"

namespace kl::testing {
namespace {

class StopTest : public ApiEnv {};

// Files that cannot be closed at the stop: the first table's save fails, yet
// every descriptor is let go, the error is reported, and the next start
// begins with an empty chain and opens both tables.
TEST_F(StopTest, AFailedSaveAtTheStopLetsEveryDescriptorGo) {
  const char *names[] = {"Id", "Name"};
  const uint16_t types[] = {KLTYPE_LONG, KLTYPE_ALPHA(8)};
  for (const char *t : {"A", "B"}) ASSERT_EQ(KLTBLCREATE(t, 2, names, types, 1, 0), 0);
  for (const char *t : {"A", "B"}) {
    TABLEHANDLE h = Open(t);
    ASSERT_NE(h, 0);
    RECORDHANDLE r = 0;
    ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
    for (int i = 1; i <= 50; ++i) {
      ASSERT_EQ(KLPUTLONG(r, 1, i), 0);
      ASSERT_EQ(KLRECINSERT(h, r), 0);
    }
  }
  {
    FaultPlatform fp;
    fp.failAlways(FaultPlatform::Op::Close, EIO);
    EXPECT_NE(KLEXIT(), 0);
    EXPECT_GT(fp.calls(FaultPlatform::Op::Close), 0);
  }
  EXPECT_EQ(ISAMRDCHAIN, nullptr);
  ASSERT_EQ(KLINIT(), 0);
  for (const char *t : {"A", "B"}) {
    SCOPED_TRACE(t);
    int16_t code = 0;
    TABLEHANDLE h = Open(t, &code);
    // What reached the disk before the failure is all there is; the table
    // opens or reports its state, never crashes.
    if (code == 0) {
      RECORDNUMBER n = -1;
      EXPECT_EQ(KLTBLNRECS(h, &n), 0);
      EXPECT_GE(n, 0);
      EXPECT_EQ(KLTBLCLOSE(h), 0);
    } else {
      EXPECT_TRUE(code == KLERR_TABLE_CORRUPT || code == KLERR_INDEX_CORRUPT ||
                  code == KLERR_INDEX_OUT_OF_DATE)
          << code;
    }
  }
}

}  // namespace
}  // namespace kl::testing
