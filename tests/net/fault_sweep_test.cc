// Faults met by a network session at any point of its work: failing host
// calls, refused locks, and lock files that changed under the program (which
// lead to the engine's internal errors). Whatever the fault, every call ends
// in a code, the stop returns without a crash, and a fresh program logs in and
// opens the table afterwards. The faulty program runs in a forked child, so a
// crash fails the test instead of ending the test runner.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "engine/core/errors.h"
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

class FaultSweepTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // Keyed table T (Id, Name) of 40 records with an incremental index on
    // Name.
    Make("T", kRecords, true);
    ASSERT_EQ(KLINIT(), 0);
    std::string n = "T";
    TABLEHANDLE h = 0;
    ASSERT_EQ(KLTBLOPEN(n.data(), &h, 0, 0), 0);
    ASSERT_EQ(KLINDEXCREATE(h, 2, 1), 0);
    ASSERT_EQ(KLEXIT(), 0);
    ResetEngineState();
  }
  // A fresh program logs in, opens the table and a view on its index, closes
  // them and logs out; afterwards no lock file is left.
  void ExpectFreshProgramWorks() {
    ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "fresh"), 0);
    std::string n = "T";
    TABLEHANDLE t = 0, v = 0;
    EXPECT_EQ(KLTBLOPEN(n.data(), &t, 0, 0), 0);
    EXPECT_EQ(KLTBLOPEN(n.data(), &v, 2, 0), 0);
    EXPECT_EQ(KLTBLCLOSE(v), 0);
    EXPECT_EQ(KLTBLCLOSE(t), 0);
    EXPECT_EQ(KLEXIT(), 0);
    ResetEngineState();
    EXPECT_TRUE(FilesEndingWith(".LCK").empty());
  }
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
    const int16_t rc = KLRECLOCK(t, &second);
    EXPECT_GE(rc, 200);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(KLEXIT(), KLERR_PREVIOUS_FATAL);
  });
  EXPECT_EQ(ended, "");
  ExpectFreshProgramWorks();
}

}  // namespace
}  // namespace kl::testing
