// Programs changing one shared table: record locks refuse other sessions'
// changes and follow their own record, changes of one program meet the
// positions of another, and the lock calls give their codes.
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "engine/core/errors.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

constexpr int16_t kId = 1, kVal = 2;

// A program of its own (forked before the test's engine starts) that runs
// one table handle and record buffer on command.
class Program {
 public:
  struct Reply {
    int32_t code = -1, a = 0, b = 0;
  };
  Program() : child_(Run) {}
  Reply call(const char *op, int32_t n = 0, int32_t m = 0, const std::string &s = "") {
    Cmd c;
    std::snprintf(c.op, sizeof c.op, "%s", op);
    std::snprintf(c.text, sizeof c.text, "%s", s.c_str());
    c.n = n;
    c.m = m;
    return child_.exchange(c);
  }
  int32_t code(const char *op, int32_t n = 0, int32_t m = 0, const std::string &s = "") {
    return call(op, n, m, s).code;
  }
  // Ends the program (SIGKILL: killed at once).
  void Stop(int sig) { child_.Stop(sig == SIGKILL); }

 private:
  struct Cmd {
    char op[16] = {};
    char text[200] = {};
    int32_t n = 0, m = 0;
  };
  static Reply Run(const Cmd &c) {
    static TABLEHANDLE t = 0;
    static RECORDHANDLE r = 0;
    Reply out;
    const std::string op = c.op;
    int16_t lh = 0;
    if (op == "start") {
      out.code = KLNETINIT(c.text, static_cast<int16_t>(c.n), "prog");
    } else if (op == "open") {
      std::string name = "T";
      out.code = KLTBLOPEN(name.data(), &t, 0, 0);
      if (out.code == 0) out.code = KLRECBUFOPEN(t, &r);
    } else if (op == "find") {
      out.code = FindByKey(t, r, kId, c.n);
    } else if (op == "get") {
      out.code = KLRECGET(t, r);
      KLGETLONG(r, kId, &out.a);
      KLGETLONG(r, kVal, &out.b);
    } else if (op == "lock") {
      out.code = KLRECLOCK(t, &lh);
      out.a = lh;
    } else if (op == "unlock") {
      out.code = KLRECUNLOCK(t, static_cast<LOCKHANDLE>(c.n));
    } else if (op == "gotolock") {
      out.code = KLRECGOTOLOCK(t, static_cast<LOCKHANDLE>(c.n));
    } else if (op == "nlocks") {
      out.code = KLTBLNLOCKS(t, &lh);
      out.a = lh;
    } else if (op == "update") {
      // Field n of the record in the buffer becomes m (read it first: "get").
      out.code = KLPUTLONG(r, static_cast<FIELDHANDLE>(c.n), c.m);
      if (out.code == 0) out.code = KLRECUPDATE(t, r);
    } else if (op == "delete") {
      out.code = KLRECDELETE(t);
    } else if (op == "insert") {
      KLRECBUFEMPTY(r);
      KLPUTLONG(r, kId, c.n);
      KLPUTLONG(r, kVal, c.m);
      out.code = KLRECINSERT(t, r);
    } else if (op == "bump") {
      // n times: lock the record with Id m, add 1 to its value, let go.
      for (int32_t i = 0; i < c.n && out.code <= 0; ++i) {
        int16_t code = FindByKey(t, r, kId, c.m);
        LOCKHANDLE h = 0;
        if (code == 0) code = KLRECLOCK(t, &h);
        if (code == KLERR_RECORD_LOCKED) {
          --i;  // another program has it: again
          continue;
        }
        int32_t v = 0;
        if (code == 0) code = KLRECGET(t, r);
        if (code == 0) code = KLGETLONG(r, kVal, &v);
        if (code == 0) code = KLPUTLONG(r, kVal, v + 1);
        if (code == 0) code = KLRECUPDATE(t, r);
        if (code == 0) code = KLRECUNLOCK(t, h);
        if (code != 0) out.code = code;
      }
      if (out.code < 0) out.code = 0;
    } else if (op == "exit") {
      out.code = KLEXIT();
    }
    return out;
  }

  ChildProgram<Cmd, Reply> child_;
};

class NetWriteTest : public NetTest {
 protected:
  // Keyed table T: Id 10, 20, ... 10n with Val = Id.
  void MakeT(int n) {
    ASSERT_EQ(KLINIT(), 0);
    const char *names[] = {"Id", "Val"};
    const uint16_t types[] = {KLTYPE_LONG, KLTYPE_LONG};
    ASSERT_EQ(KLTBLCREATE("T", 2, names, types, 1, 1), 0);
    std::string name = "T";
    TABLEHANDLE t = 0;
    RECORDHANDLE r = 0;
    ASSERT_EQ(KLTBLOPEN(name.data(), &t, 0, 0), 0);
    ASSERT_EQ(KLRECBUFOPEN(t, &r), 0);
    for (int i = 1; i <= n; ++i) {
      KLPUTLONG(r, kId, 10 * i);
      KLPUTLONG(r, kVal, 10 * i);
      ASSERT_EQ(KLRECINSERT(t, r), 0);
    }
    ASSERT_EQ(KLEXIT(), 0);
  }
  // Every Id of T, in order (the test's own engine, started and stopped).
  std::vector<int32_t> Ids() {
    std::vector<int32_t> out;
    EXPECT_EQ(KLNETINIT(netDir().c_str(), 37, "check"), 0);
    std::string name = "T";
    TABLEHANDLE t = 0;
    RECORDHANDLE r = 0;
    EXPECT_EQ(KLTBLOPEN(name.data(), &t, 0, 0), 0);
    EXPECT_EQ(KLRECBUFOPEN(t, &r), 0);
    for (int16_t c = KLRECFIRST(t); c == 0; c = KLRECNEXT(t)) {
      int32_t id = 0;
      EXPECT_EQ(KLRECGET(t, r), 0);
      KLGETLONG(r, kId, &id);
      out.push_back(id);
    }
    int16_t problems = -1;
    char report[256];
    EXPECT_EQ(KLTBLCHECK("T", sizeof report, report, &problems), 0);
    EXPECT_EQ(problems, 0) << report;
    EXPECT_EQ(KLEXIT(), 0);
    return out;
  }
};

TEST_F(NetWriteTest, ALockRefusesOtherSessionsAndFollowsItsOwnRecord) {
  MakeT(10);
  Program a, b;
  for (Program *p : {&a, &b}) {
    ASSERT_EQ(p->code("start", 37, 0, netDir()), 0);
    ASSERT_EQ(p->code("open"), 0);
  }
  ASSERT_EQ(a.code("find", 50), 0);
  const Program::Reply lock = a.call("lock");
  ASSERT_EQ(lock.code, 0);
  EXPECT_EQ(lock.a, 1);

  // The other session can neither change, delete nor lock it; inserting its
  // key is a key violation, locked or not; other records change freely.
  ASSERT_EQ(b.code("find", 50), 0);
  ASSERT_EQ(b.code("get"), 0);
  EXPECT_EQ(b.code("update", kVal, 1), KLERR_RECORD_LOCKED);
  EXPECT_EQ(b.code("delete"), KLERR_RECORD_LOCKED);
  EXPECT_EQ(b.code("lock"), KLERR_RECORD_LOCKED);
  EXPECT_EQ(b.code("insert", 50, 1), KLERR_KEY_VIOLATION);
  EXPECT_EQ(b.code("insert", 60, 1), KLERR_KEY_VIOLATION);
  ASSERT_EQ(b.code("find", 60), 0);
  ASSERT_EQ(b.code("get"), 0);
  EXPECT_EQ(b.code("update", kVal, 61), 0);
  EXPECT_EQ(b.code("insert", 45, 45), 0);  // before the locked record

  // The owner changes it and keeps the lock; a new key takes the lock along.
  ASSERT_EQ(a.code("get"), 0);
  EXPECT_EQ(a.code("update", kVal, 51), 0);
  EXPECT_EQ(a.call("nlocks").a, 1);
  // A new key that another record has is refused before the lock is let go.
  EXPECT_EQ(a.code("update", kId, 60), KLERR_KEY_VIOLATION);
  EXPECT_EQ(a.call("nlocks").a, 1);
  EXPECT_EQ(a.call("get").a, 50);
  EXPECT_EQ(a.code("update", kId, 95), 0);
  EXPECT_EQ(a.call("nlocks").a, 1);
  // The other program reads its own record first (the test below positions
  // straight away).
  EXPECT_EQ(b.call("get").a, 45);
  ASSERT_EQ(b.code("find", 95), 0);
  ASSERT_EQ(b.code("get"), 0);
  EXPECT_EQ(b.code("update", kVal, 1), KLERR_RECORD_LOCKED);
  EXPECT_EQ(b.code("find", 50), KLERR_RECORD_NOT_FOUND);
  // The record that moved into the old place is free.
  ASSERT_EQ(b.code("find", 60), 0);
  ASSERT_EQ(b.code("get"), 0);
  EXPECT_EQ(b.code("update", kVal, 62), 0);

  ASSERT_EQ(a.code("find", 10), 0);
  ASSERT_EQ(a.code("gotolock", lock.a), 0);
  EXPECT_EQ(a.call("get").a, 95);
  // Deleting the own locked record lets the lock go.
  ASSERT_EQ(a.code("find", 95), 0);
  EXPECT_EQ(a.code("delete"), 0);
  EXPECT_EQ(a.call("nlocks").a, 0);
  EXPECT_EQ(a.code("unlock", lock.a), KLERR_INVALID_LOCK_HANDLE);

  // A program that dies holding a lock blocks nobody.
  ASSERT_EQ(a.code("find", 70), 0);
  ASSERT_EQ(a.code("lock"), 0);
  a.Stop(SIGKILL);
  ASSERT_EQ(b.code("find", 70), 0);
  ASSERT_EQ(b.code("get"), 0);
  EXPECT_EQ(b.code("update", kVal, 71), 0);
  EXPECT_EQ(b.code("exit"), 0);
  b.Stop(SIGTERM);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{10, 20, 30, 40, 45, 60, 70, 80, 90, 100}));
}

// Another program's change of key deletes the record at its old number. A
// program whose first call afterwards positions on that number (KLRECGOTO,
// its blocks all in memory) gets the record that stands there now, not 50:
// the move finds the change first and is made on the changed table.
TEST_F(NetWriteTest, PositioningRightAfterAnotherProgramsChangeOfKey) {
  MakeT(10);
  Program a, b;
  for (Program *p : {&a, &b}) {
    ASSERT_EQ(p->code("start", 37, 0, netDir()), 0);
    ASSERT_EQ(p->code("open"), 0);
  }
  ASSERT_EQ(b.code("find", 20), 0);
  ASSERT_EQ(a.code("find", 50), 0);
  ASSERT_EQ(a.code("get"), 0);
  ASSERT_EQ(a.code("update", kId, 95), 0);
  EXPECT_EQ(b.code("find", 60), 0);  // goes to record 5 first: 50 there
  EXPECT_EQ(a.code("exit"), 0);
  EXPECT_EQ(b.code("exit"), 0);
}

TEST_F(NetWriteTest, ChangesMeetAnotherProgramsPosition) {
  MakeT(10);
  Program a;
  ASSERT_EQ(a.code("start", 37, 0, netDir()), 0);
  ASSERT_EQ(a.code("open"), 0);
  FaultPlatform fp;
  fp.virtualDelays();
  ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "me"), 0);
  std::string name = "T";
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLTBLOPEN(name.data(), &t, 0, 0), 0);
  ASSERT_EQ(KLRECBUFOPEN(t, &r), 0);
  auto current = [&] {
    int32_t id = 0;
    return KLRECGET(t, r) == 0 && KLGETLONG(r, kId, &id) == 0 ? id : -1;
  };

  // Insertions and deletions before this program's record: its change goes
  // to the record it is on.
  ASSERT_EQ(FindByKey(t, r, kId, 50), 0);
  ASSERT_EQ(a.code("insert", 15, 15), 0);
  ASSERT_EQ(a.code("find", 20), 0);
  ASSERT_EQ(a.code("delete"), 0);
  KLPUTLONG(r, kVal, 500);
  EXPECT_EQ(KLRECUPDATE(t, r), 0);
  EXPECT_EQ(current(), 50);
  ASSERT_EQ(a.code("find", 50), 0);
  const Program::Reply seen = a.call("get");
  EXPECT_EQ(seen.b, 500);

  // Its record deleted by the other program: the change gives 50 and
  // changes nothing; so does a deletion.
  ASSERT_EQ(FindByKey(t, r, kId, 80), 0);
  ASSERT_EQ(a.code("find", 80), 0);
  ASSERT_EQ(a.code("delete"), 0);
  KLPUTLONG(r, kVal, 800);
  EXPECT_EQ(KLRECUPDATE(t, r), KLERR_RECORD_DELETED);
  ASSERT_EQ(FindByKey(t, r, kId, 70), 0);
  ASSERT_EQ(a.code("find", 70), 0);
  ASSERT_EQ(a.code("delete"), 0);
  EXPECT_EQ(KLRECDELETE(t), KLERR_RECORD_DELETED);

  // An insertion sees the other program's records: a key it inserted is a
  // key violation here.
  ASSERT_EQ(a.code("insert", 77, 77), 0);
  KLRECBUFEMPTY(r);
  KLPUTLONG(r, kId, 77);
  EXPECT_EQ(KLRECINSERT(t, r), KLERR_KEY_VIOLATION);
  KLPUTLONG(r, kId, 78);
  EXPECT_EQ(KLRECINSERT(t, r), 0);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(a.code("exit"), 0);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{10, 15, 30, 40, 50, 60, 77, 78, 90, 100}));
}

TEST_F(NetWriteTest, AChangeWithoutTheLockFileIsRefusedAndTheEngineGoesOn) {
  MakeT(5);
  Peer holder;
  FaultPlatform fp;
  fp.virtualDelays();
  setenv("KALINOR_NET_WAIT_MS", "5000", 1);
  ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "me"), 0);
  unsetenv("KALINOR_NET_WAIT_MS");
  std::string name = "T";
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLTBLOPEN(name.data(), &t, 0, 0), 0);
  ASSERT_EQ(KLRECBUFOPEN(t, &r), 0);
  ASSERT_EQ(KLRECGOTO(t, 2), 0);
  ASSERT_EQ(KLRECGET(t, r), 0);
  ASSERT_EQ(holder.call("hold", dir.hostFile("T.LCK"), 0).code, 0);
  KLPUTLONG(r, kVal, 99);
  EXPECT_EQ(KLRECUPDATE(t, r), KLERR_NO_DIR_ACCESS);
  EXPECT_EQ(KLRECDELETE(t), KLERR_NO_DIR_ACCESS);
  KLPUTLONG(r, kId, 15);
  EXPECT_EQ(KLRECINSERT(t, r), KLERR_NO_DIR_ACCESS);
  ASSERT_EQ(holder.call("unhold").code, 0);
  // Nothing changed, and the engine runs on.
  ASSERT_EQ(KLRECGET(t, r), 0);
  int32_t v = 0;
  KLGETLONG(r, kVal, &v);
  EXPECT_EQ(v, 20);
  KLPUTLONG(r, kVal, 99);
  EXPECT_EQ(KLRECUPDATE(t, r), 0);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{10, 20, 30, 40, 50}));
}

TEST_F(NetWriteTest, LockedIncrementsOfSeveralProgramsAreNeverLost) {
  MakeT(3);
  constexpr int kPrograms = 3, kEach = 40;
  std::vector<std::unique_ptr<Program>> ps;
  for (int i = 0; i < kPrograms; ++i) {
    ps.push_back(std::make_unique<Program>());
    ASSERT_EQ(ps.back()->code("start", 37, 0, netDir()), 0);
    ASSERT_EQ(ps.back()->code("open"), 0);
  }
  // All at once: each adds 1 to record 20's value kEach times under a lock.
  Program::Reply replies[kPrograms];
  std::vector<std::thread> ts;
  for (int i = 0; i < kPrograms; ++i)
    ts.emplace_back([&, i] { replies[i] = ps[i]->call("bump", kEach, 20); });
  for (std::thread &th : ts) th.join();
  for (const Program::Reply &r : replies) EXPECT_EQ(r.code, 0);
  ASSERT_EQ(ps[0]->code("find", 20), 0);
  EXPECT_EQ(ps[0]->call("get").b, 20 + kPrograms * kEach);
  for (auto &p : ps) EXPECT_EQ(p->code("exit"), 0);
}

TEST_F(NetWriteTest, LockCallCodes) {
  MakeT(40);
  std::string name = "T";
  TABLEHANDLE t = 0;
  LOCKHANDLE h = 5;
  int16_t n = 5;
  // No network: 107, outputs cleared.
  ASSERT_EQ(KLINIT(), 0);
  ASSERT_EQ(KLTBLOPEN(name.data(), &t, 0, 0), 0);
  EXPECT_EQ(KLRECLOCK(t, &h), KLERR_NOT_NET_INITIALIZED);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(KLRECUNLOCK(t, 1), KLERR_NOT_NET_INITIALIZED);
  EXPECT_EQ(KLRECLOCKED(t, &n), KLERR_NOT_NET_INITIALIZED);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(KLTBLNLOCKS(t, &n), KLERR_NOT_NET_INITIALIZED);
  EXPECT_EQ(KLRECGOTOLOCK(t, 1), KLERR_NOT_NET_INITIALIZED);
  ASSERT_EQ(KLEXIT(), 0);

  for (int16_t netType : {5, 37}) {  // a private directory, then a shared one
    SCOPED_TRACE(netType);
    ASSERT_EQ(KLNETINIT(netDir().c_str(), netType, "me"), 0);
    ASSERT_EQ(KLTBLOPEN(name.data(), &t, 0, 0), 0);
    RECORDHANDLE r = 0;
    ASSERT_EQ(KLRECBUFOPEN(t, &r), 0);
    EXPECT_EQ(KLRECLOCK(99, &h), KLERR_INVALID_TABLE_HANDLE);
    EXPECT_EQ(KLRECLOCK(t, nullptr), KLERR_INVALID_ARGUMENT);
    EXPECT_EQ(KLRECLOCKED(t, nullptr), KLERR_INVALID_ARGUMENT);
    EXPECT_EQ(KLTBLNLOCKS(t, nullptr), KLERR_INVALID_ARGUMENT);
    for (LOCKHANDLE bad : {0, -1, 1, 33})
      EXPECT_EQ(KLRECUNLOCK(t, bad), KLERR_INVALID_LOCK_HANDLE) << bad;
    EXPECT_EQ(KLRECGOTOLOCK(t, 1), KLERR_INVALID_LOCK_HANDLE);

    // Locks on records 5 and 9; the same record again is 9, and the
    // query answers for the current record.
    ASSERT_EQ(KLRECGOTO(t, 5), 0);
    LOCKHANDLE h5 = 0, h9 = 0;
    ASSERT_EQ(KLRECLOCK(t, &h5), 0);
    EXPECT_EQ(KLRECLOCK(t, &h), KLERR_RECORD_LOCKED);
    EXPECT_EQ(KLRECLOCKED(t, &n), 0);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(KLRECGOTO(t, 9), 0);
    ASSERT_EQ(KLRECLOCK(t, &h9), 0);
    ASSERT_EQ(KLRECGOTO(t, 6), 0);
    EXPECT_EQ(KLRECLOCKED(t, &n), 0);
    EXPECT_EQ(n, 0);
    // An insertion after record 6 moves the lock on 9 to 10, not the one on 5.
    KLRECBUFEMPTY(r);
    KLPUTLONG(r, kId, 65);
    ASSERT_EQ(KLRECINSERT(t, r), 0);
    ASSERT_EQ(KLRECGOTOLOCK(t, h9), 0);
    RECORDNUMBER at = 0;
    ASSERT_EQ(KLRECNUM(t, &at), 0);
    EXPECT_EQ(at, 10);
    ASSERT_EQ(KLRECGOTOLOCK(t, h5), 0);
    ASSERT_EQ(KLRECNUM(t, &at), 0);
    EXPECT_EQ(at, 5);
    EXPECT_EQ(KLTBLNLOCKS(t, &n), 0);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(KLRECUNLOCK(t, h5), 0);
    EXPECT_EQ(KLRECUNLOCK(t, h5), KLERR_INVALID_LOCK_HANDLE);
    ASSERT_EQ(KLRECUNLOCK(t, h9), 0);
    ASSERT_EQ(KLRECGOTO(t, 65 / 10 + 1), 0);
    ASSERT_EQ(KLRECDELETE(t), 0);  // the table as it was

    // The 33rd lock with the default limit of 32.
    for (int i = 1; i <= 32; ++i) {
      ASSERT_EQ(KLRECGOTO(t, i), 0);
      ASSERT_EQ(KLRECLOCK(t, &h), 0) << i;
    }
    ASSERT_EQ(KLRECGOTO(t, 33), 0);
    EXPECT_EQ(KLRECLOCK(t, &h), KLERR_TOO_MANY_LOCKS);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(KLTBLNLOCKS(t, &n), 0);
    EXPECT_EQ(n, 32);
    // Closing the last handle lets go of them all.
    ASSERT_EQ(KLTBLCLOSE(t), 0);
    ASSERT_EQ(KLTBLOPEN(name.data(), &t, 0, 0), 0);
    EXPECT_EQ(KLTBLNLOCKS(t, &n), 0);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(KLRECGOTO(t, 1), 0);
    ASSERT_EQ(KLRECLOCK(t, &h), 0);
    EXPECT_EQ(h, 1);
    ASSERT_EQ(KLEXIT(), 0);
  }
  EXPECT_TRUE(FilesEndingWith(".LCK").empty());
}

}  // namespace
}  // namespace kl::testing
