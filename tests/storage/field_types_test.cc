// Field types, stored encodings, blank fields and day numbers.
#include "engine/storage/field_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/storage/table_file.h"

using namespace kl;

namespace {

using Bytes = std::vector<uint8_t>;

// Short, Long and Double return the stored form as a byte vector, so tests can compare encodings
// with == and <. Each buffer must be as wide as what its encoder writes: 2, 4 or 8 bytes.
Bytes Short(int16_t v) {
  Bytes b(2);
  SHENCODE(b.data(), v);
  return b;
}
Bytes Long(int32_t v) {
  Bytes b(4);
  LOENCODE(b.data(), v);
  return b;
}
Bytes Double(double v) {
  Bytes b(8);
  FLENCODE(b.data(), v);
  return b;
}

// Fills in just the descriptor members that describe the record layout. The offsets get one entry
// more than there are fields, and that last entry is the record size: widths 5, 2 and 4 give 0, 5,
// 7, 11.
RD MakeRD(std::vector<uint16_t> types) {
  RD rd;
  rd.numFields = static_cast<uint16_t>(types.size());
  uint16_t off = 0;
  for (uint16_t t : types) {
    rd.fieldOffsets.push_back(off);
    off = static_cast<uint16_t>(off + PREC(t));
  }
  rd.fieldOffsets.push_back(off);
  rd.recSize = off;
  // The types are moved out last, because the field count and the loop above still read them.
  rd.fieldTypes = std::move(types);
  return rd;
}

}  // namespace

TEST(FieldTypes, RecordOfAlphaShortDateIsElevenBytes) {
  const RD rd = MakeRD({MKTYPE(kTypeAlpha, 5), MKTYPE(kTypeShort, 2), MKTYPE(kTypeDate, 4)});
  EXPECT_EQ(FLDOFFSET(&rd, 0), 0);
  EXPECT_EQ(FLDOFFSET(&rd, 1), 5);
  EXPECT_EQ(FLDOFFSET(&rd, 2), 7);
  EXPECT_EQ(FLDOFFSET(&rd, 3), 11);
  // Counts past the field list give the record size, never a read past it.
  EXPECT_EQ(FLDOFFSET(&rd, 9), 11);
  EXPECT_EQ(FLDOFFSET(&rd, -1), 0);

  // The record starts zeroed, so the three unused alpha bytes stay zero. The short 7 is stored as
  // 80 07. The date is day number 693596, hexadecimal 0A955C, stored as 80 0A 95 5C.
  uint8_t rec[11] = {};
  std::memcpy(rec + FLDOFFSET(&rd, 0), "AB", 2);
  SHENCODE(rec + FLDOFFSET(&rd, 1), 7);
  LOENCODE(rec + FLDOFFSET(&rd, 2), DATOLO(1, 1, 1900));
  const uint8_t want[11] = {0x41, 0x42, 0, 0, 0, 0x80, 0x07, 0x80, 0x0A, 0x95, 0x5C};
  EXPECT_EQ(0, std::memcmp(rec, want, 11));
}

TEST(FieldTypes, PackedTypesAndFamilies) {
  const uint16_t a25 = MKTYPE(kTypeAlpha, 25);
  // The type code sits in the low byte and the width in the high byte, so A25 is 1 + 256 * 25 =
  // 6401.
  EXPECT_EQ(a25, 1 + 256 * 25);
  EXPECT_EQ(GENTYPE(a25), kTypeAlpha);
  EXPECT_EQ(PREC(a25), 25);
  EXPECT_EQ(PRECIS(a25), 25);
  EXPECT_EQ(MKTYPE(kTypeAlpha, 0x1FF), MKTYPE(kTypeAlpha, 0xFF));  // the width is one byte

  const int16_t fam[11] = {0, 1, 3, 2, 2, 2, 2, 1, 4, 5, 2};
  for (uint16_t code = 0; code <= 10; ++code) {
    EXPECT_EQ(FAMILY(code), fam[code]) << code;
    // A width in the high byte must not change the family; only the low byte counts.
    EXPECT_EQ(FAMILY(MKTYPE(static_cast<uint8_t>(code), 8)), fam[code]) << code;
  }
  EXPECT_EQ(FAMILY(11), 0);
  EXPECT_EQ(FAMILY(100), 0);                        // value kind "blank"
  EXPECT_EQ(FAMILY(static_cast<uint16_t>(-1)), 0);  // value kind "any"
}

TEST(FieldTypes, TypeStrings) {
  struct Case {
    uint16_t packed;
    const char *want;
  } cases[] = {
      {MKTYPE(1, 25), "A25"}, {MKTYPE(1, 255), "A255"}, {MKTYPE(1, 1), "A1"}, {MKTYPE(2, 4), "D"},
      {MKTYPE(3, 2), "S"},    {MKTYPE(4, 4), "N"},      {MKTYPE(5, 8), "$"},  {MKTYPE(6, 8), "N"},
      {MKTYPE(9, 4), "L"},    {MKTYPE(0, 4), ""},       {MKTYPE(7, 4), ""},   {MKTYPE(8, 4), ""},
      {MKTYPE(10, 4), ""},    {MKTYPE(200, 4), ""},
  };
  for (const Case &c : cases) {
    // The buffer starts with other text, so a type code for which nothing is written would show
    // up.
    char buf[16] = "garbage";
    EXPECT_STREQ(TYPESTRING(c.packed, buf), c.want) << c.packed;
  }
}

TEST(FieldTypes, IntegerEncodings) {
  // Integers are stored high byte first with the sign bit flipped: 1 is 0001 and becomes 80 01, -1
  // is FFFF and becomes 7F FF. The lowest value becomes all zeros, the same bytes as a blank
  // field.
  struct ShortCase {
    int16_t v;
    Bytes want;
  } shorts[] = {{1, {0x80, 0x01}},     {0, {0x80, 0x00}},      {-1, {0x7F, 0xFF}},
                {32767, {0xFF, 0xFF}}, {-32767, {0x00, 0x01}}, {-32768, {0x00, 0x00}}};
  for (const ShortCase &c : shorts) {
    EXPECT_EQ(Short(c.v), c.want) << c.v;
    // Decoding starts from the expected bytes, not from the encoder's output, so matching mistakes
    // in both directions cannot cancel out.
    EXPECT_EQ(SHDECODE(c.want.data()), c.v);
  }
  struct LongCase {
    int32_t v;
    Bytes want;
  } longs[] = {{1, {0x80, 0, 0, 1}},
               {0, {0x80, 0, 0, 0}},
               {-1, {0x7F, 0xFF, 0xFF, 0xFF}},
               {693596, {0x80, 0x0A, 0x95, 0x5C}},
               {2147483647, {0xFF, 0xFF, 0xFF, 0xFF}},
               {INT32_MIN, {0, 0, 0, 0}}};
  for (const LongCase &c : longs) {
    EXPECT_EQ(Long(c.v), c.want) << c.v;
    EXPECT_EQ(LODECODE(c.want.data()), c.v);
  }
}

TEST(FieldTypes, DoubleEncodings) {
  // A positive double has only its sign bit flipped (1.0 is 3FF0... and becomes BFF0...), while a
  // negative one has all its bits inverted (-1.0 is BFF0... and becomes 400F FFFF...). Negative
  // zero is the exception: it is stored exactly like +0.0.
  struct Case {
    double v;
    Bytes want;
  } cases[] = {
      {1.0, {0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
      {-1.0, {0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {2.5, {0xC0, 0x04, 0, 0, 0, 0, 0, 0}},
      {0.0, {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {-0.0, {0x80, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Double(c.v), c.want) << c.v;
    double back = 99.0;
    FLDECODE(c.want.data(), &back);
    EXPECT_EQ(back, c.v);
    // The comparison above cannot tell -0.0 from 0.0, so the sign bit is checked separately.
    EXPECT_FALSE(std::signbit(back) && back == 0.0) << "zero reads back as +0.0";
  }
  for (double v : {1e-300, -1e300, 3.14159, -123456.75}) {
    double back = 0;
    FLDECODE(Double(v).data(), &back);
    EXPECT_EQ(back, v);
  }
  // Eight zero bytes (the blank) decode to the all-0xFF NaN.
  const uint8_t zero[8] = {};
  double nan = 0;
  FLDECODE(zero, &nan);
  // A NaN is unequal even to itself, so the check has to look at its raw bytes.
  uint8_t raw[8];
  std::memcpy(raw, &nan, 8);
  EXPECT_TRUE(NILLP(raw, 8));
}

// Stored forms compare as unsigned byte strings in numeric order, and the
// blank of every type sorts before all of its values.
TEST(FieldTypes, EncodingsSortAsBytesWithBlankFirst) {
  // Vectors of uint8_t compare byte by byte as unsigned values, which is the order being tested.
  // The blank has the same width as the values, so length never decides.
  auto ascending = [](const std::vector<Bytes> &seq) {
    const Bytes blank(seq.front().size(), 0);
    EXPECT_LT(blank, seq.front());
    for (size_t i = 1; i < seq.size(); ++i) EXPECT_LT(seq[i - 1], seq[i]) << "at " << i;
  };
  std::vector<Bytes> s, l, d;
  // The integer lists start one above the lowest value, since the lowest encodes to the blank
  // itself and could not sort after it.
  for (int16_t v : {-32767, -300, -1, 0, 1, 255, 256, 32767}) s.push_back(Short(v));
  for (int32_t v : {-2147483647, -65536, -1, 0, 1, 693596, 2147483647}) l.push_back(Long(v));
  for (double v : std::initializer_list<double>{-HUGE_VAL, -1e300, -2.5, -1.0, -1e-300, 0.0, 1e-300,
                                                1.0, 2.5, 1e300, HUGE_VAL})
    d.push_back(Double(v));
  ascending(s);
  ascending(l);
  ascending(d);
}

TEST(FieldTypes, BlankTests) {
  const uint8_t zeros[5] = {}, ones[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t mixed[5] = {0, 0, 0, 0, 1};
  // Only the given number of bytes is examined: mixed is blank over 4 bytes but not over 5, and a
  // length of 0 counts as blank.
  EXPECT_EQ(NULLP(zeros, 5), 1);
  EXPECT_EQ(NULLP(mixed, 5), 0);
  EXPECT_EQ(NULLP(mixed, 4), 1);
  EXPECT_EQ(NILLP(ones, 5), 1);
  EXPECT_EQ(NILLP(zeros, 5), 0);
  EXPECT_EQ(NULLP(mixed, 0), 1);
}

TEST(FieldTypes, LeapYearsAndDateChecks) {
  // Century years are leap years only when 400 divides them, hence 1900 and 100 against 2000 and
  // 400.
  struct Case {
    int16_t year;
    int16_t leap;
  } years[] = {{1900, 0}, {2000, 1}, {2004, 1}, {2001, 0}, {400, 1}, {100, 0}, {4, 1}, {32767, 0}};
  for (const Case &c : years) EXPECT_EQ(ISLEAP(c.year), c.leap) << c.year;

  struct DateCase {
    int16_t m, d, y;
    int16_t ok;
  } dates[] = {{2, 29, 1900, 0},   {2, 29, 2000, 1}, {2, 28, 1900, 1}, {1, 1, 1, 1},
               {12, 31, 32767, 1}, {0, 1, 2000, 0},  {13, 1, 2000, 0}, {1, 0, 2000, 0},
               {1, 32, 2000, 0},   {4, 31, 2000, 0}, {4, 30, 2000, 1}, {1, 1, 0, 0},
               {1, 1, -5, 0}};
  for (const DateCase &c : dates)
    EXPECT_EQ(CHKDATE(c.m, c.d, c.y), c.ok) << c.m << "/" << c.d << "/" << c.y;
}

TEST(FieldTypes, DayNumbersOfKnownDates) {
  // Day 1 is 1 January of year 1. Year 4 ends on 3 * 365 + 366 = 1461, year 100 on 36500 + 24
  // since it is not a leap year itself, and year 400 on 146000 + 97.
  struct Case {
    int16_t m, d, y;
    int32_t n;
  } cases[] = {{1, 1, 1, 1},          {12, 31, 1, 365},       {12, 31, 4, 1461},
               {12, 31, 100, 36524},  {12, 31, 400, 146097},  {1, 1, 1900, 693596},
               {2, 29, 2000, 730179}, {12, 31, 9999, 3652059}};
  for (const Case &c : cases) {
    EXPECT_EQ(DATOLO(c.m, c.d, c.y), c.n) << c.m << "/" << c.d << "/" << c.y;
    int16_t m = 0, d = 0, y = 0;
    LOTODA(&m, &d, &y, c.n);
    EXPECT_EQ(m, c.m) << c.n;
    EXPECT_EQ(d, c.d) << c.n;
    EXPECT_EQ(y, c.y) << c.n;
  }
}

TEST(FieldTypes, DayNumbersRoundTripThroughYear9999) {
  // The day before day 1 is set to 31 December of year 0, so the first pass accepts only 1 January
  // of year 1.
  int16_t pm = 12, pd = 31, py = 0;
  for (int32_t n = 1; n <= 3652059; ++n) {
    int16_t m, d, y;
    LOTODA(&m, &d, &y, n);
    // Each day follows the one before it in the calendar.
    const bool next = (y == py && m == pm && d == pd + 1) || (y == py && m == pm + 1 && d == 1) ||
                      (y == py + 1 && m == 1 && d == 1 && pm == 12);
    // The successor test alone would let a month run on past its end; CHKDATE stops that. A failed
    // ASSERT ends the test at the first bad day rather than reporting millions.
    ASSERT_TRUE(next && CHKDATE(m, d, y)) << n << ": " << m << "/" << d << "/" << y;
    // Converting back catches a month cut short, which the successor test accepts.
    ASSERT_EQ(DATOLO(m, d, y), n);
    pm = m;
    pd = d;
    py = y;
  }
}

TEST(FieldTypes, LastDayOfYear32767AndNumbersBelowOne) {
  // 32767 is the largest year an int16_t can hold.
  const int32_t last = DATOLO(12, 31, 32767);
  int16_t m, d, y;
  LOTODA(&m, &d, &y, last);
  EXPECT_EQ(m, 12);
  EXPECT_EQ(d, 31);
  EXPECT_EQ(y, 32767);
  // Numbers that name no date still give a month and day within the table.
  for (int32_t n : {0, -1, -365, -146097, INT32_MIN, INT32_MAX}) {
    // The year is left unchecked here, and the day may be 0 or as high as 366, so callers must not
    // take the result for a valid date.
    LOTODA(&m, &d, &y, n);
    EXPECT_TRUE(m >= 1 && m <= 12) << n;
    EXPECT_TRUE(d >= 0 && d <= 366) << n;
  }
}
