// The integrity check: sound tables of every shape check clean, each kind of
// damage gives its finding, and random damage never crashes it.
#include "engine/index/integrity.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/api/engine_api.h"
#include "engine/core/error_codes.h"
#include "engine/core/os_layer.h"
#include "tests/api/api_env.h"
#include "tests/index/index_fixture.h"
#include "tests/support/fault_platform.h"

namespace kl::testing {
namespace {

// Raw access to one file's bytes: header fields and block offsets.
struct RawFile {
  std::string path;
  std::string b;

  explicit RawFile(std::string p) : path(std::move(p)), b(ReadFileBytes(path)) {}
  uint16_t U16(size_t off) const {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) |
                                 (static_cast<uint8_t>(b[off + 1]) << 8));
  }
  void Put16(size_t off, uint16_t v) {
    b[off] = static_cast<char>(v & 0xFF);
    b[off + 1] = static_cast<char>(v >> 8);
  }
  uint16_t RecSize() const { return U16(0); }
  size_t BlockSize() const { return static_cast<size_t>(static_cast<uint8_t>(b[5])) * 1024; }
  size_t Block(uint16_t n) const { return U16(2) + (n - 1u) * BlockSize(); }
  size_t Tuple(uint16_t n, int i) const {
    return Block(n) + 6 + static_cast<size_t>(i) * RecSize();
  }
  uint16_t First() const { return U16(0x0E); }
  uint16_t Next(uint16_t n) const { return U16(Block(n)); }
  uint16_t Root() const { return U16(0x1E); }
  void Save() const { WriteFileBytes(path, b); }
};

// Entry fields of an index file whose key is ks bytes (short encoding).
uint16_t GetShortAt(const std::string &b, size_t off) {
  return static_cast<uint16_t>(
      ((static_cast<uint8_t>(b[off]) << 8) | static_cast<uint8_t>(b[off + 1])) - 0x8000u);
}
void PutShortAt(std::string &b, size_t off, uint16_t v) {
  v = static_cast<uint16_t>(v + 0x8000u);
  b[off] = static_cast<char>(v >> 8);
  b[off + 1] = static_cast<char>(v & 0xFF);
}

class IntegrityTest : public ApiEnv {
 protected:
  // A keyed table whose key is large (Id and a 255-byte pad): data and index
  // blocks hold 3 tuples each, so a few dozen records make a deep tree.
  static std::vector<Field> DeepFields() {
    return {
        {"Id", TypeLong()}, {"Pad", TypeAlpha(255)}, {"Name", TypeAlpha(8)}, {"Qty", TypeShort()}};
  }
  static constexpr uint16_t kDeepKey = 2;
  static Bytes DeepRecord(int32_t id) {
    static const char *names[] = {"ant", "bee", "cat", "dog", "eel"};
    return Rec(
        {Long(id), Blank(255), Alpha(names[id % 5], 8), Short(static_cast<int16_t>(id % 7))});
  }
  void MakeDeep(int n, const std::string &name = "T") {
    std::vector<Bytes> recs;
    for (int i = 1; i <= n; ++i) recs.push_back(DeepRecord(i * 2));
    ASSERT_EQ(MakeTable(dir.dosFile(name + ".DB"), DeepFields(), kDeepKey, recs), 0);
  }
  // Builds the secondary indexes of the deep table: Name incremental, Qty
  // on demand.
  void AddIndexes(const std::string &name = "T") {
    TABLEHANDLE h = Open(name);
    ASSERT_NE(h, 0);
    ASSERT_EQ(KLINDEXCREATE(h, 3, 1), 0);
    ASSERT_EQ(KLINDEXCREATE(h, 4, 0), 0);
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }

  CheckReport Check(const std::string &file = "T.DB") {
    CheckReport r;
    int16_t rc = -1;
    EXPECT_EQ(EngineDo([&] { rc = CheckTable(dir.dosFile(file).c_str(), &r, 64); }), 0);
    EXPECT_EQ(rc, 0);
    return r;
  }
  static std::string Describe(const CheckReport &r) {
    std::string s;
    for (const Finding &f : r.findings) s += std::to_string(f.code) + " " + f.text + "\n";
    return s;
  }
  static bool Has(const CheckReport &r, int16_t code, const std::string &text) {
    for (const Finding &f : r.findings)
      if (f.code == code && f.text.find(text) != std::string::npos) return true;
    return false;
  }
  int Levels(const std::string &file = "T.KL") {
    return static_cast<uint8_t>(ReadFileBytes(dir.hostFile(file))[0x20]);
  }

  // Random inserts, updates and deletes through the exported calls on table name
  // (with its indexes kept in step), then a close that saves.
  // view: a field whose index the changes go through (0: the table itself);
  // saveEach: the handle saves after every change.
  void RandomChanges(const std::string &name, unsigned seed, int steps, int deletePercent,
                     int16_t view = 0, int16_t saveEach = 0) {
    std::vector<char> tname(name.begin(), name.end());
    tname.push_back('\0');
    TABLEHANDLE h = 0;
    ASSERT_EQ(KLTBLOPEN(tname.data(), &h, view, saveEach), 0);
    RECORDHANDLE rb = 0;
    ASSERT_EQ(KLRECBUFOPEN(h, &rb), 0);
    std::mt19937 rng(seed);
    for (int s = 0; s < steps; ++s) {
      RECORDNUMBER n = 0;
      ASSERT_EQ(KLTBLNRECS(h, &n), 0);
      if (deletePercent == 100 && n == 0) break;
      if (n > 0 && static_cast<int>(rng() % 100) < deletePercent) {
        ASSERT_EQ(KLRECGOTO(h, 1 + static_cast<RECORDNUMBER>(rng() % static_cast<unsigned>(n))), 0);
        ASSERT_EQ(KLRECDELETE(h), 0);
      } else {
        // An update of a record (its key too, now and then) or an insert.
        const bool update = n > 0 && rng() % 4 == 0;
        if (update) {
          ASSERT_EQ(KLRECGOTO(h, 1 + static_cast<RECORDNUMBER>(rng() % static_cast<unsigned>(n))),
                    0);
          ASSERT_EQ(KLRECGET(h, rb), 0);
        }
        static const char *names[] = {"ant", "bee", "cat", "dog", "eel"};
        if (!update || rng() % 3 == 0) {
          ASSERT_EQ(KLPUTLONG(rb, 1, static_cast<int32_t>(rng() % 1000)), 0);
        }
        if (!update) {
          ASSERT_EQ(KLFLDEMPTY(rb, 2), 0);
        }
        ASSERT_EQ(KLPUTALPHA(rb, 3, names[rng() % 5]), 0);
        ASSERT_EQ(KLPUTSHORT(rb, 4, static_cast<int16_t>(rng() % 7)), 0);
        const int16_t rc = update ? KLRECUPDATE(h, rb) : KLRECINSERT(h, rb);
        ASSERT_TRUE(rc == 0 || rc == KLERR_KEY_VIOLATION) << rc;
      }
    }
    ASSERT_EQ(KLRECBUFCLOSE(rb), 0);
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }
};

TEST_F(IntegrityTest, SoundTablesOfEveryShapeCheckClean) {
  // Unkeyed, empty and over several blocks.
  ASSERT_EQ(MakeTable(dir.dosFile("U0.DB"), SmallFields(), 0, {}), 0);
  ASSERT_EQ(MakeTable(dir.dosFile("U1.DB"), SmallFields(), 0, SmallRecords(300)), 0);
  // Keyed: empty, and with one to four and more index levels.
  ASSERT_EQ(MakeTable(dir.dosFile("K0.DB"), SmallFields(), 1, {}), 0);
  struct Deep {
    const char *name;
    int records;
    int minLevels;
  } deep[] = {{"D1", 2, 1}, {"D2", 8, 2}, {"D3", 24, 3}, {"D5", 200, 5}};
  for (const Deep &d : deep) MakeDeep(d.records, d.name);
  // Many records under a wide index (two levels of 127 entries).
  {
    std::vector<Bytes> recs;
    for (int i = 1; i <= 3000; ++i) recs.push_back(MakeRec(Wide(), i, i));
    ASSERT_EQ(MakeTable(dir.dosFile("W.DB"), Wide().fields, Wide().keyFields, recs), 0);
  }
  for (const char *t : {"U0.DB", "U1.DB", "K0.DB", "D1.DB", "D2.DB", "D3.DB", "D5.DB", "W.DB"}) {
    SCOPED_TRACE(t);
    const CheckReport r = Check(t);
    EXPECT_EQ(r.problems, 0) << Describe(r);
  }
  for (const Deep &d : deep) EXPECT_GE(Levels(std::string(d.name) + ".KL"), d.minLevels) << d.name;
  EXPECT_EQ(Levels("W.KL"), 2);
}

// Inserts and deletes through the exported calls leave merged and split
// blocks, a free list and maintained secondary indexes; all of it checks
// clean, down to a table emptied again.
TEST_F(IntegrityTest, TablesChangedThroughTheApiCheckClean) {
  MakeDeep(40);
  AddIndexes();
  {
    const CheckReport r = Check();
    EXPECT_EQ(r.problems, 0) << Describe(r);
  }
  // Growing, changing through a view on the incremental index (saving after
  // every change), then shrinking.
  struct Round {
    unsigned seed;
    int deletes;
    int16_t view;
    int16_t saveEach;
  };
  for (const Round &k : {Round{7, 20, 0, 0}, Round{8, 40, 3, 1}, Round{9, 70, 0, 0}}) {
    const unsigned seed = k.seed;
    SCOPED_TRACE(seed);
    RandomChanges("T", seed, 400, k.deletes, k.view, k.saveEach);
    const CheckReport r = Check();
    // The on-demand index is out of date after any change; nothing else may
    // be reported.
    EXPECT_EQ(r.problems, 1) << Describe(r);
    EXPECT_EQ(r.damage(), 0) << Describe(r);
    EXPECT_TRUE(Has(r, KLERR_SX_OUT_OF_DATE, "T.X04")) << Describe(r);
    if (seed == 7) {
      EXPECT_GE(Levels(), 4);
    }
  }
  EXPECT_NE(RawFile(dir.hostFile("T.DB")).U16(0x4D), 0) << "the deletes should have freed blocks";
  // Rebuilt, the on-demand index checks clean too.
  {
    TABLEHANDLE h = Open("T");
    ASSERT_EQ(KLINDEXCREATE(h, 4, 0), 0);
    ASSERT_EQ(KLTBLCLOSE(h), 0);
    const CheckReport r = Check();
    EXPECT_EQ(r.problems, 0) << Describe(r);
  }
  // Everything deleted.
  RandomChanges("T", 8, 1200, 100);
  {
    const CheckReport r = Check();
    EXPECT_EQ(r.problems, 1) << Describe(r);
    EXPECT_EQ(RawFile(dir.hostFile("T.DB")).U16(0x06), 0);
  }
}

TEST_F(IntegrityTest, EachKindOfDamageGivesItsFinding) {
  MakeDeep(40);
  AddIndexes();
  ASSERT_EQ(Check().problems, 0);
  ASSERT_GE(Levels(), 3);
  const std::vector<std::string> files = {"T.DB", "T.KL", "T.X03", "T.Y03", "T.X04", "T.Y04"};
  std::vector<std::string> good;
  for (const std::string &f : files) good.push_back(ReadFileBytes(dir.hostFile(f)));

  using Damage = std::function<void(RawFile &)>;
  struct Case {
    const char *what;
    const char *file;
    Damage damage;
    int16_t code;
    const char *text;
  };
  const uint16_t ks = 259;  // the deep table's key
  const Case cases[] = {
      // The table file.
      {"a link that loops", "T.DB", [](RawFile &f) { f.Put16(f.Block(f.First()), f.First()); },
       KLERR_TABLE_CORRUPT, "the chain loops"},
      {"a link past the file", "T.DB", [](RawFile &f) { f.Put16(f.Block(f.First()), 9000); },
       KLERR_TABLE_CORRUPT, "beyond the file"},
      {"a back link", "T.DB", [](RawFile &f) { f.Put16(f.Block(f.Next(f.First())) + 2, 7); },
       KLERR_TABLE_CORRUPT, "previous block is 7"},
      {"a last offset off a record boundary", "T.DB",
       [](RawFile &f) { f.Put16(f.Block(f.First()) + 4, static_cast<uint16_t>(f.RecSize() + 1)); },
       KLERR_TABLE_CORRUPT, "not a record boundary"},
      {"a last offset past the block", "T.DB",
       [](RawFile &f) { f.Put16(f.Block(f.First()) + 4, static_cast<uint16_t>(f.RecSize() * 3)); },
       KLERR_TABLE_CORRUPT, "not a record boundary"},
      {"an emptied block", "T.DB",
       [](RawFile &f) {
         f.Put16(f.Block(f.Next(f.First())) + 4, static_cast<uint16_t>(-f.RecSize()));
       },
       KLERR_TABLE_CORRUPT, "empty, but not the only block"},
      {"the record count", "T.DB",
       [](RawFile &f) { f.Put16(0x06, static_cast<uint16_t>(f.U16(0x06) + 1)); },
       KLERR_TABLE_CORRUPT, "the header counts 41"},
      {"the block count", "T.DB",
       [](RawFile &f) { f.Put16(0x0A, static_cast<uint16_t>(f.U16(0x0A) - 1)); },
       KLERR_TABLE_CORRUPT, "blocks, the header counts"},
      {"the last block", "T.DB", [](RawFile &f) { f.Put16(0x10, f.First()); }, KLERR_TABLE_CORRUPT,
       "the header's last block is"},
      {"two records out of key order", "T.DB",
       [](RawFile &f) {
         const size_t a = f.Tuple(f.First(), 0), b = f.Tuple(f.First(), 1), n = f.RecSize();
         std::string t = f.b.substr(a, n);
         f.b.replace(a, n, f.b.substr(b, n));
         f.b.replace(b, n, t);
       },
       KLERR_TABLE_CORRUPT, "key below the key of record 1"},
      {"a repeated key", "T.DB",
       [](RawFile &f) {
         f.b.replace(f.Tuple(f.First(), 1), 4, f.b.substr(f.Tuple(f.First(), 0), 4));
       },
       KLERR_TABLE_CORRUPT, "repeats the key of record 1"},
      {"a cut-off file", "T.DB", [](RawFile &f) { f.b.resize(f.Block(f.U16(0x0C)) + 100); },
       KLERR_TABLE_CORRUPT, "past the end of the file"},
      {"a free list into the chain", "T.DB", [](RawFile &f) { f.Put16(0x4D, f.First()); },
       KLERR_TABLE_CORRUPT, "both on the chain and on the free list"},
      {"a lost block", "T.DB",
       [](RawFile &f) { f.Put16(0x0C, static_cast<uint16_t>(f.U16(0x0C) + 1)); },
       KLERR_TABLE_CORRUPT, "neither on the chain nor on the free list"},
      {"the header size", "T.DB", [](RawFile &f) { f.Put16(0x02, 0xFFFF); }, KLERR_TABLE_CORRUPT,
       "the header is damaged"},
      {"no key fields", "T.DB", [](RawFile &f) { f.Put16(0x23, 0); }, KLERR_TABLE_CORRUPT,
       "a keyed table without key fields"},
      {"a latched write error", "T.DB", [](RawFile &f) { f.b[0x3C] = 41; }, KLERR_TABLE_CORRUPT,
       "the header is damaged"},
      // The primary index.
      {"an entry's count", "T.KL",
       [&](RawFile &f) {
         const size_t e = f.Tuple(f.Root(), 0) + ks + 2;
         PutShortAt(f.b, e, static_cast<uint16_t>(GetShortAt(f.b, e) + 1));
       },
       KLERR_INDEX_CORRUPT, "counts"},
      {"an entry's key", "T.KL", [&](RawFile &f) { f.b[f.Tuple(f.Root(), 1) + 3] ^= 1; },
       KLERR_INDEX_CORRUPT, "is not the lowest key below it"},
      {"an entry's child", "T.KL",
       [&](RawFile &f) { PutShortAt(f.b, f.Tuple(f.Root(), 0) + ks, 9000); }, KLERR_INDEX_CORRUPT,
       "beyond the file"},
      {"an entry that leads back to the root", "T.KL",
       [&](RawFile &f) { PutShortAt(f.b, f.Tuple(f.Root(), 1) + ks, f.Root()); },
       KLERR_INDEX_CORRUPT, "reached twice in the tree"},
      {"entries out of order", "T.KL",
       [&](RawFile &f) {
         const size_t a = f.Tuple(f.Root(), 0), b = f.Tuple(f.Root(), 1), n = f.RecSize();
         std::string t = f.b.substr(a, n);
         f.b.replace(a, n, f.b.substr(b, n));
         f.b.replace(b, n, t);
       },
       KLERR_INDEX_CORRUPT, "is not above entry 1"},
      {"the level count", "T.KL", [](RawFile &f) { f.b[0x20] = static_cast<char>(f.b[0x20] + 1); },
       KLERR_INDEX_CORRUPT, ""},
      {"the index's entry count", "T.KL",
       [](RawFile &f) { f.Put16(0x06, static_cast<uint16_t>(f.U16(0x06) + 1)); },
       KLERR_INDEX_CORRUPT, "the chain holds"},
      {"an index link that loops", "T.KL",
       [](RawFile &f) { f.Put16(f.Block(f.First()), f.First()); }, KLERR_INDEX_CORRUPT,
       "the chain loops"},
      {"the index version", "T.KL", [](RawFile &f) { f.b[0x2C] ^= 1; }, KLERR_INDEX_OUT_OF_DATE,
       "out of date"},
      {"the index version and sort order", "T.KL",
       [](RawFile &f) {
         f.b[0x2C] ^= 1;
         f.b[0x29] ^= 1;
       },
       KLERR_INDEX_SORT_DIFFERS, "another sort order"},
      {"the index header", "T.KL", [](RawFile &f) { f.Put16(0x02, 10); }, KLERR_INDEX_CORRUPT,
       "the header is damaged"},
      {"no index file", "T.KL", [](RawFile &f) { f.b.clear(); }, KLERR_FILE_NOT_FOUND,
       "T.KL is missing"},
      // The incremental index on Name (field 3).
      {"an entry's value", "T.X03", [](RawFile &f) { f.b[f.Tuple(f.First(), 0)] = 'z'; },
       KLERR_SX_CORRUPT, "matches no record"},
      {"an entry's key part", "T.X03",
       [](RawFile &f) { f.b[f.Tuple(f.First(), 1) + 8 + 3] ^= 0x40; }, KLERR_SX_CORRUPT,
       "has no entry"},
      {"entries swapped", "T.X03",
       [](RawFile &f) {
         const size_t a = f.Tuple(f.First(), 0), b = f.Tuple(f.Next(f.First()), 0), n = f.RecSize();
         std::string t = f.b.substr(a, n);
         f.b.replace(a, n, f.b.substr(b, n));
         f.b.replace(b, n, t);
       },
       KLERR_SX_CORRUPT, "key below the key of record"},
      {"the validity mark", "T.X03", [](RawFile &f) { f.b[0x2F] ^= 1; }, KLERR_SX_OUT_OF_DATE,
       "another version of T.DB"},
      {"the entry count", "T.X03",
       [](RawFile &f) { f.Put16(0x06, static_cast<uint16_t>(f.U16(0x06) - 1)); },
       KLERR_SX_OUT_OF_DATE, "39 entries for 40 records"},
      {"the indexed field", "T.X03", [](RawFile &f) { f.b[0x15] = 4; }, KLERR_SX_CORRUPT,
       "another field"},
      {"the index table's header", "T.X03", [](RawFile &f) { f.Put16(0x02, 0xFFFF); },
       KLERR_SX_CORRUPT, "the header is damaged"},
      {"a link of the index table", "T.X03", [](RawFile &f) { f.Put16(f.Block(f.First()), 9000); },
       KLERR_SX_CORRUPT, "beyond the file"},
      {"its primary index's version", "T.Y03", [](RawFile &f) { f.b[0x2C] ^= 1; },
       KLERR_SX_OUT_OF_DATE, "T.Y03: out of date"},
      {"its primary index's count", "T.Y03",
       [](RawFile &f) {
         const size_t e = f.Tuple(f.Root(), 0) + 8 + 259 + 2;
         PutShortAt(f.b, e, static_cast<uint16_t>(GetShortAt(f.b, e) + 2));
       },
       KLERR_SX_CORRUPT, "T.Y03 block"},
      {"no primary index of the index table", "T.Y03", [](RawFile &f) { f.b.clear(); },
       KLERR_SX_CORRUPT, "T.Y03 is missing"},
      // The on-demand index on Qty (field 4): value, record number, block, offset.
      {"a record's place", "T.X04", [](RawFile &f) { f.b[f.Tuple(f.First(), 0) + 2 + 7] ^= 0x04; },
       KLERR_SX_CORRUPT, "matches no record"},
      {"a record number", "T.X04", [](RawFile &f) { f.b[f.Tuple(f.First(), 1) + 2 + 3] ^= 0x01; },
       KLERR_SX_CORRUPT, "of T.DB"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    for (size_t i = 0; i < files.size(); ++i) WriteFileBytes(dir.hostFile(files[i]), good[i]);
    RawFile f(dir.hostFile(k.file));
    k.damage(f);
    if (f.b.empty())
      std::remove(f.path.c_str());
    else
      f.Save();
    const CheckReport r = Check();
    ASSERT_GT(r.problems, 0);
    EXPECT_EQ(r.findings.front().code, k.code) << Describe(r);
    if (IsOutOfDateCode(k.code)) {
      EXPECT_EQ(r.damage(), 0) << Describe(r);
    }
    EXPECT_TRUE(Has(r, k.code, k.text)) << Describe(r);
  }
}

// Block and record numbers of a finding locate it.
TEST_F(IntegrityTest, FindingsNameTheirBlockAndRecord) {
  std::vector<Bytes> recs;
  for (int i = 1; i <= 100; ++i) recs.push_back(MakeRec(Cap10(), i, i));
  ASSERT_EQ(MakeTable(dir.dosFile("T.DB"), Cap10().fields, Cap10().keyFields, recs), 0);
  RawFile f(dir.hostFile("T.DB"));
  // The second record of the third block gets the key 2.
  const uint16_t b1 = f.First(), b2 = f.Next(b1), b3 = f.Next(b2);
  auto records = [&](uint16_t b) {
    return (static_cast<int16_t>(f.U16(f.Block(b) + 4)) + f.RecSize()) / f.RecSize();
  };
  const int32_t recNo = records(b1) + records(b2) + 2;
  PutShortAt(f.b, f.Tuple(b3, 1), 2);
  f.Save();
  const CheckReport r = Check();
  ASSERT_GE(r.problems, 1) << Describe(r);
  const Finding &k = r.findings.front();
  EXPECT_EQ(k.code, KLERR_TABLE_CORRUPT);
  EXPECT_EQ(k.block, b3);
  EXPECT_EQ(k.record, recNo);
  EXPECT_NE(k.text.find("T.DB record " + std::to_string(recNo) + " (block"), std::string::npos)
      << k.text;
}

// The findings kept stop at the limit; the count goes on.
TEST_F(IntegrityTest, FindingsStopAtTheLimit) {
  ASSERT_EQ(MakeTable(dir.dosFile("T.DB"), SmallFields(), 0, SmallRecords(10)), 0);
  RawFile f(dir.hostFile("T.DB"));
  f.Put16(0x0C, static_cast<uint16_t>(f.U16(0x0C) + 20));  // 20 lost blocks
  f.Save();
  CheckReport r;
  int16_t rc = -1;
  ASSERT_EQ(EngineDo([&] { rc = CheckTable(dir.dosFile("T.DB").c_str(), &r, 5); }), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(r.findings.size(), 5u);
  EXPECT_EQ(r.problems, 20);
  // A table that is not there is no finding but the call's result.
  ASSERT_EQ(EngineDo([&] { rc = CheckTable(dir.dosFile("NONE.DB").c_str(), &r); }), 0);
  EXPECT_EQ(rc, KLERR_TABLE_NOT_FOUND);
}

// Random damage to the bytes of a small keyed table with a secondary index
// never makes the check crash, hang or read outside its buffers (this runs
// under the sanitizers too); it reports, or finds nothing wrong.
TEST_F(IntegrityTest, RandomDamageNeverCrashes) {
  MakeDeep(12);
  {
    TABLEHANDLE h = Open("T");
    ASSERT_EQ(KLINDEXCREATE(h, 3, 1), 0);
    ASSERT_EQ(KLINDEXCREATE(h, 4, 0), 0);
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }
  // And an unkeyed table of 2 KB blocks.
  MakeOptions two;
  two.blockKB = 2;
  ASSERT_EQ(MakeTable(dir.dosFile("U.DB"), SmallFields(), 0, SmallRecords(150), two), 0);
  const std::vector<std::string> files = {"T.DB", "T.KL", "T.X03", "T.Y03", "T.X04", "U.DB"};
  std::vector<std::string> good;
  for (const std::string &f : files) good.push_back(ReadFileBytes(dir.hostFile(f)));
  std::mt19937 rng(12345);
  int reported = 0;
  constexpr int kRounds = 400;
  for (int round = 0; round < kRounds; ++round) {
    const size_t which = rng() % files.size();
    const std::string table = which == files.size() - 1 ? "U.DB" : "T.DB";
    std::string b = good[which];
    const int kind = static_cast<int>(rng() % 10);
    if (kind == 0) {
      b.resize(rng() % b.size());  // cut off
    } else {
      // A few bytes: mostly in the header and the block headers, where the
      // numbers are, sometimes anywhere.
      const int n = 1 + static_cast<int>(rng() % 4);
      const size_t hdr = static_cast<uint8_t>(b[2]) | (static_cast<uint8_t>(b[3]) << 8);
      const size_t bs = static_cast<size_t>(static_cast<uint8_t>(b[5])) * 1024;
      for (int i = 0; i < n; ++i) {
        size_t off;
        const int where = static_cast<int>(rng() % 3);
        if (where == 0) {
          off = rng() % 0x58;
        } else if (where == 1 && bs > 0 && b.size() > hdr + 6) {
          off = hdr + (rng() % ((b.size() - hdr) / bs + 1)) * bs + rng() % 6;
        } else {
          off = rng() % b.size();
        }
        if (off < b.size()) b[off] = static_cast<char>(rng() % 256);
      }
    }
    WriteFileBytes(dir.hostFile(files[which]), b);
    CheckReport r;
    int16_t rc = -1;
    ASSERT_EQ(EngineDo([&] { rc = CheckTable(dir.dosFile(table).c_str(), &r); }), 0)
        << "round " << round;
    ASSERT_EQ(rc, 0) << "round " << round;
    if (r.problems > 0) ++reported;
    WriteFileBytes(dir.hostFile(files[which]), good[which]);
  }
  // Most damage lands on bytes the check reads.
  EXPECT_GT(reported, kRounds / 2);
}

// Countdown fault injection over the calls the check makes (opens, seeks,
// reads, lengths, directory searches): whichever of them fails, the check
// gives that failure's code, or for a file it cannot open a finding, never a
// wrong "clean", and it leaves no file open.
TEST_F(IntegrityTest, FailingCallsGiveTheirCodesAndLeaveNothingOpen) {
  MakeDeep(12);
  AddIndexes();
  const int16_t handles = AVAILHANDLES;
  int16_t problems = -1;
  char report[512];
  ASSERT_EQ(KLTBLCHECK("T", sizeof report, report, &problems), 0);
  ASSERT_EQ(problems, 0);
  using Op = FaultPlatform::Op;
  // A device failure (EIO) and a refusal (EACCES), which stops nothing.
  for (int err : {EIO, EACCES})
    for (Op op : {Op::Open, Op::Seek, Op::Read, Op::Length, Op::ListDir}) {
      bool completed = false;
      for (int k = 1; !completed && k < 200; ++k) {
        SCOPED_TRACE(::testing::Message()
                     << "errno " << err << ", op " << static_cast<int>(op) << ", call " << k);
        int16_t rc = 0;
        {
          FaultPlatform fp;
          // A read here is a seek and a read of the host. A failed read-ahead
          // is not used and the read asks the host again (the next seek and
          // read), so it fails only when that call fails too. An open refused
          // for writing (EACCES) is made again for reading, which must fail
          // too for the file to be missed.
          const bool twice = op == Op::Read || op == Op::Seek || (op == Op::Open && err == EACCES);
          fp.failNth(op, k, err, twice ? 2 : 1);
          rc = KLTBLCHECK("T", sizeof report, report, &problems);
          completed = fp.calls(op) < k;
        }
        EXPECT_EQ(AVAILHANDLES, handles);
        if (completed) {
          EXPECT_EQ(rc, 0);
          EXPECT_EQ(problems, 0) << report;
        } else {
          EXPECT_TRUE(rc != 0 || problems > 0) << "a failed call went unnoticed";
        }
        // A device failure stops the engine: start it again.
        KLEXIT();
        ASSERT_EQ(KLINIT(), 0);
      }
      EXPECT_TRUE(completed);
    }
}

}  // namespace
}  // namespace kl::testing
