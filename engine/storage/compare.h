// compare.h - value comparison, sort order, case mapping and string utilities.
//
// Every key comparison goes through here. Numeric and date values compare as
// unsigned bytes (their encodings preserve order); alpha values compare as
// bytes, or through the caller's sort order table when one is loaded.
#ifndef ENGINE_STORAGE_COMPARE_H
#define ENGINE_STORAGE_COMPARE_H

#include <cstdint>

namespace kl {

struct RD;

constexpr int kSortTableSize = 1637;

extern int16_t TABLESORT;  // 1 when a sort order table is installed
extern uint16_t SORTSIG;   // sort-order signature (0: none, or a name starting "ascii")
extern const uint8_t *TOTAL;     // 256 full-order positions
extern const uint8_t *ALFORD;    // 256 little-endian words: primary weight, expansion
extern const uint8_t *ALFUPPER;  // 256 upper-case partners (0 = itself)
extern const uint8_t *ALFLOWER;  // 256 lower-case partners (0 = not a letter)
extern uint8_t LICSTOASCII[128];
extern uint8_t ASCIITOLICS[128];

// Loads the sort order table (kSortTableSize bytes; null = built-in byte
// order) in place of the one loaded before, which is freed first. Returns 1;
// or 0 with KLERR_INVALID_SORT_TABLE set (built-in order then) when the table
// carries no valid name. Raises KLERR_NO_MEMORY.
int16_t LOADSORTTABLE(const char *table);
void FreeSortTable();  // back to the built-in byte order; never fails

// Comparisons: < 0, 0 or > 0 as a is ordered below, with or above b.
// TCOMP: n unsigned bytes (-1, 0, 1). ALFCMP: two alpha fields of w bytes
// through the sort order (bytes when none is loaded); any table content ends.
int16_t TCOMP(const uint8_t *a, const uint8_t *b, uint16_t n);
int16_t ALFCMP(const uint8_t *a, const uint8_t *b, uint16_t w);
// The first n bytes of two records (or keys) of rd: bytes without a sort
// order; with one, field by field (alpha fields by ALFCMP), each field touched
// over its whole width, so both a and b must hold whole fields.
int16_t RDICOMP(const RD *rd, const uint8_t *a, const uint8_t *b, int16_t n);
uint8_t XIVERSION(uint16_t v);  // (v + SORTSIG) mod 255

// Case mapping and classification through the sort order's letter tables
// (ASCII letters when none is loaded).
uint8_t TOUPPER1(uint8_t c);
uint8_t TOLOWER1(uint8_t c);
int16_t ISALPHA1(uint8_t c);  // 1 for a letter
int16_t ISDIGIT1(uint8_t c);  // 1 for '0'..'9'

inline int16_t MAX1(int16_t a, int16_t b) { return a > b ? a : b; }
inline int16_t MIN1(int16_t a, int16_t b) { return a < b ? a : b; }
inline int32_t LMAX1(int32_t a, int32_t b) { return a > b ? a : b; }

// String and memory helpers; none of them allocates, raises or checks sizes:
// destinations must be large enough.
char *CHARCAT(char *s, char c);            // appends c to s; returns s
void CLEARCHARS(void *p, uint16_t count);  // count zero bytes
int16_t CAPEQUAL(const char *a, const char *b);  // 1 when equal ignoring ASCII case
void BLANKTRIM(char *s);                         // drops trailing blanks
int16_t COMMON(const char *s, const char *set);  // 1 when s holds a character of set
int16_t FINDMA(const char *s, char c);           // 1 when s holds c (never for '\0')
// 1 when the count words / bytes hold value (FINDMCX: *pos its first index,
// else count); FINDMMC / FINDMMI: 1 when any of them differs from value.
int16_t FINDMI(const uint16_t *words, uint16_t value, uint16_t count);
int16_t FINDMCX(const uint8_t *p, uint8_t value, uint16_t count, uint16_t *pos);
int16_t FINDMC(const uint8_t *p, uint8_t value, uint16_t count);
int16_t FINDMMC(const uint8_t *p, uint8_t value, uint16_t count);
int16_t FINDMMI(const uint16_t *words, uint16_t value, uint16_t count);
uint16_t FNDXA(const char *s, char c);  // index of the first c in s, else strlen(s)
uint16_t STRCOP(char *dst, const char *src);  // copies (may overlap); returns the length
// In place, or copied first (STRCPY...): case mapped by TOUPPER1 / TOLOWER1.
void STRUPPER(char *s);
void STRLOWER(char *s);
void STRCPYUPPER(char *dst, const char *src);
void STRCPYLOWER(char *dst, const char *src);
void STOUPPER(uint8_t *p, uint16_t count);
// dst = s1 + s2 within limit bytes (0 or above 256: 256), terminator included;
// dst may overlap either. s2 is kept whole in preference to s1. Returns 1 when
// nothing was cut, else 0.
int16_t STRNPLUS(char *dst, const char *s1, const char *s2, uint16_t limit);
int16_t STRPLUS(char *dst, const char *s1, const char *s2);  // STRNPLUS with limit 256
void COPY1(uint8_t **dst, const void *src, uint16_t count);  // copies, then advances *dst

}  // namespace kl

#endif  // ENGINE_STORAGE_COMPARE_H
