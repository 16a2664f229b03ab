// A damaged primary index is reported as 7 (or the data block it leads to as
// 6), never a crash, a hang or a read outside a block.
#include <functional>

#include "engine/api/handles.h"
#include "engine/api/record_search.h"
#include "engine/index/search.h"
#include "tests/index/index_fixture.h"

namespace kl::testing {
namespace {

uint16_t Le16(const std::string &b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | (static_cast<uint8_t>(b[off + 1]) << 8));
}

class DamageTest : public IndexTest {
 protected:
  static constexpr int kRecords = 300;

  // Makes T.DB with a two-level index and returns the index file's bytes.
  std::string MakeAndRead() {
    std::vector<Bytes> recs;
    for (int i = 1; i <= kRecords; ++i) recs.push_back(MakeRec(Cap10(), i, i));
    EXPECT_EQ(MakeTable(dir.dosFile("T.DB"), Cap10().fields, Cap10().keyFields, recs), 0);
    return ReadFileBytes(dir.hostFile("T.KL"));
  }

  // Offset in the index file of entry i of block b.
  static size_t EntryAt(const std::string &kl, uint16_t b, int i) {
    const size_t block = static_cast<size_t>(static_cast<uint8_t>(kl[5])) * 1024;
    return Le16(kl, 2) + (b - 1) * block + 6 + static_cast<size_t>(i) * Le16(kl, 0);
  }
  static uint16_t Root(const std::string &kl) { return Le16(kl, 0x1E); }

  static void PutShort(std::string &kl, size_t off, uint16_t v) {
    v = static_cast<uint16_t>(v + 0x8000u);
    kl[off] = static_cast<char>(v >> 8);
    kl[off + 1] = static_cast<char>(v & 0xFF);
  }
};

TEST_F(DamageTest, DamagedIndexIsReportedNotFollowed) {
  const std::string good = MakeAndRead();
  const std::string table = ReadFileBytes(dir.hostFile("T.DB"));
  ASSERT_FALSE(good.empty());
  ASSERT_EQ(static_cast<uint8_t>(good[0x20]), 2) << "the table should have two index levels";
  const uint16_t ks = 94;
  const uint16_t root = Root(good);
  const uint16_t level1 = static_cast<uint16_t>(
      ((static_cast<uint8_t>(good[EntryAt(good, root, 0) + ks]) << 8) |
       static_cast<uint8_t>(good[EntryAt(good, root, 0) + ks + 1])) - 0x8000);
  struct Case {
    const char *what;
    std::function<void(std::string &)> damage;
  } cases[] = {
      {"child block 0", [&](std::string &kl) { PutShort(kl, EntryAt(kl, root, 0) + ks, 0); }},
      {"child block beyond the file", [&](std::string &kl) { PutShort(kl, EntryAt(kl, root, 1) + ks, 60000); }},
      {"data block beyond the table",
       [&](std::string &kl) { PutShort(kl, EntryAt(kl, level1, 2) + ks, 9000); }},
      {"negative count", [&](std::string &kl) { PutShort(kl, EntryAt(kl, root, 0) + ks + 4, 0xFFFF); }},
      {"counts that do not reach the records",
       [&](std::string &kl) {
         for (int i = 0; i < 2; ++i) PutShort(kl, EntryAt(kl, root, i) + ks + 2, 0);
       }},
      {"count beyond its block", [&](std::string &kl) { PutShort(kl, EntryAt(kl, level1, 0) + ks + 2, 40); }},
      {"root block points to itself", [&](std::string &kl) { PutShort(kl, EntryAt(kl, root, 0) + ks, root); }},
      {"last-tuple offset of the root", [&](std::string &kl) { kl[EntryAt(kl, root, 0) - 2] = 5; }},
      {"levels", [&](std::string &kl) { kl[0x20] = 40; }},
      // Larger blocks than the file's: refused at open, before a block is
      // read at the wrong place or claims more of the swap buffer.
      {"block size 2 KB", [&](std::string &kl) { kl[0x05] = 2; }},
      {"block size 4 KB", [&](std::string &kl) { kl[0x05] = 4; }},
  };
  int n = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::string kl = good;
    k.damage(kl);
    WriteFileBytes(dir.hostFile("T.KL"), kl);
    WriteFileBytes(dir.hostFile("T.DB"), table);
    RD *rd = nullptr;
    const int16_t open = EngineDo([&] { rd = RFIND(dir.dosFile("T.DB").c_str()); });
    if (!rd) {
      EXPECT_TRUE(open == 7 || REGFINDCODE == 7) << open << " " << REGFINDCODE;
      continue;
    }
    ASSERT_EQ(EngineDo([&] { c_ = ROPEN(rd); }), 0);
    rd_ = rd;
    std::vector<int16_t> codes;
    for (int32_t r = 1; r <= kRecords; r += 7) codes.push_back(EngineDo([&] { XDPT(c_, r); }));
    for (int key = 1; key <= kRecords; key += 7) {
      Bytes rec = MakeRec(Cap10(), key, key);
      codes.push_back(EngineDo([&] { FINDKEY(c_, rec.data()); }));
    }
    codes.push_back(Ins(MakeRec(Cap10(), 1000 + n, 0)));
    codes.push_back(Delete(MakeRec(Cap10(), 150, 150)));
    codes.push_back(Delete(MakeRec(Cap10(), 2, 2)));
    bool reported = false;
    for (int16_t code : codes) {
      EXPECT_TRUE(code == 0 || code == 6 || code == 7) << code;
      reported = reported || code == 7;
    }
    // A block that points to itself leads to real blocks with the wrong
    // contents; everything else must be noticed.
    if (std::string(k.what) != "root block points to itself") {
      EXPECT_TRUE(reported);
    }
    EXPECT_EQ(ISAM_STATE, 0) << "no internal error";
    // Drop the damaged table without writing before the next case rewrites
    // its files.
    EngineDo([&] { RCLOSE(c_); });
    RFREE1(rd);
    c_ = nullptr;
    ++n;
  }
}

// A table header that claims the largest record count: moving to a record
// number or searching gives a code, never an overflow.
// A header that claims more records than its blocks can hold (here the
// largest count there is) is refused at open: counting record numbers from it
// would overflow.
TEST_F(DamageTest, RecordCountAtItsLimit) {
  MakeAndRead();
  std::string db = ReadFileBytes(dir.hostFile("T.DB"));
  db[6] = db[7] = db[8] = static_cast<char>(0xFF);
  db[9] = 0x7F;
  WriteFileBytes(dir.hostFile("T.DB"), db);
  RD *rd = reinterpret_cast<RD *>(1);
  ASSERT_EQ(EngineDo([&] { rd = RFIND(dir.dosFile("T.DB").c_str()); }), 0);
  EXPECT_EQ(rd, nullptr);
  EXPECT_EQ(REGFINDCODE, 6);
}

// Block 1 of a table whose links name block 1 itself: a search that scans
// past it would go round for ever. Keyed (the search scans from the data
// block the index leads to) and unkeyed (scans by key image and by field).
TEST_F(DamageTest, SearchOnAChainThatLoopsStopsWithCorruption) {
  struct Case {
    const char *what;
    uint16_t keyFields;
    int how;  // 0: by key image, 1: by field value
  } cases[] = {{"keyed, by key", 2, 0}, {"unkeyed, by key image", 0, 0}, {"unkeyed, by field", 0, 1}};
  int n = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string file = "L" + std::to_string(++n) + ".DB";
    std::vector<Bytes> recs;
    for (int i = 1; i <= 40; ++i) recs.push_back(MakeRec(Cap10(), i, i));
    ASSERT_EQ(MakeTable(dir.dosFile(file), Cap10().fields, k.keyFields, recs), 0);
    std::string db = ReadFileBytes(dir.hostFile(file));
    const size_t block1 = Le16(db, 2);
    const int inBlock1 = static_cast<int16_t>(Le16(db, block1 + 4)) / 100 + 1;
    db[block1] = 1;  // next
    db[block1 + 1] = 0;
    db[block1 + 2] = 1;  // previous
    db[block1 + 3] = 0;
    WriteFileBytes(dir.hostFile(file), db);

    RD *rd = nullptr;
    RCB *c = nullptr;
    ASSERT_EQ(EngineDo([&] {
                rd = RFIND(dir.dosFile(file).c_str());
                c = ROPEN(rd);
              }),
              0);
    CURRRD = rd;
    CURRRCB = c;
    CURRSXFLD = 0;
    CURRSXRCB = nullptr;
    // Ordered just above the last record of block 1, and stored nowhere.
    Bytes image = MakeRec(Cap10(), inBlock1, 0, 1);
    int16_t found = -1;
    const int16_t code = EngineDo([&] {
      if (k.how == 0) {
        found = SRCHKEYIMAGE(c, image.data(), 94, kBeginFirst, 1);
      } else {
        found = FINDFIELD(image.data() + 2, kBeginFirst, 2, 1);
      }
    });
    // The field search runs as an area operation, which ends with result 0
    // and leaves the code in KL_ERROR_CODE.
    EXPECT_EQ(code != 0 ? code : KL_ERROR_CODE, KLERR_TABLE_CORRUPT);
    EXPECT_NE(found, 1);
    EngineDo([&] { RCLOSE(c); });
  }
}

// Two neighbouring blocks name each other both ways, so every back link
// checks out and the walk never reaches the end of the chain: it ends with 6
// (7 in an index file) all the same, forward (a ring of the first two blocks)
// and backward (of the last two), on data chains and on an index's chain.
TEST_F(DamageTest, AWalkRoundARingOfBlocksStopsWithCorruption) {
  struct Case {
    const char *what;
    uint16_t keyFields;
    bool index;  // the ring is in the index file's chain
  } cases[] = {{"unkeyed table", 0, false}, {"keyed table", 2, false}, {"index", 2, true}};
  int n = 0;
  for (const Case &k : cases) {
    for (int way = 1; way >= -1; way -= 2) {
      SCOPED_TRACE(std::string(k.what) + (way > 0 ? ", forward" : ", backward"));
      const std::string file = "R" + std::to_string(++n);
      std::vector<Bytes> recs;
      for (int i = 1; i <= (k.index ? 300 : 40); ++i) recs.push_back(MakeRec(Cap10(), i, i));
      ASSERT_EQ(MakeTable(dir.dosFile(file + ".DB"), Cap10().fields, k.keyFields, recs), 0);
      const std::string host = dir.hostFile(file + (k.index ? ".KL" : ".DB"));
      std::string f = ReadFileBytes(host);
      const size_t block = static_cast<size_t>(static_cast<uint8_t>(f[5])) * 1024;
      auto at = [&](uint16_t b) { return Le16(f, 2) + (b - 1) * block; };
      auto put = [&](size_t off, uint16_t v) {
        f[off] = static_cast<char>(v);
        f[off + 1] = static_cast<char>(v >> 8);
      };
      ASSERT_GE(Le16(f, 0x0A), 4);  // blocks in use
      const uint16_t end = Le16(f, way > 0 ? 0x0E : 0x10);  // first / last block
      const uint16_t near = Le16(f, at(end) + (way > 0 ? 0 : 2));
      put(at(end) + (way > 0 ? 2 : 0), near);  // the end block links back to its neighbour,
      put(at(near) + (way > 0 ? 0 : 2), end);  // and the neighbour on to the end block
      WriteFileBytes(host, f);

      RD *rd = nullptr;
      RCB *c = nullptr;
      ASSERT_EQ(EngineDo([&] {
                  rd = RFIND(dir.dosFile(file + ".DB").c_str());
                  if (k.index) rd = rd->indexRD;
                  c = ROPEN(rd);
                }),
                0);
      int steps = 0;
      const int16_t code = EngineDo([&] {
        if (way > 0) {
          DTOFIRST(c);
          while (DPTNEXT(c) && ++steps < 100000) {
          }
        } else {
          DTOLAST(c);
          while (DPTPREV(c) && ++steps < 100000) {
          }
        }
      });
      EXPECT_EQ(code, k.index ? KLERR_INDEX_CORRUPT : KLERR_TABLE_CORRUPT);
      EXPECT_LT(steps, 100000);
      EngineDo([&] { RCLOSE(c); });
    }
  }
}

}  // namespace
}  // namespace kl::testing
