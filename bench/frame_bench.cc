// Cost of the call frame: a framed exported call that does no work of its own
// (KLSAVE with no table open), a light-entry query (KLTBLNRECS of a handle
// that is not open) and KLERRMSG.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "engine/api/engine_api.h"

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

}  // namespace

BENCHMARK_MAIN();
