// Table and file names: the name rules, splitting and joining, full paths and
// extensions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/core/os_layer.h"
#include "engine/core/platform.h"
#include "engine/storage/names.h"
#include "engine/storage/table_file.h"
#include "tests/core/os_test_env.h"

namespace kl {
namespace {

// For the tests that need real directories or a current directory; the tests that only handle
// strings use plain TEST.
class NamesTest : public ScratchDirTest {};

TEST(CheckName, Rules) {
  // 62 characters in short components: valid; 63 (still short components): invalid.
  std::string valid62;
  // Six rounds of 9 characters make 54. The tails add 8 and 9, giving 62 and 63. The longer name
  // must be built before valid62 gets its own tail. No component exceeds 8 characters, so total
  // length alone decides.
  for (int i = 0; i < 6; ++i) valid62 += "abcdefgh\\";
  std::string invalid63 = valid62 + "xxxx\\xxxx";
  valid62 += "xxxx\\xxx";
  ASSERT_EQ(valid62.size(), 62u);
  ASSERT_EQ(invalid63.size(), 63u);
  struct Case {
    std::string name;
    int16_t valid;
  } cases[] = {
      {valid62, 1},
      {invalid63, 0},
      {"abcdefgh", 1},
      {"abcdefghi", 0},          // 9 characters in a component
      {"c:\\data\\abcdefgh", 1},
      {"c:\\abcdefghi\\x", 0},
      {"data\\\\cust", 0},       // two separators in a row
      {"data//cust", 0},
      {"data/\\cust", 0},
      {"1:cust", 0},             // the drive must be a letter
      {"D:cust", 1},
      {"cu*t?", 1},              // wildcards are accepted
      {"$#&@!%()", 1},
      {"-{}'`_^~", 1},
      {"cust.db", 0},            // no dots at all
      {"my.dir\\cust", 0},
      {"cu st", 0},
      {"cust+", 0},
      {"k\xe4se", 0},            // not ASCII
      {"\\data\\cust", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CHECKNAME(c.name.c_str()), c.valid);
  }
}

TEST(ParseFileName, SplitsAndJoins) {
  // The drive keeps its colon, the directory its trailing separator and the extension its leading
  // dot. The extension starts at the first dot of the last component, so name.ext.2 splits into
  // name and .ext.2, and dots in directories are ignored.
  struct Case {
    const char *name, *drive, *dir, *file, *ext;
  } cases[] = {
      {"c:\\data\\cust.db", "c:", "\\data\\", "cust", ".db"},
      {"cust", "", "", "cust", ""},
      {"a:x", "a:", "", "x", ""},
      {"dir.x/sub/name.ext.2", "", "dir.x/sub/", "name", ".ext.2"},
      {"c:\\dir.d\\", "c:", "\\dir.d\\", "", ""},
      {"x", "", "", "x", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char d[kMaxPathLen + 1], p[kMaxPathLen + 1], f[kMaxPathLen + 1], e[kMaxPathLen + 1];
    PARSEFILENAME(c.name, d, p, f, e);
    EXPECT_STREQ(d, c.drive);
    EXPECT_STREQ(p, c.dir);
    EXPECT_STREQ(f, c.file);
    EXPECT_STREQ(e, c.ext);
    char joined[kMaxPathLen + 1];
    // The pieces keep all their punctuation, so joining them must give back the very same name.
    MAKEFILENAME(joined, d, p, f, e);
    EXPECT_STREQ(joined, c.name);
  }
}

TEST_F(NamesTest, RealNameMakesFullPaths) {
  const std::string cwd = dosDir();  // "c:\tmp\kl_os_..."
  // Relative names are put under the current directory, also when they name its drive. Slashes,
  // ".." and the case of everything but the drive letter stay as given.
  struct Case {
    std::string name, full;
  } cases[] = {
      {"cust", cwd + "\\cust"},
      {"sub\\Cust.DB", cwd + "\\sub\\Cust.DB"},
      {"C:cust", cwd + "\\cust"},
      {"\\data\\cust", "c:\\data\\cust"},        // no drive: the current one
      {"C:\\Data\\..\\cust", "c:\\Data\\..\\cust"},  // absolute: only the drive is lowered
      {"c:/data/x.db", "c:/data/x.db"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char out[kMaxPathLen + 1];
    ASSERT_EQ(REALNAME(out, c.name.c_str()), 1);
    EXPECT_EQ(std::string(out), c.full);
    // In place, too.
    char same[kMaxPathLen + 1];
    // Source and destination are the same buffer here, so the name must not be overwritten before
    // it has been used.
    std::strcpy(same, c.name.c_str());
    ASSERT_EQ(REALNAME(same, same), 1);
    EXPECT_EQ(std::string(same), c.full);
  }

  // A result beyond 255 characters is refused, never cut into another path.
  std::string longName(255 - cwd.size(), 'n');
  // The current directory, a separator and longName come to 256 characters, one too many. Dropping
  // one n makes exactly 255, which is accepted. The absolute name below meets the same limit with
  // 3 + 252.
  char out[kMaxPathLen + 1];
  EXPECT_EQ(REALNAME(out, longName.c_str()), 0);
  longName.pop_back();
  EXPECT_EQ(REALNAME(out, longName.c_str()), 1);
  EXPECT_EQ(std::strlen(out), 255u);
  std::string absolute = "c:\\" + std::string(252, 'z');
  EXPECT_EQ(REALNAME(out, absolute.c_str()), 1);
  EXPECT_EQ(REALNAME(out, (absolute + "z").c_str()), 0);

  // A relative name on a drive that is not ready raises 1; an absolute one
  // needs no probe.
  EXPECT_TRUE(Raises([&] { REALNAME(out, "q:cust"); }));
  EXPECT_EQ(KL_ERROR_CODE, 1);
  EXPECT_EQ(INT_ERROR_CODE, 0);
  // The raised error stays in the global until it is reset.
  KL_ERROR_CODE = 0;
  EXPECT_EQ(REALNAME(out, "Q:\\cust"), 1);
  EXPECT_STREQ(out, "q:\\cust");
  // With q: mapped to the scratch directory the relative name can be resolved, and it lands in the
  // root of that drive.
  MapDrive('q', dir_.c_str());
  EXPECT_EQ(REALNAME(out, "q:cust"), 1);
  EXPECT_STREQ(out, "q:\\cust");
  MapDrive('q', nullptr);
}

TEST(Extensions, OnlyTheLastComponentHasOne) {
  // The functions disagree on names with several dots: CHGEXT and GETEXTNODOT work from the first
  // dot of the last component, ZAPEXT from the last one. So x.tar.gz gives x.KL and tar.gz, but is
  // zapped to x.tar.
  struct Case {
    const char *name;
    const char *chgKL;   // CHGEXT with "KL"
    const char *zapped;  // ZAPEXT
    int16_t hadDot;
    const char *ext;     // GETEXTNODOT
  } cases[] = {
      {"c:\\data\\cust", "c:\\data\\cust.KL", "c:\\data\\cust", 0, ""},
      {"c:\\data\\cust.db", "c:\\data\\cust.KL", "c:\\data\\cust", 1, "db"},
      {"c:\\my.dir\\cust", "c:\\my.dir\\cust.KL", "c:\\my.dir\\cust", 0, ""},
      {"c:\\my.dir\\cust.db", "c:\\my.dir\\cust.KL", "c:\\my.dir\\cust", 1, "db"},
      {"a.b/c.d/e", "a.b/c.d/e.KL", "a.b/c.d/e", 0, ""},
      {"x.tar.gz", "x.KL", "x.tar", 1, "tar.gz"},
      {"c:x.y", "c:x.KL", "c:x", 1, "y"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char out[kMaxPathLen + 1];
    CHGEXT(out, c.name, "KL");
    EXPECT_STREQ(out, c.chgKL);
    char z[kMaxPathLen + 1];
    // ZAPEXT edits its argument, so it gets a writable copy. Its result tells whether there was an
    // extension to remove.
    std::strcpy(z, c.name);
    EXPECT_EQ(ZAPEXT(z), c.hadDot);
    EXPECT_STREQ(z, c.zapped);
    GETEXTNODOT(out, c.name);
    EXPECT_STREQ(out, c.ext);
  }
  char out[kMaxPathLen + 1];
  CHGEXTDB(out, "cust");
  EXPECT_STREQ(out, "cust.DB");
  CHGEXTDB(out, "cust.X03");
  EXPECT_STREQ(out, "cust.DB");
  std::strcpy(out, "cust.db");
  // CHGEXTDB, too, must work when source and destination are one buffer.
  CHGEXTDB(out, out);
  EXPECT_STREQ(out, "cust.DB");
  // A changed name that would pass 255 characters is left empty, not cut.
  std::string full(253, 'f');
  // The new name would take 253 + 4 = 257 characters.
  CHGEXT(out, (full + ".DB").c_str(), "LCK");
  EXPECT_STREQ(out, "");

  // Case is ignored, but the whole extension must match: dbx is not DB, and a dot in a directory
  // name does not count.
  EXPECT_EQ(ISEXTEQUAL("c:\\d\\CUST.db", "DB"), 1);
  EXPECT_EQ(ISEXTEQUAL("cust.x01", "X01"), 1);
  EXPECT_EQ(ISEXTEQUAL("cust.dbx", "DB"), 0);
  EXPECT_EQ(ISEXTEQUAL("my.db\\cust", "DB"), 0);
  EXPECT_EQ(ISEXTEQUAL("cust", ""), 1);
}

TEST_F(NamesTest, IsDirNameAndFindFile) {
  // The directory is created in mixed case and looked up as tables and TABLES, so these checks
  // also cover matching without regard to case.
  std::filesystem::create_directory(host("Tables"));
  put("Tables/CUST.DB", "");
  struct Case {
    const char *name;
    int16_t isDir;
    const char *after;
  } cases[] = {
      {"", 1, ""},
      {"d:", 1, "d:"},              // drive alone: no disk access
      {"q:\\nothere\\", 1, "q:\\nothere\\"},  // trailing separator: no disk access
      {"tables", 1, "tables\\"},   // existing directory: "\" appended
      {"TABLES/", 1, "TABLES/"},
      {"tables\\cust.db", 0, "tables\\cust.db"},
      {"nothere", 0, "nothere"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char buf[kMaxPathLen + 1];
    // ISDIRNAME may append a separator to the name it is given, so it needs a writable buffer with
    // room for one more character.
    std::strcpy(buf, c.name);
    EXPECT_EQ(ISDIRNAME(buf), c.isDir);
    EXPECT_STREQ(buf, c.after);
  }
  char buf[kMaxPathLen + 1];
  std::string abs = dosDir() + "\\Tables";
  std::strcpy(buf, abs.c_str());
  EXPECT_EQ(ISDIRNAME(buf), 1);
  EXPECT_EQ(std::string(buf), abs + "\\");

  // Wildcards match in the file part without regard to case. A missing directory gives 0, the same
  // as no match.
  EXPECT_EQ(FINDFILE("tables\\cust.*"), 1);
  EXPECT_EQ(FINDFILE("tables\\*.db"), 1);
  EXPECT_EQ(FINDFILE("tables\\cust.x??"), 0);
  EXPECT_EQ(FINDFILE("nodir\\*.*"), 0);
}

TEST(MkrName, LowerCaseCapitalisedWithoutExtension) {
  RD rd;
  struct Case {
    const char *file, *out;
  } cases[] = {
      {"CUSTOMER.DB", "Customer"},
      {"c:\\DATA\\Cust.Db", "C:\\data\\cust"},
      {"c:\\my.dir\\orders", "C:\\my.dir\\orders"},
      {"", ""},
  };
  // The extension goes, everything is lowered, and then only the very first character is
  // capitalised. With a full path that is the drive letter, so c:\DATA\Cust.Db becomes
  // C:\data\cust and the table name itself stays in lower case.
  for (const Case &c : cases) {
    rd.fileName = c.file;
    char out[kMaxPathLen + 1];
    MKRNAME(out, &rd);
    EXPECT_STREQ(out, c.out);
  }
}

}  // namespace
}  // namespace kl
