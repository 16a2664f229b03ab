// Read-ahead of the OS layer: sequential reads of a handle cost few host
// reads and give the bytes the file holds; random reads, the end of the file
// and failures behave as plain reads do (a session with a network, NETTYPE
// nonzero, reads without read-ahead and serves as the reference); writes,
// truncations and reopenings are seen by the next read.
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

class ReadAheadTest : public ScratchDirTest {
 protected:
  // Bytes that differ from block to block and do not repeat at 64 KB.
  static std::string pattern(size_t size, int seed = 0) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xFF);
    return s;
  }
  int16_t open(const char *name) {
    int16_t h = 0;
    EXPECT_EQ(OSOPENRW(&h, kShareDenyNone, name), 0);
    return h;
  }
  static void seek(int16_t h, int32_t pos) {
    int32_t got = -1;
    ASSERT_EQ(OSSEEK(h, pos, 0, &got), 0);
  }
  using Read = ReadOutcome;
  static Read read(int16_t h, uint16_t count) { return ReadHere(h, count); }
};

TEST_F(ReadAheadTest, SequentialReadsCostFewHostReadsAndGiveTheFileBytes) {
  struct Case {
    size_t size;
    uint16_t chunk;
  } cases[] = {{200000, 1024}, {200000, 4096}, {100003, 1000}, {70000, 65535}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " by " << c.chunk);
    const std::string want = pattern(c.size);
    put("SEQ.DAT", want);
    int16_t h = open("seq.dat");
    FaultPlatform fp;
    std::string got;
    int reads = 0;
    for (;;) {
      Read r = read(h, c.chunk);
      ASSERT_EQ(r.status, 0);
      ++reads;
      got += r.bytes;
      if (r.n < c.chunk) break;
    }
    EXPECT_EQ(got, want);
    // One host read per 64 KB, the first read of the handle and the end.
    EXPECT_LE(fp.calls(Op::Read), static_cast<int>(c.size / 65536) + 4) << reads << " reads";
    if (c.chunk <= 4096) {
      EXPECT_LT(fp.calls(Op::Read) * 4, reads);
    }
    EXPECT_EQ(OSCLOSE(h), 0);
  }
}

// A read that does not continue the handle's previous one costs one host
// read, as before; one inside bytes already read ahead costs none.
TEST_F(ReadAheadTest, RandomReadsCostOneHostReadEach) {
  const std::string want = pattern(300000);
  put("RND.DAT", want);
  int16_t h = open("rnd.dat");
  FaultPlatform fp;
  const int32_t positions[] = {250000, 190000, 150000, 102400, 50000, 9000, 2048};
  for (int32_t p : positions) {
    seek(h, p);
    Read r = read(h, 1024);
    EXPECT_EQ(r.bytes, want.substr(p, 1024));
  }
  EXPECT_EQ(fp.calls(Op::Read), 7);

  // 3072 continues the read at 2048: it reads ahead, 8192 is then a copy, and
  // 200000 again one host read.
  fp.reset();
  EXPECT_EQ(read(h, 1024).bytes, want.substr(3072, 1024));
  EXPECT_EQ(fp.calls(Op::Read), 1);
  seek(h, 8192);
  EXPECT_EQ(read(h, 1024).bytes, want.substr(8192, 1024));
  EXPECT_EQ(fp.calls(Op::Read), 1);
  seek(h, 200000);
  EXPECT_EQ(read(h, 1024).bytes, want.substr(200000, 1024));
  EXPECT_EQ(fp.calls(Op::Read), 2);
  EXPECT_EQ(OSCLOSE(h), 0);
}

// Whatever changes the file through the OS layer, through the reading handle
// or another one, is in the reading handle's next read of the bytes it had
// read ahead.
TEST_F(ReadAheadTest, ChangesThroughAnyHandleAreSeenByTheNextRead) {
  enum Change { SameHandle, OtherHandle, OtherLetterCase, Truncation, ReopenedSlot };
  for (Change change : {SameHandle, OtherHandle, OtherLetterCase, Truncation, ReopenedSlot}) {
    SCOPED_TRACE(change);
    std::string want = pattern(100000);
    put("COH.DAT", want);
    int16_t h = open("coh.dat");
    read(h, 1024);
    read(h, 1024);  // reads ahead from 1024
    const std::string news(512, 'N');
    int16_t other = 0;
    switch (change) {
      case SameHandle:
        seek(h, 5000);
        ASSERT_EQ(OSWRITEEXACT(h, news.data(), 512), 0);
        break;
      case OtherHandle:
      case OtherLetterCase:
        other = open(change == OtherHandle ? "coh.dat" : "CoH.dAt");
        seek(other, 5000);
        ASSERT_EQ(OSWRITEEXACT(other, news.data(), 512), 0);
        EXPECT_EQ(OSCLOSE(other), 0);
        break;
      case Truncation:
        ASSERT_EQ(OSCREATE("coh.dat", &other), 0);
        want.clear();
        break;
      case ReopenedSlot: {
        // The same handle number for the file written anew outside.
        EXPECT_EQ(OSCLOSE(h), 0);
        put("COH.DAT", want = pattern(100000, 99));
        int16_t again = open("coh.dat");
        EXPECT_EQ(again, h);
        read(h, 1024);
        break;
      }
    }
    if (change != ReopenedSlot && change != Truncation) want.replace(5000, 512, news);
    seek(h, 4096);
    Read r = read(h, 2048);
    EXPECT_EQ(r.bytes, want.substr(std::min<size_t>(4096, want.size()), 2048));
    if (other != 0 && change == Truncation) {
      EXPECT_EQ(OSCLOSE(other), 0);
    }
    EXPECT_EQ(OSCLOSE(h), 0);
  }
}

// After a write dropped the buffer the next run of reads still reads ahead
// (in fills that grow again) and gives the bytes written.
TEST_F(ReadAheadTest, AfterAWriteTheNextRunReadsAheadAgain) {
  std::string want = pattern(150000);
  put("RUN.DAT", want);
  int16_t h = open("run.dat");
  read(h, 1024);
  read(h, 1024);  // reads ahead from 1024
  seek(h, 100000);
  ASSERT_EQ(OSWRITEEXACT(h, "written", 7), 0);
  want.replace(100000, 7, "written");
  seek(h, 2048);
  FaultPlatform fp;
  std::string got;
  for (int i = 0; i < 100; ++i) got += read(h, 1024).bytes;
  EXPECT_EQ(got, want.substr(2048, 100 * 1024));
  EXPECT_LE(fp.calls(Op::Read), 5);
  EXPECT_EQ(OSCLOSE(h), 0);
}

// Sizes around the read-ahead's size and the end of the file, chunks that
// meet the end or cross it, reads past it and exact reads: the same status,
// count, bytes and position as plain reads (NETTYPE 1), and no more host reads.
TEST_F(ReadAheadTest, EndOfFileGivesTheCountsOfPlainReads) {
  const size_t sizes[] = {0, 1, 1023, 1024, 65536, 65536 + 1024, 2 * 65536 + 17};
  const uint16_t chunks[] = {1024, 1000, 4096};
  for (size_t size : sizes) {
    for (uint16_t chunk : chunks) {
      SCOPED_TRACE(testing::Message() << size << " by " << chunk);
      put("EOF.DAT", pattern(size));
      std::vector<Read> runs[2];
      int hostReads[2];
      for (int16_t net : {1, 0}) {
        NETTYPE = net;
        int16_t h = open("eof.dat");
        FaultPlatform fp;
        std::vector<Read> &out = runs[net];
        for (int i = 0; i < 200; ++i) {
          out.push_back(read(h, chunk));
          if (out.back().n < chunk) break;
        }
        out.push_back(read(h, chunk));  // at the end: 0 bytes
        out.push_back(read(h, 0));
        // An exact read that the end cuts short, after a full one.
        int32_t back = size >= 3u * chunk / 2 ? static_cast<int32_t>(size - 3 * chunk / 2) : 0;
        seek(h, back);
        out.push_back(read(h, chunk / 2));
        char buf[4096];
        int16_t exact = OSREADEXACT(h, buf, chunk);
        out.push_back(Read{exact, 0, "", LSEEKNC(h, 0, 1)});
        hostReads[net] = fp.calls(Op::Read);
        EXPECT_EQ(OSCLOSE(h), 0);
      }
      NETTYPE = 0;
      EXPECT_TRUE(runs[0] == runs[1]);
      EXPECT_LE(hostReads[0], hostReads[1]);
    }
  }
}

// A host read that fails while reading ahead records nothing and is not used:
// the read then reads as before and gives the same status, DOS error, trapped
// device code and position as a plain read. A fill that fails once leaves
// the plain read to succeed.
TEST_F(ReadAheadTest, FailingHostReadGivesTheCodeOfAPlainRead) {
  put("ERR.DAT", pattern(50000));
  const HostReadFault cases[] = {{true, Device::GeneralFailure, 0},
                                 {true, Device::NotReady, 0},
                                 {false, Device::GeneralFailure, EACCES},
                                 {false, Device::GeneralFailure, ENOSPC},
                                 {false, Device::GeneralFailure, EINTR}};
  for (const HostReadFault &c : cases) {
    SCOPED_TRACE(c.device ? FaultPlatform::errnoOf(c.d) : c.err);
    FailedRead outcome[2];
    for (int16_t net : {1, 0}) {
      NETTYPE = net;
      int16_t h = open("err.dat");
      read(h, 1024);
      FaultPlatform fp;
      InjectHostReadFault(&fp, c);
      KL_ERROR_CODE = HW_ERROR_CODE = INT_ERROR_CODE = 0;
      OSSAVEHWHANDLER();
      outcome[net] = WithCodes(read(h, 1024));
      OSRESTOREHWHANDLER();
      KL_ERROR_CODE = HW_ERROR_CODE = INT_ERROR_CODE = 0;
      fp.reset();
      EXPECT_EQ(OSCLOSE(h), 0);
    }
    NETTYPE = 0;
    ExpectSameFailure(outcome[0], outcome[1]);
  }

  const std::string want = pattern(50000);
  int16_t h = open("err.dat");
  read(h, 1024);
  {
    FaultPlatform fp;
    fp.failNext(Op::Read, EIO);
    OSSAVEHWHANDLER();
    Read r = read(h, 1024);
    OSRESTOREHWHANDLER();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.bytes, want.substr(1024, 1024));
    EXPECT_EQ(HW_ERROR_CODE, 0);
    EXPECT_EQ(fp.calls(Op::Read), 2);
    EXPECT_EQ(read(h, 1024).bytes, want.substr(2048, 1024));  // reads ahead now
    EXPECT_EQ(read(h, 1024).bytes, want.substr(3072, 1024));
    EXPECT_EQ(fp.calls(Op::Read), 3);
  }
  EXPECT_EQ(OSCLOSE(h), 0);
}

// While a network runs another program may change the file between reads:
// every read goes to the host, and bytes read ahead before are not used.
TEST_F(ReadAheadTest, NoReadAheadWhileANetworkRuns) {
  std::string want = pattern(100000);
  put("NET.DAT", want);
  int16_t h = open("net.dat");
  read(h, 1024);
  read(h, 1024);  // reads ahead from 1024 (no network yet)
  NETTYPE = 1;
  {
    // Another program writes inside the bytes read ahead.
    std::fstream f(host("NET.DAT"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3000);
    f.write("OTHER", 5);
  }
  want.replace(3000, 5, "OTHER");
  FaultPlatform fp;
  seek(h, 2048);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(read(h, 1024).bytes, want.substr(2048 + i * 1024, 1024));
  EXPECT_EQ(fp.calls(Op::Read), 20);
  NETTYPE = 0;
  EXPECT_EQ(OSCLOSE(h), 0);
}

}  // namespace
}  // namespace kl
