// Temporary table names when the host fails.
#include <gtest/gtest.h>

#include <cerrno>

#include "engine/storage/table_file.h"
#include "tests/support/fault_platform.h"
#include "tests/support/storage_env.h"

namespace kl::testing {
namespace {

class TempNameTest : public StorageEnv {};

// A directory that cannot be read while a name is sought fails the call with
// an engine code, never with the host layer's -1.
TEST_F(TempNameTest, AHostFailureIsAnEngineCode) {
  char buf[kMaxPathLen + 1];
  ASSERT_EQ(EngineDo([&] { MAKETNAME(buf); }), 0);
  FaultPlatform fp;
  fp.failAlways(FaultPlatform::Op::ListDir, EIO);
  const int16_t code = EngineDo([&] { MAKETNAME(buf); });
  EXPECT_EQ(code, KLERR_HARDWARE);
}

}  // namespace
}  // namespace kl::testing
