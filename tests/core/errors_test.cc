// Exception frames, raising and temporary memory levels.
#include <gtest/gtest.h>

#include <vector>

#include "engine/core/errors.h"

namespace kl {
namespace {

// Nested ExFrame objects catch what KLERROR, INTERNERR and CHECKEX raise, and the tests then read
// the process-wide state left behind: frame depth in STACKX, pending exceptions in EXVECTOR, the
// open memory level in ACTMEMPTR and the error codes. Because that state outlives a test, SetUp
// and TearDown both reset frames and memory levels. A counting hook replaces the teardown hook
// meanwhile, so a test can tell how often an internal error shut the engine down.
class ErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EXINIT();
    POPMALL();
    KL_ERROR_CODE = HW_ERROR_CODE = INT_ERROR_CODE = 0;
    // Internal errors move this from 1 to 2 and call the hook; one that finds 2 already there
    // skips the hook.
    ISAM_STATE = 1;
    savedHook_ = teardownHook;
    teardownHook = &CountTeardown;
    teardowns = 0;
  }
  void TearDown() override {
    teardownHook = savedHook_;
    ISAM_STATE = 0;
    EXINIT();
    POPMALL();
  }
  static int16_t CountTeardown(int16_t) {
    ++teardowns;
    return 0;
  }
  static inline int teardowns = 0;
  TeardownFn savedHook_ = nullptr;
};

TEST_F(ErrorsTest, RaiseReachesInnermostFrameAndPassesOn) {
  int innerCaught = 0, outerCaught = 0;
  ExFrame outer;
  try {
    ExFrame inner;
    try {
      KLERROR(89);
    } catch (const EngineRaise &) {
      ++innerCaught;
      // Catching does not unwind the frame stack: inner still counts, so it must be popped before
      // CHECKEX can raise to outer.
      EXPECT_EQ(STACKX, 2);
      inner.pop();
      CHECKEX();  // still pending: on to the outer frame
    }
  } catch (const EngineRaise &) {
    ++outerCaught;
  }
  EXPECT_EQ(innerCaught, 1);
  EXPECT_EQ(outerCaught, 1);
  EXPECT_EQ(KL_ERROR_CODE, 89);
  EXPECT_EQ(STACKX, 1);
  EXPECT_EQ(POLLEX(), 0);  // exception 7 is outside 1..5
  // pop() leaves the pending bit set, unlike popAndReset() in the next test.
  EXPECT_TRUE(EXVECTOR & (1u << EX_ERROR));
}

// A raise that a frame handles (popAndReset) is over: a later check in the
// same call does not raise it again, and its code stays for the caller.
TEST_F(ErrorsTest, HandledRaiseDoesNotFireAgain) {
  ExFrame outer;
  {
    ExFrame frame;
    try {
      KLERROR(KLERR_TABLE_CORRUPT);
    } catch (const EngineRaise &) {
      frame.popAndReset();
    }
  }
  EXPECT_EQ(EXVECTOR, 0);
  EXPECT_EQ(KL_ERROR_CODE, KLERR_TABLE_CORRUPT);
  EXPECT_NO_THROW(CHECKEX());
}

TEST_F(ErrorsTest, PollAndLowDisk) {
  EXPECT_EQ(POLLEX(), 0);
  SETEX(4);
  EXPECT_EQ(POLLEX(), 4);
  EXPECT_EQ(EXNOTLOWDISK(), 0);
  // Set after 4 yet polled first: the lowest pending number wins.
  SETEX(1);
  EXPECT_EQ(POLLEX(), 1);
  EXPECT_EQ(EXNOTLOWDISK(), 1);
  RESETEX(1);
  RESETEX(4);
  SETEX(6);
  EXPECT_EQ(POLLEX(), 0);
}

TEST_F(ErrorsTest, WithFrameReportsARaise) {
  EXPECT_TRUE(WithFrame([] {}));
  EXPECT_FALSE(WithFrame([] { KLERROR(5); }));
  // The frame is gone after the raise too, while the code stays readable.
  EXPECT_EQ(STACKX, 0);
  EXPECT_EQ(KL_ERROR_CODE, 5);
}

TEST_F(ErrorsTest, EleventhFrameIsInternalError234) {
  std::vector<std::unique_ptr<ExFrame>> frames;
  for (int i = 0; i < kMaxExFrames; ++i) frames.push_back(std::make_unique<ExFrame>());
  bool raised = false;
  try {
    ExFrame one_too_many;
  } catch (const EngineRaise &) {
    raised = true;
  }
  EXPECT_TRUE(raised);
  EXPECT_EQ(KL_ERROR_CODE, 234);
  EXPECT_EQ(HW_ERROR_CODE, 234);
  EXPECT_EQ(ISAM_STATE, 2);
  EXPECT_EQ(teardowns, 1);
  // The refused frame is not counted, so the depth stays at the limit.
  EXPECT_EQ(STACKX, kMaxExFrames);
}

TEST_F(ErrorsTest, RaiseWithoutFrameIsInternalError232) {
  bool raised = false;
  try {
    // With STACKX at 0 the raise turns into internal error 232, but still arrives as an
    // EngineRaise.
    KLERROR(5);
  } catch (const EngineRaise &) {
    raised = true;
  }
  EXPECT_TRUE(raised);
  EXPECT_EQ(HW_ERROR_CODE, 232);
  EXPECT_EQ(ISAM_STATE, 2);
}

TEST_F(ErrorsTest, InternalErrorTearsDownOnce) {
  ExFrame f;
  EXPECT_THROW(INTERNERR(203), EngineRaise);
  EXPECT_THROW(INTERNFERR(217, "c:\\X.DB"), EngineRaise);
  EXPECT_EQ(teardowns, 1);  // the second finds the engine already stopped
  EXPECT_EQ(KL_ERROR_CODE, 217);
  EXPECT_STREQ(InternalErrorFile(), "c:\\X.DB");
}

TEST_F(ErrorsTest, MemoryBlocksFollowTheSizeRule) {
  MARKM();
  uint32_t sizes[4];
  uint8_t *a = static_cast<uint8_t *>(GETM(100));
  uint8_t *b = static_cast<uint8_t *>(GETM(100));
  // Two requests of 100 share one 256-byte block; a third would bring the total to 300, so it
  // opens a second block.
  ASSERT_EQ(MemLevelBlocks(sizes, 4), 1);
  EXPECT_EQ(sizes[0], 256u);
  EXPECT_GE(b, a + 100);
  GETM(100);
  ASSERT_EQ(MemLevelBlocks(sizes, 4), 2);
  EXPECT_EQ(sizes[1], 256u);
  POPM();
  MARKM();
  uint8_t *big = static_cast<uint8_t *>(GETM(300));
  ASSERT_EQ(MemLevelBlocks(sizes, 4), 1);
  // A request too big for 256 bytes gets a block of its own size plus 8: 300 + 8 = 308.
  EXPECT_EQ(sizes[0], 308u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(big[i], 0);
  EXPECT_EQ(GETM(0), nullptr);
  POPM();
  EXPECT_EQ(ACTMEMPTR, -1);
}

TEST_F(ErrorsTest, LevelsAboveFiveShareTheChainOfLevelFive) {
  for (int i = 0; i < 8; ++i) MARKM();  // levels 0..7
  GETM(10);
  POPM();  // level 7: nothing freed
  POPM();  // level 6
  uint32_t sizes[2];
  EXPECT_EQ(MemLevelBlocks(sizes, 2), 1);  // now level 5 sees the block
  // Leaves level 5 and frees the block requested at level 7; the count below is that of level 4.
  POPM();
  EXPECT_EQ(MemLevelBlocks(sizes, 2), 0);
  POPMALL();
  EXPECT_EQ(ACTMEMPTR, -1);
}

TEST_F(ErrorsTest, GetmWithoutLevelOpensLevelZero) {
  EXPECT_NE(GETM(16), nullptr);
  EXPECT_EQ(ACTMEMPTR, 0);
  POPMALL();
}

}  // namespace
}  // namespace kl
