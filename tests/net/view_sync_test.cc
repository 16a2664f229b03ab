// A view (a handle on a secondary index) of a shared keyed table while
// another program changes the table: the view's next read finds its record
// again through the table cursor's image area and the index, or gives 50
// when the record was deleted.
#include <strings.h>

#include <map>

#include "engine/api/handles.h"
#include "engine/core/errors.h"
#include "engine/net/net_session.h"
#include "engine/storage/cursor.h"
#include "engine/storage/table_file.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

constexpr int kRecords = 60;
constexpr FIELDHANDLE kVal = 2;

// Counts the host reads of K.DB while counting is on.
class CountingPlatform : public FaultPlatform {
 public:
  bool counting = false;
  int reads = 0;
  int open(const std::string &path, int flags) override {
    const int fd = FaultPlatform::open(path, flags);
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  int64_t read(int fd, void *buf, size_t count) override {
    const std::string &p = paths_[fd];
    if (counting && p.size() >= 4 && strcasecmp(p.c_str() + p.size() - 4, "K.DB") == 0) ++reads;
    return FaultPlatform::read(fd, buf, count);
  }
  int close(int fd) override {
    paths_.erase(fd);
    return FaultPlatform::close(fd);
  }

 private:
  std::map<int, std::string> paths_;
};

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
  ASSERT_NO_FATAL_FAILURE(StartWriter(writer, "K"));
  FaultPlatform fp;
  fp.virtualDelays();
  TABLEHANDLE v = 0;
  RECORDHANDLE r = 0;
  ASSERT_NO_FATAL_FAILURE(OpenReader("K", &v, &r, kVal));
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
    ASSERT_NO_FATAL_FAILURE(StartWriter(writer, "K"));
    FaultPlatform fp;
    fp.virtualDelays();
    TABLEHANDLE v = 0;
    RECORDHANDLE r = 0;
    ASSERT_NO_FATAL_FAILURE(OpenReader("K", &v, &r, kVal));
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

// A view's KLRECNEXT cut short by a block read: the view stands on Id 43,
// the last record of the first data block of K (its index on Name orders
// "r43" before "r44"); the writer deletes it; the move needs the table's
// second block for Id 44, which the swap buffer let go, and the block read
// finds the change. The repeated move starts from the deleted entry's place
// and takes the entry that followed it, Id 44, and passes over nothing after.
TEST_F(ViewSyncTest, AViewsNextCutShortByABlockReadLandsOnTheNextEntry) {
  Make("K", 200, true);  // record i: Id i, Name "r<i>"
  Make("U", 2000);
  {
    ASSERT_EQ(KLINIT(), 0);
    std::string k = "K";
    TABLEHANDLE t = 0;
    ASSERT_EQ(KLTBLOPEN(k.data(), &t, 0, 0), 0);
    ASSERT_EQ(KLINDEXCREATE(t, 2, 1), 0);
    ASSERT_EQ(KLEXIT(), 0);
  }
  Peer writer;
  ASSERT_NO_FATAL_FAILURE(StartWriter(writer, "K"));
  CountingPlatform cp;
  cp.virtualDelays();
  ASSERT_EQ(KLSETDEFAULTS(8, 0, 0, 0, 0, nullptr), 0);  // a small swap buffer
  ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "reader"), 0);
  std::string k = "K", u = "U";
  TABLEHANDLE v = 0, hu = 0;
  ASSERT_EQ(KLTBLOPEN(k.data(), &v, 2, 0), 0);
  ASSERT_EQ(KLTBLOPEN(u.data(), &hu, 0, 0), 0);
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLRECBUFOPEN(v, &r), 0);
  // The view's entry of Id 43: "r43" comes after r1, r10..r19, r100..r199,
  // r2, r20, r200, r21..r29, r3, r30..r39, r4, r40..r42.
  const RECORDNUMBER entry = 1 + 10 + 100 + 1 + 1 + 1 + 9 + 1 + 10 + 1 + 3 + 1;
  ASSERT_EQ(KLRECGOTO(v, entry), 0);
  ASSERT_EQ(Current(v, r), 43);
  for (RECORDNUMBER i = 1; i <= 2000; i += 40) ASSERT_EQ(KLRECGOTO(hu, i), 0);
  ASSERT_EQ(writer.call("delete", "", 43).code, 0);
  cp.reads = 0;
  cp.counting = true;
  EXPECT_EQ(KLRECNEXT(v), 0);
  cp.counting = false;
  EXPECT_GT(cp.reads, 0) << "the move read no block";
  EXPECT_EQ(Current(v, r), 44);
  EXPECT_EQ(KLRECNEXT(v), 0);
  EXPECT_EQ(Current(v, r), 45);
  EXPECT_EQ(KLRECPREV(v), 0);
  EXPECT_EQ(Current(v, r), 44);
  EXPECT_EQ(KLRECPREV(v), 0);
  EXPECT_EQ(Current(v, r), 42);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(writer.call("exit").code, 0);
}

// The check of a view's handle may read the table's header under its lock
// file. When that lock file cannot be had, a query on the view gives the
// lock file's code and the engine goes on: the query runs in a call frame.
TEST_F(ViewSyncTest, AQueryOnAViewWhoseCheckCannotHaveTheLockFileStopsNothing) {
  MakeViewTable();
  Peer holder;
  FaultPlatform fp;
  fp.virtualDelays();
  setenv("KALINOR_NET_WAIT_MS", "5000", 1);
  TABLEHANDLE v = 0;
  RECORDHANDLE r = 0;
  ASSERT_NO_FATAL_FAILURE(OpenReader("K", &v, &r, kVal));
  unsetenv("KALINOR_NET_WAIT_MS");
  // The index's version no longer matches the table's header in memory: the
  // check reads the header again, under the lock file.
  ASSERT_EQ(ISVALIDHANDLE(v), 1);
  RD *index = CURRSXRCB->rd;
  const uint8_t version = index->sxVersion;
  index->sxVersion = static_cast<uint8_t>(version + 1);
  ASSERT_EQ(holder.call("hold", dir.hostFile("K.LCK"), 0).code, 0);
  int16_t n = 9;
  char name[16] = "old";
  EXPECT_EQ(KLRECNFLDS(v, &n), KLERR_NO_DIR_ACCESS);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(KLFLDNAME(v, 1, sizeof name, name), KLERR_NO_DIR_ACCESS);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(ISAM_STATE, 1);
  ASSERT_EQ(holder.call("unhold").code, 0);
  index->sxVersion = version;
  EXPECT_EQ(KLRECNFLDS(v, &n), 0);
  EXPECT_EQ(n, 2);
  RECORDNUMBER count = 0;
  EXPECT_EQ(KLTBLNRECS(v, &count), 0);
  EXPECT_EQ(count, kRecords);
  NETWAITLIMIT = 600000;
  EXPECT_EQ(KLEXIT(), 0);
}

}  // namespace
}  // namespace kl::testing
