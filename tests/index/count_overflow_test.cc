// A primary index entry whose record count a damaged index file holds near the
// 32-bit limits: an insert below it reports the damaged index (7) instead of
// overflowing the count (found by fuzz_index).
#include <string>

#include "engine/api/engine_api.h"
#include "tests/api/api_env.h"

namespace kl::testing {
namespace {

class CountOverflowTest : public ApiEnv {};

TEST_F(CountOverflowTest, InsertUnderADamagedCountReportsTheIndex) {
  // The last root entry's count, stored as two shorts (value + 0x8000, high
  // byte first; low 16 bits, then high 16 bits): 2^31 - 1 under a block with
  // room, and -2^31 + 5 under a full block (the insert splits it).
  struct Case {
    int records;
    char low[2], high[2];
  };
  for (const Case &k : {Case{200, {'\x7F', '\xFF'}, {'\xFF', '\xFF'}},
                        Case{210, {'\x80', '\x05'}, {'\x00', '\x00'}}}) {
    SCOPED_TRACE(k.records);
    Make("CNT", k.records, true);
    const std::string kl = dir.hostFile("CNT.KL");
    std::string bytes = ReadFileBytes(kl);
    // Index header: 173 bytes for one key field; the root is block 1. An
    // entry: key (4), block (2), count low (2), count high (2).
    const size_t block = 173;
    ASSERT_GT(bytes.size(), block + 1024 - 1);
    const size_t last = static_cast<uint8_t>(bytes[block + 4]) | static_cast<uint8_t>(bytes[block + 5]) << 8;
    const size_t count = block + 6 + last + 6;
    bytes.replace(count, 2, k.low, 2);
    bytes.replace(count + 2, 2, k.high, 2);
    WriteFileBytes(kl, bytes);

    TABLEHANDLE h = Open("CNT");
    if (h == 0) continue;  // refused at the open: nothing to insert into
    RECORDHANDLE r = 0;
    ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
    ASSERT_EQ(KLPUTLONG(r, 1, 1000000), 0);  // goes under the last entry
    const int16_t code = KLRECINSERT(h, r);
    EXPECT_TRUE(code == KLERR_INDEX_CORRUPT) << code;
    KLEXIT();
    ASSERT_EQ(KLINIT(), 0);
  }
}

}  // namespace
}  // namespace kl::testing
