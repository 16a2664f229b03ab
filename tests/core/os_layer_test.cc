// Files, handles, error mapping, device errors, memory, stack and break
// signals of the OS layer, on the real host and through the fault backend.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/core/os_layer.h"
#include "engine/core/platform.h"
#include "engine/storage/names.h"
#include "tests/core/os_test_env.h"
#include "tests/support/fault_platform.h"

namespace kl {
namespace {

using Op = FaultPlatform::Op;
using Device = FaultPlatform::Device;

class OsLayerTest : public ScratchDirTest {};

int16_t openRW(const char *path, int16_t share = kShareDenyNone) {
  int16_t h = 0;
  int16_t st = OSOPENRW(&h, share, path);
  return st == 0 ? h : static_cast<int16_t>(-1000 - st);  // negative: -1000 - status
}

TEST_F(OsLayerTest, ReadWriteSeekAndShortReadAtEnd) {
  int16_t h = 0;
  ASSERT_EQ(OSCREATE("t.dat", &h), 0);
  EXPECT_GT(h, 0);
  char data[100];
  for (int i = 0; i < 100; ++i) data[i] = static_cast<char>(i);
  EXPECT_EQ(OSWRITEEXACT(h, data, 100), 0);
  EXPECT_EQ(OSFILELENGTH(h), 100);

  int32_t pos = -1;
  ASSERT_EQ(OSSEEK(h, 60, 0, &pos), 0);
  EXPECT_EQ(pos, 60);
  char buf[100];
  uint16_t n = 0;
  EXPECT_EQ(OSREAD(h, buf, 100, &n), 0);
  EXPECT_EQ(n, 40);
  EXPECT_EQ(buf[0], 60);
  ASSERT_EQ(OSSEEK(h, -40, 2, &pos), 0);
  EXPECT_EQ(pos, 60);
  EXPECT_EQ(OSREADEXACT(h, buf, 100), -1);
  ASSERT_EQ(OSSEEK(h, 10, 0, &pos), 0);
  ASSERT_EQ(OSSEEK(h, 5, 1, &pos), 0);
  EXPECT_EQ(pos, 15);
  EXPECT_EQ(OSREADEXACT(h, buf, 10), 0);
  EXPECT_EQ(buf[0], 15);
  EXPECT_EQ(OSCLOSE(h), 0);
  EXPECT_EQ(get("T.DAT").size(), 100u);  // a new file gets an upper-case name
}

// Every handle has a position of its own, kept by the OS layer: seeks only
// record it, transfers move it by what they moved, failures leave it alone.
TEST_F(OsLayerTest, PositionsBelongToTheirHandle) {
  int16_t h1 = 0, h2 = 0;
  ASSERT_EQ(OSCREATE("pos.dat", &h1), 0);
  ASSERT_EQ(OSWRITEEXACT(h1, "abcdefgh", 8), 0);
  h2 = openRW("pos.dat");
  ASSERT_GT(h2, 0);
  char buf[16] = {};
  EXPECT_EQ(OSREADEXACT(h2, buf, 3), 0);  // a new handle starts at 0
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(LSEEKNC(h1, 0, 1), 8);
  EXPECT_EQ(LSEEKNC(h2, 0, 1), 3);

  // Growth through one handle shows at the other's end of file; the length
  // query moves nothing.
  ASSERT_EQ(OSWRITEEXACT(h1, "ij", 2), 0);
  EXPECT_EQ(OSFILELENGTH(h2), 10);
  EXPECT_EQ(LSEEKNC(h2, 0, 1), 3);
  EXPECT_EQ(LSEEKNC(h2, -1, 2), 9);
  uint16_t n = 0;
  EXPECT_EQ(OSREAD(h2, buf, 5, &n), 0);  // short at the end: moves by what was read
  EXPECT_EQ(n, 1);
  EXPECT_EQ(LSEEKNC(h2, 0, 1), 10);
  EXPECT_EQ(OSREAD(h2, buf, 5, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(LSEEKNC(h2, 0, 1), 10);

  // A seek past the end, then a write: the gap reads as zero bytes.
  EXPECT_EQ(LSEEKNC(h1, 12, 0), 12);
  EXPECT_EQ(OSFILELENGTH(h1), 10);
  ASSERT_EQ(OSWRITEEXACT(h1, "m", 1), 0);
  EXPECT_EQ(get("POS.DAT"), std::string("abcdefghij\0\0m", 13));

  // Failed transfers and a failed seek to the end leave the position.
  {
    FaultPlatform fp;
    EXPECT_EQ(LSEEKNC(h2, 4, 0), 4);
    fp.failNext(Op::Read, EIO);
    EXPECT_EQ(OSREAD(h2, buf, 3, &n), -1);
    EXPECT_EQ(n, 0);
    fp.failNext(Op::Write, EIO);
    EXPECT_EQ(OSWRITE(h2, "zz", 2, &n), -1);
    fp.failNext(Op::Seek, EIO);
    EXPECT_EQ(LSEEKNC(h2, 0, 2), -1);
    EXPECT_EQ(LSEEKNC(h2, 0, 1), 4);
    EXPECT_EQ(OSREADEXACT(h2, buf, 2), 0);
    EXPECT_EQ(std::string(buf, 2), "ef");
  }
  HW_ERROR_CODE = INT_ERROR_CODE = KL_ERROR_CODE = 0;

  // A handle opened again on the file starts at 0 whatever the old one had.
  EXPECT_EQ(OSCLOSE(h2), 0);
  h2 = openRW("POS.DAT");
  ASSERT_GT(h2, 0);
  EXPECT_EQ(LSEEKNC(h2, 0, 1), 0);
  EXPECT_EQ(OSREADEXACT(h2, buf, 1), 0);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(OSCLOSE(h2), 0);
  EXPECT_EQ(OSCLOSE(h1), 0);
}

TEST_F(OsLayerTest, ErrorMappingInOnePlace) {
  struct Case {
    int err;
    int16_t dos;
    int16_t status;
  } cases[] = {
      {ENOENT, 2, 5}, {ENOTDIR, 3, 5},  {EMFILE, 4, 70}, {ENFILE, 4, 70},
      {EACCES, 5, 4}, {EPERM, 5, 4},    {EAGAIN, 5, 4},  {EEXIST, 80, -1},
      {ENOMEM, 8, -1}, {ENOSPC, 39, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    EXPECT_EQ(FailStatus(c.err), c.status);
    EXPECT_EQ(OSDOSERRNO(), c.dos);
  }
  // An unmapped failure carries a device error trapped earlier in the call.
  HW_ERROR_CODE = 126;
  EXPECT_EQ(FailStatus(EEXIST), 126);
  HW_ERROR_CODE = 0;

  // A wrapper never raises -1: a failure without an engine code is a general
  // hardware error.
  {
    FaultPlatform fp;
    int16_t h = 0;
    ASSERT_EQ(OSCREATE("unmapped.dat", &h), 0);
    char buf[8];
    fp.failNext(FaultPlatform::Op::Read, ENOSPC);
    uint16_t n = 0;
    EXPECT_EQ(OSREAD(h, buf, sizeof buf, &n), -1);
    fp.failNext(FaultPlatform::Op::Read, ENOSPC);
    EXPECT_TRUE(Raises([&] { READ1(h, buf, sizeof buf); }));
    EXPECT_EQ(KL_ERROR_CODE, 126);
    EXPECT_EQ(OSCLOSE(h), 0);
  }

  // A bad handle or argument is the engine's own fault: internal error.
  for (int err : {EBADF, EINVAL}) {
    ISAM_STATE = 1;
    EXPECT_TRUE(Raises([&] { FailStatus(err); }));
    EXPECT_EQ(KL_ERROR_CODE, err == EBADF ? 6 : 19);
    EXPECT_EQ(ISAM_STATE, 2);
  }
}

TEST_F(OsLayerTest, MissingFilesAndBadHandles) {
  EXPECT_EQ(openRW("nothere.db"), -1005);
  EXPECT_EQ(OSDOSERRNO(), 2);
  EXPECT_EQ(openRW("nodir\\x.db"), -1005);
  EXPECT_EQ(OSDOSERRNO(), 3);
  EXPECT_EQ(OSUNLINK("nothere.db"), 5);

  char buf[4];
  uint16_t n = 7;
  EXPECT_TRUE(Raises([&] { OSREAD(77, buf, 4, &n); }));
  EXPECT_EQ(KL_ERROR_CODE, 6);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(Raises([] { OSCLOSE(0); }));
  EXPECT_EQ(KL_ERROR_CODE, 6);
}

TEST_F(OsLayerTest, LetterCaseResolution) {
  put("DATA.DB", "upper");
  put("Data.db", "mixed");
  put("data.DB", "lowerish");
  std::filesystem::create_directory(host("SubDir"));
  put("SubDir/Inner.db", "inner");
  struct Case {
    const char *dosName;
    const char *content;
  } cases[] = {
      {"Data.db", "mixed"},       // an exact match wins
      {"data.DB", "lowerish"},    // exact again
      {"data.db", "upper"},       // no exact one: the first in byte order
      {"dAtA.Db", "upper"},
      {"subdir\\INNER.DB", "inner"},  // directories resolve the same way
      {"SUBDIR/inner.db", "inner"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dosName);
    int16_t h = openRW(c.dosName);
    ASSERT_GT(h, 0);
    char buf[16] = {};
    uint16_t n = 0;
    EXPECT_EQ(OSREAD(h, buf, sizeof buf - 1, &n), 0);
    EXPECT_STREQ(buf, c.content);
    EXPECT_EQ(OSCLOSE(h), 0);
  }

  // A new file is created upper case; an existing one in another case is reused.
  int16_t h = 0;
  ASSERT_EQ(OSCREATE("subdir\\newfile.db", &h), 0);
  EXPECT_EQ(OSCLOSE(h), 0);
  EXPECT_TRUE(exists("SubDir/NEWFILE.DB"));
  ASSERT_EQ(OSCREATE("subdir\\inner.DB", &h), 0);
  EXPECT_EQ(OSCLOSE(h), 0);
  EXPECT_EQ(get("SubDir/Inner.db"), "");  // truncated, not duplicated
  EXPECT_FALSE(exists("SubDir/INNER.DB"));
  EXPECT_EQ(OSCREATENEW("subdir\\NEWfile.db", &h), -1);
  EXPECT_EQ(OSDOSERRNO(), 80);
}

TEST_F(OsLayerTest, AbsolutePathsDrivesAndCurrentDirectory) {
  put("ABS.DB", "x");
  std::string abs = dosDir() + "\\abs.db";
  int16_t h = openRW(abs.c_str());
  ASSERT_GT(h, 0);
  OSCLOSE(h);
  h = openRW((dir_ + "/abs.db").c_str());  // no drive, host separators
  ASSERT_GT(h, 0);
  OSCLOSE(h);

  char cur[kMaxPathLen + 1];
  ASSERT_EQ(OSGETCURDIR(0, cur), 0);
  EXPECT_EQ(std::string("c:\\") + cur, dosDir());
  ASSERT_EQ(OSGETCURDIR(3, cur), 0);
  EXPECT_EQ(std::string("c:\\") + cur, dosDir());
  EXPECT_EQ(OSGETDISK(), 2);

  // D: is unmapped: not ready. Mapped, its root is the host directory.
  OSSAVEHWHANDLER();
  EXPECT_EQ(OSGETCURDIR(4, cur), -1);
  EXPECT_EQ(HW_ERROR_CODE, 1);
  EXPECT_EQ(OSDOSERRNO(), 21);
  INT_ERROR_CODE = 7;
  EXPECT_EQ(DRIVEREADY(4), 0);
  EXPECT_EQ(INT_ERROR_CODE, 0);
  HW_ERROR_CODE = 0;
  EXPECT_EQ(openRW("d:\\abs.db"), -1001);
  OSRESTOREHWHANDLER();
  HW_ERROR_CODE = INT_ERROR_CODE = 0;

  ASSERT_EQ(MapDrive('d', dir_.c_str()), 1);
  EXPECT_EQ(DRIVEREADY(4), 1);
  ASSERT_EQ(OSGETCURDIR(4, cur), 0);
  EXPECT_STREQ(cur, "");
  h = openRW("D:\\ABS.DB");
  EXPECT_GT(h, 0);
  OSCLOSE(h);
  h = openRW("d:..\\..\\abs.db");  // ".." never leaves the drive's root
  EXPECT_GT(h, 0);
  OSCLOSE(h);
  MapDrive('d', nullptr);
  EXPECT_EQ(DRIVEREADY(4), 0);
  EXPECT_EQ(MapDrive('c', "/tmp"), 0);
}

TEST_F(OsLayerTest, PathsBeyond255AreRefusedNotShortened) {
  std::string name(240, 'A');  // relative: the full path passes 255 characters
  int16_t h = 0;
  EXPECT_NE(OSCREATE(name.c_str(), &h), 0);
  EXPECT_EQ(OSDOSERRNO(), 3);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  std::string fits = dosDir() + "\\" + std::string(255 - dosDir().size() - 1, 'B');
  ASSERT_EQ(fits.size(), 255u);
  // Exactly 255 is allowed (the last component stays within the host's 255).
  ASSERT_EQ(OSCREATE(fits.c_str(), &h), 0);
  EXPECT_EQ(OSCLOSE(h), 0);
}

TEST_F(OsLayerTest, DeviceFailuresFailTheCallWithTheirCode) {
  int16_t h = 0;
  ASSERT_EQ(OSCREATE("dev.dat", &h), 0);
  struct Case {
    Device device;
    int16_t code;
    int16_t dos;
  } cases[] = {
      {Device::WriteProtected, 124, 19},
      {Device::NotReady, 1, 21},
      {Device::GeneralFailure, 126, 31},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    FaultPlatform fp;
    fp.device(Op::Write, c.device);
    KL_ERROR_CODE = HW_ERROR_CODE = INT_ERROR_CODE = 0;
    OSSAVEHWHANDLER();
    uint16_t n = 9;
    EXPECT_EQ(OSWRITE(h, "abc", 3, &n), c.code);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(HW_ERROR_CODE, c.code);
    EXPECT_EQ(INT_ERROR_CODE, c.code);
    EXPECT_EQ(KL_ERROR_CODE, c.code);
    EXPECT_EQ(OSDOSERRNO(), c.dos);
    OSRESTOREHWHANDLER();

    // Without the engine's handler in force the call just fails.
    KL_ERROR_CODE = HW_ERROR_CODE = INT_ERROR_CODE = 0;
    EXPECT_EQ(OSWRITE(h, "abc", 3, &n), -1);
    EXPECT_EQ(HW_ERROR_CODE, 0);
    // HWHANDLER 0: the bracket installs nothing.
    HWHANDLER = 0;
    OSSAVEHWHANDLER();
    EXPECT_EQ(OSWRITE(h, "abc", 3, &n), -1);
    EXPECT_EQ(HW_ERROR_CODE, 0);
    OSRESTOREHWHANDLER();
    HWHANDLER = 1;
  }
  KL_ERROR_CODE = HW_ERROR_CODE = INT_ERROR_CODE = 0;
  EXPECT_EQ(OSCLOSE(h), 0);
}

TEST_F(OsLayerTest, FullDiskAndPartialWritesAreShortWrites) {
  int16_t h = 0;
  ASSERT_EQ(OSCREATE("full.dat", &h), 0);
  FaultPlatform fp;
  fp.failNext(Op::Write, ENOSPC);
  uint16_t n = 9;
  EXPECT_EQ(OSWRITE(h, "0123456789ABCDEF", 16, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(HW_ERROR_CODE, 0);
  fp.shortWrite(1, 10);
  fp.failNth(Op::Write, 2, ENOSPC);  // the rest of the buffer finds the disk full
  EXPECT_EQ(OSWRITE(h, "0123456789ABCDEF", 16, &n), 0);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(WRITENC(h, "xy", 2), 2);
  fp.failNext(Op::Write, ENOSPC);
  EXPECT_EQ(OSWRITEEXACT(h, "z", 1), -1);
  EXPECT_EQ(OSCLOSE(h), 0);
  EXPECT_EQ(get("FULL.DAT"), "0123456789xy");
}

TEST_F(OsLayerTest, CrashLosesEveryLaterWrite) {
  int16_t h = 0;
  ASSERT_EQ(OSCREATE("crash.dat", &h), 0);
  {
    FaultPlatform fp;
    fp.crashAfter(1);
    EXPECT_EQ(OSWRITEEXACT(h, "kept", 4), 0);
    EXPECT_FALSE(fp.crashed());
    EXPECT_EQ(OSWRITEEXACT(h, "lost", 4), 0);
    EXPECT_TRUE(fp.crashed());
    EXPECT_EQ(LSEEKNC(h, 0, 1), 8);  // the position moved as if written
  }
  EXPECT_EQ(OSCLOSE(h), 0);
  EXPECT_EQ(get("CRASH.DAT"), "kept");
}

TEST_F(OsLayerTest, HandleBudgetAndRecovery) {
  EXPECT_EQ(OSINIT(30), 0);
  EXPECT_EQ(AVAILHANDLES, 20);
  OSINIT(2);
  put("A.DB", "a");
  put("B.DB", "b");
  put("C.DB", "c");

  // The hook stands for the descriptor chain: it closes the table files it has.
  static int16_t tableFiles[4];
  static int hookCalls;
  tableFiles[0] = tableFiles[1] = 0;
  hookCalls = 0;
  closeAllHook = [] {
    ++hookCalls;
    for (int16_t &t : tableFiles)
      if (t > 0) OSCLOSE(t), t = 0;
  };
  tableFiles[0] = openRW("a.db");
  tableFiles[1] = openRW("b.db");
  ASSERT_GT(tableFiles[0], 0);
  ASSERT_GT(tableFiles[1], 0);
  EXPECT_EQ(AVAILHANDLES, 0);
  EXPECT_EQ(hookCalls, 0);

  // The open that finds no handle closes the table files, then succeeds.
  int16_t h = openRW("c.db");
  EXPECT_GT(h, 0);
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(tableFiles[0], 0);
  EXPECT_EQ(AVAILHANDLES, 1);

  // Nothing left to close: 70.
  int16_t h2 = openRW("a.db");
  ASSERT_GT(h2, 0);
  EXPECT_EQ(AVAILHANDLES, 0);
  EXPECT_EQ(openRW("b.db"), -1070);
  EXPECT_EQ(hookCalls, 2);
  closeAllHook = nullptr;
  EXPECT_EQ(openRW("b.db"), -1070);
  OSCLOSE(h);
  OSCLOSE(h2);
  EXPECT_EQ(AVAILHANDLES, 2);

  // A create always closes the table files first and costs one handle.
  closeAllHook = [] { ++hookCalls; };
  hookCalls = 0;
  ASSERT_EQ(OSCREATE("d.db", &h), 0);
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(AVAILHANDLES, 1);
  OSCLOSE(h);
  closeAllHook = nullptr;
}

TEST_F(OsLayerTest, HostOutOfDescriptorsRetriesAfterClosingThenGivesUp) {
  put("A.DB", "a");
  put("B.DB", "b");
  static int16_t table;
  static int hookCalls;
  hookCalls = 0;
  table = openRW("a.db");
  ASSERT_GT(table, 0);
  closeAllHook = [] {
    ++hookCalls;
    if (table > 0) OSCLOSE(table), table = 0;
  };
  {
    FaultPlatform fp;
    fp.failNext(Op::Open, EMFILE);  // refused once: closing the table file helps
    int16_t h = openRW("b.db");
    EXPECT_GT(h, 0);
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(table, 0);
    OSCLOSE(h);
  }
  {
    // The name differs from the file's in letter case, so resolving it reads
    // the directory; a directory read refused for lack of descriptors is
    // "too many open files" too, not "file not found".
    OSINIT(20);  // the recovery above left the count at what it could free
    table = openRW("a.db");
    ASSERT_GT(table, 0);
    hookCalls = 0;
    FaultPlatform fp;
    fp.failNext(Op::ListDir, EMFILE);
    int16_t h = openRW("b.db");
    EXPECT_GT(h, 0);
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(table, 0);
    if (h > 0) OSCLOSE(h);
    // Nor does a create whose directory cannot be read make a second entry
    // beside the one that differs only in letter case.
    fp.failNext(Op::ListDir, ENOMEM);
    EXPECT_NE(OSCREATE("b.db", &h), 0);
    EXPECT_FALSE(exists("b.db"));
    EXPECT_EQ(get("B.DB"), "b");
  }
  {
    FaultPlatform fp;
    fp.failAlways(Op::Open, EMFILE);
    hookCalls = 0;
    EXPECT_EQ(openRW("b.db"), -1070);
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(OSDOSERRNO(), 4);
  }
  closeAllHook = nullptr;
}

TEST_F(OsLayerTest, RenameUnlinkAndStatus) {
  put("OLD.DB", "1");
  put("TAKEN.DB", "2");
  EXPECT_EQ(OSRENAME("taken.db", "old.db"), -1);  // never replaces a file
  EXPECT_EQ(OSDOSERRNO(), 80);
  EXPECT_EQ(get("OLD.DB"), "1");
  EXPECT_EQ(OSRENAME("old.db", "new.db"), 0);
  EXPECT_EQ(get("NEW.DB"), "1");
  EXPECT_EQ(OSRENAME("gone.db", "x.db"), 5);

  FileStatus fs;
  ASSERT_EQ(OSFILESTAT(&fs, "new.db"), 0);
  EXPECT_FALSE(fs.isDirectory);
  EXPECT_EQ(fs.size, 1);
  EXPECT_EQ(OSFILESTAT(&fs, "gone.db"), 5);
  std::filesystem::create_directory(host("Sub"));
  EXPECT_NE(OSISDOSDIR("SUB"), 0);
  EXPECT_EQ(OSISDOSDIR("new.db"), 0);
  EXPECT_EQ(OSISDOSDIR("nothing"), 0);
  EXPECT_EQ(openRW("sub"), -1004);  // a directory is no file

  EXPECT_EQ(OSUNLINK("new.DB"), 0);
  EXPECT_FALSE(exists("NEW.DB"));
  EXPECT_TRUE(Raises([] { UNLINK2("new.db"); }));
  EXPECT_EQ(KL_ERROR_CODE, 217);
  EXPECT_TRUE(Raises([] { RENAME1("gone.db", "x.db"); }));
  EXPECT_EQ(KL_ERROR_CODE, 218);
  put("KILL.DB", "");
  EXPECT_FALSE(Raises([] { UNLINK2("kill.db"); }));
  EXPECT_FALSE(exists("KILL.DB"));
}

// A file system without a no-replace rename (FUSE, some network file
// systems) gets a hard link and then the old name removed: still never a
// replacement. Without hard links either, nothing is renamed.
TEST_F(OsLayerTest, RenameWithoutANoReplaceRenameLinksOrRefuses) {
  put("OLD.DB", "1");
  put("TAKEN.DB", "2");
  FaultPlatform fp;
  fp.failAlways(Op::Rename, EINVAL);
  EXPECT_EQ(OSRENAME("taken.db", "old.db"), -1);
  EXPECT_EQ(OSDOSERRNO(), 80);
  EXPECT_EQ(get("OLD.DB"), "1");
  EXPECT_EQ(get("TAKEN.DB"), "2");
  EXPECT_EQ(OSRENAME("old.db", "new.db"), 0);
  EXPECT_EQ(get("NEW.DB"), "1");
  EXPECT_FALSE(exists("OLD.DB"));
  EXPECT_EQ(fp.calls(Op::Link), 2);

  fp.failAlways(Op::Link, EPERM);  // no hard links
  EXPECT_NE(OSRENAME("new.db", "newer.db"), 0);
  EXPECT_EQ(get("NEW.DB"), "1");
  EXPECT_FALSE(exists("NEWER.DB"));
}

TEST_F(OsLayerTest, DirectorySearchListsOrdinaryShortNamesInOrder) {
  for (const char *n : {"T.X01", "t.x02", "T.X1", "T.DB", "U.X05", ".T.X09", "TOOLONGNAME.X07"})
    put(n, "");
  std::filesystem::create_directory(host("T.X03"));
  FindState st;
  std::string found;
  char name[13];
  for (int16_t r = OSDIRFIRST("t.x??", &st); r == 0; r = OSDIRNEXT(&st)) {
    OSCURRFILE(&st, name);
    found += std::string(name) + " ";
  }
  EXPECT_EQ(found, "T.X01 T.X1 t.x02 ");
  EXPECT_EQ(st.impl, nullptr);

  struct Case {
    const char *pattern;
    int16_t found;
  } cases[] = {
      {"*.db", 1}, {"t.*", 1}, {"u*.x0?", 1}, {"z*.*", 0}, {"t", 0}, {"*.x09", 0},
      {"sub\\*.*", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pattern);
    FindState s;
    EXPECT_EQ(OSDIRFIRST(c.pattern, &s) == 0, c.found == 1);
    OSDIREND(&s);
  }
  std::string abs = dosDir() + "\\U.X05";
  FindState s;
  ASSERT_EQ(OSDIRFIRST(abs.c_str(), &s), 0);
  EXPECT_STREQ(s.name, "U.X05");
  OSDIREND(&s);
}

TEST_F(OsLayerTest, TemporaryNamesAreFreshShortNames) {
  char a[80], b[80];
  ASSERT_EQ(OSTMPNAM(a), 0);
  ASSERT_EQ(OSTMPNAM(b), 0);
  EXPECT_EQ(std::strlen(a), 8u);
  EXPECT_STRNE(a, b);
  for (const char *p = a; *p; ++p) EXPECT_TRUE(std::isupper(*p) || std::isdigit(*p)) << a;
  EXPECT_FALSE(exists(a));
  EXPECT_FALSE(exists(std::string(a) + ".DB"));
}

TEST_F(OsLayerTest, MemoryBudgetAndRefusal) {
  SetMemoryBudget(10000);
  EXPECT_EQ(OSMEMREQ(9999), 1);
  EXPECT_EQ(OSMEMREQ(10000), 0);  // strictly more must be free
  void *p = nullptr;
  ASSERT_EQ(OSALLOC(6000, &p), 0);
  EXPECT_EQ(OSMEMREQ(5000), 0);
  void *q = &p;
  EXPECT_EQ(OSALLOC(6000, &q), 40);
  EXPECT_EQ(q, nullptr);
  OSDEALLOC(p);
  EXPECT_EQ(OSMEMREQ(9999), 1);
  EXPECT_EQ(REQMEM(9), 1);
  KL_ERROR_CODE = 0;
  EXPECT_EQ(REQMEM(10), 0);
  EXPECT_EQ(KL_ERROR_CODE, 40);
  SetMemoryBudget(kDefaultMemoryBudget);

  FaultPlatform fp;
  fp.refuseMemory();
  EXPECT_EQ(OSMEMREQ(1), 0);
  EXPECT_EQ(OSSWAPALLOC(4, 1024, &q), 40);
  EXPECT_TRUE(Raises([] { MALLOC1(16); }));
  EXPECT_EQ(KL_ERROR_CODE, 40);
  fp.refuseMemory(false);
  auto *z = static_cast<unsigned char *>(CALLOC1(300, 300));  // 90000: wider than 16 bits
  for (int i = 0; i < 90000; i += 997) EXPECT_EQ(z[i], 0);
  FREE1ANDNULL(reinterpret_cast<void **>(&z));
  EXPECT_EQ(z, nullptr);
}

void *stackProbe(void *arg) {
  auto *r = static_cast<int16_t *>(arg);
  r[0] = OSCKSTK(1000);
  r[1] = OSCKSTK(65000);  // more than the whole 64 KB stack of this thread
  return nullptr;
}

TEST_F(OsLayerTest, StackCheckMeasuresTheCallingThread) {
  EXPECT_EQ(OSCKSTK(1000), 1);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  int16_t r[2] = {-1, -1};
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, stackProbe, r), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[1], 0);
}

int16_t raisingOp(void *) {
  GETM(100);
  KLERROR(33);
}

TEST_F(OsLayerTest, SareaopRunsInItsOwnFrameAndMemoryMark) {
  int16_t depth = STACKX;
  int16_t level = ACTMEMPTR;
  EXPECT_EQ(SAREAOP([](void *) -> int16_t { return 7; }, nullptr), 7);
  KL_ERROR_CODE = 0;
  EXPECT_EQ(SAREAOP(raisingOp, nullptr), 0);
  EXPECT_EQ(KL_ERROR_CODE, 33);
  EXPECT_EQ(STACKX, depth);
  EXPECT_EQ(ACTMEMPTR, level);
  EXPECT_EQ(EXVECTOR, 0);
}

// ---- Break signals ---------------------------------------------------------------

int hupSeen;
void onHup(int) { ++hupSeen; }

TEST_F(OsLayerTest, BreakSignalsWaitForTheEndOfTheCall) {
  OSEXIT();
  struct sigaction own, before;
  std::memset(&own, 0, sizeof own);
  own.sa_handler = onHup;
  sigaction(SIGHUP, &own, &before);
  hupSeen = 0;
  OSINIT(10);

  OSSAVECBRKHANDLER();
  EXPECT_EQ(CBRKHANDLER, 1);
  raise(SIGHUP);
  raise(SIGHUP);
  EXPECT_EQ(hupSeen, 0);  // held back during the call
  OSRESTORECBRKHANDLER();
  EXPECT_EQ(hupSeen, 1);  // delivered once when it ends
  raise(SIGHUP);
  EXPECT_EQ(hupSeen, 2);  // between calls the program's handler runs at once

  OSEXIT();
  struct sigaction now;
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &onHup);  // the program's handler is back
  sigaction(SIGHUP, &before, nullptr);
  OSINIT(10);
}

TEST_F(OsLayerTest, DeferredSignalWithDefaultActionEndsTheProgramAfterTheCall) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    OSEXIT();
    signal(SIGTERM, SIG_DFL);
    OSINIT(10);
    OSSAVECBRKHANDLER();
    raise(SIGTERM);
    (void)!write(pipefd[1], "in-call-done", 12);  // still alive inside the call
    OSRESTORECBRKHANDLER();
    (void)!write(pipefd[1], "!", 1);  // never reached
    _exit(0);
  }
  close(pipefd[1]);
  char buf[32] = {};
  ssize_t got = 0, n;
  while ((n = read(pipefd[0], buf + got, sizeof buf - 1 - got)) > 0) got += n;
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_STREQ(buf, "in-call-done");
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace kl
