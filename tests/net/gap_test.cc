// After a read reported that another program deleted the reader's record
// (50), the reader's cursor stands in a gap: before the record that took the
// deleted one's number, which the reader has not read. A lock (and the
// question whether the record is locked) gives 50 there, as a delete or a
// change does, and locks nothing; a search that starts after the current
// record starts on that record instead of passing over it.
#include "engine/api/handles.h"
#include "engine/api/record_search.h"
#include "engine/core/errors.h"
#include "engine/index/search.h"
#include "engine/net/lock_file.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

class GapTest : public NetTest {
 protected:
  static int32_t Current(TABLEHANDLE h, RECORDHANDLE r) {
    if (int16_t c = KLRECGET(h, r)) return -c;
    int32_t id = 0;
    return KLGETLONG(r, 1, &id) == 0 ? id : -1;
  }
  int RecordLocks() const { return ReadLock("K.LCK").Count(ENT_RECLOCK); }
};

TEST_F(GapTest, InTheGapALockGives50AndASearchAfterTheCurrentRecordStartsOnTheNextOne) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    Make("K", 60, keyed);  // record i: Id i, Name "ri"
    Peer writer;
    ASSERT_NO_FATAL_FAILURE(StartWriter(writer, "K"));
    FaultPlatform fp;
    fp.virtualDelays();
    TABLEHANDLE h = 0;
    RECORDHANDLE r = 0;
    ASSERT_NO_FATAL_FAILURE(OpenReader("K", &h, &r));

    // Each search in turn, from a fresh gap at record 30: the writer deletes
    // the reader's record (Id id), and the search looks for its successor.
    struct Search {
      const char *what;
      bool byField;  // FINDFIELD on the field, else LOCATEVALUE with the Id
      int16_t field;
    };
    const Search searches[] = {
        {"by Id", true, 1}, {"by Name", true, 2}, {"by key image", false, 1}};
    int32_t id = 30;
    for (const Search &s : searches) {
      SCOPED_TRACE(s.what);
      ASSERT_EQ(KLRECGOTO(h, 30), 0);
      ASSERT_EQ(Current(h, r), id);
      ASSERT_EQ(writer.call("delete", "", 30).code, 0);
      EXPECT_EQ(Current(h, r), -KLERR_RECORD_DELETED);

      // No lock, and no answer about one, for the record in the gap.
      LOCKHANDLE lock = 7;
      EXPECT_EQ(KLRECLOCK(h, &lock), KLERR_RECORD_DELETED);
      EXPECT_EQ(lock, 0);
      int16_t locked = 7, count = 7;
      EXPECT_EQ(KLRECLOCKED(h, &locked), KLERR_RECORD_DELETED);
      EXPECT_EQ(KLTBLNLOCKS(h, &count), 0);
      EXPECT_EQ(count, 0);
      EXPECT_EQ(RecordLocks(), 0);

      // The successor, now record 30, is found from the gap.
      const int32_t next = id + 1;
      int16_t found = -1;
      ASSERT_EQ(EngineDo([&] {
                  if (!ISVALIDHANDLE(h)) return;
                  if (s.field == 1) {
                    const Bytes image = Long(next);
                    found = s.byField ? FINDFIELD(image.data(), kBeginNext, 1, 1)
                                      : LOCATEVALUE(image.data(), 4, kBeginNext, 1);
                  } else {
                    const Bytes name = Alpha("r" + std::to_string(next), 8);
                    found = FINDFIELD(name.data(), kBeginNext, 2, 1);
                  }
                }),
                0);
      EXPECT_EQ(found, 1);
      RECORDNUMBER at = 0;
      EXPECT_EQ(KLRECNUM(h, &at), 0);
      EXPECT_EQ(at, 30);
      EXPECT_EQ(Current(h, r), next);
      id = next;
    }

    // Out of the gap, the record read is the one locked.
    LOCKHANDLE lock = 0;
    ASSERT_EQ(KLRECLOCK(h, &lock), 0);
    EXPECT_NE(lock, 0);
    EXPECT_EQ(writer.call("reclock", "K.DB", 30).code, KLERR_RECORD_LOCKED);
    EXPECT_EQ(writer.call("reclock", "K.DB", 31).code, 0);
    EXPECT_EQ(KLRECUNLOCK(h, lock), 0);
    EXPECT_EQ(KLEXIT(), 0);
    EXPECT_EQ(writer.call("exit").code, 0);
  }
}

}  // namespace
}  // namespace kl::testing
