// bench_rows.h - the generated rows of the benchmarks: eight fields of mixed
// types (long key, two alpha, short, currency, number, date, short alpha),
// the same for the engine's tables, the CSV of the listing benchmark and the
// SQLite tables of the API benchmark.
#ifndef BENCH_BENCH_ROWS_H
#define BENCH_BENCH_ROWS_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "tools/table_maker.h"

namespace kl::bench {

constexpr int kBenchFields = 8;

struct BenchRow {
  int32_t id;
  char name[21];
  const char *city;
  int16_t qty;
  double price;
  double weight;
  int month, day, year;
  char note[31];
  // Bit f - 1 set: field f is blank. The key (field 1) never is.
  uint8_t blanks;
};

// The fields of the benchmark tables; the first is the key of the keyed one.
inline std::vector<tools::Field> BenchFields() {
  using namespace tools;
  return {
      {"Id", TypeLong()},      {"Name", TypeAlpha(20)},   {"City", TypeAlpha(12)},
      {"Qty", TypeShort()},    {"Price", TypeCurrency()}, {"Weight", TypeNumber()},
      {"Shipped", TypeDate()}, {"Note", TypeAlpha(30)},
  };
}

// Row i (1-based). With blanks, each non-key field is blank in about one row
// of 17 (a fixed pseudo-random choice), so about 5% of all values are blank.
inline BenchRow MakeBenchRow(long i, bool with_blanks) {
  static const char *const cities[] = {"Aberdeen", "Bergen", "Cork",  "Delft",
                                       "Essen",    "Faro",   "Ghent", "Haarlem"};
  BenchRow r{};
  r.id = static_cast<int32_t>(i);
  std::snprintf(r.name, sizeof r.name, "Item %07ld", (i * 7919) % 1000003);
  std::snprintf(r.note, sizeof r.note, "note %ld", i % 977);
  r.city = cities[i % 8];
  r.qty = static_cast<int16_t>(static_cast<int>(i % 2000) - 1000);
  r.price = static_cast<double>(i % 10000) / 4.0;
  r.weight = static_cast<double>(i % 333) * 1.5 - 100.0;
  r.month = static_cast<int>(i % 12) + 1;
  r.day = static_cast<int>(i % 28) + 1;
  r.year = 1990 + static_cast<int>(i % 30);
  if (with_blanks) {
    uint64_t h = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
    for (int f = 2; f <= kBenchFields; ++f) {
      h ^= h >> 29;
      h *= 0xBF58476D1CE4E5B9ull;
      if ((h >> 40) % 17 == 0) r.blanks = static_cast<uint8_t>(r.blanks | (1u << (f - 1)));
    }
  }
  return r;
}

inline bool IsBlank(const BenchRow &r, int field) { return (r.blanks >> (field - 1)) & 1; }

// The stored record of a row.
inline tools::Bytes BenchRecord(const BenchRow &r) {
  using namespace tools;
  auto value = [&r](int f, Bytes v) {
    return IsBlank(r, f) ? Blank(static_cast<uint8_t>(v.size())) : v;
  };
  return Rec({Long(r.id), value(2, Alpha(r.name, 20)), value(3, Alpha(r.city, 12)),
              value(4, Short(r.qty)), value(5, Currency(r.price)), value(6, Number(r.weight)),
              value(7, Date(r.month, r.day, r.year)), value(8, Alpha(r.note, 30))});
}

}  // namespace kl::bench

#endif  // BENCH_BENCH_ROWS_H
