// Tables whose files may only be read: no write permission (a copy from an
// archive, another user's files) or a read-only medium. They open for
// reading and behave as write-protected tables: every change gives 22,
// nothing stops the engine, and not one byte of their files changes.
//
// Root is not refused by permissions, so as root the refusal is injected by
// the test backend (or comes from a real read-only mount of our own).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "engine/core/error_codes.h"
#include "tests/api/api_env.h"
#include "tests/support/fault_platform.h"

namespace kl::testing {
namespace {

constexpr int kRecords = 40;
constexpr FIELDHANDLE kName = 2;   // incremental index, valid
constexpr FIELDHANDLE kPrice = 3;  // on-demand index

using Files = std::map<std::string, std::string>;

void ChmodAll(const std::string &hostDir, mode_t files, mode_t dir) {
  for (const auto &e : std::filesystem::directory_iterator(hostDir))
    if (e.is_regular_file()) ASSERT_EQ(chmod(e.path().c_str(), files), 0);
  ASSERT_EQ(chmod(hostDir.c_str(), dir), 0);
}

class ReadOnlyTest : public ApiEnv {
 protected:
  // Keyed table PARTS with an incremental index on Name and an on-demand
  // index on Price; an unkeyed table SRC of the same fields, for appends.
  // Nothing of them is left in memory.
  void SetUp() override {
    ApiEnv::SetUp();
    Make("PARTS", kRecords, true);
    Make("SRC", 3);
    char name[] = "PARTS";
    TABLEHANDLE t = 0;
    RECORDHANDLE r = 0;
    ASSERT_EQ(KLTBLOPEN(name, &t, 0, 0), 0);
    ASSERT_EQ(KLINDEXCREATE(t, kName, 1), 0);
    ASSERT_EQ(KLINDEXCREATE(t, kPrice, 0), 0);
    ASSERT_EQ(KLTBLCLOSE(t), 0);
    ASSERT_EQ(KLEXIT(), 0);
    ASSERT_EQ(KLINIT(), 0);
    before = Snapshot(dir.host());
    ASSERT_TRUE(before.count("PARTS.X02") && before.count("PARTS.Y02") &&
                before.count("PARTS.X03"));
  }
  // A change of PARTS (one record written again as it is) leaves the
  // on-demand index on Price out of date.
  void OutdatePriceIndex() {
    TABLEHANDLE t = Open("PARTS");
    RECORDHANDLE r = 0;
    ASSERT_NE(t, 0);
    ASSERT_EQ(KLRECBUFOPEN(t, &r), 0);
    ASSERT_EQ(KLRECGOTO(t, 1), 0);
    ASSERT_EQ(KLRECGET(t, r), 0);
    ASSERT_EQ(KLRECUPDATE(t, r), 0);
    ASSERT_EQ(KLTBLCLOSE(t), 0);
    ASSERT_EQ(KLEXIT(), 0);
    ASSERT_EQ(KLINIT(), 0);
    before = Snapshot(dir.host());
  }
  void TearDown() override {
    if (chmodded) ChmodAll(dir.host(), 0644, 0755);
    fault.reset();
    ApiEnv::TearDown();
  }

  // No write permission on the files and the directory: chmod for a user,
  // the same refusal (EACCES) injected for root.
  void DenyWriting() {
    if (geteuid() != 0) {
      ChmodAll(dir.host(), 0444, 0555);
      chmodded = true;
    } else {
      fault = std::make_unique<FaultPlatform>();
      fault->readOnlyUnder(dir.host(), EACCES, true);
    }
  }
  // A write-protected medium under the directory (EROFS), injected.
  void WriteProtectMedium() {
    fault = std::make_unique<FaultPlatform>();
    fault->readOnlyUnder(dir.host(), EROFS, true);
  }

  // Everything a reader does with the read-only tables PARTS and SRC in the
  // DOS directory `at` ("" for the working directory, else ending in "\\");
  // ends with the engine stopped by KLEXIT (0) and started again.
  void ExerciseReadOnly(const std::string &at = "") {
    const std::string table = at + "PARTS";
    // Replacing the table is a change too: refused before it is known
    // (its file opens for reading only) and after (its descriptor says so).
    const char *fields[] = {"Id", "Name"};
    const uint16_t types[] = {KLTYPE_LONG, KLTYPE_ALPHA(8)};
    EXPECT_EQ(KLTBLCREATE(table.c_str(), 2, fields, types, 1, 1), KLERR_WRITE_PROTECTED_TABLE);
    std::string name = table;
    TABLEHANDLE t = 0;
    RECORDHANDLE r = 0;
    ASSERT_EQ(KLTBLOPEN(name.data(), &t, 0, 0), 0);
    ASSERT_EQ(KLRECBUFOPEN(t, &r), 0);
    RECORDNUMBER n = 0;
    EXPECT_EQ(KLTBLNRECS(t, &n), 0);
    EXPECT_EQ(n, kRecords);
    for (int i = 1; i <= kRecords; ++i) {
      int32_t id = 0;
      char text[13] = {};
      ASSERT_EQ(KLRECGOTO(t, i), 0) << i;
      ASSERT_EQ(KLRECGET(t, r), 0) << i;
      EXPECT_EQ(KLGETLONG(r, 1, &id), 0);
      EXPECT_EQ(id, i * 10);
      EXPECT_EQ(KLGETALPHA(r, 2, sizeof text, text), 0);
      EXPECT_EQ(std::string(text), "item" + std::to_string(i));
    }

    // Every change is refused as on a write-protected table, and changes nothing.
    std::string srcName = at + "SRC";  // read-only as well: an append only reads its source
    TABLEHANDLE src = 0;
    ASSERT_EQ(KLTBLOPEN(srcName.data(), &src, 0, 0), 0);
    RECORDNUMBER skipped = -1;
    ASSERT_EQ(KLRECGOTO(t, 5), 0);
    ASSERT_EQ(KLRECGET(t, r), 0);
    EXPECT_EQ(KLRECUPDATE(t, r), KLERR_WRITE_PROTECTED_TABLE);
    EXPECT_EQ(KLRECDELETE(t), KLERR_WRITE_PROTECTED_TABLE);
    EXPECT_EQ(KLPUTLONG(r, 1, 999), 0);
    EXPECT_EQ(KLRECINSERT(t, r), KLERR_WRITE_PROTECTED_TABLE);
    EXPECT_EQ(KLRECAPPEND(t, r), KLERR_WRITE_PROTECTED_TABLE);
    EXPECT_EQ(KLTBLAPPEND(src, t, &skipped), KLERR_WRITE_PROTECTED_TABLE);
    EXPECT_EQ(KLINDEXCREATE(t, kPrice, 0), KLERR_WRITE_PROTECTED_TABLE);
    EXPECT_EQ(KLINDEXCREATE(t, kName, 1), KLERR_WRITE_PROTECTED_TABLE);
    EXPECT_EQ(KLINDEXDELETE(t, kName), KLERR_WRITE_PROTECTED_TABLE);
    EXPECT_EQ(KLTBLCLOSE(src), 0);
    EXPECT_EQ(KLSAVE(), 0);
    EXPECT_EQ(KLTBLNRECS(t, &n), 0);
    EXPECT_EQ(n, kRecords);
    int32_t id = 0;
    EXPECT_EQ(KLRECGET(t, r), 0);
    EXPECT_EQ(KLGETLONG(r, 1, &id), 0);
    EXPECT_EQ(id, 50);

    // A valid index opens as a view, in index order.
    name = table;
    TABLEHANDLE v = 0;
    ASSERT_EQ(KLTBLOPEN(name.data(), &v, kName, 0), 0);
    RECORDHANDLE vr = 0;
    ASSERT_EQ(KLRECBUFOPEN(v, &vr), 0);
    std::string last;
    int seen = 0;
    for (int16_t rc = KLRECFIRST(v); rc == 0; rc = KLRECNEXT(v)) {
      char text[13] = {};
      ASSERT_EQ(KLRECGET(v, vr), 0);
      ASSERT_EQ(KLGETALPHA(vr, kName, sizeof text, text), 0);
      EXPECT_LT(last, std::string(text));
      last = text;
      ++seen;
    }
    EXPECT_EQ(seen, kRecords);
    EXPECT_EQ(KLRECUPDATE(v, vr), KLERR_WRITE_PROTECTED_TABLE);
    EXPECT_EQ(KLTBLCLOSE(v), 0);
    name = table;
    EXPECT_EQ(KLTBLOPEN(name.data(), &v, kPrice, 0), 0);
    EXPECT_EQ(KLRECLAST(v), 0);
    EXPECT_EQ(KLTBLCLOSE(v), 0);
    EXPECT_EQ(KLTBLCLOSE(t), 0);
    EXPECT_EQ(KLTBLCREATE(table.c_str(), 2, fields, types, 1, 1), KLERR_WRITE_PROTECTED_TABLE);

    // The check only reads: it finds nothing wrong.
    char report[512] = {};
    int16_t problems = -1;
    EXPECT_EQ(KLTBLCHECK(table.c_str(), sizeof report, report, &problems), 0);
    EXPECT_EQ(problems, 0) << report;

    // Nothing stopped the engine.
    EXPECT_EQ(KLEXIT(), 0);
    ASSERT_EQ(KLINIT(), 0);
  }

  Files before;
  std::unique_ptr<FaultPlatform> fault;
  bool chmodded = false;
};

TEST_F(ReadOnlyTest, FilesWithoutWritePermissionAreReadWriteProtected) {
  if (geteuid() == 0)
    std::printf("[ info ] running as root: write permission refused by injection\n");
  DenyWriting();
  ExerciseReadOnly();
  if (fault) fault->reset();
  EXPECT_EQ(Snapshot(dir.host()), before);
}

TEST_F(ReadOnlyTest, WriteProtectedMediumNeitherStopsTheEngineNorIsWritten) {
  WriteProtectMedium();
  ExerciseReadOnly();
  fault->reset();
  EXPECT_EQ(Snapshot(dir.host()), before);
}

// With few file handles the engine closes table files to open others and
// opens them again at their next use: a read-only file again for reading.
TEST_F(ReadOnlyTest, ReadOnlyFilesClosedForLackOfHandlesOpenAgainForReading) {
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLSETDEFAULTS(0, 0, 0, 0, 3, nullptr), 0);
  ASSERT_EQ(KLINIT(), 0);
  WriteProtectMedium();
  ExerciseReadOnly();
  fault->reset();
  EXPECT_EQ(Snapshot(dir.host()), before);
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLSETDEFAULTS(0, 0, 0, 0, 10, nullptr), 0);
  ASSERT_EQ(KLINIT(), 0);
}

TEST_F(ReadOnlyTest, RealReadOnlyMount) {
  // Over /tmp of the child's namespace only: a path of short names, as table
  // names need.
  ReadOnlyMount ro("/tmp");
  if (!ro.ok()) GTEST_SKIP() << ro.why();
  for (const auto &[file, bytes] : before) WriteFileBytes(ro.path() + "/" + file, bytes);
  if (!ro.Seal()) GTEST_SKIP() << ro.why();
  ExerciseReadOnly(HostToDos(ro.path()) + "\\");
  EXPECT_EQ(Snapshot(ro.path()), before);
}

// An index that would have to be rebuilt cannot be: its view gives 96 as on
// any table, the rebuild (KLINDEXCREATE) 22, the check reports it, and the
// files stay as they are.
TEST_F(ReadOnlyTest, OutOfDateIndexOfReadOnlyTableIsReportedNotRebuilt) {
  OutdatePriceIndex();
  WriteProtectMedium();
  TABLEHANDLE t = Open("PARTS");
  ASSERT_NE(t, 0);
  char name[] = "PARTS";
  TABLEHANDLE v = 0;
  EXPECT_EQ(KLTBLOPEN(name, &v, kPrice, 0), KLERR_SX_OUT_OF_DATE);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(KLINDEXCREATE(t, kPrice, 0), KLERR_WRITE_PROTECTED_TABLE);
  RECORDHANDLE r = 0;
  EXPECT_EQ(KLRECBUFOPEN(t, &r), 0);
  EXPECT_EQ(KLRECLAST(t), 0);  // the table itself reads as ever
  EXPECT_EQ(KLTBLCLOSE(t), 0);
  char report[256] = {};
  int16_t problems = 0;
  EXPECT_EQ(KLTBLCHECK("PARTS", sizeof report, report, &problems), 0);
  EXPECT_EQ(problems, 1);
  EXPECT_EQ(std::string(report).substr(0, 13), "96 PARTS.X03:") << report;
  EXPECT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLINIT(), 0);
  fault->reset();
  EXPECT_EQ(Snapshot(dir.host()), before);
}

// A table whose primary index alone may only be read is write-protected too:
// a change would have to write the index.
TEST_F(ReadOnlyTest, ReadOnlyPrimaryIndexProtectsTheTable) {
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir.hostFile("PARTS.KL").c_str(), 0444), 0);
  } else {
    fault = std::make_unique<FaultPlatform>();
    fault->readOnlyUnder(dir.hostFile("PARTS.KL"), EACCES);
  }
  TABLEHANDLE t = Open("PARTS");
  ASSERT_NE(t, 0);
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLRECBUFOPEN(t, &r), 0);
  ASSERT_EQ(KLRECGOTO(t, 3), 0);
  ASSERT_EQ(KLRECGET(t, r), 0);
  EXPECT_EQ(KLRECDELETE(t), KLERR_WRITE_PROTECTED_TABLE);
  EXPECT_EQ(KLRECUPDATE(t, r), KLERR_WRITE_PROTECTED_TABLE);
  EXPECT_EQ(KLTBLCLOSE(t), 0);
  EXPECT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLINIT(), 0);
  if (fault) fault->reset();
  chmod(dir.hostFile("PARTS.KL").c_str(), 0644);
  EXPECT_EQ(Snapshot(dir.host()), before);
}

}  // namespace
}  // namespace kl::testing
