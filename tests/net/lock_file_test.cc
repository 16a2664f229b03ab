// Lock files between real programs: files appearing and going with their
// bytes, the open codes of every conflict, dead owners, damaged lock files,
// waits, and write-back failures that must be reported.
#include "engine/net/lock_file.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "engine/core/errors.h"
#include "engine/net/net_session.h"
#include "engine/net/registration.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

class LockFileTest : public NetTest {
 protected:
  // Starts this process's own engine on the shared directory.
  int16_t StartHere(int16_t netType = 37) { return KLNETINIT(netDir().c_str(), netType, "me"); }
  static TABLEHANDLE OpenHere(const char *name, int16_t *code) {
    std::string n = name;
    TABLEHANDLE h = 0;
    *code = KLTBLOPEN(n.data(), &h, 0, 0);
    return h;
  }
  // A valid header for lock files of this directory (the control directory
  // as a running program records it).
  // (Call Make("PROBE") first.)
  std::string Header(uint16_t count, uint16_t total) {
    Peer p;
    EXPECT_EQ(p.start(netDir(), "probe"), 0);
    EXPECT_EQ(p.open("PROBE"), 0);
    std::string h = ReadLock("PROBE.LCK").bytes.substr(0, 94);
    EXPECT_EQ(p.call("exit").code, 0);
    h[4] = static_cast<char>(count);
    h[5] = static_cast<char>(count >> 8);
    h[6] = static_cast<char>(total);
    h[7] = static_cast<char>(total >> 8);
    return h;
  }
  static std::string Entry(uint16_t size, uint8_t type, uint16_t session, const char *user,
                           const char *ext) {
    std::string e(size, '\0');
    e[0] = static_cast<char>(size);
    e[1] = static_cast<char>(size >> 8);
    e[2] = static_cast<char>(type);
    e[3] = 0x77;
    e[4] = static_cast<char>(session);
    e[5] = static_cast<char>(session >> 8);
    std::memcpy(&e[6], user, std::strlen(user));
    if (size >= 28) std::memcpy(&e[22], ext, std::strlen(ext));
    return e;
  }
};

TEST_F(LockFileTest, LockFilesAppearFilledAndGoWithTheirLastEntry) {
  Make("T");
  Peer a, b;
  ASSERT_EQ(a.start(netDir(), "alice"), 0);
  ASSERT_EQ(b.start(netDir(), "bob"), 0);
  ASSERT_EQ(a.open("T"), 0);
  LockFile t = ReadLock("T.LCK");
  ASSERT_TRUE(t.exists);
  // The table's registration and the handle's image area.
  EXPECT_EQ(t.bytes.size(), 94u + 28u + 246u);
  EXPECT_EQ(t.version, 2);
  EXPECT_EQ(t.deleting, 0);
  EXPECT_EQ(t.count, 2);
  EXPECT_EQ(t.total, 28 + 246);
  EXPECT_EQ(Get16(t.bytes, 10), 1);  // image-area counter
  EXPECT_EQ(strcasecmp(t.netDir.c_str(), netDir().c_str()), 0);
  ASSERT_EQ(t.entries.size(), 2u);
  const LockEntry &e = t.entries[0];
  EXPECT_EQ(e.size, 28);
  EXPECT_EQ(e.type, 0);
  EXPECT_EQ(e.mask, 0x77);
  EXPECT_EQ(e.session, 1);
  EXPECT_EQ(e.user, "alice");
  EXPECT_EQ(e.ext, "DB");
  const LockEntry &area = t.entries[1];
  EXPECT_EQ(area.size, 246);
  EXPECT_EQ(area.type, 2);
  EXPECT_EQ(area.mask, 0);
  EXPECT_EQ(area.session, 1);
  EXPECT_EQ(area.areaNo, 1);
  EXPECT_EQ(area.areaRecNo, 1);  // unkeyed: the cursor before record 1, in block 1
  EXPECT_EQ(area.areaBlock, 1);
  EXPECT_EQ(area.windowStart, 1);
  LockFile d = ReadLock("KALINOR.LCK");
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0].ext, "DIR");
  EXPECT_EQ(d.entries[0].mask, 0x77);

  ASSERT_EQ(b.open("T"), 0);
  t = ReadLock("T.LCK");
  EXPECT_EQ(t.count, 4);
  EXPECT_EQ(t.entries.at(3).areaNo, 2);  // numbers go on from the file's counter
  EXPECT_EQ(ReadLock("KALINOR.LCK").count, 2);
  EXPECT_EQ(a.call("close", "", a.handle).code, 0);
  t = ReadLock("T.LCK");
  ASSERT_EQ(t.entries.size(), 2u);  // a's registration and area went together
  for (const LockEntry &x : t.entries) EXPECT_EQ(x.user, "bob");
  EXPECT_EQ(b.call("close", "", b.handle).code, 0);
  EXPECT_FALSE(ReadLock("T.LCK").exists);
  EXPECT_FALSE(ReadLock("KALINOR.LCK").exists);
  EXPECT_TRUE(FilesEndingWith(".NTM").empty());
  EXPECT_EQ(a.call("exit").code, 0);
  EXPECT_EQ(b.call("exit").code, 0);
}

TEST_F(LockFileTest, ConflictCodesByKind) {
  Make("T");
  struct Case {
    const char *holderFile;
    int holderKind;
    const char *file;
    int kind;
    int code;
  };
  const Case cases[] = {
      {"T.DB", 1, "T.DB", 1, KLERR_FILE_LOCKED},  // exclusive against exclusive
      {"T.DB", 1, "T.DB", 2, KLERR_FILE_LOCKED},  // an open against an index build
      {"T.DB", 2, "T.DB", 1, KLERR_FILE_BUSY},    // exclusive work while others read
      {"T.DB", 2, "T.DB", 2, 0},                  // two opens
      {"T.DB", 0, "T.DB", 2, KLERR_FILE_LOCKED},  // a user's exclusive lock
      {"T.DB", 5, "T.DB", 3, KLERR_FILE_BUSY},    // mask 53h refuses access bit 20h
      {"T.DB", 3, "T.DB", 4, 0},                  // mask 67h allows access bit 04h
      {"T.DB", 2, "T.X01", 1, 0},                 // family file: table mask has bit 01h
      {"T.DB", 4, "T.X01", 1, KLERR_FILE_BUSY},   // table mask without bit 01h
      {"T.X01", 2, "T.X01", 1, KLERR_FILE_BUSY},
      {"T.X01", 1, "T.X01", 2, KLERR_FILE_LOCKED},
      {"KALINOR.DIR", 1, "T.DB", 2, KLERR_SHARING_VIOLATION2},  // the directory held exclusively
      {"KALINOR.DIR", 2, "T.DB", 1, 0},
  };
  Peer a, b;
  ASSERT_EQ(a.start(netDir(), "alice"), 0);
  ASSERT_EQ(b.start(netDir(), "bob"), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.holderFile) + " kind " + std::to_string(c.holderKind) + ", " +
                 c.file + " kind " + std::to_string(c.kind));
    ASSERT_EQ(a.call("regf", c.holderFile, c.holderKind).code, 0);
    PeerReply r = b.call("regf", c.file, c.kind);
    EXPECT_EQ(r.code, c.code);
    if (r.code == 0) {
      EXPECT_EQ(b.call("deregf", c.file, c.kind).code, 0);
    } else {
      EXPECT_STREQ(r.text, "alice");  // who stands in the way
      EXPECT_EQ(r.b, 1);
    }
    EXPECT_EQ(a.call("deregf", c.holderFile, c.holderKind).code, 0);
    EXPECT_FALSE(ReadLock("T.LCK").exists);
  }
  // Through the API: an open of a table another program builds an index on.
  ASSERT_EQ(a.call("regf", "T.DB", 1).code, 0);
  EXPECT_EQ(b.open("T"), KLERR_FILE_LOCKED);
  EXPECT_EQ(b.handle, 0);
  EXPECT_EQ(ReadLock("T.LCK").count, 1);  // the refused open left nothing
  EXPECT_EQ(ReadLock("KALINOR.LCK").count, 1);
  EXPECT_EQ(a.call("exit").code, 0);  // drops every registration
  EXPECT_FALSE(ReadLock("T.LCK").exists);
  EXPECT_EQ(b.open("T"), 0);
  EXPECT_EQ(b.call("exit").code, 0);
  EXPECT_FALSE(ReadLock("KALINOR.LCK").exists);
}

TEST_F(LockFileTest, MasksFollowTheKindsHeld) {
  Make("T");
  ASSERT_EQ(StartHere(), 0);
  auto reg = [](int16_t k) { return EngineDo([k] { EXPECT_EQ(REGF("T.DB", k), 1); }); };
  auto dereg = [](int16_t k) { return EngineDo([k] { DEREGF("T.DB", k); }); };
  ASSERT_EQ(reg(1), 0);
  ASSERT_EQ(reg(2), 0);
  EXPECT_EQ(REGMASK("T.DB"), 0);
  EXPECT_EQ(ReadLock("T.LCK").entries.at(0).mask, 0);
  ASSERT_EQ(dereg(1), 0);
  EXPECT_EQ(REGMASK("T.DB"), 0x77);
  EXPECT_EQ(ReadLock("T.LCK").entries.at(0).mask, 0x77);
  // 251 registrations of one kind are counted, the 252nd is an internal error.
  for (int i = 1; i < 251; ++i) ASSERT_EQ(reg(2), 0);
  EXPECT_EQ(REGCOUNT("T.DB", 2), 251);
  EXPECT_EQ(EngineDo([] { REGF("T.DB", 2); }), kIntRegistrationCount);
}

TEST_F(LockFileTest, PrivateSharedAndMissingDirectoriesWithoutANetwork) {
  Make("T");
  {
    // A local directory is private: no lock file, a private registration.
    ASSERT_EQ(StartHere(1), 0);
    int16_t code = 0;
    TABLEHANDLE h = OpenHere("T", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(REGMASK("T.DB"), REG_PRIVATE);
    EXPECT_TRUE(FilesEndingWith(".LCK").empty());
    // A mistyped directory is judged by the nearest one that exists: not
    // found, not shared.
    OpenHere("nodir\\T", &code);
    EXPECT_EQ(code, KLERR_TABLE_NOT_FOUND);
    EXPECT_EQ(KLTBLCLOSE(h), 0);
    EXPECT_EQ(KLEXIT(), 0);
  }
  {
    // The same directory on a network file system, with net type 1: 14.
    FaultPlatform fp;
    fp.setNetworkPath(1);
    ASSERT_EQ(StartHere(1), 0);
    int16_t code = 0;
    OpenHere("T", &code);
    EXPECT_EQ(code, KLERR_SINGLE_USER_SHARED_DIR);
    EXPECT_EQ(REGCOUNT("T.DB", -1), 0);
    EXPECT_TRUE(FilesEndingWith(".LCK").empty());
    EXPECT_EQ(KLEXIT(), 0);
  }
}

TEST_F(LockFileTest, EntriesOfDeadSessionsGo) {
  Make("T");
  Peer a, b, c, d;
  // A program killed with the table open leaves its entries; the next program
  // drops them at its first write-back.
  ASSERT_EQ(a.start(netDir(), "alice"), 0);
  ASSERT_EQ(a.open("T"), 0);
  a.kill();
  ASSERT_EQ(b.start(netDir(), "bob"), 0);
  ASSERT_EQ(b.open("T"), 0);
  LockFile t = ReadLock("T.LCK");
  ASSERT_EQ(t.entries.size(), 2u);  // b's registration and image area
  for (const LockEntry &x : t.entries) EXPECT_EQ(x.user, "bob");
  EXPECT_EQ(ReadLock("KALINOR.LCK").entries.size(), 1u);
  // A dead owner in the way of a request is found through the control file
  // (the snapshot of c still lists d) and its conflict is void.
  ASSERT_EQ(c.start(netDir(), "carol"), 0);
  ASSERT_EQ(d.start(netDir(), "dave"), 0);
  ASSERT_EQ(d.call("regf", "U.DB", 1).code, 0);
  d.kill();
  EXPECT_EQ(c.call("regf", "U.DB", 2).code, 0);
  t = ReadLock("U.LCK");
  ASSERT_EQ(t.entries.size(), 1u);
  EXPECT_EQ(t.entries[0].user, "carol");
  EXPECT_EQ(c.call("exit").code, 0);
  EXPECT_EQ(b.call("exit").code, 0);
  EXPECT_TRUE(FilesEndingWith(".LCK").empty());
}

TEST_F(LockFileTest, ALiveSessionMissingFromTheSnapshotIsNotPurged) {
  Make("T");
  Peer x, o, n1, n2;
  ASSERT_EQ(x.start(netDir(), "x"), 0);  // session 1, slot 0
  // The counter near its top: o gets a high session number and a snapshot
  // with a large MAXSESSION.
  std::string nf = ControlFile();
  nf[2] = 0x04;
  nf[3] = static_cast<char>(0x80);
  WriteFileBytes(dir.hostFile("KALINOR.NET"), nf);
  PeerReply ro = o.call("start", netDir(), 37, "old");
  ASSERT_EQ(ro.code, 0);
  EXPECT_EQ(ro.a, 0x8005);
  ASSERT_EQ(x.call("exit").code, 0);
  // Slot 0 taken with the counter at 8000h or more: the counter restarts.
  PeerReply r1 = n1.call("start", netDir(), 37, "n1");
  ASSERT_EQ(r1.code, 0);
  EXPECT_EQ(r1.a, 1);
  PeerReply r2 = n2.call("start", netDir(), 37, "n2");
  ASSERT_EQ(r2.code, 0);
  EXPECT_EQ(r2.a, 2);  // below o's MAXSESSION and missing from o's snapshot
  ASSERT_EQ(n2.open("T"), 0);
  // o asks for exclusive use: n2 is alive, so o is refused and n2's entry stays.
  PeerReply r = o.call("regf", "T.DB", 1);
  EXPECT_EQ(r.code, KLERR_FILE_BUSY);
  EXPECT_STREQ(r.text, "n2");
  EXPECT_EQ(ReadLock("T.LCK").count, 2);  // n2's registration and image area
  // Nor does o's write-back purge them.
  ASSERT_EQ(o.open("T"), 0);
  EXPECT_EQ(ReadLock("T.LCK").count, 4);
  for (Peer *p : {&o, &n1, &n2}) EXPECT_EQ(p->call("exit").code, 0);
  EXPECT_TRUE(FilesEndingWith(".LCK").empty());
}

TEST_F(LockFileTest, ALockFileFromAnotherControlDirectoryGives15) {
  Make("T");
  ASSERT_EQ(mkdir(dir.hostFile("CTL1").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.hostFile("CTL2").c_str(), 0700), 0);
  Peer a, b;
  ASSERT_EQ(a.start(dir.dosFile("CTL1"), "a"), 0);
  ASSERT_EQ(b.start(dir.dosFile("CTL2"), "b"), 0);
  ASSERT_EQ(a.open("T"), 0);
  const std::string before = ReadLock("T.LCK").bytes;
  PeerReply r = b.call("open", "T");
  EXPECT_EQ(r.code, KLERR_MULTIPLE_NET_FILES);
  EXPECT_EQ(strcasecmp(r.text, (dir.dosFile("CTL1") + "\\").c_str()), 0);
  EXPECT_EQ(ReadLock("T.LCK").bytes, before);
  EXPECT_EQ(a.call("exit").code, 0);
  EXPECT_EQ(b.call("exit").code, 0);
}

TEST_F(LockFileTest, DamagedLockFilesAreRefusedWith12AndLeftAlone) {
  Make("T");
  Make("PROBE");
  const std::string reg = Entry(28, 0, 77, "zed", "DB");
  struct Case {
    const char *what;
    std::string bytes;
    int code;
  };
  const std::string h1 = Header(1, 28);
  std::string unterminated = reg;
  std::memset(&unterminated[6], 'u', 16);
  const Case cases[] = {
      {"one byte", std::string(1, '\2'), KLERR_NO_DIR_ACCESS},
      {"a few bytes", std::string(50, '\2'), KLERR_NO_DIR_ACCESS},
      {"a header cut short by one byte", h1.substr(0, 93), KLERR_NO_DIR_ACCESS},
      {"entry size 0", Header(1, 28) + std::string(28, '\0'), KLERR_NO_DIR_ACCESS},
      {"count beyond the entries", Header(2, 28) + reg, KLERR_NO_DIR_ACCESS},
      {"total beyond the file", Header(1, 200) + reg, KLERR_NO_DIR_ACCESS},
      {"user name without its end", h1 + unterminated, KLERR_NO_DIR_ACCESS},
      {"a registration of 30 bytes", Header(1, 30) + Entry(30, 0, 77, "zed", "DB"),
       KLERR_NO_DIR_ACCESS},
  };
  Peer p;
  ASSERT_EQ(p.start(netDir(), "p"), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(dir.hostFile("T.LCK"), c.bytes);
    EXPECT_EQ(p.open("T"), c.code);
    EXPECT_EQ(ReadFileBytes(dir.hostFile("T.LCK")), c.bytes);
  }
  // A file flagged for deletion but still in place lost its deleter: the
  // next opener removes it and goes on with a fresh one.
  std::string flagged = Header(0, 0);
  flagged[0] = 1;
  WriteFileBytes(dir.hostFile("T.LCK"), flagged);
  // A temporary file of a creator that died goes with the next creation.
  WriteFileBytes(dir.hostFile("~00000AB.NTM"), "left over");
  EXPECT_EQ(p.open("T"), 0);
  LockFile t = ReadLock("T.LCK");
  EXPECT_EQ(t.deleting, 0);
  EXPECT_EQ(t.Count(0), 1);
  EXPECT_TRUE(FilesEndingWith(".NTM").empty());
  EXPECT_EQ(p.call("exit").code, 0);
  EXPECT_FALSE(ReadLock("T.LCK").exists);
}

TEST_F(LockFileTest, AnEmptyLockFileIsTakenAsANewOne) {
  // Lock files of 0 bytes, for the table and for the directory: their
  // creator (a program of another build, writing in place) ended before it
  // wrote the header.
  Make("T");
  WriteFileBytes(dir.hostFile("T.LCK"), "");
  WriteFileBytes(dir.hostFile("KALINOR.LCK"), "");
  Peer p, q;
  ASSERT_EQ(p.start(netDir(), "p"), 0);
  ASSERT_EQ(q.start(netDir(), "q"), 0);
  ASSERT_EQ(p.open("T"), 0);
  LockFile t = ReadLock("T.LCK");
  EXPECT_EQ(t.version, 2);
  EXPECT_EQ(t.Count(0), 1);
  EXPECT_EQ(ReadLock("KALINOR.LCK").Count(0), 1);
  ASSERT_EQ(q.open("T"), 0);  // the second program finds a sound file
  EXPECT_EQ(ReadLock("T.LCK").Count(0), 2);
  EXPECT_EQ(p.call("exit").code, 0);
  EXPECT_EQ(q.call("exit").code, 0);
  EXPECT_FALSE(ReadLock("T.LCK").exists);
  EXPECT_FALSE(ReadLock("KALINOR.LCK").exists);
}

TEST_F(LockFileTest, AFailedWriteBackIsReportedAndChangesNoByte) {
  Make("T");
  Peer other;
  ASSERT_EQ(other.start(netDir(), "other"), 0);
  ASSERT_EQ(other.open("T"), 0);  // the lock files exist with an entry each
  const std::string lckBefore = ReadLock("T.LCK").bytes;
  const std::string dirBefore = ReadLock("KALINOR.LCK").bytes;
  FaultPlatform fp;
  fp.virtualDelays();
  ASSERT_EQ(StartHere(), 0);
  // A full disk: the space for the rewrite cannot be reserved.
  fp.failAlways(FaultPlatform::Op::Truncate, ENOSPC);
  int16_t code = 0;
  EXPECT_EQ(OpenHere("T", &code), 0);
  EXPECT_EQ(code, KLERR_NO_DIR_ACCESS);
  EXPECT_EQ(REGCOUNT("T.DB", -1), 0);
  EXPECT_EQ(ReadLock("T.LCK").bytes, lckBefore);
  EXPECT_EQ(ReadLock("KALINOR.LCK").bytes, dirBefore);
  fp.reset();
  TABLEHANDLE h = OpenHere("T", &code);
  ASSERT_EQ(code, 0);
  const std::string lckOpen = ReadLock("T.LCK").bytes;
  fp.failAlways(FaultPlatform::Op::Truncate, ENOSPC);
  EXPECT_EQ(KLTBLCLOSE(h), KLERR_NO_DIR_ACCESS);
  EXPECT_EQ(ReadLock("T.LCK").bytes, lckOpen);
  fp.reset();
  EXPECT_EQ(KLEXIT(), 0);
  // Our entry stayed behind in the file; the next program to write the file
  // drops it (our session ended).
  EXPECT_EQ(other.call("close", "", other.handle).code, 0);
  EXPECT_EQ(other.call("exit").code, 0);
  EXPECT_TRUE(FilesEndingWith(".LCK").empty());
}

TEST_F(LockFileTest, ContentionWaitsWithTheScheduleAndGivesUpAtTheLimit) {
  Make("T");
  Make("U");
  Peer holder;
  ASSERT_EQ(holder.start(netDir(), "holder"), 0);
  ASSERT_EQ(holder.open("U"), 0);  // KALINOR.LCK exists
  // The directory lock file held deny-all for a while: more than five refused
  // attempts, all of them contention, none counted as missing rights.
  ASSERT_EQ(holder.call("hold", dir.hostFile("KALINOR.LCK"), 300).code, 0);
  FaultPlatform fp;
  fp.virtualDelays();
  ASSERT_EQ(StartHere(), 0);
  int16_t code = 0;
  TABLEHANDLE h = OpenHere("T", &code);
  EXPECT_EQ(code, 0);
  const std::vector<unsigned> d = fp.delaysAsked();
  ASSERT_GE(d.size(), 6u);
  for (size_t i = 0; i < d.size(); ++i) {
    const unsigned base = std::min<unsigned>(300 * (i + 1), 2000);
    EXPECT_GE(d[i], base);
    EXPECT_LE(d[i], base + 30);  // the jitter
  }
  EXPECT_EQ(KLTBLCLOSE(h), 0);
  EXPECT_EQ(KLEXIT(), 0);

  // Held for good: the wait ends with 12 once the limit is reached.
  setenv("KALINOR_NET_WAIT_MS", "5000", 1);
  ASSERT_EQ(holder.call("hold", dir.hostFile("KALINOR.LCK"), 0).code, 0);
  ASSERT_EQ(StartHere(), 0);
  unsetenv("KALINOR_NET_WAIT_MS");
  const size_t before = fp.delaysAsked().size();
  OpenHere("T", &code);
  EXPECT_EQ(code, KLERR_NO_DIR_ACCESS);
  unsigned waited = 0;
  for (size_t i = before; i < fp.delaysAsked().size(); ++i) waited += fp.delaysAsked()[i];
  EXPECT_GE(waited, 5000u);
  EXPECT_LT(waited, 5000u + 2100u);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(holder.call("unhold").code, 0);
  NETWAITLIMIT = 600000;
  EXPECT_EQ(holder.call("exit").code, 0);
}

}  // namespace
}  // namespace kl::testing

namespace kl::testing {
namespace {

TEST(LockFileFormat, LongControlDirectoriesAreStoredInAFixedForm) {
  const std::string shortDir = "c:\\net\\ctl\\";
  EXPECT_EQ(LCKNETDIRFORM(shortDir.c_str()), shortDir);
  const std::string base = "c:\\" + std::string(60, 'a') + "\\";
  const std::string one = base + "one\\", two = base + "two\\";
  const std::string f1 = LCKNETDIRFORM(one.c_str()), f2 = LCKNETDIRFORM(two.c_str());
  EXPECT_EQ(f1.size(), 65u);
  EXPECT_EQ(f1.substr(0, 48), one.substr(0, 48));
  EXPECT_EQ(f1[48], '#');
  EXPECT_NE(f1, f2);  // never a prefix two directories could share
  std::string upper = one;
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(strcasecmp(LCKNETDIRFORM(upper.c_str()).c_str(), f1.c_str()), 0);
}

TEST_F(LockFileTest, ATemporaryTableRegisteredInsideATablesSequenceUsesItsOwnLockFile) {
  Make("T");
  Make("TMP1");
  Peer other;
  ASSERT_EQ(other.start(netDir(), "other"), 0);
  ASSERT_EQ(other.open("T"), 0);
  ASSERT_EQ(StartHere(), 0);
  int16_t code = 0;
  TABLEHANDLE h = OpenHere("T", &code);
  ASSERT_EQ(code, 0);
  const std::string before = ReadLock("T.LCK").bytes;
  // As an index build does: the table's lock file held through a sequence,
  // a temporary table registered exclusively and dropped again inside it.
  EXPECT_EQ(EngineDo([this] {
              BEGLOCKSEQ("build");
              FORCELOCKOPEN("T.DB");
              EXPECT_TRUE(LCKISOPEN());
              EXPECT_EQ(REGF("TMP1.DB", 1), 1);
              EXPECT_EQ(ReadLock("TMP1.LCK").entries.size(), 1u);
              EXPECT_EQ(ReadLock("TMP1.LCK").entries.at(0).mask, 0);
              DEREGF("TMP1.DB", 1);
              EXPECT_FALSE(ReadLock("TMP1.LCK").exists);
              EXPECT_EQ(ENDLOCKSEQ("build"), 0);
            }),
            0);
  EXPECT_EQ(ReadLock("T.LCK").bytes, before);
  EXPECT_EQ(REGCOUNT("T.DB", 2), 1);
  // Other programs meet the table as before.
  Peer third;
  ASSERT_EQ(third.start(netDir(), "third"), 0);
  EXPECT_EQ(third.open("T"), 0);
  EXPECT_EQ(third.call("exit").code, 0);
  EXPECT_EQ(KLTBLCLOSE(h), 0);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(other.call("exit").code, 0);
  EXPECT_TRUE(FilesEndingWith(".LCK").empty());
}

}  // namespace
}  // namespace kl::testing

namespace kl::testing {
namespace {

TEST_F(LockFileTest, RefusedOpensOfALockFileByCause) {
  Make("T");
  struct Case {
    const char *what;
    int err;
    int code;
    size_t delays;  // waits before the answer
  };
  const Case cases[] = {
      // Missing rights: the fifth refusal in the directory ends the wait.
      {"no access", EACCES, KLERR_NO_DIR_ACCESS, 4},
      // A read-only medium can hold no lock file: no access, at once, and
      // the engine goes on.
      {"read-only file system", EROFS, KLERR_NO_DIR_ACCESS, 0},
      // Errors the open does not wait for end it at once with their own code.
      {"I/O error", EIO, KLERR_HARDWARE, 0},
      {"no such device", ENXIO, KLERR_DRIVE_NOT_READY, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FaultPlatform fp;
    fp.virtualDelays();
    ASSERT_EQ(StartHere(), 0);
    // Every open from here on fails: the first is that of KALINOR.LCK.
    fp.failAlways(FaultPlatform::Op::Open, c.err);
    int16_t code = 0;
    EXPECT_EQ(OpenHere("T", &code), 0);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(fp.delaysAsked().size(), c.delays);
    fp.reset();
    EXPECT_EQ(REGCOUNT("T.DB", -1), 0);
    // A device failure stops the engine (the stop then reports 79).
    const int16_t stop = KLEXIT();
    EXPECT_TRUE(stop == 0 || (stop == KLERR_PREVIOUS_FATAL && c.code != KLERR_NO_DIR_ACCESS))
        << stop;
    ResetEngineState();
  }
  // A missing directory is "Directory not found".
  ASSERT_EQ(StartHere(), 0);
  int16_t code = 0;
  OpenHere("NODIR\\T", &code);
  EXPECT_EQ(code, KLERR_DIR_NOT_FOUND);
  EXPECT_EQ(KLEXIT(), 0);
}

}  // namespace
}  // namespace kl::testing

namespace kl::testing {
namespace {

TEST_F(LockFileTest, NetType33SharesWithoutASessionSoProgramsDoNotExcludeEachOther) {
  Make("T");
  Peer a, b;
  ASSERT_EQ(a.start("", "a", 33), 0);
  ASSERT_EQ(b.start("", "b", 33), 0);
  EXPECT_FALSE(FileExists(dir.hostFile("KALINOR.NET")));  // no login
  ASSERT_EQ(a.open("T"), 0);
  LockFile t = ReadLock("T.LCK");  // shared by force: lock files all the same
  ASSERT_EQ(t.Count(0), 1);
  EXPECT_EQ(t.entries[0].session, 0);
  EXPECT_EQ(t.netDir, "");
  // Session 0 is everybody's: even exclusive use is not refused.
  EXPECT_EQ(b.call("regf", "T.DB", 1).code, 0);
  EXPECT_EQ(a.call("exit").code, 0);
  EXPECT_EQ(b.call("exit").code, 0);
}

// A table that another program holds for exclusive work (an index build)
// cannot be read, but it exists: KLTBLEXIST answers 1 with code 0, and 0
// with code 0 for a table that is not there, and leaves no registration.
TEST_F(LockFileTest, ATableAnotherProgramHoldsExists) {
  Make("T");
  Peer a;
  ASSERT_EQ(a.start(netDir(), "alice"), 0);
  ASSERT_EQ(a.call("regf", "T.DB", 1).code, 0);
  ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "bob"), 0);
  int16_t flag = 9;
  EXPECT_EQ(KLTBLEXIST("T", &flag), 0);
  EXPECT_EQ(flag, 1);
  flag = 9;
  EXPECT_EQ(KLTBLEXIST("NONE", &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(ReadLock("T.LCK").count, 1);  // alice's alone
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(a.call("exit").code, 0);
}

}  // namespace
}  // namespace kl::testing
