// New control and lock files on a file system whose rename cannot refuse to
// replace (as a FUSE mount): placed by a hard link, one winner among programs
// creating the same file at once, and no file at all without an atomic way.
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>

#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

using Op = FaultPlatform::Op;
using PlacementTest = NetTest;

TEST_F(PlacementTest, NewFilesArePlacedByALinkWhenRenameCannotRefuse) {
  Make("T");
  FaultPlatform fp;
  fp.failAlways(Op::Rename, EINVAL);
  ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "me"), 0);
  EXPECT_EQ(ControlFile().size(), 8076u);
  std::string name = "T";
  TABLEHANDLE h = 0;
  ASSERT_EQ(KLTBLOPEN(name.data(), &h, 0, 0), 0);
  EXPECT_EQ(ReadLock("T.LCK").Count(0), 1);
  EXPECT_EQ(ReadLock("KALINOR.LCK").count, 1);
  EXPECT_EQ(fp.calls(Op::Link), 3);  // the control file and both lock files
  EXPECT_TRUE(FilesEndingWith(".NTM").empty());
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_FALSE(ReadLock("T.LCK").exists);
}

TEST_F(PlacementTest, WithoutAnAtomicPlacementNoFileIsMade) {
  Make("T");
  Peer other;
  {
    FaultPlatform fp;
    fp.failAlways(Op::Rename, EINVAL).failAlways(Op::Link, EPERM);
    EXPECT_EQ(KLNETINIT(netDir().c_str(), 37, "me"), KLERR_NET_LOGIN);
    EXPECT_FALSE(FileExists(dir.hostFile("KALINOR.NET")));
    EXPECT_TRUE(FilesEndingWith(".NTM").empty());
  }
  // The control file made elsewhere: the login opens it, but the lock files
  // of a first open cannot be made.
  ASSERT_EQ(other.start(netDir(), "other"), 0);
  {
    FaultPlatform fp;
    fp.failAlways(Op::Rename, EINVAL).failAlways(Op::Link, EOPNOTSUPP);
    ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "me"), 0);
    std::string name = "T";
    TABLEHANDLE h = 0;
    EXPECT_EQ(KLTBLOPEN(name.data(), &h, 0, 0), KLERR_NO_DIR_ACCESS);
    EXPECT_TRUE(FilesEndingWith(".LCK").empty());
    EXPECT_TRUE(FilesEndingWith(".NTM").empty());
    EXPECT_EQ(KLEXIT(), 0);
  }
  EXPECT_EQ(other.call("exit").code, 0);
}

// Six programs log in for the first time and open one idle table at the same
// moment, round after round, with hard links slowed down: every program gets
// its own session and slot, is listed in the control file, and is registered
// in the one lock file.
TEST_F(PlacementTest, FirstLoginsAndOpensAtOnceHaveOneWinnerPerFile) {
  Make("T");
  constexpr int kPrograms = 6;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < kPrograms; ++i) peers.push_back(std::make_unique<Peer>());
    for (auto &p : peers) ASSERT_EQ(p->call("norename", "", 8).code, 0);
    const auto [sessions, slots] = LogInAndOpenAtOnce(peers, netDir(), 37, "T");
    EXPECT_EQ(sessions.size(), static_cast<size_t>(kPrograms));
    EXPECT_EQ(slots.size(), static_cast<size_t>(kPrograms));
    const std::string nf = ControlFile();
    std::set<int> listed;
    for (int slot : slots) listed.insert(SlotSession(nf, slot));
    EXPECT_EQ(listed, sessions);
    LockFile t = ReadLock("T.LCK");
    EXPECT_EQ(t.Count(0), kPrograms);
    EXPECT_EQ(t.Count(2), kPrograms);
    EXPECT_EQ(ReadLock("KALINOR.LCK").count, kPrograms);
    for (auto &p : peers) EXPECT_EQ(p->call("close", "", p->handle).code, 0);
    for (auto &p : peers) EXPECT_EQ(p->call("exit").code, 0);
    EXPECT_TRUE(FilesEndingWith(".LCK").empty());
    EXPECT_TRUE(FilesEndingWith(".NTM").empty());
    // Nobody is logged in: the next round's logins are first ones again.
    ASSERT_EQ(unlink(dir.hostFile("KALINOR.NET").c_str()), 0);
  }
}

}  // namespace
}  // namespace kl::testing
