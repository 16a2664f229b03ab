// A field search that stops the engine half-way (an internal error: no room in
// the smallest swap buffer for the 4-KB blocks a damaged index header claims)
// ends with the engine's code, without touching the cursors the stop closed.
// Found by fuzz_index: the search put its saved place back on a null cursor.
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
  EXPECT_NE(found, 1);
  // The search ends with the stop's code: the internal error, or "engine
  // stopped" raised by the search's own pending-error check after it.
  const int16_t got = code != 0 ? code : KL_ERROR_CODE;
  EXPECT_TRUE(got == KLERR_NO_SWAP_SPACE || got == KLERR_PREVIOUS_FATAL) << got;
  RECORDNUMBER left = 0;
  EXPECT_EQ(KLTBLNRECS(h, &left), KLERR_PREVIOUS_FATAL);  // the engine has stopped
  // A new start works; the later tests get the default swap buffer back.
  ASSERT_EQ(KLINIT(), 0);
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLSETDEFAULTS(32, 0, 0, 0, 0, nullptr), 0);
  ASSERT_EQ(KLINIT(), 0);
}

}  // namespace
}  // namespace kl::testing
