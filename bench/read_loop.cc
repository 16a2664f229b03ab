// read_loop.cc - the read loop of api_bench in a translation unit of its own,
// compiled twice (bench/CMakeLists.txt) with READ_LOOP_COPY naming the copy:
// `separate` without link-time optimisation, so every exported call is a real
// call, as from a program compiled on its own; `inlined` with the build's
// link-time optimisation, which may inline the library into the loop.
#include "bench/read_loop.h"

#include <cstring>

#ifndef READ_LOOP_COPY
#error "READ_LOOP_COPY names the copy being compiled: separate or inlined"
#endif

namespace kl::bench::READ_LOOP_COPY {

namespace {

inline void ReadRecord(RECORDHANDLE r, Sum *s) {
  for (int f = 1; f <= kReadFields; ++f) {
    const FIELDHANDLE fh = static_cast<FIELDHANDLE>(f);
    int16_t blank = 0;
    KLFLDBLANK(r, fh, &blank);
    if (blank) {
      ++s->blanks;
      continue;
    }
    switch (kKinds[f - 1]) {
      case kLong: {
        int32_t v = 0;
        KLGETLONG(r, fh, &v);
        s->ints += v;
        break;
      }
      case kAlpha: {
        char text[64];
        text[0] = '\0';
        KLGETALPHA(r, fh, sizeof text, text);
        s->text += static_cast<int64_t>(std::strlen(text)) + static_cast<unsigned char>(text[0]);
        break;
      }
      case kShort: {
        int16_t v = 0;
        KLGETSHORT(r, fh, &v);
        s->ints += v;
        break;
      }
      case kDouble: {
        double v = 0;
        KLGETDOUB(r, fh, &v);
        s->reals += v;
        break;
      }
      case kDate: {
        int32_t v = 0;
        KLGETDATE(r, fh, &v);
        s->ints += v;
        break;
      }
    }
  }
  ++s->rows;
}

}  // namespace

// Out of line, so that a profiler (callgrind --toggle-collect) can count each
// workload whether or not link-time optimisation could inline it.
[[gnu::noinline]] Sum Scan(TABLEHANDLE t, RECORDHANDLE r) {
  Sum s;
  for (int16_t rc = KLRECFIRST(t); rc == 0; rc = KLRECNEXT(t)) {
    KLRECGET(t, r);
    ReadRecord(r, &s);
  }
  return s;
}

[[gnu::noinline]] Sum Goto(TABLEHANDLE t, RECORDHANDLE r, const std::vector<int32_t> &numbers) {
  Sum s;
  for (int32_t n : numbers) {
    KLRECGOTO(t, n);
    KLRECGET(t, r);
    ReadRecord(r, &s);
  }
  return s;
}

}  // namespace kl::bench::READ_LOOP_COPY
