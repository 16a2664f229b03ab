// TABSHOW2 - lists one table: a header line with the field names, then one
// line per record with the fields in padded columns.
//
// Usage: TABSHOW2 [table]. Without a table name on the command line the
// program asks for one. Exit status: 0 after the listing, 1 when the table
// cannot be opened, the engine's code when the engine cannot be started.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <vector>

#include "engine/api/engine_api.h"

namespace {

constexpr int kNameSize = 26;      // field name or type string with terminator
constexpr int kMaxTyped = 40;      // longest table name accepted at the prompt
constexpr int kAlphaSize = 512;    // buffer for one alpha value
constexpr size_t kOutBufSize = 1 << 20;

TABLEHANDLE tableHandle;
RECORDHANDLE recHandle;
RECORDNUMBER nRecs;
int16_t nFields;
// Sized from nFields, so a table with any number of fields lists all of them.
std::vector<std::array<char, kNameSize>> fieldNames;
std::vector<std::array<char, kNameSize>> fieldTypes;
std::vector<int16_t> fieldSize;
char filename[256];  // typed name; longer than kMaxTyped is refused

// ---- Output ------------------------------------------------------------------
//
// The listing is the program's whole work, so values are formatted here
// without printf: each helper writes exactly what the printf conversion named
// beside it writes ("%g" through std::to_chars with precision 6, which
// formats as printf does, "-nan" and "inf" included).

// Record lines are collected here and handed to stdio a block at a time.
char pending[1 << 16];
size_t pendingLen = 0;

void FlushPending() {
  fwrite(pending, 1, pendingLen, stdout);
  pendingLen = 0;
}

void Put(const char *s, size_t n) {
  if (n > sizeof pending - pendingLen) {
    FlushPending();
    if (n > sizeof pending) {
      fwrite(s, 1, n, stdout);
      return;
    }
  }
  memcpy(pending + pendingLen, s, n);
  pendingLen += n;
}

void PutChar(char c) {
  if (pendingLen == sizeof pending) FlushPending();
  pending[pendingLen++] = c;
}

void PutStr(const char *s) { Put(s, strlen(s)); }

void PutPadded(const char *s, size_t n, int width, bool leftJustify) {
  static const char kBlanks[] = "                                ";
  size_t pad = width > 0 && static_cast<size_t>(width) > n ? static_cast<size_t>(width) - n : 0;
  if (leftJustify) Put(s, n);
  while (pad > 0) {
    const size_t k = pad < sizeof kBlanks - 1 ? pad : sizeof kBlanks - 1;
    Put(kBlanks, k);
    pad -= k;
  }
  if (!leftJustify) Put(s, n);
}

void PutText(const char *s, int width, bool leftJustify) {  // "%*s", "%-*s"
  PutPadded(s, strlen(s), width, leftJustify);
}

void PutInt(long v, int width, bool leftJustify) {  // "%*d", "%-*d"
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  PutPadded(buf, static_cast<size_t>(res.ptr - buf), width, leftJustify);
}

// "%g" of v into buf; returns the length. Most values in a table have few
// digits: when 1 <= |v| < 1000000 and v * 10^(5 - e) (e = digits before the
// point - 1) is a whole number k, the correctly rounded six significant digits
// are those of k, so they are written directly; everything else (small,
// large, zero, NaN, infinite, more digits) goes through std::to_chars.
size_t FormatG(double v, char *buf) {
  static const double kPow10[] = {1, 10, 100, 1000, 10000, 100000};
  const double x = v < 0 ? -v : v;
  if (x >= 1.0 && x < 1000000.0) {
    const int e = x >= 100000 ? 5 : x >= 10000 ? 4 : x >= 1000 ? 3 : x >= 100 ? 2 : x >= 10 ? 1 : 0;
    const double scaled = x * kPow10[5 - e];
    if (scaled >= 100000.0 && scaled < 1000000.0 &&
        scaled == static_cast<double>(static_cast<long>(scaled))) {
      long k = static_cast<long>(scaled);
      char digits[6];
      for (int i = 5; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + k % 10);
        k /= 10;
      }
      char *p = buf;
      if (v < 0) *p++ = '-';
      for (int i = 0; i <= e; ++i) *p++ = digits[i];
      int last = 5;
      while (last > e && digits[last] == '0') --last;
      if (last > e) {
        *p++ = '.';
        for (int i = e + 1; i <= last; ++i) *p++ = digits[i];
      }
      return static_cast<size_t>(p - buf);
    }
  }
  return static_cast<size_t>(std::to_chars(buf, buf + 64, v, std::chars_format::general, 6).ptr - buf);
}

void PutDouble(double v, int width, bool leftJustify) {  // "%*g", "%-*g"
  char buf[64];
  PutPadded(buf, FormatG(v, buf), width, leftJustify);
}

// Results of calls after the table is open are looked at but not shown; a
// failed call does not stop the listing.
void Check(int16_t rc) {
  if (rc != 0) (void)KLERRMSG(rc);
}

void ClearScreen() {
  if (isatty(STDOUT_FILENO)) fputs("\033[H\033[2J", stdout);
}

int16_t Initialize() {
  int16_t rc = KLNETINIT("c:\\apps\\kalinor3", 1, "demoprog");
  if (rc != 0) printf("%s\n", KLERRMSG(rc));
  return rc;
}

void Intro() {
  printf("\nThis is a program that reads from a Kalinor table,\n"
         "and prints the data to the screen, each record on a \n"
         "separate line.\n\n");
}

void OpenTable(char *name) {
  if (KLTBLOPEN(name, &tableHandle, 0, 0) != 0) {
    printf("Cannot open table %s\n", name);
    exit(1);
  }
  Check(KLRECBUFOPEN(tableHandle, &recHandle));
}

int16_t AtLeast(int16_t width, int16_t floor) { return width > floor ? width : floor; }

void GetTableStructure() {
  Check(KLTBLNRECS(tableHandle, &nRecs));
  Check(KLRECNFLDS(tableHandle, &nFields));
  const int n = nFields > 0 ? nFields : 0;
  fieldNames.assign(n, {});
  fieldTypes.assign(n, {});
  fieldSize.assign(n, 0);
  for (int i = 0; i < n; ++i) {
    Check(KLFLDNAME(tableHandle, static_cast<FIELDHANDLE>(i + 1), kNameSize, fieldNames[i].data()));
    Check(KLFLDTYPE(tableHandle, static_cast<FIELDHANDLE>(i + 1), kNameSize, fieldTypes[i].data()));
    const int16_t len = static_cast<int16_t>(strlen(fieldNames[i].data()));
    switch (fieldTypes[i][0]) {
      case '$':
      case 'D':
      case 'N':
        fieldSize[i] = AtLeast(len, 10);
        break;
      case 'A':
        fieldSize[i] = AtLeast(len, static_cast<int16_t>(atoi(fieldTypes[i].data() + 1)));
        break;
      case 'S':
        fieldSize[i] = AtLeast(len, 5);
        break;
      default:
        break;
    }
  }
}

void PrintTableHeader() {
  for (size_t i = 0; i < fieldSize.size(); ++i) printf("%-*s  ", fieldSize[i], fieldNames[i].data());
  printf("\n");
}

void PrintTableRecord() {
  for (size_t i = 0; i < fieldSize.size(); ++i) {
    const FIELDHANDLE f = static_cast<FIELDHANDLE>(i + 1);
    const int width = fieldSize[i];
    switch (fieldTypes[i][0]) {
      case '$':
      case 'N': {  // "%*g  "
        double value = 0;
        Check(KLGETDOUB(recHandle, f, &value));
        PutDouble(value, width, false);
        PutStr("  ");
        break;
      }
      case 'A': {  // "%-*s  "
        char text[kAlphaSize];
        text[0] = '\0';
        Check(KLGETALPHA(recHandle, f, kAlphaSize, text));
        PutText(text, width, true);
        PutStr("  ");
        break;
      }
      case 'D': {  // "%-02d/%-02d/%-04d  ": the "0" flags have no effect next to "-"
        int32_t date = 0;
        int16_t month = 0, day = 0, year = 0;
        Check(KLGETDATE(recHandle, f, &date));
        Check(KLDATEDECODE(date, &month, &day, &year));
        PutInt(month, 2, true);
        PutChar('/');
        PutInt(day, 2, true);
        PutChar('/');
        PutInt(year, 4, true);
        PutStr("  ");
        break;
      }
      case 'S': {  // "%*d  "
        int16_t value = 0;
        Check(KLGETSHORT(recHandle, f, &value));
        PutInt(value, width, false);
        PutStr("  ");
        break;
      }
      default:
        PutStr("unknown\t");
        break;
    }
  }
  PutChar('\n');
}

void PrintTable() {
  // A 32-bit counter: tables of more than 32,767 records are listed whole.
  for (RECORDNUMBER n = 0; n < nRecs; ++n) {
    Check(KLRECGOTO(tableHandle, n + 1));
    Check(KLRECGET(tableHandle, recHandle));
    PrintTableRecord();
  }
  FlushPending();
}

void CloseTable() {
  Check(KLRECBUFCLOSE(recHandle));
  Check(KLTBLCLOSE(tableHandle));
}

void Terminate() { Check(KLEXIT()); }

}  // namespace

int main(int argc, char **argv) {
  static char outBuf[kOutBufSize];
  setvbuf(stdout, outBuf, _IOFBF, sizeof outBuf);
  ClearScreen();
  int16_t rc = Initialize();
  if (rc != 0) return rc;
  char *name = nullptr;
  if (argc > 1) {
    name = argv[1];
  } else {
    Intro();
    printf("Enter table name: ");
    fflush(stdout);
    if (scanf("%255s", filename) != 1) filename[0] = '\0';
    if (strlen(filename) > kMaxTyped) {
      printf("Cannot open table %s\n", filename);
      return 1;
    }
    name = filename;
  }
  OpenTable(name);
  GetTableStructure();
  PrintTableHeader();
  PrintTable();
  CloseTable();
  Terminate();
  return 0;
}
