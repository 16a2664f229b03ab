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

// Loads the sort order table (null = built-in byte order). Sets code 112 and
// returns 0 when the table carries no valid name; raises 40 when out of memory.
int16_t LOADSORTTABLE(const char *table);
void FreeSortTable();

int16_t TCOMP(const uint8_t *a, const uint8_t *b, uint16_t n);
int16_t ALFCMP(const uint8_t *a, const uint8_t *b, uint16_t w);
int16_t RDICOMP(const RD *rd, const uint8_t *a, const uint8_t *b, int16_t n);
uint8_t XIVERSION(uint16_t v);  // (v + SORTSIG) mod 255

uint8_t TOUPPER1(uint8_t c);
uint8_t TOLOWER1(uint8_t c);
int16_t ISALPHA1(uint8_t c);
int16_t ISDIGIT1(uint8_t c);

inline int16_t MAX1(int16_t a, int16_t b) { return a > b ? a : b; }
inline int16_t MIN1(int16_t a, int16_t b) { return a < b ? a : b; }
inline int32_t LMAX1(int32_t a, int32_t b) { return a > b ? a : b; }

char *CHARCAT(char *s, char c);
void CLEARCHARS(void *p, uint16_t count);
int16_t CAPEQUAL(const char *a, const char *b);
void BLANKTRIM(char *s);
int16_t COMMON(const char *s, const char *set);
int16_t FINDMA(const char *s, char c);
int16_t FINDMI(const uint16_t *words, uint16_t value, uint16_t count);
int16_t FINDMCX(const uint8_t *p, uint8_t value, uint16_t count, uint16_t *pos);
int16_t FINDMC(const uint8_t *p, uint8_t value, uint16_t count);
int16_t FINDMMC(const uint8_t *p, uint8_t value, uint16_t count);
int16_t FINDMMI(const uint16_t *words, uint16_t value, uint16_t count);
uint16_t FNDXA(const char *s, char c);
uint16_t STRCOP(char *dst, const char *src);
void STRUPPER(char *s);
void STRLOWER(char *s);
void STRCPYUPPER(char *dst, const char *src);
void STRCPYLOWER(char *dst, const char *src);
void STOUPPER(uint8_t *p, uint16_t count);
int16_t STRNPLUS(char *dst, const char *s1, const char *s2, uint16_t limit);
int16_t STRPLUS(char *dst, const char *s1, const char *s2);
void COPY1(uint8_t **dst, const void *src, uint16_t count);

}  // namespace kl

#endif  // ENGINE_STORAGE_COMPARE_H
