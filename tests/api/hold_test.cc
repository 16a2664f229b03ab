// A table without lock files (single-user, net type 1, a private directory
// of a network session) is held by the program that has it open, from its
// open to its close: other programs' opens give 4, whether they run single
// user or share the directory through lock files (net type 37), and the
// program itself works on the table through as many handles as it likes.
// Every program here is a real process.
#include <gtest/gtest.h>

#include <string>

#include "engine/api/engine_api.h"
#include "engine/core/os_layer.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

// A program of its own (forked before the test's engine starts) with one
// table handle and record buffer, run on command.
class Program {
 public:
  struct Reply {
    int32_t code = -1, a = 0;
  };
  Program() : child_(Run) {}

  int32_t call(const char *op, const std::string &s = "", int32_t n = 0, int32_t m = 0) {
    return exchange(op, s, n, m).code;
  }
  Reply exchange(const char *op, const std::string &s = "", int32_t n = 0, int32_t m = 0) {
    Cmd c;
    std::snprintf(c.op, sizeof c.op, "%s", op);
    std::snprintf(c.text, sizeof c.text, "%s", s.c_str());
    c.n = n;
    c.m = m;
    return child_.exchange(c);
  }
  // Starts the engine: KLINIT for net type 0, else KLNETINIT with it.
  int32_t start(int32_t netType, const std::string &netDir = "") {
    return call("start", netDir, netType);
  }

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
    if (op == "start") {
      out.code = c.n == 0 ? KLINIT() : KLNETINIT(c.text, static_cast<int16_t>(c.n), "prog");
    } else if (op == "open") {
      // Table text, on index field n.
      std::string name = c.text;
      out.code = KLTBLOPEN(name.data(), &t, static_cast<int16_t>(c.n), 0);
      if (out.code == 0) out.code = KLRECBUFOPEN(t, &r);
    } else if (op == "insert") {
      // n records with Id m, m + 1, ..., saved.
      for (int32_t i = 0; i < c.n && out.code <= 0; ++i) {
        KLRECBUFEMPTY(r);
        KLPUTLONG(r, 1, c.m + i);
        KLPUTALPHA(r, 2, "x");
        const int16_t code = KLRECINSERT(t, r);
        if (code != 0) out.code = code;
      }
      if (out.code < 0) out.code = KLSAVE();
    } else if (op == "nrecs") {
      RECORDNUMBER n = 0;
      out.code = KLTBLNRECS(t, &n);
      out.a = n;
    } else if (op == "close") {
      out.code = KLTBLCLOSE(t);
      t = 0;
    } else if (op == "create") {
      // Table text made anew over what is there (keyed on Id).
      const char *names[] = {"Id", "Name"};
      const uint16_t types[] = {KLTYPE_LONG, KLTYPE_ALPHA(8)};
      out.code = KLTBLCREATE(c.text, 2, names, types, 1, 1);
    } else if (op == "check") {
      int16_t problems = -1;
      char report[256];
      out.code = KLTBLCHECK(c.text, sizeof report, report, &problems);
      out.a = problems;
    } else if (op == "exit") {
      out.code = KLEXIT();
    }
    return out;
  }

  ChildProgram<Cmd, Reply> child_;
};

class HoldTest : public NetTest {
 protected:
  // Keyed table T (Id, Name) with 3 records and, when asked, an incremental
  // index on Name (T.X02 and T.Y02).
  void MakeT(bool withIndex) {
    Make("T", 3, true);
    if (!withIndex) return;
    ASSERT_EQ(KLINIT(), 0);
    std::string name = "T";
    TABLEHANDLE t = 0;
    ASSERT_EQ(KLTBLOPEN(name.data(), &t, 0, 0), 0);
    ASSERT_EQ(KLINDEXCREATE(t, 2, 1), 0);
    ASSERT_EQ(KLEXIT(), 0);
  }
  // What an open of file name by another program without a network gives
  // now (0, or 4 while a program holds it): a child process of its own (the
  // test's engine may be running) opens it through the OS layer and closes
  // it again.
  static int16_t OpenByAnother(const std::string &name);
  // The start of a program that holds its tables: single-user, net type 1,
  // and net type 5 on this (local, so private) directory.
  struct Start {
    const char *label;
    int32_t netType;
  };
  static constexpr Start kHolders[] = {{"KLINIT", 0}, {"net type 1", 1}, {"net type 5", 5}};
};

int16_t HoldTest::OpenByAnother(const std::string &name) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ResetOsLayerState();
    OSINIT(20);
    int16_t h = 0;
    int16_t code = OSOPENRW(&h, kShareDenyNone, name.c_str());
    if (code == 0) OSCLOSE(h);
    (void)!write(fds[1], &code, sizeof code);
    _exit(0);
  }
  close(fds[1]);
  int16_t code = -1;
  if (read(fds[0], &code, sizeof code) != static_cast<ssize_t>(sizeof code)) code = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return code;
}

// While a program has keyed table T open (T.DB, T.KL, the index files
// T.X02 and T.Y02), every other program is kept out: a single-user open (of
// the table or of a view on its index) and a net type 37 open give 4, a
// create over it gives 4 and leaves its files, and none of its files opens.
// Once the holder has closed it, the others open it.
TEST_F(HoldTest, AnotherProgramsOpenOfAHeldTableGives4) {
  MakeT(true);
  for (const Start &s : kHolders) {
    SCOPED_TRACE(s.label);
    Program holder, single, shared;
    ASSERT_EQ(holder.start(s.netType, netDir()), 0);
    ASSERT_EQ(single.start(0), 0);
    ASSERT_EQ(shared.start(37, netDir()), 0);
    ASSERT_EQ(holder.call("open", "T"), 0);
    EXPECT_EQ(single.call("open", "T"), 4);
    EXPECT_EQ(single.call("open", "T", 2), 4);
    EXPECT_EQ(shared.call("open", "T"), 4);
    EXPECT_FALSE(FileExists(dir.hostFile("T.LCK")));  // the refused open left nothing behind
    EXPECT_EQ(single.call("create", "T"), 4);
    EXPECT_EQ(single.call("check", "T"), 4);
    for (const char *f : {"T.DB", "T.KL", "T.X02", "T.Y02"}) {
      SCOPED_TRACE(f);
      EXPECT_EQ(OpenByAnother(f), 4);
    }
    ASSERT_EQ(holder.call("close"), 0);
    EXPECT_EQ(shared.call("open", "T"), 0);
    EXPECT_EQ(shared.call("close"), 0);
    EXPECT_EQ(single.call("open", "T", 2), 0);
    EXPECT_EQ(single.exchange("nrecs").a, 3);
    EXPECT_EQ(single.call("close"), 0);
    for (Program *p : {&holder, &single, &shared}) EXPECT_EQ(p->call("exit"), 0);
  }
}

// A table that a network program shares through lock files is kept from a
// program that would hold it, also after the sharer's save has closed the
// table's files, until the sharer closes it.
TEST_F(HoldTest, ASharedTableIsRefusedToAProgramThatWouldHoldIt) {
  MakeT(false);
  for (const Start &s : kHolders) {
    SCOPED_TRACE(s.label);
    Program sharer, holder;
    ASSERT_EQ(sharer.start(37, netDir()), 0);
    ASSERT_EQ(holder.start(s.netType, netDir()), 0);
    ASSERT_EQ(sharer.call("open", "T"), 0);
    ASSERT_EQ(sharer.call("insert", "", 1, 1000), 0);  // saved: the files are closed
    EXPECT_EQ(holder.call("open", "T"), 4);
    EXPECT_EQ(holder.call("create", "T"), 4);
    ASSERT_EQ(sharer.call("close"), 0);
    EXPECT_EQ(holder.call("open", "T"), 0);
    EXPECT_EQ(holder.exchange("nrecs").a, 4);
    EXPECT_EQ(holder.call("close"), 0);
    for (Program *p : {&sharer, &holder}) EXPECT_EQ(p->call("exit"), 0);
    Make("T", 3, true);
  }
}

// The fault this mends: two programs that opened one table without lock
// files both inserted, and the last to close wrote its table over the
// other's. Now the second waits for the first to close, and every record of
// both is kept.
TEST_F(HoldTest, TwoProgramsNeverWriteOneTableAtOnce) {
  MakeT(true);
  Program a, b;
  ASSERT_EQ(a.start(0), 0);
  ASSERT_EQ(b.start(0), 0);
  ASSERT_EQ(a.call("open", "T"), 0);
  EXPECT_EQ(b.call("open", "T"), 4);
  ASSERT_EQ(a.call("insert", "", 600, 1000), 0);
  EXPECT_EQ(b.call("open", "T"), 4);
  ASSERT_EQ(a.call("close"), 0);
  ASSERT_EQ(b.call("open", "T"), 0);
  ASSERT_EQ(b.call("insert", "", 600, 2000), 0);
  EXPECT_EQ(a.call("open", "T"), 4);
  ASSERT_EQ(b.call("close"), 0);
  ASSERT_EQ(a.call("open", "T"), 0);
  EXPECT_EQ(a.exchange("nrecs").a, 1203);
  EXPECT_EQ(a.call("close"), 0);
  EXPECT_EQ(a.exchange("check", "T").a, 0);
  for (Program *p : {&a, &b}) EXPECT_EQ(p->call("exit"), 0);
}

// The stop lets go of every table the program still had open.
TEST_F(HoldTest, TheStopEndsTheHold) {
  MakeT(false);
  Program a, b;
  ASSERT_EQ(a.start(0), 0);
  ASSERT_EQ(b.start(0), 0);
  ASSERT_EQ(a.call("open", "T"), 0);
  EXPECT_EQ(b.call("open", "T"), 4);
  ASSERT_EQ(a.call("exit"), 0);  // T never closed
  EXPECT_EQ(b.call("open", "T"), 0);
  EXPECT_EQ(b.call("exit"), 0);
}

// An internal error stops the engine, and the stop lets go of the tables too.
TEST_F(HoldTest, AStopByInternalErrorEndsTheHold) {
  MakeT(false);
  ASSERT_EQ(KLINIT(), 0);
  std::string t = "T";
  TABLEHANDLE h = 0;
  ASSERT_EQ(KLTBLOPEN(t.data(), &h, 0, 0), 0);
  EXPECT_EQ(OpenByAnother("T.DB"), 4);
  {
    FaultPlatform fp;
    fp.failAlways(FaultPlatform::Op::Length, EBADF);  // a bad handle: the engine's own fault
    int16_t problems = 0;
    char report[64];
    EXPECT_EQ(KLTBLCHECK("T", sizeof report, report, &problems), 6);  // internal error 6
  }
  EXPECT_EQ(KLRECFIRST(h), KLERR_PREVIOUS_FATAL);
  EXPECT_EQ(OpenByAnother("T.DB"), 0);
  EXPECT_EQ(OpenByAnother("T.KL"), 0);
}

// The holder itself opens its table through several handles and views, checks
// it and changes it through them, and the engine's own further opens (the
// check, index builds, files closed by the handle budget and opened again)
// never trip over its hold, which stays in force all along: with a limit of
// four files the budget closes and reopens the files of three tables over
// and over.
TEST_F(HoldTest, TheHolderWorksOnItsTablesWhileOthersAreKeptOut) {
  MakeT(true);
  Make("U", 3, true);
  Make("V", 3);
  for (const Start &s : kHolders) {
    SCOPED_TRACE(s.label);
    ASSERT_EQ(KLSETDEFAULTS(0, 0, 0, 0, 4, nullptr), 0);
    if (s.netType == 0) {
      ASSERT_EQ(KLINIT(), 0);
    } else {
      ASSERT_EQ(KLNETINIT(netDir().c_str(), static_cast<int16_t>(s.netType), "holder"), 0);
    }
    std::string t = "T", u = "U", v = "V", tv = "T";
    TABLEHANDLE ht = 0, hu = 0, hv = 0, view = 0;
    ASSERT_EQ(KLTBLOPEN(t.data(), &ht, 0, 0), 0);
    ASSERT_EQ(KLTBLOPEN(tv.data(), &view, 2, 0), 0);
    ASSERT_EQ(KLTBLOPEN(u.data(), &hu, 0, 1), 0);
    ASSERT_EQ(KLTBLOPEN(v.data(), &hv, 0, 0), 0);
    ASSERT_EQ(KLINDEXCREATE(hu, 2, 1), 0);  // U.X02, U.Y02 made while U is held
    RECORDHANDLE rt = 0, ru = 0, rv = 0;
    ASSERT_EQ(KLRECBUFOPEN(ht, &rt), 0);
    ASSERT_EQ(KLRECBUFOPEN(hu, &ru), 0);
    ASSERT_EQ(KLRECBUFOPEN(hv, &rv), 0);
    for (int i = 0; i < 40; ++i) {
      for (auto [h, r] : {std::pair{ht, rt}, std::pair{hu, ru}, std::pair{hv, rv}}) {
        KLRECBUFEMPTY(r);
        KLPUTLONG(r, 1, 100 + i);
        KLPUTALPHA(r, 2, "n");
        ASSERT_EQ(KLRECINSERT(h, r), 0) << i;
      }
      if (i % 10 == 0) {
        ASSERT_EQ(KLSAVE(), 0);
        int16_t problems = -1;
        char report[512];
        ASSERT_EQ(KLTBLCHECK("T", sizeof report, report, &problems), 0);
        EXPECT_EQ(problems, 0) << report;
        for (const char *f : {"T.DB", "T.KL", "T.X02", "U.DB", "U.KL", "U.X02", "U.Y02", "V.DB"}) {
          SCOPED_TRACE(f);
          EXPECT_EQ(OpenByAnother(f), 4);
        }
      }
    }
    ASSERT_EQ(KLRECFIRST(view), 0);
    RECORDNUMBER n = 0;
    EXPECT_EQ(KLTBLNRECS(view, &n), 0);
    EXPECT_EQ(n, 43);
    EXPECT_EQ(KLTBLCLOSE(view), 0);  // the view's table entry goes with it
    EXPECT_EQ(OpenByAnother("T.DB"), 4);  // still open through ht
    EXPECT_EQ(KLTBLCLOSE(ht), 0);
    EXPECT_EQ(OpenByAnother("T.DB"), 0);
    EXPECT_EQ(OpenByAnother("U.KL"), 4);
    ASSERT_EQ(KLEXIT(), 0);
    for (const char *f : {"U.DB", "U.KL", "U.X02", "V.DB"}) EXPECT_EQ(OpenByAnother(f), 0) << f;
    ASSERT_EQ(KLSETDEFAULTS(0, 0, 0, 0, 10, nullptr), 0);
    MakeT(true);
    Make("U", 3, true);
    Make("V", 3);
  }
}

}  // namespace
}  // namespace kl::testing
