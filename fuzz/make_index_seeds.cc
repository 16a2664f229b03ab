// make_index_seeds DIR OUT: makes small keyed tables with secondary indexes
// through the exported API in DIR (a scratch directory) and writes each
// table with all its files as one seed of fuzz_index into OUT, in the input
// layout of fuzz_index.cc (an operations byte, then one entry per file).
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/engine_api.h"

namespace {

void Check(const char *what, int16_t code) {
  if (code != 0) {
    std::fprintf(stderr, "make_index_seeds: %s: %d %s\n", what, code, KLERRMSG(code));
    std::exit(1);
  }
}

std::string ReadAll(const std::string &path) {
  std::string s;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// One file entry: kind (0 .DB, 1 .KL, 2 .Xhh, 3 .Yhh), field, length, bytes.
void Entry(std::string *seed, uint8_t kind, uint8_t field, const std::string &bytes) {
  if (bytes.size() > 0xFFFF) {
    std::fprintf(stderr, "make_index_seeds: a file of %zu bytes is too big for a seed\n",
                 bytes.size());
    std::exit(1);
  }
  seed->push_back(static_cast<char>(kind));
  seed->push_back(static_cast<char>(field));
  seed->push_back(static_cast<char>(bytes.size() & 0xFF));
  seed->push_back(static_cast<char>(bytes.size() >> 8));
  *seed += bytes;
}

struct SeedTable {
  const char *seed;     // seed file name
  int nKeys;            // key fields (1 or 2)
  int records;
  int incField;         // field of the incremental index (0: none)
  int demandField;      // field of the on-demand index (0: none)
  uint8_t ops;          // operations byte of the seed
};

// Fields: 1 Id (long), 2 Part (short), 3 Name (alpha 10), 4 Qty (short),
// 5 Day (date), 6 Price (currency). Names and quantities repeat, so the
// indexes hold equal values.
void MakeTable(const std::string &dir, const SeedTable &s, const std::string &out) {
  static const char *const names[] = {"Id", "Part", "Name", "Qty", "Day", "Price"};
  static const uint16_t types[] = {KLTYPE_LONG, KLTYPE_SHORT, KLTYPE_ALPHA(10),
                                   KLTYPE_SHORT, KLTYPE_DATE, KLTYPE_CURRENCY};
  static const char *const words[] = {"bolt", "nut", "hinge", "washer", "", "screw", "pin"};
  const std::string table = "SD";
  std::string base = dir + "/" + table;
  char name[300];
  std::snprintf(name, sizeof name, "%s", table.c_str());
  Check("KLTBLCREATE", KLTBLCREATE(name, 6, names, types, static_cast<int16_t>(s.nKeys), 1));
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
  Check("KLTBLOPEN", KLTBLOPEN(name, &t, 0, 0));
  Check("KLRECBUFOPEN", KLRECBUFOPEN(t, &r));
  if (s.incField) Check("KLINDEXCREATE", KLINDEXCREATE(t, static_cast<FIELDHANDLE>(s.incField), 1));
  for (int i = 0; i < s.records; ++i) {
    // Ids in a scrambled order, so the inserts split blocks in the middle.
    const int id = (i * 37) % s.records + 1;
    KLRECBUFEMPTY(r);
    KLPUTLONG(r, 1, id * 10);
    KLPUTSHORT(r, 2, static_cast<int16_t>(id % 3));
    if (words[id % 7][0] != '\0') KLPUTALPHA(r, 3, words[id % 7]);
    if (id % 5 != 0) KLPUTSHORT(r, 4, static_cast<int16_t>(id % 4 - 1));
    int32_t day = 0;
    KLDATEENCODE(static_cast<int16_t>(id % 12 + 1), static_cast<int16_t>(id % 28 + 1), 2026, &day);
    KLPUTDATE(r, 5, day);
    KLPUTDOUB(r, 6, id * 0.25);
    Check("KLRECINSERT", KLRECINSERT(t, r));
  }
  // A few deletes and a change of an indexed value leave the blocks in a
  // state inserts alone do not.
  if (s.records > 10) {
    Check("KLRECGOTO", KLRECGOTO(t, 3));
    Check("KLRECDELETE", KLRECDELETE(t));
    Check("KLRECGOTO", KLRECGOTO(t, 5));
    Check("KLRECGET", KLRECGET(t, r));
    KLPUTALPHA(r, 3, "changed");
    Check("KLRECUPDATE", KLRECUPDATE(t, r));
  }
  if (s.demandField)
    Check("KLINDEXCREATE", KLINDEXCREATE(t, static_cast<FIELDHANDLE>(s.demandField), 0));
  Check("KLRECBUFCLOSE", KLRECBUFCLOSE(r));
  Check("KLTBLCLOSE", KLTBLCLOSE(t));

  std::string seed(1, static_cast<char>(s.ops));
  Entry(&seed, 0, 0, ReadAll(base + ".DB"));
  Entry(&seed, 1, 0, ReadAll(base + ".KL"));
  for (int f : {s.incField, s.demandField}) {
    if (f == 0) continue;
    char ext[8];
    std::snprintf(ext, sizeof ext, "%02X", f);
    Entry(&seed, 2, static_cast<uint8_t>(f), ReadAll(base + ".X" + ext));
    Entry(&seed, 3, static_cast<uint8_t>(f), ReadAll(base + ".Y" + ext));
  }
  FILE *o = std::fopen((out + "/" + s.seed).c_str(), "wb");
  if (o == nullptr || std::fwrite(seed.data(), 1, seed.size(), o) != seed.size()) std::exit(1);
  std::fclose(o);
  std::printf("%s: %zu bytes\n", s.seed, seed.size());
  // Remove the table's files before the next one.
  for (const char *ext : {".DB", ".KL", ".X03", ".Y03", ".X04", ".Y04", ".X05", ".Y05", ".X02",
                          ".Y02"})
    unlink((base + ext).c_str());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_index_seeds DIR OUT\n");
    return 2;
  }
  if (chdir(argv[1]) != 0) return 1;
  const std::string dir = ".";
  // Operations byte: see fuzz_index.cc (1 changes, 2 index rebuild, 8 deletes through views).
  const SeedTable tables[] = {
      {"seedx_inc_name_0", 1, 0, 3, 0, 0},       {"seedx_inc_name_3", 1, 3, 3, 0, 1},
      {"seedx_inc_name_40", 1, 40, 3, 0, 0},     {"seedx_both_40", 1, 40, 3, 4, 1},
      {"seedx_both_40_rebuild", 1, 40, 3, 4, 2}, {"seedx_demand_qty_12", 1, 12, 0, 4, 0},
      {"seedx_key2_date_30", 2, 30, 5, 3, 3},    {"seedx_inc_qty_120", 1, 120, 4, 0, 1},
      {"seedx_both_40_viewdel", 1, 40, 3, 4, 9},
  };
  for (const SeedTable &s : tables) {
    Check("KLINIT", KLINIT());
    MakeTable(dir, s, argv[2][0] == '/' ? argv[2] : std::string(argv[2]));
    Check("KLEXIT", KLEXIT());
  }
  return 0;
}
