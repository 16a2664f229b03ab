// TABSHOW - lists one table: for every record a "Record #" line with the
// record's counter, then one line per field with its name and value, then an
// empty line.
//
// Usage: TABSHOW [table]. Without a table name on the command line the
// program asks for one. Exit status: 0 after the listing, 1 when the table
// cannot be opened, the engine's code when the engine cannot be started.
// Results of engine calls after the table is open are not looked at.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <vector>

#include "engine/api/engine_api.h"

namespace {

constexpr int kNameSize = 26;    // field name or type string with terminator
constexpr int kMaxTyped = 40;    // longest table name accepted at the prompt
constexpr int kAlphaSize = 512;  // buffer for one alpha value
constexpr size_t kOutBufSize = 1 << 20;

TABLEHANDLE tableHandle;
RECORDHANDLE recHandle;
RECORDNUMBER nRecs;
int16_t nFields;
// Sized from nFields, so a table with any number of fields lists all of them.
std::vector<std::array<char, kNameSize>> fieldNames;
std::vector<std::array<char, kNameSize>> fieldTypes;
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
         "and prints the data to the screen, each field on a \n"
         "separate line.\n\n");
}

void OpenTable(char *name) {
  if (KLTBLOPEN(name, &tableHandle, 0, 0) != 0) {
    printf("Cannot open table %s\n", name);
    exit(1);
  }
  KLRECBUFOPEN(tableHandle, &recHandle);
}

void GetTableStructure() {
  KLTBLNRECS(tableHandle, &nRecs);
  KLRECNFLDS(tableHandle, &nFields);
  const int n = nFields > 0 ? nFields : 0;
  fieldNames.assign(n, {});
  fieldTypes.assign(n, {});
  for (int i = 0; i < n; ++i) {
    KLFLDNAME(tableHandle, static_cast<FIELDHANDLE>(i + 1), kNameSize, fieldNames[i].data());
    KLFLDTYPE(tableHandle, static_cast<FIELDHANDLE>(i + 1), kNameSize, fieldTypes[i].data());
  }
}

// Starts a field line: "%-25s: " with the name.
void PutName(const char *name) {
  PutText(name, 25, true);
  PutStr(": ");
}

void PrintTableRecord(RECORDNUMBER n) {
  PutName("Record #");  // "%-25s: %d\n"
  PutInt(n, 0, false);
  PutChar('\n');
  for (size_t i = 0; i < fieldNames.size(); ++i) {
    const FIELDHANDLE f = static_cast<FIELDHANDLE>(i + 1);
    const char *name = fieldNames[i].data();
    switch (fieldTypes[i][0]) {
      case '$':
      case 'N': {  // "%-25s: %g\n"
        double value = 0;
        KLGETDOUB(recHandle, f, &value);
        PutName(name);
        PutDouble(value, 0, false);
        PutChar('\n');
        break;
      }
      case 'A': {  // "%-25s: %s\n"
        char text[kAlphaSize];
        text[0] = '\0';
        KLGETALPHA(recHandle, f, kAlphaSize, text);
        PutName(name);
        PutStr(text);
        PutChar('\n');
        break;
      }
      case 'D': {  // "%-25s: %d/%d/%d\n"
        int32_t date = 0;
        int16_t month = 0, day = 0, year = 0;
        KLGETDATE(recHandle, f, &date);
        KLDATEDECODE(date, &month, &day, &year);
        PutName(name);
        PutInt(month, 0, false);
        PutChar('/');
        PutInt(day, 0, false);
        PutChar('/');
        PutInt(year, 0, false);
        PutChar('\n');
        break;
      }
      case 'S': {  // "%-25s: %d\n"
        int16_t value = 0;
        KLGETSHORT(recHandle, f, &value);
        PutName(name);
        PutInt(value, 0, false);
        PutChar('\n');
        break;
      }
      default:
        PutStr("unknown\n");
        break;
    }
  }
  PutChar('\n');
}

void PrintTable() {
  // A 32-bit counter: tables of more than 32,767 records are listed whole.
  for (RECORDNUMBER n = 0; n < nRecs; ++n) {
    KLRECGOTO(tableHandle, n + 1);
    KLRECGET(tableHandle, recHandle);
    PrintTableRecord(n);
  }
  FlushPending();
}

void CloseTable() {
  KLRECBUFCLOSE(recHandle);
  KLTBLCLOSE(tableHandle);
}

void Terminate() { KLEXIT(); }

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
  PrintTable();
  CloseTable();
  Terminate();
  return 0;
}
