// integrity.cc - the integrity check of a table and its index files.
//
// What is checked, in this order (a later step that needs a sound earlier
// one is skipped when that one found damage, so one fault is reported once
// rather than as a cascade):
//
//  1. The table header: whatever READRD refuses (sizes, types, field list,
//     block numbers of the fixed part, a latched write error) is 6, and so
//     is a keyed table without key fields.
//  2. The table's block chain, from firstBlock along nextBlock: every link
//     names a block of the file (1..fileBlocks) that lies whole in the file,
//     no block is reached twice (no loop), every prevBlock points back, every
//     lastOffset is a record boundary within the block, no block but the
//     only one is empty; the chain ends at lastBlock, has usedBlocks blocks
//     and numRecs records. The free list (freeBlock, then nextBlock) names
//     blocks of the file off the chain, without a loop, and every block
//     1..fileBlocks is on one of the two.
//  3. A keyed table: its records in strictly ascending key order along the
//     whole chain (RDICOMP over the key; keys equal byte for byte are a
//     duplicate). Its primary index file: the header as the open checks it
//     (7; a version that does not match is 8, or 13 under another sort
//     order; a missing file, with which the engine uses the table unkeyed, is
//     5); the index file's own chain as in step 2 (its numRecs counts its
//     entries); then the tree from indexRoot down indexLevels levels: every
//     index block reached once and on the index chain, not empty, its entries
//     in strictly ascending key order; an entry of level 1 leads to the next
//     data block of the chain (so the tree's leaves are the chain, in chain
//     order), a higher entry to an index block; each entry's count equals the
//     records below it and its key the lowest key below it (on the tree's
//     leftmost path a first entry may hold a lower key: an insertion lowers
//     those before it reaches the data, and searching needs no more than "at
//     most the lowest key"); the root's counts
//     add up to numRecs; no index block on the chain is left out of the tree.
//     An index of 0 levels belongs to an empty table.
//  4. Every secondary index file of the table (NAME.Xhh for field hh): its
//     header (122) and its kind, field and field list as the engine's
//     validity test wants them (122); its validity marks (format version,
//     sxVersion against the table's change version, record count; an
//     on-demand index also wants a table saved without pending changes): an
//     index that fails them is out of date (96) and not compared further.
//     Its primary index (.Yhh) as in step 3, with 122 for damage and 96 for a
//     version that does not match. Then the index against the data: the
//     tuples built from every record (the field's value and the table's key
//     for an incremental index; the value, record number, block and offset
//     for an on-demand one) and the index's tuples are the same multiset, so
//     every entry matches exactly one record and every record has its entry;
//     the index's own order is step 3's key-order check.
//
// An out-of-date index (8, 13, 96) is no damage: the engine refuses or
// rebuilds it when it is next needed. A file or directory call that fails
// fails the check (its code is raised); only a file that cannot be opened is
// a finding. The check reads the table's blocks once, and once more for each
// secondary index, and each index file's blocks twice; it keeps the table's
// block order and first keys and, for one secondary index at a time, the
// index's tuples and the expected ones in memory.
#include "engine/index/integrity.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>

#include "engine/core/dispatch.h"
#include "engine/core/error_codes.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/index/secondary_index.h"
#include "engine/storage/compare.h"
#include "engine/storage/field_types.h"
#include "engine/storage/names.h"
#include "engine/storage/table_file.h"

namespace kl {

namespace {

using Bytes = std::vector<uint8_t>;

// Codes for the findings of one keyed file and its primary index.
struct Codes {
  int16_t file;         // damage in the file itself
  int16_t index;        // damage in its primary index
  int16_t outOfDate;    // the index's version does not match
  int16_t sortDiffers;  // ... and it was made under another sort order
  int16_t missing;      // there is no index file
};
constexpr Codes kTableCodes = {KLERR_TABLE_CORRUPT, KLERR_INDEX_CORRUPT, KLERR_INDEX_OUT_OF_DATE,
                               KLERR_INDEX_SORT_DIFFERS, KLERR_FILE_NOT_FOUND};
constexpr Codes kSxCodes = {KLERR_SX_CORRUPT, KLERR_SX_CORRUPT, KLERR_SX_OUT_OF_DATE,
                            KLERR_SX_OUT_OF_DATE, KLERR_SX_CORRUPT};

class Findings {
 public:
  Findings(CheckReport *report, int limit) : report_(report), limit_(limit < 1 ? 1 : limit) {}

  __attribute__((format(printf, 5, 6))) void Add(int16_t code, uint16_t block, int32_t record,
                                                 const char *format, ...) {
    if (report_->problems < INT32_MAX) {
      ++report_->problems;
      if (IsOutOfDateCode(code)) ++report_->outOfDate;
    }
    if (static_cast<int>(report_->findings.size()) >= limit_) return;
    char text[320];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    report_->findings.push_back({code, block, record, text});
  }

 private:
  CheckReport *report_;
  int limit_;
};

// Short encoding of the index entries' numbers (value + 0x8000, high byte first).
uint16_t GetShort(const uint8_t *p) {
  return static_cast<uint16_t>(((p[0] << 8) | p[1]) - 0x8000u);
}

// One file under check: its handle, its header as READRD read it, and
// block reads into the caller's buffer.
class CheckedFile {
 public:
  enum OpenResult { kOpened, kNotOpened, kDamaged };

  CheckedFile() = default;
  ~CheckedFile() {
    // Only read from: a failing close loses nothing, and must not raise
    // while an error unwinds through here.
    if (handle_ > 0) {
      try {
        OSCLOSE(handle_);
      } catch (...) {
      }
    }
  }
  CheckedFile(const CheckedFile &) = delete;
  CheckedFile &operator=(const CheckedFile &) = delete;

  // Opens name and reads its header; *status gets the open's status when it
  // is not opened. The check only reads, so a file that may only be read
  // (no write permission, a read-only medium) is checked all the same.
  OpenResult Open(const char *name, int16_t *status) {
    char drive[kMaxPathLen + 1], dir[kMaxPathLen + 1], base[kMaxPathLen + 1], ext[kMaxPathLen + 1];
    PARSEFILENAME(name, drive, dir, base, ext);
    label_ = std::string(base) + ext;
    int16_t h = 0;
    *status = OSOPENTABLE(&h, kShareDenyNone, name);
    if (*status != 0) return kNotOpened;
    handle_ = h;
    int16_t code = 0;
    rd_.reset(READRD(handle_, name, &code));
    if (!rd_) return kDamaged;
    length_ = OSFILELENGTH(handle_);
    if (length_ < 0) KLERROR(HW_ERROR_CODE != 0 ? HW_ERROR_CODE : int16_t{KLERR_HARDWARE});
    return kOpened;
  }

  RD *rd() const { return rd_.get(); }
  const char *label() const { return label_.c_str(); }
  uint32_t blockSize() const { return BLOCKSIZE(rd_.get()); }

  // Reads block b into buf (blockSize() bytes): false when the block does
  // not lie whole in the file.
  bool Read(uint16_t b, uint8_t *buf) {
    const uint32_t size = blockSize();
    const int64_t pos = static_cast<int64_t>(rd_->hdrSize) + static_cast<int64_t>(b - 1) * size;
    if (b == 0 || pos + size > length_) return false;
    LSEEK1(handle_, static_cast<int32_t>(pos), 0);
    if (READ1(handle_, buf, static_cast<uint16_t>(size)) != size) return false;
    if (rd_->passCode != 0) STUB_RCRYPT(rd_.get(), buf, 0);
    return true;
  }

 private:
  int16_t handle_ = 0;
  std::unique_ptr<RD> rd_;
  int32_t length_ = 0;
  std::string label_;
};

// What a walk along a file's block chain found.
struct Chain {
  bool complete = false;          // walked from first to last block without a break
  std::vector<uint16_t> blocks;   // the chain's blocks in order
  std::vector<int32_t> position;  // by block number: its place in blocks, or -1
  std::vector<uint16_t> tuples;   // by block number: its records
  int64_t records = 0;
};

// Called for each sound block of a chain: number, buffer, records, and the
// number (from 1) of its first record in the file.
using BlockVisitor = std::function<void(uint16_t, const uint8_t *, uint16_t, int64_t)>;

// Step 2 of the check for the file f, whose damage is reported with code.
Chain WalkChain(CheckedFile &f, int16_t code, Findings &out, const BlockVisitor &visit) {
  const RD *rd = f.rd();
  const char *name = f.label();
  const uint16_t fb = rd->fileBlocks;
  const int32_t rs = rd->recSize;
  const int32_t cap = (static_cast<int32_t>(f.blockSize()) - kBlockHeaderSize) / rs;
  Chain chain;
  chain.position.assign(fb + 1u, -1);
  chain.tuples.assign(fb + 1u, 0);
  if (fb == 0) {
    // A file that never had a block (READRD made sure the header names none).
    if (rd->numRecs != 0)
      out.Add(code, 0, 0, "%s: no blocks, but the header counts %ld records", name,
              static_cast<long>(rd->numRecs));
    chain.complete = true;
    return chain;
  }
  if (rd->firstBlock == 0) {
    out.Add(code, 0, 0, "%s: %u blocks, but no block chain", name, fb);
    return chain;
  }
  Bytes buf(f.blockSize());
  uint16_t prev = 0;
  uint16_t b = rd->firstBlock;
  while (b != 0) {
    if (b > fb) {
      out.Add(code, prev, 0, "%s block %u: next block %u is beyond the file's %u blocks", name,
              prev, b, fb);
      return chain;
    }
    if (chain.position[b] >= 0) {
      out.Add(code, b, 0, "%s block %u: reached twice, the chain loops (after block %u)", name, b,
              prev);
      return chain;
    }
    if (!f.Read(b, buf.data())) {
      out.Add(code, b, 0, "%s block %u: lies past the end of the file", name, b);
      return chain;
    }
    if (BlockPrev(buf.data()) != prev)
      out.Add(code, b, 0, "%s block %u: previous block is %u, not %u", name, b,
              BlockPrev(buf.data()), prev);
    const int32_t lo = BlockLastOffset(buf.data());
    if (lo < -rs || lo > (cap - 1) * rs || (lo + rs) % rs != 0) {
      out.Add(code, b, 0, "%s block %u: last offset %ld is not a record boundary within the block",
              name, b, static_cast<long>(lo));
      return chain;
    }
    const uint16_t n = static_cast<uint16_t>((lo + rs) / rs);
    if (n == 0 && (prev != 0 || BlockNext(buf.data()) != 0))
      out.Add(code, b, 0, "%s block %u: empty, but not the only block of the chain", name, b);
    chain.position[b] = static_cast<int32_t>(chain.blocks.size());
    chain.blocks.push_back(b);
    chain.tuples[b] = n;
    if (visit) visit(b, buf.data(), n, chain.records + 1);
    chain.records += n;
    prev = b;
    b = BlockNext(buf.data());
  }
  chain.complete = true;
  if (prev != rd->lastBlock)
    out.Add(code, prev, 0, "%s: the chain ends at block %u, the header's last block is %u", name,
            prev, rd->lastBlock);
  if (chain.blocks.size() != rd->usedBlocks)
    out.Add(code, 0, 0, "%s: the chain has %u blocks, the header counts %u", name,
            static_cast<unsigned>(chain.blocks.size()), rd->usedBlocks);
  if (chain.records != rd->numRecs)
    out.Add(code, 0, 0, "%s: the chain holds %lld records, the header counts %ld", name,
            static_cast<long long>(chain.records), static_cast<long>(rd->numRecs));

  // The free list, and blocks on neither list.
  std::vector<uint8_t> free(fb + 1u, 0);
  uint16_t from = 0;
  for (uint16_t fbk = rd->freeBlock; fbk != 0;) {
    if (fbk > fb) {
      out.Add(code, from, 0, "%s: free block %u is beyond the file's %u blocks (after %u)", name,
              fbk, fb, from);
      return chain;
    }
    if (chain.position[fbk] >= 0) {
      out.Add(code, fbk, 0, "%s block %u: both on the chain and on the free list", name, fbk);
      return chain;
    }
    if (free[fbk]) {
      out.Add(code, fbk, 0, "%s block %u: reached twice, the free list loops", name, fbk);
      return chain;
    }
    if (!f.Read(fbk, buf.data())) {
      out.Add(code, fbk, 0, "%s block %u: free block past the end of the file", name, fbk);
      return chain;
    }
    free[fbk] = 1;
    from = fbk;
    fbk = BlockNext(buf.data());
  }
  for (uint32_t k = 1; k <= fb; ++k)
    if (chain.position[k] < 0 && !free[k])
      out.Add(code, static_cast<uint16_t>(k), 0,
              "%s block %u: neither on the chain nor on the free list", name,
              static_cast<unsigned>(k));
  return chain;
}

// Checks records of a keyed file in key order across a chain walk, and keeps
// the first key of every block (by its place on the chain).
class KeyOrder {
 public:
  KeyOrder(const RD *rd, int16_t code, const char *name, Findings &out)
      : rd_(rd), ks_(KEYSIZE(rd)), code_(code), name_(name), out_(out) {}

  void Visit(uint16_t b, const uint8_t *blk, uint16_t n, int64_t first) {
    const uint16_t rs = rd_->recSize;
    firstKeys_.resize(firstKeys_.size() + ks_, 0);
    for (uint16_t i = 0; i < n; ++i) {
      const uint8_t *t = blk + kBlockHeaderSize + static_cast<size_t>(i) * rs;
      if (i == 0) std::memcpy(firstKeys_.data() + firstKeys_.size() - ks_, t, ks_);
      const int64_t recNo = first + i;
      if (!prev_.empty()) {
        const int16_t c = RDICOMP(rd_, prev_.data(), t, static_cast<int16_t>(ks_));
        if (c > 0)
          out_.Add(code_, b, static_cast<int32_t>(recNo),
                   "%s record %lld (block %u): key below the key of record %lld", name_,
                   static_cast<long long>(recNo), b, static_cast<long long>(recNo - 1));
        else if (c == 0 && TCOMP(prev_.data(), t, ks_) == 0)
          out_.Add(code_, b, static_cast<int32_t>(recNo),
                   "%s record %lld (block %u): repeats the key of record %lld", name_,
                   static_cast<long long>(recNo), b, static_cast<long long>(recNo - 1));
      }
      prev_.assign(t, t + ks_);
    }
  }
  // The first key of the block at place pos of the chain (ks bytes).
  const uint8_t *FirstKey(size_t pos) const { return firstKeys_.data() + pos * ks_; }

 private:
  const RD *rd_;
  uint16_t ks_;
  int16_t code_;
  const char *name_;
  Findings &out_;
  Bytes prev_;
  Bytes firstKeys_;
};

// Step 3's tree walk over a primary index whose chain and whose table's
// chain were walked whole.
class TreeCheck {
 public:
  TreeCheck(CheckedFile &ix, const Chain &ixChain, const RD *table, const Chain &data,
            const KeyOrder &keys, int16_t code, Findings &out)
      : ix_(ix),
        ixChain_(ixChain),
        table_(table),
        data_(data),
        keys_(keys),
        code_(code),
        out_(out),
        ks_(KEYSIZE(table)),
        reached_(ix.rd()->fileBlocks + 1u, 0) {}

  void Run() {
    const RD *ixrd = ix_.rd();
    const char *name = ix_.label();
    const int levels = ixrd->indexLevels;
    const uint16_t root = ixrd->indexRoot;
    if (levels == 0) {
      if (table_->numRecs != 0)
        out_.Add(code_, root, 0, "%s: no index levels, but the table holds %ld records", name,
                 static_cast<long>(table_->numRecs));
      else if (root <= ixrd->fileBlocks && ixChain_.position[root] >= 0 &&
               ixChain_.tuples[root] != 0)
        out_.Add(code_, root, 0, "%s block %u: the root of an index without levels holds entries",
                 name, root);
      return;
    }
    if (root > ixrd->fileBlocks || ixChain_.position[root] < 0) {
      out_.Add(code_, root, 0, "%s: the root block %u is not on the index file's chain", name,
               root);
      return;
    }
    size_t low = 0;
    const int64_t sum = Visit(root, levels, true, &low);
    if (broken_) return;
    if (sum != table_->numRecs)
      out_.Add(code_, root, 0, "%s: the root's counts add up to %lld, the table holds %ld records",
               name, static_cast<long long>(sum), static_cast<long>(table_->numRecs));
    if (nextLeaf_ < data_.blocks.size())
      out_.Add(code_, data_.blocks[nextLeaf_], 0, "%s: data block %u is not reached by the index",
               name, data_.blocks[nextLeaf_]);
    for (uint16_t b : ixChain_.blocks)
      if (!reached_[b])
        out_.Add(code_, b, 0, "%s block %u: on the index chain, but not in the tree", name, b);
  }

 private:
  // Checks index block b at level k (>= 1); returns the records below it and
  // puts the chain place of its leftmost data block in *low. leftmost: b is
  // on the tree's leftmost path, whose first entries may hold a key below the
  // lowest one (an insertion lowers them before it reaches the data).
  int64_t Visit(uint16_t b, int k, bool leftmost, size_t *low) {
    const RD *ixrd = ix_.rd();
    const char *name = ix_.label();
    if (reached_[b]) return Broken(b, "%s block %u: reached twice in the tree", name, b);
    reached_[b] = 1;
    if (ixChain_.position[b] < 0)
      return Broken(b, "%s block %u: in the tree, but not on the index chain", name, b);
    const uint16_t n = ixChain_.tuples[b];
    if (n == 0)
      return Broken(b, "%s block %u: an index block of level %d without entries", name, b, k);
    Bytes blk(ix_.blockSize());
    if (!ix_.Read(b, blk.data())) return Broken(b, "%s block %u: cannot be read again", name, b);
    const uint16_t rs = ixrd->recSize;
    for (uint16_t i = 1; i < n; ++i) {
      const uint8_t *e = blk.data() + kBlockHeaderSize + static_cast<size_t>(i) * rs;
      const uint8_t *before = e - rs;
      const int16_t c = RDICOMP(table_, before, e, static_cast<int16_t>(ks_));
      if (c > 0 || (c == 0 && TCOMP(before, e, ks_) == 0))
        out_.Add(code_, b, 0, "%s block %u: entry %u is not above entry %u in key order", name, b,
                 i + 1u, i);
    }
    int64_t sum = 0;
    for (uint16_t i = 0; i < n; ++i) {
      const uint8_t *e = blk.data() + kBlockHeaderSize + static_cast<size_t>(i) * rs;
      const uint16_t child = GetShort(e + ks_);
      const uint32_t lowCount = GetShort(e + ks_ + 2);
      const int64_t count =
          ixrd->fileVersion < 2
              ? static_cast<int64_t>(lowCount)
              : static_cast<int32_t>((static_cast<uint32_t>(GetShort(e + ks_ + 4)) << 16) |
                                     lowCount);
      int64_t below;
      size_t childLow;
      if (k == 1) {
        if (child == 0 || child > table_->fileBlocks || data_.position[child] < 0)
          return Broken(
              b, "%s block %u: entry %u leads to block %u, which is not on the table's chain", name,
              b, i + 1u, child);
        childLow = static_cast<size_t>(data_.position[child]);
        if (childLow != nextLeaf_)
          return Broken(b, "%s block %u: entry %u leads to data block %u out of chain order", name,
                        b, i + 1u, child);
        ++nextLeaf_;
        below = data_.tuples[child];
        if (below == 0)
          return Broken(b, "%s block %u: entry %u leads to the empty data block %u", name, b,
                        i + 1u, child);
      } else {
        if (child == 0 || child > ixrd->fileBlocks)
          return Broken(b, "%s block %u: entry %u leads to block %u, beyond the file's %u blocks",
                        name, b, i + 1u, child, ixrd->fileBlocks);
        below = Visit(child, k - 1, leftmost && i == 0, &childLow);
        if (broken_) return 0;
      }
      if (count != below)
        out_.Add(code_, b, 0, "%s block %u: entry %u counts %lld records, %lld lie below it", name,
                 b, i + 1u, static_cast<long long>(count), static_cast<long long>(below));
      const uint8_t *lowest = keys_.FirstKey(childLow);
      if (TCOMP(e, lowest, ks_) != 0 &&
          !(leftmost && i == 0 && RDICOMP(table_, e, lowest, static_cast<int16_t>(ks_)) < 0))
        out_.Add(code_, b, 0, "%s block %u: the key of entry %u is not the lowest key below it",
                 name, b, i + 1u);
      if (i == 0) *low = childLow;
      sum += below;
    }
    return sum;
  }

  __attribute__((format(printf, 3, 4))) int64_t Broken(uint16_t b, const char *format, ...) {
    char text[320];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    out_.Add(code_, b, 0, "%s", text);
    broken_ = true;
    return 0;
  }

  CheckedFile &ix_;
  const Chain &ixChain_;
  const RD *table_;
  const Chain &data_;
  const KeyOrder &keys_;
  int16_t code_;
  Findings &out_;
  uint16_t ks_;
  std::vector<uint8_t> reached_;
  size_t nextLeaf_ = 0;
  bool broken_ = false;
};

// Steps 2 and 3 for a keyed file f (a table, or a secondary index's table):
// its chain, key order and primary index. collect, when given, receives
// every record of the chain.
Chain CheckKeyed(CheckedFile &f, const Codes &codes, Findings &out, Bytes *collect) {
  RD *rd = f.rd();
  const uint16_t rs = rd->recSize;
  KeyOrder keys(rd, codes.file, f.label(), out);
  Chain data =
      WalkChain(f, codes.file, out, [&](uint16_t b, const uint8_t *blk, uint16_t n, int64_t first) {
        keys.Visit(b, blk, n, first);
        if (collect)
          collect->insert(collect->end(), blk + kBlockHeaderSize,
                          blk + kBlockHeaderSize + size_t{n} * rs);
      });

  char xname[kMaxPathLen + 1];
  MAKEXNAME(xname, rd);
  CheckedFile ix;
  int16_t status = 0;
  switch (ix.Open(xname, &status)) {
    case CheckedFile::kNotOpened:
      if (status == KLERR_FILE_NOT_FOUND)
        out.Add(codes.missing, 0, 0,
                "%s: its primary index file %s is missing (the table is used unkeyed)", f.label(),
                ix.label());
      else
        out.Add(codes.index, 0, 0, "%s: cannot be opened (code %d)", ix.label(), status);
      return data;
    case CheckedFile::kDamaged:
      out.Add(codes.index, 0, 0, "%s: the header is damaged", ix.label());
      return data;
    case CheckedFile::kOpened:
      break;
  }
  const RD *ixrd = ix.rd();
  const uint8_t type = rd->fileType == kFileKeyed ? kFilePrimaryIndex : kFileSxPrimaryIndex;
  if (ixrd->fileType != type || ixrd->numFields != rd->keyFields ||
      ixrd->recSize != KEYSIZE(rd) + 6u) {
    out.Add(codes.index, 0, 0, "%s: the header does not describe the primary index of %s",
            ix.label(), f.label());
    return data;
  }
  if (ixrd->indexVersion != XIVERSION(rd->changeVersion)) {
    if (ixrd->sortSig == rd->sortSig)
      out.Add(codes.outOfDate, 0, 0, "%s: out of date (made for another version of %s)", ix.label(),
              f.label());
    else
      out.Add(codes.sortDiffers, 0, 0, "%s: out of date and made under another sort order",
              ix.label());
    return data;
  }
  Chain ixChain = WalkChain(ix, codes.index, out, nullptr);
  if (!ixChain.complete || !data.complete) return data;
  TreeCheck(ix, ixChain, rd, data, keys, codes.index, out).Run();
  return data;
}

// Offset of the last path component of name.
size_t BaseOffset(const char *name) {
  size_t base = 0;
  for (size_t i = 0; name[i] != '\0'; ++i)
    if (name[i] == '\\' || name[i] == '/' || name[i] == ':') base = i + 1;
  return base;
}

// The registration of an index file in the kind a reader takes, for the
// object's lifetime (without a network: nothing to do).
class IndexRegistration {
 public:
  explicit IndexRegistration(const char *name)
      : name_(name), held_(STUB_REGF(name, kRegKindRead) != 0) {}
  ~IndexRegistration() {
    if (!held_) return;
    // Let go also while an error unwinds, keeping that error's code.
    const int16_t code = KL_ERROR_CODE;
    WithFrame([&] { STUB_DEREGF(name_.c_str(), kRegKindRead); });
    KL_ERROR_CODE = code;
  }
  IndexRegistration(const IndexRegistration &) = delete;
  IndexRegistration &operator=(const IndexRegistration &) = delete;
  bool held() const { return held_; }

 private:
  static constexpr int16_t kRegKindRead = 2;
  std::string name_;
  bool held_;
};

// Why index ix cannot be an index of field f of table, or null.
const char *LayoutProblem(const RD *ix, const RD *table, int16_t f) {
  if (ix->fileType != kFileSxTable && ix->fileType != kFileSxIncremental)
    return "not a secondary index";
  if (ix->fileType == kFileSxIncremental && table->fileType != kFileKeyed)
    return "an incremental index of a table without a key";
  if (ix->indexField != f) return "made for another field";
  if (ix->fieldTypes.empty() || ix->fieldTypes[0] != table->fieldTypes[f - 1])
    return "the field's type differs";
  if (ix->fileType == kFileSxIncremental) {
    const uint16_t k = table->keyFields;
    if (ix->numFields != k + 1u || ix->keyFields != k + 1u)
      return "its fields are not the field and the key";
    for (uint16_t i = 0; i < k; ++i)
      if (ix->fieldTypes[i + 1u] != table->fieldTypes[i])
        return "its key fields differ from the table's";
  } else if (ix->numFields != 4 || ix->keyFields != 3 ||
             ix->fieldTypes[1] != MKTYPE(kTypeLong, 4) ||
             ix->fieldTypes[2] != MKTYPE(kTypeShort, 2) ||
             ix->fieldTypes[3] != MKTYPE(kTypeShort, 2)) {
    return "its fields are not those of an on-demand index";
  }
  return nullptr;
}

// Step 4 for field f of table, whose chain data was walked whole or not.
void CheckSecondary(CheckedFile &table, const Chain &data, int16_t f, Findings &out) {
  const RD *trd = table.rd();
  char name[kMaxPathLen + 1];
  MAKESXNAME(name, trd, f);
  if (name[0] == '\0') return;
  // Registered for reading, as the engine registers an index it checks: a
  // program that rebuilds the index holds it exclusively, and the files are
  // then half made, which is no damage.
  IndexRegistration reg(name);
  if (!reg.held()) {
    out.Add(KLERR_SX_OUT_OF_DATE, 0, 0, "%s: being rebuilt by another program (code %d)",
            name + BaseOffset(name), REGFINDCODE);
    return;
  }
  CheckedFile x;
  int16_t status = 0;
  switch (x.Open(name, &status)) {
    case CheckedFile::kNotOpened:
      // Gone since the directory was listed: nothing to check.
      if (status != KLERR_FILE_NOT_FOUND)
        out.Add(KLERR_SX_CORRUPT, 0, 0, "%s: cannot be opened (code %d)", x.label(), status);
      return;
    case CheckedFile::kDamaged:
      out.Add(KLERR_SX_CORRUPT, 0, 0, "%s: the header is damaged", x.label());
      return;
    case CheckedFile::kOpened:
      break;
  }
  RD *xrd = x.rd();
  if (const char *why = LayoutProblem(xrd, trd, f)) {
    out.Add(KLERR_SX_CORRUPT, 0, 0, "%s: %s", x.label(), why);
    return;
  }
  if (xrd->fileVersion < 2) {
    out.Add(KLERR_SX_OUT_OF_DATE, 0, 0, "%s: out of date (format version %u)", x.label(),
            xrd->fileVersion);
    return;
  }
  if (xrd->sxVersion != XIVERSION(trd->changeVersion)) {
    out.Add(KLERR_SX_OUT_OF_DATE, 0, 0, "%s: out of date (made for another version of %s)",
            x.label(), table.label());
    return;
  }
  if (xrd->numRecs != trd->numRecs) {
    out.Add(KLERR_SX_OUT_OF_DATE, 0, 0, "%s: out of date (%ld entries for %ld records)", x.label(),
            static_cast<long>(xrd->numRecs), static_cast<long>(trd->numRecs));
    return;
  }
  if (xrd->fileType == kFileSxTable && trd->blocksDirty != 0) {
    out.Add(KLERR_SX_OUT_OF_DATE, 0, 0, "%s: out of date (the table was not saved since)",
            x.label());
    return;
  }

  Bytes entries;
  const Chain ixChain = CheckKeyed(x, kSxCodes, out, &entries);
  if (!ixChain.complete || !data.complete) return;

  // The tuples the index must hold, one per record, with their record numbers.
  const uint16_t rs = xrd->recSize;
  const uint16_t w = PREC(xrd->fieldTypes[0]);
  const uint16_t off = FLDOFFSET(trd, f - 1);
  const uint16_t tks = KEYSIZE(trd);
  const bool incremental = xrd->fileType == kFileSxIncremental;
  Bytes expected;
  expected.reserve(static_cast<size_t>(data.records) * rs);
  {
    Bytes blk(table.blockSize());
    Bytes tuple(rs);  // the layout check made it the field's width and the key or place
    uint8_t *t = tuple.data();
    int32_t recNo = 0;
    for (uint16_t b : data.blocks) {
      if (!table.Read(b, blk.data())) return;  // read whole a moment ago
      for (uint16_t i = 0; i < data.tuples[b]; ++i) {
        const uint8_t *r = blk.data() + kBlockHeaderSize + static_cast<size_t>(i) * trd->recSize;
        std::memcpy(t, r + off, w);
        if (incremental) {
          std::memcpy(t + w, r, tks);
        } else {
          LOENCODE(t + w, ++recNo);
          SHENCODE(t + w + 4, static_cast<int16_t>(b));
          SHENCODE(t + w + 6, static_cast<int16_t>(i * trd->recSize));
        }
        expected.insert(expected.end(), t, t + rs);
      }
    }
  }
  // Both sets in the index's order (ties broken by bytes), then merged.
  const int16_t xks = static_cast<int16_t>(KEYSIZE(xrd));
  auto sorted = [&](const Bytes &flat) {
    std::vector<uint32_t> order(flat.size() / rs);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const uint8_t *pa = flat.data() + size_t{a} * rs;
      const uint8_t *pb = flat.data() + size_t{b} * rs;
      const int16_t c = RDICOMP(xrd, pa, pb, xks);
      if (c != 0) return c < 0;
      const int16_t bytes = TCOMP(pa, pb, rs);
      return bytes != 0 ? bytes < 0 : a < b;
    });
    return order;
  };
  const std::vector<uint32_t> have = sorted(entries);
  const std::vector<uint32_t> want = sorted(expected);
  auto entryAt = [&](size_t i) { return entries.data() + size_t{have[i]} * rs; };
  auto wantAt = [&](size_t j) { return expected.data() + size_t{want[j]} * rs; };
  auto extra = [&](size_t i) {
    out.Add(KLERR_SX_CORRUPT, 0, static_cast<int32_t>(have[i] + 1),
            "%s entry %u: matches no record of %s", x.label(), have[i] + 1u, table.label());
  };
  auto missing = [&](size_t j) {
    out.Add(KLERR_SX_CORRUPT, 0, static_cast<int32_t>(want[j] + 1),
            "%s: record %u of %s has no entry", x.label(), want[j] + 1u, table.label());
  };
  size_t i = 0, j = 0;
  while (i < have.size() && j < want.size()) {
    const int16_t bytes = TCOMP(entryAt(i), wantAt(j), rs);
    if (bytes == 0) {
      ++i;
      ++j;
      continue;
    }
    const int16_t c = RDICOMP(xrd, entryAt(i), wantAt(j), xks);
    if (c < 0 || (c == 0 && bytes < 0))
      extra(i++);
    else
      missing(j++);
  }
  while (i < have.size()) extra(i++);
  while (j < want.size()) missing(j++);
}

}  // namespace

int16_t IsOutOfDateCode(int16_t code) {
  return code == KLERR_INDEX_OUT_OF_DATE || code == KLERR_INDEX_SORT_DIFFERS ||
         code == KLERR_SX_OUT_OF_DATE;
}

int16_t CheckTable(const char *fullName, CheckReport *report, int limit) {
  report->findings.clear();
  report->problems = 0;
  report->outOfDate = 0;
  Findings out(report, limit);
  CheckedFile table;
  int16_t status = 0;
  switch (table.Open(fullName, &status)) {
    case CheckedFile::kNotOpened:
      // Another program holds it: there, but not to be read now.
      return status == KLERR_FILE_LOCKED ? status : int16_t{KLERR_TABLE_NOT_FOUND};
    case CheckedFile::kDamaged:
      out.Add(KLERR_TABLE_CORRUPT, 0, 0, "%s: the header is damaged", table.label());
      return 0;
    case CheckedFile::kOpened:
      break;
  }
  RD *rd = table.rd();
  if (ISINDEX(rd)) {
    out.Add(KLERR_TABLE_CORRUPT, 0, 0, "%s: a primary index file, not a table", table.label());
    return 0;
  }
  const bool keyed = ISINDEXED(rd) != 0;
  if (keyed && rd->keyFields == 0)
    out.Add(KLERR_TABLE_CORRUPT, 0, 0, "%s: a keyed table without key fields", table.label());
  Chain data = keyed && rd->keyFields != 0 ? CheckKeyed(table, kTableCodes, out, nullptr)
                                           : WalkChain(table, KLERR_TABLE_CORRUPT, out, nullptr);
  for (int16_t f : SxIndexedFields(rd)) CheckSecondary(table, data, f, out);
  return 0;
}

}  // namespace kl
