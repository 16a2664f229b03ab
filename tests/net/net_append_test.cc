// Appending to a shared table while another program works on it: locked
// records are kept, the other program's position and locks follow the
// records that moved, the bulk order is kept, and a failure at any host call
// either changes nothing or stops the engine with the files as the last save
// left them.
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "engine/core/errors.h"
#include "engine/net/net_record_ops.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

constexpr FIELDHANDLE kId = 1, kVal = 2;

// Another program (forked before the test's engine starts) with one handle
// on T and a record buffer, run on command.
class Program {
 public:
  struct Reply {
    int32_t code = -1, a = 0, b = 0;
  };
  Program() : child_(Run) {}
  Reply call(const char *op, int32_t n = 0, const std::string &s = "") {
    Cmd c;
    std::snprintf(c.op, sizeof c.op, "%s", op);
    std::snprintf(c.text, sizeof c.text, "%s", s.c_str());
    c.n = n;
    return child_.exchange(c);
  }
  int32_t code(const char *op, int32_t n = 0, const std::string &s = "") {
    return call(op, n, s).code;
  }

 private:
  struct Cmd {
    char op[16] = {};
    char text[200] = {};
    int32_t n = 0;
  };
  static Reply Run(const Cmd &c) {
    static TABLEHANDLE t = 0;
    static RECORDHANDLE r = 0;
    Reply out;
    const std::string op = c.op;
    LOCKHANDLE lh = 0;
    int16_t count = 0;
    if (op == "start") {
      out.code = KLNETINIT(c.text, 37, "prog");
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
    } else if (op == "recnum") {
      RECORDNUMBER n = 0;
      out.code = KLRECNUM(t, &n);
      out.a = n;
    } else if (op == "lock") {
      out.code = KLRECLOCK(t, &lh);
      out.a = lh;
    } else if (op == "nlocks") {
      out.code = KLTBLNLOCKS(t, &count);
      out.a = count;
    } else if (op == "gotolock") {
      out.code = KLRECGOTOLOCK(t, static_cast<LOCKHANDLE>(c.n));
    } else if (op == "setval") {
      // The record in the buffer (read it first: "get") gets Val n.
      out.code = KLPUTLONG(r, kVal, c.n);
      if (out.code == 0) out.code = KLRECUPDATE(t, r);
    } else if (op == "exit") {
      out.code = KLEXIT();
    }
    return out;
  }

  ChildProgram<Cmd, Reply> child_;
};

using Rows = std::map<int32_t, int32_t>;  // Id -> Val

class NetAppendTest : public NetTest {
 protected:
  // T (Id, Val) with the given rows, keyed on Id with an incremental index
  // on Val, or unkeyed; unkeyed S with the source rows in order; 1 KB blocks
  // (127 records a block). Made with the engine started and stopped around
  // it.
  void MakeTables(const Rows &dest, const std::vector<std::pair<int32_t, int32_t>> &source,
                  bool keyed = true) {
    ASSERT_EQ(KLINIT(), 0);
    const std::vector<Field> fields = {{"Id", TypeLong()}, {"Val", TypeLong()}};
    MakeOptions opt;
    opt.blockKB = 1;
    std::vector<Bytes> recs;
    for (const auto &[id, val] : dest) recs.push_back(Rec({Long(id), Long(val)}));
    ASSERT_EQ(MakeTable(dir.dosFile("T.DB"), fields, keyed ? 1 : 0, recs, opt), 0);
    recs.clear();
    for (const auto &[id, val] : source) recs.push_back(Rec({Long(id), Long(val)}));
    ASSERT_EQ(MakeTable(dir.dosFile("S.DB"), fields, 0, recs, opt), 0);
    std::string name = "T";
    TABLEHANDLE t = 0;
    ASSERT_EQ(KLTBLOPEN(name.data(), &t, 0, 0), 0);
    if (keyed) {
      ASSERT_EQ(KLINDEXCREATE(t, kVal, 1), 0);
    }
    ASSERT_EQ(KLEXIT(), 0);
  }
  // T as a fresh program sees it (its own engine, started and stopped):
  // every row, and the problems KLTBLCHECK finds (their codes in *codes).
  Rows Fresh(int16_t *problems, std::set<int> *codes = nullptr, int16_t *openCode = nullptr) {
    Rows out;
    *problems = -1;
    EXPECT_EQ(KLNETINIT(netDir().c_str(), 37, "fresh"), 0);
    {
      // The first open plays back what a program that stopped half-way left.
      std::string name = "T";
      TABLEHANDLE t = 0;
      if (KLTBLOPEN(name.data(), &t, 0, 0) == 0) KLTBLCLOSE(t);
    }
    char report[4096] = {};
    EXPECT_EQ(KLTBLCHECK("T", sizeof report, report, problems), 0);
    if (codes != nullptr) {
      std::istringstream lines(report);
      std::string line;
      while (std::getline(lines, line)) codes->insert(std::atoi(line.c_str()));
    } else {
      EXPECT_EQ(*problems, 0) << report;
    }
    std::string name = "T";
    TABLEHANDLE t = 0;
    RECORDHANDLE r = 0;
    const int16_t rc = KLTBLOPEN(name.data(), &t, 0, 0);
    if (openCode != nullptr) *openCode = rc;
    if (rc == 0 && KLRECBUFOPEN(t, &r) == 0) {
      for (int16_t c = KLRECFIRST(t); c == 0; c = KLRECNEXT(t)) {
        int32_t id = 0, val = 0;
        if (KLRECGET(t, r) != 0) break;
        KLGETLONG(r, kId, &id);
        KLGETLONG(r, kVal, &val);
        out[id] = val;
      }
    }
    // The other table is opened too: its lock file, if a program that died
    // left one, goes with its first open.
    std::string other = "S";
    TABLEHANDLE o = 0;
    EXPECT_EQ(KLTBLOPEN(other.data(), &o, 0, 0), 0);
    EXPECT_EQ(KLEXIT(), 0);
    return out;
  }
};

// The source has 3 x cap records (cap 127, m 64), so the append takes the
// bulk order 1..m, cap+1..cap+m, m+1..cap, 2cap+1..2cap+m, cap+m+1..2cap,
// 2cap+m+1..3cap: of two source records with one key the one added last
// stays (m+1 over cap+1, cap+m+1 over 2cap+1), where source order would keep
// the other. Program B holds a lock on Id 50 and stands on it: the source's
// 50 is skipped, 20 replaces the stored record, 5 and 45 go in before B's
// record, the rest after it.
TEST_F(NetAppendTest, ALockedRecordIsKeptAndTheOtherProgramFollowsItsRecord) {
  constexpr int32_t cap = (1024 - 6) / 8, m = (cap - 1) / 2 + 1;
  Rows dest;
  for (int32_t id = 10; id <= 100; id += 10) dest[id] = id;
  std::vector<std::pair<int32_t, int32_t>> source;
  for (int32_t p = 1; p <= 3 * cap; ++p) source.emplace_back(1000 + p, -p);
  source[0].first = 5;
  source[1].first = 20;
  source[2].first = 50;
  source[3].first = 45;
  source[cap].first = 1000 + m + 1;            // position cap + 1
  source[2 * cap].first = 1000 + cap + m + 1;  // position 2cap + 1
  MakeTables(dest, source);
  Rows expected = dest;
  std::vector<int32_t> order;
  auto add = [&](int32_t from, int32_t to) {
    for (int32_t p = from; p <= to; ++p) order.push_back(p);
  };
  add(1, m);
  add(cap + 1, cap + m);
  add(m + 1, cap);
  add(2 * cap + 1, 2 * cap + m);
  add(cap + m + 1, 2 * cap);
  add(2 * cap + m + 1, 3 * cap);
  ASSERT_EQ(order.size(), source.size());
  for (int32_t p : order)
    if (source[p - 1].first != 50) expected[source[p - 1].first] = source[p - 1].second;
  ASSERT_EQ(expected[1000 + m + 1], -(m + 1));
  ASSERT_EQ(expected[1000 + cap + m + 1], -(cap + m + 1));

  Program b;
  ASSERT_EQ(b.code("start", 0, netDir()), 0);
  ASSERT_EQ(b.code("open"), 0);
  ASSERT_EQ(b.code("find", 50), 0);
  const Program::Reply lock = b.call("lock");
  ASSERT_EQ(lock.code, 0);
  ASSERT_EQ(b.call("recnum").a, 5);

  FaultPlatform fp;
  fp.virtualDelays();
  ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "appender"), 0);
  std::string tn = "T", sn = "S";
  TABLEHANDLE t = 0, s = 0;
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLTBLOPEN(tn.data(), &t, 0, 0), 0);
  ASSERT_EQ(KLTBLOPEN(sn.data(), &s, 0, 0), 0);
  ASSERT_EQ(KLRECBUFOPEN(t, &r), 0);
  ASSERT_EQ(FindByKey(t, r, kId, 90), 0);
  // A view of this program on T, in Val order, on Val 30 (Id 30).
  TABLEHANDLE v = 0;
  RECORDHANDLE vr = 0;
  ASSERT_EQ(KLTBLOPEN(tn.data(), &v, kVal, 0), 0);
  ASSERT_EQ(KLRECBUFOPEN(v, &vr), 0);
  ASSERT_EQ(KLRECGOTO(v, 3), 0);
  ASSERT_EQ(KLRECGET(v, vr), 0);
  int32_t id = 0;
  KLGETLONG(vr, kId, &id);
  ASSERT_EQ(id, 30);
  RECORDNUMBER skipped = -1;
  ASSERT_EQ(KLTBLAPPEND(s, t, &skipped), 0);
  EXPECT_EQ(skipped, 1);
  // This program's handle and its view are still on their records.
  ASSERT_EQ(KLRECGET(t, r), 0);
  KLGETLONG(r, kId, &id);
  EXPECT_EQ(id, 90);
  ASSERT_EQ(KLRECGET(v, vr), 0);
  KLGETLONG(vr, kId, &id);
  EXPECT_EQ(id, 30);

  // B reads its record where it went (number 7 now), still holds the lock
  // on it, and may change it.
  const Program::Reply got = b.call("get");
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.a, 50);
  EXPECT_EQ(got.b, 50);
  EXPECT_EQ(b.call("recnum").a, 7);
  EXPECT_EQ(b.call("nlocks").a, 1);
  ASSERT_EQ(b.code("find", 10), 0);
  ASSERT_EQ(b.code("gotolock", lock.a), 0);
  EXPECT_EQ(b.call("get").a, 50);
  EXPECT_EQ(b.code("setval", 51), 0);
  expected[50] = 51;
  // After B's change this program's handle still reads its record: its own
  // image area was centred on it after the append.
  ASSERT_EQ(KLRECGET(t, r), 0);
  KLGETLONG(r, kId, &id);
  EXPECT_EQ(id, 90);
  // The appended records are B's to read too.
  ASSERT_EQ(b.code("find", 45), 0);
  EXPECT_EQ(b.call("get").b, -4);
  EXPECT_EQ(b.code("exit"), 0);
  EXPECT_EQ(KLEXIT(), 0);

  int16_t problems = -1;
  EXPECT_EQ(Fresh(&problems), expected);
  EXPECT_TRUE(FilesEndingWith(".LCK").empty());
}

// An unkeyed shared destination gets the source after its last record:
// another program's handle stays on its record, and a fresh program reads
// the source's records at the end, in order.
TEST_F(NetAppendTest, AnUnkeyedSharedDestinationGetsTheRecordsAtItsEnd) {
  Rows dest = {{10, 10}, {20, 20}, {30, 30}, {40, 40}};
  std::vector<std::pair<int32_t, int32_t>> source;
  for (int32_t p = 1; p <= 300; ++p) source.emplace_back(100 + p, -p);
  MakeTables(dest, source, false);
  Program b;
  ASSERT_EQ(b.code("start", 0, netDir()), 0);
  ASSERT_EQ(b.code("open"), 0);
  ASSERT_EQ(b.code("find", 30), 0);
  FaultPlatform fp;
  fp.virtualDelays();
  ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "appender"), 0);
  std::string tn = "T", sn = "S";
  TABLEHANDLE t = 0, s = 0;
  ASSERT_EQ(KLTBLOPEN(tn.data(), &t, 0, 0), 0);
  ASSERT_EQ(KLTBLOPEN(sn.data(), &s, 0, 0), 0);
  ASSERT_EQ(KLRECGOTO(t, 2), 0);
  RECORDNUMBER skipped = -1, n = 0;
  ASSERT_EQ(KLTBLAPPEND(s, t, &skipped), 0);
  EXPECT_EQ(skipped, 0);
  ASSERT_EQ(KLRECNUM(t, &n), 0);
  EXPECT_EQ(n, 2);
  const Program::Reply got = b.call("get");
  EXPECT_EQ(got.a, 30);
  EXPECT_EQ(b.call("recnum").a, 3);
  ASSERT_EQ(b.code("find", 400), 0);  // the last of the source, record 304
  EXPECT_EQ(b.call("recnum").a, 304);
  EXPECT_EQ(b.code("exit"), 0);
  EXPECT_EQ(KLEXIT(), 0);
  Rows expected = dest;
  for (const auto &[id, val] : source) expected[id] = val;
  int16_t problems = -1;
  EXPECT_EQ(Fresh(&problems), expected);
}

// Every append of a shared table runs with its lock file held: while another
// program holds the destination's (or the source's) lock file, or forbids
// others to write the destination, the append is refused, changes nothing,
// and the engine goes on; afterwards it goes through.
TEST_F(NetAppendTest, WithoutTheLockFileOrTheRightToWriteTheAppendIsRefused) {
  Rows dest = {{10, 10}, {20, 20}};
  MakeTables(dest, {{5, -1}, {20, -2}, {30, -3}});
  Peer holder, reg;
  ASSERT_EQ(reg.start(netDir(), "reg"), 0);
  FaultPlatform fp;
  fp.virtualDelays();
  setenv("KALINOR_NET_WAIT_MS", "5000", 1);
  ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "me"), 0);
  unsetenv("KALINOR_NET_WAIT_MS");
  std::string tn = "T", sn = "S";
  TABLEHANDLE t = 0, s = 0;
  ASSERT_EQ(KLTBLOPEN(tn.data(), &t, 0, 0), 0);
  ASSERT_EQ(KLTBLOPEN(sn.data(), &s, 0, 0), 0);
  RECORDNUMBER skipped = 0, n = 0;
  for (const char *lock : {"T.LCK", "S.LCK"}) {
    SCOPED_TRACE(lock);
    ASSERT_EQ(holder.call("hold", dir.hostFile(lock), 0).code, 0);
    EXPECT_EQ(KLTBLAPPEND(s, t, &skipped), KLERR_NO_DIR_ACCESS);
    ASSERT_EQ(holder.call("unhold").code, 0);
    ASSERT_EQ(KLTBLNRECS(t, &n), 0);
    EXPECT_EQ(n, 2);
  }
  // Kind 4 does not let others write.
  ASSERT_EQ(reg.call("regf", "T.DB", 4).code, 0);
  EXPECT_EQ(KLTBLAPPEND(s, t, &skipped), KLERR_FILE_BUSY);
  ASSERT_EQ(reg.call("deregf", "T.DB", 4).code, 0);
  EXPECT_EQ(KLTBLAPPEND(s, t, &skipped), 0);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(reg.call("exit").code, 0);
  int16_t problems = -1;
  EXPECT_EQ(Fresh(&problems), (Rows{{5, -1}, {10, 10}, {20, -2}, {30, -3}}));
}

// A failure at each host call of a shared append, in turn. The append gives
// 0 or the failure. A failure before the change is announced changes
// nothing: a fresh program finds the files clean and the table as before. One
// after it stops the engine, which writes nothing more: the files are as
// before or after, or, where the failure met the save (blocks first, then
// the headers, file by file), indexes are found out of date or the table
// torn, as after any change whose save fails half-way. Nothing is left
// locked: a fresh program opens both tables and no lock file stays.
class NetAppendSweep : public NetAppendTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NetAppendSweep, EveryFailingHostCallOfASharedAppend) {
  const bool keyed = GetParam();
  Rows dest;
  for (int32_t id = 10; id <= 100; id += 10) dest[id] = id;
  std::vector<std::pair<int32_t, int32_t>> source;
  // Keyed: 70 meets T's 70; unkeyed: all after T's Ids.
  for (int32_t p = 1; p <= 30; ++p) source.emplace_back(keyed ? p * 7 : 100 + p, -p);
  MakeTables(dest, source, keyed);
  Rows after = dest;
  for (const auto &[id, val] : source) after[id] = val;
  std::map<std::string, std::string> files;
  for (const char *f : {"T.DB", "T.KL", "T.X02", "T.Y02", "S.DB"})
    if (keyed || f[2] == 'D') files[f] = ReadFileBytes(dir.hostFile(f));
  static FaultPlatform *current = nullptr;
  static int announcedAt = 0;
  NETCHANGEPHASE = [](int16_t writing) {
    if (writing) announcedAt = current->calls(FaultPlatform::Op::Any);
  };
  std::set<int> appendCodes;
  int refused = 0, outOfDate = 0, torn = 0;
  bool fired = true;
  int lastK = 0;
  for (int k = 1; fired; ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k));
    ASSERT_LT(k, 5000);
    lastK = k;
    for (const auto &[f, bytes] : files) WriteFileBytes(dir.hostFile(f), bytes);
    std::remove(dir.hostFile("T.JNL").c_str());
    int16_t rc = -1;
    announcedAt = 0;
    {
      FaultPlatform fp;
      current = &fp;
      fp.virtualDelays();
      fp.failNth(FaultPlatform::Op::Any, k, EIO);
      if (KLNETINIT(netDir().c_str(), 37, "sweep") == 0) {
        std::string tn = "T", sn = "S";
        TABLEHANDLE t = 0, s = 0;
        RECORDNUMBER skipped = 0;
        if (KLTBLOPEN(tn.data(), &t, 0, 0) == 0 && KLTBLOPEN(sn.data(), &s, 0, 0) == 0) {
          rc = KLTBLAPPEND(s, t, &skipped);
          appendCodes.insert(rc);
          // Refused before anything was written (a failed read still
          // stops the engine, as every hardware error does).
          if (rc != 0 && announcedAt == 0) ++refused;
        }
        const int16_t stop = KLEXIT();
        if (rc == 0 && stop != 0) rc = stop;  // the failure met the stop's save
      }
      fired = fp.calls(FaultPlatform::Op::Any) >= k;
      if (ISAM_STATE != 0) KLEXIT();
      ResetEngineState();
      current = nullptr;
    }
    int16_t problems = -1, openCode = -1;
    std::set<int> codes;
    const Rows disk = Fresh(&problems, &codes, &openCode);
    ResetEngineState();
    if (rc == 0) {
      EXPECT_EQ(problems, 0);
      EXPECT_EQ(disk, after);
    } else if (announcedAt == 0 || k <= announcedAt) {
      EXPECT_EQ(problems, 0);
      EXPECT_EQ(disk, dest);
    } else if (problems == 0) {
      EXPECT_EQ(openCode, 0);
      EXPECT_TRUE(disk == dest || disk == after);
    } else {
      bool onlyOutOfDate = true;
      for (int c : codes)
        onlyOutOfDate &= c == KLERR_INDEX_OUT_OF_DATE || c == KLERR_SX_OUT_OF_DATE;
      ++(onlyOutOfDate ? outOfDate : torn);
    }
    EXPECT_TRUE(FilesEndingWith(".LCK").empty());
    if (::testing::Test::HasFailure()) break;
  }
  NETCHANGEPHASE = nullptr;
  for (int c : appendCodes)
    EXPECT_TRUE(c == 0 || c == KLERR_HARDWARE || c == KLERR_NO_DIR_ACCESS ||
                c == KLERR_TABLE_CORRUPT)
        << c;
  EXPECT_GT(refused, 0);
  // The journal rolls a save that stopped half-way back whole.
  EXPECT_EQ(outOfDate, 0);
  EXPECT_EQ(torn, 0);
  std::printf("shared append sweep: %d rounds, %d refused, %d out of date, %d torn\n",
              lastK, refused, outOfDate, torn);
  RecordProperty("refused_rounds", refused);
  RecordProperty("out_of_date_rounds", outOfDate);
  RecordProperty("torn_rounds", torn);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NetAppendSweep, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return i.param ? "Keyed" : "Unkeyed";
                         });

}  // namespace
}  // namespace kl::testing
