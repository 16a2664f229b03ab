// read_loop.h - the benchmark's read loop as a program that uses the engine
// writes it: first/next (or goto) + get + every field through the exported
// functions. read_loop.cc is compiled twice (bench/CMakeLists.txt): as
// `separate`, on its own without link-time optimisation, so its calls are
// real calls into the library, as from a program linked against libengine.a;
// and as `inlined`, with the build's link-time optimisation, which may inline
// the library into the loop (API_BENCH_LTO=1).
#ifndef BENCH_READ_LOOP_H
#define BENCH_READ_LOOP_H

#include <cstdint>
#include <vector>

#include "engine/api/engine_api.h"

namespace kl::bench {

// What a pass read, added up; both sides of a workload must agree.
struct Sum {
  int64_t ints = 0;    // longs, shorts and day numbers
  double reals = 0;    // currency and number values
  int64_t text = 0;    // length and first byte of every alpha value
  int64_t blanks = 0;  // blank fields
  int64_t rows = 0;
  bool operator==(const Sum &o) const {
    return ints == o.ints && reals == o.reals && text == o.text && blanks == o.blanks &&
           rows == o.rows;
  }
};

// The field kinds of the benchmark table, field 1 to 8.
enum Kind { kLong, kAlpha, kShort, kDouble, kDate };
inline constexpr int kReadFields = 8;
inline constexpr Kind kKinds[kReadFields] = {kLong,   kAlpha,  kAlpha, kShort,
                                             kDouble, kDouble, kDate,  kAlpha};

// The copy compiled on its own, without link-time optimisation.
namespace separate {
// KLRECFIRST / KLRECNEXT + KLRECGET + fields, over the whole table.
Sum Scan(TABLEHANDLE t, RECORDHANDLE r);
// KLRECGOTO + KLRECGET + fields, for each record number.
Sum Goto(TABLEHANDLE t, RECORDHANDLE r, const std::vector<int32_t> &numbers);
}  // namespace separate

// The same loop compiled with the build's link-time optimisation.
namespace inlined {
Sum Scan(TABLEHANDLE t, RECORDHANDLE r);
Sum Goto(TABLEHANDLE t, RECORDHANDLE r, const std::vector<int32_t> &numbers);
}  // namespace inlined

}  // namespace kl::bench

#endif  // BENCH_READ_LOOP_H
