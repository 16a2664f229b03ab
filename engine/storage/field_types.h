// field_types.h - field types, packed field types, stored value encodings,
// blank fields and day numbers.
//
// A packed field type is 16 bits: type code in the low byte, width in bytes in
// the high byte. Stored values are big-endian and order-preserving: comparing
// the stored bytes of two numeric or date values as unsigned bytes gives their
// numeric order. A field is blank when all of its bytes are zero.
#ifndef ENGINE_STORAGE_FIELD_TYPES_H
#define ENGINE_STORAGE_FIELD_TYPES_H

#include <cstdint>

namespace kl {

struct RD;

// Type codes.
constexpr uint8_t kTypeNone = 0;
constexpr uint8_t kTypeAlpha = 1;
constexpr uint8_t kTypeDate = 2;
constexpr uint8_t kTypeShort = 3;
constexpr uint8_t kTypeLong = 4;
constexpr uint8_t kTypeCurrency = 5;
constexpr uint8_t kTypeNumber = 6;

// Type families (TYPEFAM).
constexpr int16_t kFamilyNone = 0;
constexpr int16_t kFamilyAlpha = 1;
constexpr int16_t kFamilyNumeric = 2;
constexpr int16_t kFamilyDate = 3;

extern const int16_t TYPEFAM[11];
extern const uint8_t DAYTAB[2][12];

// Type code (low byte) and width in bytes (high byte) of a packed type; PRECIS
// is PREC. MKTYPE packs a code and a width (its low byte).
inline uint8_t GENTYPE(uint16_t packed) { return static_cast<uint8_t>(packed & 0xFF); }
inline uint8_t PREC(uint16_t packed) { return static_cast<uint8_t>(packed >> 8); }
inline uint8_t PRECIS(uint16_t packed) { return PREC(packed); }
// Width a field of type code `code` must have (short 2, date and long 4,
// currency and number 8); 0 where the header decides (alpha, and the types
// without a reader or writer).
uint8_t FixedWidth(uint8_t code);
inline uint16_t MKTYPE(uint8_t code, uint16_t width) {
  return static_cast<uint16_t>(code + 256 * (width & 0xFF));
}
int16_t FAMILY(uint16_t packedOrKind);  // TYPEFAM of the low byte; kFamilyNone above 10

// Byte offset after the first n fields of the table rd describes: 0 for n <= 0,
// the record size for n >= numFields.
uint16_t FLDOFFSET(const RD *rd, int n);

// Stored encodings (big-endian, order-preserving): the ENCODEs write 2, 4 or
// 8 bytes at dst and return dst; the DECODEs read as many. None checks or fails.
uint8_t *SHENCODE(uint8_t *dst, int16_t value);
int16_t SHDECODE(const uint8_t *src);
uint8_t *LOENCODE(uint8_t *dst, int32_t value);
int32_t LODECODE(const uint8_t *src);
uint8_t *FLENCODE(uint8_t *dst, double value);
void FLDECODE(const uint8_t *src, double *value);

int16_t NULLP(const uint8_t *p, uint16_t width);  // all bytes zero
int16_t NILLP(const uint8_t *p, uint16_t width);  // all bytes 0xFF

int16_t ISLEAP(int16_t year);  // 1 for a Gregorian leap year, else 0
// Day number of a date (1 January of year 1 is day 1). Does not check the
// date (CHKDATE does); months outside 1..12 never read outside the month table.
int32_t DATOLO(int16_t month, int16_t day, int16_t year);
// The date of a day number; a number below 1 gives no real date, but month
// and day stay within the month table.
void LOTODA(int16_t *month, int16_t *day, int16_t *year, int32_t dayNumber);
int16_t CHKDATE(int16_t month, int16_t day, int16_t year);  // 1 for a real date, year >= 1

// Writes the type string ("A25", "D", "S", "N", "$", "L") into dst (at least
// 16 bytes) and returns dst; "" for a type without one.
char *TYPESTRING(uint16_t packed, char *dst);

}  // namespace kl

#endif  // ENGINE_STORAGE_FIELD_TYPES_H
