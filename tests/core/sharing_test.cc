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

// Without a network every open is in compatibility mode: the file is the
// opening program's. Another program's open in any mode, and its create over
// the file, is refused at once; and such an open is refused in turn while
// another program has the file open under a sharing mode.
TEST_F(SharingTest, CompatibilityModeMakesTheFileTheProgramsOwn) {
  struct Case {
    int16_t childNet, childMode;    // the child's open
    int16_t parentNet, parentMode;  // the parent's, refused while the child's stands
  } cases[] = {
      {0, kShareDenyNone, 0, kShareDenyNone},  // two programs without a network
      {0, kShareDenyNone, 1, kShareDenyNone},  // a network program's deny-none open
      {0, kShareDenyNone, 1, kShareDenyAll},
      {1, kShareCompat, 1, kShareDenyNone},    // asked for with a network running
      {1, kShareDenyNone, 0, kShareDenyNone},  // and the other way round
      {1, kShareDenyAll, 0, kShareDenyNone},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.childNet << "/" << c.childMode << " then " << c.parentNet
                                    << "/" << c.parentMode);
    Holder child([&] {
      NETTYPE = c.childNet;
      int16_t h = 0;
      return OSOPENRW(&h, c.childMode, "shared.db") == 0;
    });
    ASSERT_TRUE(child.ready());
    NETTYPE = c.parentNet;
    EXPECT_EQ(tryOpen(c.parentMode), 4);
    EXPECT_EQ(OSDOSERRNO(), 5);
    int16_t h = 0;
    if (c.childNet == 0 || c.childMode == kShareCompat) {
      EXPECT_EQ(OSCREATE("shared.db", &h), 4);  // not cut under the holder
    }
    EXPECT_EQ(get("SHARED.DB"), "0123456789");
    child.end();
    EXPECT_EQ(tryOpen(c.parentMode), 0);
  }
}

// This program's own opens of a file it holds take no lock of their own (two
// descriptors' locks conflict even in one program): any number of handles, in
// any mode, and a create over it; the hold ends with the last of them.
TEST_F(SharingTest, OwnOpensOfAHeldFileShareItsHold) {
  NETTYPE = 0;
  int16_t h1 = 0, h2 = 0, h3 = 0;
  ASSERT_EQ(OSOPENRW(&h1, kShareDenyNone, "shared.db"), 0);
  ASSERT_EQ(OSOPENRW(&h2, kShareDenyAll, "SHARED.DB"), 0);
  NETTYPE = 1;
  ASSERT_EQ(OSOPENRW(&h3, kShareDenyNone, "shared.db"), 0);
  EXPECT_EQ(OSHELDFILES(), 1);
  EXPECT_EQ(OSCLOSE(h3), 0);
  NETTYPE = 0;
  int16_t c = 0;
  ASSERT_EQ(OSCREATE("shared.db", &c), 0);
  EXPECT_EQ(get("SHARED.DB"), "");
  EXPECT_EQ(OSCLOSE(c), 0);
  EXPECT_EQ(OSCLOSE(h1), 0);
  {
    Holder child([] { return tryOpen(kShareDenyNone) == 4; });
    EXPECT_TRUE(child.ready());  // still held through h2
  }
  EXPECT_EQ(OSCLOSE(h2), 0);
  EXPECT_EQ(OSHELDFILES(), 0);
  Holder child([] { return tryOpen(kShareDenyNone) == 0; });
  EXPECT_TRUE(child.ready());
}

// Whether a program without a network could open the file now: true when
// its open was refused (a child process asks).
bool RefusedToAnother() {
  Holder child([] {
    NETTYPE = 0;
    return tryOpen(kShareDenyNone) == 4;
  });
  return child.ready();
}

// A kept hold outlives the handle (a save or handle recovery closes table
// files and opens them again later) until it is released; a deny-none lock
// kept the same way keeps refusing a compatibility-mode open. A child of the
// holder made by fork() holds nothing of its parent's: it is refused like
// any other program, and its copies of the parent's descriptors do not keep
// the file held.
TEST_F(SharingTest, AKeptHoldOutlivesItsHandleUntilReleased) {
  for (int16_t net : {0, 1}) {
    SCOPED_TRACE(net);
    NETTYPE = net;
    int16_t h = 0;
    ASSERT_EQ(OSOPENRW(&h, kShareDenyNone, "shared.db"), 0);
    const int32_t kept = OSHOLDFILE(h);
    ASSERT_NE(kept, 0);
    EXPECT_EQ(OSCLOSE(h), 0);
    EXPECT_TRUE(RefusedToAnother());
    // Opened again, closed again: still held.
    ASSERT_EQ(OSOPENRW(&h, kShareDenyNone, "shared.db"), 0);
    EXPECT_EQ(OSCLOSE(h), 0);
    {
      Holder child([] { return true; });  // lives on while the hold is released
      ASSERT_TRUE(child.ready());
      EXPECT_TRUE(RefusedToAnother());
      NETTYPE = net;
      OSRELEASEFILE(kept);
      EXPECT_EQ(OSHELDFILES(), 0);
      EXPECT_FALSE(RefusedToAnother());
    }
  }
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
