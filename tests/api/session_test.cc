// Engine life cycle, start-up defaults, state checks and the call frame.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/api/engine_api.h"
#include "engine/api/session.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "tests/support/fault_platform.h"
#include "tests/support/test_env.h"

namespace kl {
namespace {

// Checks the engine's start, stop and failure paths through their return codes and the
// process-wide state they leave, above all ISAM_STATE: 0 after a failed start, 1 while running, 2
// after a fatal error. The fixture starts nothing, so a test calls KLINIT or KLNETINIT itself and
// may end in whatever state it likes. Set-up and tear-down ignore the code of KLEXIT, which is 78
// on a stopped engine and 79 on one in the fatal state. ResetEngineState follows it because KLEXIT
// alone does not leave the fatal state and some settings, such as FORCESHARE, outlive a call that
// failed.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KLEXIT();
    ResetEngineState();
  }
  void TearDown() override {
    KLEXIT();
    ResetEngineState();
  }
};

// "c:\..." form of the process's working directory.
std::string dosCwd() {
  // The path /tmp/x becomes c:\tmp\x; if the directory cannot be read the result is empty, without
  // even the drive.
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return "";
  std::string s = std::string("c:") + buf;
  for (char &c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

TEST_F(SessionTest, StartAndStop) {
  EXPECT_EQ(KLEXIT(), 78);
  EXPECT_EQ(KLINIT(), 0);
  EXPECT_EQ(ISAM_STATE, 1);
  EXPECT_EQ(KLINIT(), 82);
  EXPECT_EQ(ISAM_STATE, 1);  // still running as the first start left it
  // On a stopped engine these same arguments succeed (see NetworkParameters), so 82 can come only
  // from the engine already running.
  EXPECT_EQ(KLNETINIT(nullptr, 1, "demoprog"), 82);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(KLEXIT(), 78);
  EXPECT_EQ(KLSAVE(), 78);
}

// A child forked from a program that started the engine single-user gets an
// engine that is not started: it starts its own, and the parent's open,
// held table is another program's table there.
TEST_F(SessionTest, AForkedChildStartsAnEngineOfItsOwn) {
  testing::TempDir dir;
  char oldCwd[4096];
  ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
  // The tables are named without a path, and the child inherits the working directory, so HELD
  // means the same file in both processes.
  ASSERT_EQ(chdir(dir.host().c_str()), 0);
  const std::string held = "HELD", own = "OWN";
  const char *names[] = {"N"};
  const uint16_t types[] = {KLTYPE_SHORT};
  ASSERT_EQ(KLINIT(), 0);
  ASSERT_EQ(KLTBLCREATE(held.c_str(), 1, names, types, 1, 0), 0);
  std::string heldName = held;
  TABLEHANDLE h = 0;
  ASSERT_EQ(KLTBLOPEN(heldName.data(), &h, 0, 0), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The child reports by exit code, as a failed expectation in it would not reach the parent's
    // test result: 10 the engine was not stopped or did not start, 11 HELD was not refused as
    // locked, 12 its own table failed, 13 the stop failed, which replaces an earlier code.
    int rc = 10;
    if (KLSAVE() == 78 && KLINIT() == 0) {
      std::string name = held;
      TABLEHANDLE t = 0;
      rc = KLTBLOPEN(name.data(), &t, 0, 0) == KLERR_FILE_LOCKED ? 0 : 11;
      std::string ownName = own;
      if (rc == 0 && (KLTBLCREATE(own.c_str(), 1, names, types, 1, 0) != 0 ||
                      KLTBLOPEN(ownName.data(), &t, 0, 0) != 0 || KLTBLCLOSE(t) != 0))
        rc = 12;
      if (KLEXIT() != 0) rc = 13;
    }
    // _exit ends the child here without exit handlers or a flush of inherited output buffers, and
    // keeps it from going on into the parent's checks.
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  RECORDNUMBER n = -1;
  EXPECT_EQ(KLTBLNRECS(h, &n), 0);  // the parent's engine goes on
  EXPECT_EQ(KLTBLCLOSE(h), 0);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(chdir(oldCwd), 0);
}

TEST_F(SessionTest, NetworkParameters) {
  struct Case {
    int16_t netType;
    std::string dir;  // "-" for none
    const char *user;
    int16_t expected;
  };
  const std::string longDir = "c:\\" + std::string(76, 'd');  // 79 characters
  // The codes separate the arguments: 113 for the net type, 33 for the user name (15 characters
  // pass, 16 do not), 114 for the directory. The long directory fails even with net type 1, so its
  // length is tested where its existence is not. In the last row 33 is 32 + 1: the 32 asks for
  // FORCESHARE and net type 1 is left.
  const Case cases[] = {
      {0, "-", "demoprog", 113},
      {9, "-", "demoprog", 113},
      {-1, "-", "demoprog", 113},
      {1, "c:\\apps\\kalinor3", "demoprog", 0},  // net type 1: the directory is not tested
      {1, "-", "demoprog", 0},
      {1, "-", "fifteen_chars__", 0},
      {1, "-", "sixteen_chars___", 33},
      {1, longDir, "demoprog", 114},
      {2, "c:\\no\\such\\directory", "demoprog", 114},
      {8, "c:\\no\\such\\directory", "demoprog", 114},
      // An existing directory passes the checks; the network session is not
      // available, so the login fails.
      {2, dosCwd(), "demoprog", 98},
      {33, "-", "demoprog", 0},
  };
  for (const Case &c : cases) {
    // A start does not clear FORCESHARE, so it is zeroed here for each row to show only what its
    // own call sets.
    FORCESHARE = 0;
    const char *dir = c.dir == "-" ? nullptr : c.dir.c_str();
    EXPECT_EQ(KLNETINIT(dir, c.netType, c.user), c.expected)
        << "net type " << c.netType << " dir " << c.dir << " user " << c.user;
    if (c.expected == 0) {
      EXPECT_EQ(NETTYPE, 0);
      EXPECT_EQ(FORCESHARE, c.netType == 33 ? 1 : 0);
      EXPECT_EQ(KLEXIT(), 0);
    } else {
      EXPECT_EQ(ISAM_STATE, 0);
      // The 78 shows that the refused start left nothing to stop.
      EXPECT_EQ(KLEXIT(), 78);
    }
  }
}

TEST_F(SessionTest, ForceShareStaysSetAfterAFailedStart) {
  FORCESHARE = 0;
  // The 32 is taken off and FORCESHARE set before the remaining 9 is refused, and the plain KLINIT
  // after it does not clear the flag.
  EXPECT_EQ(KLNETINIT(nullptr, 32 + 9, "demoprog"), 113);
  EXPECT_EQ(FORCESHARE, 1);
  EXPECT_EQ(KLINIT(), 0);
  EXPECT_EQ(FORCESHARE, 1);
}

TEST_F(SessionTest, Defaults) {
  int16_t swap, tables, recbufs, locks, files;
  const char *sort = nullptr;
  ASSERT_EQ(KLGETDEFAULTS(&swap, &tables, &recbufs, &locks, &files, &sort), 0);
  EXPECT_EQ(swap, 32);
  EXPECT_EQ(tables, 5);
  EXPECT_EQ(recbufs, 10);
  EXPECT_EQ(locks, 32);
  EXPECT_EQ(files, 10);
  EXPECT_EQ(sort, KL_NO_SORT_TABLE);

  // The swap size is rounded down, here from 37 to 36; the zeros leave the other settings as they
  // are.
  EXPECT_EQ(KLSETDEFAULTS(37, 0, 0, 0, 0, nullptr), 0);
  KLGETDEFAULTS(&swap, &tables, &recbufs, &locks, &files, &sort);
  EXPECT_EQ(swap, 36);

  // One argument out of range: nothing changes, also for the others.
  struct Bad {
    int16_t swap, tables, recbufs, locks, files;
  };
  // Most rows pair the bad value with a valid 6 for the tables, and each call also passes the sort
  // table "x". Had the call stored arguments as it tested them, the tables would read 6 instead of
  // 5 or the sort pointer would have changed.
  const Bad bad[] = {{7, 6, 0, 0, 0},   {257, 6, 0, 0, 0}, {0, 65, 0, 0, 0}, {0, -1, 0, 0, 0},
                     {0, 6, 129, 0, 0}, {0, 6, 0, 129, 0}, {0, 6, 0, 0, 1},  {0, 6, 0, 0, 256}};
  for (const Bad &b : bad) {
    EXPECT_EQ(KLSETDEFAULTS(b.swap, b.tables, b.recbufs, b.locks, b.files, "x"), 31);
    KLGETDEFAULTS(&swap, &tables, &recbufs, &locks, &files, &sort);
    EXPECT_EQ(swap, 36);
    EXPECT_EQ(tables, 5);
    EXPECT_EQ(sort, KL_NO_SORT_TABLE);
  }

  // The engine keeps the caller's pointer, not a copy, as the comparison of addresses below shows;
  // the table must therefore outlive the setting, hence static.
  static const char table[1637] = "\"x\"";
  EXPECT_EQ(KLSETDEFAULTS(0, 0, 0, 0, 0, table), 0);
  KLGETDEFAULTS(&swap, &tables, &recbufs, &locks, &files, &sort);
  EXPECT_EQ(sort, table);
  EXPECT_EQ(KLSETDEFAULTS(0, 0, 0, 0, 0, KL_NO_SORT_TABLE), 0);
  KLGETDEFAULTS(&swap, &tables, &recbufs, &locks, &files, &sort);
  EXPECT_EQ(sort, KL_NO_SORT_TABLE);

  EXPECT_EQ(KLGETDEFAULTS(nullptr, &tables, &recbufs, &locks, &files, &sort), 33);
}

TEST_F(SessionTest, DefaultsTakeEffectAtTheNextStart) {
  ASSERT_EQ(KLINIT(), 0);
  EXPECT_EQ(KLSETDEFAULTS(0, 7, 20, 0, 0, nullptr), 0);
  // The running engine keeps the limits it started with; 7 and 20 are only stored until the
  // restart below.
  EXPECT_EQ(MAXTABLES, 5);
  EXPECT_EQ(MAXRECBUFS, 10);
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLINIT(), 0);
  EXPECT_EQ(MAXTABLES, 7);
  EXPECT_EQ(MAXRECBUFS, 20);
}

TEST_F(SessionTest, BadSortOrderTableFailsTheStart) {
  // The first table has no closing quote, the second a name of 11 characters. KLSETDEFAULTS takes
  // both without reading them; the start finds the fault.
  static char noName[1637] = "only one \" quote";
  static char longName[1637] = "\"elevenchars\"";
  for (const char *t : {static_cast<const char *>(noName), static_cast<const char *>(longName)}) {
    ASSERT_EQ(KLSETDEFAULTS(0, 0, 0, 0, 0, t), 0);
    EXPECT_EQ(KLINIT(), 112);
    EXPECT_EQ(KLEXIT(), 78);
  }
}

TEST_F(SessionTest, FatalErrorStopsEveryCallUntilRestart) {
  ASSERT_EQ(KLINIT(), 0);
  // INTERNERR raises out of the body; KlCall catches it, returns its number and puts the engine in
  // state 2.
  EXPECT_EQ(KlCall([] { INTERNERR(203); }), 203);
  EXPECT_EQ(ISAM_STATE, 2);
  EXPECT_EQ(KLSAVE(), 79);
  RECORDNUMBER n = 7;
  EXPECT_EQ(KLTBLNRECS(1, &n), 79);
  EXPECT_EQ(KLSETDEFAULTS(16, 0, 0, 0, 0, nullptr), 79);
  EXPECT_EQ(KLEXIT(), 79);
  EXPECT_EQ(ISAM_STATE, 2);
  EXPECT_STREQ(KLERRMSG(203), "Internal error no :      203");
  // Message texts, the hardware handler setting and reading the defaults still work in the fatal
  // state, while changing the defaults gave 79 above.
  EXPECT_EQ(KLSETHWHANDLER(1), 0);
  int16_t s, t, r, l, f;
  const char *st;
  EXPECT_EQ(KLGETDEFAULTS(&s, &t, &r, &l, &f, &st), 0);
  EXPECT_EQ(KLINIT(), 0);  // a new start leaves the fatal state
  EXPECT_EQ(KLSAVE(), 0);
}

TEST_F(SessionTest, PendingDoubtfulErrorStopsTheEngineAtCallExit) {
  ASSERT_EQ(KLINIT(), 0);
  // Nothing is raised here: the body returns normally, and the end of the call finds the code left
  // in INT_ERROR_CODE, returns it and stops the engine.
  EXPECT_EQ(KlCall([] { INT_ERROR_CODE = 41; }), 41);
  EXPECT_EQ(ISAM_STATE, 2);
}

TEST_F(SessionTest, CallFrameReleasesEverythingAfterARaise) {
  ASSERT_EQ(KLINIT(), 0);
  // The raise skips any release in the body, with one block taken before the mark and one after
  // it. The frame itself must put the memory pointer, mark stack and exception vector back to
  // their idle values.
  EXPECT_EQ(KlCall([] {
              GETM(100);
              MARKM();
              GETM(3000);
              KLERROR(89);
            }),
            89);
  EXPECT_EQ(ACTMEMPTR, -1);
  EXPECT_EQ(STACKX, 0);
  EXPECT_EQ(EXVECTOR, 0);
  EXPECT_EQ(KLSAVE(), 0);  // the next call starts clean
}

TEST_F(SessionTest, MemoryChecksAtStartAndAtEveryCall) {
  {
    FaultPlatform fp;
    fp.setFreeMemory((32 + 4) * 1024);  // the start wants more than swap size + 4 KB
    EXPECT_EQ(KLINIT(), 40);
    EXPECT_EQ(ISAM_STATE, 0);
  }
  ASSERT_EQ(KLINIT(), 0);
  {
    FaultPlatform fp;
    fp.setFreeMemory(2048 + 512);  // a call wants more than 2048 + 512 bytes
    // The limit itself is not enough: 2560 free bytes fail, 2561 pass.
    EXPECT_EQ(KLSAVE(), 40);
    fp.setFreeMemory(2048 + 513);
    EXPECT_EQ(KLSAVE(), 0);
  }
  EXPECT_EQ(ISAM_STATE, 1);  // a short memory check stops nothing
}

TEST_F(SessionTest, NetInitWithNetTypeOneFillsTheMultiUserState) {
  EXPECT_EQ(ISVALNETSTATE(), 0);
  EXPECT_EQ(KL_ERROR_CODE, 107);
  ASSERT_EQ(KLNETINIT("c:\\apps\\kalinor3", 1, "demoprog"), 0);
  EXPECT_EQ(ISVALNETSTATE(), 1);
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLINIT(), 0);
  EXPECT_EQ(ISVALNETSTATE(), 0);  // a single-user start empties the slots again
}

}  // namespace
}  // namespace kl
