// index_fixture.h - keyed tables of a few shapes for the index and search
// tests, and a checker that walks a primary index and verifies every tree
// invariant against the table's data chain.
#ifndef TESTS_INDEX_INDEX_FIXTURE_H
#define TESTS_INDEX_INDEX_FIXTURE_H

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/index/primary_index.h"
#include "engine/storage/field_types.h"
#include "tests/support/storage_env.h"
#include "tools/table_maker.h"

namespace kl::testing {

// A keyed table shape. Field 1 is the short "K"; the other key fields are
// alpha filler derived from the record's key; "V" is a short non-key value.
struct Shape {
  const char *name;
  std::vector<Field> fields;
  uint16_t keyFields;
};

// Data blocks of 10 records, index blocks of 127 entries (key = one short).
inline Shape Wide() {
  return {"wide", {{"K", TypeShort()}, {"V", TypeShort()}, {"Pad", TypeAlpha(96)}}, 1};
}
// Data and index blocks of 10 (key 94 bytes, records 100, entries 100).
inline Shape Cap10() {
  return {"cap10",
          {{"K", TypeShort()}, {"Name", TypeAlpha(92)}, {"V", TypeShort()}, {"Pad", TypeAlpha(4)}},
          2};
}
// Data and index blocks of 3 (key 300 bytes, records 302, entries 306).
inline Shape Cap3() {
  return {"cap3",
          {{"K", TypeShort()}, {"A", TypeAlpha(255)}, {"B", TypeAlpha(43)}, {"V", TypeShort()}},
          3};
}

// The record of key k (and, for shapes with an alpha key part, name part j)
// with non-key value v.
inline Bytes MakeRec(const Shape &s, int k, int v, int j = 0) {
  Bytes r;
  for (size_t i = 0; i < s.fields.size(); ++i) {
    const Field &f = s.fields[i];
    Bytes part;
    if (i == 0) {
      part = Short(static_cast<int16_t>(k));
    } else if (f.name == "V") {
      part = Short(static_cast<int16_t>(v));
    } else if (i < s.keyFields) {
      char text[32];
      std::snprintf(text, sizeof text, "n%05d", j);
      part = Alpha(text, PREC(f.type));
    } else {
      part = Blank(PREC(f.type));
    }
    r.insert(r.end(), part.begin(), part.end());
  }
  return r;
}

inline int KeyOf(const uint8_t *tuple) { return SHDECODE(tuple); }

class IndexTest : public StorageEnv {
 protected:
  explicit IndexTest(uint16_t swapSlots = 32) : StorageEnv(swapSlots) {}

  void TearDown() override {
    // RCLOSE frees the cursor's saved key, which the plain tear-down does not.
    if (c_) EngineDo([&] { RCLOSE(c_); });
    c_ = nullptr;
    StorageEnv::TearDown();
  }

  // Creates an empty keyed table of shape s (in memory until saved) and
  // opens a cursor on it.
  void Create(const Shape &s, const char *file = "T.DB") {
    shape_ = s;
    path_ = dir.dosFile(file);
    std::vector<const char *> names{path_.c_str()};
    std::vector<uint16_t> types;
    for (const Field &f : s.fields) {
      names.push_back(f.name.c_str());
      types.push_back(f.type);
    }
    ASSERT_EQ(EngineDo([&] {
                rd_ = RCREATE(kFileKeyed, names.data(), static_cast<uint16_t>(s.fields.size()),
                              types.data(), s.keyFields);
                c_ = ROPEN(rd_);
              }),
              0);
    ix_ = c_->indexRCB;
    ixrd_ = rd_->indexRD;
  }

  // Opens a table made on disk (MakeTable) of shape s.
  void Open(const Shape &s, const std::string &dosPath) {
    shape_ = s;
    path_ = dosPath;
    ASSERT_EQ(EngineDo([&] {
                rd_ = RFIND(dosPath.c_str());
                c_ = ROPEN(rd_);
              }),
              0);
    ix_ = c_->indexRCB;
    ixrd_ = rd_->indexRD;
  }

  int16_t Insert(const Bytes &r) {
    uint8_t work[4096];
    return EngineDo([&] { XINSERT(c_, r.data(), work); });
  }
  int16_t Ins(const Bytes &r) {
    return EngineDo([&] { XINS(c_, r.data()); });
  }
  int16_t Delete(const Bytes &r) {
    return EngineDo([&] { XDELETE(c_, r.data()); });
  }

  // The tuples of block b of the cursor's file, copied out.
  std::vector<Bytes> Tuples(RCB *c, uint16_t b) {
    std::vector<Bytes> out;
    EXPECT_EQ(EngineDo([&] {
                GETBLOCK(c, b, 0);
                for (uint8_t *t = c->firstTup; t <= c->lastTup; t += c->recSize)
                  out.emplace_back(t, t + c->recSize);
              }),
              0);
    return out;
  }

  int32_t Count(const Bytes &entry) { return EXTRNTUPS(ix_, entry.data()); }
  uint16_t Child(const Bytes &entry) { return EXTRBNUM(ix_, entry.data()); }

  // Walks the whole index and checks every invariant; returns the keys in
  // order (field 1 of each record).
  std::vector<Bytes> CheckTree() {
    std::vector<Bytes> records;
    const int levels = ixrd_->indexLevels;
    std::set<uint16_t> indexBlocks;
    std::set<uint16_t> dataBlocks;
    int32_t entries = 0;
    if (levels == 0) {
      EXPECT_EQ(rd_->numRecs, 0);
      EXPECT_TRUE(Tuples(ix_, ixrd_->indexRoot).empty());
    } else {
      int32_t n = Walk(ixrd_->indexRoot, levels, nullptr, records, indexBlocks, dataBlocks, entries);
      EXPECT_EQ(n, rd_->numRecs);
    }
    EXPECT_EQ(static_cast<int32_t>(records.size()), rd_->numRecs);
    EXPECT_EQ(entries, ixrd_->numRecs);
    if (levels > 0) {
      EXPECT_EQ(indexBlocks.size(), ixrd_->usedBlocks);
      EXPECT_EQ(dataBlocks.size(), rd_->usedBlocks);
    }
    // Key order, and the data chain in the same order.
    for (size_t i = 1; i < records.size(); ++i)
      EXPECT_LT(std::memcmp(records[i - 1].data(), records[i].data(), c_->keySize), 0) << i;
    std::vector<Bytes> chain;
    EXPECT_EQ(EngineDo([&] {
                TOFIRST(c_);
                while (uint8_t *t = PTNEXT(c_)) chain.emplace_back(t, t + c_->recSize);
              }),
              0);
    EXPECT_TRUE(chain == records);
    EXPECT_EQ(rd_->firstBlock, 1);
    // Record number n leads to the n-th record.
    for (int32_t n = 1; n <= rd_->numRecs; ++n) {
      Bytes got;
      int32_t recNo = 0;
      EXPECT_EQ(EngineDo([&] {
                  XDPT(c_, n);
                  recNo = c_->recNo;
                  uint8_t *t = PTNEXT(c_);
                  if (t) got.assign(t, t + c_->recSize);
                }),
                0);
      EXPECT_EQ(recNo, n);
      EXPECT_TRUE(got == records[n - 1]) << "record " << n;
    }
    return records;
  }

  Shape shape_;
  std::string path_;
  RD *rd_ = nullptr;
  RD *ixrd_ = nullptr;
  RCB *c_ = nullptr;
  RCB *ix_ = nullptr;

 private:
  // Checks the subtree of block b at level k; parentKey is the key of its
  // entry (null at the root). Returns the number of records under it.
  int32_t Walk(uint16_t b, int k, const uint8_t *parentKey, std::vector<Bytes> &records,
               std::set<uint16_t> &indexBlocks, std::set<uint16_t> &dataBlocks, int32_t &entries) {
    const uint16_t ks = c_->keySize;
    if (k == 0) {
      EXPECT_TRUE(dataBlocks.insert(b).second) << "data block " << b << " reached twice";
      std::vector<Bytes> t = Tuples(c_, b);
      EXPECT_TRUE(!t.empty() || rd_->usedBlocks == 1) << "empty data block " << b;
      if (parentKey && !t.empty()) {
        EXPECT_EQ(std::memcmp(parentKey, t[0].data(), ks), 0) << b;
      }
      records.insert(records.end(), t.begin(), t.end());
      return static_cast<int32_t>(t.size());
    }
    EXPECT_TRUE(indexBlocks.insert(b).second) << "index block " << b << " reached twice";
    std::vector<Bytes> es = Tuples(ix_, b);
    EXPECT_FALSE(es.empty()) << "empty index block " << b;
    if (parentKey && !es.empty()) {
      EXPECT_EQ(std::memcmp(parentKey, es[0].data(), ks), 0) << b;
    }
    entries += static_cast<int32_t>(es.size());
    int32_t sum = 0;
    for (size_t i = 0; i < es.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(std::memcmp(es[i - 1].data(), es[i].data(), ks), 0);
      }
      int32_t n = Walk(Child(es[i]), k - 1, es[i].data(), records, indexBlocks, dataBlocks, entries);
      EXPECT_EQ(Count(es[i]), n) << "count of entry " << i << " of block " << b;
      sum += n;
    }
    return sum;
  }
};

}  // namespace kl::testing

#endif  // TESTS_INDEX_INDEX_FIXTURE_H
