// field_types.cc - field types, stored value encodings, blank fields and day
// numbers (module DTYPES).
//
// Stored forms (all multi-byte values big-endian, so that unsigned byte order
// is numeric order and the all-zero pattern is the blank, below every value):
//
//   type  string  width  stored form
//   1     "A<w>"  1..255 characters, zero-padded; trailing blanks never stored
//   2     "D"     4      day number + 0x80000000
//   3     "S"     2      value + 0x8000
//   4     "N"     4      value + 0x80000000
//   5     "$"     8      double, order-preserving (see FLENCODE)
//   6     "N"     8      double, order-preserving
//   9     "L"     -      no reader or writer
//   0, 7, 8, 10   -      no reader, no writer, no type string
//
// Day numbers count days of the proleptic Gregorian calendar: 1 January of
// year 1 is day 1.
#include "engine/storage/field_types.h"

#include <cstdio>
#include <cstring>

#include "engine/storage/table_file.h"

namespace kl {

// Type family of each type code 0..10.
const int16_t TYPEFAM[11] = {kFamilyNone,    kFamilyAlpha,   kFamilyDate,    kFamilyNumeric,
                             kFamilyNumeric, kFamilyNumeric, kFamilyNumeric, kFamilyAlpha,
                             4,           5,           kFamilyNumeric};

// Days per month: common years, then leap years.
const uint8_t DAYTAB[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                               {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

// Codes above 10 (and the value kinds 100 and -1, whose low bytes are 100 and
// 255) belong to no family.
uint8_t FixedWidth(uint8_t code) {
  switch (code) {
    case kTypeShort:
      return 2;
    case kTypeDate:
    case kTypeLong:
      return 4;
    case kTypeCurrency:
    case kTypeNumber:
      return 8;
    default:
      return 0;
  }
}

int16_t FAMILY(uint16_t packedOrKind) {
  const uint8_t code = GENTYPE(packedOrKind);
  return code < 11 ? TYPEFAM[code] : kFamilyNone;
}

// O(1): the descriptor keeps the offset of every field and, after the last,
// the record size. A count outside 0..numFields is clamped to that range so a
// bad count can never index past the list.
uint16_t FLDOFFSET(const RD *rd, int n) {
  if (n <= 0 || rd->fieldOffsets.empty()) return 0;
  const size_t last = rd->fieldOffsets.size() - 1;
  return rd->fieldOffsets[static_cast<size_t>(n) < last ? static_cast<size_t>(n) : last];
}

// ---- Encodings ------------------------------------------------------------------

uint8_t *SHENCODE(uint8_t *dst, int16_t value) {
  const uint16_t w = static_cast<uint16_t>(static_cast<uint16_t>(value) ^ 0x8000u);
  dst[0] = static_cast<uint8_t>(w >> 8);
  dst[1] = static_cast<uint8_t>(w);
  return dst;
}

int16_t SHDECODE(const uint8_t *src) {
  const uint16_t w = static_cast<uint16_t>((src[0] << 8) | src[1]);
  return static_cast<int16_t>(w ^ 0x8000u);
}

uint8_t *LOENCODE(uint8_t *dst, int32_t value) {
  const uint32_t w = static_cast<uint32_t>(value) ^ 0x80000000u;
  dst[0] = static_cast<uint8_t>(w >> 24);
  dst[1] = static_cast<uint8_t>(w >> 16);
  dst[2] = static_cast<uint8_t>(w >> 8);
  dst[3] = static_cast<uint8_t>(w);
  return dst;
}

int32_t LODECODE(const uint8_t *src) {
  const uint32_t w = (uint32_t{src[0]} << 24) | (uint32_t{src[1]} << 16) | (uint32_t{src[2]} << 8) |
                     uint32_t{src[3]};
  return static_cast<int32_t>(w ^ 0x80000000u);
}

// A value >= 0.0 (-0.0 included) is stored most significant byte first with
// the sign bit set; a negative one (or a NaN) with every bit complemented.
// Either way larger numbers give larger unsigned byte strings.
uint8_t *FLENCODE(uint8_t *dst, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if (value >= 0.0)
    bits |= 0x8000000000000000ull;
  else
    bits = ~bits;
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  return dst;
}

void FLDECODE(const uint8_t *src, double *value) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | src[i];
  if (src[0] & 0x80)
    bits &= ~0x8000000000000000ull;
  else
    bits = ~bits;
  std::memcpy(value, &bits, sizeof bits);
}

int16_t NULLP(const uint8_t *p, uint16_t width) {
  for (uint16_t i = 0; i < width; ++i)
    if (p[i] != 0) return 0;
  return 1;
}

int16_t NILLP(const uint8_t *p, uint16_t width) {
  for (uint16_t i = 0; i < width; ++i)
    if (p[i] != 0xFF) return 0;
  return 1;
}

// ---- Dates --------------------------------------------------------------------

int16_t ISLEAP(int16_t year) {
  return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 1 : 0;
}

// The month is not checked here (CHKDATE does that); months outside 1..12 only
// count the months that exist, so the table is never read out of range.
int32_t DATOLO(int16_t month, int16_t day, int16_t year) {
  const uint8_t *row = DAYTAB[ISLEAP(year)];
  int32_t dayOfYear = day;
  for (int m = 1; m < month && m <= 12; ++m) dayOfYear += row[m - 1];
  const int32_t y = static_cast<int16_t>(year - 1);
  return dayOfYear + 365 * y + y / 4 - y / 100 + y / 400;
}

// The year is formed in 32 bits and narrowed at the end: for the last day of
// year 32767 the intermediate year is 32768 before the step back into the
// previous year. For day numbers below 1 the result names no real date but
// stays within the month table.
void LOTODA(int16_t *month, int16_t *day, int16_t *year, int32_t n) {
  const int32_t q400 = n % 146097;
  const int32_t q100 = q400 % 36524;
  const uint16_t q4 = static_cast<uint16_t>(q100 % 1461);
  int32_t y = (n / 146097) * 400 + (q400 / 36524) * 100 + (q100 / 1461) * 4 + q4 / 365 + 1;
  int32_t d = q4 % 365;
  if (d == 0) {
    --y;
    d = q4 != 0 ? 365 : q100 != 0 ? 366 : q400 != 0 ? 365 : 366;
  }
  const uint8_t *row = DAYTAB[ISLEAP(static_cast<int16_t>(y))];
  int m = 0;
  while (m < 11 && row[m] < d) d -= row[m++];
  *month = static_cast<int16_t>(m + 1);
  *day = static_cast<int16_t>(d);
  *year = static_cast<int16_t>(y);
}

int16_t CHKDATE(int16_t month, int16_t day, int16_t year) {
  if (month < 1 || month > 12 || day < 1 || year < 1) return 0;
  return day <= DAYTAB[ISLEAP(year)][month - 1] ? 1 : 0;
}

// Types without a type string of their own (0, 7, 8, 10 and unknown codes)
// give the empty string: callers that format by the first character then
// treat the field as one they do not know.
char *TYPESTRING(uint16_t packed, char *dst) {
  switch (GENTYPE(packed)) {
    case kTypeAlpha:
      std::snprintf(dst, 16, "A%u", unsigned{PREC(packed)});
      break;
    case kTypeDate:
      std::strcpy(dst, "D");
      break;
    case kTypeShort:
      std::strcpy(dst, "S");
      break;
    case kTypeLong:
    case kTypeNumber:
      std::strcpy(dst, "N");
      break;
    case kTypeCurrency:
      std::strcpy(dst, "$");
      break;
    case 9:
      std::strcpy(dst, "L");
      break;
    default:
      dst[0] = '\0';
      break;
  }
  return dst;
}

}  // namespace kl
