// KLTBLCHECK: the exported integrity check, its report and its arguments.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/api/engine_api.h"
#include "engine/core/dispatch.h"
#include "engine/core/errors.h"
#include "tests/api/api_env.h"
#include "tests/support/test_env.h"

namespace kl::testing {
namespace {

class CheckApiTest : public ApiEnv {
 protected:
  // Makes the first data block's last offset point inside a record.
  void DamageT() {
    std::string b = ReadFileBytes(dir.hostFile("T.DB"));
    const size_t hdr = static_cast<uint8_t>(b[2]) | (static_cast<uint8_t>(b[3]) << 8);
    b[hdr + 4] = 3;
    b[hdr + 5] = 0;
    WriteFileBytes(dir.hostFile("T.DB"), b);
  }
};

TEST_F(CheckApiTest, SoundTableChecksCleanDamagedOneIsReported) {
  Make("T", 200, true);
  char report[512];
  int16_t problems = -1;
  ASSERT_EQ(KLTBLCHECK("T", sizeof report, report, &problems), 0);
  EXPECT_EQ(problems, 0);
  EXPECT_STREQ(report, "");
  // An extension is ignored, as KLTBLOPEN ignores it.
  ASSERT_EQ(KLTBLCHECK("T.DB", sizeof report, report, &problems), 0);
  EXPECT_EQ(problems, 0);

  DamageT();
  ASSERT_EQ(KLTBLCHECK("T", sizeof report, report, &problems), 0);
  EXPECT_GE(problems, 1);
  EXPECT_EQ(std::strncmp(report, "6 T.DB block 1: last offset 3", 29), 0) << report;
  EXPECT_EQ(report[std::strlen(report) - 1], '\n');
}

// The report holds whole lines only; the count tells all.
TEST_F(CheckApiTest, ReportHoldsWholeLines) {
  Make("T", 10);
  std::string b = ReadFileBytes(dir.hostFile("T.DB"));
  b[0x0C] = static_cast<char>(b[0x0C] + 3);  // three blocks on neither list
  WriteFileBytes(dir.hostFile("T.DB"), b);
  char full[1024];
  int16_t problems = 0;
  ASSERT_EQ(KLTBLCHECK("T", sizeof full, full, &problems), 0);
  ASSERT_EQ(problems, 3);
  const std::string all = full;
  const size_t first = all.find('\n') + 1;
  ASSERT_GT(first, 1u);
  // Room for one line and a bit of the next: one line.
  char part[1024];
  ASSERT_EQ(KLTBLCHECK("T", static_cast<int16_t>(first + 5), part, &problems), 0);
  EXPECT_EQ(std::string(part), all.substr(0, first));
  EXPECT_EQ(problems, 3);
  // Room for no line: empty, and the count still comes.
  ASSERT_EQ(KLTBLCHECK("T", 4, part, &problems), 0);
  EXPECT_STREQ(part, "");
  EXPECT_EQ(problems, 3);
  // No report at all.
  ASSERT_EQ(KLTBLCHECK("T", 0, nullptr, &problems), 0);
  EXPECT_EQ(problems, 3);
}

TEST_F(CheckApiTest, BadArgumentsAndStatesGiveTheirCodes) {
  Make("T", 5, true);
  char report[64];
  int16_t problems = 0;
  struct Case {
    const char *what;
    const char *name;
    int16_t size;
    bool withReport;
    bool withProblems;
    int16_t code;
  } cases[] = {
      {"no count", "T", 64, true, false, KLERR_INVALID_ARGUMENT},
      {"negative size", "T", -1, true, true, KLERR_INVALID_ARGUMENT},
      {"no report with a size", "T", 64, false, true, KLERR_INVALID_ARGUMENT},
      {"no name", nullptr, 64, true, true, KLERR_INVALID_TABLE_NAME},
      {"empty name", "", 64, true, true, KLERR_INVALID_TABLE_NAME},
      {"bad name", "a b", 64, true, true, KLERR_INVALID_TABLE_NAME},
      {"too long a name", "abcdefghijk", 64, true, true, KLERR_INVALID_TABLE_NAME},
      {"no such table", "NONE", 64, true, true, KLERR_TABLE_NOT_FOUND},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::strcpy(report, "x");
    problems = 7;
    EXPECT_EQ(KLTBLCHECK(k.name, k.size, k.withReport ? report : nullptr,
                         k.withProblems ? &problems : nullptr),
              k.code);
    if (k.withProblems) {
      EXPECT_EQ(problems, 0);
    }
    if (k.withReport && k.size > 0) {
      EXPECT_STREQ(report, "");
    }
  }

  // Unsaved changes of this program are refused until they are saved.
  TABLEHANDLE h = Open("T");
  ASSERT_NE(h, 0);
  EXPECT_EQ(KLTBLCHECK("T", sizeof report, report, &problems), 0);  // open, nothing changed
  RECORDHANDLE rb = 0;
  ASSERT_EQ(KLRECBUFOPEN(h, &rb), 0);
  ASSERT_EQ(KLPUTLONG(rb, 1, 999), 0);
  ASSERT_EQ(KLRECINSERT(h, rb), 0);
  EXPECT_EQ(KLTBLCHECK("T", sizeof report, report, &problems), KLERR_TABLE_OPEN);
  ASSERT_EQ(KLSAVE(), 0);
  EXPECT_EQ(KLTBLCHECK("T", sizeof report, report, &problems), 0);
  EXPECT_EQ(problems, 0) << report;
  ASSERT_EQ(KLTBLCLOSE(h), 0);

  // Without a running engine.
  ASSERT_EQ(KLEXIT(), 0);
  problems = 7;
  EXPECT_EQ(KLTBLCHECK("T", sizeof report, report, &problems), KLERR_NOT_INITIALIZED);
  EXPECT_EQ(problems, 0);
  ASSERT_EQ(KLINIT(), 0);
}

// On a shared directory the check registers the table and holds its lock
// file while it reads; both are let go afterwards, with a handle open on the
// table or without.
TEST_F(CheckApiTest, SharedTableIsCheckedUnderItsLockFile) {
  Make("T", 50, true);
  {
    TABLEHANDLE h = Open("T");
    ASSERT_EQ(KLINDEXCREATE(h, 2, 1), 0);  // its index files are registered too
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }
  ASSERT_EQ(KLEXIT(), 0);
  const std::string netDir = dir.dos() + "\\";
  ASSERT_EQ(KLNETINIT(netDir.c_str(), 37, "me"), 0);
  char report[256];
  int16_t problems = -1;
  EXPECT_EQ(KLTBLCHECK("T", sizeof report, report, &problems), 0);
  EXPECT_EQ(problems, 0) << report;
  EXPECT_FALSE(FileExists(dir.hostFile("T.LCK")));
  TABLEHANDLE h = Open("T");
  ASSERT_NE(h, 0);
  EXPECT_EQ(KLTBLCHECK("T", sizeof report, report, &problems), 0);
  EXPECT_EQ(problems, 0) << report;
  RECORDHANDLE rb = 0;
  ASSERT_EQ(KLRECBUFOPEN(h, &rb), 0);
  ASSERT_EQ(KLRECGOTO(h, 3), 0);
  EXPECT_EQ(KLRECGET(h, rb), 0);
  ASSERT_EQ(KLTBLCLOSE(h), 0);
  EXPECT_FALSE(FileExists(dir.hostFile("T.LCK")));
  EXPECT_EQ(KLTBLCHECK("T", sizeof report, report, &problems), 0);
  EXPECT_EQ(problems, 0) << report;
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLINIT(), 0);
}

// An index that another program holds exclusively (as while it rebuilds it)
// is reported out of date, not damaged, and not read.
TEST_F(CheckApiTest, IndexBeingRebuiltElsewhereIsOutOfDate) {
  Make("T", 30, true);
  {
    TABLEHANDLE h = Open("T");
    ASSERT_EQ(KLINDEXCREATE(h, 2, 1), 0);
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }
  ASSERT_EQ(KLEXIT(), 0);
  int held[2], release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  const std::string netDir = dir.dos() + "\\";
  const pid_t child = fork();
  if (child == 0) {
    int16_t rc = KLNETINIT(netDir.c_str(), 37, "builder");
    TABLEHANDLE t = 0;
    char tableName[] = "T";
    if (rc == 0) rc = KLTBLOPEN(tableName, &t, 0, 0);
    const std::string x = dir.dosFile("T.X02");
    if (rc == 0)
      rc = EngineDo([&] {
        if (!STUB_REGF(x.c_str(), 1)) KLERROR(REGFINDCODE != 0 ? REGFINDCODE : 3);
      });
    char c = rc == 0 ? 'h' : 'x';
    if (write(held[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) _exit(2);
    if (rc == 0) rc = EngineDo([&] { STUB_DEREGF(x.c_str(), 1); });
    KLEXIT();
    _exit(rc == 0 ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'h');
  ASSERT_EQ(KLNETINIT(netDir.c_str(), 37, "checker"), 0);
  char report[256];
  int16_t problems = -1;
  EXPECT_EQ(KLTBLCHECK("T", sizeof report, report, &problems), 0);
  EXPECT_EQ(problems, 1) << report;
  EXPECT_EQ(std::string(report).rfind("96 T.X02: being rebuilt", 0), 0u) << report;
  ASSERT_EQ(write(release[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Let go, the index checks clean.
  EXPECT_EQ(KLTBLCHECK("T", sizeof report, report, &problems), 0);
  EXPECT_EQ(problems, 0) << report;
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLINIT(), 0);
}

}  // namespace
}  // namespace kl::testing
