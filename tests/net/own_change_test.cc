// A program with two handles on one shared table changes it through one of
// them while another program changes it too: the other handle reads the
// record it was on after each change, its own program's as well as the
// other program's, and its next move goes on from that record. Its image
// area takes the own change, so the handle follows the record through the
// area alone: never by key or number as well, which moved it twice.
#include "engine/core/errors.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

constexpr FIELDHANDLE kId = 1, kVal = 2, kAlt = 3;

struct Case {
  const char *name;
  FIELDHANDLE writer, reader;  // the handles' index fields (0: a table handle)
  bool insert;  // the own change: an insertion (else a deletion) before the record
};

class OwnChangeTest : public NetTest {
 protected:
  // Keyed T (Id, Val, Alt): Ids 10..100 step 10, Val = 1000 - Id (a view on
  // it goes the other way round), Alt = Id, with incremental indexes on Val
  // and Alt. (A program has one handle on an unkeyed table: it has no
  // indexes, and a table opens once on each index field.)
  void MakeT() {
    ASSERT_EQ(KLINIT(), 0);
    std::vector<Bytes> recs;
    for (int32_t id = 10; id <= 100; id += 10)
      recs.push_back(Rec({Long(id), Long(1000 - id), Long(id)}));
    ASSERT_EQ(MakeTable(dir.dosFile("T.DB"),
                        {{"Id", TypeLong()}, {"Val", TypeLong()}, {"Alt", TypeLong()}}, 1, recs),
              0);
    std::string name = "T";
    TABLEHANDLE t = 0;
    ASSERT_EQ(KLTBLOPEN(name.data(), &t, 0, 0), 0);
    ASSERT_EQ(KLINDEXCREATE(t, kVal, 1), 0);
    ASSERT_EQ(KLINDEXCREATE(t, kAlt, 1), 0);
    ASSERT_EQ(KLEXIT(), 0);
  }
  // The Id of the current record of (h, r), or -code.
  static int32_t Current(TABLEHANDLE h, RECORDHANDLE r) {
    if (int16_t c = KLRECGET(h, r)) return -c;
    int32_t id = 0;
    KLGETLONG(r, kId, &id);
    return id;
  }
  // Puts (h, r) on the record with that Id, in the handle's own order.
  static void Find(TABLEHANDLE h, RECORDHANDLE r, int32_t id) {
    for (int16_t c = KLRECFIRST(h); c == 0; c = KLRECNEXT(h))
      if (Current(h, r) == id) return;
    ADD_FAILURE() << "no Id " << id;
  }
};

class OwnChangeCases : public OwnChangeTest, public ::testing::WithParamInterface<Case> {};

TEST_P(OwnChangeCases, EveryHandleReadsItsRecordAfterOwnAndOtherProgramsChanges) {
  const Case &k = GetParam();
  MakeT();
  Peer other;
  ASSERT_EQ(other.start(netDir(), "other"), 0);
  ASSERT_EQ(other.call("wopen", "T").code, 0);
  FaultPlatform fp;
  fp.virtualDelays();
  ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "me"), 0);
  std::string name = "T";
  TABLEHANDLE w = 0, x = 0;  // the writing handle and the reader
  RECORDHANDLE wr = 0, xr = 0;
  ASSERT_EQ(KLTBLOPEN(name.data(), &w, k.writer, 0), 0);
  ASSERT_EQ(KLRECBUFOPEN(w, &wr), 0);
  ASSERT_EQ(KLTBLOPEN(name.data(), &x, k.reader, 0), 0);
  ASSERT_EQ(KLRECBUFOPEN(x, &xr), 0);
  Find(x, xr, 60);

  // The own change, through the other handle: Id 5 inserted (record 1), or
  // Id 20 (record 2) deleted.
  if (k.insert) {
    KLRECBUFEMPTY(wr);
    KLPUTLONG(wr, kId, 5);
    KLPUTLONG(wr, kVal, 995);
    KLPUTLONG(wr, kAlt, 5);
    ASSERT_EQ(KLRECINSERT(w, wr), 0);
  } else {
    Find(w, wr, 20);
    ASSERT_EQ(KLRECDELETE(w), 0);
  }
  EXPECT_EQ(Current(x, xr), 60);

  // The other program changes a record after the reader's (Id 90; the
  // writer's field 1 is Id, and the value stays), then inserts one before it
  // (Id 1, record 1).
  ASSERT_EQ(other.call("update", "", k.insert ? 10 : 8, "90").code, 0);
  EXPECT_EQ(Current(x, xr), 60);
  ASSERT_EQ(other.call("insert", "", 1, "1").code, 0);
  EXPECT_EQ(Current(x, xr), 60);
  // A second own change before the reader's record, after the other
  // program's: the reader's area holds both.
  Find(w, wr, 10);
  ASSERT_EQ(KLRECDELETE(w), 0);
  EXPECT_EQ(Current(x, xr), 60);

  // The next record: Id 70, or 50 in the view on Val.
  ASSERT_EQ(KLRECNEXT(x), 0);
  EXPECT_EQ(Current(x, xr), k.reader == kVal ? 50 : 70);
  ASSERT_EQ(KLRECPREV(x), 0);
  EXPECT_EQ(Current(x, xr), 60);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(other.call("exit").code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnChangeCases,
    ::testing::Values(Case{"TableWritesViewReadsInsert", 0, kVal, true},
                      Case{"TableWritesViewReadsDelete", 0, kVal, false},
                      Case{"ViewWritesTableReadsInsert", kVal, 0, true},
                      Case{"ViewWritesTableReadsDelete", kVal, 0, false},
                      Case{"ViewWritesViewReadsInsert", kVal, kAlt, true},
                      Case{"ViewWritesViewReadsDelete", kVal, kAlt, false}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// The other handle's number asked, or its record changed, before anything
// synchronised it: the deletion just before its record, by its own program
// or another one, is not taken for a deletion of its record (50), nor
// applied twice.
TEST_F(OwnChangeTest, TheOtherHandleFindsNoFalseDeletionJustBeforeItsRecord) {
  MakeT();
  Peer other;
  ASSERT_EQ(other.start(netDir(), "other"), 0);
  ASSERT_EQ(other.call("wopen", "T").code, 0);
  FaultPlatform fp;
  fp.virtualDelays();
  ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "me"), 0);
  std::string name = "T";
  TABLEHANDLE w = 0, x = 0;
  RECORDHANDLE wr = 0, xr = 0;
  ASSERT_EQ(KLTBLOPEN(name.data(), &w, kVal, 0), 0);
  ASSERT_EQ(KLRECBUFOPEN(w, &wr), 0);
  ASSERT_EQ(KLTBLOPEN(name.data(), &x, 0, 0), 0);
  ASSERT_EQ(KLRECBUFOPEN(x, &xr), 0);
  Find(x, xr, 60);
  RECORDNUMBER at = 0;

  // This program deletes Id 50 through the view; x changes its record.
  Find(w, wr, 50);
  ASSERT_EQ(KLRECDELETE(w), 0);
  EXPECT_EQ(KLRECNUM(x, &at), 0);
  EXPECT_EQ(at, 5);
  ASSERT_EQ(KLRECGET(x, xr), 0);
  KLPUTLONG(xr, kAlt, 61);
  EXPECT_EQ(KLRECUPDATE(x, xr), 0);
  EXPECT_EQ(Current(x, xr), 60);

  // Another program deletes Id 40 (record 4); this program finds the change
  // through the view (on Id 100, its first record); x is asked its number,
  // then reads.
  Find(w, wr, 100);
  ASSERT_EQ(other.call("delete", "", 4).code, 0);
  EXPECT_EQ(Current(w, wr), 100);
  EXPECT_EQ(KLRECNUM(x, &at), 0);
  EXPECT_EQ(at, 4);
  EXPECT_EQ(Current(x, xr), 60);

  // Once more with Id 30, and x deletes its record.
  ASSERT_EQ(other.call("delete", "", 3).code, 0);
  EXPECT_EQ(Current(w, wr), 100);
  EXPECT_EQ(KLRECNUM(x, &at), 0);
  EXPECT_EQ(KLRECDELETE(x), 0);
  EXPECT_EQ(Current(x, xr), 70);

  // The view deletes x's record: x's next read reports it (50), as for a
  // deletion by another program, and x goes on from the gap to the record
  // after it.
  Find(w, wr, 70);
  ASSERT_EQ(KLRECDELETE(w), 0);
  EXPECT_EQ(Current(x, xr), -KLERR_RECORD_DELETED);
  ASSERT_EQ(KLRECNEXT(x), 0);
  EXPECT_EQ(Current(x, xr), 80);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(other.call("exit").code, 0);
  int16_t problems = -1;
  char report[512] = {};
  ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "check"), 0);
  ASSERT_EQ(KLTBLCHECK("T", sizeof report, report, &problems), 0);
  EXPECT_EQ(problems, 0) << report;
  EXPECT_EQ(KLEXIT(), 0);
}

// The other handle's synchronisation itself meets another program's change
// (its obsolescence check flushes): that leaves nothing behind for a later
// synchronisation, which starts from where the handle went in between.
TEST_F(OwnChangeTest, ASynchronisationThatFlushesLeavesNoOldPlaceBehind) {
  MakeT();
  Peer other;
  ASSERT_EQ(other.start(netDir(), "other"), 0);
  ASSERT_EQ(other.call("wopen", "T").code, 0);
  FaultPlatform fp;
  fp.virtualDelays();
  ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "me"), 0);
  std::string name = "T";
  TABLEHANDLE w = 0, x = 0;
  RECORDHANDLE wr = 0, xr = 0;
  ASSERT_EQ(KLTBLOPEN(name.data(), &w, 0, 0), 0);
  ASSERT_EQ(KLRECBUFOPEN(w, &wr), 0);
  ASSERT_EQ(KLTBLOPEN(name.data(), &x, kAlt, 0), 0);  // in Id order
  ASSERT_EQ(KLRECBUFOPEN(x, &xr), 0);
  Find(x, xr, 30);
  ASSERT_EQ(KLRECGOTO(w, 1), 0);
  ASSERT_EQ(KLRECDELETE(w), 0);                          // Id 10, by this program
  ASSERT_EQ(other.call("delete", "", 8).code, 0);        // Id 100
  EXPECT_EQ(Current(x, xr), 30);
  ASSERT_EQ(KLRECNEXT(x), 0);
  ASSERT_EQ(KLRECNEXT(x), 0);
  EXPECT_EQ(Current(x, xr), 50);                         // record 4
  ASSERT_EQ(other.call("delete", "", 3).code, 0);        // Id 40, the record before
  EXPECT_EQ(Current(x, xr), 50);
  ASSERT_EQ(KLRECPREV(x), 0);
  EXPECT_EQ(Current(x, xr), 30);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(other.call("exit").code, 0);
}

// The stress test's view read (KLRECGOTO, then KLRECGET and KLRECNEXT) gave
// 89 now and then: the view stood on the table's last record, its program
// inserted a record before it through its table handle, the view moved
// (onto the same record, by key), another program changed the table, and
// the read, synchronising from the view's area, applied the insertion a
// second time and put the view after the last record.
TEST_F(OwnChangeTest, AViewOnTheLastRecordReadsItAfterAnOwnInsertAMoveAndAnotherChange) {
  MakeT();
  Peer other;
  ASSERT_EQ(other.start(netDir(), "other"), 0);
  ASSERT_EQ(other.call("wopen", "T").code, 0);
  FaultPlatform fp;
  fp.virtualDelays();
  ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "me"), 0);
  std::string name = "T";
  TABLEHANDLE t = 0, v = 0;
  RECORDHANDLE r = 0, vr = 0;
  ASSERT_EQ(KLTBLOPEN(name.data(), &t, 0, 0), 0);
  ASSERT_EQ(KLRECBUFOPEN(t, &r), 0);
  ASSERT_EQ(KLTBLOPEN(name.data(), &v, kVal, 0), 0);
  ASSERT_EQ(KLRECBUFOPEN(v, &vr), 0);
  // The view's first record (Val 900) is the table's last (Id 100).
  ASSERT_EQ(KLRECGOTO(v, 1), 0);
  ASSERT_EQ(Current(v, vr), 100);
  KLRECBUFEMPTY(r);
  KLPUTLONG(r, kId, 5);
  KLPUTLONG(r, kVal, 995);
  KLPUTLONG(r, kAlt, 5);
  ASSERT_EQ(KLRECINSERT(t, r), 0);
  ASSERT_EQ(KLRECGOTO(v, 1), 0);
  ASSERT_EQ(other.call("update", "", 10, "90").code, 0);  // Id 90, record 10 now
  EXPECT_EQ(Current(v, vr), 100);
  ASSERT_EQ(KLRECNEXT(v), 0);
  EXPECT_EQ(Current(v, vr), 90);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(other.call("exit").code, 0);
}

}  // namespace
}  // namespace kl::testing
