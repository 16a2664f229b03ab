// storage_env.h - a GoogleTest fixture that brings up the storage layer
// without the engine session (header-only, so the support library needs no
// GoogleTest).
#ifndef TESTS_SUPPORT_STORAGE_ENV_H
#define TESTS_SUPPORT_STORAGE_ENV_H

#include <gtest/gtest.h>

#include "engine/api/session.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/storage/compare.h"
#include "engine/storage/cursor.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"
#include "tests/support/test_env.h"

namespace kl::testing {

// The storage layer brought up without the session: OS layer, built-in sort
// order and a swap buffer of swapSlots KB. Tear-down forgets every descriptor
// without saving, frees the buffer and removes the directory.
class StorageEnv : public ::testing::Test {
 protected:
  explicit StorageEnv(uint16_t swapSlots = 32) : swapSlots_(swapSlots) {}
  void SetUp() override {
    ResetEngineState();
    InstallStorageHooks();
    ASSERT_EQ(OSINIT(20), 0);
    ASSERT_EQ(EngineDo([&] {
                LOADSORTTABLE(nullptr);
                SWAPINIT(swapSlots_);
              }),
              0);
  }

  void TearDown() override {
    // Forget without saving: a test that wants its tables on disk saves them.
    while (RD *rd = ISAMRDCHAIN) {
      EngineDo([&] {
        RFLUSH(rd);
        if (rd->indexRD) RFLUSH(rd->indexRD);
        CLOSEFILE(rd);
        if (rd->indexRD) CLOSEFILE(rd->indexRD);
      });
      RFREE1(rd);
    }
    while (RCB *c = ISAMRCBCHAIN) {
      UNLINKCURRRCBCHAIN(c);
      c->indexRCB = nullptr;
      delete c;
    }
    SWAPFREE();
    FreeSortTable();
    OSEXIT();
    ResetEngineState();
  }

  TempDir dir;

 private:
  uint16_t swapSlots_;
};

}  // namespace kl::testing

#endif  // TESTS_SUPPORT_STORAGE_ENV_H
