// Faults met by a network session at any point of its work: failing host
// calls, refused locks, and lock files that changed under the program (which
// lead to the engine's internal errors). Whatever the fault, every call ends
// in a code, the stop returns without a crash, and a fresh program logs in and
// opens the table afterwards. The faulty program runs in a forked child, so a
// crash fails the test instead of ending the test runner.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "engine/api/session.h"
#include "engine/core/byte_order.h"
#include "engine/core/errors.h"
#include "engine/net/lock_file.h"
#include "engine/net/net_file.h"
#include "engine/net/net_session.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

// Runs body() in a forked child, which ends with status 0 when body() ran
// through without a test failure. Returns a description of how it ended
// ("" for status 0).
std::string InChild(const std::function<void()> &body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return "no child";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status)) return "ended oddly";
  if (WEXITSTATUS(status) != 0) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "";
}

// This session's record locks in lock file `path` as it is on disk (0 when
// there is none).
int OwnRecordLocks(const std::string &path) {
  if (!FileExists(path)) return 0;
  const std::string b = ReadFileBytes(path);
  if (b.size() < LCK_HDRSIZE) return 0;
  const auto *h = reinterpret_cast<const uint8_t *>(b.data());
  int n = 0;
  size_t pos = LCK_HDRSIZE;
  for (uint16_t i = 0; i < Get16(h + LCK_COUNT) && pos + ENT_DATA <= b.size(); ++i) {
    const uint16_t size = Get16(h + pos + ENT_SIZE);
    if (size < ENT_DATA) break;
    n += h[pos + ENT_TYPE] == ENT_RECLOCK && Get16(h + pos + ENT_SESSION) == SESSION;
    pos += size;
  }
  return n;
}

class FaultSweepTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // Keyed table T (Id, Name) of 40 records with an incremental index on
    // Name.
    Make("T", kRecords, true);
    Make("U", 10);
    ASSERT_EQ(KLINIT(), 0);
    std::string n = "T";
    TABLEHANDLE h = 0;
    ASSERT_EQ(KLTBLOPEN(n.data(), &h, 0, 0), 0);
    ASSERT_EQ(KLINDEXCREATE(h, 2, 1), 0);
    ASSERT_EQ(KLEXIT(), 0);
    ResetEngineState();
    for (const char *f : {"T.DB", "T.KL", "T.X02", "T.Y02", "U.DB"}) {
      ASSERT_TRUE(FileExists(dir.hostFile(f))) << f;
      tableFiles[f] = ReadFileBytes(dir.hostFile(f));
    }
  }
  // After a faulty program: a fresh one logs in and opens both tables and the
  // view (a table torn by a save cut short may give a damage code), closes
  // them and logs out; nothing is left locked, registered or behind but what
  // the other program of session `other` (0: none) holds.
  void ExpectFreshProgramAfterFault(int *damaged, uint16_t other) {
    ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "fresh"), 0);
    const std::set<int16_t> torn = {KLERR_TABLE_CORRUPT, KLERR_INDEX_CORRUPT,
                                    KLERR_INDEX_OUT_OF_DATE, KLERR_SX_OUT_OF_DATE,
                                    KLERR_SX_CORRUPT};
    bool damage = false;
    for (int16_t field : {0, 2}) {
      std::string n = "T";
      TABLEHANDLE h = 0;
      const int16_t rc = KLTBLOPEN(n.data(), &h, field, 0);
      EXPECT_TRUE(rc == 0 || torn.count(rc)) << "open T on field " << field << ": " << rc;
      damage |= rc != 0;
      if (rc == 0) {
        EXPECT_EQ(KLTBLCLOSE(h), 0);
      }
    }
    std::string n = "U";
    TABLEHANDLE h = 0;
    const int16_t rc = KLTBLOPEN(n.data(), &h, 0, 0);
    EXPECT_TRUE(rc == 0 || rc == KLERR_TABLE_CORRUPT) << "open U: " << rc;
    damage |= rc != 0;
    if (rc == 0) {
      EXPECT_EQ(KLTBLCLOSE(h), 0);
    }
    EXPECT_EQ(KLEXIT(), 0);
    ResetEngineState();
    for (const std::string &f : FilesEndingWith(".LCK")) {
      EXPECT_NE(other, 0) << f << " is left";
      for (const LockEntry &e : ReadLock(f).entries)
        EXPECT_EQ(e.session, other) << f << " holds an entry of type " << int{e.type};
    }
    EXPECT_TRUE(FilesEndingWith(".NTM").empty());
    const std::string nf = ControlFile();
    ASSERT_EQ(nf.size(), 8076u);
    for (int i = 0; i < 150; ++i) {
      const uint16_t s = SlotSession(nf, i);
      EXPECT_TRUE(s == 0 || s == other) << "slot " << i;
    }
    *damaged += damage;
  }
  // The same after a program that left no damage and beside no other one.
  void ExpectFreshProgramWorks() {
    int damaged = 0;
    ExpectFreshProgramAfterFault(&damaged, 0);
    EXPECT_EQ(damaged, 0);
  }
  // The files of the tables as made, to put back before each round.
  std::map<std::string, std::string> tableFiles;
  static constexpr int kRecords = 40;
};

// The stop closes a table whose lock file went while the table was open:
// the close meets an internal error (the lock file must exist), which stops
// the engine from inside the stop's own closing of the tables.
TEST_F(FaultSweepTest, StopAfterTheLockFileOfAnOpenTableWent) {
  const std::string ended = InChild([&] {
    ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "me"), 0);
    std::string n = "T";
    TABLEHANDLE t = 0, v = 0;
    ASSERT_EQ(KLTBLOPEN(n.data(), &t, 0, 0), 0);
    ASSERT_EQ(KLTBLOPEN(n.data(), &v, 2, 0), 0);
    ASSERT_EQ(unlink(dir.hostFile("T.LCK").c_str()), 0);
    EXPECT_EQ(KLEXIT(), kIntLockFileMissing);
    EXPECT_EQ(KLEXIT(), KLERR_PREVIOUS_FATAL);
  });
  EXPECT_EQ(ended, "");
  ExpectFreshProgramWorks();
}

// A lock whose area operation fails with an internal error: the engine is
// stopped inside the lock call, and the call ends with the code.
TEST_F(FaultSweepTest, LockWhoseLockFileWent) {
  const std::string ended = InChild([&] {
    ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "me"), 0);
    std::string n = "T";
    TABLEHANDLE t = 0;
    ASSERT_EQ(KLTBLOPEN(n.data(), &t, 0, 0), 0);
    ASSERT_EQ(KLRECGOTO(t, 3), 0);
    LOCKHANDLE first = 0, second = 0;
    ASSERT_EQ(KLRECLOCK(t, &first), 0);
    ASSERT_EQ(KLRECGOTO(t, 4), 0);
    ASSERT_EQ(unlink(dir.hostFile("T.LCK").c_str()), 0);
    EXPECT_EQ(KLRECLOCK(t, &second), kIntLockFileMissing);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(KLEXIT(), KLERR_PREVIOUS_FATAL);
  });
  EXPECT_EQ(ended, "");
  ExpectFreshProgramWorks();
}

// The close of a table with locks held lets go of them; when the lock file
// went, the first release meets an internal error, which stops the engine
// from inside the close.
TEST_F(FaultSweepTest, CloseWithLocksWhoseLockFileWent) {
  const std::string ended = InChild([&] {
    ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "me"), 0);
    std::string n = "T";
    TABLEHANDLE t = 0;
    ASSERT_EQ(KLTBLOPEN(n.data(), &t, 0, 0), 0);
    LOCKHANDLE l = 0;
    for (int32_t rec : {3, 4}) {
      ASSERT_EQ(KLRECGOTO(t, rec), 0);
      ASSERT_EQ(KLRECLOCK(t, &l), 0);
    }
    ASSERT_EQ(unlink(dir.hostFile("T.LCK").c_str()), 0);
    EXPECT_EQ(KLTBLCLOSE(t), kIntLockFileMissing);
    EXPECT_EQ(KLEXIT(), KLERR_PREVIOUS_FATAL);
  });
  EXPECT_EQ(ended, "");
  ExpectFreshProgramWorks();
}

// A close whose release of a lock fails (the lock file cannot be opened for
// it) goes on; the table's last registration then takes this session's
// record locks out of the lock file, so no record stays locked for the rest
// of the session with nothing left that knows of the lock.
TEST_F(FaultSweepTest, CloseWhoseLockReleaseFailsLeavesNoLock) {
  Peer other;
  ASSERT_EQ(other.start(netDir(), "other"), 0);
  ASSERT_EQ(other.open("T"), 0);
  ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "me"), 0);
  std::string n = "T";
  TABLEHANDLE t = 0;
  ASSERT_EQ(KLTBLOPEN(n.data(), &t, 0, 0), 0);
  ASSERT_EQ(KLRECGOTO(t, 3), 0);
  LOCKHANDLE l = 0;
  ASSERT_EQ(KLRECLOCK(t, &l), 0);
  {
    FaultPlatform fp;
    fp.failNth(FaultPlatform::Op::Open, 1, ENOSPC);
    EXPECT_EQ(KLTBLCLOSE(t), 0);
    EXPECT_GT(fp.calls(FaultPlatform::Op::Open), 1);
  }
  EXPECT_EQ(OwnRecordLocks(dir.hostFile("T.LCK")), 0);
  EXPECT_EQ(other.call("reclock", dir.dosFile("T.DB"), 3).code, 0);
  EXPECT_EQ(KLEXIT(), 0);
}

// ---- The sweep -------------------------------------------------------------

// What one faulty program did: the code of each of its calls, its stop's code
// and what the stop left behind.
struct Outcome {
  int32_t reached = 0;  // the run made the call the fault was set for
  int32_t changed = 0;  // lock files changed under the program
  int32_t calls = 0;    // host calls of the fault's kind in the whole run
  int32_t n = 0;
  int16_t codes[64] = {};
  char labels[64][12] = {};
  char mismatch[160] = {};  // a lock list out of step, "" when none was
  int16_t stop = -1;        // KLEXIT's code
  int16_t stateAfter = -1;
  int32_t fdsBefore = 0, fdsAfter = 0;
};

enum class Fault {
  HostCall,     // the nth host call fails with the given errno
  Lock,         // the nth lock call is refused (EAGAIN)
  Unlock,       // the nth unlock call is refused (EAGAIN)
  Memory,       // the nth allocation of the engine's heap fails
  PurgedEntry,  // before the nth host call another program removes this
                // session's entries from every lock file it does not hold
                // (as when it judged the session dead), deleting a file left
                // empty
  GoneFile,     // before the nth host call every lock file not held is deleted
};

int OpenDescriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    --n;  // the directory's own
  }
  return n;
}

// Another program's change to the lock files of hostDir that it can take
// (deny-all) at this moment; the number of files changed.
int ChangeLockFiles(Platform *base, const std::string &hostDir, uint16_t session, bool remove) {
  int changed = 0;
  std::vector<std::string> names;
  if (DIR *d = opendir(hostDir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, ".LCK") == 0) names.push_back(n);
    }
    closedir(d);
  }
  for (const std::string &name : names) {
    const std::string path = hostDir + "/" + name;
    const int fd = base->open(path, kOpenReadWrite);
    if (fd < 0) continue;
    if (base->lock(fd, SHARE_LOCK_OFFSET_NET, 1, true) != 0) {  // the program holds it
      base->close(fd);
      continue;
    }
    if (remove) {
      changed += base->unlink(path) == 0;
      base->close(fd);
      continue;
    }
    const int64_t len = base->length(fd);
    std::string b(static_cast<size_t>(len > 0 ? len : 0), '\0');
    if (len < static_cast<int64_t>(LCK_HDRSIZE) || base->readAt(fd, b.data(), b.size(), 0) != len) {
      base->close(fd);
      continue;
    }
    const auto *h = reinterpret_cast<const uint8_t *>(b.data());
    const uint16_t count = Get16(h + LCK_COUNT);
    std::string kept;
    uint16_t keptCount = 0;
    size_t pos = LCK_HDRSIZE;
    for (uint16_t i = 0; i < count && pos + ENT_DATA <= b.size(); ++i) {
      const uint16_t size = Get16(h + pos + ENT_SIZE);
      if (size < ENT_DATA || pos + size > b.size()) break;
      if (Get16(h + pos + ENT_SESSION) != session) {
        kept.append(b, pos, size);
        ++keptCount;
      }
      pos += size;
    }
    if (keptCount != count) {
      ++changed;
      if (keptCount == 0) {
        base->unlink(path);
      } else {
        std::string out = b.substr(0, LCK_HDRSIZE) + kept;
        auto *o = reinterpret_cast<uint8_t *>(out.data());
        Put16(o + LCK_COUNT, keptCount);
        Put16(o + LCK_BYTES, static_cast<uint16_t>(kept.size()));
        base->writeAt(fd, out.data(), out.size(), 0);
      }
    }
    base->close(fd);
  }
  return changed;
}

// The network session of the sweep: log in, open the keyed table, a view on
// its index and an unkeyed table (saved at every change), read, lock and
// unlock, change, save, close the view and the keyed table (two locks still
// held), and leave the unkeyed table open with a lock for the stop.

// With checkLists, every call that may take, let go or move a lock is
// checked while the engine runs: a failed call leaves the table's lock list
// as it was (a lock call that succeeded changed it by one), and the list holds
// exactly this session's record locks in the table's lock file.
void Scenario(Outcome &o, const std::string &netDir, const std::string &hostDir, bool checkLists) {
  auto rec = [&o](const char *label, int16_t code) {
    if (o.n < 64) {
      o.codes[o.n] = code;
      std::snprintf(o.labels[o.n], sizeof o.labels[o.n], "%s", label);
      ++o.n;
    }
    return code;
  };
  auto locks = [](TABLEHANDLE h) {
    int16_t n = -1;
    return KLTBLNLOCKS(h, &n) == 0 ? n : -1;
  };
  constexpr int kAny = 99;  // a change that may let a lock go
  auto lockCall = [&](const char *label, TABLEHANDLE h, const char *lck, int delta, auto &&call) {
    const bool check = checkLists && ISAM_STATE == 1 && o.mismatch[0] == '\0';
    const int before = check ? locks(h) : -1;
    const int16_t rc = rec(label, call());
    if (!check || ISAM_STATE != 1) return rc;
    const int after = locks(h);
    if (after < 0) return rc;
    const int onDisk = OwnRecordLocks(hostDir + "/" + lck);
    const int want = before < 0 ? after : rc != 0 ? before : delta == kAny ? after : before + delta;
    if (after != want || onDisk != after)
      std::snprintf(o.mismatch, sizeof o.mismatch,
                    "%s gave %d: %d locks before, %d after, %d in the lock file", label, rc, before,
                    after, onDisk);
    return rc;
  };
  if (rec("netinit", KLNETINIT(netDir.c_str(), 37, "sweep")) != 0) return;
  std::string tn = "T", un = "U";
  TABLEHANDLE t = 0, v = 0, u = 0;
  RECORDHANDLE r = 0, rv = 0, ru = 0;
  LOCKHANDLE l1 = 0, l2 = 0, l3 = 0, l4 = 0;
  int16_t flag = 0, count = 0;
  RECORDNUMBER nrecs = 0;
  rec("open", KLTBLOPEN(tn.data(), &t, 0, 0));
  rec("openview", KLTBLOPEN(tn.data(), &v, 2, 0));
  rec("openU", KLTBLOPEN(un.data(), &u, 0, 1));
  rec("buf", KLRECBUFOPEN(t, &r));
  rec("bufview", KLRECBUFOPEN(v, &rv));
  rec("bufU", KLRECBUFOPEN(u, &ru));
  rec("first", KLRECFIRST(t));
  rec("get", KLRECGET(t, r));
  rec("next", KLRECNEXT(t));
  rec("goto", KLRECGOTO(t, 35));
  rec("get", KLRECGET(t, r));
  rec("nrecs", KLTBLNRECS(t, &nrecs));
  rec("vlast", KLRECLAST(v));
  rec("vprev", KLRECPREV(v));
  rec("vget", KLRECGET(v, rv));
  rec("goto", KLRECGOTO(t, 5));
  lockCall("lock", t, "T.LCK", 1, [&] { return KLRECLOCK(t, &l1); });
  rec("goto", KLRECGOTO(t, 7));
  lockCall("lock", t, "T.LCK", 1, [&] { return KLRECLOCK(t, &l2); });
  lockCall("locked", t, "T.LCK", 0, [&] { return KLRECLOCKED(t, &flag); });
  rec("nlocks", KLTBLNLOCKS(t, &count));
  lockCall("gotolock", t, "T.LCK", 0, [&] { return KLRECGOTOLOCK(t, l1); });
  lockCall("unlock", t, "T.LCK", -1, [&] { return KLRECUNLOCK(t, l1); });
  rec("get", KLRECGET(t, r));
  rec("put", KLPUTALPHA(r, 2, "changed"));
  lockCall("update", t, "T.LCK", kAny, [&] { return KLRECUPDATE(t, r); });
  rec("empty", KLRECBUFEMPTY(r));
  rec("put", KLPUTLONG(r, 1, 1000));
  rec("put", KLPUTALPHA(r, 2, "new"));
  lockCall("insert", t, "T.LCK", kAny, [&] { return KLRECINSERT(t, r); });
  rec("goto", KLRECGOTO(t, 20));
  lockCall("delete", t, "T.LCK", kAny, [&] { return KLRECDELETE(t); });
  lockCall("save", t, "T.LCK", 0, [&] { return KLSAVE(); });
  rec("goto", KLRECGOTO(t, 30));
  lockCall("lock", t, "T.LCK", 1, [&] { return KLRECLOCK(t, &l3); });
  rec("ugoto", KLRECGOTO(u, 4));
  lockCall("ulock", u, "U.LCK", 1, [&] { return KLRECLOCK(u, &l4); });
  rec("uget", KLRECGET(u, ru));
  rec("uput", KLPUTLONG(ru, 1, 400));
  lockCall("uupdate", u, "U.LCK", kAny, [&] { return KLRECUPDATE(u, ru); });
  lockCall("closeview", t, "T.LCK", 0, [&] { return KLTBLCLOSE(v); });
  // The close lets go of the table's locks.
  if (rec("close", KLTBLCLOSE(t)) == 0 && checkLists && ISAM_STATE == 1 && o.mismatch[0] == '\0' &&
      OwnRecordLocks(hostDir + "/T.LCK") != 0)
    std::snprintf(o.mismatch, sizeof o.mismatch, "close left record locks in the lock file");
}

bool Documented(int16_t code) {
  return code == 0 || std::strcmp(KLERRMSG(code), "Undefined errorcode") != 0;
}

// Under the sanitizers every sweep tries every third point only;
// KALINOR_SWEEP_STRIDE sets another stride (1: every point).
#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultStride = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kDefaultStride = 3;
#else
constexpr int kDefaultStride = 1;
#endif
#else
constexpr int kDefaultStride = 1;
#endif

int Stride() {
  const char *s = std::getenv("KALINOR_SWEEP_STRIDE");
  const int n = s != nullptr ? std::atoi(s) : 0;
  return n > 0 ? n : kDefaultStride;
}

class FaultSweep : public FaultSweepTest {
 protected:
  // One faulty program in a forked child; "" when it ended normally.
  std::string RunRound(Fault kind, int n, int err, Outcome *out) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      Outcome o;
      o.fdsBefore = OpenDescriptors();
      {
        FaultPlatform fp;
        fp.virtualDelays();
        FaultPlatform::Op op = FaultPlatform::Op::Any;
        switch (kind) {
          case Fault::HostCall:
            fp.failNth(op, n, err);
            break;
          case Fault::Lock:
            op = FaultPlatform::Op::Lock;
            fp.failNth(op, n, EAGAIN);
            break;
          case Fault::Unlock:
            op = FaultPlatform::Op::Unlock;
            fp.failNth(op, n, EAGAIN);
            break;
          case Fault::Memory:
            op = FaultPlatform::Op::Alloc;
            fp.failNth(op, n, ENOMEM);
            break;
          case Fault::PurgedEntry:
          case Fault::GoneFile:
            fp.beforeNth(op, n, [&o, &fp, kind, this] {
              o.changed = ChangeLockFiles(fp.base(), dir.host(), SESSION, kind == Fault::GoneFile);
            });
            break;
        }
        // Another program's purge takes record locks away from the lists.
        Scenario(o, netDir(), dir.host(), kind != Fault::PurgedEntry && kind != Fault::GoneFile);
        o.stop = KLEXIT();
        o.stateAfter = ISAM_STATE;
        o.calls = fp.calls(op);
        o.reached = o.calls >= n;
      }
      o.fdsAfter = OpenDescriptors();
      const bool sent = write(fds[1], &o, sizeof o) == static_cast<ssize_t>(sizeof o);
      _exit(sent ? 0 : 3);
    }
    close(fds[1]);
    const bool got = pid > 0 && read(fds[0], out, sizeof *out) == static_cast<ssize_t>(sizeof *out);
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return "no child";
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !got)
      return "exit status " + std::to_string(WEXITSTATUS(status));
    return "";
  }

  // Runs the scenario with the fault at point 1, 2, ... (every stride-th)
  // until a run no longer reaches the point, each in a child of its own from
  // the tables as made; after each the checks above. Prints what each call
  // gave.
  void Sweep(Fault kind, int err, const std::string &what, uint16_t other = 0) {
    const bool failedBefore = ::testing::Test::HasFailure();
    int rounds = 0, changed = 0, damaged = 0;
    std::set<int> codes;
    std::map<std::string, std::set<int>> byCall;
    const int stride = Stride();
    for (int n = 1;; n += stride) {
      SCOPED_TRACE(what + " at point " + std::to_string(n));
      ASSERT_LT(n, 50000);
      for (const auto &[f, bytes] : tableFiles) WriteFileBytes(dir.hostFile(f), bytes);
      Outcome o;
      const std::string ended = RunRound(kind, n, err, &o);
      ASSERT_EQ(ended, "") << "the program crashed";
      if (!o.reached) break;
      ++rounds;
      changed += o.changed != 0;
      for (int i = 0; i < o.n; ++i) {
        codes.insert(o.codes[i]);
        if (o.codes[i] != 0) byCall[o.labels[i]].insert(o.codes[i]);
        EXPECT_TRUE(Documented(o.codes[i])) << o.labels[i] << " gave " << o.codes[i];
      }
      EXPECT_TRUE(Documented(o.stop)) << "the stop gave " << o.stop;
      if (o.stop != 0) byCall["stop"].insert(o.stop);
      EXPECT_STREQ(o.mismatch, "") << "lock list out of step";
      EXPECT_NE(o.stateAfter, 1) << "the stop left the engine running";
      EXPECT_EQ(o.fdsAfter, o.fdsBefore) << "files left open by the stop";
      ExpectFreshProgramAfterFault(&damaged, other);
      if (::testing::Test::HasFailure() && !failedBefore) {
        for (int i = 0; i < o.n; ++i) std::printf("  %s %d\n", o.labels[i], o.codes[i]);
        std::printf("  stop %d state %d\n", o.stop, o.stateAfter);
        break;
      }
    }
    EXPECT_GT(rounds, 0);
    std::string seen;
    for (int c : codes) seen += " " + std::to_string(c);
    std::string calls;
    for (const auto &[call, cs] : byCall) {
      calls += " " + call + ":";
      for (int c : cs) calls += std::to_string(c) + ",";
      calls.pop_back();
    }
    RecordProperty("rounds", rounds);
    RecordProperty("codes", seen);
    std::printf("%s: %d rounds, %d with changed lock files, %d with damage; codes%s;%s\n",
                what.c_str(), rounds, changed, damaged, seen.c_str(), calls.c_str());
  }
};

// Each error takes its own way through the engine: a general failure, a
// drive that is not ready (a device error), no file handle left (the engine
// closes its table files and tries again), access refused, a full disk.
class FailingHostCalls : public FaultSweep, public ::testing::WithParamInterface<int> {};

TEST_P(FailingHostCalls, AtEveryPoint) { Sweep(Fault::HostCall, GetParam(), strerror(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Errors, FailingHostCalls,
                         ::testing::Values(EIO, ENXIO, EMFILE, EACCES, ENOSPC),
                         [](const ::testing::TestParamInfo<int> &i) {
                           switch (i.param) {
                             case EIO:
                               return std::string("EIO");
                             case ENXIO:
                               return std::string("ENXIO");
                             case EMFILE:
                               return std::string("EMFILE");
                             case EACCES:
                               return std::string("EACCES");
                             default:
                               return std::string("ENOSPC");
                           }
                         });

TEST_F(FaultSweep, FailingAllocations) { Sweep(Fault::Memory, ENOMEM, "no memory"); }

TEST_F(FaultSweep, RefusedLocks) {
  Sweep(Fault::Lock, EAGAIN, "refused lock");
  Sweep(Fault::Unlock, EAGAIN, "refused unlock");
}

TEST_F(FaultSweep, LockFilesChangedUnderTheProgram) {
  Sweep(Fault::PurgedEntry, 0, "entries purged");
  Sweep(Fault::GoneFile, 0, "lock files gone");
}

// Another program holds both tables open, so a lock file whose entries of
// this session were purged stays, with the other program's entries: the
// faulty program then misses its own registration, image area or record
// lock in a file that is still there.
TEST_F(FaultSweep, EntriesPurgedBesideAnotherProgram) {
  Peer other;
  PeerReply start = other.call("start", netDir(), 37, "other");
  ASSERT_EQ(start.code, 0);
  ASSERT_EQ(other.open("T"), 0);
  ASSERT_EQ(other.open("U"), 0);
  Sweep(Fault::PurgedEntry, 0, "entries purged beside another program",
        static_cast<uint16_t>(start.a));
  EXPECT_EQ(other.call("exit").code, 0);
  EXPECT_TRUE(FilesEndingWith(".LCK").empty());
}

}  // namespace
}  // namespace kl::testing
