// kltool_test.cc - the kltool program, run as a child process: round trips
// through every format, the SQLite export against TABSHOW2, check on damaged
// and sound tables, and bad input that must leave nothing behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/engine_api.h"
#include "tests/support/test_env.h"
#include "tests/tools/run_program.h"

namespace kl::testing {
namespace {

#ifdef KLTOOL_PATH
const std::string kKltool = KLTOOL_PATH;
#else
const std::string kKltool;
#endif
const std::string kTabshow2 = std::string(TEST_BINARY_DIR) + "/tools/TABSHOW2";
const std::string kMkdemo = std::string(TEST_BINARY_DIR) + "/tools/mkdemo";

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Spit(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class KltoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kKltool.empty()) GTEST_SKIP() << "kltool is not built (its libraries are missing)";
  }
  // Runs "kltool ARGS" in the directory, standard error with standard output.
  ProgramRun Kl(const std::string &args) {
    return RunProgram("/bin/sh", {"-c", "'" + kKltool + "' " + args + " 2>&1"}, dir_.host());
  }
  std::string File(const std::string &name) const { return dir_.hostFile(name); }
  TempDir dir_;
};

// Every type with blanks and extreme values, dates of the years 1 to 99 and
// the last one, alpha text with characters of code page 437 and with the
// characters the formats must quote or escape.
const char kSchema[] = "'Id:L,Name:A255,Small:S,Cur:$,Num:N,Day:D,Tag:A3'";
const char kRows[] =
    R"({"Id":1,"Name":"a,\"b\"\nc\td\\e \u00e9\u00fc\u2591\u00a3","Small":32767,"Cur":0.01,"Num":1.7976931348623157e308,"Day":"0001-01-01","Tag":"x"})"
    "\n"
    R"({"Id":-2147483647,"Small":-32767,"Cur":-1e15,"Num":5e-324,"Day":"0099-12-31","Tag":null})"
    "\n"
    R"({"Id":2147483647,"Name":null,"Small":null,"Cur":null,"Num":null,"Day":null,"Tag":""})"
    "\n"
    R"({"Id":7,"Num":-2.5e-300,"Day":"32767-12-31","Tag":"abc","Name":"@Z@"})"
    "\n";

TEST_F(KltoolTest, EveryTypeRoundTripsThroughCsvTsvAndJsonLines) {
  std::string rows = kRows;
  rows.replace(rows.find("@Z@"), 3, std::string(255, 'Z'));  // a full alpha field
  Spit(File("rows.jsonl"), rows);
  ProgramRun r = Kl(std::string("import T --from rows.jsonl --key 1 --schema ") + kSchema);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(Kl("export T -o t.csv").status, 0);
  ASSERT_EQ(Kl("export T -f jsonl -o t.jsonl").status, 0);
  const std::string csv = Slurp(File("t.csv"));
  // The values as written: key order, blanks empty, dates through day numbers.
  EXPECT_NE(csv.find("\r\n-2147483647,,-32767,-1e+15,5e-324,0099-12-31,\r\n"), std::string::npos)
      << csv;
  EXPECT_NE(csv.find("1,\"a,\"\"b\"\"\nc\td\\e "
                     "\u00e9\u00fc\u2591\u00a3\",32767,0.01,1.7976931348623157e+308,0001-01-01,x"),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find("\r\n2147483647,,,,,,\r\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",32767-12-31,abc"), std::string::npos) << csv;
  for (const char *format : {"csv", "tsv", "jsonl"}) {
    SCOPED_TRACE(format);
    const std::string file = std::string("t.") + format;
    if (std::string(format) == "tsv") {
      ASSERT_EQ(Kl("export T -f tsv -o t.tsv").status, 0);
    }
    r = Kl(std::string("import B --replace --key 1 --from ") + file + " --schema " + kSchema);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(Kl("export B -o b.csv").status, 0);
    EXPECT_EQ(Slurp(File("b.csv")), csv);
  }
  // JSON: an array of the same objects as the JSON lines.
  ASSERT_EQ(Kl("export T -f json -o t.json").status, 0);
  std::string lines = Slurp(File("t.jsonl")), json = Slurp(File("t.json"));
  std::string joined = "[\n" + std::regex_replace(lines, std::regex("\n(?=.)"), ",\n") + "]\n";
  EXPECT_EQ(json, joined);
}

TEST_F(KltoolTest, AlphaTextGoesThroughTheCodePageNamed) {
  // Byte 0x9B is "\u00f8" in code page 850 and "\u00a2" in 437.
  Spit(File("a.csv"),
       "\xEF\xBB\xBF"
       "A\n\u00f8\n");  // with a byte-order mark
  ASSERT_EQ(Kl("import T --from a.csv --encoding IBM850").status, 0);
  EXPECT_EQ(Kl("export T -f tsv --encoding IBM850").out, "A\n\u00f8\n");
  EXPECT_EQ(Kl("export T -f tsv").out, "A\n\u00a2\n");
}

TEST_F(KltoolTest, DatesConvertThroughDayNumbersForEveryYear) {
  Spit(File("d.csv"), "D\n0099-12-31\n1999-12-31\n0001-01-01\n");
  ASSERT_EQ(Kl("import D --from d.csv --schema D:D").status, 0);
  // The engine here reads the table by a name relative to the directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.host().c_str()), 0);
  ASSERT_EQ(KLINIT(), 0);
  std::string name = "D";
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLTBLOPEN(name.data(), &t, 0, 0), 0);
  ASSERT_EQ(KLRECBUFOPEN(t, &r), 0);
  int32_t days[3] = {};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(KLRECGOTO(t, i + 1), 0);
    ASSERT_EQ(KLRECGET(t, r), 0);
    ASSERT_EQ(KLGETDATE(r, 1, &days[i]), 0);
  }
  int32_t y2k = 0;
  ASSERT_EQ(KLDATEENCODE(12, 31, 1999, &y2k), 0);
  KLEXIT();
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(days[1], y2k);
  EXPECT_EQ(days[1] - days[0], 693960);  // 1900 years, 460 of them leap years
  EXPECT_EQ(days[2], 1);
}

// TABSHOW2's columns, with runs of blanks as one blank.
std::vector<std::string> Squeezed(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = std::regex_replace(line, std::regex(" +"), " ");
    line = std::regex_replace(line, std::regex("^ | $"), "");
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

TEST_F(KltoolTest, SqliteExportQueriedWithSqlite3GivesTabshow2sRows) {
  mkdir(File("demo").c_str(), 0755);
  ASSERT_EQ(RunProgram(kMkdemo, {"demo"}, dir_.host()).status, 0);
  ASSERT_EQ(Kl("export demo/PARTS -f sqlite -o parts.db").status, 0);
  ProgramRun listing = RunProgram(kTabshow2, {"demo/PARTS"}, dir_.host());
  ASSERT_EQ(listing.status, 0);
  // TABSHOW2 writes numbers with %g, dates as "m /d /yyyy" in padded parts,
  // and blanks as their readings (-nan, -32768, 0 /0 /0).
  const std::string query =
      "SELECT PartNo, Description, printf('%g', Price), "
      "CASE WHEN Weight IS NULL THEN '-nan' ELSE printf('%g', Weight) END, ifnull(Stock, -32768), "
      "CASE WHEN Added IS NULL THEN '0 /0 /0' ELSE printf('%-2d/%-2d/%d', substr(Added, 6, 2) + 0, "
      "substr(Added, 9, 2) + 0, substr(Added, 1, 4) + 0) END FROM PARTS ORDER BY PartNo";
  ProgramRun sql = RunProgram(
      "/bin/sh", {"-c", "sqlite3 -separator ' ' parts.db \"" + query + "\""}, dir_.host());
  ASSERT_EQ(sql.status, 0) << sql.out;
  std::vector<std::string> want = Squeezed(listing.out);
  ASSERT_GT(want.size(), 3000u);
  want.erase(want.begin(), want.end() - 3000);  // the records, without the header lines
  EXPECT_EQ(Squeezed(sql.out), want);
  // The key is the primary key, the columns are typed.
  sql = RunProgram("/bin/sh", {"-c", "sqlite3 parts.db .schema"}, dir_.host());
  EXPECT_NE(sql.out.find("\"PartNo\" INTEGER"), std::string::npos) << sql.out;
  EXPECT_NE(sql.out.find("PRIMARY KEY (\"PartNo\")"), std::string::npos) << sql.out;
}

std::vector<std::string> Seeds(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// A journal of the table named (a file name such as "T.DB") with a sound
// header and no entries: "KLJRNL01", version 1, the name's length, a process
// id, a token, the name, the CRC-32 of the bytes before it.
std::string HeaderOnlyJournal(const std::string &table) {
  std::string j = "KLJRNL01";
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) j += static_cast<char>(v >> (8 * i));
  };
  put(1, 2);
  put(table.size(), 2);
  put(999999, 4);
  put(0x0123456789ABCDEFull, 8);
  j += table;
  uint32_t crc = 0xFFFFFFFFu;
  for (char ch : j) {
    crc ^= static_cast<uint8_t>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  put(~crc, 4);
  return j;
}

TEST_F(KltoolTest, CheckFindsTheDamageOfEveryFuzzSeedAndPassesTheSoundOnes) {
  const std::string corpus = std::string(TEST_SOURCE_DIR) + "/fuzz/corpus";
  int damaged = 0;
  for (const std::string &seed : Seeds(corpus)) {
    SCOPED_TRACE(seed);
    // Layout: 2 bytes of table file length, the table file, the primary index.
    const std::string in = Slurp(corpus + "/" + seed);
    ASSERT_GE(in.size(), 2u);
    const size_t n = static_cast<unsigned char>(in[0]) | static_cast<unsigned char>(in[1]) << 8;
    Spit(File("FZ.DB"), in.substr(2, n));
    std::remove(File("FZ.KL").c_str());
    if (in.size() > 2 + n) Spit(File("FZ.KL"), in.substr(2 + n));
    const std::string before = Slurp(File("FZ.DB")) + Slurp(File("FZ.KL"));
    ProgramRun r = Kl("check FZ");
    if (seed.rfind("seed_", 0) == 0) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find("FZ: sound"), std::string::npos) << r.out;
    } else {
      ++damaged;
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(
          std::regex_search(r.out, std::regex("^(table|primary index) damaged: FZ\\.(DB|KL)")))
          << r.out;
    }
    EXPECT_EQ(Slurp(File("FZ.DB")) + Slurp(File("FZ.KL")), before);  // read-only
  }
  EXPECT_GE(damaged, 5);
  EXPECT_EQ(Kl("check NOSUCH").status, 2);
  // More problems than the exported check keeps (32): every one is listed.
  // The 37 blocks of an unkeyed seed, each with its back link cleared.
  const std::string in = Slurp(corpus + "/seed_BPLAIN_400");
  const size_t n = static_cast<unsigned char>(in[0]) | static_cast<unsigned char>(in[1]) << 8;
  std::string db = in.substr(2, n);
  const size_t header = static_cast<unsigned char>(db[2]) | static_cast<unsigned char>(db[3]) << 8;
  for (size_t at = header + 2; at + 2 <= db.size(); at += 1024) db[at] = db[at + 1] = '\0';
  Spit(File("FZ.DB"), db);
  std::remove(File("FZ.KL").c_str());
  ProgramRun r = Kl("check FZ");
  EXPECT_EQ(r.status, 1);
  const std::regex link("table damaged: FZ\\.DB block [0-9]+: previous block is 0, not [0-9]+\n");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), link), std::sregex_iterator()),
      36)
      << r.out;
  EXPECT_NE(r.out.find("FZ: 36 problems found"), std::string::npos);
  // A journal beside it too (a header naming the table, no entries): its
  // line comes first, and stays when the tool checks again for the rest.
  EXPECT_EQ(r.out.find("journal"), std::string::npos) << r.out;
  Spit(File("FZ.JNL"), HeaderOnlyJournal("FZ.DB"));
  r = Kl("check FZ");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("journal left behind: FZ.JNL: a save did not finish", 0), 0) << r.out;
  EXPECT_EQ(
      std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), link), std::sregex_iterator()),
      36)
      << r.out;
  EXPECT_NE(r.out.find("FZ: 37 problems found\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("more problems"), std::string::npos) << r.out;
}

TEST_F(KltoolTest, BadInputGivesItsLineAndLeavesNothingBehind) {
  struct Case {
    const char *file, *text, *args, *message;
  } cases[] = {
      {"a.csv", "A,B\n1,2\n3\n", "", "a.csv: line 3: 1 values, the header names 2"},
      {"a.csv", "A\n1\n40000\n", "--schema A:S", "line 3: field \"A\": 40000 is out of range"},
      {"a.csv", "A\n1\n", "--schema A:Q", "bad type \"Q\""},
      {"a.csv", "ABCDEFGHIJKLMNOPQRSTUVWXYZ\n1\n", "",
       "line 1: field name \"ABCDEFGHIJKLMNOPQRSTUVWXYZ\" is longer than 25"},
      {"a.csv", "A\nok\n\xe2\x82\xac\n", "",
       "line 3: field \"A\": the character \"\xe2\x82\xac\" (U+20AC), which code page IBM437 "
       "lacks"},
      {"a.csv", "A\n1\n2\n1\n", "--key 1", "line 4: a record with this key is there already"},
      {"a.csv", "A\n\"open\n", "", "bad CSV"},
      {"a.csv", "A\nabc\n", "--schema A:A2",
       "line 2: field \"A\": \"abc\" is longer than the field's 2 characters"},
      {"a.tsv", "A\tB\nx\\q\t1\n", "", "a.tsv: line 2: a backslash"},
      {"a.jsonl", "{\"A\":1}\n{\"A\":\n", "", "a.jsonl: line 2: bad JSON"},
      {"a.jsonl", "{\"A\":1}\n{\"A\":\"x\"}\n", "--schema A:D",
       "line 2: field \"A\": \"x\" is not a date"},
      {"a.csv", "A\n1\n", "--key 1 --index B", "--index B: no such field"},
      {"a.jsonl", "{\"A\":1}\n{\"A\":2,\"B\":3}\n", "--schema A:S",
       "a.jsonl: line 2: \"B\" is no field of the table"},
      {"a.csv", "A\nx\n", "--encoding NOSUCH-PAGE",
       "iconv does not know the code page \"NOSUCH-PAGE\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Spit(File(c.file), c.text);
    ProgramRun r = Kl(std::string("import T --from ") + c.file + " " + c.args);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(Exists(File("T.DB")));
    EXPECT_FALSE(Exists(File("T.KL")));
  }
}

TEST_F(KltoolTest, AnExistingTableIsKeptUnlessAppendedToOrReplaced) {
  Spit(File("a.csv"), "Id,Name\n1,one\n2,two\n");
  ASSERT_EQ(Kl("import T --from a.csv --key 1").status, 0);
  const std::string before = Slurp(File("T.DB")) + Slurp(File("T.KL"));
  ProgramRun r = Kl("import T --from a.csv --key 1");
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("exists"), std::string::npos) << r.out;
  // An append whose rows fail (a key the table has, a bad value) changes nothing.
  Spit(File("b.csv"), "Id,Name\n3,six\n2,two\n");
  r = Kl("import T --from b.csv --append");
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("line 3: a record with this key is there already"), std::string::npos)
      << r.out;
  Spit(File("c.csv"), "Id,Name\n3,six\nx,bad\n");
  EXPECT_EQ(Kl("import T --from c.csv --append").status, 3);
  EXPECT_EQ(Slurp(File("T.DB")) + Slurp(File("T.KL")), before);
  // A good append: the rows come in key order with the others.
  Spit(File("d.csv"), "Name,Id\nnil,0\nsix,3\n");
  ASSERT_EQ(Kl("import T --from d.csv --append").status, 0);
  r = Kl("export T -f tsv");
  EXPECT_EQ(r.out, "Id\tName\n0\tnil\n1\tone\n2\ttwo\n3\tsix\n");
  r = RunProgram("/bin/sh", {"-c", "ls"}, dir_.host());
  EXPECT_EQ(r.out.find("KLT"), std::string::npos) << r.out;  // no staging table left
  // Order options: an unkeyed table has no key order; a view needs an index.
  ASSERT_EQ(Kl("import U --from a.csv").status, 0);
  EXPECT_EQ(Kl("export U --order key").status, 3);
  EXPECT_EQ(Kl("export T --order index Name").status, 3);
  ASSERT_EQ(Kl("import V --from d.csv --key 1 --index Name").status, 0);
  r = Kl("export V -f tsv --order index Name");
  EXPECT_EQ(r.out, "Name\tId\nnil\t0\nsix\t3\n");
}

TEST_F(KltoolTest, InfoShowsFieldsIndexesAndAMissingPrimaryIndex) {
  Spit(File("a.csv"), "Id,Name,Day,Price\n1,one,2020-01-02,1.5\n");
  ASSERT_EQ(Kl("import T --from a.csv --key 1 --index Name").status, 0);
  ProgramRun r = Kl("info T --json");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\"type\": \"L\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"type\": \"A3\""), std::string::npos);
  EXPECT_NE(r.out.find("\"type\": \"D\""), std::string::npos);
  EXPECT_NE(r.out.find("\"records\": 1"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\"name\": \"Name\",\\s*\"kind\": \"incremental\",\\s*\"valid\": true")))
      << r.out;
  std::remove(File("T.KL").c_str());
  r = Kl("info T");
  EXPECT_NE(r.out.find("primary index file is missing"), std::string::npos) << r.out;
}

// A killed import of a new table leaves no table, or the whole table: the
// table is made under a name of its own and moved into place when complete.
TEST_F(KltoolTest, AKilledImportOfANewTableLeavesNoTableOrAllOfIt) {
  std::string rows = "Id,Name\n";
  constexpr int kRows = 200000;
  for (int i = 1; i <= kRows; ++i) rows += std::to_string(i) + ",row " + std::to_string(i) + "\n";
  Spit(File("in.csv"), rows);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Kl("import FULL --from in.csv --key 1").status, 0);
  const auto whole = std::chrono::steady_clock::now() - start;
  for (int k = 1; k <= 8; ++k) {
    SCOPED_TRACE(k);
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.host().c_str()) != 0) _exit(127);
      execl(kKltool.c_str(), "kltool", "import", "T", "--from", "in.csv", "--key", "1",
            static_cast<char *>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(whole * k / 8);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (Exists(File("T.DB"))) {
      ProgramRun r = Kl("check T");
      EXPECT_EQ(r.status, 0) << r.out;
      r = Kl("info T --json");
      EXPECT_NE(r.out.find("\"records\": 200000"), std::string::npos) << r.out;
      RunProgram("/bin/sh", {"-c", "rm -f T.*"}, dir_.host());
    } else {
      EXPECT_FALSE(Exists(File("T.KL")));
    }
    RunProgram("/bin/sh", {"-c", "rm -f KLT*"}, dir_.host());
  }
}

// An append killed at any moment: after the next open (here kltool recover,
// which plays a journal left behind back) the table holds its old rows or
// every new one too, never some of them, and checks sound.
TEST_F(KltoolTest, AKilledAppendLeavesTheTableAsItWasOrComplete) {
  std::string base = "Id,Name\n", more = "Id,Name\n";
  constexpr int kBase = 1000, kMore = 200000;
  // Names of one width, so that the appended rows fit the inferred field.
  for (int i = 1; i <= kBase; ++i) base += std::to_string(i) + ",row\n";
  for (int i = kBase + 1; i <= kBase + kMore; ++i) more += std::to_string(i) + ",row\n";
  Spit(File("base.csv"), base);
  Spit(File("more.csv"), more);
  ASSERT_EQ(Kl("import FULL --from base.csv --key 1").status, 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Kl("import FULL --from more.csv --append").status, 0);
  const auto whole = std::chrono::steady_clock::now() - start;
  int before = 0, after = 0;
  for (int k = 1; k <= 8; ++k) {
    SCOPED_TRACE(k);
    RunProgram("/bin/sh", {"-c", "rm -f T.* KLT*"}, dir_.host());
    ASSERT_EQ(Kl("import T --from base.csv --key 1").status, 0);
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.host().c_str()) != 0) _exit(127);
      execl(kKltool.c_str(), "kltool", "import", "T", "--from", "more.csv", "--append",
            static_cast<char *>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(whole * k / 8);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ProgramRun r = Kl("recover T");
    EXPECT_EQ(r.status, 0) << r.out;
    r = Kl("check T");
    EXPECT_EQ(r.status, 0) << r.out;
    r = Kl("info T --json");
    const bool old = r.out.find("\"records\": 1000,") != std::string::npos;
    const bool all = r.out.find("\"records\": 201000") != std::string::npos;
    EXPECT_TRUE(old || all) << r.out;
    before += old;
    after += all;
  }
  RunProgram("/bin/sh", {"-c", "rm -f KLT*"}, dir_.host());
  std::printf("killed appends: %d left as they were, %d complete\n", before, after);
}

// A program that logs in to the control directory dir as user and then
// either stays (until the pipe closes) or dies without logging out.
pid_t LoggedIn(const std::string &dir, const char *user, bool stay, int *pipeOut,
               std::string table = "") {
  int ready[2], hold[2];
  if (pipe(ready) != 0 || pipe(hold) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(hold[1]);
    char c = KLNETINIT(dir.c_str(), 37, user) == 0 ? 'y' : 'n';
    TABLEHANDLE t = 0;
    // The table by its name in the current directory (the temporary
    // directory's name is longer than a table name's parts may be).
    if (c == 'y' && !table.empty() && KLTBLOPEN(table.data(), &t, 0, 0) != 0) c = 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    if (stay) (void)read(hold[0], &c, 1);
    _exit(0);  // no logout: the kernel drops the slot's lock byte
  }
  close(ready[1]);
  close(hold[0]);
  char c = 0;
  EXPECT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  close(ready[0]);
  *pipeOut = hold[1];
  return pid;
}

TEST_F(KltoolTest, SessionsListsAliveAndDeadSlotsAndReclaimFreesTheDead) {
  const std::string netDir = dir_.dos() + "\\";
  Spit(File("a.csv"), "Id\n1\n");
  ASSERT_EQ(Kl("import T --from a.csv --key 1").status, 0);
  int keep = -1, gone = -1;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.host().c_str()), 0);
  const pid_t alive = LoggedIn(netDir, "alice", true, &keep, "T");
  ASSERT_EQ(chdir(cwd), 0);
  const pid_t dead = LoggedIn(netDir, "bob", false, &gone);
  waitpid(dead, nullptr, 0);
  close(gone);
  const std::string before = Slurp(File("KALINOR.NET"));
  ProgramRun r = Kl("sessions .");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("alice +[0-9]+  alive"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("bob +[0-9]+  dead"))) << r.out;
  EXPECT_EQ(Slurp(File("KALINOR.NET")), before);  // listing changes nothing
  // The table alice has open: its lock file and her registration in it.
  r = Kl("info T");
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("lock file .*T\\.LCK\n  session [0-9]+ \\(alice\\): registration of DB")))
      << r.out;
  r = Kl("sessions . --reclaim");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("reclaimed 1 dead session"), std::string::npos) << r.out;
  r = Kl("sessions . --json");
  EXPECT_NE(r.out.find("\"alice\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"bob\""), std::string::npos) << r.out;
  // While alice has T open: refused single-user, read alongside her with
  // --netdir.
  r = Kl("export T -f tsv");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("File is locked"), std::string::npos) << r.out;
  r = Kl("export T -f tsv --netdir .");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Id\n1\n");
  EXPECT_EQ(Kl("check T --netdir .").status, 0);
  close(keep);
  waitpid(alive, nullptr, 0);
}

// A program that opens T (keyed on an L field, an A40 field next) with a
// small swap buffer and inserts records until blocks go back to the files
// early, so that T.JNL holds what they replaced; it then stays, a live
// writer, until *hold is closed, and is killed.
pid_t WriterLeavingAJournal(const std::string &dir, int *hold) {
  int ready[2], wait[2];
  if (pipe(ready) != 0 || pipe(wait) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(wait[1]);
    char c = 'n';
    std::string name = "T";
    TABLEHANDLE t = 0;
    RECORDHANDLE r = 0;
    if (chdir(dir.c_str()) == 0 && KLSETDEFAULTS(8, 0, 0, 0, 0, nullptr) == 0 && KLINIT() == 0 &&
        KLTBLOPEN(name.data(), &t, 0, 0) == 0 && KLRECBUFOPEN(t, &r) == 0) {
      struct stat st;
      for (int32_t id = 100000; id < 110000 && stat("T.JNL", &st) != 0; ++id) {
        KLRECBUFEMPTY(r);
        KLPUTLONG(r, 1, id);
        KLPUTALPHA(r, 2, ("unsaved " + std::to_string(id)).c_str());
        if (KLRECINSERT(t, r) != 0) break;
      }
      if (stat("T.JNL", &st) == 0) c = 'y';
    }
    if (write(ready[1], &c, 1) != 1) _exit(1);
    (void)read(wait[0], &c, 1);
    raise(SIGKILL);  // mid-change, nothing saved
    _exit(1);
  }
  close(ready[1]);
  close(wait[0]);
  char c = 0;
  EXPECT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y') << "no block went back early";
  close(ready[0]);
  *hold = wait[1];
  return pid;
}

// Every file of the directory with its bytes.
std::map<std::string, std::string> Files(const std::string &dir) {
  std::map<std::string, std::string> out;
  for (const std::string &name : Seeds(dir)) out[name] = Slurp(dir + "/" + name);
  return out;
}

TEST_F(KltoolTest, AJournalLeftByAKilledWriterIsShownCheckedAndRecovered) {
  std::string rows = "Id,Name\n";
  for (int i = 1; i <= 400; ++i)
    rows += std::to_string(i) + ",saved row " + std::to_string(i) + "\n";
  Spit(File("in.csv"), rows);
  ASSERT_EQ(Kl("import T --from in.csv --key 1 --schema Id:L,Name:A40 --index Name").status, 0);
  const std::string saved = Kl("export T -f tsv").out;
  ProgramRun r = Kl("recover T");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "T: no journal left behind, nothing to recover\n");
  EXPECT_NE(Kl("info T --json").out.find("\"journal\": null"), std::string::npos);

  int hold = -1;
  const pid_t writer = WriterLeavingAJournal(dir_.host(), &hold);
  ASSERT_TRUE(Exists(File("T.JNL")));
  // While its writer runs: a save under way, shown and never played back.
  r = Kl("info T");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("journal   .*T\\.JNL: its writer still runs")))
      << r.out;
  r = Kl("recover T");
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.out.find("T.JNL belongs to a program that still runs"), std::string::npos) << r.out;
  EXPECT_TRUE(Exists(File("T.JNL")));
  close(hold);
  waitpid(writer, nullptr, 0);

  // The writer is gone: the journal is a save that did not finish.
  const std::map<std::string, std::string> crashed = Files(dir_.host());
  r = Kl("info T --json");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\"live_writer\": false,\\s*\"next_open\": \"played back\",\\s*"
                        "\"table_named\": \"T.DB\",\\s*\"images\": [1-9]")))
      << r.out;
  EXPECT_NE(r.out.find("\"restores\": \"T.DB to "), std::string::npos) << r.out;
  r = Kl("info T");
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("journal   .*T\\.JNL: a save did not finish: the next open plays back "
                        "[0-9]+ block and header images \\([0-9]+ bytes\\) and restores T\\.DB to "
                        "[0-9]+ bytes")))
      << r.out;
  EXPECT_NE(r.out.find("warning: the files are not as the last completed save left them"), std::string::npos) << r.out;
  r = Kl("check T");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.rfind("journal left behind: T.JNL: a save did not finish; opening the table "
                        "plays back ",
                        0),
            0)
      << r.out;
  EXPECT_NE(r.out.find("\"kltool recover T\""), std::string::npos) << r.out;
  EXPECT_TRUE(Files(dir_.host()) == crashed) << "info or check changed a file";

  r = Kl("recover T");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("^T: played back T\\.JNL: [0-9]+ block and header images \\([0-9]+ "
                        "bytes\\); restored T\\.DB to [0-9]+ bytes.*\nT: as its last completed "
                        "save left it, 400 records\n$")))
      << r.out;
  EXPECT_FALSE(Exists(File("T.JNL")));
  r = Kl("check T");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "T: sound\n");
  EXPECT_EQ(Kl("export T -f tsv").out, saved);
  EXPECT_EQ(Kl("export T -f tsv --order index Name").out.size(), saved.size());

  // Journals the next open does not play back: another table's is left
  // alone (and refused), one with a damaged header goes.
  const std::string tableNow = Slurp(File("T.DB"));
  struct Case {
    const char *what;
    std::string journal;
    int status;
    const char *says;
    bool stays;
  } cases[] = {
      {"another table's", HeaderOnlyJournal("U.DB"), 4,
       "kltool: T: T.JNL is the journal of another table (U.DB); not played back", true},
      {"damaged header", HeaderOnlyJournal("T.DB").substr(0, 20), 0,
       "T: deleted T.JNL, the journal of a save that never wrote in place", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Spit(File("T.JNL"), c.journal);
    r = Kl("check T");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.rfind("journal left behind: T.JNL: ", 0), 0) << r.out;
    EXPECT_EQ(r.out.find("kltool recover") != std::string::npos, !c.stays) << r.out;
    r = Kl("recover T");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.rfind(c.says, 0), 0) << r.out;
    EXPECT_EQ(Exists(File("T.JNL")), c.stays);
    EXPECT_EQ(Slurp(File("T.DB")), tableNow);
    std::remove(File("T.JNL").c_str());
  }
}

}  // namespace
}  // namespace kl::testing
