// A program reading a shared table while another program changes it: its
// next read gives the record it was on, wherever that went, or 50 when it was
// deleted; with nothing changed a read costs one 4-byte read.
#include <set>

#include "engine/core/errors.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

class SyncTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    Make("T", 60);  // record i holds Id i
  }
  // Reads the current record of (h, r): its Id, or -code on failure.
  static int32_t Current(TABLEHANDLE h, RECORDHANDLE r) {
    const int16_t code = KLRECGET(h, r);
    if (code != 0) return -code;
    int32_t id = 0;
    return KLGETLONG(r, 1, &id) == 0 ? id : -1;
  }
  // OpenReader on table `name`, standing on record 30 (its Id is 30).
  void OpenReaderOn30(const std::string &name, TABLEHANDLE *h, RECORDHANDLE *r) {
    ASSERT_NO_FATAL_FAILURE(OpenReader(name, h, r));
    ASSERT_EQ(KLRECGOTO(*h, 30), 0);
    ASSERT_EQ(Current(*h, *r), 30);
  }
};

TEST_F(SyncTest, TheReaderFollowsItsRecordThroughOtherProgramsChanges) {
  Peer writer;
  ASSERT_NO_FATAL_FAILURE(StartWriter(writer, "T"));
  FaultPlatform fp;
  fp.virtualDelays();
  TABLEHANDLE h = 0;
  RECORDHANDLE r = 0;
  ASSERT_NO_FATAL_FAILURE(OpenReaderOn30("T", &h, &r));

  // Nothing changed: one 4-byte read of the sequence number, no lock file.
  const int opens = fp.calls(FaultPlatform::Op::Open), reads = fp.calls(FaultPlatform::Op::Read),
            locks = fp.calls(FaultPlatform::Op::Lock);
  ASSERT_EQ(Current(h, r), 30);
  EXPECT_EQ(fp.calls(FaultPlatform::Op::Open), opens);
  EXPECT_EQ(fp.calls(FaultPlatform::Op::Lock), locks);
  EXPECT_EQ(fp.calls(FaultPlatform::Op::Read), reads + 1);

  struct Step {
    const char *what;
    const char *op;
    int32_t at;      // the writer's record number
    int32_t value;   // update / insert: the Id written
    int32_t expect;  // the reader's next read: an Id, or -50
  };
  const Step steps[] = {
      {"a deletion before the reader's record", "delete", 10, 0, 30},
      {"an insertion before it", "insert", 5, 1000, 30},
      {"a change of another record", "update", 40, 2000, 30},
      {"a change of the record itself", "update", 30, 3000, 3000},
      {"a deletion after it", "delete", 50, 0, 3000},
      {"its deletion", "delete", 30, 0, -KLERR_RECORD_DELETED},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(writer.call(s.op, "", s.at, std::to_string(s.value)).code, 0);
    EXPECT_EQ(Current(h, r), s.expect);
  }
  EXPECT_EQ(KLTBLCLOSE(h), 0);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(writer.call("exit").code, 0);
  EXPECT_TRUE(FilesEndingWith(".LCK").empty());
}

}  // namespace
}  // namespace kl::testing

namespace kl::testing {
namespace {

TEST_F(SyncTest, OnAKeyedTableADeletedRecordIsReportedNotPassedOver) {
  Make("K", 60, true);
  Peer writer;
  ASSERT_NO_FATAL_FAILURE(StartWriter(writer, "K"));
  TABLEHANDLE h = 0;
  RECORDHANDLE r = 0;
  ASSERT_NO_FATAL_FAILURE(OpenReaderOn30("K", &h, &r));
  ASSERT_EQ(writer.call("delete", "", 10).code, 0);
  EXPECT_EQ(Current(h, r), 30);
  // The reader's record goes: its key search would land on the next key,
  // but the read reports the deletion.
  ASSERT_EQ(writer.call("delete", "", 29).code, 0);
  EXPECT_EQ(Current(h, r), -KLERR_RECORD_DELETED);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(writer.call("exit").code, 0);
}

TEST_F(SyncTest, ADamagedImageAreaNeverStopsTheEngine) {
  Peer writer;
  ASSERT_NO_FATAL_FAILURE(StartWriter(writer, "T"));
  TABLEHANDLE h = 0;
  RECORDHANDLE r = 0;
  ASSERT_NO_FATAL_FAILURE(OpenReaderOn30("T", &h, &r));
  // Another program wrote nonsense into this reader's area: a window far
  // away and shifts that point outside the table.
  std::string bytes = ReadFileBytes(dir.hostFile("T.LCK"));
  size_t pos = 94;
  bool damaged = false;
  for (const LockEntry &e : ReadLock("T.LCK").entries) {
    if (e.type == 2 && e.session == 2) {
      damaged = true;
      for (size_t i = pos + 24; i < pos + 24 + 216; ++i) bytes[i] = static_cast<char>(0x7F);
    }
    pos += e.size;
  }
  ASSERT_TRUE(damaged);
  WriteFileBytes(dir.hostFile("T.LCK"), bytes);
  ASSERT_EQ(writer.call("delete", "", 10).code, 0);
  const int32_t id = Current(h, r);
  EXPECT_GE(id, 1);               // a record of the table, whichever the lost window gives
  EXPECT_EQ(KLRECGOTO(h, 5), 0);  // the engine goes on
  EXPECT_EQ(Current(h, r), 5);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(writer.call("exit").code, 0);
}

}  // namespace
}  // namespace kl::testing

namespace kl::testing {
namespace {

TEST_F(SyncTest, EveryFailingHostCallOfAReadOnAChangedTableEndsCleanly) {
  std::set<int> codes;
  int n = 1;
  for (;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    Peer writer;
    ASSERT_NO_FATAL_FAILURE(StartWriter(writer, "T"));
    bool reached = false;
    {
      FaultPlatform fp;
      fp.virtualDelays();
      TABLEHANDLE h = 0;
      RECORDHANDLE r = 0;
      ASSERT_NO_FATAL_FAILURE(OpenReaderOn30("T", &h, &r));
      ASSERT_EQ(writer.call("delete", "", 10).code, 0);
      fp.failNth(FaultPlatform::Op::Any, n, EIO);
      const int32_t got = Current(h, r);
      reached = fp.calls(FaultPlatform::Op::Any) >= n;
      fp.reset();
      codes.insert(got < 0 ? -got : 0);
      if (got >= 0) {
        EXPECT_EQ(got, 30);
      }
      if (ISAM_STATE == 1) {
        EXPECT_EQ(KLEXIT(), 0);
      }
      ResetEngineState();
    }
    EXPECT_EQ(writer.call("exit").code, 0);
    // Nothing is left held: the lock files go with the writer's exit (the
    // reader's entries, if its stop could not remove them, with its session).
    Peer check;
    ASSERT_EQ(check.start(netDir(), "check"), 0);
    EXPECT_EQ(check.open("T"), 0);
    EXPECT_EQ(check.call("exit").code, 0);
    EXPECT_TRUE(FilesEndingWith(".LCK").empty());
    if (::testing::Test::HasFailure() || !reached) break;
    Make("T", 60);  // the deleted record back
  }
  EXPECT_GT(n, 10);  // the read on a changed table makes that many host calls at least
  for (int c : codes) EXPECT_TRUE(c == 0 || c == KLERR_HARDWARE || c == KLERR_PREVIOUS_FATAL) << c;
}

}  // namespace
}  // namespace kl::testing

namespace kl::testing {
namespace {

// After a read reported that another program deleted the reader's record
// (50), the reader's cursor stands before the record that took its number,
// which the reader has not read. A delete or a change of "the current
// record" is refused with 50 then and leaves that record alone (it deleted
// it, or wrote the old record's bytes over it); a move goes on from the gap,
// and after it the record can be deleted.
TEST_F(SyncTest, AfterA50NoDeleteOrChangeReachesTheRecordThatTookItsPlace) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    Make("K", 60, keyed);
    Peer writer;
    ASSERT_NO_FATAL_FAILURE(StartWriter(writer, "K"));
    FaultPlatform fp;
    fp.virtualDelays();
    TABLEHANDLE h = 0;
    RECORDHANDLE r = 0;
    ASSERT_NO_FATAL_FAILURE(OpenReaderOn30("K", &h, &r));
    ASSERT_EQ(writer.call("delete", "", 30).code, 0);
    EXPECT_EQ(Current(h, r), -KLERR_RECORD_DELETED);  // the buffer keeps Id 30
    EXPECT_EQ(KLRECUPDATE(h, r), KLERR_RECORD_DELETED);
    EXPECT_EQ(KLRECDELETE(h), KLERR_RECORD_DELETED);
    RECORDNUMBER count = 0;
    EXPECT_EQ(KLTBLNRECS(h, &count), 0);
    EXPECT_EQ(count, 59);
    EXPECT_EQ(KLRECNEXT(h), 0);
    EXPECT_EQ(Current(h, r), 31);
    EXPECT_EQ(KLRECDELETE(h), 0);
    EXPECT_EQ(Current(h, r), 32);
    EXPECT_EQ(KLRECPREV(h), 0);
    EXPECT_EQ(Current(h, r), 29);
    EXPECT_EQ(KLEXIT(), 0);
    EXPECT_EQ(writer.call("exit").code, 0);
  }
}

}  // namespace
}  // namespace kl::testing

namespace kl::testing {
namespace {

// The record count and the current record number of a shared table follow
// another program's inserts and deletes at once, as a record read does; with
// nothing changed they cost one 4-byte read and no lock file. The deletion of
// the reader's record found on the way is still reported by its next read.
TEST_F(SyncTest, CountAndRecordNumberFollowOtherProgramsAtOnce) {
  Peer writer;
  ASSERT_NO_FATAL_FAILURE(StartWriter(writer, "T"));
  FaultPlatform fp;
  fp.virtualDelays();
  TABLEHANDLE h = 0;
  RECORDHANDLE r = 0;
  ASSERT_NO_FATAL_FAILURE(OpenReaderOn30("T", &h, &r));
  const auto count = [&] {
    RECORDNUMBER n = -1;
    const int16_t code = KLTBLNRECS(h, &n);
    return code != 0 ? -code : n;
  };
  const auto number = [&] {
    RECORDNUMBER n = -1;
    const int16_t code = KLRECNUM(h, &n);
    return code != 0 ? -code : n;
  };
  EXPECT_EQ(count(), 60);

  // Nothing changed: one 4-byte read of the sequence number each, no lock file.
  const int opens = fp.calls(FaultPlatform::Op::Open), reads = fp.calls(FaultPlatform::Op::Read),
            locks = fp.calls(FaultPlatform::Op::Lock);
  EXPECT_EQ(count(), 60);
  EXPECT_EQ(number(), 30);
  EXPECT_EQ(fp.calls(FaultPlatform::Op::Open), opens);
  EXPECT_EQ(fp.calls(FaultPlatform::Op::Lock), locks);
  EXPECT_EQ(fp.calls(FaultPlatform::Op::Read), reads + 2);

  for (int i = 0; i < 5; ++i) ASSERT_EQ(writer.call("insert", "", 5, "1000").code, 0);
  EXPECT_EQ(count(), 65);
  EXPECT_EQ(number(), 35);  // five records went in before the reader's
  ASSERT_EQ(writer.call("delete", "", 1).code, 0);
  ASSERT_EQ(writer.call("delete", "", 60).code, 0);
  EXPECT_EQ(number(), 34);
  EXPECT_EQ(count(), 63);
  EXPECT_EQ(Current(h, r), 30);

  // The reader's own record goes: the count and the number answer for the
  // table as it is now, and the read still reports the deletion.
  ASSERT_EQ(writer.call("delete", "", 34).code, 0);
  EXPECT_EQ(count(), 62);
  EXPECT_EQ(number(), 34);
  EXPECT_EQ(Current(h, r), -KLERR_RECORD_DELETED);
  EXPECT_EQ(KLRECNEXT(h), 0);  // the record that took its number
  EXPECT_EQ(Current(h, r), 31);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(writer.call("exit").code, 0);
}

}  // namespace
}  // namespace kl::testing
