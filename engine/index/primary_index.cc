// primary_index.cc - the primary index of keyed tables.
//
// A keyed table keeps its records in key order along its chain of data
// blocks. Beside it, the index file holds a tree of index blocks; each entry
// names one block of the level below, the lowest key under it and the number
// of records under it. The tree finds a record by key (one binary search per
// level), finds record number n without walking the data chain (by the
// counts), and keeps the data blocks balanced as records come and go.
//
// Index entry (recSize of the index file = key size + 6 bytes):
//
//   offset        width     content
//   0             keySize   the key: the first keySize bytes of a record, in
//                           the stored (order-preserving) encodings
//   keySize       2         child block number, short encoding
//                           (value + 0x8000, high byte first)
//   keySize + 2   2         record count, low 16 bits, short encoding
//   keySize + 4   2         record count, high 16 bits, short encoding; only
//                           read and written when the index file's
//                           fileVersion is 2 or more. Older files keep the
//                           low 16 bits alone, read as unsigned (0..65535).
//
//   Example, key = one short field: key 5, block 3, 12 records is
//   80 05 80 03 80 0C 80 00; a count of 70000 is stored 91 70 80 01.
//
// Index blocks use the data block layout (6-byte header: next, previous,
// offset of the last tuple) with entries as tuples. All index blocks, of every
// level, are linked in the index file's one block chain.
//
// Tree invariants, with L = indexLevels of the index file:
//   1. L = 0: the table is empty; the root block (indexRoot) holds no entry.
//   2. The root is at level L. An entry of a level-k block, k >= 2, points to
//      an index block of level k - 1; an entry of a level-1 block points to a
//      data block of the table file.
//   3. An entry's key is the lowest key in the subtree it points to (the
//      leftmost entry of a level may hold a lower key after a failed
//      insertion; searching only needs "at most the lowest key"). Its count
//      is the number of records in that subtree; the root's counts add up to
//      the table's numRecs. The index file's numRecs counts its entries.
//   4. Entries in a block, records in a data block and data blocks along the
//      table's chain are in ascending key order (RDICOMP); keys are unique
//      byte strings.
//   5. The table's first data block stays the leftmost one: a split links the
//      new block after the split one, a merge frees the right-hand block.
//   6. During a descent every block on the path carries an extra pin in the
//      swap buffer, so entries of the path are updated in place through
//      pointers into their slots.
//
// Damage: index files come from outside. A descent checks the level count,
// every child block number (nonzero, within the file's fileBlocks), counts
// (never negative; a position must land inside its block) and raises 7
// "Primary index is corrupted"; a damaged data block reached through the
// index raises 6. Nothing here reads outside a block buffer.
#include "engine/index/primary_index.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/core/error_codes.h"
#include "engine/core/errors.h"
#include "engine/index/secondary_index.h"
#include "engine/storage/compare.h"
#include "engine/storage/cursor.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"

namespace kl {

uint8_t VIOLFLG = 0;
uint8_t NODELFLG = 0;

namespace {

// A tree deeper than this cannot exist: with at least two entries in every
// index block below the root (a keyed file's blocks hold three tuples or
// more), 32 levels would need far more than 65535 blocks.
constexpr int kMaxLevels = 32;

// Largest tuple of any file: a block is at most 4 KB.
constexpr uint16_t kMaxEntry = 4096;

// The data block freed by the last merge of a deletion and the block its
// records went to: XDELETE moves the table cursor off a freed block.
uint16_t freedDataBlock = 0;
uint16_t mergedInto = 0;

[[noreturn]] void IndexCorrupt() { KLERROR(KLERR_INDEX_CORRUPT); }

inline void PutShort(uint8_t *p, uint16_t v) {
  v = static_cast<uint16_t>(v + 0x8000u);
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline uint16_t GetShort(const uint8_t *p) {
  return static_cast<uint16_t>(((p[0] << 8) | p[1]) - 0x8000u);
}

inline uint8_t *CountField(const RCB *ix, uint8_t *e) { return e + ix->keySize + 2; }

inline bool BlockEmpty(const RCB *c) { return c->lastTup < c->firstTup; }

inline uint16_t Capacity(const RCB *c) {
  return static_cast<uint16_t>(c->fullOffset / c->recSize + 1);
}

// Tuples in a block buffer, after checking its last-tuple offset.
uint16_t TupleCount(const RCB *c, const uint8_t *blk, int16_t code) {
  const int32_t lo = BlockLastOffset(blk);
  const int32_t rs = c->recSize;
  const int32_t used = lo + rs;  // bytes in use; one division checks and counts
  const int32_t n = used / rs;
  if (used < 0 || lo > c->fullOffset || n * rs != used) KLERROR(code);
  return static_cast<uint16_t>(n);
}

int CheckedLevels(const RD *ixrd) {
  if (ixrd->indexLevels > kMaxLevels || ixrd->indexLevels > ixrd->fileBlocks) IndexCorrupt();
  return ixrd->indexLevels;
}

// A child block number taken from an entry must name a block of its file.
inline void CheckChild(uint16_t b, const RD *rd) {
  if (b == 0 || b > rd->fileBlocks) IndexCorrupt();
}

void LoadChecked(RCB *c, uint16_t b, int16_t code) {
  CheckChild(b, c->rd);
  GETBLOCK(c, b, 0);
  TupleCount(c, c->blockBuf, code);
}

// Counts come from the file: one outside 0..2^31 - 1 after the change is
// damage, never an overflow.
inline void AddCount(RCB *ix, uint8_t *e, int32_t delta) {
  const int64_t n = int64_t{EXTRNTUPS(ix, e)} + delta;
  if (n < 0 || n > INT32_MAX) IndexCorrupt();
  RECNOENCODE(ix, CountField(ix, e), static_cast<int32_t>(n));
}

// PINBLOCK and UNPINBLOCK: block b becomes current in c with an extra pin for
// the object's lifetime; unpin() removes the pin and makes the block c held
// before (if any) current again. An error unwinding through it removes the pin
// and leaves the cursor where it is.
class PinnedBlock {
 public:
  PinnedBlock(RCB *c, uint16_t b) : c_(c), held_(BLOCKNUM(c)), pin_((GETBLOCK(c, b, 0), c)) {}
  PinnedBlock(const PinnedBlock &) = delete;
  PinnedBlock &operator=(const PinnedBlock &) = delete;
  void unpin() {
    pin_.release();
    if (held_ != 0) GETBLOCK(c_, held_, 0);
  }

 private:
  RCB *c_;
  uint16_t held_;
  BlockPin pin_;
};

// BLOCKCOUNT: records under a block: its tuples for a data block, the sum of
// its entries' counts for an index block.
int32_t BLOCKCOUNT(const RCB *c, uint8_t *blk) {
  const uint16_t n = TupleCount(c, blk, CorruptCode(c->rd));
  if (!ISINDEX(c->rd)) return n;
  int64_t sum = 0;
  uint8_t *e = blk + kBlockHeaderSize;
  for (uint16_t i = 0; i < n; ++i, e += c->recSize) {
    const int32_t k = EXTRNTUPS(c, e);
    if (k < 0) IndexCorrupt();
    sum += k;
  }
  if (sum > INT32_MAX) IndexCorrupt();
  return static_cast<int32_t>(sum);
}

// Builds the entry for block b in dst: key from the tuple at key, count n.
void MakeEntry(RCB *ix, uint8_t *dst, const uint8_t *key, uint16_t b, int32_t n) {
  std::memcpy(dst, key, ix->keySize);
  PutShort(dst + ix->keySize, b);
  PutShort(dst + ix->keySize + 4, 0);
  RECNOENCODE(ix, dst + ix->keySize + 2, n);
}

// SPLITBLOCK: cur's block is full (capacity cap) and the tuple belongs at ip.
// The block keeps cap - (cap - 1) div 2 tuples, a new block linked after it
// receives the other 1 + (cap - 1) div 2; work gets the new block's entry.
// The caller holds the full block pinned; cur is left on it.
void SPLITBLOCK(RCB *cur, const uint8_t *tuple, uint8_t *ip, RCB *ix, uint8_t *work) {
  const uint16_t rs = cur->recSize;
  const uint16_t cap = Capacity(cur);
  uint8_t *oldBuf = cur->blockBuf;
  const uint16_t oldNo = BLOCKNUM(cur);
  const bool atEnd = ip == cur->lastTup + rs;
  const size_t ipOffset = static_cast<size_t>(ip - cur->firstTup);

  const uint16_t newNo = NEWBLOCK(cur);  // cur: at the start of the new, empty block
  BlockPin newPin(cur);
  uint8_t *newBuf = cur->blockBuf;
  if (atEnd) {
    INSTUPLE(cur, tuple);
  } else {
    MOVRIGHT(oldBuf, newBuf, 1, rs);
    GETBLOCK(cur, oldNo, 0);
    cur->curTup = cur->firstTup + ipOffset;
    INSTUPLE(cur, tuple);
  }
  // The old block is full again and the new one holds one tuple.
  MOVRIGHT(oldBuf, newBuf, static_cast<uint16_t>((cap - 1) / 2), rs);
  MakeEntry(ix, work, newBuf + kBlockHeaderSize, newNo, BLOCKCOUNT(cur, newBuf));

  GETBLOCK(cur, newNo, 0);
  DIRTY(cur);
  newPin.release();
  GETBLOCK(cur, oldNo, 0);
  DIRTY(cur);
}

// INSERTINBLOCK: inserts tuple into cur's current block in key order. Returns
// 1 when the block was split (work then holds the new block's entry); sets
// VIOLFLG and changes nothing when the key is already there.
int16_t INSERTINBLOCK(RCB *cur, const uint8_t *tuple, RCB *ix, uint8_t *work) {
  uint8_t *t = MFINDFIRST(cur, tuple);
  if (t && TCOMP(t, tuple, cur->keySize) == 0) {
    VIOLFLG = 1;
    return 0;
  }
  uint8_t *ip = t ? t + cur->recSize : cur->firstTup;
  if (BlockLastOffset(cur->blockBuf) == static_cast<int16_t>(cur->fullOffset)) {
    SPLITBLOCK(cur, tuple, ip, ix, work);
    return 1;
  }
  cur->curTup = ip;
  INSTUPLE(cur, tuple);
  return 0;
}

// XINSERTLEVEL: inserts record below block b, k levels above the data.
// Returns 1 when b split; work then holds the entry for the new block.
int16_t XINSERTLEVEL(RCB *c, RCB *ix, const uint8_t *record, uint16_t b, int k,
                     uint8_t *work) {
  int16_t split;
  if (k > 0) {
    CheckChild(b, ix->rd);
    PinnedBlock pin(ix, b);
    TupleCount(ix, ix->blockBuf, KLERR_INDEX_CORRUPT);
    uint8_t *e = MFINDFIRST(ix, record);
    if (!e) {
      // Below every key of the block: the first entry's subtree takes it and
      // its key becomes the record's.
      if (BlockEmpty(ix)) IndexCorrupt();
      e = ix->firstTup;
      std::memcpy(e, record, ix->keySize);
    }
    const uint16_t child = EXTRBNUM(ix, e);
    if (k == 1) {
      if (child == 0 || child > c->rd->fileBlocks) IndexCorrupt();
    }
    if (XINSERTLEVEL(c, ix, record, child, k - 1, work)) {
      const int64_t n = int64_t{EXTRNTUPS(ix, e)} + 1 - EXTRNTUPS(ix, work);
      if (n < 0 || n > INT32_MAX) IndexCorrupt();
      RECNOENCODE(ix, CountField(ix, e), static_cast<int32_t>(n));
      split = INSERTINBLOCK(ix, work, ix, work);
      if (VIOLFLG) IndexCorrupt();  // two blocks claim the same lowest key
    } else {
      split = 0;
      if (!VIOLFLG) AddCount(ix, e, 1);
    }
    if (!VIOLFLG) DIRTY(ix);
    pin.unpin();
  } else {
    PinnedBlock pin(c, b);
    TupleCount(c, c->blockBuf, KLERR_TABLE_CORRUPT);
    split = INSERTINBLOCK(c, record, ix, work);
    if (!VIOLFLG) DIRTY(c);
    pin.unpin();
  }
  return split;
}

// REBALANCE: cur's block (pinned by the caller) has become underfull. Its
// parent entry is p, the first of its block when pFirst; pLast is the last
// entry of the parent block. The block and its sibling under the same parent
// are merged when both fit into one block (the right one is freed and its
// parent entry returned for deletion), else tuples move so that the two
// differ by at most one. cur ends on the block it held.
uint8_t *REBALANCE(RCB *cur, RCB *ix, uint8_t *p, bool pFirst, uint8_t *pLast) {
  const uint16_t irs = ix->recSize;
  uint8_t *left;
  uint8_t *right;
  if (pFirst) {
    if (p + irs > pLast) return nullptr;  // no sibling under this parent
    left = p;
    right = p + irs;
  } else {
    left = p - irs;
    right = p;
  }
  const uint16_t lb = EXTRBNUM(ix, left);
  const uint16_t rb = EXTRBNUM(ix, right);
  CheckChild(lb, cur->rd);
  CheckChild(rb, cur->rd);
  if (lb == rb) IndexCorrupt();

  const uint16_t rs = cur->recSize;
  const uint16_t cap = Capacity(cur);
  const int16_t code = CorruptCode(cur->rd);
  const uint16_t held = BLOCKNUM(cur);

  GETBLOCK(cur, lb, 0);
  BlockPin leftPin(cur);
  uint8_t *L = cur->blockBuf;
  DIRTY(cur);
  GETBLOCK(cur, rb, 0);
  BlockPin rightPin(cur);
  uint8_t *R = cur->blockBuf;
  DIRTY(cur);
  const uint16_t e = TupleCount(cur, L, code);
  const uint16_t f = TupleCount(cur, R, code);

  uint8_t *toDelete = nullptr;
  if (e + f <= cap) {
    MOVELEFT(L, R, f, rs);
    RECNOENCODE(ix, CountField(ix, left), BLOCKCOUNT(cur, L));
    rightPin.release();
    DELBLOCK(cur);  // cur stands on R
    if (!ISINDEX(cur->rd)) {
      freedDataBlock = rb;
      mergedInto = lb;
    }
    toDelete = right;
  } else {
    if (pFirst) {
      MOVELEFT(L, R, static_cast<uint16_t>((f - e) / 2), rs);
    } else {
      MOVRIGHT(L, R, static_cast<uint16_t>((e - f) / 2), rs);
    }
    std::memcpy(right, R + kBlockHeaderSize, ix->keySize);
    RECNOENCODE(ix, CountField(ix, left), BLOCKCOUNT(cur, L));
    RECNOENCODE(ix, CountField(ix, right), BLOCKCOUNT(cur, R));
    rightPin.release();
  }
  GETBLOCK(cur, lb, 0);
  leftPin.release();
  if (held != 0) GETBLOCK(cur, held, 0);
  return toDelete;
}

// DELETEINBLOCK: deletes from cur's block the tuple byte-identical to tuple.
// Sets NODELFLG and returns null when there is none; otherwise returns what
// REBALANCE returns when the block became underfull, else null.
uint8_t *DELETEINBLOCK(RCB *cur, const uint8_t *tuple, RCB *ix, uint8_t *p, bool pFirst,
                       uint8_t *pLast) {
  uint8_t *t = MFINDFIRST(cur, tuple);
  if (!t || TCOMP(t, tuple, cur->recSize) != 0) {
    NODELFLG = 1;
    return nullptr;
  }
  if (p) AddCount(ix, p, -1);
  cur->curTup = t + cur->recSize;
  DELTUPLE(cur);
  const int32_t half = (Capacity(cur) - 1) / 2;
  const uint8_t *blk = cur->blockBuf;
  if (BlockLastOffset(blk) < half * cur->recSize && p && (BlockNext(blk) != 0 || BlockPrev(blk) != 0))
    return REBALANCE(cur, ix, p, pFirst, pLast);
  return nullptr;
}

// XDELETELEVEL: deletes record below block b, k levels above the data; p is
// b's entry in its parent block (null at the root). Returns the entry of the
// parent block to delete after a merge, or null.
uint8_t *XDELETELEVEL(RCB *c, RCB *ix, const uint8_t *record, uint16_t b, int k, uint8_t *p,
                      bool pFirst, uint8_t *pLast) {
  RCB *cur = k > 0 ? ix : c;
  CheckChild(b, cur->rd);
  PinnedBlock pin(cur, b);
  TupleCount(cur, cur->blockBuf, k > 0 ? KLERR_INDEX_CORRUPT : KLERR_TABLE_CORRUPT);
  uint8_t *result = nullptr;
  if (k > 0) {
    uint8_t *e = MFINDFIRST(ix, record);
    if (!e) {
      // Below every key: the record is not in the table.
      NODELFLG = 1;
    } else {
      // The block stays pinned and below only its entries' keys and counts
      // change in place, so its last entry stays where it is.
      uint8_t *last = ix->lastTup;
      uint8_t *del = XDELETELEVEL(c, ix, record, EXTRBNUM(ix, e), k - 1, e, e == ix->firstTup, last);
      if (del) {
        result = DELETEINBLOCK(ix, del, ix, p, pFirst, pLast);
        if (NODELFLG) IndexCorrupt();  // the merged block's entry has gone
      } else if (p && !NODELFLG) {
        AddCount(ix, p, -1);
      }
    }
  } else {
    result = DELETEINBLOCK(c, record, ix, p, pFirst, pLast);
  }
  // The block's lowest key may have changed. A block emptied by a merge has
  // been freed and its parent entry is about to go: leave that entry alone.
  if (p && !BlockEmpty(cur)) std::memcpy(p, cur->firstTup, ix->keySize);
  if (!NODELFLG) DIRTY(cur);
  pin.unpin();
  return result;
}

}  // namespace

// ---- Entries -------------------------------------------------------------------------

uint16_t EXTRBNUM(const RCB *c, const uint8_t *entry) {
  return entry ? GetShort(entry + c->keySize) : 0;
}

int32_t EXTRNTUPS(const RCB *c, const uint8_t *entry) {
  return RECNODECODE(c, entry + c->keySize + 2);
}

void RECNOENCODE(const RCB *c, uint8_t *countField, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  PutShort(countField, static_cast<uint16_t>(v & 0xFFFFu));
  if (c->rd->fileVersion >= 2) PutShort(countField + 2, static_cast<uint16_t>(v >> 16));
}

int32_t RECNODECODE(const RCB *c, const uint8_t *countField) {
  const uint32_t low = GetShort(countField);
  if (c->rd->fileVersion < 2) return static_cast<int32_t>(low);
  const uint32_t high = GetShort(countField + 2);
  return static_cast<int32_t>((high << 16) | low);
}

void MOVELEFT(uint8_t *left, uint8_t *right, uint16_t n, uint16_t recSize) {
  const int32_t bytes = static_cast<int32_t>(n) * recSize;
  const int32_t leftUsed = BlockLastOffset(left) + recSize;
  const int32_t rightUsed = BlockLastOffset(right) + recSize;
  std::memcpy(left + kBlockHeaderSize + leftUsed, right + kBlockHeaderSize, static_cast<size_t>(bytes));
  std::memmove(right + kBlockHeaderSize, right + kBlockHeaderSize + bytes,
               static_cast<size_t>(rightUsed - bytes));
  SetBlockLastOffset(left, static_cast<int16_t>(BlockLastOffset(left) + bytes));
  SetBlockLastOffset(right, static_cast<int16_t>(BlockLastOffset(right) - bytes));
}

// ---- Search ----------------------------------------------------------------------------

uint8_t *MFINDFIRST0(RCB *c, const uint8_t *key, int16_t n) {
  if (!c->blockBuf || BlockEmpty(c)) return nullptr;
  const RD *rd = c->rd;
  const uint16_t rs = c->recSize;
  uint8_t *lo = c->firstTup;
  uint8_t *hi = c->lastTup;
  const int16_t first = RDICOMP(rd, lo, key, n);
  if (first >= 0) return first == 0 ? lo : nullptr;
  if (RDICOMP(rd, hi, key, n) < 0) return hi;
  // lo is ordered below the key image, hi at or above it.
  while (hi - lo > rs) {
    uint8_t *mid = lo + ((hi - lo) / rs / 2) * rs;
    if (RDICOMP(rd, mid, key, n) < 0)
      lo = mid;
    else
      hi = mid;
  }
  return TCOMP(hi, key, static_cast<uint16_t>(n)) == 0 ? hi : lo;
}

uint8_t *MFINDFIRST(RCB *c, const uint8_t *key) {
  return MFINDFIRST0(c, key, static_cast<int16_t>(c->keySize));
}

uint16_t XDescend(RCB *c, const uint8_t *key, int16_t n, bool leftmost, int32_t *recNo) {
  RCB *ix = c->indexRCB;
  RD *ixrd = ix->rd;
  const int levels = CheckedLevels(ixrd);
  if (levels == 0) return 0;
  const uint16_t irs = ix->recSize;
  // An entry holds only the key: an image longer than the key is placed by
  // its key bytes, never compared with the entry's block number and count
  // (nor read beyond the entry).
  const int16_t ni = n < static_cast<int16_t>(ix->keySize) ? n : static_cast<int16_t>(ix->keySize);
  int64_t r = 1;
  uint16_t b = ixrd->indexRoot;
  for (int k = levels; k > 0; --k) {
    LoadChecked(ix, b, KLERR_INDEX_CORRUPT);
    uint8_t *e = MFINDFIRST0(ix, key, ni);
    if (!e) return 0;
    if (leftmost && e != ix->firstTup && RDICOMP(ixrd, e, key, ni) >= 0) e -= irs;
    for (uint8_t *x = ix->firstTup; x < e; x += irs) {
      const int32_t cnt = EXTRNTUPS(ix, x);
      if (cnt < 0) IndexCorrupt();
      r += cnt;
    }
    if (r > static_cast<int64_t>(c->rd->numRecs) + 1) IndexCorrupt();
    b = EXTRBNUM(ix, e);
    if (k > 1) CheckChild(b, ixrd);
  }
  if (b == 0 || b > c->rd->fileBlocks) IndexCorrupt();
  GETBLOCK(c, b, 0);
  TupleCount(c, c->blockBuf, KLERR_TABLE_CORRUPT);
  c->recNo = static_cast<int32_t>(r);
  if (recNo) *recNo = static_cast<int32_t>(r);
  return b;
}

uint8_t *RETRIEVEFIRST0(RCB *c, const uint8_t *key, int16_t n) {
  int32_t r = 0;
  if (XDescend(c, key, n, false, &r) == 0) return nullptr;
  uint8_t *t = MFINDFIRST0(c, key, n);
  if (!t) return nullptr;
  c->curTup = t;
  c->recNo = r + static_cast<int32_t>((t - c->firstTup) / c->recSize);
  return t;
}

uint8_t *RETRIEVE(RCB *c, const uint8_t *key) {
  uint8_t *t = RETRIEVEFIRST0(c, key, static_cast<int16_t>(c->keySize));
  return t && TCOMP(t, key, c->keySize) == 0 ? t : nullptr;
}

// Returns the first record whose leading n bytes equal the key image, with
// the cursor on it; when none matches it returns null and leaves the cursor on
// the first record ordered above the image.
uint8_t *RETRIEVEFIRST(RCB *c, const uint8_t *key, int16_t n) {
  uint8_t *t = RETRIEVEFIRST0(c, key, n);
  if (!t) {
    // Empty, or ordered below every key.
    DTOFIRST(c);
    return nullptr;
  }
  if (TCOMP(t, key, static_cast<uint16_t>(n)) != 0) {
    DPTNEXT(c);  // t is the last record below the image
    return nullptr;
  }
  // Matching records may begin in an earlier block: walk back over them. At
  // the start of the table there is nothing to step forward over again.
  // A walk back over more records than all blocks of the table can hold is
  // on a damaged chain that loops.
  uint8_t *p;
  int64_t left = static_cast<int64_t>(c->rd->fileBlocks) * TCAPACITY(c->rd);
  while ((p = DPTPREV(c)) != nullptr && TCOMP(p, key, static_cast<uint16_t>(n)) == 0) {
    if (--left < 0) KLERROR(KLERR_TABLE_CORRUPT);
  }
  if (p) DPTNEXT(c);
  t = DPTNEXT(c);
  DPTPREV(c);
  return t;
}

// ---- Record numbers ----------------------------------------------------------------------

namespace {
RecordDescent lastDescent;

// Running record counts of an index root: sums[i] is the count of entries 0..i.
// A descent by record number then finds its entry by a binary search, where
// the plain scan adds up the counts entry by entry (about 200 of them in the
// root of a table of a million records). The sums hold while the slot's
// change stamp stands still (its bytes are the same) and no change through
// the write API has ended since (sumsEpoch), which drops them all as it drops
// the note of the last descent. Only roots with counts that are all sane
// (none negative, the total within int32) get sums: any other block keeps
// the scan, so damage is reported by the same checks in the same cases. A few
// roots at once (tables used by turns), each at most kMaxSumEntries entries:
// 16 KB of memory at most, taken from the heap as roots that need it are met
// (a root without room for its sums keeps the scan).
constexpr int kSumBlocks = 4;
constexpr int kMaxSumEntries = 1024;
constexpr int kMinSumEntries = 16;  // below that the scan is as quick
struct CountSums {
  const RD *rd = nullptr;  // null: unused
  uint16_t block = 0;
  int16_t slot = -1;
  uint64_t stamp = 0;
  uint64_t epoch = 0;
  int32_t entries = 0;
  int32_t room = 0;  // entries sums has room for
  int32_t *sums = nullptr;
};
CountSums countSums[kSumBlocks];
int nextSums = 0;
uint64_t sumsEpoch = 1;
bool sumsOn = true;

// The running counts of the root ix holds (entries first..last), or null when
// it gets none: too few or too many entries, or counts that are not sane.
const CountSums *SumsOf(const RCB *ix, const uint8_t *first, const uint8_t *last, uint16_t irs) {
  const int16_t slot = ix->slot;
  const uint64_t stamp = SlotChangeStamp(slot);
  const uint16_t block = BNUM[slot];
  for (const CountSums &cs : countSums)
    if (cs.rd == ix->rd && cs.slot == slot && cs.stamp == stamp && cs.block == block &&
        cs.epoch == sumsEpoch)
      return &cs;
  const int64_t entries = (last - first) / irs + 1;
  if (entries < kMinSumEntries || entries > kMaxSumEntries) return nullptr;
  CountSums &cs = countSums[nextSums];
  cs.rd = nullptr;
  if (cs.room < entries) {
    // The room only grows; what a slot once had is kept for the next root.
    void *more = std::realloc(cs.sums, static_cast<size_t>(entries) * sizeof(int32_t));
    if (!more) return nullptr;
    cs.sums = static_cast<int32_t *>(more);
    cs.room = static_cast<int32_t>(entries);
  }
  int64_t total = 0;
  const uint8_t *e = first;
  for (int32_t i = 0; i < entries; ++i, e += irs) {
    const int32_t cnt = EXTRNTUPS(ix, e);
    total += cnt;
    if (cnt < 0 || total > INT32_MAX) return nullptr;
    cs.sums[i] = static_cast<int32_t>(total);
  }
  nextSums = (nextSums + 1) % kSumBlocks;
  cs.rd = ix->rd;
  cs.block = block;
  cs.slot = slot;
  cs.stamp = stamp;
  cs.epoch = sumsEpoch;
  cs.entries = static_cast<int32_t>(entries);
  return &cs;
}
}  // namespace

const RecordDescent &LastRecordDescent() { return lastDescent; }

void UseCountSums(bool on) {
  sumsOn = on;
  ++sumsEpoch;
}

void ForgetRecordDescent() {
  lastDescent.valid = false;
  ++sumsEpoch;
}

int32_t XDPT(RCB *c, int32_t n) {
  lastDescent.valid = false;
  RD *rd = c->rd;
  // 64-bit: a damaged header may claim INT32_MAX records.
  if (n == static_cast<int64_t>(rd->numRecs) + 1) {
    DTOLAST(c);
    return n;
  }
  // Callers keep n within 1..numRecs + 1; anything else would land outside
  // the table.
  if (n < 1 || n > rd->numRecs) KLERROR(KLERR_OUT_OF_RANGE);
  RCB *ix = c->indexRCB;
  RD *ixrd = ix->rd;
  const int levels = CheckedLevels(ixrd);
  if (levels == 0) IndexCorrupt();  // records, but an empty index
  const uint16_t irs = ix->recSize;
  int32_t m = n;
  uint16_t b = ixrd->indexRoot;
  // The numbers that would choose the same entry at every level so far.
  int64_t lo = 1, hi = rd->numRecs;
  for (int k = levels; k > 0; --k) {
    LoadChecked(ix, b, KLERR_INDEX_CORRUPT);
    uint8_t *e = ix->firstTup;
    uint8_t *last = ix->lastTup;
    if (e > last) IndexCorrupt();
    const int64_t base = int64_t{n} - m;  // numbers before this block's first entry
    int32_t cnt;
    const CountSums *sums = k == levels && sumsOn ? SumsOf(ix, e, last, irs) : nullptr;
    if (sums) {
      // The first entry whose running count reaches m: where the scan stops.
      const int32_t *s0 = sums->sums;
      const int32_t *at = std::lower_bound(s0, s0 + sums->entries, m);
      if (at == s0 + sums->entries) IndexCorrupt();  // the counts do not reach n
      const int32_t before = at == s0 ? 0 : at[-1];
      cnt = *at - before;
      m -= before;
      e += static_cast<size_t>(at - s0) * irs;
    } else {
      for (;;) {
        cnt = EXTRNTUPS(ix, e);
        if (cnt < 0) IndexCorrupt();
        if (cnt >= m) break;
        m -= cnt;
        e += irs;
        if (e > last) IndexCorrupt();  // the counts do not reach n
      }
    }
    const int64_t before = int64_t{n} - m - base;
    lo = std::max<int64_t>(lo, base + before + 1);
    hi = std::min<int64_t>(hi, base + before + cnt);
    b = EXTRBNUM(ix, e);
    if (k > 1) CheckChild(b, ixrd);
  }
  if (b == 0 || b > rd->fileBlocks) IndexCorrupt();
  GETBLOCK(c, b, 0);
  const uint16_t tuples = TupleCount(c, c->blockBuf, KLERR_TABLE_CORRUPT);
  if (m > tuples) IndexCorrupt();
  c->curTup = c->firstTup + static_cast<size_t>(m - 1) * c->recSize;
  c->recNo = n;
  const int32_t first = n - m + 1;
  lastDescent = {true, rd, b, static_cast<int32_t>(lo),
                 static_cast<int32_t>(std::min<int64_t>(hi, int64_t{first} + tuples - 1)), first,
                 BlockChangeCount()};
  return n;
}

// Keyed tables descend their index. Unkeyed tables, and index files (which
// have no index of their own to descend), walk the data chain.
int32_t HXDPT(RCB *c, int32_t n) {
  if (ISINDEXED(c->rd) && c->indexRCB) return XDPT(c, n);
  return DPT(c, n);
}

// ---- Insertion --------------------------------------------------------------------------

void XINSERT(RCB *c, const uint8_t *record, uint8_t *entryWork) {
  VIOLFLG = 0;
  RD *rd = c->rd;
  RCB *ix = c->indexRCB;
  RD *ixrd = ix->rd;
  const int levels = CheckedLevels(ixrd);
  LoadChecked(ix, ixrd->indexRoot, KLERR_INDEX_CORRUPT);
  if (!c->blockBuf) TOFIRST(c);

  if (levels == 0) {
    // The first record of an empty table goes into the table's first data
    // block, which an empty index does not point to (its root block may by now
    // be any block of the index file).
    if (rd->numRecs != 0 || !BlockEmpty(ix)) IndexCorrupt();
    LoadChecked(c, rd->firstBlock, KLERR_TABLE_CORRUPT);
    if (!BlockEmpty(c)) KLERROR(KLERR_TABLE_CORRUPT);
    XINSERTLEVEL(c, ix, record, rd->firstBlock, 0, entryWork);
    MakeEntry(ix, entryWork, record, rd->firstBlock, 1);
    GETBLOCK(ix, ixrd->indexRoot, 0);
    INSTUPLE(ix, entryWork);
    ixrd->indexLevels = 1;
  } else if (XINSERTLEVEL(c, ix, record, ixrd->indexRoot, levels, entryWork)) {
    // The root split: a new root takes the old root's entry and the new
    // block's. The index cursor is back on the old root.
    if (levels >= kMaxLevels) IndexCorrupt();
    uint8_t second[kMaxEntry];
    const uint16_t oldRoot = ixrd->indexRoot;
    const int64_t n = int64_t{rd->numRecs} - EXTRNTUPS(ix, entryWork);
    if (n < 0 || n > INT32_MAX) IndexCorrupt();
    MakeEntry(ix, second, ix->firstTup, oldRoot, static_cast<int32_t>(n));
    ixrd->indexRoot = NEWBLOCK(ix);
    INSTUPLE(ix, second);
    INSTUPLE(ix, entryWork);
    ixrd->indexLevels = static_cast<uint8_t>(levels + 1);
  }
  // Every incremental index of the table follows the insertion.
  if (!VIOLFLG) SXINSERT(c, record);

  // The table cursor is back at the start of a block it held, but records
  // before it may have moved: its record number no longer names its position.
  // Mark it unknown, so that a search finds the position again rather than
  // trusting it (see XFIND).
  c->recNo = 0;
}

void XADD(RCB *c, const uint8_t *record, uint8_t *entryWork) {
  XINSERT(c, record, entryWork);
  if (!VIOLFLG) return;
  uint8_t *t = RETRIEVE(c, record);
  if (!t) IndexCorrupt();  // the block holding the key cannot be reached by key
  // The incremental indexes follow the replacement (SXCHANGE reads the old
  // record before it is overwritten; the cursor keeps its block pinned).
  SXCHANGE(c, record, t);
  std::memcpy(t, record, c->recSize);
  DIRTY(c);
}

void XINS(RCB *c, const uint8_t *record) {
  // One index entry of scratch space; a block, and so an entry, is never
  // larger than 4 KB.
  uint8_t work[kMaxEntry];
  if (c->indexRCB->recSize > kMaxEntry) IndexCorrupt();
  XADD(c, record, work);
}

// ---- Deletion ---------------------------------------------------------------------------

void XDELETE(RCB *c, const uint8_t *record) {
  NODELFLG = 0;
  RD *rd = c->rd;
  RCB *ix = c->indexRCB;
  RD *ixrd = ix->rd;
  const int levels = CheckedLevels(ixrd);
  if (levels == 0) {
    NODELFLG = 1;  // an empty table holds nothing to delete
    return;
  }
  LoadChecked(ix, ixrd->indexRoot, KLERR_INDEX_CORRUPT);
  if (!c->blockBuf) TOFIRST(c);
  freedDataBlock = 0;
  XDELETELEVEL(c, ix, record, ixrd->indexRoot, levels, nullptr, false, nullptr);

  LoadChecked(ix, ixrd->indexRoot, KLERR_INDEX_CORRUPT);
  if (levels > 1 && NUMTUPS(ix) == 1) {
    // A root left with one entry gives way to its child.
    const uint16_t child = EXTRBNUM(ix, ix->firstTup);
    CheckChild(child, ixrd);
    DELBLOCK(ix);
    ixrd->numRecs--;
    ixrd->indexLevels = static_cast<uint8_t>(levels - 1);
    ixrd->indexRoot = child;
  } else if (rd->numRecs == 0) {
    // The last record went: the root's entry for the (now empty) first data
    // block goes too.
    if (BlockEmpty(ix)) IndexCorrupt();
    ix->curTup = ix->firstTup + ix->recSize;
    DELTUPLE(ix);
    ixrd->indexLevels = static_cast<uint8_t>(levels - 1);
  }
  // Never leave the table cursor on a block that a merge freed.
  if (freedDataBlock != 0 && BLOCKNUM(c) == freedDataBlock) GETBLOCK(c, mergedInto, 0);
  freedDataBlock = 0;
  // Every incremental index of the table follows the deletion.
  if (!NODELFLG) SXDELETE(c, record);

  c->recNo = 0;  // unknown, as after XINSERT
}

}  // namespace kl
