// compare.cc - value comparison, the sort order table, case mapping and the
// engine's string and memory utilities.
//
// Sort order table supplied by the caller (1637 bytes):
//
//   offset  size  content
//   0       101   text; the table's name stands between its first two '"'
//                 characters, both before the first zero byte, at most 10 long
//   101     256   TOTAL: position of each character in the full order
//   357     512   ALFORD: per character a little-endian word, low byte the
//                 primary weight, high byte the expansion character (0 = none)
//   869     256   ALFUPPER: upper-case partner (0 = itself)
//   1125    256   ALFLOWER: lower-case partner (0 = not a letter)
//   1381    128   LICSTOASCII: character conversion (kept, not consulted)
//   1509    128   ASCIITOLICS: character conversion (kept, not consulted)
//
// The 1280 bytes at 101..1380 are kept in one allocated area for the whole
// session. The table's content is the caller's: nothing here may loop or read
// out of range whatever weights and expansions it holds.
#include "engine/storage/compare.h"

#include <cstring>

#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/storage/field_types.h"
#include "engine/storage/table_file.h"

namespace kl {

int16_t TABLESORT = 0;
uint16_t SORTSIG = 0;
const uint8_t *TOTAL = nullptr;
const uint8_t *ALFORD = nullptr;
const uint8_t *ALFUPPER = nullptr;
const uint8_t *ALFLOWER = nullptr;
uint8_t LICSTOASCII[128];
uint8_t ASCIITOLICS[128];

namespace {

constexpr int kSortTextSize = 101;
constexpr int kSortAreaSize = 1280;
constexpr int kMaxSortName = 10;

uint8_t *sortArea = nullptr;  // the allocated 1280-byte area while TABLESORT is 1

// Checks the table's name and sets TABLESORT and SORTSIG. Returns 1 to accept.
int16_t CKSORTNAME(const uint8_t *work, bool given) {
  TABLESORT = 1;
  if (!given) {
    TABLESORT = 0;
    return 1;
  }
  int first = -1, second = -1;
  for (int i = 0; i < kSortTextSize && work[i] != 0; ++i) {
    if (work[i] != '"') continue;
    if (first < 0) {
      first = i;
    } else {
      second = i;
      break;
    }
  }
  if (second < 0 || second - first - 1 > kMaxSortName) return 0;
  const uint8_t *name = work + first + 1;
  const int len = second - first - 1;
  if (len >= 5 && std::memcmp(name, "ascii", 5) == 0) {
    SORTSIG = 0;
  } else {
    uint16_t sum = 0;
    for (int i = 0; i < len; ++i) sum = static_cast<uint16_t>(sum + name[i]);
    SORTSIG = sum;
  }
  return 1;
}

}  // namespace

int16_t LOADSORTTABLE(const char *table) {
  FreeSortTable();  // a second load in one session never leaks the first area
  SORTSIG = 0;
  auto *work = static_cast<uint8_t *>(MALLOC1(kSortTableSize));
  if (table != nullptr)
    std::memcpy(work, table, kSortTableSize);
  else
    std::memset(work, 0, kSortTableSize);
  if (!CKSORTNAME(work, table != nullptr)) {
    FREE1(work);
    TABLESORT = 0;
    SORTSIG = 0;
    return SETKLERROR(KLERR_INVALID_SORT_TABLE);
  }
  uint8_t saved[kSortAreaSize];
  std::memcpy(saved, work + kSortTextSize, kSortAreaSize);
  std::memcpy(LICSTOASCII, work + kSortTextSize + kSortAreaSize, 128);
  std::memcpy(ASCIITOLICS, work + kSortTextSize + kSortAreaSize + 128, 128);
  FREE1(work);
  if (TABLESORT == 0) return 1;
  // Until the area exists alpha values compare as bytes, so a failed
  // allocation (raised as 40) leaves a consistent state behind.
  TABLESORT = 0;
  sortArea = static_cast<uint8_t *>(MALLOC1(kSortAreaSize));
  std::memcpy(sortArea, saved, kSortAreaSize);
  TOTAL = sortArea;
  ALFORD = sortArea + 256;
  ALFUPPER = sortArea + 768;
  ALFLOWER = sortArea + 1024;
  TABLESORT = 1;
  return 1;
}

void FreeSortTable() {
  if (sortArea != nullptr) FREE1(sortArea);
  sortArea = nullptr;
  TOTAL = ALFORD = ALFUPPER = ALFLOWER = nullptr;
  TABLESORT = 0;
  SORTSIG = 0;
}

// ---- Comparison -----------------------------------------------------------------

int16_t TCOMP(const uint8_t *a, const uint8_t *b, uint16_t n) {
  const int c = std::memcmp(a, b, n);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

namespace {

// One side of an alpha collation: its field, the characters left, and how many
// expansions in a row produced the current character.
struct AlfSide {
  const uint8_t *p;
  uint16_t left;
  uint16_t chain;
  uint8_t c;

  void advance() {
    chain = 0;
    if (left > 0) {
      --left;
      ++p;
    }
    c = left > 0 ? *p : 0;
  }
};

// A chain of expansions longer than the character set can only be a cycle in
// the caller's table; past it the character is taken as not expanding.
constexpr uint16_t kMaxExpandChain = 256;

}  // namespace

int16_t ALFCMP(const uint8_t *a, const uint8_t *b, uint16_t w) {
  if (ALFORD == nullptr) return TCOMP(a, b, w);
  AlfSide sa{a, w, 0, static_cast<uint8_t>(w > 0 ? a[0] : 0)};
  AlfSide sb{b, w, 0, static_cast<uint8_t>(w > 0 ? b[0] : 0)};
  int r = 0;
  for (;;) {
    // Both fields used up: only the zero filler (and, in a table that gives
    // the zero byte a weight or an expansion, what it expands to) is left, and
    // it is the same on both sides. A sound table ends here anyway, through
    // the zero byte's primary weight 0; a table that weights or expands the
    // zero byte would otherwise go round it for ever.
    if (sa.left == 0 && sb.left == 0) return static_cast<int16_t>(r);
    const uint8_t pa = ALFORD[2 * sa.c], pb = ALFORD[2 * sb.c];
    uint8_t ea = ALFORD[2 * sa.c + 1], eb = ALFORD[2 * sb.c + 1];
    if (pa != pb) return static_cast<int16_t>(TOTAL[sa.c] - TOTAL[sb.c]);
    if (pa == 0) return static_cast<int16_t>(r);
    if (sa.chain >= kMaxExpandChain) ea = 0;
    if (sb.chain >= kMaxExpandChain) eb = 0;
    if (ea == 0 && eb == 0) {
      if (r == 0) r = TOTAL[sa.c] - TOTAL[sb.c];
      sa.advance();
      sb.advance();
    } else {
      if (ea != 0) {
        sa.c = ea;
        ++sa.chain;
      } else {
        sa.advance();
      }
      if (eb != 0) {
        sb.c = eb;
        ++sb.chain;
      } else {
        sb.advance();
      }
      if (r == 0 && !(ea != 0 && eb != 0)) r = ea - eb;
    }
  }
}

// Runs once per key visited: compares the stored bytes in place, alpha fields
// through the sort order and everything else as unsigned bytes.
int16_t RDICOMP(const RD *rd, const uint8_t *a, const uint8_t *b, int16_t n) {
  if (TABLESORT == 0) return TCOMP(a, b, static_cast<uint16_t>(n > 0 ? n : 0));
  const uint16_t *types = rd->fieldTypes.data();
  const size_t nf = rd->fieldTypes.size();
  int rest = n;
  for (size_t i = 0; i < nf && rest > 0; ++i) {
    const uint16_t t = types[i];
    const uint16_t w = PREC(t);
    const int16_t c = FAMILY(t) == kFamilyAlpha ? ALFCMP(a, b, w) : TCOMP(a, b, w);
    if (c != 0) return c;
    a += w;
    b += w;
    rest -= w;
  }
  return 0;
}

uint8_t XIVERSION(uint16_t v) {
  return static_cast<uint8_t>(static_cast<uint16_t>(v + SORTSIG) % 255);
}

// ---- Case mapping and classification ---------------------------------------------

uint8_t TOUPPER1(uint8_t c) {
  if (ALFUPPER != nullptr) return ALFUPPER[c] != 0 ? ALFUPPER[c] : c;
  return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

uint8_t TOLOWER1(uint8_t c) {
  if (ALFLOWER != nullptr) return ALFLOWER[c] != 0 ? ALFLOWER[c] : c;
  return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c - 'A' + 'a') : c;
}

int16_t ISALPHA1(uint8_t c) {
  if (ALFLOWER != nullptr) return ALFLOWER[c] != 0 ? 1 : 0;
  return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ? 1 : 0;
}

int16_t ISDIGIT1(uint8_t c) { return (c >= '0' && c <= '9') ? 1 : 0; }

// ---- Strings and memory -----------------------------------------------------------

char *CHARCAT(char *s, char c) {
  static char one[2];
  one[0] = c;
  one[1] = '\0';
  return std::strcat(s, one);
}

void CLEARCHARS(void *p, uint16_t count) { std::memset(p, 0, count); }

static uint8_t AsciiLower(uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c - 'A' + 'a') : c;
}

int16_t CAPEQUAL(const char *a, const char *b) {
  for (;; ++a, ++b) {
    if (AsciiLower(static_cast<uint8_t>(*a)) != AsciiLower(static_cast<uint8_t>(*b))) return 0;
    if (*a == '\0') return 1;
  }
}

void BLANKTRIM(char *s) {
  size_t n = std::strlen(s);
  while (n > 0 && s[n - 1] == ' ') s[--n] = '\0';
}

int16_t COMMON(const char *s, const char *set) {
  for (; *s != '\0'; ++s)
    if (std::strchr(set, *s) != nullptr) return 1;
  return 0;
}

int16_t FINDMA(const char *s, char c) {
  if (c == '\0') return 0;
  return std::strchr(s, c) != nullptr ? 1 : 0;
}

int16_t FINDMI(const uint16_t *words, uint16_t value, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i)
    if (words[i] == value) return 1;
  return 0;
}

int16_t FINDMCX(const uint8_t *p, uint8_t value, uint16_t count, uint16_t *pos) {
  const void *hit = count > 0 ? std::memchr(p, value, count) : nullptr;
  *pos = hit != nullptr ? static_cast<uint16_t>(static_cast<const uint8_t *>(hit) - p) : count;
  return hit != nullptr ? 1 : 0;
}

int16_t FINDMC(const uint8_t *p, uint8_t value, uint16_t count) {
  return (count > 0 && std::memchr(p, value, count) != nullptr) ? 1 : 0;
}

int16_t FINDMMC(const uint8_t *p, uint8_t value, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i)
    if (p[i] != value) return 1;
  return 0;
}

int16_t FINDMMI(const uint16_t *words, uint16_t value, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i)
    if (words[i] != value) return 1;
  return 0;
}

uint16_t FNDXA(const char *s, char c) {
  uint16_t i = 0;
  while (s[i] != '\0' && s[i] != c) ++i;
  return i;
}

uint16_t STRCOP(char *dst, const char *src) {
  const size_t n = std::strlen(src);
  std::memmove(dst, src, n + 1);
  return static_cast<uint16_t>(n);
}

void STRUPPER(char *s) {
  for (; *s != '\0'; ++s) *s = static_cast<char>(TOUPPER1(static_cast<uint8_t>(*s)));
}

void STRLOWER(char *s) {
  for (; *s != '\0'; ++s) *s = static_cast<char>(TOLOWER1(static_cast<uint8_t>(*s)));
}

void STRCPYUPPER(char *dst, const char *src) {
  STRCOP(dst, src);
  STRUPPER(dst);
}

void STRCPYLOWER(char *dst, const char *src) {
  STRCOP(dst, src);
  STRLOWER(dst);
}

void STOUPPER(uint8_t *p, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) p[i] = TOUPPER1(p[i]);
}

// s2 is buffered first, so dst may overlap either string. The tail s2 is kept
// whole in preference to s1. When s2 with its terminator alone does not fit the
// limit, the result is the first limit - 1 characters of s2 and a terminator:
// the destination is always a terminated string within the limit.
int16_t STRNPLUS(char *dst, const char *s1, const char *s2, uint16_t limit) {
  if (limit == 0 || limit > 256) limit = 256;
  char buf[256];
  const size_t len1 = std::strlen(s1);
  const size_t len2 = std::strlen(s2);
  size_t k = len2 + 1;
  bool cut = false;
  if (k > limit) {
    k = limit;
    cut = true;
  }
  std::memcpy(buf, s2, k);
  if (cut) buf[k - 1] = '\0';
  size_t j = len1;
  if (j > limit - k) j = limit - k;
  std::memmove(dst, s1, j);
  std::memcpy(dst + j, buf, k);
  return (!cut && j + k == len1 + len2 + 1) ? 1 : 0;
}

int16_t STRPLUS(char *dst, const char *s1, const char *s2) { return STRNPLUS(dst, s1, s2, 0); }

void COPY1(uint8_t **dst, const void *src, uint16_t count) {
  std::memcpy(*dst, src, count);
  *dst += count;
}

}  // namespace kl
