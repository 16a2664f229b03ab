// Fuzz target: a table file (and optionally its primary index file) built from
// the input is opened and every record and field read through the exported
// API. Damaged files must give error codes, never a crash, a hang or a read
// outside a buffer.
//
// Input layout: 2 bytes (little-endian) = length n of the table file, then n
// bytes of table file, then the rest as the primary index file (absent when
// empty).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/api/engine_api.h"

namespace {

std::string hostDir;  // temporary directory of this process
std::string dosName;  // the table's name as the engine sees it

void setUp() {
  // Every component of a table name has at most 8 characters.
  char tmpl[] = "/tmp/fzXXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  hostDir = tmpl;
  dosName = "c:" + hostDir + "/FZ";
  for (char &c : dosName) {
    if (c == '/') c = '\\';
  }
}

void writeFile(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

void readAllFields(RECORDHANDLE rh, int16_t nFields, const char (*types)[26]) {
  for (int16_t f = 1; f <= nFields; ++f) {
    char buf[512];
    double d;
    int16_t s;
    int32_t l;
    int16_t m, dd, y;
    switch (types[f - 1][0]) {
      case 'A':
        KLGETALPHA(rh, f, sizeof buf, buf);
        break;
      case 'D':
        if (KLGETDATE(rh, f, &l) == 0) KLDATEDECODE(l, &m, &dd, &y);
        break;
      case 'S':
        KLGETSHORT(rh, f, &s);
        break;
      default:
        KLGETDOUB(rh, f, &d);
        KLGETLONG(rh, f, &l);
        break;
    }
    KLFLDBLANK(rh, f, &s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (hostDir.empty()) setUp();
  if (size < 2) return 0;
  size_t dbLen = data[0] | (static_cast<size_t>(data[1]) << 8);
  if (dbLen > size - 2) dbLen = size - 2;
  writeFile(hostDir + "/FZ.DB", data + 2, dbLen);
  std::string kl = hostDir + "/FZ.KL";
  if (size - 2 - dbLen > 0) {
    writeFile(kl, data + 2 + dbLen, size - 2 - dbLen);
  } else {
    unlink(kl.c_str());
  }

  KLSETDEFAULTS(8, 0, 0, 0, 0, nullptr);
  if (KLINIT() != 0) return 0;
  char name[300];
  std::snprintf(name, sizeof name, "%s", dosName.c_str());
  TABLEHANDLE th = 0;
  if (KLTBLOPEN(name, &th, 0, 0) == 0) {
    RECORDHANDLE rh = 0;
    KLRECBUFOPEN(th, &rh);
    RECORDNUMBER nRecs = 0;
    int16_t nFields = 0;
    KLTBLNRECS(th, &nRecs);
    KLRECNFLDS(th, &nFields);
    static char types[1024][26];
    if (nFields > 1024) nFields = 1024;
    for (int16_t f = 1; f <= nFields; ++f) {
      char fname[26];
      KLFLDNAME(th, f, sizeof fname, fname);
      if (KLFLDTYPE(th, f, sizeof types[0], types[f - 1]) != 0) types[f - 1][0] = '\0';
    }
    RECORDNUMBER limit = nRecs < 3000 ? nRecs : 3000;
    for (RECORDNUMBER r = 1; r <= limit; ++r) {
      if (KLRECGOTO(th, r) != 0) break;
      if (KLRECGET(th, rh) == 0) readAllFields(rh, nFields, types);
    }
    // To each end, as a caller reads a table: every step that succeeds
    // reaches another record, so a table of nRecs records ends within nRecs
    // steps, with 101/102 or a damage code. More would be a read that never
    // ends (a small table is read to its end; a large one for 3000 steps).
    if (KLRECLAST(th) == 0) {
      for (RECORDNUMBER i = 0; i < 3000 && KLRECPREV(th) == 0; ++i) {
        if (i >= nRecs) __builtin_trap();
        KLRECGET(th, rh);
      }
    }
    if (KLRECFIRST(th) == 0) {
      for (RECORDNUMBER i = 0; i < 3000 && KLRECNEXT(th) == 0; ++i) {
        if (i >= nRecs) __builtin_trap();
        KLRECGET(th, rh);
      }
    }
    RECORDNUMBER cur;
    KLRECNUM(th, &cur);
    KLRECBUFCLOSE(rh);
    KLTBLCLOSE(th);
  }
  KLEXIT();
  return 0;
}
