// read_outcome.h - what one OSREAD gave, and the failing host reads that the
// read caches' tests compare with plain reads (NETTYPE 1, no cache).
#ifndef TESTS_CORE_READ_OUTCOME_H
#define TESTS_CORE_READ_OUTCOME_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "tests/support/fault_platform.h"

namespace kl {

// One read's outcome: status, count, bytes and the position after it.
struct ReadOutcome {
  int16_t status;
  uint16_t n;
  std::string bytes;
  int32_t pos;
  bool operator==(const ReadOutcome &o) const {
    return status == o.status && n == o.n && bytes == o.bytes && pos == o.pos;
  }
};

// A read of count bytes at the handle's position.
inline ReadOutcome ReadHere(int16_t h, uint16_t count) {
  std::string buf(count, '\x55');
  uint16_t n = 7;
  int16_t st = OSREAD(h, buf.data(), count, &n);
  buf.resize(n);
  return ReadOutcome{st, n, buf, LSEEKNC(h, 0, 1)};
}

// A read of count bytes at pos.
inline ReadOutcome ReadAt(int16_t h, int32_t pos, uint16_t count) {
  int32_t got = -1;
  EXPECT_EQ(OSSEEK(h, pos, 0, &got), 0);
  return ReadHere(h, count);
}

// How the host fails a read: a device code, or an errno.
struct HostReadFault {
  bool device;
  FaultPlatform::Device d;
  int err;
};

inline void InjectHostReadFault(FaultPlatform *fp, const HostReadFault &c) {
  if (c.device) {
    fp->device(FaultPlatform::Op::Read, c.d);
  } else {
    fp->failAlways(FaultPlatform::Op::Read, c.err);
  }
}

// A failed read with the DOS error, trapped device code and engine code it
// left (the read is made before the codes are taken).
struct FailedRead {
  ReadOutcome r;
  int16_t dos, hw, kl;
};

inline FailedRead WithCodes(const ReadOutcome &r) {
  return FailedRead{r, OSDOSERRNO(), HW_ERROR_CODE, KL_ERROR_CODE};
}

// The cached handle's failure is the plain read's failure.
inline void ExpectSameFailure(const FailedRead &cached, const FailedRead &plain) {
  EXPECT_NE(plain.r.status, 0);
  EXPECT_TRUE(cached.r == plain.r);
  EXPECT_EQ(cached.dos, plain.dos);
  EXPECT_EQ(cached.hw, plain.hw);
  EXPECT_EQ(cached.kl, plain.kl);
}

}  // namespace kl

#endif  // TESTS_CORE_READ_OUTCOME_H
