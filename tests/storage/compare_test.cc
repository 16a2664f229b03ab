// Comparison, sort order tables, case mapping and the string utilities.
#include "engine/storage/compare.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/errors.h"
#include "engine/storage/field_types.h"
#include "engine/storage/table_file.h"

using namespace kl;

namespace {

constexpr int TEXT = 0, TOT = 101, ORD = 357, UPPER = 869, LOWER = 1125, L2A = 1381, A2L = 1509;

// A sort order table in which every character is its own position and
// primary weight, with no expansions and no case partners.
struct SortTable {
  std::vector<char> b = std::vector<char>(kSortTableSize, 0);
  explicit SortTable(const char *text) {
    std::memcpy(b.data() + TEXT, text, std::strlen(text));
    for (int c = 0; c < 256; ++c) {
      total(c, c);
      order(c, c, 0);
    }
  }
  void total(int c, int pos) { b[TOT + c] = static_cast<char>(pos); }
  void order(int c, int weight, int expansion) {
    b[ORD + 2 * c] = static_cast<char>(weight);
    b[ORD + 2 * c + 1] = static_cast<char>(expansion);
  }
  const char *data() const { return b.data(); }
};

// Letters collate case-blind first: positions run 0, A, a, B, b, ... Z, z,
// then every other character; a letter's primary weight is the position of its
// upper-case form, so case only breaks ties.
SortTable CaseTable(const char *text) {
  SortTable t(text);
  std::vector<int> order = {0};
  for (int c = 'A'; c <= 'Z'; ++c) {
    order.push_back(c);
    order.push_back(c + 32);
  }
  for (int c = 1; c < 256; ++c)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) order.push_back(c);
  for (int pos = 0; pos < 256; ++pos) t.total(order[pos], pos);
  for (int c = 0; c < 256; ++c) {
    const bool lower = c >= 'a' && c <= 'z';
    const int base = lower ? c - 32 : c;
    const int weight = static_cast<uint8_t>(t.b[TOT + base]);
    t.order(c, weight, 0);
    if (lower || (c >= 'A' && c <= 'Z')) {
      t.b[UPPER + c] = static_cast<char>(base);
      t.b[LOWER + c] = static_cast<char>(base + 32);
    }
  }
  return t;
}

int Sign(int v) { return (v > 0) - (v < 0); }

// Collates two texts as alpha fields of width w (zero-padded).
int Alf(const char *a, const char *b, uint16_t w = 8) {
  std::vector<uint8_t> fa(w, 0), fb(w, 0);
  std::memcpy(fa.data(), a, std::min<size_t>(std::strlen(a), w));
  std::memcpy(fb.data(), b, std::min<size_t>(std::strlen(b), w));
  return Sign(ALFCMP(fa.data(), fb.data(), w));
}

class SortOrder : public ::testing::Test {
 protected:
  void SetUp() override { KL_ERROR_CODE = 0; }
  void TearDown() override { FreeSortTable(); }
  void Load(const SortTable &t) { ASSERT_EQ(LOADSORTTABLE(t.data()), 1); }
};

}  // namespace

TEST(Compare, TcompIsUnsignedBytewise) {
  const uint8_t a[] = {0x01, 0x80, 0x00}, b[] = {0x01, 0x7F, 0xFF};
  EXPECT_EQ(TCOMP(a, b, 3), 1);
  EXPECT_EQ(TCOMP(b, a, 3), -1);
  EXPECT_EQ(TCOMP(a, b, 1), 0);
  EXPECT_EQ(TCOMP(a, a, 3), 0);
  EXPECT_EQ(TCOMP(a, b, 0), 0);
}

TEST_F(SortOrder, NoTableComparesBytes) {
  ASSERT_EQ(LOADSORTTABLE(nullptr), 1);
  EXPECT_EQ(TABLESORT, 0);
  EXPECT_EQ(SORTSIG, 0);
  RD rd;
  rd.numFields = 1;
  rd.fieldTypes = {MKTYPE(kTypeAlpha, 1)};
  rd.fieldOffsets = {0, 1};
  const uint8_t B = 'B', a = 'a';
  EXPECT_LT(RDICOMP(&rd, &B, &a, 1), 0);
  EXPECT_EQ(TOUPPER1('q'), 'Q');
  EXPECT_EQ(TOLOWER1('Q'), 'q');
  EXPECT_EQ(TOUPPER1(0xE4), 0xE4);
  EXPECT_EQ(ISALPHA1('z'), 1);
  EXPECT_EQ(ISALPHA1(0xE4), 0);
  EXPECT_EQ(ISDIGIT1('7'), 1);
  EXPECT_EQ(ISDIGIT1('x'), 0);
}

TEST_F(SortOrder, NamesAndSignatures) {
  struct Case {
    const char *text;
    uint16_t sig;
  } cases[] = {
      {"order \"abc\" for tests", 294},
      {"\"ascii\"", 0},
      {"\"asciiplus\"", 0},
      {"\"ASCII\"", 65 + 83 + 67 + 73 + 73},
      {"\"\"", 0},
      {"x\"abcdefghij\"", 97 + 98 + 99 + 100 + 101 + 102 + 103 + 104 + 105 + 106},
  };
  for (const Case &c : cases) {
    SortTable t(c.text);
    t.b[L2A + 5] = 'L';
    t.b[A2L + 127] = 'Z';
    ASSERT_EQ(LOADSORTTABLE(t.data()), 1) << c.text;
    EXPECT_EQ(TABLESORT, 1) << c.text;
    EXPECT_EQ(SORTSIG, c.sig) << c.text;
    EXPECT_EQ(LICSTOASCII[5], 'L');
    EXPECT_EQ(ASCIITOLICS[127], 'Z');
    FreeSortTable();
  }
  SortTable abc("\"abc\"");
  Load(abc);
  EXPECT_EQ(static_cast<uint8_t>(SORTSIG), 38);  // the sort-order byte of new files
  EXPECT_EQ(XIVERSION(250), 34);
}

TEST_F(SortOrder, BadTablesAreRefusedWith112) {
  SortTable afterZero("no name");
  std::memcpy(afterZero.b.data() + 20, "\"abc\"", 5);  // quotes after the first zero byte
  const SortTable oneQuote("only \"one quote"), none("no quotes at all"), eleven("\"abcdefghijk\"");
  for (const SortTable *t :
       std::initializer_list<const SortTable *>{&oneQuote, &none, &eleven, &afterZero}) {
    KL_ERROR_CODE = 0;
    EXPECT_EQ(LOADSORTTABLE(t->data()), 0) << t->data();
    EXPECT_EQ(KL_ERROR_CODE, 112);
    EXPECT_EQ(TABLESORT, 0);
    EXPECT_EQ(SORTSIG, 0);
    EXPECT_EQ(ALFORD, nullptr);
  }
  // A text of 101 characters without a zero byte is searched only within the text.
  SortTable full("x");
  std::memset(full.b.data(), 'x', 101);
  full.b[100] = '"';
  full.b[101] = 'a';  // first byte of TOTAL, not part of the text
  full.b[102] = '"';
  EXPECT_EQ(LOADSORTTABLE(full.data()), 0);
}

TEST_F(SortOrder, CaseDecidesOnlyAfterPrimaryWeights) {
  Load(CaseTable("\"case\""));
  EXPECT_GT(Alf("a", "A"), 0);
  EXPECT_LT(Alf("A", "ab"), 0);
  EXPECT_LT(Alf("aa", "Ab"), 0);
  EXPECT_GT(Alf("B", "a"), 0);
  EXPECT_EQ(Alf("abc", "abc"), 0);
  EXPECT_LT(Alf("ab", "abc"), 0);  // the shorter value ends first
  EXPECT_LT(Alf("Zebra", "zebra"), 0);
  EXPECT_EQ(TOUPPER1('q'), 'Q');
  EXPECT_EQ(TOLOWER1('Q'), 'q');
  EXPECT_EQ(TOLOWER1('1'), '1');
  EXPECT_EQ(ISALPHA1('q'), 1);
  EXPECT_EQ(ISALPHA1('1'), 0);
  char s[] = "MiXeD 1";
  STRUPPER(s);
  EXPECT_STREQ(s, "MIXED 1");
}

TEST_F(SortOrder, ExpansionSortsAsItsTwoCharacters) {
  SortTable t("\"expand\"");
  t.order('X', 's', 's');
  Load(t);
  EXPECT_GT(Alf("Xa", "ssa"), 0);
  EXPECT_LT(Alf("Xa", "ssb"), 0);
  EXPECT_LT(Alf("ssa", "Xa"), 0);
  EXPECT_GT(Alf("Xb", "ssa"), 0);
  EXPECT_EQ(Alf("Xa", "Xa"), 0);
}

// The caller's table is not trusted to be sensible: a weighted zero byte and
// expansion cycles must still end every comparison.
TEST_F(SortOrder, HostileTableStillTerminates) {
  SortTable t("\"evil\"");
  for (int c = 0; c < 256; ++c) t.order(c, 7, c);  // one weight, every character expands to itself
  Load(t);
  EXPECT_EQ(Alf("abc", "abc"), 0);
  (void)Alf("ab", "xyz", 3);
  (void)Alf("", "", 4);
  SortTable u("\"zeroweight\"");
  u.order(0, 9, 0);
  FreeSortTable();
  Load(u);
  EXPECT_EQ(Alf("", "", 6), 0);
  EXPECT_LT(Alf("a", "b", 6), 0);
  // A weighted zero byte that expands to a character of the same weight: past
  // the ends of both fields the filler and its expansion take turns.
  SortTable v("\"zeroexp\"");
  v.order(0, 9, 'x');
  v.order('x', 9, 0);
  FreeSortTable();
  Load(v);
  EXPECT_EQ(Alf("", "", 1), 0);
  EXPECT_EQ(Alf("ab", "ab", 4), 0);
  EXPECT_LT(Alf("a", "b", 3), 0);
}

TEST_F(SortOrder, AsciiNamedTableStillCollates) {
  Load(CaseTable("\"ascii\""));
  EXPECT_EQ(SORTSIG, 0);
  EXPECT_EQ(TABLESORT, 1);
  RD rd;
  rd.numFields = 1;
  rd.fieldTypes = {MKTYPE(kTypeAlpha, 1)};
  rd.fieldOffsets = {0, 1};
  const uint8_t B = 'B', a = 'a';
  EXPECT_GT(RDICOMP(&rd, &B, &a, 1), 0);  // through the table, not as bytes
}

TEST_F(SortOrder, RdicompComparesWholeFieldsUpToTheLength) {
  RD rd;
  rd.numFields = 3;
  rd.fieldTypes = {MKTYPE(kTypeAlpha, 3), MKTYPE(kTypeShort, 2), MKTYPE(kTypeAlpha, 2)};
  rd.fieldOffsets = {0, 3, 5, 7};
  uint8_t a[7] = {'a', 'b', 0}, b[7] = {'a', 'c', 0};
  SHENCODE(a + 3, 5);
  SHENCODE(b + 3, 5);
  a[5] = 'x';
  b[5] = 'y';

  // Without a table only the first n bytes count.
  EXPECT_EQ(RDICOMP(&rd, a, b, 1), 0);
  EXPECT_LT(RDICOMP(&rd, a, b, 2), 0);

  Load(CaseTable("\"case\""));
  // With one the first field is compared whole even when n ends inside it.
  EXPECT_LT(RDICOMP(&rd, a, b, 1), 0);
  b[1] = 'B';  // "aB" vs "ab": same primary weights, case decides
  EXPECT_LT(RDICOMP(&rd, b, a, 3), 0);
  b[1] = 'b';
  SHENCODE(b + 3, -5);  // numeric field compares as bytes
  EXPECT_GT(RDICOMP(&rd, a, b, 5), 0);
  SHENCODE(b + 3, 5);
  EXPECT_EQ(RDICOMP(&rd, a, b, 5), 0);  // key prefix: the third field is not looked at
  EXPECT_LT(RDICOMP(&rd, a, b, 7), 0);
  EXPECT_LT(RDICOMP(&rd, a, b, 100), 0);  // a length past the record stops at the last field
}

TEST(StringUtilities, StrnplusKeepsTheTailWhole) {
  const std::string s1(250, 'x'), s2 = "0123456789";
  char dst[300];
  EXPECT_EQ(STRNPLUS(dst, s1.c_str(), s2.c_str(), 256), 0);
  EXPECT_EQ(std::string(dst), std::string(245, 'x') + s2);

  EXPECT_EQ(STRPLUS(dst, "abc", "def"), 1);
  EXPECT_STREQ(dst, "abcdef");
  EXPECT_EQ(STRNPLUS(dst, "abc", "def", 7), 1);
  EXPECT_EQ(STRNPLUS(dst, "abc", "def", 6), 0);
  EXPECT_STREQ(dst, "abdef");

  // The destination may be one of the sources.
  char buf[64] = "head";
  EXPECT_EQ(STRNPLUS(buf, buf, "-tail", 64), 1);
  EXPECT_STREQ(buf, "head-tail");
  char buf2[64] = "tail";
  EXPECT_EQ(STRNPLUS(buf2, "head-", buf2, 64), 1);
  EXPECT_STREQ(buf2, "head-tail");

  // A tail that alone exceeds the limit is cut, and the result stays terminated.
  char small[8];
  EXPECT_EQ(STRNPLUS(small, "ab", "0123456789", 5), 0);
  EXPECT_STREQ(small, "0123");
}

TEST(StringUtilities, SmallHelpers) {
  struct Trim {
    const char *in, *out;
  } trims[] = {{"abcd   ", "abcd"}, {"   ", ""}, {"", ""}, {" a b ", " a b"}};
  for (const Trim &t : trims) {
    char s[16];
    std::strcpy(s, t.in);
    BLANKTRIM(s);
    EXPECT_STREQ(s, t.out);
  }
  EXPECT_EQ(CAPEQUAL("Name", "nAME"), 1);
  EXPECT_EQ(CAPEQUAL("Name", "Names"), 0);
  EXPECT_EQ(CAPEQUAL("", ""), 1);
  EXPECT_EQ(COMMON("a:b", "\\:"), 1);
  EXPECT_EQ(COMMON("ab", "\\:"), 0);
  EXPECT_EQ(COMMON("", "ab"), 0);
  EXPECT_EQ(FINDMA("abc", 'c'), 1);
  EXPECT_EQ(FINDMA("abc", '\0'), 0);
  EXPECT_EQ(FNDXA("a.b.c", '.'), 1);
  EXPECT_EQ(FNDXA("abc", '.'), 3);

  const uint8_t bytes[] = {5, 5, 7, 5};
  uint16_t pos = 99;
  EXPECT_EQ(FINDMCX(bytes, 7, 4, &pos), 1);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(FINDMCX(bytes, 9, 4, &pos), 0);
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(FINDMC(bytes, 7, 2), 0);
  EXPECT_EQ(FINDMMC(bytes, 5, 2), 0);
  EXPECT_EQ(FINDMMC(bytes, 5, 3), 1);
  const uint16_t words[] = {1, 1, 300};
  EXPECT_EQ(FINDMI(words, 300, 3), 1);
  EXPECT_EQ(FINDMI(words, 300, 2), 0);
  EXPECT_EQ(FINDMMI(words, 1, 2), 0);
  EXPECT_EQ(FINDMMI(words, 1, 3), 1);

  char s[16] = "ab";
  CHARCAT(s, 'c');
  EXPECT_STREQ(s, "abc");
  char d[16];
  EXPECT_EQ(STRCOP(d, "hello"), 5);
  EXPECT_STREQ(d, "hello");
  STRCPYLOWER(d, "HeLLo");
  EXPECT_STREQ(d, "hello");
  STRCPYUPPER(d, "HeLLo");
  EXPECT_STREQ(d, "HELLO");
  uint8_t mem[4] = {'a', 'b', 0, 'c'};
  STOUPPER(mem, 4);
  EXPECT_EQ(mem[3], 'C');
  CLEARCHARS(mem, 2);
  EXPECT_EQ(mem[0] | mem[1], 0);

  uint8_t out[8] = {};
  uint8_t *p = out;
  COPY1(&p, "abc", 3);
  COPY1(&p, "de", 2);
  EXPECT_EQ(p, out + 5);
  EXPECT_EQ(0, std::memcmp(out, "abcde", 5));
}
