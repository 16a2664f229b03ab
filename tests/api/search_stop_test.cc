// A field search on a table whose index on the field has a damaged primary
// index header (it claims 4-KB blocks). Found by fuzz_index: in the smallest
// swap buffer the search once stopped the engine half-way (no room for the
// claimed blocks, internal error 129) and then put its saved place back on a
// cursor the stop had closed. The block size is now checked against the
// file and its table when the index is opened, so the index is refused as
// damaged, the search builds it afresh (as it does an out-of-date one) and
// the engine goes on.
// The files are those of that fuzz input (fuzz/regress_index, the layout of
// fuzz/fuzz_index.cc): a keyed table of 120 records with an incremental index
// on field 4 whose primary index header was damaged.
#include <fstream>
#include <iterator>
#include <string>

#include "engine/api/handles.h"
#include "engine/api/recbuf.h"
#include "engine/api/record_search.h"
#include "engine/core/error_codes.h"
#include "engine/index/search.h"
#include "engine/storage/field_types.h"
#include "tests/api/api_env.h"

namespace kl::testing {
namespace {

class SearchStopTest : public ApiEnv {};

TEST_F(SearchStopTest, SearchThatStopsTheEngineLeavesNoDanglingCursor) {
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/fuzz/regress_index/search_stop_null_cursor",
                   std::ios::binary);
  ASSERT_TRUE(in.good());
  const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const char *const kExt[] = {".DB", ".KL", ".X04", ".Y04"};
  size_t at = 1;
  for (int i = 0; i < 4; ++i) {
    ASSERT_LE(at + 4, input.size());
    const size_t len = static_cast<uint8_t>(input[at + 2]) | static_cast<uint8_t>(input[at + 3]) << 8;
    WriteFileBytes(dir.hostFile(std::string("STOP") + kExt[static_cast<uint8_t>(input[at]) % 4]),
                   input.substr(at + 4, len));
    at += 4 + len;
  }
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLSETDEFAULTS(8, 0, 0, 0, 0, nullptr), 0);
  ASSERT_EQ(KLINIT(), 0);
  TABLEHANDLE h = Open("STOP");
  ASSERT_NE(h, 0);
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
  // The moves the fuzz input made before its search.
  RECORDNUMBER n = 0;
  ASSERT_EQ(KLTBLNRECS(h, &n), 0);
  ASSERT_EQ(KLRECFIRST(h), 0);
  for (int i = 0; i < 60 && KLRECNEXT(h) == 0; ++i) KLRECGET(h, r);
  ASSERT_EQ(KLRECLAST(h), 0);
  for (int i = 0; i < 60 && KLRECPREV(h) == 0; ++i) KLRECGET(h, r);
  for (RECORDNUMBER to : {RECORDNUMBER{1}, RECORDNUMBER{2}, n / 2, n - 1, n})
    if (KLRECGOTO(h, to) == 0) KLRECGET(h, r);
  ASSERT_EQ(KLRECFIRST(h), 0);
  ASSERT_EQ(KLRECGET(h, r), 0);
  int16_t found = -1;
  const int16_t code = EngineDo([&] {
    if (ISVALIDHANDLE(h)) found = FINDFIELD(RECPTR(r) + FLDOFFSET(CURRRD, 3), kBeginFirst, 4, 1);
  });
  // The search finds the first record's value.
  EXPECT_EQ(code != 0 ? code : KL_ERROR_CODE, 0);
  EXPECT_EQ(found, 1);
  RECORDNUMBER left = 0;
  EXPECT_EQ(KLTBLNRECS(h, &left), 0);  // the engine goes on
  EXPECT_EQ(left, n);
  char name[] = "STOP";
  TABLEHANDLE v = 0;
  ASSERT_EQ(KLTBLOPEN(name, &v, 4, 0), 0);  // on the index the search built
  EXPECT_EQ(KLTBLNRECS(v, &left), 0);
  EXPECT_EQ(left, n);
  // The later tests get the default swap buffer back.
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLSETDEFAULTS(32, 0, 0, 0, 0, nullptr), 0);
  ASSERT_EQ(KLINIT(), 0);
}

}  // namespace
}  // namespace kl::testing
