// A record operation on a shared table that moves the cursor out of its
// image-area window and then fails: the window in the lock file follows the
// cursor also on the error path, so the error is the operation's own (never
// an internal error), the engine goes on, and another program's change is
// tracked for the record the cursor now stands on.
#include <strings.h>

#include <cerrno>
#include <map>

#include "engine/core/errors.h"
#include "engine/net/image_areas.h"
#include "engine/net/net_session.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

bool EndsWith(const std::string &s, const char *tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

// A fault backend that fails host reads of one file: while armed, every read
// of a path ending with `file` from the failFrom-th one on fails with EACCES
// (a refusal, which does not stop the engine; a failed read-ahead asks the
// host again, so one failing call would not be enough).
class ReadFailPlatform : public FaultPlatform {
 public:
  std::string file = "T.DB";
  int failFrom = 0;  // 0: disarmed
  int reads = 0;     // reads of file since arming
  int failed = 0;

  void arm(int n) {
    failFrom = n;
    reads = failed = 0;
  }
  void disarm() { failFrom = 0; }
  int open(const std::string &path, int flags) override {
    const int fd = FaultPlatform::open(path, flags);
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  int64_t read(int fd, void *buf, size_t count) override {
    if (failFrom > 0 && EndsWith(paths_[fd], file.c_str()) && ++reads >= failFrom) {
      ++failed;
      return -EACCES;
    }
    return FaultPlatform::read(fd, buf, count);
  }
  int close(int fd) override {
    paths_.erase(fd);
    return FaultPlatform::close(fd);
  }

 private:
  std::map<int, std::string> paths_;
};

class WindowErrorTest : public NetTest {
 protected:
  static int32_t Current(TABLEHANDLE h, RECORDHANDLE r) {
    const int16_t code = KLRECGET(h, r);
    if (code != 0) return -code;
    int32_t id = 0;
    return KLGETLONG(r, 1, &id) == 0 ? id : -1;
  }
  // This session's image area on T, as the lock file holds it.
  bool OwnArea(LockEntry *out) const {
    for (const LockEntry &e : ReadLock("T.LCK").entries)
      if (e.type == 2 && e.session == SESSION) {
        *out = e;
        return true;
      }
    return false;
  }
};

// The reader's long KLRECGOTO (record 1 to 15000, unkeyed, 20000 records,
// blocks read from disk) meets a failing host read of the table at every
// point of its descent in turn. Each failing call gives the read failure's
// code; the engine goes on; the image area in the lock file is centred on
// the record the cursor stands on; the writer then deletes record 1 and the
// reader's next read still gives the record it stood on (found through its
// area), and later moves give the right records.
TEST_F(WindowErrorTest, AMoveThatFailsOutsideItsWindowLeavesTheWindowOnTheCursor) {
  constexpr int kRecords = 20000;
  Make("T", kRecords);
  Peer writer;
  ASSERT_NO_FATAL_FAILURE(StartWriter(writer, "T"));
  int deleted = 0;  // by the writer: record i holds Id i + deleted
  int outside = 0;  // failing calls that left the cursor outside the first window
  bool completed = false;
  for (int n = 1; !completed && n < 400; ++n) {
    SCOPED_TRACE(::testing::Message() << "read " << n << " fails");
    ReadFailPlatform fp;
    fp.virtualDelays();
    ASSERT_EQ(KLSETDEFAULTS(8, 0, 0, 0, 0, nullptr), 0);  // a small swap buffer
    TABLEHANDLE h = 0;
    RECORDHANDLE r = 0;
    ASSERT_NO_FATAL_FAILURE(OpenReader("T", &h, &r));
    ASSERT_EQ(KLRECFIRST(h), 0);
    ASSERT_EQ(Current(h, r), 1 + deleted);
    const int32_t target = 15000;
    fp.arm(n);
    const int16_t rc = KLRECGOTO(h, target);
    fp.disarm();
    completed = fp.failed == 0;
    EXPECT_EQ(ISAM_STATE, 1);
    RECORDNUMBER at = 0;
    ASSERT_EQ(KLRECNUM(h, &at), 0);
    if (completed) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(at, target);
    } else {
      EXPECT_EQ(rc, KLERR_FILE_LOCKED) << "not the refused read's code";  // how EACCES is told
      EXPECT_GE(at, 1);
      EXPECT_LE(at, target);
      outside += at >= 1 + IMAREA_WINDOW;
    }
    // The area as the failing call left it: its window holds the cursor,
    // centred on it, and records where it stands.
    LockEntry area;
    ASSERT_TRUE(OwnArea(&area));
    EXPECT_EQ(area.windowStart, at - 24 > 1 ? at - 24 : 1) << "cursor on " << at;
    EXPECT_EQ(area.areaRecNo, at);
    // Before the reader calls again (any call of its own would re-centre
    // the window), another program deletes record 1: the reader's record
    // moves down one, which only a window holding it tells, and its next
    // read still finds it. (On record 1 itself the deletion would be its
    // own record's: nothing moves then.)
    const int32_t id = at + deleted;
    if (at > 1) {
      ASSERT_EQ(writer.call("delete", "", 1).code, 0);
      ++deleted;
    }
    EXPECT_EQ(Current(h, r), id);
    EXPECT_EQ(KLRECNEXT(h), 0);
    EXPECT_EQ(Current(h, r), id + 1);
    EXPECT_EQ(KLRECGOTO(h, 100), 0);
    EXPECT_EQ(Current(h, r), 100 + deleted);
    EXPECT_EQ(KLRECGOTO(h, target), 0);
    EXPECT_EQ(Current(h, r), target + deleted);
    EXPECT_EQ(KLEXIT(), 0);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(outside, 0) << "no failing call left the window";
  EXPECT_EQ(writer.call("exit").code, 0);
}

}  // namespace
}  // namespace kl::testing
