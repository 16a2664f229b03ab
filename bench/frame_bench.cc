// Cost of the call frame: a framed exported call that does no work of its own
// (KLSAVE with no table open), a light-entry query (KLTBLNRECS of a handle
// that is not open), KLERRMSG, and the field calls and record steps of a
// scan on a small keyed table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/engine_api.h"
#include "tools/table_maker.h"

namespace {

struct Engine {
  Engine() {
    if (KLINIT() != 0) std::abort();
  }
  ~Engine() { KLEXIT(); }
};

void BM_FramedCall(benchmark::State &state) {
  Engine engine;
  for (auto _ : state) {
    benchmark::DoNotOptimize(KLSAVE());
  }
}
BENCHMARK(BM_FramedCall);

void BM_LightEntry(benchmark::State &state) {
  Engine engine;
  RECORDNUMBER n;
  for (auto _ : state) {
    benchmark::DoNotOptimize(KLTBLNRECS(3, &n));
  }
}
BENCHMARK(BM_LightEntry);

void BM_ErrMsg(benchmark::State &state) {
  int16_t code = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(KLERRMSG(code));
    code = static_cast<int16_t>((code + 1) & 127);
  }
}
BENCHMARK(BM_ErrMsg);

void BM_ErrMsgInternal(benchmark::State &state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(KLERRMSG(231));
  }
}
BENCHMARK(BM_ErrMsgInternal);

// A keyed table of 100 records (long key, alpha, currency) in a fresh
// directory, open with a record buffer holding its first record.
struct SmallTable {
  SmallTable() {
    dir = std::filesystem::temp_directory_path() / ("frame_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    using namespace kl::tools;
    std::vector<Bytes> recs;
    for (int i = 1; i <= 100; ++i)
      recs.push_back(Rec({Long(i), Alpha("item " + std::to_string(i), 12), Currency(i * 0.5)}));
    if (MakeTable(HostToDos(dir.string()) + "\\FB.DB",
                  {{"Id", TypeLong()}, {"Name", TypeAlpha(12)}, {"Price", TypeCurrency()}}, 1,
                  recs) != 0)
      std::abort();
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    char name[] = "FB";
    if (KLTBLOPEN(name, &t, 0, 0) != 0 || KLRECBUFOPEN(t, &r) != 0 || KLRECGET(t, r) != 0)
      std::abort();
  }
  ~SmallTable() {
    KLTBLCLOSE(t);
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
  Engine engine;
  std::filesystem::path dir, old;
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
};

void BM_FieldBlank(benchmark::State &state) {
  SmallTable table;
  int16_t blank;
  for (auto _ : state) benchmark::DoNotOptimize(KLFLDBLANK(table.r, 1, &blank));
}
BENCHMARK(BM_FieldBlank);

void BM_GetLong(benchmark::State &state) {
  SmallTable table;
  int32_t v;
  for (auto _ : state) benchmark::DoNotOptimize(KLGETLONG(table.r, 1, &v));
}
BENCHMARK(BM_GetLong);

void BM_GetAlpha(benchmark::State &state) {
  SmallTable table;
  char text[32];
  for (auto _ : state) benchmark::DoNotOptimize(KLGETALPHA(table.r, 2, sizeof text, text));
}
BENCHMARK(BM_GetAlpha);

// KLRECNEXT + KLRECGET, back to the first record at the end.
void BM_NextGet(benchmark::State &state) {
  SmallTable table;
  for (auto _ : state) {
    if (KLRECNEXT(table.t) != 0) KLRECFIRST(table.t);
    benchmark::DoNotOptimize(KLRECGET(table.t, table.r));
  }
}
BENCHMARK(BM_NextGet);

void BM_GotoGet(benchmark::State &state) {
  SmallTable table;
  RECORDNUMBER n = 0;
  for (auto _ : state) {
    n = n % 100 + 1;
    KLRECGOTO(table.t, n);
    benchmark::DoNotOptimize(KLRECGET(table.t, table.r));
  }
}
BENCHMARK(BM_GotoGet);

}  // namespace

BENCHMARK_MAIN();
