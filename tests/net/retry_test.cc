// Another program's change met at the awkward moments: inside the area
// bracket, so that the reader's operation is repeated on fresh data, and in
// the middle of a table open, between its registration and its positioning.
//
// The moments are made with a platform backend that calls a hook on the
// reader's own file calls: the hook has the writer (another process) change
// the table before the reader's call goes on.
#include <strings.h>

#include <functional>
#include <map>
#include <vector>

#include "engine/core/errors.h"
#include "engine/net/lock_file.h"
#include "engine/net/net_session.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

// A fault backend that knows the path behind every descriptor and calls
// onCall(path, call) before an open or read and after a close.
class HookPlatform : public FaultPlatform {
 public:
  std::function<void(const std::string &path, const char *call)> onCall;

  int open(const std::string &path, int flags) override {
    if (onCall) onCall(path, "open");
    const int fd = FaultPlatform::open(path, flags);
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  int64_t read(int fd, void *buf, size_t count) override {
    if (onCall) onCall(paths_[fd], "read");
    return FaultPlatform::read(fd, buf, count);
  }
  int close(int fd) override {
    const int r = FaultPlatform::close(fd);
    const std::string path = paths_[fd];
    paths_.erase(fd);
    if (onCall) onCall(path, "close");
    return r;
  }

 private:
  std::map<int, std::string> paths_;
};

bool EndsWith(const std::string &s, const char *tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

class RetryTest : public NetTest {
 protected:
  // Reads the current record of (h, r): its Id, or -code on failure.
  static int32_t Current(TABLEHANDLE h, RECORDHANDLE r) {
    const int16_t code = KLRECGET(h, r);
    if (code != 0) return -code;
    int32_t id = 0;
    return KLGETLONG(r, 1, &id) == 0 ? id : -1;
  }
  // Entries of session s in lock file name, of the given type.
  int EntriesOf(const std::string &name, uint16_t s, uint8_t type) const {
    int n = 0;
    for (const LockEntry &e : ReadLock(name).entries) n += e.session == s && e.type == type;
    return n;
  }
};

// The reader stands on record 30; the writer deletes it; the reader's next
// operation meets the change inside the bracket and is repeated on the
// changed table. A repeat that fails where the cursor stood (a record number
// past the new end) leaves the deletion for the next read to report.
TEST_F(RetryTest, AnOperationRepeatedAfterADeletionLeavesTheDeletionToTheNextRead) {
  struct Case {
    const char *what;
    bool keyed;
    bool evict;      // the table's blocks pushed out of the swap buffer first
    int32_t target;  // the reader's KLRECGOTO
    int16_t code;    // what it gives
    int32_t next;    // the next read: an Id, or -code
    int32_t then;    // the read after that
  };
  const Case cases[] = {
      // Every block cached: the move succeeds on the old blocks, and the
      // check of the window it leaves finds the change.
      {"keyed, found by the window check", true, false, 200, KLERR_OUT_OF_RANGE,
       -KLERR_RECORD_DELETED, 31},
      // The move reads a block from disk and finds the change there.
      {"keyed, found by a block read", true, true, 200, KLERR_OUT_OF_RANGE, -KLERR_RECORD_DELETED,
       31},
      {"unkeyed, found by a block read half-way", false, false, 200, KLERR_OUT_OF_RANGE,
       -KLERR_RECORD_DELETED, 31},
      // Repeats that do move: the deletion is not the new record's.
      {"keyed, the repeat reaches record 100 of the changed table", true, false, 100, 0, 101, 101},
      {"unkeyed, a move cut short half-way starts again from record 30", false, false, 199, 0, 200,
       200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ResetEngineState();
    Make("K", 200, c.keyed);  // record i holds Id i
    Make("U", 2000);
    {
      Peer writer;
      ASSERT_NO_FATAL_FAILURE(StartWriter(writer, "K"));
      HookPlatform hp;
      hp.virtualDelays();
      ASSERT_EQ(KLSETDEFAULTS(8, 0, 0, 0, 0, nullptr), 0);  // a small swap buffer
      ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "reader"), 0);
      std::string k = "K", u = "U";
      TABLEHANDLE h = 0, hu = 0;
      ASSERT_EQ(KLTBLOPEN(k.data(), &h, 0, 0), 0);
      ASSERT_EQ(KLTBLOPEN(u.data(), &hu, 0, 0), 0);
      RECORDHANDLE r = 0;
      ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
      ASSERT_EQ(KLRECGOTO(h, 30), 0);
      ASSERT_EQ(Current(h, r), 30);
      if (c.evict) {
        for (RECORDNUMBER i = 1; i <= 2000; i += 40) ASSERT_EQ(KLRECGOTO(hu, i), 0);
      }
      ASSERT_EQ(writer.call("delete", "", 30).code, 0);
      // The move itself meets the change (it reads), and 31 shows that it
      // ran again on the changed table: 199 records now.
      int reads = 0;
      hp.onCall = [&](const std::string &, const char *call) {
        reads += std::strcmp(call, "read") == 0;
      };
      EXPECT_EQ(KLRECGOTO(h, c.target), c.code);
      hp.onCall = nullptr;
      EXPECT_GT(reads, 0);
      EXPECT_EQ(EXVECTOR & (1u << EX_CHANGED), 0u);
      EXPECT_EQ(Current(h, r), c.next);
      EXPECT_EQ(Current(h, r), c.then);
      EXPECT_EQ(KLEXIT(), 0);
      EXPECT_EQ(writer.call("exit").code, 0);
    }
    EXPECT_TRUE(FilesEndingWith(".LCK").empty());
  }
}

// The reader stands on the last record of its window (48) and the writer
// deletes it; the reader's KLRECNEXT runs on the old blocks, leaves the
// window, and the window check finds the change. The move is brought in
// step from where it ended, not repeated from the deleted record's place
// (where its successor, Id 49, now stands, so a repeat stepped past it to
// Id 50): keyed, the record it ended on is found by its key; unkeyed, it
// keeps its distance from the record it started from, less the deleted one.
// Inside the window the same move gives Id 49 (the change is found by the
// read that follows).
TEST_F(RetryTest, ANextRepeatedFromADeletedRecordPassesOverNone) {
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    Make("K", 200, keyed);
    Peer writer;
    ASSERT_NO_FATAL_FAILURE(StartWriter(writer, "K"));
    FaultPlatform fp;
    fp.virtualDelays();
    TABLEHANDLE h = 0;
    RECORDHANDLE r = 0;
    ASSERT_NO_FATAL_FAILURE(OpenReader("K", &h, &r));
    ASSERT_EQ(KLRECGOTO(h, 48), 0);
    ASSERT_EQ(Current(h, r), 48);
    ASSERT_EQ(writer.call("delete", "", 48).code, 0);
    EXPECT_EQ(KLRECNEXT(h), 0);
    EXPECT_EQ(Current(h, r), 49);
    EXPECT_EQ(KLRECNEXT(h), 0);
    EXPECT_EQ(Current(h, r), 50);
    EXPECT_EQ(KLRECPREV(h), 0);
    EXPECT_EQ(Current(h, r), 49);
    EXPECT_EQ(KLEXIT(), 0);
    EXPECT_EQ(writer.call("exit").code, 0);
  }
}

// The reader stands on a record at the edge of its data block, and the
// writer deletes it. The reader's KLRECNEXT (KLRECPREV) needs the block on
// the far side, which it has not read or which the swap buffer let go: the
// block read finds the change and the bracket repeats the move from the
// deleted record's place, where its successor now stands. The move lands on
// the record that followed the deleted one (the one before it for
// KLRECPREV), and the moves after it pass over none and give none twice.
// Also when a read reported the deletion (50) before the move.
TEST_F(RetryTest, AMoveFromARecordAnotherProgramDeletedLandsOnItsNeighbour) {
  // 200 records of 12 bytes in 1 KB blocks: the table maker puts records 1
  // to 84 in the first data block of the unkeyed table, 1 to 43 in that of
  // the keyed one (its blocks half full, as a keyed load leaves them). A
  // keyed move by number lands in the block of its record; an unkeyed one
  // steps, and stops after record 84 at the end of the first block until a
  // read or a move needs record 85.
  struct Case {
    const char *what;
    bool keyed;
    bool next;      // KLRECNEXT, else KLRECPREV
    bool readIt;    // the reader reads its record before the deletion
    bool reported;  // and again after it, which gives 50
    int32_t from;   // the reader's record, deleted by the writer
    int32_t lands;  // the Id the move gives
  };
  const Case cases[] = {
      {"keyed, next from a block's last record", true, true, true, false, 43, 44},
      {"keyed, prev from a block's first record", true, false, true, false, 44, 43},
      {"unkeyed, next from the end of a block", false, true, false, false, 85, 86},
      {"unkeyed, prev from a block's first record", false, false, true, false, 85, 84},
      {"keyed, next after the 50", true, true, true, true, 43, 44},
      {"keyed, prev after the 50", true, false, true, true, 44, 43},
      {"unkeyed, next after the 50", false, true, true, true, 85, 86},
      {"unkeyed, prev after the 50", false, false, true, true, 85, 84},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ResetEngineState();
    Make("K", 200, c.keyed);  // record i holds Id i
    Make("U", 2000);
    {
      Peer writer;
      ASSERT_NO_FATAL_FAILURE(StartWriter(writer, "K"));
      HookPlatform hp;
      hp.virtualDelays();
      ASSERT_EQ(KLSETDEFAULTS(8, 0, 0, 0, 0, nullptr), 0);  // a small swap buffer
      ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "reader"), 0);
      std::string k = "K", u = "U";
      TABLEHANDLE h = 0, hu = 0;
      ASSERT_EQ(KLTBLOPEN(k.data(), &h, 0, 0), 0);
      ASSERT_EQ(KLTBLOPEN(u.data(), &hu, 0, 0), 0);
      RECORDHANDLE r = 0;
      ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
      ASSERT_EQ(KLRECGOTO(h, c.from), 0);
      if (c.readIt) {
        ASSERT_EQ(Current(h, r), c.from);
      }
      // Every block but the cursor's own out of the swap buffer.
      for (RECORDNUMBER i = 1; i <= 2000; i += 40) ASSERT_EQ(KLRECGOTO(hu, i), 0);
      ASSERT_EQ(writer.call("delete", "", c.from).code, 0);
      if (c.reported) {
        ASSERT_EQ(Current(h, r), -KLERR_RECORD_DELETED);
      }
      int reads = 0;
      hp.onCall = [&](const std::string &path, const char *call) {
        reads += EndsWith(path, "K.DB") && std::strcmp(call, "read") == 0;
      };
      EXPECT_EQ(c.next ? KLRECNEXT(h) : KLRECPREV(h), 0);
      hp.onCall = nullptr;
      if (!c.reported) {
        EXPECT_GT(reads, 0) << "the move read no block";
      }
      EXPECT_EQ(Current(h, r), c.lands);
      // Onwards in the same direction, then back: each record once.
      const int32_t step = c.next ? 1 : -1;
      EXPECT_EQ(c.next ? KLRECNEXT(h) : KLRECPREV(h), 0);
      EXPECT_EQ(Current(h, r), c.lands + step);
      EXPECT_EQ(c.next ? KLRECPREV(h) : KLRECNEXT(h), 0);
      EXPECT_EQ(Current(h, r), c.lands);
      EXPECT_EQ(c.next ? KLRECPREV(h) : KLRECNEXT(h), 0);
      EXPECT_EQ(Current(h, r), c.lands - 2 * step) << "over the deleted record's place";
      EXPECT_EQ(KLEXIT(), 0);
      EXPECT_EQ(writer.call("exit").code, 0);
    }
    EXPECT_TRUE(FilesEndingWith(".LCK").empty());
  }
}

// The same at the ends of the table: from the deleted last record KLRECNEXT
// gives 101 and stays, KLRECPREV then gives the record before it; from the
// deleted first record KLRECPREV gives 102 and stays, KLRECNEXT then gives
// the record after it.
TEST_F(RetryTest, AMoveFromADeletedEndRecordStopsAtTheEnd) {
  struct Case {
    const char *what;
    bool keyed;
    int32_t from;       // deleted by the writer
    bool next;          // the first move, which meets the end
    int16_t code;       // what it gives
    int32_t thenLands;  // the Id the move the other way gives
  };
  const Case cases[] = {
      {"keyed, last", true, 200, true, KLERR_END_OF_TABLE, 199},
      {"unkeyed, last", false, 200, true, KLERR_END_OF_TABLE, 199},
      {"keyed, first", true, 1, false, KLERR_START_OF_TABLE, 2},
      {"unkeyed, first", false, 1, false, KLERR_START_OF_TABLE, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ResetEngineState();
    Make("K", 200, c.keyed);
    {
      Peer writer;
      ASSERT_NO_FATAL_FAILURE(StartWriter(writer, "K"));
      FaultPlatform fp;
      fp.virtualDelays();
      TABLEHANDLE h = 0;
      RECORDHANDLE r = 0;
      ASSERT_NO_FATAL_FAILURE(OpenReader("K", &h, &r));
      ASSERT_EQ(KLRECGOTO(h, c.from), 0);
      ASSERT_EQ(Current(h, r), c.from);
      ASSERT_EQ(writer.call("delete", "", c.from).code, 0);
      EXPECT_EQ(Current(h, r), -KLERR_RECORD_DELETED);
      EXPECT_EQ(c.next ? KLRECNEXT(h) : KLRECPREV(h), c.code);
      EXPECT_EQ(c.next ? KLRECPREV(h) : KLRECNEXT(h), 0);
      EXPECT_EQ(Current(h, r), c.thenLands);
      EXPECT_EQ(KLEXIT(), 0);
      EXPECT_EQ(writer.call("exit").code, 0);
    }
  }
}

// The writer deletes a record before the reader's just as the reader's
// KLRECLOCK takes the lock file (the hook runs before the reader opens
// K.LCK). The lock is taken on the changed table: once, on the reader's own
// record at its new number, and KLRECUNLOCK leaves no entry behind.
TEST_F(RetryTest, ALockThatMeetsAChangeLocksItsOwnRecordOnce) {
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    Make("K", 200, keyed);
    Peer writer;
    ASSERT_NO_FATAL_FAILURE(StartWriter(writer, "K"));
    HookPlatform hp;
    hp.virtualDelays();
    TABLEHANDLE h = 0;
    RECORDHANDLE r = 0;
    ASSERT_NO_FATAL_FAILURE(OpenReader("K", &h, &r));
    ASSERT_EQ(KLRECGOTO(h, 100), 0);
    ASSERT_EQ(Current(h, r), 100);
    bool changed = false;
    hp.onCall = [&](const std::string &path, const char *call) {
      if (changed || !EndsWith(path, "K.LCK") || std::strcmp(call, "open") != 0) return;
      changed = true;
      EXPECT_EQ(writer.call("delete", "", 1).code, 0);
    };
    LOCKHANDLE l = 0;
    EXPECT_EQ(KLRECLOCK(h, &l), 0);
    hp.onCall = nullptr;
    EXPECT_TRUE(changed);
    EXPECT_EQ(Current(h, r), 100);
    EXPECT_EQ(EntriesOf("K.LCK", SESSION, ENT_RECLOCK), 1);
    // Id 100 is record 99 now: locked; Id 101 at 100 is not.
    EXPECT_EQ(writer.call("delete", "", 99).code, KLERR_RECORD_LOCKED);
    EXPECT_EQ(writer.call("delete", "", 100).code, 0);
    EXPECT_EQ(KLRECUNLOCK(h, l), 0);
    EXPECT_EQ(EntriesOf("K.LCK", SESSION, ENT_RECLOCK), 0);
    EXPECT_EQ(KLEXIT(), 0);
    EXPECT_EQ(writer.call("exit").code, 0);
  }
}

// Moves to the first and the last record right after the writer deleted
// the one there, every block still in memory: each stands on the changed
// table's record, not on the old one's place (where the read gave 50).
TEST_F(RetryTest, FirstAndLastRightAfterADeletionThereGiveTheRecordThere) {
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    Make("K", 200, keyed);
    Peer writer;
    ASSERT_NO_FATAL_FAILURE(StartWriter(writer, "K"));
    FaultPlatform fp;
    fp.virtualDelays();
    TABLEHANDLE h = 0;
    RECORDHANDLE r = 0;
    ASSERT_NO_FATAL_FAILURE(OpenReader("K", &h, &r));
    ASSERT_EQ(KLRECGOTO(h, 30), 0);
    ASSERT_EQ(Current(h, r), 30);
    ASSERT_EQ(writer.call("delete", "", 1).code, 0);
    EXPECT_EQ(KLRECFIRST(h), 0);
    EXPECT_EQ(Current(h, r), 2);
    ASSERT_EQ(writer.call("delete", "", 199).code, 0);
    EXPECT_EQ(KLRECLAST(h), 0);
    EXPECT_EQ(Current(h, r), 199);
    EXPECT_EQ(KLEXIT(), 0);
    EXPECT_EQ(writer.call("exit").code, 0);
  }
}

// The writer changes the table while the reader's KLTBLOPEN is between its
// registration and its positioning (before the lock file is taken again to
// position the cursor and make the image area), or just after the
// positioning (before the open looks at the table's last record). The open
// gives a handle before the first record of the changed table, with its
// registration and image area; or it fails and leaves neither.
TEST_F(RetryTest, AnOpenThatMeetsAChangeGivesAUsableHandleOrLeavesNothing) {
  struct Change {
    const char *op;  // the writer's command
    int32_t at;      // its record number
    int32_t value;   // insert: the Id, less one for each further insertion
    int times;
  };
  struct Case {
    const char *what;
    bool keyed;
    int records;
    const char *call;  // the reader's call on T.LCK the change comes at
    Change change;
    int32_t first, second, last, count;  // the changed table
  };
  // A block holds 84 records at most: 120 deletions from the front free the first
  // block, 200 from record 101 the last ones ("last freed"); 200 insertions
  // in front split blocks and grow the index.
  const Case cases[] = {
      {"unkeyed, 1 deleted", false, 60, "open", {"delete", 1, 0, 1}, 2, 3, 60, 59},
      {"unkeyed, 1 inserted", false, 60, "open", {"insert", 1, 1000, 1}, 1000, 1, 60, 61},
      {"unkeyed, block 1 freed", false, 300, "open", {"delete", 1, 0, 120}, 121, 122, 300, 180},
      {"unkeyed, last freed", false, 300, "close", {"delete", 101, 0, 200}, 1, 2, 100, 100},
      {"keyed, 1 deleted", true, 60, "open", {"delete", 1, 0, 1}, 2, 3, 60, 59},
      {"keyed, 1 inserted", true, 60, "open", {"insert", 1, -5, 1}, -5, 1, 60, 61},
      {"keyed, block 1 freed", true, 300, "open", {"delete", 1, 0, 120}, 121, 122, 300, 180},
      {"keyed, last freed", true, 300, "close", {"delete", 101, 0, 200}, 1, 2, 100, 100},
      {"keyed, blocks split", true, 60, "open", {"insert", 1, -500, 200}, -699, -698, 60, 260},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ResetEngineState();
    Make("T", c.records, c.keyed);
    {
      Peer writer;
      ASSERT_NO_FATAL_FAILURE(StartWriter(writer, "T"));
      HookPlatform hp;
      hp.virtualDelays();
      ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "reader"), 0);
      const uint16_t me = SESSION;
      // The registration opens and closes T.LCK once; the positioning is the
      // second time (open: before it, close: after it).
      int seen = 0;
      bool fired = false;
      hp.onCall = [&](const std::string &path, const char *call) {
        if (fired || std::strcmp(call, c.call) != 0 || !EndsWith(path, "T.LCK") || ++seen < 2)
          return;
        fired = true;
        for (int i = 0; i < c.change.times; ++i) {
          const std::string v = std::to_string(c.change.value - i);
          ASSERT_EQ(writer.call(c.change.op, "", c.change.at, v).code, 0) << i;
        }
      };
      std::string n = "T";
      TABLEHANDLE h = 0;
      const int16_t code = KLTBLOPEN(n.data(), &h, 0, 0);
      hp.onCall = nullptr;
      EXPECT_TRUE(fired);
      EXPECT_EQ(EXVECTOR & (1u << EX_CHANGED), 0u);
      if (code == 0) {
        ASSERT_NE(h, 0);
        EXPECT_EQ(EntriesOf("T.LCK", me, 0), 1);  // the registration
        EXPECT_EQ(EntriesOf("T.LCK", me, 2), 1);  // the image area
        RECORDHANDLE r = 0;
        ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
        EXPECT_EQ(KLRECFIRST(h), 0);
        EXPECT_EQ(Current(h, r), c.first);
        EXPECT_EQ(KLRECNEXT(h), 0);
        EXPECT_EQ(Current(h, r), c.second);
        EXPECT_EQ(KLRECLAST(h), 0);
        EXPECT_EQ(Current(h, r), c.last);
        RECORDNUMBER count = 0;
        EXPECT_EQ(KLTBLNRECS(h, &count), 0);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(KLTBLCLOSE(h), 0);
      } else {
        EXPECT_EQ(h, 0);
        EXPECT_EQ(EntriesOf("T.LCK", me, 0), 0);
        EXPECT_EQ(EntriesOf("T.LCK", me, 2), 0);
      }
      EXPECT_EQ(EntriesOf("T.LCK", me, 2), 0);
      EXPECT_EQ(KLEXIT(), 0);
      EXPECT_EQ(writer.call("exit").code, 0);
    }
    EXPECT_TRUE(FilesEndingWith(".LCK").empty());
  }
}

}  // namespace
}  // namespace kl::testing
