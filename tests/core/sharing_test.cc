// Sharing modes and byte-range locks between real processes: a forked child
// holds an open or a lock, the parent is refused, and succeeds once the child
// has ended.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/core/os_layer.h"
#include "tests/core/os_test_env.h"

namespace kl {
namespace {

// A child process that runs `hold` (open a file, take a lock ...), reports
// readiness and waits until told to end.
class Holder {
 public:
  template <class F>
  explicit Holder(F hold) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      char ok = hold() ? 'y' : 'n';
      (void)!write(up[1], &ok, 1);
      char c;
      (void)!read(down[0], &c, 1);
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    toChild_ = down[1];
    char ok = 'n';
    ready_ = read(up[0], &ok, 1) == 1 && ok == 'y';
    close(up[0]);
  }
  ~Holder() { end(); }
  bool ready() const { return ready_; }
  void end() {
    if (pid_ <= 0) return;
    close(toChild_);  // the child's read returns: it exits
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  bool ready_ = false;
};

class SharingTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    put("SHARED.DB", "0123456789");
    NETTYPE = 1;
  }
};

int16_t tryOpen(int16_t mode) {
  int16_t h = 0;
  int16_t st = OSOPENRW(&h, mode, "shared.db");
  if (st == 0) OSCLOSE(h);
  return st;
}

TEST_F(SharingTest, SharingModesBetweenProcesses) {
  struct Case {
    int16_t childMode;
    int16_t parentMode;
    int16_t whileHeld;  // the parent's status while the child holds its open
  } cases[] = {
      {kShareDenyNone, kShareDenyNone, 0},
      {kShareDenyNone, kShareDenyAll, 4},
      {kShareDenyAll, kShareDenyNone, 4},
      {kShareDenyAll, kShareDenyAll, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.childMode << " then " << c.parentMode);
    Holder child([&] {
      int16_t h = 0;
      return OSOPENRW(&h, c.childMode, "shared.db") == 0;
    });
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(tryOpen(c.parentMode), c.whileHeld);
    if (c.whileHeld == 4) {
      EXPECT_EQ(OSDOSERRNO(), 5);
    }
    child.end();
    EXPECT_EQ(tryOpen(c.parentMode), 0);
  }
}

TEST_F(SharingTest, CompatibilityModeTakesNoSharingLock) {
  Holder child([] {
    int16_t h = 0;
    return OSOPENRW(&h, kShareDenyAll, "shared.db") == 0;
  });
  ASSERT_TRUE(child.ready());
  NETTYPE = 0;  // single user: the sharing bits are dropped
  EXPECT_EQ(tryOpen(kShareDenyNone), 0);
  EXPECT_EQ(tryOpen(kShareDenyAll), 0);
  // Nor does a create truncate what another program holds deny-all.
  NETTYPE = 1;
  int16_t h = 0;
  EXPECT_EQ(OSCREATE("shared.db", &h), 4);
  EXPECT_EQ(get("SHARED.DB"), "0123456789");
}

TEST_F(SharingTest, ByteRangeLocksExcludeOtherProcessesUntilTheyEnd) {
  Holder child([] {
    int16_t h = 0;
    return OSOPENRW(&h, kShareDenyNone, "shared.db") == 0 && OSLOCK(h, 4, 1) == 0;
  });
  ASSERT_TRUE(child.ready());
  int16_t h = 0;
  ASSERT_EQ(OSOPENRW(&h, kShareDenyNone, "shared.db"), 0);
  EXPECT_NE(OSLOCK(h, 4, 1), 0);
  EXPECT_NE(OSLOCK(h, 2, 5), 0);  // overlapping
  EXPECT_EQ(OSLOCK(h, 5, 1), 0);  // next to it
  EXPECT_EQ(OSUNLOCK(h, 5, 1), 0);
  child.end();
  EXPECT_EQ(OSLOCK(h, 4, 1), 0);  // the kernel dropped the lock with the child
  EXPECT_EQ(OSUNLOCK(h, 4, 1), 0);
  EXPECT_EQ(OSCLOSE(h), 0);
}

TEST_F(SharingTest, ALockSurvivesClosingAnotherHandleOfTheSameFile) {
  int16_t h1 = 0, h2 = 0;
  ASSERT_EQ(OSOPENRW(&h1, kShareDenyNone, "shared.db"), 0);
  ASSERT_EQ(OSOPENRW(&h2, kShareDenyNone, "shared.db"), 0);
  ASSERT_EQ(OSLOCK(h1, 7, 1), 0);
  EXPECT_NE(OSLOCK(h2, 7, 1), 0);  // two handles conflict even in one program
  EXPECT_EQ(OSCLOSE(h2), 0);
  Holder child([] {
    int16_t h = 0;
    return OSOPENRW(&h, kShareDenyNone, "shared.db") == 0 && OSLOCK(h, 7, 1) != 0;
  });
  EXPECT_TRUE(child.ready());  // the child was refused: h1 still holds the byte
  child.end();
  EXPECT_EQ(OSCLOSE(h1), 0);
}

}  // namespace
}  // namespace kl
