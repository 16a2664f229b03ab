// Record insert, delete, change and append: seeded random runs against a
// model, the block moves of unkeyed insertion, and the bulk append order.
// Tables have four records to a data block and four entries to an index
// block, so a few hundred records make deep trees and many splits and merges.
#include "engine/index/record_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/api/engine_api.h"
#include "engine/api/handles.h"
#include "engine/core/dispatch.h"
#include "engine/core/errors.h"
#include "engine/index/integrity.h"
#include "engine/index/primary_index.h"
#include "engine/storage/cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"
#include "tests/api/api_env.h"

namespace kl::testing {
namespace {

constexpr FIELDHANDLE kKey = 1, kVal = 2;
constexpr int kKeyWidth = 200;

struct Rec {
  std::string key;
  int32_t val;
  bool operator==(const Rec &o) const { return key == o.key && val == o.val; }
};
std::ostream &operator<<(std::ostream &os, const Rec &r) {
  return os << "{" << r.key << ", " << r.val << "}";
}

std::string KeyText(int k) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%05d", k);
  return buf;
}

// What a walk over a table's blocks found.
struct Layout {
  std::vector<Bytes> records;    // in chain order
  std::vector<int> blockCounts;  // records of each block, in chain order
  int levels = 0;
};

class RecordOpsTest : public ApiEnv {
 protected:
  // Key (A200), Val (long), Tag (A8): 212-byte records, 206-byte entries.
  static int16_t Create(const char *name, bool keyed) {
    const char *names[] = {"Key", "Val", "Tag"};
    const uint16_t types[] = {KLTYPE_ALPHA(kKeyWidth), KLTYPE_LONG, KLTYPE_ALPHA(8)};
    return KLTBLCREATE(name, 3, names, types, keyed ? 1 : 0, 1);
  }
  static RECORDHANDLE Buffer(TABLEHANDLE h) {
    RECORDHANDLE r = 0;
    EXPECT_EQ(KLRECBUFOPEN(h, &r), 0);
    return r;
  }
  static void Fill(RECORDHANDLE r, const Rec &rec) {
    ASSERT_EQ(KLRECBUFEMPTY(r), 0);
    ASSERT_EQ(KLPUTALPHA(r, kKey, rec.key.c_str()), 0);
    ASSERT_EQ(KLPUTLONG(r, kVal, rec.val), 0);
    ASSERT_EQ(KLPUTALPHA(r, 3, "tag"), 0);
  }
  static Rec Current(TABLEHANDLE h, RECORDHANDLE r) {
    Rec rec{"", 0};
    EXPECT_EQ(KLRECGET(h, r), 0);
    char text[kKeyWidth + 1] = {0};
    EXPECT_EQ(KLGETALPHA(r, kKey, sizeof text, text), 0);
    EXPECT_EQ(KLGETLONG(r, kVal, &rec.val), 0);
    rec.key = text;
    return rec;
  }
  static RECORDNUMBER Count(TABLEHANDLE h) {
    RECORDNUMBER n = -1;
    EXPECT_EQ(KLTBLNRECS(h, &n), 0);
    return n;
  }
  // Every record through the handle, by record number.
  static std::vector<Rec> All(TABLEHANDLE h) {
    std::vector<Rec> out;
    const RECORDHANDLE r = Buffer(h);
    const RECORDNUMBER n = Count(h);
    for (RECORDNUMBER i = 1; i <= n; ++i) {
      EXPECT_EQ(KLRECGOTO(h, i), 0);
      out.push_back(Current(h, r));
    }
    EXPECT_EQ(KLRECBUFCLOSE(r), 0);
    return out;
  }
  static RD *RdOf(TABLEHANDLE h) { return RDOFHANDLE(BASEHANDLE(h)); }
  // The integrity check of a table on disk and all its index files.
  void ExpectSoundOnDisk(const char *file) {
    CheckReport report;
    const std::string path = dir.dosFile(file);
    ASSERT_EQ(EngineDo([&] { ASSERT_EQ(CheckTable(path.c_str(), &report), 0); }), 0);
    EXPECT_EQ(report.problems, 0) << (report.findings.empty() ? "" : report.findings[0].text);
  }

  // Walks the data chain and, for a keyed table, the primary index, and
  // checks the invariants: links both ways, no empty block but a lone one,
  // counts and header fields, key order, every index entry's key and count.
  static Layout Check(RD *rd) {
    Layout out;
    const int16_t code = EngineDo([&] {
      RCB *c = ROPEN(rd);
      struct Closer {
        RCB *c;
        ~Closer() { RCLOSE(c); }
      } closer{c};
      uint16_t prev = 0;
      std::set<uint16_t> seen;
      for (uint16_t b = rd->firstBlock; b != 0;) {
        EXPECT_TRUE(seen.insert(b).second) << "block " << b << " twice";
        if (!seen.count(b) || seen.size() > rd->fileBlocks) break;
        GETBLOCK(c, b, 0);
        EXPECT_EQ(BlockPrev(c->blockBuf), prev) << "block " << b;
        int n = 0;
        for (uint8_t *t = c->firstTup; t <= c->lastTup; t += c->recSize, ++n)
          out.records.emplace_back(t, t + c->recSize);
        out.blockCounts.push_back(n);
        prev = b;
        if (b == rd->lastBlock) break;
        b = BlockNext(c->blockBuf);
      }
      EXPECT_EQ(prev, rd->lastBlock);
      EXPECT_EQ(static_cast<int>(out.blockCounts.size()), rd->usedBlocks);
      EXPECT_EQ(static_cast<int32_t>(out.records.size()), rd->numRecs);
      for (size_t i = 0; i < out.blockCounts.size(); ++i)
        EXPECT_TRUE(out.blockCounts[i] > 0 || out.blockCounts.size() == 1) << "empty block";
      if (!ISINDEXED(rd) || !rd->indexRD) return;
      const uint16_t ks = c->keySize;
      for (size_t i = 1; i < out.records.size(); ++i)
        EXPECT_LT(std::memcmp(out.records[i - 1].data(), out.records[i].data(), ks), 0);
      RCB *ix = c->indexRCB;
      RD *ixrd = rd->indexRD;
      out.levels = ixrd->indexLevels;
      // Level by level: the entries of each level, in order, name the blocks
      // of the level below, in order; their keys are those blocks' lowest.
      std::vector<uint16_t> level{ixrd->indexRoot};
      int32_t entries = 0;
      for (int k = ixrd->indexLevels; k > 0; --k) {
        std::vector<uint16_t> below;
        std::vector<int32_t> counts;
        std::vector<Bytes> keys;
        for (uint16_t b : level) {
          GETBLOCK(ix, b, 0);
          EXPECT_LE(ix->firstTup, ix->lastTup) << "empty index block " << b;
          for (uint8_t *e = ix->firstTup; e <= ix->lastTup; e += ix->recSize) {
            below.push_back(EXTRBNUM(ix, e));
            counts.push_back(EXTRNTUPS(ix, e));
            keys.emplace_back(e, e + ks);
            ++entries;
          }
        }
        for (size_t i = 0; i < below.size(); ++i) {
          RCB *lc = k > 1 ? ix : c;
          GETBLOCK(lc, below[i], 0);
          int32_t n = 0;
          if (k > 1) {
            for (uint8_t *e = ix->firstTup; e <= ix->lastTup; e += ix->recSize)
              n += EXTRNTUPS(ix, e);
          } else {
            n = NUMTUPS(c);
          }
          EXPECT_EQ(counts[i], n) << "level " << k << " entry " << i;
          EXPECT_EQ(std::memcmp(keys[i].data(), lc->firstTup, ks), 0) << "level " << k;
        }
        if (k == 1) {
          // The leaf entries name the data blocks in chain order.
          EXPECT_EQ(below.size(), out.blockCounts.size());
        }
        level = below;
      }
      EXPECT_EQ(entries, ixrd->numRecs);
      if (ixrd->indexLevels == 0) {
        EXPECT_EQ(rd->numRecs, 0);
      }
    });
    EXPECT_EQ(code, 0);
    return out;
  }
};

// Seeded random inserts, deletes and changes on a keyed table against a
// std::map, through the table handle and through a view on an incremental
// index, checked after every step; with full checks (the view's order too),
// an integrity walk and a reopen from disk now and then.
TEST_F(RecordOpsTest, KeyedRandomRunsAgainstAModel) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ASSERT_EQ(Create("KEYED", true), 0);
    TABLEHANDLE h = Open("KEYED");
    RECORDHANDLE r = Buffer(h);
    // A view in the order of Val (an incremental index) follows every change.
    ASSERT_EQ(KLINDEXCREATE(h, kVal, 1), 0);
    TABLEHANDLE v = 0;
    char viewName[] = "KEYED";
    ASSERT_EQ(KLTBLOPEN(viewName, &v, kVal, 0), 0);
    RECORDHANDLE rv = Buffer(v);
    std::map<std::string, int32_t> model;
    // The model in the view's order: by value, then by key.
    auto byValue = [&] {
      std::vector<Rec> out;
      for (const auto &[k, val] : model) out.push_back({k, val});
      std::sort(out.begin(), out.end(), [](const Rec &a, const Rec &b) {
        return a.val != b.val ? a.val < b.val : a.key < b.key;
      });
      return out;
    };
    auto nth = [&](int n) {
      auto it = model.begin();
      std::advance(it, n - 1);
      return it;
    };
    int maxLevels = 0;
    for (int step = 1; step <= 1500; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int op = static_cast<int>(rng() % 10);
      const int size = static_cast<int>(model.size());
      const int32_t val = static_cast<int32_t>(rng() % 100000);
      if (op < 4 || size == 0) {
        const std::string key = KeyText(static_cast<int>(rng() % 700));
        // Every other insertion goes through the view.
        const bool viaView = (rng() & 1) != 0;
        const TABLEHANDLE t = viaView ? v : h;
        const RECORDHANDLE b = viaView ? rv : r;
        Fill(b, {key, val});
        const bool exists = model.count(key) != 0;
        ASSERT_EQ(KLRECINSERT(t, b), exists ? 97 : 0);
        if (!exists) {
          model[key] = val;
          ASSERT_EQ(Current(t, b), (Rec{key, val}));
        }
      } else if (op == 6) {
        // Through the view: its n-th record in value order.
        const int n = 1 + static_cast<int>(rng() % size);
        const Rec gone = byValue()[n - 1];
        ASSERT_EQ(KLRECGOTO(v, n), 0);
        ASSERT_EQ(Current(v, rv), gone);
        ASSERT_EQ(KLRECDELETE(v), 0);
        model.erase(gone.key);
      } else if (op < 6) {
        const int n = 1 + static_cast<int>(rng() % size);
        ASSERT_EQ(KLRECGOTO(h, n), 0);
        ASSERT_EQ(KLRECDELETE(h), 0);
        model.erase(nth(n));
        if (!model.empty()) {
          auto it = nth(std::min(n, static_cast<int>(model.size())));
          ASSERT_EQ(Current(h, r), (Rec{it->first, it->second}));
        }
      } else if (op == 7) {
        // A new value through the view: the record moves in the view's order
        // and stays its current record.
        const int n = 1 + static_cast<int>(rng() % size);
        const Rec old = byValue()[n - 1];
        ASSERT_EQ(KLRECGOTO(v, n), 0);
        Fill(rv, {old.key, val});
        ASSERT_EQ(KLRECUPDATE(v, rv), 0);
        model[old.key] = val;
        ASSERT_EQ(Current(v, rv), (Rec{old.key, val}));
      } else if (op == 8) {
        const int n = 1 + static_cast<int>(rng() % size);
        ASSERT_EQ(KLRECGOTO(h, n), 0);
        auto it = nth(n);
        Fill(r, {it->first, val});
        ASSERT_EQ(KLRECUPDATE(h, r), 0);
        it->second = val;
        ASSERT_EQ(Current(h, r), (Rec{it->first, val}));
      } else {
        const int n = 1 + static_cast<int>(rng() % size);
        ASSERT_EQ(KLRECGOTO(h, n), 0);
        auto it = nth(n);
        const Rec old{it->first, it->second};
        const std::string key = KeyText(static_cast<int>(rng() % 700));
        Fill(r, {key, val});
        const bool taken = key != old.key && model.count(key) != 0;
        ASSERT_EQ(KLRECUPDATE(h, r), taken ? 97 : 0);
        if (taken) {
          ASSERT_EQ(Current(h, r), old);
        } else {
          model.erase(it);
          model[key] = val;
          ASSERT_EQ(Current(h, r), (Rec{key, val}));
        }
      }
      ASSERT_EQ(Count(h), static_cast<RECORDNUMBER>(model.size()));
      if (step % 100 == 0 || step == 1500) {
        std::vector<Rec> want;
        for (const auto &[k, val] : model) want.push_back({k, val});
        ASSERT_EQ(All(h), want);
        ASSERT_EQ(All(v), byValue());
        const Layout l = Check(RdOf(h));
        maxLevels = std::max(maxLevels, l.levels);
        ASSERT_FALSE(::testing::Test::HasFailure());
      }
      if (step % 500 == 0) {
        ASSERT_EQ(KLTBLCLOSE(v), 0);
        ASSERT_EQ(KLTBLCLOSE(h), 0);
        ASSERT_EQ(KLEXIT(), 0);
        ASSERT_EQ(KLINIT(), 0);
        ExpectSoundOnDisk("KEYED.DB");
        h = Open("KEYED");
        ASSERT_NE(h, 0);
        r = Buffer(h);
        char again[] = "KEYED";
        ASSERT_EQ(KLTBLOPEN(again, &v, kVal, 0), 0);
        rv = Buffer(v);
        std::vector<Rec> want;
        for (const auto &[k, val] : model) want.push_back({k, val});
        ASSERT_EQ(All(h), want);
        ASSERT_EQ(All(v), byValue());
        Check(RdOf(h));
      }
    }
    EXPECT_GE(maxLevels, 3);
    ASSERT_EQ(KLTBLCLOSE(v), 0);
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }
}

// The same for an unkeyed table against a std::vector: inserts before the
// current record, appends, deletes and changes of any field.
TEST_F(RecordOpsTest, UnkeyedRandomRunsAgainstAModel) {
  for (unsigned seed : {4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ASSERT_EQ(Create("PLAIN", false), 0);
    TABLEHANDLE h = Open("PLAIN");
    RECORDHANDLE r = Buffer(h);
    std::vector<Rec> model;
    size_t maxBlocks = 0;
    for (int step = 1; step <= 1500; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int op = static_cast<int>(rng() % 10);
      const int size = static_cast<int>(model.size());
      const Rec rec{KeyText(static_cast<int>(rng() % 1000)), static_cast<int32_t>(rng() % 1000)};
      // Deletions win a little more often once the table is large.
      if (op < 3 || size == 0) {
        const int n = size == 0 ? 1 : 1 + static_cast<int>(rng() % size);
        if (size > 0) {
          ASSERT_EQ(KLRECGOTO(h, n), 0);
        }
        Fill(r, rec);
        ASSERT_EQ(KLRECINSERT(h, r), 0);
        model.insert(model.begin() + (n - 1), rec);
      } else if (op < 5) {
        Fill(r, rec);
        ASSERT_EQ(KLRECAPPEND(h, r), 0);
        model.push_back(rec);
      } else if (op < 8 || (size > 300 && op < 9)) {
        const int n = 1 + static_cast<int>(rng() % size);
        ASSERT_EQ(KLRECGOTO(h, n), 0);
        ASSERT_EQ(KLRECDELETE(h), 0);
        model.erase(model.begin() + (n - 1));
        if (!model.empty()) {
          ASSERT_EQ(Current(h, r), model[std::min(n, static_cast<int>(model.size())) - 1]);
        }
        continue;
      } else {
        const int n = 1 + static_cast<int>(rng() % size);
        ASSERT_EQ(KLRECGOTO(h, n), 0);
        Fill(r, rec);
        ASSERT_EQ(KLRECUPDATE(h, r), 0);
        model[n - 1] = rec;
      }
      ASSERT_EQ(Current(h, r), rec);
      ASSERT_EQ(Count(h), static_cast<RECORDNUMBER>(model.size()));
      if (step % 100 == 0) {
        ASSERT_EQ(All(h), model);
        const Layout l = Check(RdOf(h));
        maxBlocks = std::max(maxBlocks, l.blockCounts.size());
        ASSERT_FALSE(::testing::Test::HasFailure());
      }
      if (step % 500 == 0) {
        ASSERT_EQ(KLTBLCLOSE(h), 0);
        ASSERT_EQ(KLEXIT(), 0);
        ASSERT_EQ(KLINIT(), 0);
        ExpectSoundOnDisk("PLAIN.DB");
        h = Open("PLAIN");
        ASSERT_NE(h, 0);
        r = Buffer(h);
        ASSERT_EQ(All(h), model);
        Check(RdOf(h));
      }
    }
    EXPECT_GE(maxBlocks, 20u);
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }
}

// Unkeyed insertion into full blocks: the block's last record moves on to
// the next block when that has room, else to a new block linked after the
// full one; a block emptied by deletions is freed, the only one kept.
TEST_F(RecordOpsTest, UnkeyedInsertionMovesTheLastRecordOfAFullBlock) {
  ASSERT_EQ(Create("PLAIN", false), 0);
  const TABLEHANDLE h = Open("PLAIN");
  const RECORDHANDLE r = Buffer(h);
  std::vector<Rec> model;
  for (int i = 1; i <= 8; ++i) {
    model.push_back({KeyText(i), i});
    Fill(r, model.back());
    ASSERT_EQ(KLRECAPPEND(h, r), 0);
  }
  EXPECT_EQ(Check(RdOf(h)).blockCounts, (std::vector<int>{4, 4}));
  ASSERT_EQ(KLRECGOTO(h, 8), 0);
  ASSERT_EQ(KLRECDELETE(h), 0);
  model.pop_back();
  EXPECT_EQ(Check(RdOf(h)).blockCounts, (std::vector<int>{4, 3}));
  // Into the middle of the full first block: record 4 moves to block 2.
  ASSERT_EQ(KLRECGOTO(h, 2), 0);
  Fill(r, {"x1", 100});
  ASSERT_EQ(KLRECINSERT(h, r), 0);
  model.insert(model.begin() + 1, {"x1", 100});
  EXPECT_EQ(Check(RdOf(h)).blockCounts, (std::vector<int>{4, 4}));
  // Again: the next block is full too, so a new block takes the moved record.
  ASSERT_EQ(KLRECGOTO(h, 2), 0);
  Fill(r, {"x2", 200});
  ASSERT_EQ(KLRECINSERT(h, r), 0);
  model.insert(model.begin() + 1, {"x2", 200});
  EXPECT_EQ(Check(RdOf(h)).blockCounts, (std::vector<int>{4, 1, 4}));
  EXPECT_EQ(All(h), model);
  // After the last record of a full block (the cursor at its end): a new
  // block after it.
  ASSERT_EQ(KLRECGOTO(h, 5), 0);  // the lone record of block 2
  ASSERT_EQ(KLRECDELETE(h), 0);
  model.erase(model.begin() + 4);
  EXPECT_EQ(Check(RdOf(h)).blockCounts, (std::vector<int>{4, 4}));
  EXPECT_EQ(All(h), model);
  // Deleting everything keeps the table's one block.
  while (Count(h) > 0) {
    ASSERT_EQ(KLRECFIRST(h), 0);
    ASSERT_EQ(KLRECDELETE(h), 0);
  }
  const Layout empty = Check(RdOf(h));
  EXPECT_EQ(empty.blockCounts, (std::vector<int>{0}));
  ASSERT_EQ(KLTBLCLOSE(h), 0);
}

// A record the index cannot lead to (its key was changed on disk behind the
// index's back) is not deleted: 89, and nothing is changed or written.
TEST_F(RecordOpsTest, ARecordTheIndexDoesNotFindIsNotDeleted) {
  ASSERT_EQ(Create("KEYED", true), 0);
  TABLEHANDLE h = Open("KEYED");
  RECORDHANDLE r = Buffer(h);
  for (int i = 1; i <= 40; ++i) {
    Fill(r, {KeyText(i), i});
    ASSERT_EQ(KLRECINSERT(h, r), 0);
  }
  ASSERT_EQ(KLTBLCLOSE(h), 0);
  ASSERT_EQ(KLEXIT(), 0);
  std::string bytes = ReadFileBytes(dir.hostFile("KEYED.DB"));
  const size_t hdrSize = static_cast<uint8_t>(bytes[2]) | (static_cast<uint8_t>(bytes[3]) << 8);
  ASSERT_EQ(bytes[hdrSize + 6], 'k');  // record 1, first in block 1
  bytes[hdrSize + 6] = 'z';
  WriteFileBytes(dir.hostFile("KEYED.DB"), bytes);
  const std::string index = ReadFileBytes(dir.hostFile("KEYED.KL"));
  ASSERT_EQ(KLINIT(), 0);
  h = Open("KEYED");
  r = Buffer(h);
  ASSERT_EQ(KLRECGOTO(h, 1), 0);
  EXPECT_EQ(KLRECDELETE(h), 89);
  EXPECT_EQ(Count(h), 40);
  EXPECT_EQ(Current(h, r), (Rec{"z00001", 1}));
  ASSERT_EQ(KLTBLCLOSE(h), 0);
  EXPECT_EQ(ReadFileBytes(dir.hostFile("KEYED.DB")), bytes);
  EXPECT_EQ(ReadFileBytes(dir.hostFile("KEYED.KL")), index);
}

// Another cursor of this program on an unkeyed private table keeps its
// record through insertions and deletions before it (its record number is
// shifted as an image area would shift it) and, when its record goes, stands
// on the one that followed.
TEST_F(RecordOpsTest, OtherCursorsOnAnUnkeyedTableFollowByRecordNumber) {
  ASSERT_EQ(Create("PLAIN", false), 0);
  const TABLEHANDLE h = Open("PLAIN");
  const RECORDHANDLE r = Buffer(h);
  for (int i = 1; i <= 20; ++i) {
    Fill(r, {KeyText(i), i});
    ASSERT_EQ(KLRECAPPEND(h, r), 0);
  }
  RCB *other = nullptr;
  auto otherVal = [&] {
    int32_t v = 0;
    EXPECT_EQ(EngineDo([&] {
                const uint8_t *t = PTNEXT(other);
                ASSERT_NE(t, nullptr);
                PTPREV(other);
                v = LODECODE(t + kKeyWidth);
              }),
              0);
    return v;
  };
  ASSERT_EQ(EngineDo([&] {
              other = ROPEN(RdOf(h));
              DTOFIRST(other);
              DPT(other, 10);
            }),
            0);
  ASSERT_EQ(otherVal(), 10);
  ASSERT_EQ(KLRECGOTO(h, 3), 0);  // block 1 is full: records move on
  Fill(r, {"new", 100});
  ASSERT_EQ(KLRECINSERT(h, r), 0);
  EXPECT_EQ(otherVal(), 10);
  EXPECT_EQ(other->recNo, 11);
  ASSERT_EQ(KLRECGOTO(h, 1), 0);
  ASSERT_EQ(KLRECDELETE(h), 0);
  ASSERT_EQ(KLRECDELETE(h), 0);
  EXPECT_EQ(otherVal(), 10);
  EXPECT_EQ(other->recNo, 9);
  ASSERT_EQ(KLRECGOTO(h, 9), 0);
  ASSERT_EQ(KLRECDELETE(h), 0);
  EXPECT_EQ(otherVal(), 11);
  ASSERT_EQ(EngineDo([&] { RCLOSE(other); }), 0);
}

// A table with no block number left refuses an insertion that needs a new
// block (128) before any record moved: the engine goes on, the table is as
// it was, and an insertion that fits still works.
TEST_F(RecordOpsTest, AFullTableRefusesAnInsertionAndGoesOn) {
  for (bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    const char *name = keyed ? "KEYED" : "PLAIN";
    ASSERT_EQ(Create(name, keyed), 0);
    const TABLEHANDLE h = Open(name);
    const RECORDHANDLE r = Buffer(h);
    std::vector<Rec> want;
    for (int i = 1; i <= 4; ++i) {  // block 1 is full
      want.push_back({KeyText(i * 10), i});
      Fill(r, want.back());
      ASSERT_EQ(KLRECAPPEND(h, r), 0);
    }
    RD *rd = RdOf(h);
    const uint16_t fileBlocks = rd->fileBlocks;
    rd->fileBlocks = 0xFFFF;
    ASSERT_EQ(rd->freeBlock, 0);
    ASSERT_EQ(KLRECGOTO(h, 2), 0);
    Fill(r, {KeyText(15), 99});
    EXPECT_EQ(KLRECINSERT(h, r), 128);
    EXPECT_EQ(Current(h, r), want[1]);
    rd->fileBlocks = fileBlocks;
    EXPECT_EQ(All(h), want);
    Check(rd);
    Fill(r, {KeyText(15), 99});
    ASSERT_EQ(KLRECINSERT(h, r), 0);
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }
}

// Through a view on an index maintained on demand: the change is made on the
// table, and the view, out of date from then on, says so (96).
TEST_F(RecordOpsTest, ChangesThroughAnOnDemandView) {
  ASSERT_EQ(Create("KEYED", true), 0);
  const TABLEHANDLE h = Open("KEYED");
  const RECORDHANDLE r = Buffer(h);
  for (int i = 1; i <= 30; ++i) {
    Fill(r, {KeyText(i), 100 - i});
    ASSERT_EQ(KLRECINSERT(h, r), 0);
  }
  ASSERT_EQ(KLINDEXCREATE(h, kVal, 0), 0);
  ASSERT_EQ(KLSAVE(), 0);
  char name[] = "KEYED";
  TABLEHANDLE v = 0;
  ASSERT_EQ(KLTBLOPEN(name, &v, kVal, 0), 0);
  const RECORDHANDLE rv = Buffer(v);
  ASSERT_EQ(KLRECGOTO(v, 1), 0);  // the lowest value: key 30
  ASSERT_EQ(Current(v, rv), (Rec{KeyText(30), 70}));
  ASSERT_EQ(KLRECDELETE(v), 0);
  EXPECT_EQ(Count(h), 29);
  EXPECT_EQ(KLRECGOTO(v, 1), 96);
  std::vector<Rec> want;
  for (int i = 1; i <= 29; ++i) want.push_back({KeyText(i), 100 - i});
  EXPECT_EQ(All(h), want);
  EXPECT_EQ(KLTBLCLOSE(v), 96);
  ASSERT_EQ(KLTBLCLOSE(h), 0);
}

struct Report {
  int16_t d;
  uint16_t a, b;
  int32_t r;
  bool operator==(const Report &o) const { return d == o.d && a == o.a && b == o.b && r == o.r; }
};
std::ostream &operator<<(std::ostream &os, const Report &x) {
  return os << "{" << x.d << ", " << x.a << ", " << x.b << ", " << x.r << "}";
}
std::vector<Report> REPORTS;
int16_t CaptureReport(int16_t d, uint16_t a, uint16_t b, int32_t r) {
  REPORTS.push_back({d, a, b, r});
  return 0;
}

// What the image areas of other programs are told: +1 with the new record's
// number - 1 after an insertion, -1 with the deleted record's number after a
// deletion (also through a view), and for an unkeyed table the blocks whose
// layout changed. A change in place and a refused change report nothing.
TEST_F(RecordOpsTest, MovesAreReportedToTheImageAreas) {
  struct Slot {
    Slot() { NET_OPS.PTR_ADJIMAREAS = CaptureReport; }
    ~Slot() { NET_OPS.PTR_ADJIMAREAS = nullptr; }
  } slot;
  ASSERT_EQ(Create("PLAIN", false), 0);
  TABLEHANDLE h = Open("PLAIN");
  RECORDHANDLE r = Buffer(h);
  for (int i = 1; i <= 8; ++i) {
    Fill(r, {KeyText(i), i});
    ASSERT_EQ(KLRECAPPEND(h, r), 0);
  }
  REPORTS.clear();
  ASSERT_EQ(KLRECGOTO(h, 2), 0);
  ASSERT_EQ(KLRECINSERT(h, r), 0);  // full block 1: its last record goes to a new block 3
  ASSERT_EQ(KLRECGOTO(h, 7), 0);
  ASSERT_EQ(KLRECDELETE(h), 0);
  ASSERT_EQ(KLRECUPDATE(h, r), 0);
  EXPECT_EQ(REPORTS, (std::vector<Report>{{1, 1, 3, 1}, {-1, 2, 0, 7}}));
  ASSERT_EQ(KLTBLCLOSE(h), 0);

  ASSERT_EQ(Create("KEYED", true), 0);
  h = Open("KEYED");
  r = Buffer(h);
  for (int i = 1; i <= 8; ++i) {
    Fill(r, {KeyText(i * 10), i});
    ASSERT_EQ(KLRECINSERT(h, r), 0);
  }
  ASSERT_EQ(KLINDEXCREATE(h, kVal, 1), 0);
  char name[] = "KEYED";
  TABLEHANDLE v = 0;
  ASSERT_EQ(KLTBLOPEN(name, &v, kVal, 0), 0);
  REPORTS.clear();
  Fill(r, {KeyText(25), 100});
  ASSERT_EQ(KLRECINSERT(h, r), 0);  // record 3
  EXPECT_EQ(KLRECINSERT(h, r), 97);
  ASSERT_EQ(KLRECGOTO(h, 5), 0);
  ASSERT_EQ(KLRECDELETE(h), 0);
  Fill(r, {KeyText(25), 7});
  ASSERT_EQ(KLRECGOTO(h, 3), 0);
  ASSERT_EQ(KLRECUPDATE(h, r), 0);  // same key: in place
  Fill(r, {KeyText(5), 7});
  ASSERT_EQ(KLRECUPDATE(h, r), 0);  // new key: out of record 3, in as record 1
  ASSERT_EQ(KLRECGOTO(v, 1), 0);    // the lowest value: key 10, record 2 now
  ASSERT_EQ(KLRECDELETE(v), 0);
  EXPECT_EQ(REPORTS, (std::vector<Report>{
                         {1, 0, 0, 2}, {-1, 0, 0, 5}, {-1, 0, 0, 3}, {1, 0, 0, 0}, {-1, 0, 0, 2}}));
  ASSERT_EQ(KLTBLCLOSE(v), 0);
  ASSERT_EQ(KLTBLCLOSE(h), 0);
}

class AppendTest : public RecordOpsTest {
 protected:
  // Makes SRC (unkeyed) with the given keys in order, the record's value its
  // position from 1, and an empty keyed DST; returns their descriptors.
  void Make(const std::vector<int> &keys) {
    ASSERT_EQ(Create("SRC", false), 0);
    ASSERT_EQ(Create("DST", true), 0);
    src_ = Open("SRC");
    dst_ = Open("DST");
    const RECORDHANDLE r = Buffer(src_);
    for (size_t i = 0; i < keys.size(); ++i) {
      Fill(r, {KeyText(keys[i]), static_cast<int32_t>(i + 1)});
      ASSERT_EQ(KLRECAPPEND(src_, r), 0);
    }
  }
  int16_t Append(TABLEHANDLE to, TABLEHANDLE from) {
    return EngineDo([&] { RAPPEND(RdOf(to), RdOf(from)); });
  }
  // Values of DST's records in key order.
  std::vector<int32_t> Values() {
    std::vector<int32_t> v;
    for (const Rec &rec : All(dst_)) v.push_back(rec.val);
    return v;
  }
  TABLEHANDLE src_ = 0, dst_ = 0;
};

// A source of 3 x cap records (cap 4, so m = 2) is added as 1-2, 5-6, 3-4,
// 9-10, 7-8, 11-12: where two source records share a key, the one added last
// stays. Records 3 and 5 share a key, as do 7 and 9.
TEST_F(AppendTest, KeyedAppendAddsInTheBulkOrder) {
  Make({1, 2, 3, 4, 3, 6, 7, 8, 7, 10, 11, 12});
  ASSERT_EQ(MINTCAPACITY(RdOf(dst_)), 2);
  ASSERT_EQ(Append(dst_, src_), 0);
  EXPECT_EQ(Values(), (std::vector<int32_t>{1, 2, 3, 4, 6, 7, 8, 10, 11, 12}));
  Check(RdOf(dst_));
}

// Fewer than 2 x cap records go in source order: the later of two wins.
TEST_F(AppendTest, ShortKeyedAppendAddsInSourceOrder) {
  Make({1, 2, 3, 2, 5, 6, 7});
  ASSERT_EQ(Append(dst_, src_), 0);
  EXPECT_EQ(Values(), (std::vector<int32_t>{1, 4, 3, 5, 6, 7}));
}

// An append to a keyed table whose descriptor is known without its index
// files (no handle opened it) brings them in and keeps them in step.
TEST_F(AppendTest, KeyedAppendKeepsTheIncrementalIndexes) {
  Make({8, 3, 5, 1, 9, 2, 7, 4, 6, 10, 12, 11});
  ASSERT_EQ(KLINDEXCREATE(dst_, kVal, 1), 0);
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLINIT(), 0);
  const std::string dst = dir.dosFile("DST.DB");
  const std::string src = dir.dosFile("SRC.DB");
  ASSERT_EQ(EngineDo([&] {
              RD *to = RFIND(dst.c_str());
              RD *from = RFIND(src.c_str());
              ASSERT_NE(to, nullptr);
              ASSERT_NE(from, nullptr);
              RAPPEND(to, from);
              RSAVE(to);
            }),
            0);
  ExpectSoundOnDisk("DST.DB");
  dst_ = Open("DST");
  EXPECT_EQ(Count(dst_), 12);
  char name[] = "DST";
  TABLEHANDLE v = 0;
  ASSERT_EQ(KLTBLOPEN(name, &v, kVal, 0), 0);
  std::vector<int32_t> vals;
  for (const Rec &rec : All(v)) vals.push_back(rec.val);
  EXPECT_EQ(vals, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST_F(AppendTest, UnkeyedAppendAndRefusals) {
  Make({5, 4, 3});
  ASSERT_EQ(Create("OUT", false), 0);
  const TABLEHANDLE out = Open("OUT");
  ASSERT_EQ(Append(out, src_), 0);
  ASSERT_EQ(Append(out, src_), 0);
  std::vector<int32_t> vals;
  for (const Rec &rec : All(out)) vals.push_back(rec.val);
  EXPECT_EQ(vals, (std::vector<int32_t>{1, 2, 3, 1, 2, 3}));
  // An empty source changes nothing.
  ASSERT_EQ(Append(out, dst_), 0);
  EXPECT_EQ(Count(out), 6);
  EXPECT_EQ(Append(out, out), 33);
  const char *names[] = {"A"};
  const uint16_t types[] = {KLTYPE_SHORT};
  ASSERT_EQ(KLTBLCREATE("OTHER", 1, names, types, 0, 0), 0);
  const TABLEHANDLE other = Open("OTHER");
  EXPECT_EQ(Append(out, other), 81);
  EXPECT_EQ(Count(out), 6);
  Check(RdOf(out));
}

}  // namespace
}  // namespace kl::testing
