// Block cache of the OS layer: whole reads through a handle marked with
// OSCACHEBLOCKS, read from the host a second time, are served from memory
// after that while no network runs, within a bound; whatever changes a file through the OS layer is seen by the next
// read; the end of the file and failing host reads give what plain reads give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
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

class BlockCacheTest : public ScratchDirTest {
 protected:
  static std::string pattern(size_t size, int seed = 0) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 13 + i / 1021 + seed) & 0xFF);
    return s;
  }
  int16_t open(const char *name, bool cached = true) {
    int16_t h = 0;
    EXPECT_EQ(OSOPENRW(&h, kShareDenyNone, name), 0);
    if (cached) OSCACHEBLOCKS(h);
    return h;
  }
  using Read = ReadOutcome;
  static Read readAt(int16_t h, int32_t pos, uint16_t count) { return ReadAt(h, pos, count); }
  // Reads blocks last..0 of 1 KB twice, which keeps them.
  static void keep(int16_t h, int last) {
    for (int pass = 0; pass < 2; ++pass)
      for (int b = last; b >= 0; --b) readAt(h, b * 1024, 1024);
  }
};

// Blocks read a second time are kept: later reads of them cost no host read
// and give the file's bytes, for 1 KB and 4 KB blocks; an unmarked handle and a read larger than 4 KB go to the host
// each time.
TEST_F(BlockCacheTest, BlocksReadAgainCostNoHostRead) {
  const std::string want = pattern(64 * 4096);
  put("IDX.DAT", want);
  for (uint16_t size : {1024, 4096}) {
    SCOPED_TRACE(size);
    int16_t h = open("idx.dat");
    int16_t plain = open("idx.dat", false);
    FaultPlatform fp;
    for (int pass = 0; pass < 3; ++pass) {
      for (int b = 40; b >= 0; b -= 3) {
        Read r = readAt(h, b * size, size);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.bytes, want.substr(b * size, size));
        EXPECT_EQ(r.pos, (b + 1) * size);
      }
    }
    EXPECT_EQ(fp.calls(Op::Read), 28);
    fp.reset();
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(readAt(plain, 8192, size).bytes, want.substr(8192, size));
      EXPECT_EQ(readAt(h, 100000, 8192).bytes, want.substr(100000, 8192));
      EXPECT_EQ(readAt(h, 0, 4097).bytes, want.substr(0, 4097));
    }
    EXPECT_EQ(fp.calls(Op::Read), 6);
    // The same position with another count is another read.
    EXPECT_EQ(readAt(h, 40 * size, 100).bytes, want.substr(40 * size, 100));
    EXPECT_EQ(fp.calls(Op::Read), 7);
    EXPECT_EQ(OSCLOSE(plain), 0);
    EXPECT_EQ(OSCLOSE(h), 0);
  }
}

// A pass through the file in order (a listing of an index) keeps nothing:
// it reads each block once, and the read-ahead serves most of it.
TEST_F(BlockCacheTest, APassInFileOrderKeepsNothing) {
  const std::string want = pattern(300 * 1024);
  put("SEQ.DAT", want);
  int16_t h = open("seq.dat");
  std::string got;
  for (int b = 0; b < 300; ++b) got += readAt(h, b * 1024, 1024).bytes;
  EXPECT_EQ(got, want);
  EXPECT_EQ(BlockCacheBytes(), 0u);
  // Blocks 1 to 9 came from the read-ahead, block 0 from the host.
  for (int b = 9; b >= 0; --b) readAt(h, b * 1024, 1024);
  EXPECT_EQ(BlockCacheBytes(), 1024u);
  for (int b = 9; b >= 0; --b) readAt(h, b * 1024, 1024);
  EXPECT_EQ(BlockCacheBytes(), 10 * 1024u);
  EXPECT_EQ(OSCLOSE(h), 0);
  EXPECT_EQ(BlockCacheBytes(), 0u);
}

// At most 1 MB is kept: after 1100 distinct 1 KB blocks read twice, the
// first 1024 are served from memory, the rest from the host.
TEST_F(BlockCacheTest, KeepsAtMostOneMegabyte) {
  const std::string want = pattern(1100 * 1024);
  put("BIG.DAT", want);
  int16_t h = open("big.dat");
  for (int pass = 0; pass < 2; ++pass) {
    for (int b = 0; b < 1100; b += 2) readAt(h, b * 1024, 1024);
    for (int b = 1; b < 1100; b += 2) readAt(h, b * 1024, 1024);
  }
  FaultPlatform fp;
  for (int b = 1099; b >= 0; --b) ASSERT_EQ(readAt(h, b * 1024, 1024).bytes, want.substr(b * 1024, 1024));
  EXPECT_EQ(fp.calls(Op::Read), 1100 - 1024);
  EXPECT_EQ(BlockCacheBytes(), 1024u * 1024u);
  EXPECT_EQ(OSCLOSE(h), 0);
}

// Whatever changes the file through the OS layer, through the reading handle
// or another one, or closes a handle, is in the next read of the bytes kept.
TEST_F(BlockCacheTest, ChangesThroughAnyHandleAreSeenByTheNextRead) {
  enum Change { SameHandle, OtherHandle, OtherLetterCase, Truncation, Rename, ReopenedSlot };
  for (Change change : {SameHandle, OtherHandle, OtherLetterCase, Truncation, Rename, ReopenedSlot}) {
    SCOPED_TRACE(change);
    std::string want = pattern(20 * 1024);
    put("COH.DAT", want);
    int16_t h = open("coh.dat");
    keep(h, 9);
    ASSERT_EQ(BlockCacheBytes(), 10 * 1024u);
    const std::string news(300, 'N');
    int16_t other = 0;
    int32_t p = -1;
    switch (change) {
      case SameHandle:
        ASSERT_EQ(OSSEEK(h, 5000, 0, &p), 0);
        ASSERT_EQ(OSWRITEEXACT(h, news.data(), 300), 0);
        want.replace(5000, 300, news);
        break;
      case OtherHandle:
      case OtherLetterCase:
        other = open(change == OtherHandle ? "coh.dat" : "CoH.dAt");
        ASSERT_EQ(OSSEEK(other, 5000, 0, &p), 0);
        ASSERT_EQ(OSWRITEEXACT(other, news.data(), 300), 0);
        EXPECT_EQ(OSCLOSE(other), 0);
        want.replace(5000, 300, news);
        break;
      case Truncation:
        ASSERT_EQ(OSCREATE("coh.dat", &other), 0);
        EXPECT_EQ(OSCLOSE(other), 0);
        want.clear();
        break;
      case Rename:
        // Another file takes the name; the open handle keeps the old file.
        put("NEW.DAT", pattern(20 * 1024, 5));
        ASSERT_EQ(OSUNLINK("coh.dat"), 0);
        ASSERT_EQ(OSRENAME("new.dat", "coh.dat"), 0);
        other = open("coh.dat");
        EXPECT_EQ(readAt(other, 4096, 1024).bytes, pattern(20 * 1024, 5).substr(4096, 1024));
        EXPECT_EQ(OSCLOSE(other), 0);
        break;
      case ReopenedSlot: {
        // The same handle number for the file written anew outside.
        EXPECT_EQ(OSCLOSE(h), 0);
        put("COH.DAT", want = pattern(20 * 1024, 99));
        EXPECT_EQ(open("coh.dat"), h);
        break;
      }
    }
    for (int b = 9; b >= 0; --b) {
      Read r = readAt(h, b * 1024, 1024);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.bytes, want.substr(std::min<size_t>(b * 1024, want.size()), 1024)) << b;
    }
    EXPECT_EQ(OSCLOSE(h), 0);
  }
}

// Reads that meet the end of the file, reads past it and exact reads give the
// status, count, bytes and position of plain reads (NETTYPE 1), whether the
// bytes were read before or not; a short read is not kept.
TEST_F(BlockCacheTest, EndOfFileGivesTheCountsOfPlainReads) {
  put("EOF.DAT", pattern(5000));
  std::vector<Read> runs[2];
  for (int16_t net : {1, 0}) {
    NETTYPE = net;
    int16_t h = open("eof.dat");
    for (int pass = 0; pass < 2; ++pass) {
      for (int32_t pos : {4096, 3976, 5000, 6000, 2048, 0}) runs[net].push_back(readAt(h, pos, 1024));
      char buf[1024];
      int32_t p = 0;
      OSSEEK(h, 4096, 0, &p);
      runs[net].push_back(Read{OSREADEXACT(h, buf, 1024), 0, "", LSEEKNC(h, 0, 1)});
    }
    FaultPlatform fp;
    readAt(h, 4096, 1024);
    EXPECT_EQ(fp.calls(Op::Read), 2);  // not kept: the short read and the end, as plain reads
    EXPECT_EQ(OSCLOSE(h), 0);
  }
  NETTYPE = 0;
  EXPECT_TRUE(runs[0] == runs[1]);
}

// A failing host read keeps nothing and gives the status, DOS error and
// trapped device code of a plain read; the next read goes to the host again.
// A block kept before the failure rule needs no host read at all.
TEST_F(BlockCacheTest, FailingHostReadGivesTheCodeOfAPlainRead) {
  const std::string want = pattern(50000);
  put("ERR.DAT", want);
  const HostReadFault cases[] = {{true, Device::GeneralFailure, 0},
                                 {true, Device::NotReady, 0},
                                 {false, Device::GeneralFailure, EACCES},
                                 {false, Device::GeneralFailure, ENOSPC}};
  for (const HostReadFault &c : cases) {
    SCOPED_TRACE(c.device ? FaultPlatform::errnoOf(c.d) : c.err);
    FailedRead outcome[2];
    for (int16_t net : {1, 0}) {
      NETTYPE = net;
      int16_t h = open("err.dat");
      readAt(h, 8192, 1024);
      readAt(h, 8192, 1024);  // kept (without a network)
      FaultPlatform fp;
      InjectHostReadFault(&fp, c);
      KL_ERROR_CODE = HW_ERROR_CODE = INT_ERROR_CODE = 0;
      OSSAVEHWHANDLER();
      outcome[net] = WithCodes(readAt(h, 2048, 1024));
      Read kept = readAt(h, 8192, 1024);
      OSRESTOREHWHANDLER();
      if (net == 0) {
        EXPECT_EQ(kept.status, 0);
        EXPECT_EQ(kept.bytes, want.substr(8192, 1024));
      } else {
        EXPECT_NE(kept.status, 0);
      }
      KL_ERROR_CODE = HW_ERROR_CODE = INT_ERROR_CODE = 0;
      fp.reset();
      // The failed read was not kept: it goes to the host and now succeeds.
      EXPECT_EQ(readAt(h, 2048, 1024).bytes, want.substr(2048, 1024));
      EXPECT_EQ(fp.calls(Op::Read), 1);
      EXPECT_EQ(OSCLOSE(h), 0);
    }
    NETTYPE = 0;
    ExpectSameFailure(outcome[0], outcome[1]);
  }
}

// While a network runs another program may change the file between reads:
// every read goes to the host, and blocks kept before are not used.
TEST_F(BlockCacheTest, NothingKeptIsUsedWhileANetworkRuns) {
  std::string want = pattern(20 * 1024);
  put("NET.DAT", want);
  int16_t h = open("net.dat");
  keep(h, 9);
  NETTYPE = 1;
  {
    std::fstream f(host("NET.DAT"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3000);
    f.write("OTHER", 5);
  }
  want.replace(3000, 5, "OTHER");
  FaultPlatform fp;
  for (int pass = 0; pass < 2; ++pass)
    for (int b = 9; b >= 0; --b) EXPECT_EQ(readAt(h, b * 1024, 1024).bytes, want.substr(b * 1024, 1024));
  EXPECT_EQ(fp.calls(Op::Read), 20);
  NETTYPE = 0;
  EXPECT_EQ(readAt(h, 2048, 1024).bytes, want.substr(2048, 1024));
  EXPECT_EQ(OSCLOSE(h), 0);
}

}  // namespace
}  // namespace kl
