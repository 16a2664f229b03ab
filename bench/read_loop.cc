// read_loop.cc - the read loop of api_bench in a translation unit of its own,
// compiled without link-time optimisation (bench/CMakeLists.txt): every
// exported call is a real call, as from a program compiled on its own.
#include "bench/read_loop.h"

#include <cstring>

namespace kl::bench {

namespace {

// The field kinds of the benchmark table, field 1 to 8.
enum Kind { kLong, kAlpha, kShort, kDouble, kDate };
constexpr int kFields = 8;
constexpr Kind kKinds[kFields] = {kLong, kAlpha, kAlpha, kShort, kDouble, kDouble, kDate, kAlpha};

inline void ReadRecord(RECORDHANDLE r, Sum *s) {
  for (int f = 1; f <= kFields; ++f) {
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

Sum SeparateScan(TABLEHANDLE t, RECORDHANDLE r) {
  Sum s;
  for (int16_t rc = KLRECFIRST(t); rc == 0; rc = KLRECNEXT(t)) {
    KLRECGET(t, r);
    ReadRecord(r, &s);
  }
  return s;
}

Sum SeparateGoto(TABLEHANDLE t, RECORDHANDLE r, const std::vector<int32_t> &numbers) {
  Sum s;
  for (int32_t n : numbers) {
    KLRECGOTO(t, n);
    KLRECGET(t, r);
    ReadRecord(r, &s);
  }
  return s;
}

}  // namespace kl::bench
