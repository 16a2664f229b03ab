// File cache of the OS layer: reads through a handle marked with OSCACHEFILE
// that no other cache serves are kept in 64 KB windows, each read whole when
// bytes read before inside it are asked again, while no network runs and
// within a bound; whatever changes a file through the OS layer is seen by the
// next read; the end of the file and failing host reads give what plain reads
// give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/core/platform.h"
#include "tests/core/os_test_env.h"
#include "tests/core/read_outcome.h"
#include "tests/support/fault_platform.h"

namespace kl {
namespace {

using Op = FaultPlatform::Op;
using Device = FaultPlatform::Device;

constexpr int32_t kWindow = 64 * 1024;

class FileCacheTest : public ScratchDirTest {
 protected:
  static std::string pattern(size_t size, int seed = 0) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 11 + i / 1019 + seed) & 0xFF);
    return s;
  }
  int16_t open(const char *name, bool cached = true) {
    int16_t h = 0;
    EXPECT_EQ(OSOPENRW(&h, kShareDenyNone, name), 0);
    if (cached) OSCACHEFILE(h);
    return h;
  }
  using Read = ReadOutcome;
  static Read readAt(int16_t h, int32_t pos, uint16_t count) { return ReadAt(h, pos, count); }
  // The 1 KB blocks of a file of `blocks` blocks (a power of two) in an
  // order that jumps about the file and never continues the read before, as
  // a scattered chain does: block i * step, step odd.
  static std::vector<int32_t> scattered(int blocks, int step) {
    std::vector<int32_t> order;
    for (int i = 0; i < blocks; ++i) order.push_back((i * step) % blocks);
    return order;
  }
  // Reads blocks 0..blocks-1 twice from the back, which keeps their windows.
  static void keep(int16_t h, int blocks) {
    for (int pass = 0; pass < 2; ++pass)
      for (int b = blocks - 1; b >= 0; --b) readAt(h, b * 1024, 1024);
  }
};

// A scattered pass reads each block from the host, as without the cache,
// and keeps nothing; the second pass costs one host read a window and keeps
// the file, the third none. Every read gives the file's bytes. An unmarked
// handle reads from the host each time; a read crossing a window's end is a
// plain read.
TEST_F(FileCacheTest, ScatteredPassesAfterTheFirstCostOneHostReadAWindow) {
  const int blocks = 16 * 64;
  const std::string want = pattern(blocks * 1024);
  put("SCAT.DAT", want);
  int16_t h = open("scat.dat");
  const int hostReads[] = {blocks, 16, 0};
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    FaultPlatform fp;
    for (int32_t b : scattered(blocks, pass == 1 ? 101 : 37)) {
      Read r = readAt(h, b * 1024, 1024);
      ASSERT_EQ(r.status, 0);
      ASSERT_EQ(r.bytes, want.substr(static_cast<size_t>(b) * 1024, 1024)) << b;
      EXPECT_EQ(r.pos, (b + 1) * 1024);
    }
    EXPECT_EQ(fp.calls(Op::Read), hostReads[pass]);
    EXPECT_EQ(FileCacheBytes(), pass == 0 ? 0u : 16u * kWindow);
  }
  FaultPlatform fp;
  EXPECT_EQ(readAt(h, kWindow - 512, 1024).bytes, want.substr(kWindow - 512, 1024));
  EXPECT_EQ(fp.calls(Op::Read), 1);

  int16_t plain = open("scat.dat", false);
  fp.reset();
  for (int pass = 0; pass < 2; ++pass)
    for (int32_t b : {900, 3, 450, 17})
      EXPECT_EQ(readAt(plain, b * 1024, 1024).bytes, want.substr(b * 1024, 1024));
  EXPECT_EQ(fp.calls(Op::Read), 8);
  EXPECT_EQ(OSCLOSE(plain), 0);
  EXPECT_EQ(OSCLOSE(h), 0);
  EXPECT_EQ(FileCacheBytes(), 0u);
}

// Reads of other bytes of a window keep nothing: a lookup, or a pass that
// reads every block once, costs one host read a block, as without the cache.
TEST_F(FileCacheTest, BytesReadOnceKeepNothing) {
  const std::string want = pattern(8 * kWindow);
  put("LOOK.DAT", want);
  int16_t h = open("look.dat");
  FaultPlatform fp;
  for (int32_t at : {3072, 1024, 40960, 2048})
    for (int w = 7; w >= 0; --w)
      EXPECT_EQ(readAt(h, w * kWindow + at, 1024).bytes, want.substr(w * kWindow + at, 1024));
  EXPECT_EQ(fp.calls(Op::Read), 32);
  EXPECT_EQ(FileCacheBytes(), 0u);
  // 3072 again: its window is read and kept.
  EXPECT_EQ(readAt(h, 3 * kWindow + 3072, 1024).bytes, want.substr(3 * kWindow + 3072, 1024));
  EXPECT_EQ(FileCacheBytes(), 1u * kWindow);
  EXPECT_EQ(OSCLOSE(h), 0);
}

// Whatever changes the file through the OS layer, through the reading handle
// or another one, or closes a handle, is in the next read of the bytes kept.
TEST_F(FileCacheTest, ChangesThroughAnyHandleAreSeenByTheNextRead) {
  enum Change {
    SameHandle,
    OtherHandle,
    OtherLetterCase,
    Truncation,
    Rename,
    Unlink,
    ReopenedSlot
  };
  for (Change change :
       {SameHandle, OtherHandle, OtherLetterCase, Truncation, Rename, Unlink, ReopenedSlot}) {
    SCOPED_TRACE(change);
    std::string want = pattern(2 * kWindow);
    put("COH.DAT", want);
    int16_t h = open("coh.dat");
    keep(h, 128);
    ASSERT_EQ(FileCacheBytes(), 2u * kWindow);
    const std::string news(300, 'N');
    int16_t other = 0;
    int32_t p = -1;
    switch (change) {
      case SameHandle:
        ASSERT_EQ(OSSEEK(h, 70000, 0, &p), 0);
        ASSERT_EQ(OSWRITEEXACT(h, news.data(), 300), 0);
        want.replace(70000, 300, news);
        break;
      case OtherHandle:
      case OtherLetterCase:
        other = open(change == OtherHandle ? "coh.dat" : "CoH.dAt", false);
        ASSERT_EQ(OSSEEK(other, 70000, 0, &p), 0);
        ASSERT_EQ(OSWRITEEXACT(other, news.data(), 300), 0);
        EXPECT_EQ(OSCLOSE(other), 0);
        want.replace(70000, 300, news);
        break;
      case Truncation:
        ASSERT_EQ(OSCREATE("coh.dat", &other), 0);
        EXPECT_EQ(OSCLOSE(other), 0);
        want.clear();
        break;
      case Rename:
      case Unlink:
        // The name goes (or another file takes it); the open handle keeps
        // the old file, which is written outside meanwhile.
        if (change == Rename) {
          ASSERT_EQ(OSRENAME("coh.dat", "old.dat"), 0);
        } else {
          ASSERT_EQ(OSUNLINK("coh.dat"), 0);
        }
        break;
      case ReopenedSlot:
        // The same handle number for the file written anew outside.
        EXPECT_EQ(OSCLOSE(h), 0);
        put("COH.DAT", want = pattern(2 * kWindow, 99));
        EXPECT_EQ(open("coh.dat"), h);
        break;
    }
    EXPECT_EQ(FileCacheBytes(), 0u);
    for (int b : {68, 1, 127, 69, 0}) {
      Read r = readAt(h, b * 1024, 1024);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.bytes, want.substr(std::min<size_t>(b * 1024, want.size()), 1024)) << b;
    }
    EXPECT_EQ(OSCLOSE(h), 0);
  }
}

// Reads that meet the end of the file, reads past it and exact reads give the
// status, count, bytes and position of plain reads (NETTYPE 1), whether their
// window was kept or not, and cost no more host reads.
TEST_F(FileCacheTest, EndOfFileGivesTheCountsOfPlainReads) {
  for (int32_t size : {5000, kWindow, kWindow + 5000}) {
    SCOPED_TRACE(size);
    put("EOF.DAT", pattern(static_cast<size_t>(size)));
    std::vector<Read> runs[2];
    int hostReads[2];
    for (int16_t net : {1, 0}) {
      NETTYPE = net;
      int16_t h = open("eof.dat");
      FaultPlatform fp;
      for (int pass = 0; pass < 3; ++pass) {
        for (int32_t pos : {size - 1024, size - 904, size, size + 1000, size - 3000, 0, size - 1})
          runs[net].push_back(readAt(h, std::max(pos, 0), 1024));
        char buf[1024];
        int32_t p = 0;
        OSSEEK(h, size - 100, 0, &p);
        runs[net].push_back(Read{OSREADEXACT(h, buf, 1024), 0, "", LSEEKNC(h, 0, 1)});
      }
      hostReads[net] = fp.calls(Op::Read);
      EXPECT_EQ(OSCLOSE(h), 0);
    }
    NETTYPE = 0;
    EXPECT_TRUE(runs[0] == runs[1]);
    EXPECT_LE(hostReads[0], hostReads[1]);
  }
}

// A host read that fails while filling a window keeps nothing and gives the
// status, DOS error and trapped device code of a plain read; a window kept
// before the failure needs no host read at all.
TEST_F(FileCacheTest, FailingHostReadGivesTheCodeOfAPlainRead) {
  const std::string want = pattern(4 * kWindow);
  put("ERR.DAT", want);
  const HostReadFault cases[] = {{true, Device::GeneralFailure, 0},
                                 {true, Device::NotReady, 0},
                                 {false, Device::GeneralFailure, EACCES},
                                 {false, Device::GeneralFailure, EINTR}};
  for (const HostReadFault &c : cases) {
    SCOPED_TRACE(c.device ? FaultPlatform::errnoOf(c.d) : c.err);
    FailedRead outcome[2];
    for (int16_t net : {1, 0}) {
      NETTYPE = net;
      int16_t h = open("err.dat");
      readAt(h, 2048, 1024);
      readAt(h, 2048, 1024);                // window 0 kept (without a network)
      readAt(h, 3 * kWindow + 2048, 1024);  // noted in window 3
      FaultPlatform fp;
      InjectHostReadFault(&fp, c);
      KL_ERROR_CODE = HW_ERROR_CODE = INT_ERROR_CODE = 0;
      OSSAVEHWHANDLER();
      outcome[net] = WithCodes(readAt(h, 3 * kWindow + 2048, 1024));
      Read kept = readAt(h, 5120, 1024);
      OSRESTOREHWHANDLER();
      if (net == 0) {
        EXPECT_EQ(kept.status, 0);
        EXPECT_EQ(kept.bytes, want.substr(5120, 1024));
      } else {
        EXPECT_NE(kept.status, 0);
      }
      KL_ERROR_CODE = HW_ERROR_CODE = INT_ERROR_CODE = 0;
      fp.reset();
      EXPECT_EQ(readAt(h, 3 * kWindow + 2048, 1024).bytes, want.substr(3 * kWindow + 2048, 1024));
      EXPECT_EQ(OSCLOSE(h), 0);
    }
    NETTYPE = 0;
    ExpectSameFailure(outcome[0], outcome[1]);
  }
}

// While a network runs another program may change the file between reads:
// every read goes to the host, and the windows kept before are let go.
TEST_F(FileCacheTest, NothingKeptIsUsedWhileANetworkRuns) {
  std::string want = pattern(2 * kWindow);
  put("NET.DAT", want);
  int16_t h = open("net.dat");
  keep(h, 128);
  ASSERT_EQ(FileCacheBytes(), 2u * kWindow);
  NETTYPE = 1;
  {
    std::fstream f(host("NET.DAT"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(70000);
    f.write("OTHER", 5);
  }
  want.replace(70000, 5, "OTHER");
  FaultPlatform fp;
  for (int pass = 0; pass < 2; ++pass)
    for (int b : {68, 3, 100, 0})
      EXPECT_EQ(readAt(h, b * 1024, 1024).bytes, want.substr(b * 1024, 1024));
  EXPECT_EQ(fp.calls(Op::Read), 8);
  EXPECT_EQ(FileCacheBytes(), 0u);
  NETTYPE = 0;
  EXPECT_EQ(OSCLOSE(h), 0);
}

// At most 64 MB is kept, the window used longest ago going first, and a file
// larger than that keeps nothing.
TEST_F(FileCacheTest, KeepsAtMost64Megabytes) {
  const int32_t mb = 1024 * 1024;
  for (const char *name : {"A.DAT", "B.DAT", "HUGE.DAT"}) {
    std::ofstream(host(name), std::ios::binary).close();
    std::filesystem::resize_file(host(name), std::string(name) == "HUGE.DAT" ? 65 * mb : 40 * mb);
  }
  int16_t huge = open("huge.dat");
  keep(huge, 256);
  EXPECT_EQ(FileCacheBytes(), 0u);
  int16_t a = open("a.dat");
  int16_t b = open("b.dat");
  // The same bytes twice in each window: all of A (40 MB), then 30 MB of B.
  for (int32_t w = 0; w < 40 * 16; ++w)
    for (int pass = 0; pass < 2; ++pass) readAt(a, w * kWindow + 3072, 1024);
  EXPECT_EQ(FileCacheBytes(), 40u * mb);
  for (int32_t w = 0; w < 30 * 16; ++w)
    for (int pass = 0; pass < 2; ++pass) readAt(b, w * kWindow + 3072, 1024);
  EXPECT_EQ(FileCacheBytes(), 64u * mb);
  // The first 6 MB of A went; the rest of A and what B read stay.
  FaultPlatform fp;
  readAt(a, 20 * mb + 5120, 1024);
  readAt(b, 10 * mb + 5120, 1024);
  EXPECT_EQ(fp.calls(Op::Read), 0);
  readAt(a, 5120, 1024);
  EXPECT_EQ(fp.calls(Op::Read), 1);
  for (int16_t h : {huge, a, b}) EXPECT_EQ(OSCLOSE(h), 0);
}

}  // namespace
}  // namespace kl
