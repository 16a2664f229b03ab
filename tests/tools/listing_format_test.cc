// The record formatter of the listing programs, tested directly: every piece
// it writes must equal what snprintf gives for the printf format it stands
// for, in both layouts, and the engine reads behind a record must show their
// initial values when they fail.
#include "tools/listing_format.h"

#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/api/engine_api.h"
#include "tests/support/engine_env.h"
#include "tools/table_maker.h"

namespace kl::testing {
namespace {

using tools::ColumnWidth;
using tools::FieldValue;
using tools::Layout;
using tools::ListedField;
using tools::ListingWriter;
using tools::RecordFormatter;

// snprintf with a format that is not a literal, so that "%-02d" is taken
// exactly as the listing's format.
std::string Fmt(const char *format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return std::string(buf, n < 0 ? 0 : static_cast<size_t>(n));
}

double FromBits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

ListedField MakeField(const char *name, const char *type) {
  ListedField f;
  std::snprintf(f.name.data(), f.name.size(), "%s", name);
  std::snprintf(f.type.data(), f.type.size(), "%s", type);
  f.width = ColumnWidth(name, type);
  return f;
}

TEST(FormatG, EqualsPrintfG) {
  std::vector<double> v = {0.0,     -0.0,      INFINITY, -INFINITY, NAN,       -NAN,
                           DBL_MAX, -DBL_MAX,  DBL_MIN,  DBL_TRUE_MIN, 1e-5,   9.999995e-5,
                           999999.4, 999999.5, -999999.5, 1e6,     123456,    1234567,
                           9.999995, 99999.95, 0.1,      1.0 / 3,  -2.5,      1e100,
                           1.0,      10.0,     100000.0, 999999.0, 0.999999,  1.0000005};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) v.push_back(FromBits(rng()));
  // Short decimals, the fast path: up to six digits, some with more.
  for (int i = 0; i < 20000; ++i) {
    const double whole = static_cast<double>(static_cast<int64_t>(rng() % 20000001) - 10000000);
    v.push_back(whole / std::pow(10.0, static_cast<double>(rng() % 9)));
  }
  for (double d : v) {
    char buf[64];
    const size_t n = tools::FormatG(d, buf);
    ASSERT_EQ(std::string(buf, n), Fmt("%g", d)) << "bits of " << d;
  }
}

TEST(ListingWriter, PaddingEqualsPrintfWidths) {
  std::string got, want;
  {
    ListingWriter out(&got);
    // Widths 0, narrower and wider than the value, and wider than one run of
    // the writer's blanks.
    for (int width : {0, 1, 3, 7, 31, 32, 33, 70}) {
      for (bool left : {false, true}) {
        const char *s_fmt = left ? "%-*s" : "%*s";
        const char *d_fmt = left ? "%-*d" : "%*d";
        const char *g_fmt = left ? "%-*g" : "%*g";
        for (const char *s : {"", "a", "hello"}) {
          out.PutText(s, width, left);
          want += Fmt(s_fmt, width, s);
        }
        for (long d : {0L, -1L, 42L, -32768L, 2147483647L}) {
          out.PutInt(d, width, left);
          want += Fmt(d_fmt, width, static_cast<int>(d));
        }
        for (double g : {0.0, -1.5, 1e-7, 123456789.0, static_cast<double>(-NAN)}) {
          out.PutDouble(g, width, left);
          want += Fmt(g_fmt, width, g);
        }
      }
    }
  }
  EXPECT_EQ(got, want);
}

TEST(ListingWriter, HandsOnEverythingInOrderAcrossItsBuffer) {
  std::string got, want;
  {
    ListingWriter out(&got);
    for (int i = 0; i < 20000; ++i) {
      out.PutInt(i, 0, false);
      out.PutChar(',');
      want += std::to_string(i) + ",";
    }
    const std::string big(200000, 'x');  // larger than the buffer: handed on at once
    out.Put(big.data(), big.size());
    out.PutStr("end");
    want += big + "end";
    out.Flush();
    EXPECT_EQ(got, want);
    out.PutChar('!');
  }
  EXPECT_EQ(got, want + "!");  // the destructor flushes
}

TEST(ColumnWidth, ByTypeAndNameLength) {
  struct Case {
    const char *name, *type;
    int16_t width;
  } cases[] = {
      {"N", "N", 10},          {"Amount12345", "$", 11}, {"D", "D", 10},
      {"DeliveredOnDate", "D", 15}, {"S", "S", 5},   {"ShortColumn", "S", 11},
      {"A", "A3", 3},          {"Name", "A20", 20},      {"LongerName", "A8", 10},
      {"Flag", "L", 0},        {"", "", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(ColumnWidth(c.name, c.type), c.width) << c.name << " " << c.type;
}

// Both layouts for every type the listing reads, and one it does not.
TEST(RecordFormatter, LayoutsEqualThePrintfFormats) {
  const std::vector<ListedField> fields = {
      MakeField("Price", "$"),  MakeField("Weight12345", "N"), MakeField("Name", "A8"),
      MakeField("When", "D"),   MakeField("Qty", "S"),          MakeField("Flag", "L")};
  FieldValue v;
  v.number = -1234.5;
  std::snprintf(v.text, sizeof v.text, "%s", "bolt");
  v.month = 3;
  v.day = 17;
  v.year = 994;
  v.short_value = -7;

  std::string columns, lines;
  {
    ListingWriter out(&columns);
    RecordFormatter f(Layout::kColumns, &out);
    f.SetFields(fields);
    f.PutHeader();
    f.BeginRecord(5);
    for (const ListedField &field : fields) f.PutField(field, v);
    f.EndRecord();
  }
  {
    ListingWriter out(&lines);
    RecordFormatter f(Layout::kFieldLines, &out);
    f.SetFields(fields);
    f.BeginRecord(5);
    for (const ListedField &field : fields) f.PutField(field, v);
    f.EndRecord();
  }
  std::string want_columns;
  for (const ListedField &field : fields) want_columns += Fmt("%-*s  ", field.width, field.name.data());
  want_columns += "\n" + Fmt("%*g  ", 10, v.number) + Fmt("%*g  ", 11, v.number) +
                  Fmt("%-*s  ", 8, v.text) + Fmt("%-02d/%-02d/%-04d  ", v.month, v.day, v.year) +
                  Fmt("%*d  ", 5, v.short_value) + "unknown\t\n";
  EXPECT_EQ(columns, want_columns);
  const std::string want_lines =
      Fmt("%-25s: %d\n", "Record #", 5) + Fmt("%-25s: %g\n", "Price", v.number) +
      Fmt("%-25s: %g\n", "Weight12345", v.number) + Fmt("%-25s: %s\n", "Name", v.text) +
      Fmt("%-25s: %d/%d/%d\n", "When", v.month, v.day, v.year) +
      Fmt("%-25s: %d\n", "Qty", v.short_value) + "unknown\n\n";
  EXPECT_EQ(lines, want_lines);
}

// Through the engine: the fields and widths come from the table, a record is
// read field by field, and a read that fails (here: a closed record buffer)
// reports its code and shows the value the read started from. The table is
// named relative to the working directory, as the programs name it.
class RecordFormatterEngineTest : public EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(dir.host().c_str()), 0);
  }
  void TearDown() override {
    EngineEnv::TearDown();
    ASSERT_EQ(chdir(old_cwd_), 0);
  }

 private:
  char old_cwd_[4096] = "";
};

std::vector<int16_t> checked;
void Collect(int16_t code) { checked.push_back(code); }

TEST_F(RecordFormatterEngineTest, ReadsFieldsAndRecordsThroughTheApi) {
  const std::vector<Field> fields = {{"Name", TypeAlpha(6)}, {"Qty", TypeShort()},
                                     {"Price", TypeCurrency()}, {"When", TypeDate()}};
  ASSERT_EQ(MakeTable(dir.dosFile("FMTU.DB"), fields, 1,
                      {Rec({Alpha("nut", 6), Short(3), Currency(0.25), Date(12, 31, 1999)})}),
            0);
  char name[] = "FMTU";
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLTBLOPEN(name, &t, 0, 0), 0);
  ASSERT_EQ(KLRECBUFOPEN(t, &r), 0);
  ASSERT_EQ(KLRECGOTO(t, 1), 0);
  ASSERT_EQ(KLRECGET(t, r), 0);

  checked.clear();
  std::string got;
  {
    ListingWriter out(&got);
    RecordFormatter f(Layout::kColumns, &out, Collect);
    f.ReadFields(t);
    ASSERT_EQ(f.fields().size(), 4u);
    EXPECT_STREQ(f.fields()[0].type.data(), "A6");
    EXPECT_EQ(f.fields()[3].width, 10);
    f.PutHeader();
    f.PutRecord(r, 0);
    ASSERT_EQ(KLRECBUFCLOSE(r), 0);
    f.PutRecord(r, 1);
  }
  EXPECT_EQ(got,
            // Columns of 6, 5, 10 and 10, each followed by two blanks.
            "Name    Qty    Price       When        \n"
            "nut     " "    3  " "      0.25  " "12/31/1999  \n"
            "        " "    0  " "         0  " "0 /0 /0     \n");
  // 9 structure calls and 5 field reads succeed; then every read fails with
  // 104, the date's decoding of 0 with 73.
  const std::vector<int16_t> want = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     104, 104, 104, 104, 73};
  EXPECT_EQ(checked, want);
  KLTBLCLOSE(t);
}

}  // namespace
}  // namespace kl::testing
