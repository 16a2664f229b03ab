// Field values and dates: the conversion tables, and the exported field
// functions on a real table.
#include "engine/api/fields.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/api/engine_api.h"
#include "engine/core/errors.h"
#include "engine/storage/field_types.h"
#include "tests/api/api_env.h"

namespace kl::testing {
namespace {

// ---- Conversions on plain bytes --------------------------------------------------

struct Stored {
  // The type code without the width. The decoder takes the two separately, while the encoder wants
  // them packed by MKTYPE.
  uint8_t type;
  // The field as it lies in a record; its size is passed on as the field's width, so it must match
  // the type.
  Bytes bytes;
};

Stored StoredShort(int16_t v) { return {kTypeShort, Short(v)}; }
Stored StoredLong(int32_t v) { return {kTypeLong, Long(v)}; }
Stored StoredNumber(double v) { return {kTypeNumber, Number(v)}; }
Stored StoredCurrency(double v) { return {kTypeCurrency, Currency(v)}; }
// A date is stored like a long, as a day number, and only the type code tells the two apart.
Stored StoredDate(int32_t n) { return {kTypeDate, Long(n)}; }
Stored StoredAlpha(const std::string &s, uint8_t w) { return {kTypeAlpha, Alpha(s, w)}; }

// Decodes as kind; returns the code (0 = success) and the result as a double
// (or the alpha text), starting from a sentinel so that "left unchanged" shows.
struct Decoded {
  int16_t code;
  // The short, long or double result widened to double, which holds all of them exactly. For an
  // alpha decode it stays at -777, because the call writes to the text buffer instead.
  double number;
  std::string text;
};

// Keeps one output variable for each width of result and lets kind choose which address the
// decoder gets. Long and date share the 32-bit one, as does a kind not named in the choice. Both
// the return value and the global error code are looked at, since the decoder reports through the
// two together.
Decoded Decode(const Stored &s, int16_t kind) {
  // The code is a global that keeps its last value, so without this a failure in an earlier case
  // would be taken for one in this case.
  KL_ERROR_CODE = 0;
  Decoded d{0, -777.0, "unchanged"};
  int16_t sh = -777;
  int32_t lo = -777;
  double db = -777.0;
  // The longest case below decodes 255 characters, so this must hold those and a terminator.
  char alpha[kAlphaBufSize] = "unchanged";
  void *out = kind == kValueShort    ? static_cast<void *>(&sh)
              : kind == kValueDouble ? static_cast<void *>(&db)
              : kind == kValueAlpha  ? static_cast<void *>(alpha)
                                  : static_cast<void *>(&lo);
  const int16_t ok =
      DECODEVALFORFIELD(out, kind, s.bytes.data(), s.type, static_cast<uint16_t>(s.bytes.size()));
  d.code = ok ? 0 : KL_ERROR_CODE;
  // The two reports must agree: a nonzero return with no code set, or 0 with a code.
  EXPECT_EQ(ok != 0, KL_ERROR_CODE == 0);
  d.number = kind == kValueShort ? sh : kind == kValueDouble ? db : lo;
  d.text = alpha;
  return d;
}

// The limits are not the same for all sources. A number field holding -32768.0 is refused as a
// short, and -2147483648.0 as a long, although the C types could hold them: those are the values a
// blank reads as. A long field holding -32768 does pass as a short, so there the result looks the
// same as a blank.
TEST(FieldDecode, TableCells) {
  struct Case {
    const char *what;
    Stored stored;
    int16_t kind;
    int16_t code;
    double want;  // for numeric kinds; -777 means "left unchanged"
  } cases[] = {
      {"number 3.0 as short", StoredNumber(3.0), kValueShort, 0, 3},
      {"number 3.5 as short", StoredNumber(3.5), kValueShort, 31, -777},
      {"number 40000 as short", StoredNumber(40000.0), kValueShort, 31, -777},
      {"number 40000 as long", StoredNumber(40000.0), kValueLong, 0, 40000},
      {"number -32767 as short", StoredNumber(-32767.0), kValueShort, 0, -32767},
      {"number -32768 as short", StoredNumber(-32768.0), kValueShort, 31, -777},
      {"number -0.0 as short", StoredNumber(-0.0), kValueShort, 0, 0},
      {"number 3.5 as long", StoredNumber(3.5), kValueLong, 31, -777},
      {"number -2147483648 as long", StoredNumber(-2147483648.0), kValueLong, 31, -777},
      {"currency 2.5 as double", StoredCurrency(2.5), kValueDouble, 0, 2.5},
      {"currency 12 as short", StoredCurrency(12.0), kValueShort, 0, 12},
      {"short -5 as long", StoredShort(-5), kValueLong, 0, -5},
      {"short 7 as double", StoredShort(7), kValueDouble, 0, 7},
      {"short as date", StoredShort(7), kValueDate, 30, -777},
      {"long 32767 as short", StoredLong(32767), kValueShort, 0, 32767},
      {"long -32768 as short", StoredLong(-32768), kValueShort, 0, -32768},
      {"long 32768 as short", StoredLong(32768), kValueShort, 31, -777},
      {"long 123456789 as double", StoredLong(123456789), kValueDouble, 0, 123456789},
      {"date as date", StoredDate(693596), kValueDate, 0, 693596},
      {"date as long", StoredDate(693596), kValueLong, 30, -777},
      {"alpha as short", StoredAlpha("12", 4), kValueShort, 30, -777},
      {"number as alpha", StoredNumber(1.0), kValueAlpha, 30, -777},
      {"type 7 as alpha", {7, Bytes{'a', 'b'}}, kValueAlpha, 30, -777},
      {"type 10 as double", {10, Bytes(8, 0x80)}, kValueDouble, 30, -777},
      // Blank fields read as their kind's blank, whatever the field's type.
      {"blank number as short", {kTypeNumber, Bytes(8, 0)}, kValueShort, 0, -32768},
      {"blank number as long", {kTypeNumber, Bytes(8, 0)}, kValueLong, 0, INT32_MIN},
      {"blank date as date", {kTypeDate, Bytes(4, 0)}, kValueDate, 0, INT32_MIN},
      {"blank short as long", {kTypeShort, Bytes(2, 0)}, kValueLong, 0, INT32_MIN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded d = Decode(c.stored, c.kind);
    EXPECT_EQ(d.code, c.code);
    // The alpha rows expect a refusal and have no numeric result to compare.
    if (c.kind != kValueAlpha) {
      EXPECT_EQ(d.number, c.want);
    }
  }
}

TEST(FieldDecode, BlankDoubleAndAlphaReadings) {
  const Decoded d = Decode({kTypeNumber, Bytes(8, 0)}, kValueDouble);
  ASSERT_EQ(d.code, 0);
  uint8_t raw[8];
  // The bytes are compared because a NaN is unequal even to itself, and isnan alone would accept
  // other NaN patterns than the one that stands for blank.
  std::memcpy(raw, &d.number, 8);
  EXPECT_TRUE(NILLP(raw, 8)) << "the all-0xFF NaN";
  EXPECT_TRUE(std::isnan(d.number));

  EXPECT_EQ(Decode({kTypeAlpha, Bytes(5, 0)}, kValueAlpha).text, "");
  EXPECT_EQ(Decode(StoredAlpha("abc", 5), kValueAlpha).text, "abc");
  EXPECT_EQ(Decode(StoredAlpha("abcde", 5), kValueAlpha).text,
            "abcde");  // fills the width, no zero stored
  // 255 is the largest width a uint8_t can carry; at that width the field has no room for a stored
  // zero, so the decoder must stop by the width.
  const std::string longest(255, 'z');
  EXPECT_EQ(Decode(StoredAlpha(longest, 255), kValueAlpha).text, longest);
}

TEST(FieldEncode, AlphaDropsTrailingBlanks) {
  struct Case {
    const char *in;
    uint8_t width;
    Bytes want;
  } cases[] = {
      {"AB", 5, {'A', 'B', 0, 0, 0}},
      {"AB  ", 5, {'A', 'B', 0, 0, 0}},
      {"A B ", 5, {'A', ' ', 'B', 0, 0}},
      {"     ", 5, {0, 0, 0, 0, 0}},  // blanks only: the blank field
      {"abcdefg", 5, {'a', 'b', 'c', 'd', 'e'}},
      {"abcd  x", 5, {'a', 'b', 'c', 'd', 0}},  // cut to the width, then trimmed
      {"", 3, {0, 0, 0}},
  };
  for (const Case &c : cases) {
    // Filled with a byte that occurs in no expected result, so that a padding byte the encoder
    // failed to write would show.
    Bytes field(c.width, 0xEE);
    KL_ERROR_CODE = 0;
    ASSERT_EQ(ENCODEVALFORFIELD(field.data(), MKTYPE(kTypeAlpha, c.width), c.in, kValueAlpha, c.width),
              1);
    EXPECT_EQ(field, c.want) << '"' << c.in << '"';
  }
}

TEST(FieldEncode, NumericAndDateFields) {
  // The rows keep only addresses, so these variables must live as long as the table of cases.
  const int16_t s7 = 7, sNeg = -3;
  const int32_t l40000 = 40000, l12 = 12, day = 730179;
  const double d3 = 3.0, d35 = 3.5, d25 = 2.5;
  struct Case {
    const char *what;
    uint8_t type;
    uint16_t width;
    // An untyped pointer: kind alone tells the encoder what it points to, so the two must match in
    // every row. A long marked as a double would be read past its end.
    const void *value;
    int16_t kind;
    int16_t code;
    Bytes want;  // empty when the field must stay as it was
  } cases[] = {
      {"short into short", kTypeShort, 2, &s7, kValueShort, 0, Short(7)},
      {"long 12 into short", kTypeShort, 2, &l12, kValueLong, 0, Short(12)},
      {"long 40000 into short", kTypeShort, 2, &l40000, kValueLong, 31, {}},
      {"double 3.0 into short", kTypeShort, 2, &d3, kValueDouble, 0, Short(3)},
      {"double 3.5 into short", kTypeShort, 2, &d35, kValueDouble, 31, {}},
      {"short into number", kTypeNumber, 8, &sNeg, kValueShort, 0, Number(-3.0)},
      {"long into currency", kTypeCurrency, 8, &l40000, kValueLong, 0, Currency(40000.0)},
      {"double into number", kTypeNumber, 8, &d25, kValueDouble, 0, Number(2.5)},
      {"date into date", kTypeDate, 4, &day, kValueDate, 0, Long(730179)},
      {"long into date", kTypeDate, 4, &l12, kValueLong, 30, {}},
      {"date into short", kTypeShort, 2, &day, kValueDate, 30, {}},
      {"alpha into number", kTypeNumber, 8, "1", kValueAlpha, 30, {}},
      {"short into alpha", kTypeAlpha, 4, &s7, kValueShort, 30, {}},
      {"long into long field", kTypeLong, 4, &l12, kValueLong, 30, {}},
      {"anything into type 9", 9, 4, &l12, kValueLong, 30, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes field(c.width, 0xEE);
    KL_ERROR_CODE = 0;
    const int16_t ok =
        ENCODEVALFORFIELD(field.data(), MKTYPE(c.type, c.width), c.value, c.kind, c.width);
    // The code counts only when the call reports failure.
    EXPECT_EQ(ok ? 0 : KL_ERROR_CODE, c.code);
    // An empty want is replaced by the fill pattern, so a refused conversion that had already
    // written part of the field would be caught.
    EXPECT_EQ(field, c.want.empty() ? Bytes(c.width, 0xEE) : c.want);
  }
  // Kind 100 blanks a field of any type.
  for (uint8_t type : {kTypeAlpha, kTypeLong, kTypeNumber, uint8_t{9}}) {
    Bytes field(4, 0xEE);
    // No value is needed for blanking, hence the null pointer. The zeros follow the width given, 4
    // bytes here even for a number, whose fields are otherwise 8 wide.
    ASSERT_EQ(ENCODEVALFORFIELD(field.data(), MKTYPE(type, 4), nullptr, kValueBlank, 4), 1);
    EXPECT_EQ(field, Bytes(4, 0));
  }
}

TEST(FieldDecode, RangeLimitedTruncation) {
  struct Case {
    double x;
    int16_t i;
    int32_t l;
  } cases[] = {{3.9, 3, 3},
               {-3.9, -3, -3},
               {32767.0, 32767, 32767},
               {32767.5, 0, 32767},
               {-32767.0, -32767, -32767},
               {-32768.0, 0, -32768},
               {2147483647.0, 0, 2147483647},
               {-2147483648.0, 0, 0},
               {NAN, 0, 0},
               {HUGE_VAL, 0, 0},
               {-0.0, 0, 0}};
  for (const Case &c : cases) {
    EXPECT_EQ(DOUBTOINT(c.x), c.i) << c.x;
    EXPECT_EQ(DOUBTOLONG(c.x), c.l) << c.x;
  }
}

// ---- Dates (no engine needed) ---------------------------------------------------------

TEST(DateFunctions, EncodeChecksAndAdjustsTwoDigitYears) {
  struct Case {
    int16_t m, d, y;
    int16_t code;
    // Years 0 to 99 count from 1900, so year 0 gives 693596, the number of 1 January 1900. Year 99
    // adds 99 years of 365 days and the 24 leap days from 1904 to 1996, as 1900 has none. Year 100
    // is taken as written: 99 * 365 + 24 leap days + 1 = 36160. Refused dates expect 0.
    int32_t want;
  } cases[] = {
      {2, 29, 2000, 0, 730179}, {2, 29, 1900, 73, 0},
      {1, 1, 0, 0, 693596},     {1, 1, 99, 0, 693596 + 99 * 365 + 24},
      {1, 1, 100, 0, 36160},    {12, 31, 9999, 0, 3652059},
      {13, 1, 2000, 73, 0},     {0, 1, 2000, 73, 0},
      {4, 31, 2000, 73, 0},     {1, 0, 2000, 73, 0},
      {1, 1, -1, 73, 0},
  };
  // These are plain tests without the engine fixture. An engine left running by an earlier test
  // would hide a dependence on it, so the state is checked first.
  ASSERT_EQ(ISAM_STATE, 0) << "the date functions need no running engine";
  for (const Case &c : cases) {
    // Starts at -1, which no row expects, so both a result and a clearing to 0 are visible.
    int32_t out = -1;
    EXPECT_EQ(KLDATEENCODE(c.m, c.d, c.y, &out), c.code) << c.m << "/" << c.d << "/" << c.y;
    EXPECT_EQ(out, c.want);
  }
  EXPECT_EQ(KLDATEENCODE(1, 1, 2000, nullptr), 33);
}

// Day 1 is 1 January of year 1. The rows 1461 (4 * 365 + 1), 36524 (100 * 365 + 24) and 146097
// (400 * 365 + 97) are the last days of the 4, 100 and 400 year cycles. Dividing by the cycle's
// length leaves no remainder there, so a decoder that is off by one would slip into the next year.
TEST(DateFunctions, DecodeGivesTheDateOrRefusesNonDates) {
  struct Case {
    int32_t n;
    int16_t code, m, d, y;
  } cases[] = {
      {1, 0, 1, 1, 1},          {1461, 0, 12, 31, 4},     {146097, 0, 12, 31, 400},
      {36524, 0, 12, 31, 100},  {730179, 0, 2, 29, 2000}, {693596, 0, 1, 1, 1900},
      {0, 73, 0, 0, 0},         {-1, 73, 0, 0, 0},        {INT32_MIN, 73, 0, 0, 0},
      {INT32_MAX, 73, 0, 0, 0},
  };
  for (const Case &c : cases) {
    int16_t m = 9, d = 9, y = 9;
    EXPECT_EQ(KLDATEDECODE(c.n, &m, &d, &y), c.code) << c.n;
    EXPECT_EQ(m, c.m) << c.n;
    EXPECT_EQ(d, c.d) << c.n;
    EXPECT_EQ(y, c.y) << c.n;
  }
  // The last day an encoding can produce decodes; the one after it does not.
  int32_t last = 0;
  // 32767 is the largest year an int16_t holds; one day later the year would be 32768, which the
  // output cannot take.
  ASSERT_EQ(KLDATEENCODE(12, 31, 32767, &last), 0);
  int16_t m, d, y;
  EXPECT_EQ(KLDATEDECODE(last, &m, &d, &y), 0);
  EXPECT_EQ(y, 32767);
  EXPECT_EQ(KLDATEDECODE(last + 1, &m, &d, &y), 73);
  EXPECT_EQ(KLDATEDECODE(1, nullptr, &d, &y), 33);
  EXPECT_EQ(d, 0);
}

// ---- The exported field functions on a table ---------------------------------------------

class FieldsTest : public ApiEnv {
 protected:
  // Handles are positions counted from 1 in the order of the field list in SetUp. Loops below step
  // from NAME or QTY to RATIO and index arrays with f - QTY, so the numbers must stay consecutive
  // and in that order.
  static constexpr FIELDHANDLE NAME = 1, QTY = 2, COUNT = 3, WHEN = 4, PRICE = 5, RATIO = 6;
  // Exactly 25 letters, the full width of Name, so the stored field has no zero byte to end it.
  const std::string name25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";

  void SetUp() override {
    ApiEnv::SetUp();
    const std::vector<Field> fields = {{"Name", TypeAlpha(25)},   {"Qty", TypeShort()},
                                       {"Count", TypeLong()},     {"When", TypeDate()},
                                       {"Price", TypeCurrency()}, {"Ratio", TypeNumber()}};
    // Record 1 holds ordinary values, record 2 is blank throughout, and record 3 holds the values
    // that do not fit everywhere: negatives, 40000.0 and 3.5.
    const std::vector<Bytes> recs = {
        Rec({Alpha(name25, 25), Short(7), Long(40000), Date(1, 1, 1900), Currency(2.5),
             Number(3.0)}),
        Rec({Blank(25), Blank(2), Blank(4), Blank(4), Blank(8), Blank(8)}),
        Rec({Alpha("ab", 25), Short(-5), Long(-1), Date(2, 29, 2000), Currency(40000.0),
             Number(3.5)}),
    };
    // The table has no key, so the records keep the order given here and Load can pick them by
    // number.
    ASSERT_EQ(MakeTable(dir.dosFile("VALS.DB"), fields, 0, recs), 0);
    h = Open("VALS");
    ASSERT_NE(h, 0);
    ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
  }
  // KLRECGOTO only moves the handle; KLRECGET then copies that record into r. The assertions leave
  // this helper alone, not the test that called it, so after a failed Load the test goes on with
  // whatever r held.
  void Load(RECORDNUMBER n) {
    ASSERT_EQ(KLRECGOTO(h, n), 0);
    ASSERT_EQ(KLRECGET(h, r), 0);
  }
  TABLEHANDLE h = 0;
  RECORDHANDLE r = 0;
};

TEST_F(FieldsTest, ValuesOfEachType) {
  Load(1);
  int16_t s = 0;
  int32_t l = 0;
  double d = 0;
  char buf[64];
  EXPECT_EQ(KLGETALPHA(r, NAME, sizeof buf, buf), 0);
  EXPECT_EQ(buf, name25);
  EXPECT_EQ(KLGETSHORT(r, QTY, &s), 0);
  EXPECT_EQ(s, 7);
  EXPECT_EQ(KLGETDOUB(r, QTY, &d), 0);
  EXPECT_EQ(d, 7.0);
  EXPECT_EQ(KLGETLONG(r, COUNT, &l), 0);
  EXPECT_EQ(l, 40000);
  EXPECT_EQ(KLGETDATE(r, WHEN, &l), 0);
  EXPECT_EQ(l, 693596);
  EXPECT_EQ(KLGETDOUB(r, PRICE, &d), 0);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(KLGETSHORT(r, RATIO, &s), 0);
  EXPECT_EQ(s, 3);
  int16_t blank = 9;
  EXPECT_EQ(KLFLDBLANK(r, RATIO, &blank), 0);
  EXPECT_EQ(blank, 0);

  Load(3);
  // Set again before each failing call: the call before has already cleared it, and a 0 left over
  // would hide a missing clear.
  s = 11;
  EXPECT_EQ(KLGETSHORT(r, RATIO, &s), 31);  // 3.5
  EXPECT_EQ(s, 0);
  s = 11;
  EXPECT_EQ(KLGETSHORT(r, PRICE, &s), 31);  // 40000.0
  EXPECT_EQ(s, 0);
  // The field the short getter has just refused: 40000.0 is whole and within a long's range.
  EXPECT_EQ(KLGETLONG(r, PRICE, &l), 0);
  EXPECT_EQ(l, 40000);
  EXPECT_EQ(KLGETLONG(r, QTY, &l), 0);
  EXPECT_EQ(l, -5);
}

// Every numeric getter on every numeric field, blank or not, in range or
// not, gives the code and value of the type check and the general decoding
// of the stored bytes (the getters read most fields by a direct way).
TEST_F(FieldsTest, GettersAgreeWithTheGeneralDecoding) {
  // The same values as in SetUp, without Name. The two lists must be changed together, since the
  // getters read the table and the expected results come from here.
  const std::vector<Bytes> stored[] = {
      {Short(7), Long(40000), Date(1, 1, 1900), Currency(2.5), Number(3.0)},
      {Blank(2), Blank(4), Blank(4), Blank(8), Blank(8)},
      {Short(-5), Long(-1), Date(2, 29, 2000), Currency(40000.0), Number(3.5)},
  };
  const uint16_t types[] = {TypeShort(), TypeLong(), TypeDate(), TypeCurrency(), TypeNumber()};
  for (RECORDNUMBER n = 1; n <= 3; ++n) {
    Load(n);
    for (FIELDHANDLE f = QTY; f <= RATIO; ++f) {
      SCOPED_TRACE(::testing::Message() << "record " << n << " field " << f);
      const Bytes &v = stored[n - 1][f - QTY];
      const uint8_t type = GENTYPE(types[f - QTY]);
      const uint16_t width = static_cast<uint16_t>(v.size());
      // The type check, then the decoding.
      auto general = [&](void *out, int16_t kind) {
        // The result is read from the global code below, so it has to start at 0 for each
        // conversion.
        KL_ERROR_CODE = 0;
        // Types are compared by family, which keeps dates apart from the numeric types. The braces
        // give this return the type int16_t, since all returns of the lambda must deduce the same
        // type.
        if (FAMILY(types[f - QTY]) != FAMILY(static_cast<uint16_t>(kind))) return int16_t{30};
        // The return value can be ignored, because a failed decode sets the global code that is
        // returned next.
        DECODEVALFORFIELD(out, kind, v.data(), type, width);
        return KL_ERROR_CODE;
      };
      // Each getter's output is paired with a second variable for the expected value. Both start
      // nonzero, so an output that was not written cannot pass for a cleared one.
      int16_t s = 11, ws = 11;
      int32_t l = 12, wl = 12, dt = 13, wdt = 13;
      double d = 14, wd = 14;
      const int16_t codes[] = {general(&ws, kValueShort), general(&wl, kValueLong),
                               general(&wd, kValueDouble), general(&wdt, kValueDate)};
      // A getter that fails leaves 0 in its output.
      if (codes[0] != 0) ws = 0;
      if (codes[1] != 0) wl = 0;
      if (codes[2] != 0) wd = 0;
      if (codes[3] != 0) wdt = 0;
      EXPECT_EQ(KLGETSHORT(r, f, &s), codes[0]);
      EXPECT_EQ(KLGETLONG(r, f, &l), codes[1]);
      EXPECT_EQ(KLGETDOUB(r, f, &d), codes[2]);
      EXPECT_EQ(KLGETDATE(r, f, &dt), codes[3]);
      EXPECT_EQ(s, ws);
      EXPECT_EQ(l, wl);
      // Compared as bytes because a blank reads as a NaN, and two NaNs are unequal under ==.
      EXPECT_EQ(std::memcmp(&d, &wd, sizeof d), 0) << d << " " << wd;
      EXPECT_EQ(dt, wdt);
    }
  }
}

TEST_F(FieldsTest, BlankFieldsReadAsTheirKindsBlank) {
  Load(2);
  double d = 0;
  int16_t s = 0, blank = 0;
  int32_t l = 0;
  char buf[32] = "x";
  EXPECT_EQ(KLGETDOUB(r, RATIO, &d), 0);
  uint8_t raw[8];
  std::memcpy(raw, &d, 8);
  EXPECT_TRUE(NILLP(raw, 8));
  EXPECT_EQ(KLGETSHORT(r, RATIO, &s), 0);
  // The blank short is an ordinary bit pattern that a long field holding -32768 also gives, so
  // only KLFLDBLANK tells a blank for certain.
  EXPECT_EQ(s, -32768);
  EXPECT_EQ(KLGETLONG(r, RATIO, &l), 0);
  EXPECT_EQ(l, INT32_MIN);
  EXPECT_EQ(KLGETALPHA(r, NAME, sizeof buf, buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(KLGETDATE(r, WHEN, &l), 0);
  EXPECT_EQ(l, INT32_MIN);
  for (FIELDHANDLE f = NAME; f <= RATIO; ++f) {
    EXPECT_EQ(KLFLDBLANK(r, f, &blank), 0);
    EXPECT_EQ(blank, 1) << f;
  }
}

TEST_F(FieldsTest, TypeMismatchesHandlesAndArguments) {
  Load(1);
  int32_t l = 5;
  int16_t s = 5;
  double d = 5;
  // When is a date: it has the four bytes of a long but belongs to another family, so the long
  // getter refuses it.
  EXPECT_EQ(KLGETLONG(r, WHEN, &l), 30);
  EXPECT_EQ(KLGETDATE(r, QTY, &l), 30);
  EXPECT_EQ(KLGETDOUB(r, NAME, &d), 30);
  char buf[8] = "keep";
  EXPECT_EQ(KLGETALPHA(r, QTY, sizeof buf, buf), 30);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(l, 0);
  EXPECT_EQ(d, 0.0);

  // One below the first handle, one past Ratio, which is 6, and the largest 16-bit value.
  for (FIELDHANDLE bad : {FIELDHANDLE{0}, FIELDHANDLE{7}, FIELDHANDLE{0xFFFF}}) {
    EXPECT_EQ(KLGETSHORT(r, bad, &s), 75) << bad;
    EXPECT_EQ(KLFLDBLANK(r, bad, &s), 75) << bad;
  }
  // The fixture opened one record buffer, so the next number is not in use.
  EXPECT_EQ(KLGETSHORT(r + 1, QTY, &s), 104);
  s = 5;
  EXPECT_EQ(KLGETSHORT(0, QTY, &s), 104);
  EXPECT_EQ(s, 0);

  // Each call names a field its getter can read, so 33 comes from the null pointer and not from
  // the type.
  EXPECT_EQ(KLGETSHORT(r, QTY, nullptr), 33);
  EXPECT_EQ(KLGETLONG(r, COUNT, nullptr), 33);
  EXPECT_EQ(KLGETDOUB(r, PRICE, nullptr), 33);
  EXPECT_EQ(KLGETDATE(r, WHEN, nullptr), 33);
  EXPECT_EQ(KLFLDBLANK(r, QTY, nullptr), 33);
  EXPECT_EQ(KLGETALPHA(r, NAME, 10, nullptr), 33);
  // A size below 1 holds no result: too small, and the buffer is not written.
  buf[0] = 'x';
  EXPECT_EQ(KLGETALPHA(r, NAME, 0, buf), 117);
  EXPECT_EQ(KLGETALPHA(r, NAME, -4, buf), 117);
  EXPECT_EQ(buf[0], 'x');
}

TEST_F(FieldsTest, AlphaBufferMustHoldTheTerminator) {
  Load(1);
  char buf[26];
  // The fill shows exactly which bytes the refused call writes.
  std::memset(buf, '#', sizeof buf);
  // 25 bytes would take the letters but not the terminator; the text is refused as a whole and not
  // cut short.
  EXPECT_EQ(KLGETALPHA(r, NAME, 25, buf), 117);
  // Built with an explicit length, because a C string comparison would stop at the leading zero
  // and miss bytes written after it.
  EXPECT_EQ(std::string(buf, 26), '\0' + std::string(25, '#'));  // the empty text, nothing more
  EXPECT_EQ(KLGETALPHA(r, NAME, 26, buf), 0);
  EXPECT_EQ(buf, name25);
}

TEST_F(FieldsTest, FieldFunctionsNeedARunningEngine) {
  Load(1);
  ASSERT_EQ(KLEXIT(), 0);
  int16_t s = 4;
  // The handle came from the engine that was just stopped, yet the code is 78 and not 104: the
  // state is reported ahead of the handle, and the output is cleared all the same.
  EXPECT_EQ(KLGETSHORT(r, QTY, &s), 78);
  EXPECT_EQ(s, 0);
  s = 4;
  EXPECT_EQ(KLFLDBLANK(r, QTY, &s), 78);
  EXPECT_EQ(s, 0);
  ASSERT_EQ(KLINIT(), 0);  // for the fixture's tear-down
}

}  // namespace
}  // namespace kl::testing
