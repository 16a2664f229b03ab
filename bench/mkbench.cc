// mkbench DIR N: writes the listing benchmark's tables into DIR: BKEYED (keyed
// on its first field) and BPLAIN (unkeyed), each with N records of eight
// fields of mixed types, and rows.csv with the same rows for sqlite3.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/api/engine_api.h"
#include "tools/table_maker.h"

using namespace kl::tools;

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: mkbench DIR N\n");
    return 2;
  }
  std::string dir = argv[1];
  long n = std::atol(argv[2]);
  char real[4096];
  if (realpath(dir.c_str(), real) == nullptr) {
    std::perror(dir.c_str());
    return 2;
  }
  const std::vector<Field> fields = {
      {"Id", TypeLong()},          {"Name", TypeAlpha(20)},     {"City", TypeAlpha(12)},
      {"Qty", TypeShort()},        {"Price", TypeCurrency()},   {"Weight", TypeNumber()},
      {"Shipped", TypeDate()},     {"Note", TypeAlpha(30)},
  };
  static const char *const cities[] = {"Aberdeen", "Bergen", "Cork", "Delft", "Essen",
                                       "Faro", "Ghent", "Haarlem"};
  std::vector<Bytes> records;
  records.reserve(static_cast<size_t>(n));
  FILE *csv = std::fopen((dir + "/rows.csv").c_str(), "w");
  if (csv == nullptr) {
    std::perror("rows.csv");
    return 2;
  }
  for (long i = 1; i <= n; ++i) {
    char name[21], note[31];
    std::snprintf(name, sizeof name, "Item %07ld", (i * 7919) % 1000003);
    std::snprintf(note, sizeof note, "note %ld", i % 977);
    const char *city = cities[i % 8];
    int qty = static_cast<int>(i % 2000) - 1000;
    double price = static_cast<double>(i % 10000) / 4.0;
    double weight = static_cast<double>(i % 333) * 1.5 - 100.0;
    int month = static_cast<int>(i % 12) + 1, day = static_cast<int>(i % 28) + 1,
        year = 1990 + static_cast<int>(i % 30);
    records.push_back(Rec({Long(static_cast<int32_t>(i)), Alpha(name, 20), Alpha(city, 12),
                           Short(static_cast<int16_t>(qty)), Currency(price), Number(weight),
                           Date(month, day, year), Alpha(note, 30)}));
    std::fprintf(csv, "%ld,%s,%s,%d,%g,%g,%d/%d/%d,%s\n", i, name, city, qty, price, weight,
                 month, day, year, note);
  }
  std::fclose(csv);
  if (KLINIT() != 0) return 1;
  std::string base = HostToDos(real);
  int16_t rc = MakeTable(base + "\\BKEYED.DB", fields, 1, records);
  if (rc == 0) rc = MakeTable(base + "\\BPLAIN.DB", fields, 0, records);
  KLEXIT();
  if (rc != 0) std::fprintf(stderr, "mkbench: %s\n", KLERRMSG(rc));
  return rc;
}
