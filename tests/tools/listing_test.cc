// Runs the built listing programs on tables made for the test and compares
// what they print, byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/api/engine_api.h"
#include "engine/storage/field_types.h"
#include "tests/support/engine_env.h"
#include "tests/tools/run_program.h"
#include "tools/table_maker.h"

namespace kl::testing {
namespace {

// RunProgram changes to the test's directory before it executes this path, so a relative path
// would be looked up there instead.
const std::string kTabshow = std::string(TEST_BINARY_DIR) + "/tools/TABSHOW";
const std::string kTabshow2 = std::string(TEST_BINARY_DIR) + "/tools/TABSHOW2";

// The text must match the program's own introduction byte for byte, so a change there has to be
// made here too. It differs from kIntro in one word: TABSHOW2 announces "each record" per line,
// TABSHOW "each field".
const char kIntro2[] =
    "\nThis is a program that reads from a Kalinor table,\n"
    "and prints the data to the screen, each record on a \n"
    "separate line.\n\n";
const char kIntro[] =
    "\nThis is a program that reads from a Kalinor table,\n"
    "and prints the data to the screen, each field on a \n"
    "separate line.\n\n";

// One line of TABSHOW: the name left-justified in 25 characters, then the value.
std::string Line(const std::string &name, const std::string &value) {
  // The size is compared first because 25 - name.size() is unsigned and would wrap for a longer
  // name. "Qty" gets 22 blanks.
  return name + std::string(name.size() < 25 ? 25 - name.size() : 0, ' ') + ": " + value + "\n";
}

class ListingTest : public EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    // Every field type the programs read. Count is a long (type string "N",
    // read as a double); DeliveredOnDate's name is wider than its dates.
    const std::vector<Field> fields = {
        {"Name", TypeAlpha(8)},        {"Qty", TypeShort()},   {"Price", TypeCurrency()},
        {"Weight", TypeNumber()},      {"Count", TypeLong()},  {"When", TypeDate()},
        {"DeliveredOnDate", TypeDate()}};
    // The second record holds blank values for Name, Qty and Price. They list as an empty string,
    // -32768 and -nan, as kAllRows expects. The third record has a name that fills all 8
    // characters, so it is listed without padding.
    const std::vector<Bytes> records = {
        Rec({Alpha("bolt", 8), Short(12), Currency(2.5), Number(-0.125), Long(123456789),
             Date(3, 7, 1994), Date(12, 25, 2001)}),
        Rec({Blank(8), Blank(2), Blank(8), Number(1e6), Long(-42), Date(10, 1, 2020),
             Date(1, 1, 1)}),
        Rec({Alpha("abcdefgh", 8), Short(-5), Currency(1234.56), Number(3.14159265), Long(0),
             Date(2, 29, 2000), Date(11, 30, 1999)}),
    };
    ASSERT_EQ(MakeTable(dir.dosFile("ALL.DB"), fields, 0, records), 0);
    ASSERT_EQ(MakeTable(dir.dosFile("EMPTY.DB"), fields, 1, {}), 0);
  }
  ProgramRun Run(const std::string &prog, const std::vector<std::string> &args,
                 const std::string &input = "") {
    // The programs run inside the test's directory, so the tests can name a table without a path,
    // as in "ALL".
    return RunProgram(prog, args, dir.host(), input);
  }
};

// Each name is padded to its column width and followed by two blanks. "Name" is padded to 8 for
// the alpha length, "Price" to 10, and "DeliveredOnDate" keeps its own 15.
const char kAllHeader[] =
    "Name      Qty    Price       Weight      Count       When        DeliveredOnDate  \n";
// A date takes 2+1+2+1+4 = 10 characters whatever its column width, so the rows end 5 characters
// short of the header under "DeliveredOnDate". Count 123456789 is cut to six significant digits
// and becomes 1.23457e+08.
const char kAllRows[] =
    "bolt         12         2.5      -0.125  1.23457e+08  3 /7 /1994  12/25/2001  \n"
    "          -32768        -nan       1e+06         -42  10/1 /2020  1 /1 /1     \n"
    "abcdefgh     -5     1234.56     3.14159           0  2 /29/2000  11/30/1999  \n";

TEST_F(ListingTest, Tabshow2ListsEveryTypeInColumns) {
  const ProgramRun run = Run(kTabshow2, {"ALL"});
  EXPECT_EQ(run.status, 0);
  // Standard output is a pipe here, so the program writes no screen-clearing sequence, and the
  // listing can be compared from its first byte.
  EXPECT_EQ(run.out, std::string(kAllHeader) + kAllRows);
}

TEST_F(ListingTest, TabshowListsOneFieldPerLineFromRecordZero) {
  const ProgramRun run = Run(kTabshow, {"ALL"});
  EXPECT_EQ(run.status, 0);
  const std::string want =
      Line("Record #", "0") + Line("Name", "bolt") + Line("Qty", "12") + Line("Price", "2.5") +
      Line("Weight", "-0.125") + Line("Count", "1.23457e+08") + Line("When", "3/7/1994") +
      Line("DeliveredOnDate", "12/25/2001") + "\n" +
      Line("Record #", "1") + Line("Name", "") + Line("Qty", "-32768") + Line("Price", "-nan") +
      Line("Weight", "1e+06") + Line("Count", "-42") + Line("When", "10/1/2020") +
      Line("DeliveredOnDate", "1/1/1") + "\n" +
      Line("Record #", "2") + Line("Name", "abcdefgh") + Line("Qty", "-5") +
      Line("Price", "1234.56") + Line("Weight", "3.14159") + Line("Count", "0") +
      Line("When", "2/29/2000") + Line("DeliveredOnDate", "11/30/1999") + "\n";
  EXPECT_EQ(run.out, want);
}

TEST_F(ListingTest, EmptyTable) {
  ProgramRun run = Run(kTabshow2, {"EMPTY"});
  EXPECT_EQ(run.status, 0);
  // TABSHOW2 writes its header before it looks at the records, so an empty table still gives one
  // line. TABSHOW takes its names from the record lines and prints nothing at all.
  EXPECT_EQ(run.out, kAllHeader);
  run = Run(kTabshow, {"EMPTY"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
}

// The last two prompt cases fail in different places. A name of 41 characters is refused by
// TableName before the engine is asked. With no input the scan fails, and an empty name goes on to
// KLTBLOPEN. The message has the same form in both.
TEST_F(ListingTest, TablesThatCannotBeOpened) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out2;  // after the introduction, when there is one
  } cases[] = {
      {{"NOSUCH"}, "", "Cannot open table NOSUCH\n"},
      {{"nosuch.db", "ALL"}, "", "Cannot open table nosuch\n"},  // shown as the engine cut it
      {{}, "NOSUCH\n", "Enter table name: Cannot open table NOSUCH\n"},
      {{}, std::string(41, 'A') + "\n",
       "Enter table name: Cannot open table " + std::string(41, 'A') + "\n"},
      {{}, "", "Enter table name: Cannot open table \n"},  // nothing typed
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "prompt: " + c.input : c.args[0]);
    const ProgramRun run2 = Run(kTabshow2, c.args, c.input);
    const ProgramRun run = Run(kTabshow, c.args, c.input);
    EXPECT_EQ(run2.status, 1);
    EXPECT_EQ(run.status, 1);
    // The introduction appears only when the program has to ask for a name, and it is the only
    // part in which the two programs' output differs here.
    const std::string intro2 = c.args.empty() ? kIntro2 : "";
    const std::string intro = c.args.empty() ? kIntro : "";
    EXPECT_EQ(run2.out, intro2 + c.out2);
    EXPECT_EQ(run.out, intro + c.out2);
  }
}

TEST_F(ListingTest, PromptReadsOneWord) {
  // The first word is the name; an extension is cut by the engine.
  ProgramRun run = Run(kTabshow2, {}, "  all.db  more words\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string(kIntro2) + "Enter table name: " + kAllHeader + kAllRows);
  // 40 characters is the longest name the prompt takes.
  const std::string sub = "ABCDEFGH/ABCDEFGH/ABCDEFGH/ABCDEFGH";
  // The path has four directories of 8 characters and three slashes, 35 in all, and "/ALLX" brings
  // it to the limit of 40. The directories must exist before MakeTable writes into the last one.
  std::filesystem::create_directories(dir.hostFile(sub));
  ASSERT_EQ(MakeTable(dir.dosFile(sub + "/ALLX.DB"), {{"N", TypeShort()}}, 0, {Short(7)}), 0);
  const std::string forty = sub + "/ALLX";
  ASSERT_EQ(forty.size(), 40u);
  run = Run(kTabshow, {}, forty + "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string(kIntro) + "Enter table name: " + Line("Record #", "0") +
                         Line("N", "7") + "\n");
}

TEST_F(ListingTest, UnknownTypeWideTablesAndLongTables) {
  // A field type without reader (type string "L"), and more than 255 fields.
  std::vector<Field> wide = {{"Flag", MKTYPE(9, 1)}};
  // A record is the bytes of its fields in field order, so the one byte for Flag comes first and
  // each Short is appended in the same loop that adds its field.
  Bytes rec = Blank(1);
  for (int i = 1; i <= 260; ++i) {
    wide.push_back({"F" + std::to_string(i), TypeShort()});
    const Bytes v = Short(static_cast<int16_t>(i));
    rec.insert(rec.end(), v.begin(), v.end());
  }
  ASSERT_EQ(MakeTable(dir.dosFile("WIDE.DB"), wide, 0, {rec}), 0);
  std::string header = "Flag  ";
  // A type without a reader has width 0, so the header shows "Flag" unpadded plus two blanks,
  // while its value ends in a tab and gets no blanks.
  std::string row = "unknown\t";
  for (int i = 1; i <= 260; ++i) {
    const std::string name = "F" + std::to_string(i);
    const std::string value = std::to_string(i);
    // Names are padded on the right and values on the left, both to 5, the least width of a short
    // column. "F260" has 4 characters, so no name widens its column.
    header += name + std::string(5 - name.size(), ' ') + "  ";
    row += std::string(5 - value.size(), ' ') + value + "  ";
  }
  ProgramRun run = Run(kTabshow2, {"WIDE"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, header + "\n" + row + "\n");
  run = Run(kTabshow, {"WIDE"});
  EXPECT_EQ(run.status, 0);
  const std::string start = Line("Record #", "0") + "unknown\n" + Line("F1", "1");
  EXPECT_EQ(run.out.substr(0, start.size()), start);
  // The extra newline is the empty line that ends a record, so this also shows that F260 is the
  // last field written.
  EXPECT_NE(run.out.find(Line("F260", "260") + "\n"), std::string::npos);

  // More records than a 16-bit counter reaches are all listed.
  std::vector<Bytes> many;
  for (int i = 1; i <= 33000; ++i) many.push_back(Rec({Long(i)}));
  ASSERT_EQ(MakeTable(dir.dosFile("LONG.DB"), {{"N", TypeLong()}}, 0, many), 0);
  run = Run(kTabshow2, {"LONG"});
  EXPECT_EQ(run.status, 0);
  // The rows on both sides of 32767 must follow each other, which a wrapped 16-bit counter would
  // not give. Each row is 10 characters of value, two blanks and a newline, hence the 13 in the
  // next check.
  const std::string tail = "     32767  \n     32768  \n";
  EXPECT_NE(run.out.find(tail), std::string::npos);
  EXPECT_EQ(run.out.substr(run.out.size() - 13), "     33000  \n");
  size_t lines = 0;
  for (char ch : run.out) lines += ch == '\n';
  // One header and 33000 rows. At 13 bytes a line the output is 429013 bytes, so it also passes
  // through several flushes of the writer's 64 KiB buffer.
  EXPECT_EQ(lines, 33001u);
}

// A table that may only be read (no write permission, or a read-only
// medium) lists as any other, and its file stays as it was. As a user the
// file and its directory lose their write permission; as root, whom
// permissions do not stop, the table lies on a read-only mount instead.
TEST_F(ListingTest, ReadOnlyTableIsListed) {
  const std::string want2 = Run(kTabshow2, {"ALL"}).out;
  const std::string want = Run(kTabshow, {"ALL"}).out;
  const std::string bytes = ReadFileBytes(dir.hostFile("ALL.DB"));
  auto listBoth = [&](const std::string &table, const std::string &hostFile) {
    for (const auto &[prog, out] : {std::pair{kTabshow2, want2}, std::pair{kTabshow, want}}) {
      const ProgramRun run = Run(prog, {table});
      EXPECT_EQ(run.status, 0) << prog;
      EXPECT_EQ(run.out, out) << prog;
    }
    EXPECT_EQ(ReadFileBytes(hostFile), bytes);
  };
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir.hostFile("ALL.DB").c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.host().c_str(), 0555), 0);
    listBoth("ALL", dir.hostFile("ALL.DB"));
    chmod(dir.host().c_str(), 0755);
    chmod(dir.hostFile("ALL.DB").c_str(), 0644);
    return;
  }
  ReadOnlyMount ro("/tmp");  // /tmp of its own namespace: a path of short names
  if (!ro.ok()) GTEST_SKIP() << ro.why();
  WriteFileBytes(ro.path() + "/ALL.DB", bytes);
  if (!ro.Seal()) GTEST_SKIP() << ro.why();
  listBoth(HostToDos(ro.path()) + "\\ALL", ro.path() + "/ALL.DB");
}

}  // namespace
}  // namespace kl::testing
