// mkbench DIR N: writes the listing benchmark's tables into DIR: BKEYED (keyed
// on its first field) and BPLAIN (unkeyed), each with N records of eight
// fields of mixed types, and rows.csv with the same rows for sqlite3.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_rows.h"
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
  const std::vector<Field> fields = kl::bench::BenchFields();
  std::vector<Bytes> records;
  records.reserve(static_cast<size_t>(n));
  FILE *csv = std::fopen((dir + "/rows.csv").c_str(), "w");
  if (csv == nullptr) {
    std::perror("rows.csv");
    return 2;
  }
  // Rows without blanks: sqlite3's CSV import would take an empty value for
  // an empty string, not for a missing one.
  for (long i = 1; i <= n; ++i) {
    const kl::bench::BenchRow r = kl::bench::MakeBenchRow(i, false);
    records.push_back(kl::bench::BenchRecord(r));
    std::fprintf(csv, "%ld,%s,%s,%d,%g,%g,%d/%d/%d,%s\n", i, r.name, r.city, r.qty, r.price,
                 r.weight, r.month, r.day, r.year, r.note);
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
