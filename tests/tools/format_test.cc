// The listing programs format their record lines by hand. Here they list a
// table that holds a wide range of stored values, and every byte must equal
// what snprintf gives for the printf formats of the listing: NaNs of any sign
// and payload (the blank number among them), infinities, negative zero, the
// largest and smallest doubles, rounding boundaries of "%g", values wider
// than their column, short, alpha and date fields.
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
#include "tests/tools/run_program.h"
#include "tools/table_maker.h"

namespace kl::testing {
namespace {

const std::string kTabshow = std::string(TEST_BINARY_DIR) + "/tools/TABSHOW";
const std::string kTabshow2 = std::string(TEST_BINARY_DIR) + "/tools/TABSHOW2";

// snprintf with a format that is not a literal, so that "%-02d" (whose "0"
// flag printf ignores next to "-") is taken exactly as the listing's format.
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

// The stored form of any double, by its sign bit, so that every bit pattern
// (negative zero and NaNs of either sign included) reads back unchanged.
Bytes StoredDouble(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  bits = (bits >> 63) != 0 ? ~bits : bits | 0x8000000000000000ull;
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  return out;
}

std::vector<double> Doubles() {
  std::vector<double> v = {
      0.0, -0.0, INFINITY, -INFINITY, NAN, -NAN,
      FromBits(~0ull),                  // the blank number's reading
      FromBits(0x7FF0000000000001ull),  // signalling NaN
      FromBits(0xFFF4000000000123ull), DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN,
      DBL_TRUE_MIN, -DBL_TRUE_MIN, 1e-5, 0.0001, 9.999995e-5, 0.000099999949, 999999.4,
      999999.5, -999999.5, 1e6, 123456, 1234567, 9.999995, 99999.95, 0.1, 1.0 / 3, -2.5,
      1e100, -1e-100, 1e15, 1e16, 123456789012.0, 2147483648.0, -32768.0, 0.5, 5e-7,
  };
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 2000; ++i) v.push_back(FromBits(rng()));
  for (int i = 0; i < 600; ++i) {
    const double whole = static_cast<double>(static_cast<int64_t>(rng() % 40000001) - 20000000);
    v.push_back(whole / static_cast<double>(uint64_t{1} << (rng() % 24)));
  }
  // Short decimals, as tables mostly hold: the listing writes their digits
  // directly when they have at most six of them.
  for (int i = 0; i < 600; ++i) {
    const double whole = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000);
    v.push_back(whole / std::pow(10.0, static_cast<double>(rng() % 8)));
  }
  return v;
}

struct Column {
  const char *name;
  uint16_t type;
};

class ListingFormatTest : public EngineEnv {};

TEST_F(ListingFormatTest, RecordLinesEqualThePrintfFormats) {
  const uint16_t alpha3 = TypeAlpha(3), alpha12 = TypeAlpha(12);
  // Column widths in TABSHOW2: 10, 25, 11, 5, 15, 3, 12, 10.
  const std::vector<Column> columns = {
      {"N", TypeNumber()},       {"CurrencyColumnOf25Chars__", TypeCurrency()},
      {"Amount12345", TypeNumber()}, {"S", TypeShort()},
      {"ShortColumnName", TypeShort()}, {"A", alpha3},
      {"Text", alpha12},         {"D", TypeDate()},
  };
  const int widths[] = {10, 25, 11, 5, 15, 3, 12, 10};
  const std::vector<double> doubles = Doubles();
  const int16_t shorts[] = {-32768, -32767, -1, 0, 1, 9999, 10000, 32767, 12345, -12345};
  const char *texts3[] = {"", "a", "ab", "abc", "%s", "\xe9\xe8"};
  const char *texts12[] = {"", "x", "hello world!", "%d%s%n", "a  b", "\xe9t\xe9", "twelve chars"};
  int32_t lastDay = 0;
  ASSERT_EQ(KLDATEENCODE(12, 31, 32767, &lastDay), 0);
  // Day numbers: the blank date, real dates, and numbers that name no date.
  const int32_t days[] = {INT32_MIN, 1, 693596, 730179, 3652059, lastDay, 0, -5, INT32_MAX, 728000};

  std::vector<Field> fields;
  for (const Column &c : columns) fields.push_back({c.name, c.type});
  std::vector<Bytes> records;
  std::string want2, want;
  for (const Column &c : columns) want2 += Fmt("%-*s  ", widths[&c - columns.data()], c.name);
  want2 += "\n";
  for (size_t i = 0; i < doubles.size(); ++i) {
    const double d = doubles[i];
    const int16_t s = shorts[i % std::size(shorts)];
    const char *t3 = texts3[i % std::size(texts3)];
    const char *t12 = texts12[i % std::size(texts12)];
    const int32_t day = days[i % std::size(days)];
    // The blank date is stored as the blank field; other day numbers as such.
    Bytes dayBytes = day == INT32_MIN ? Blank(4) : Long(day);
    Bytes rec;
    for (const Bytes &part : {StoredDouble(d), StoredDouble(d), StoredDouble(d), Short(s), Short(s),
                              Alpha(t3, 3), Alpha(t12, 12), dayBytes})
      rec.insert(rec.end(), part.begin(), part.end());
    records.push_back(rec);

    int16_t m = 0, dd = 0, y = 0;
    KLDATEDECODE(day, &m, &dd, &y);
    want2 += Fmt("%*g  ", widths[0], d) + Fmt("%*g  ", widths[1], d) + Fmt("%*g  ", widths[2], d) +
             Fmt("%*d  ", widths[3], s) + Fmt("%*d  ", widths[4], s) +
             Fmt("%-*s  ", widths[5], t3) + Fmt("%-*s  ", widths[6], t12) +
             Fmt("%-02d/%-02d/%-04d  ", m, dd, y) + "\n";
    want += Fmt("%-25s: %d\n", "Record #", static_cast<int>(i));
    for (int k = 0; k < 3; ++k) want += Fmt("%-25s: %g\n", columns[k].name, d);
    for (int k = 3; k < 5; ++k) want += Fmt("%-25s: %d\n", columns[k].name, s);
    want += Fmt("%-25s: %s\n", columns[5].name, t3) + Fmt("%-25s: %s\n", columns[6].name, t12);
    want += Fmt("%-25s: %d/%d/%d\n", columns[7].name, m, dd, y) + "\n";
  }
  ASSERT_EQ(MakeTable(dir.dosFile("FMT.DB"), fields, 0, records), 0);

  ProgramRun run = RunProgram(kTabshow2, {"FMT"}, dir.host());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, want2);
  run = RunProgram(kTabshow, {"FMT"}, dir.host());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, want);
}

}  // namespace
}  // namespace kl::testing
