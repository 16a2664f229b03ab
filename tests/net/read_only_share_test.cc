// Shared tables that may only be read. Read-only table files in a directory
// where lock files can be made are shared as usual and write-protected; a
// shared directory that refuses new files (no write permission, a read-only
// medium) gets no lock file, and the open gives 12 "No access to directory"
// at once, without stopping the engine.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "engine/core/error_codes.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

using Files = std::map<std::string, std::string>;

class ReadOnlyShareTest : public NetTest {
 protected:
  // Keyed table RO\PARTS (tables and control file are apart: the control
  // directory stays writable) and a writable table W beside the control file.
  void SetUp() override {
    NetTest::SetUp();
    ASSERT_EQ(mkdir(dir.hostFile("RO").c_str(), 0755), 0);
    Make("RO/PARTS", 20, true);
    Make("W", 2);
    before = Snapshot(dir.hostFile("RO"));
  }
  void TearDown() override {
    if (chmodded) {
      for (const auto &e : std::filesystem::directory_iterator(dir.hostFile("RO")))
        chmod(e.path().c_str(), 0644);
      chmod(dir.hostFile("RO").c_str(), 0755);
    }
    fault.reset();
    NetTest::TearDown();
  }
  // The test's backend, with virtual delays so that waits take milliseconds.
  FaultPlatform &Fault() {
    if (!fault) {
      fault = std::make_unique<FaultPlatform>();
      fault->virtualDelays();
    }
    return *fault;
  }
  // Write permission refused for the files of RO, or (wholeDir) for the
  // directory too: chmod for a user, injected (EACCES) for root.
  void DenyWriting(bool wholeDir) {
    Fault();  // the waits of the refusals are virtual either way
    if (geteuid() != 0) {
      for (const auto &e : std::filesystem::directory_iterator(dir.hostFile("RO")))
        ASSERT_EQ(chmod(e.path().c_str(), 0444), 0);
      if (wholeDir) ASSERT_EQ(chmod(dir.hostFile("RO").c_str(), 0555), 0);
      chmodded = true;
    } else {
      Fault().readOnlyUnder(dir.hostFile("RO"), EACCES, wholeDir);
    }
  }
  // The open of shared table `table` in a directory that refuses new files:
  // 12, and the engine goes on (a table elsewhere opens, KLEXIT is 0).
  void ExpectNoAccess(const std::string &table) {
    ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "reader"), 0);
    std::string name = table;
    TABLEHANDLE t = 0;
    EXPECT_EQ(KLTBLOPEN(name.data(), &t, 0, 0), KLERR_NO_DIR_ACCESS);
    EXPECT_EQ(t, 0);
    char report[128] = {};
    int16_t problems = 0;
    EXPECT_EQ(KLTBLCHECK(table.c_str(), sizeof report, report, &problems), KLERR_NO_DIR_ACCESS);
    name = "W";
    EXPECT_EQ(KLTBLOPEN(name.data(), &t, 0, 0), 0);
    EXPECT_EQ(KLTBLCLOSE(t), 0);
    EXPECT_EQ(KLEXIT(), 0);
  }

  Files before;
  std::unique_ptr<FaultPlatform> fault;
  bool chmodded = false;
};

TEST_F(ReadOnlyShareTest, ReadOnlyFilesInAWritableDirectoryAreSharedWriteProtected) {
  DenyWriting(false);
  Peer other;  // a second program reads the table at the same time
  ASSERT_EQ(other.start(netDir(), "other"), 0);
  ASSERT_EQ(other.open("RO\\PARTS"), 0);
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
  OpenReader("RO\\PARTS", &t, &r);
  RECORDNUMBER n = 0;
  EXPECT_EQ(KLTBLNRECS(t, &n), 0);
  EXPECT_EQ(n, 20);
  for (int i = 1; i <= n; ++i) {
    int32_t id = 0;
    ASSERT_EQ(KLRECGOTO(t, i), 0);
    ASSERT_EQ(KLRECGET(t, r), 0);
    ASSERT_EQ(KLGETLONG(r, 1, &id), 0);
    EXPECT_EQ(id, i);
  }
  EXPECT_EQ(KLRECUPDATE(t, r), KLERR_WRITE_PROTECTED_TABLE);
  EXPECT_EQ(KLRECDELETE(t), KLERR_WRITE_PROTECTED_TABLE);
  EXPECT_EQ(KLPUTLONG(r, 1, 99), 0);
  EXPECT_EQ(KLRECINSERT(t, r), KLERR_WRITE_PROTECTED_TABLE);
  EXPECT_EQ(KLTBLCLOSE(t), 0);
  char report[128] = {};
  int16_t problems = -1;
  EXPECT_EQ(KLTBLCHECK("RO\\PARTS", sizeof report, report, &problems), 0);
  EXPECT_EQ(problems, 0) << report;
  EXPECT_EQ(other.call("exit").code, 0);
  EXPECT_EQ(KLEXIT(), 0);
  if (fault) fault->reset();
  EXPECT_EQ(Snapshot(dir.hostFile("RO")), before);  // and no lock file is left
}

TEST_F(ReadOnlyShareTest, SharedDirectoryWithoutWritePermissionGivesNoAccess) {
  DenyWriting(true);
  ExpectNoAccess("RO\\PARTS");
  if (fault) fault->reset();
  EXPECT_EQ(Snapshot(dir.hostFile("RO")), before);
}

TEST_F(ReadOnlyShareTest, SharedWriteProtectedMediumGivesNoAccess) {
  Fault().readOnlyUnder(dir.hostFile("RO"), EROFS, true);
  ExpectNoAccess("RO\\PARTS");
  fault->reset();
  EXPECT_EQ(Snapshot(dir.hostFile("RO")), before);
}

TEST_F(ReadOnlyShareTest, SharedRealReadOnlyMountGivesNoAccess) {
  // Over /tmp of the child's namespace only: a path of short names.
  ReadOnlyMount ro("/tmp");
  if (!ro.ok()) GTEST_SKIP() << ro.why();
  for (const auto &[file, bytes] : before) WriteFileBytes(ro.path() + "/" + file, bytes);
  if (!ro.Seal()) GTEST_SKIP() << ro.why();
  ExpectNoAccess(HostToDos(ro.path()) + "\\PARTS");
  EXPECT_EQ(Snapshot(ro.path()), before);
}

}  // namespace
}  // namespace kl::testing
