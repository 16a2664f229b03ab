// engine_env.h - a GoogleTest fixture that starts the engine with KLINIT and
// stops it with KLEXIT. Header-only, so that only test programs linking the
// whole engine (the API layer included) pull it in.
#ifndef TESTS_SUPPORT_ENGINE_ENV_H
#define TESTS_SUPPORT_ENGINE_ENV_H

#include <gtest/gtest.h>

#include "engine/api/engine_api.h"
#include "engine/api/session.h"
#include "tests/support/test_env.h"

namespace kl::testing {

class EngineEnv : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(KLINIT(), 0); }
  // A test may leave the engine stopped by a fatal error, or FORCESHARE set:
  // the next test starts from the state of program load.
  void TearDown() override {
    KLEXIT();
    ResetEngineState();
  }
  TempDir dir;
};

}  // namespace kl::testing

#endif  // TESTS_SUPPORT_ENGINE_ENV_H
