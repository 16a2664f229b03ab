// A view (a handle on a secondary index) of a shared keyed table while
// another program changes the table: the view's next read finds its record
// again through the table cursor's image area and the index, or gives 50
// when the record was deleted.
#include "engine/core/errors.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

constexpr int kRecords = 60;
constexpr FIELDHANDLE kVal = 2;

class ViewSyncTest : public NetTest {
 protected:
  // Keyed table K: record i holds Id i and Val 1000 - i, with an incremental
  // index on Val, so the view runs through the table backwards: its entry k
  // is the record with Id kRecords + 1 - k.
  void MakeViewTable() {
    ASSERT_EQ(KLINIT(), 0);
    std::vector<Bytes> recs;
    for (int i = 1; i <= kRecords; ++i) recs.push_back(Rec({Long(i), Long(1000 - i)}));
    ASSERT_EQ(MakeTable(dir.dosFile("K.DB"), {{"Id", TypeLong()}, {"Val", TypeLong()}}, 1, recs),
              0);
    std::string k = "K";
    TABLEHANDLE t = 0;
    ASSERT_EQ(KLTBLOPEN(k.data(), &t, 0, 0), 0);
    ASSERT_EQ(KLINDEXCREATE(t, kVal, 1), 0);
    ASSERT_EQ(KLEXIT(), 0);
  }
  // Reads the current record of (h, r): its Id, or -code on failure.
  static int32_t Current(TABLEHANDLE h, RECORDHANDLE r) {
    const int16_t code = KLRECGET(h, r);
    if (code != 0) return -code;
    int32_t id = 0;
    return KLGETLONG(r, 1, &id) == 0 ? id : -1;
  }
};

// The writer works through a table handle, by record number in key order.
// Before the view's record in key order is after it in the view's order,
// and the other way round; a change of the record's key moves it in the
// table but not in the view (its Val stays).
TEST_F(ViewSyncTest, TheViewsNextReadFindsItsRecordAfterOtherProgramsChanges) {
  MakeViewTable();
  struct Step {
    const char *what;
    const char *op;
    int32_t at;      // the writer's record number (key order)
    int32_t value;   // update: the new Id; insert: the Id of a copy of record at
    int32_t expect;  // the view's next read: an Id
    int32_t next;    // the Id KLRECNEXT on the view gives then
    int32_t prev;    // and KLRECPREV after that (back on the view's record)
  };
  // The view stands on Id 30 (its entry 31); its neighbours are Ids 29 (next)
  // and 31 (before it).
  const Step steps[] = {
      {"a deletion before it in key order", "delete", 10, 0, 30, 29, 30},
      {"a deletion before it in the view", "delete", 49, 0, 30, 29, 30},
      {"an insertion before it in key order", "insert", 5, -5, 30, 29, 30},
      {"a change of another record's key", "update", 2, 5000, 30, 29, 30},
      {"a deletion of its neighbour in the view", "delete", 28, 0, 30, 28, 30},
  };
  Peer writer;
  ASSERT_EQ(writer.start(netDir(), "writer"), 0);
  ASSERT_EQ(writer.call("wopen", "K").code, 0);
  FaultPlatform fp;
  fp.virtualDelays();
  ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "reader"), 0);
  std::string k = "K";
  TABLEHANDLE v = 0;
  ASSERT_EQ(KLTBLOPEN(k.data(), &v, kVal, 0), 0);
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLRECBUFOPEN(v, &r), 0);
  ASSERT_EQ(KLRECGOTO(v, kRecords + 1 - 30), 0);
  ASSERT_EQ(Current(v, r), 30);
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(writer.call(s.op, "", s.at, std::to_string(s.value)).code, 0);
    EXPECT_EQ(Current(v, r), s.expect);
    EXPECT_EQ(KLRECNEXT(v), 0);
    EXPECT_EQ(Current(v, r), s.next);
    EXPECT_EQ(KLRECPREV(v), 0);
    EXPECT_EQ(Current(v, r), s.prev);
  }
  EXPECT_EQ(KLTBLCLOSE(v), 0);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(writer.call("exit").code, 0);
  EXPECT_TRUE(FilesEndingWith(".LCK").empty());
}

// The writer deletes the view's record: the read gives 50. The index cursor
// is put back to its start, and the read then finds the first entry after
// the deleted record's saved one: the view stands before Id 29, the entry
// that took the deleted one's number. A read gives it; so does a
// KLRECNEXT right after the 50, which passes over nothing; KLRECPREV from
// there gives Id 31, the record before the deleted one.
TEST_F(ViewSyncTest, TheViewsRecordDeletedGives50AndTheViewGoesOnAfterIt) {
  for (const bool readAgain : {true, false}) {
    SCOPED_TRACE(readAgain ? "read after the 50" : "next after the 50");
    ResetEngineState();
    MakeViewTable();
    Peer writer;
    ASSERT_EQ(writer.start(netDir(), "writer"), 0);
    ASSERT_EQ(writer.call("wopen", "K").code, 0);
    FaultPlatform fp;
    fp.virtualDelays();
    ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "reader"), 0);
    std::string k = "K";
    TABLEHANDLE v = 0;
    ASSERT_EQ(KLTBLOPEN(k.data(), &v, kVal, 0), 0);
    RECORDHANDLE r = 0;
    ASSERT_EQ(KLRECBUFOPEN(v, &r), 0);
    const int32_t id = 30;
    ASSERT_EQ(KLRECGOTO(v, kRecords + 1 - id), 0);
    ASSERT_EQ(Current(v, r), id);
    ASSERT_EQ(writer.call("delete", "", id).code, 0);
    EXPECT_EQ(Current(v, r), -KLERR_RECORD_DELETED);
    RECORDNUMBER at = -1;
    EXPECT_EQ(KLRECNUM(v, &at), 0);
    EXPECT_EQ(at, kRecords + 1 - id);  // the entry after it has its number now
    if (readAgain) {
      EXPECT_EQ(Current(v, r), id - 1);
      EXPECT_EQ(KLRECNEXT(v), 0);
      EXPECT_EQ(Current(v, r), id - 2);
    } else {
      EXPECT_EQ(KLRECNEXT(v), 0);
      EXPECT_EQ(Current(v, r), id - 1);
      EXPECT_EQ(KLRECPREV(v), 0);
      EXPECT_EQ(Current(v, r), id + 1);
    }
    EXPECT_EQ(KLTBLCLOSE(v), 0);
    EXPECT_EQ(KLEXIT(), 0);
    EXPECT_EQ(writer.call("exit").code, 0);
  }
  EXPECT_TRUE(FilesEndingWith(".LCK").empty());
}

}  // namespace
}  // namespace kl::testing
