// BlockChangeCount: every event that may change what a block in the swap
// buffer holds, or which block a slot holds, moves the count; reading and
// moving among blocks already in the buffer does not.
#include "tests/storage/storage_fixture.h"

namespace kl::testing {
namespace {

class BlockChangeTest : public StorageTest {
 protected:
  BlockChangeTest() : StorageTest(8) {}
};

TEST_F(BlockChangeTest, ChangesMoveTheCountAndReadsInTheBufferDoNot) {
  std::string path = MakeNameQty(200);  // 46 records to a block: 5 blocks
  RD *rd = Find(path);
  ASSERT_NE(rd, nullptr);
  RCB *c = nullptr;
  uint64_t before = 0;
  auto moved = [&before] {
    const uint64_t now = BlockChangeCount();
    const bool m = now != before;
    before = now;
    return m;
  };
  ASSERT_EQ(EngineDo([&] { c = ROPEN(rd); }), 0);
  moved();
  ASSERT_EQ(EngineDo([&] { DTOFIRST(c); }), 0);
  EXPECT_TRUE(moved());  // block 1 loaded
  ASSERT_EQ(EngineDo([&] {
              for (int i = 0; i < 10; ++i) DPTNEXT(c);
              GETBLOCK(c, 1, 0);
            }),
            0);
  EXPECT_FALSE(moved());
  ASSERT_EQ(EngineDo([&] { GETBLOCK(c, 2, 0); }), 0);
  EXPECT_TRUE(moved());  // block 2 loaded
  ASSERT_EQ(EngineDo([&] { GETBLOCK(c, 1, 0); }), 0);
  EXPECT_FALSE(moved());  // still in the buffer
  ASSERT_EQ(EngineDo([&] { DIRTY(c); }), 0);
  EXPECT_TRUE(moved());
  ASSERT_EQ(EngineDo([&] { RSAVENOCLOSE(rd); }), 0);
  EXPECT_FALSE(moved());  // written back: the bytes stay
  ASSERT_EQ(EngineDo([&] { RFLUSH(rd); }), 0);
  EXPECT_TRUE(moved());
  EngineDo([&] { RCLOSE(c); });
}

}  // namespace
}  // namespace kl::testing
