// The swap buffer sized for the tables in use: the widest tables the record
// limits allow, keyed and unkeyed, at every block size, filled deep at the
// default swap size, never stop the engine with 129 (a claim for a block that
// finds every run pinned). The buffer grows when a table is opened or
// created that needs more; a buffer that cannot grow fails the open with 40
// and the engine goes on.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/handles.h"
#include "engine/core/error_codes.h"
#include "engine/index/swap_need.h"
#include "engine/storage/cursor.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"
#include "tests/api/api_env.h"
#include "tests/support/fault_platform.h"

namespace kl::testing {
namespace {

class SwapRoomTest : public ApiEnv {
 protected:
  void TearDown() override {
    TrackPinnedRuns(false);
    ApiEnv::TearDown();
  }

  // Creates table name with alpha fields of the given widths, the first
  // keyFields of them the key.
  static int16_t Create(const char *name, const std::vector<uint16_t> &widths, int16_t keyFields) {
    std::vector<std::string> names;
    std::vector<uint16_t> types;
    for (size_t i = 0; i < widths.size(); ++i) {
      names.push_back("F" + std::to_string(i + 1));
      types.push_back(KLTYPE_ALPHA(widths[i]));
    }
    std::vector<const char *> p;
    for (const std::string &n : names) p.push_back(n.c_str());
    return KLTBLCREATE(name, static_cast<int16_t>(widths.size()), p.data(), types.data(), keyFields,
                       1);
  }

  // Record i: field 1 a number that sorts as i does, the other fields full.
  static void Fill(RECORDHANDLE r, const std::vector<uint16_t> &widths, int i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%08d", i);
    ASSERT_EQ(KLPUTALPHA(r, 1, key), 0);
    for (size_t f = 2; f <= widths.size(); ++f) {
      const std::string value(widths[f - 1], static_cast<char>('a' + f % 26));
      ASSERT_EQ(KLPUTALPHA(r, static_cast<FIELDHANDLE>(f), value.c_str()), 0);
    }
  }

  // The table's descriptor (h must be open).
  static RD *Descriptor(TABLEHANDLE h) {
    RD *rd = nullptr;
    EngineDo([&] {
      if (ISVALIDHANDLE(h)) rd = CURRRD;
    });
    return rd;
  }

  // The deepest index among the table's and its secondary indexes'.
  static int Levels(const RD *rd) {
    int levels = rd->indexRD ? rd->indexRD->indexLevels : 0;
    for (const RD *r = ISAMRDCHAIN; r; r = r->nextRD)
      if (ISSXOF(r, rd) && r->indexRD) levels = std::max<int>(levels, r->indexRD->indexLevels);
    return levels;
  }

  static int Cursors() {
    int n = 0;
    for (const RCB *c = ISAMRCBCHAIN; c; c = c->nextRCB) ++n;
    return n;
  }

  static std::string Check(const char *name) {
    char report[512] = "";
    int16_t problems = -1;
    EXPECT_EQ(KLTBLCHECK(name, sizeof report, report, &problems), 0);
    return problems == 0 ? "" : report;
  }

  // Every index block of index file path below its root is at least half
  // full (m = (capacity - 1) div 2 + 1 entries), the root holds two entries
  // or more when there are levels below it: the fan-out on which the depth
  // bound rests.
  void ExpectFanOut(const std::string &path) {
    const std::string f = ReadFileBytes(dir.hostFile(path));
    ASSERT_GE(f.size(), 88u);
    auto u16 = [&](size_t at) {
      return static_cast<unsigned>(static_cast<uint8_t>(f[at]) | static_cast<uint8_t>(f[at + 1])
                                                                     << 8);
    };
    const unsigned recSize = u16(0), hdrSize = u16(2),
                   blockSize = static_cast<uint8_t>(f[5]) * 1024u;
    const unsigned root = u16(0x1E), levels = static_cast<uint8_t>(f[0x20]);
    const int m = static_cast<int>(((blockSize - 6) / recSize - 1) / 2 + 1);
    int blocks = 0;
    for (unsigned b = u16(0x0E); b != 0 && blocks < 70000; ++blocks) {
      const size_t at = hdrSize + (b - 1) * static_cast<size_t>(blockSize);
      ASSERT_LE(at + blockSize, f.size());
      const int entries = (static_cast<int16_t>(u16(at + 4)) + static_cast<int>(recSize)) /
                          static_cast<int>(recSize);
      if (b != root) {
        EXPECT_GE(entries, m) << path << " block " << b;
      } else if (levels > 1) {
        EXPECT_GE(entries, 2) << path << " root";
      }
      b = u16(at);
    }
  }
};

// The widest record of each block size: keyed tables (three records to a
// block) keyed on the whole record, which makes the widest index entries, and
// keyed on one field as in the report that found the fault (5 x A255 keyed on
// one: 129 at the 979th insertion in the default buffer), with an incremental
// index on a wide field too; unkeyed tables (one record to a block). Each
// keyed table is filled until its index has the most levels the block limit
// allows (at least 2 x m^(L-1) data blocks for L levels: some 2^15 for 15),
// then gets more records and loses some.
struct Schema {
  const char *name;
  std::vector<uint16_t> widths;
  int16_t keyFields;
  FIELDHANDLE indexField;  // an incremental index built before filling; 0 none
  uint8_t dataKB;
  uint8_t indexKB;  // 0 for an unkeyed table
  int maxLevels;    // the deepest index the block limit allows: the fill
                    // goes on until the index has that many levels
};

const Schema kSchemas[] = {
    // 339 bytes: 3 x 339 + 6 fit 1 KB; the index entry of 345 bytes, 5 to a 2-KB block.
    {"K1", {255, 84}, 2, 0, 1, 2, 10},
    // 680: 3 x 680 + 6 fit 2 KB; entries of 686, 4 to a 3-KB block.
    {"K2", {255, 255, 170}, 3, 0, 2, 3, 15},
    // 1021: 3 x 1021 + 6 fit 3 KB; entries of 1027, 3 to a 4-KB block.
    {"K3", {255, 255, 255, 255, 1}, 5, 0, 3, 4, 15},
    // 1350, the largest keyed record: 4 KB; entries of 1356, 3 to a 4-KB block.
    {"K4", {255, 255, 255, 255, 255, 75}, 6, 0, 4, 4, 15},
    // The report's table: 4-KB data blocks, entries of 261, 3 to a 1-KB block.
    {"ISSUE", {255, 255, 255, 255, 255}, 1, 0, 4, 1, 15},
    // The same with an incremental index on field 2: tuples of 510 bytes in
    // 2-KB blocks, index entries of 516, 3 to a 2-KB block.
    {"ISSUESX", {255, 255, 255, 255, 255}, 1, 2, 4, 1, 15},
    // Every block 1 KB: 339-byte records keyed on 255 bytes, index entries
    // of 261, 3 to a 1-KB block.
    {"K1ONE", {255, 84}, 1, 0, 1, 1, 15},
    // Unkeyed: 1018 + 6 fit 1 KB, 2042 + 6 2 KB, 3066 + 6 3 KB, 4050 the largest.
    {"U1", {255, 255, 255, 253}, 0, 0, 1, 0, 0},
    {"U2", {255, 255, 255, 255, 255, 255, 255, 255, 2}, 0, 0, 2, 0, 0},
    {"U3", {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 6}, 0, 0, 3, 0, 0},
    {"U4",
     {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 225},
     0,
     0,
     4,
     0,
     0},
};

void PrintTo(const Schema &s, std::ostream *os) { *os << s.name; }

class WidestTables : public SwapRoomTest, public ::testing::WithParamInterface<Schema> {};

TEST_P(WidestTables, FillDeepAtTheDefaultSwapSizeWithoutRunningOutOfRoom) {
  const Schema &s = GetParam();
  int16_t swap = 0, tables = 0, recbufs = 0, locks = 0, files = 0;
  const char *sort = nullptr;
  ASSERT_EQ(KLGETDEFAULTS(&swap, &tables, &recbufs, &locks, &files, &sort), 0);
  ASSERT_EQ(swap, 32);
  ASSERT_EQ(NUMSLOTS, 32);
  ASSERT_EQ(Create(s.name, s.widths, s.keyFields), 0);
  TABLEHANDLE h = Open(s.name);
  ASSERT_NE(h, 0);
  if (s.indexField != 0) {
    ASSERT_EQ(KLINDEXCREATE(h, s.indexField, 1), 0);
  }
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
  RD *rd = Descriptor(h);
  ASSERT_NE(rd, nullptr);
  EXPECT_EQ(rd->blockKB, s.dataKB);
  EXPECT_EQ(rd->indexRD ? rd->indexRD->blockKB : 0, s.indexKB);
  if (rd->indexRD) {
    EXPECT_EQ(MaxIndexLevels(rd->indexRD->blockKB, rd->indexRD->recSize), s.maxLevels);
  }
  // The buffer was made ready for the deepest tree at the open: filling it
  // never needs more.
  const uint16_t slots = NUMSLOTS;
  EXPECT_EQ(slots, std::max<uint32_t>(32, SwapSlotsNeeded()));
  const int cursors = Cursors();
  TrackPinnedRuns(true);

  int n = 0;  // records in the table
  int deepest = 0;
  if (s.keyFields > 0) {
    // Falling keys: each goes first, into the left half of the last split,
    // which leaves the right half as empty as a split can (the shallowest
    // fan-out, the deepest tree for the records).
    constexpr int kTop = 10000000;
    while ((deepest = Levels(rd)) < s.maxLevels) {
      Fill(r, s.widths, kTop - 2 * n++);
      ASSERT_EQ(KLRECINSERT(h, r), 0) << n;
      ASSERT_LT(n, 200000) << "the tree does not get deeper";
    }
    // Then more, between the keys: splits inside blocks all along.
    for (int i = 0; i < 200; ++i) {
      Fill(r, s.widths, kTop - 6 * i - 1);
      ASSERT_EQ(KLRECINSERT(h, r), 0) << i;
    }
    n += 200;
    // And deletions that empty blocks: merges and moves at every level.
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(KLRECGOTO(h, 2 + 2 * i), 0) << i;
      ASSERT_EQ(KLRECDELETE(h), 0) << i;
    }
    n -= 300;
  } else {
    // Records at the end, then into the middle of full blocks: each moves
    // the block's last record on, or into a new block.
    for (; n < 150; ++n) {
      Fill(r, s.widths, n);
      ASSERT_EQ(KLRECAPPEND(h, r), 0) << n;
    }
    for (int i = 0; i < 150; ++i, ++n) {
      ASSERT_EQ(KLRECGOTO(h, 1 + 2 * i), 0) << i;
      Fill(r, s.widths, 1000 + i);
      ASSERT_EQ(KLRECINSERT(h, r), 0) << i;
    }
    for (int i = 0; i < 100; ++i, --n) {
      ASSERT_EQ(KLRECGOTO(h, 1 + 2 * i), 0) << i;
      ASSERT_EQ(KLRECDELETE(h), 0) << i;
    }
  }
  // The pins never went past what the buffer was sized by: the open cursors
  // and one path of the deepest index, whatever its depth.
  EXPECT_EQ(deepest, s.maxLevels);
  EXPECT_LE(Levels(rd), s.maxLevels);
  EXPECT_LE(PinnedRunsHighWater(), static_cast<uint32_t>(cursors + deepest) + kPathExtraPins);
  TrackPinnedRuns(false);
  EXPECT_EQ(NUMSLOTS, slots);
  RECORDNUMBER count = 0;
  ASSERT_EQ(KLTBLNRECS(h, &count), 0);
  EXPECT_EQ(count, n);
  if (s.indexField != 0) {
    // A view on the wide index reads it from end to end.
    std::vector<char> name(s.name, s.name + std::strlen(s.name) + 1);
    TABLEHANDLE v = 0;
    ASSERT_EQ(KLTBLOPEN(name.data(), &v, static_cast<int16_t>(s.indexField), 0), 0);
    RECORDHANDLE vr = 0;
    ASSERT_EQ(KLRECBUFOPEN(v, &vr), 0);
    for (int16_t (*move)(TABLEHANDLE) : {KLRECLAST, KLRECFIRST}) {
      ASSERT_EQ(move(v), 0);
      EXPECT_EQ(KLRECGET(v, vr), 0);
    }
    ASSERT_EQ(KLTBLCLOSE(v), 0);
  }
  ASSERT_EQ(KLTBLCLOSE(h), 0);
  EXPECT_EQ(Check(s.name), "");
  if (s.keyFields > 0) {
    ExpectFanOut(std::string(s.name) + ".KL");
    if (s.indexField != 0) ExpectFanOut(std::string(s.name) + ".Y02");
  }
  // KLGETDEFAULTS gives the size that was set, not the size grown to; the
  // next start begins there again.
  ASSERT_EQ(KLGETDEFAULTS(&swap, &tables, &recbufs, &locks, &files, &sort), 0);
  EXPECT_EQ(swap, 32);
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLINIT(), 0);
  EXPECT_EQ(NUMSLOTS, 32);
}

// Growing the buffer for a new table keeps the cursors of the tables open
// before on their records, their blocks where they were.
TEST_F(SwapRoomTest, GrowingKeepsOpenCursorsOnTheirRecords) {
  Make("SMALL", 300, true);
  Make("OTHER", 300, false);
  TABLEHANDLE a = Open("SMALL");
  TABLEHANDLE b = Open("OTHER");
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  RECORDHANDLE ra = 0, rb = 0;
  ASSERT_EQ(KLRECBUFOPEN(a, &ra), 0);
  ASSERT_EQ(KLRECBUFOPEN(b, &rb), 0);
  ASSERT_EQ(KLRECGOTO(a, 150), 0);
  ASSERT_EQ(KLRECLAST(b), 0);
  ASSERT_EQ(NUMSLOTS, 32);
  ASSERT_EQ(Create("WIDE", {255, 255, 255, 255, 255}, 1), 0);
  TABLEHANDLE w = Open("WIDE");
  ASSERT_NE(w, 0);
  EXPECT_GT(NUMSLOTS, 32);
  for (TABLEHANDLE h : {a, b}) {
    EngineDo([&] {
      ASSERT_TRUE(ISVALIDHANDLE(h));
      ASSERT_NE(CURRRCB->blockBuf, nullptr);
      EXPECT_EQ(CURRRCB->blockBuf, SWAPBUF[CURRRCB->slot]);
      EXPECT_EQ(BRD[CURRRCB->slot], CURRRD);
    });
  }
  int32_t id = 0;
  ASSERT_EQ(KLRECGET(a, ra), 0);
  ASSERT_EQ(KLGETLONG(ra, 1, &id), 0);
  EXPECT_EQ(id, 1500);
  ASSERT_EQ(KLRECNEXT(a), 0);
  ASSERT_EQ(KLRECGET(a, ra), 0);
  ASSERT_EQ(KLGETLONG(ra, 1, &id), 0);
  EXPECT_EQ(id, 1510);
  ASSERT_EQ(KLRECGET(b, rb), 0);
  ASSERT_EQ(KLGETLONG(rb, 1, &id), 0);
  EXPECT_EQ(id, 3000);
  // Changes through the old handles go on in the grown buffer.
  ASSERT_EQ(KLRECINSERT(b, rb), 0);
  ASSERT_EQ(KLRECDELETE(a), 0);
  ASSERT_EQ(KLSAVE(), 0);
  EXPECT_EQ(Check("SMALL"), "");
  EXPECT_EQ(Check("OTHER"), "");
}

// A table that needs a larger buffer than there is memory for fails to open
// (or to be created) with 40: nothing of it stays behind, the buffer keeps
// its size, and the engine goes on; with the memory there, the same open
// succeeds.
TEST_F(SwapRoomTest, AnOpenThatCannotGrowTheBufferFailsWith40) {
  Make("SMALL", 10, true);
  ASSERT_EQ(Create("WIDE", {255, 255, 255, 255, 255}, 1), 0);
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLINIT(), 0);
  {
    FaultPlatform fp;
    fp.setFreeMemory(40 * 1024);  // enough for a call, not for 72 more slots
    int16_t code = 0;
    EXPECT_EQ(Open("WIDE", &code), 0);
    EXPECT_EQ(code, KLERR_NO_MEMORY);
    EXPECT_EQ(Create("WIDE2", {255, 255, 255, 255, 255}, 1), KLERR_NO_MEMORY);
    EXPECT_EQ(NUMSLOTS, 32);
    EXPECT_EQ(ISAM_STATE, 1);
    // Nothing is left open or half made.
    EXPECT_EQ(ISAMRCBCHAIN, nullptr);
    EXPECT_FALSE(FileExists(dir.hostFile("WIDE2.DB")));
    TABLEHANDLE s = Open("SMALL");  // needs no more room
    ASSERT_NE(s, 0);
    RECORDNUMBER n = 0;
    EXPECT_EQ(KLTBLNRECS(s, &n), 0);
    EXPECT_EQ(n, 10);
    ASSERT_EQ(KLTBLCLOSE(s), 0);
  }
  TABLEHANDLE w = Open("WIDE");
  EXPECT_NE(w, 0);
  EXPECT_GT(NUMSLOTS, 32);
}

INSTANTIATE_TEST_SUITE_P(Schemas, WidestTables, ::testing::ValuesIn(kSchemas),
                         [](const ::testing::TestParamInfo<Schema> &p) { return p.param.name; });

}  // namespace
}  // namespace kl::testing
