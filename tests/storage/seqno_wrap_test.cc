// The change sequence number of a table header comes from the file: a save
// of a table whose header holds the largest value wraps it (it was a signed
// overflow, found by fuzz_index), and the wrapped number is what is written.
#include <cstdint>
#include <limits>

#include "tests/storage/storage_fixture.h"

namespace kl::testing {
namespace {

class SeqNoWrapTest : public StorageTest {};

TEST_F(SeqNoWrapTest, SaveWrapsTheLargestSequenceNumber) {
  const std::string path = MakeNameQty(3);
  RD *rd = Find(path);
  ASSERT_NE(rd, nullptr);
  rd->seqNo = std::numeric_limits<int32_t>::max();
  ASSERT_EQ(EngineDo([&] {
              RCB *c = ROPEN(rd);
              TOFIRST(c);
              DIRTY(c);
              RCLOSE(c);
              RSAVE(rd);
            }),
            0);
  EXPECT_EQ(rd->seqNo, std::numeric_limits<int32_t>::min());
  int32_t onDisk = 0;
  ASSERT_EQ(EngineDo([&] { onDisk = READSEQNO(rd); }), 0);
  EXPECT_EQ(onDisk, std::numeric_limits<int32_t>::min());
}

}  // namespace
}  // namespace kl::testing
