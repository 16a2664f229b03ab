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
int16_t FAMILY(uint16_t packedOrKind);  // TYPEFAM of the low byte

// Byte offset after the first n fields of the table rd describes.
uint16_t FLDOFFSET(const RD *rd, int n);

uint8_t *SHENCODE(uint8_t *dst, int16_t value);
int16_t SHDECODE(const uint8_t *src);
uint8_t *LOENCODE(uint8_t *dst, int32_t value);
int32_t LODECODE(const uint8_t *src);
uint8_t *FLENCODE(uint8_t *dst, double value);
void FLDECODE(const uint8_t *src, double *value);

int16_t NULLP(const uint8_t *p, uint16_t width);  // all bytes zero
int16_t NILLP(const uint8_t *p, uint16_t width);  // all bytes 0xFF

int16_t ISLEAP(int16_t year);
int32_t DATOLO(int16_t month, int16_t day, int16_t year);
void LOTODA(int16_t *month, int16_t *day, int16_t *year, int32_t dayNumber);
int16_t CHKDATE(int16_t month, int16_t day, int16_t year);

// Writes the type string ("A25", "D", "S", "N", "$", ...) into dst (at least
// 16 bytes) and returns dst.
char *TYPESTRING(uint16_t packed, char *dst);

}  // namespace kl

#endif  // ENGINE_STORAGE_FIELD_TYPES_H
