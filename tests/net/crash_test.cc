// Programs killed at any point of their work, and failures injected at every
// host call of a network session: afterwards a fresh program logs in and
// opens every table, and nothing is left held or behind.
#include <random>
#include <set>

#include "engine/core/errors.h"
#include "engine/net/net_session.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

class CrashTest : public NetTest {
 protected:
  // A fresh program logs in, opens and closes every table, logs out; then no
  // lock file, no creator's temporary file and no live slot is left.
  void ExpectCleanDirectory() {
    ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "fresh"), 0);
    for (const char *name : {"T", "U"}) {
      SCOPED_TRACE(name);
      std::string n = name;
      TABLEHANDLE h = 0;
      EXPECT_EQ(KLTBLOPEN(n.data(), &h, 0, 0), 0);
      EXPECT_EQ(KLTBLCLOSE(h), 0);
    }
    ASSERT_EQ(KLEXIT(), 0);
    EXPECT_TRUE(FilesEndingWith(".LCK").empty());
    EXPECT_TRUE(FilesEndingWith(".NTM").empty());
    const std::string nf = ControlFile();
    ASSERT_EQ(nf.size(), 8076u);
    for (int i = 0; i < 150; ++i) EXPECT_EQ(SlotSession(nf, i), 0) << "slot " << i;
  }
};

TEST_F(CrashTest, ProgramsKilledAtRandomPointsLeaveNothingThatBlocks) {
  Make("T");
  Make("U");
  const int kills = std::getenv("KALINOR_KILLS") ? std::atoi(std::getenv("KALINOR_KILLS")) : 200;
  std::mt19937 rng(20261222);
  std::uniform_int_distribution<int> pause(0, 4000);  // microseconds
  for (int i = 0; i < kills; ++i) {
    Peer p;
    p.post("start", netDir(), 37, "k" + std::to_string(i));
    p.post("cycle", "T,U");
    usleep(static_cast<useconds_t>(pause(rng)));
    p.kill();
  }
  ExpectCleanDirectory();
}

TEST_F(CrashTest, EveryFailingHostCallOfASessionEndsCleanly) {
  Make("T");
  Make("U");
  std::set<int> codes;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    bool reached = false;
    {
      FaultPlatform fp;
      fp.virtualDelays();
      fp.failNth(FaultPlatform::Op::Any, n, EIO);
      int16_t rc = KLNETINIT(netDir().c_str(), 37, "sweep");
      codes.insert(rc);
      if (rc == 0) {
        std::string name = "T";
        TABLEHANDLE h = 0;
        rc = KLTBLOPEN(name.data(), &h, 0, 0);
        codes.insert(rc);
        if (rc == 0) codes.insert(KLTBLCLOSE(h));
        codes.insert(KLEXIT());
      }
      reached = fp.calls(FaultPlatform::Op::Any) >= n;
      if (ISAM_STATE != 0) KLEXIT();
      ResetEngineState();
    }
    ExpectCleanDirectory();
    ResetEngineState();
    if (::testing::Test::HasFailure() || !reached) break;
  }
  // Success, the injected failure itself, or what it becomes where it is met
  // (a table that cannot be read, a login that cannot be completed, a lock
  // file that cannot be written); after a fatal error the stop reports 79.
  for (int c : codes) {
    EXPECT_TRUE(c == 0 || c == KLERR_HARDWARE || c == KLERR_PREVIOUS_FATAL ||
                c == KLERR_NET_LOGIN || c == KLERR_NO_DIR_ACCESS || c == KLERR_TABLE_NOT_FOUND ||
                c == KLERR_TABLE_CORRUPT || c == KLERR_NOT_INITIALIZED)
        << c;
  }
}

}  // namespace
}  // namespace kl::testing
