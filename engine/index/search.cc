// search.cc - finding records by key image or by field value, and finding a
// cursor's record again by its saved key.
//
// A search takes the fastest path it has: the primary index of a keyed table,
// a secondary index when one fits, or a scan of the data chain. It starts
// where the begin code says (current record, first record, or the record
// after the current one), and on success leaves the cursor positioned on the
// record found. On failure it either puts the cursor back (SRCHSAVEPOS 1) or
// leaves it on the record it stopped at (for a keyed search the first record
// ordered above the image, with XCOMPRESULT > 0).
//
// The entry points that work on the current handle (FINDFIELD, LOCATEVALUE)
// are the API layer's (record_search.cc); everything here works on the cursor
// it is given.
#include "engine/index/search.h"

#include <cstring>

#include "engine/core/dispatch.h"
#include "engine/core/error_codes.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/index/primary_index.h"
#include "engine/index/secondary_index.h"
#include "engine/storage/compare.h"
#include "engine/storage/cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"

namespace kl {

int16_t XCOMPRESULT = -1;

namespace {

// Whether the search just run stopped on a record (the cursor has passed it)
// rather than at the end of the table. SEARCHEND steps back only onto a
// record it stopped at: a keyed search that ran past the last record leaves
// the cursor at the end, not on the last record, which is ordered below.
bool stoppedOnRecord = false;

// A forward scan meets each block of the file at most once. A damaged block
// chain can lead back into itself (a block whose links name itself, or a
// loop of blocks that point at each other consistently); a scan that has
// delivered more records than all of the file's blocks can hold is on such a
// loop and stops with the file's corruption code instead of running forever.
// The bound rests on the block count, not on numRecs, so a record count that
// lags behind the blocks never cuts a sound scan short.
class ScanBound {
 public:
  explicit ScanBound(const RCB *c)
      : rd_(c->rd), left_(static_cast<int64_t>(c->rd->fileBlocks) * TCAPACITY(c->rd)) {}
  void step() {
    if (--left_ < 0) RaiseCorrupt(rd_);
  }

 private:
  const RD *rd_;
  int64_t left_;
};

void SEARCHSTART(RCB *c, int16_t beginCode) {
  if (beginCode == kBeginFirst)
    DTOFIRST(c);
  else if (beginCode == kBeginNext)
    DPTNEXT(c);
}

// Puts the cursor on the record the search stopped at, or back at the saved
// place when nothing was found and the place is to be kept.
void SEARCHEND(RCB *c, int16_t found, int16_t savePos) {
  if (found || savePos == 0) {
    if (stoppedOnRecord) DPTPREV(c);
  } else {
    SAVEPLACE(c, 0);
  }
}

// Unkeyed files without a useful secondary index: step until a record's
// first n bytes are the image.
int16_t SCANKEY(RCB *c, const uint8_t *image, int16_t n, int16_t beginCode) {
  SEARCHSTART(c, beginCode);
  ScanBound bound(c);
  for (;;) {
    if (EXNOTLOWDISK()) break;
    const uint8_t *t = DPTNEXT(c);
    if (!t) break;
    bound.step();
    if (TCOMP(t, image, static_cast<uint16_t>(n)) == 0) {
      stoppedOnRecord = true;
      return 1;
    }
  }
  stoppedOnRecord = false;
  SAVEPLACE(c, 0);
  return 0;
}

// Step until the stored bytes of field `field` are the value.
int16_t SCANFIELD(RCB *c, const uint8_t *value, int16_t field, int16_t beginCode) {
  const RD *rd = c->rd;
  const uint16_t offset = FLDOFFSET(rd, field - 1);
  const uint16_t width = PREC(FIELDTYPE(rd, field));
  SEARCHSTART(c, beginCode);
  ScanBound bound(c);
  for (;;) {
    CHECKEX();
    const uint8_t *t = DPTNEXT(c);
    if (!t) {
      stoppedOnRecord = false;
      return 0;
    }
    bound.step();
    if (TCOMP(t + offset, value, width) == 0) {
      stoppedOnRecord = true;
      return 1;
    }
  }
}

// Positions the cursor at the start of the data block in which the image
// belongs, with its record number; the first record when the index is empty
// or the image is ordered below every key.
void XFINDDESCEND(RCB *c, const uint8_t *image, int16_t n) {
  if (XDescend(c, image, n, n < static_cast<int16_t>(c->keySize), nullptr) == 0) DTOFIRST(c);
}

}  // namespace

// A cursor that holds no block (never positioned, or its blocks were dropped)
// is put back on its record number before the search saves its place, so that
// begin codes 0 and 2 still start from its record: one descent for a keyed
// file, a walk from the first record otherwise. A never-positioned cursor
// (record number 0) starts from the first record.
void EnsureBlock(RCB *c) {
  if (c->blockBuf) return;
  const int32_t r = c->recNo;
  if (r > 1 && r <= static_cast<int64_t>(c->rd->numRecs) + 1 && ISINDEXED(c->rd) && c->indexRCB) {
    XDPT(c, r);
    return;
  }
  DTOFIRST(c);
  if (r > 1) DPT(c, r);
}


int32_t RECNUMFORFIND(RCB *c, int16_t beginCode) {
  switch (beginCode) {
    case kBeginCurrent:
      return c->recNo;
    case kBeginNext:
      // Past INT32_MAX there is no record to start from either.
      return c->recNo < INT32_MAX ? c->recNo + 1 : INT32_MAX;
    default:
      return 1;
  }
}

int16_t SRCHKEYIMAGE(RCB *c, const uint8_t *image, int16_t n, int16_t beginCode,
                     int16_t savePos) {
  EnsureBlock(c);
  SAVEPLACE(c, 1);
  int16_t found;
  if (ISINDEXED(c->rd)) {
    found = XFIND(c, image, n, beginCode);
  } else if (const int16_t field = STUB_USEFULSX(c->rd, n); field > 0) {
    found = STUB_SXFIND(c, image, n, field, beginCode);
    stoppedOnRecord = true;
  } else {
    found = SCANKEY(c, image, n, beginCode);
  }
  SEARCHEND(c, found, savePos);
  return found;
}

int16_t SearchField(RCB *c, const uint8_t *value, int16_t field, int16_t beginCode,
                    int16_t savePos) {
  const RD *rd = c->rd;
  int16_t found;
  if (ISINDEXED(rd) && field == 1) {
    found = XFIND(c, value, static_cast<int16_t>(PREC(FIELDTYPE(rd, 1))), beginCode);
  } else if (HASSX(rd, field)) {
    found = STUB_SXFINDRANGEFIELD(c, value, field, beginCode);
    stoppedOnRecord = true;
  } else {
    found = SCANFIELD(c, value, field, beginCode);
  }
  SEARCHEND(c, found, savePos);
  return found;
}

int16_t FINDKEY(RCB *c, const uint8_t *key) {
  return SRCHKEYIMAGE(c, key, static_cast<int16_t>(c->keySize), kBeginFirst, 1);
}

// Finding a cursor's record again by its saved key, mostly on a cursor that
// has not moved since it saved it. When the cursor holds its block and stands
// just before a record of that block whose whole key equals the key, the
// search below would try exactly that record first (XFIND), find it and step
// back onto it (SEARCHEND): one step forward and one back inside the block,
// so the cursor, its record number and the result would be what they are
// now. The shortcut answers that without the steps; it also leaves the one
// saved place alone, which only the search that saves it reads.
int16_t FINDKEYN(RCB *c, const uint8_t *key) {
  const int16_t n = static_cast<int16_t>(c->keySize);
  if (c->blockBuf && c->recNo >= 1 && n > 0 && ISINDEXED(c->rd) &&
      reinterpret_cast<uintptr_t>(c->curTup) <
          reinterpret_cast<uintptr_t>(c->lastTup) + c->recSize &&
      // The same bytes compare equal in every sort order: the common case
      // (the cursor has not moved since it saved the key) needs no field
      // by field comparison.
      (std::memcmp(c->curTup, key, static_cast<size_t>(n)) == 0 ||
       RDICOMP(c->rd, c->curTup, key, n) == 0))
    return 1;
  return SRCHKEYIMAGE(c, key, n, kBeginFirst, 0);
}

// Keyed search. The record at the cursor is tried first, which makes finding
// the current record again by its saved key a single step; otherwise one
// index descent and a forward scan from the start of one data block.
//
// Begin code 0 with a whole-key image equal to the current record's key finds
// that record: the search runs from the current record on, and a shorter
// image finds it in the same situation too. Begin code 2 starts after it, so
// nothing later can match.
int16_t XFIND(RCB *c, const uint8_t *image, int16_t n, int16_t beginCode) {
  const RD *rd = c->rd;
  const int32_t s = RECNUMFORFIND(c, beginCode);
  stoppedOnRecord = false;
  // A record number below 1 means the position is not known (the cursor was
  // used to insert or delete): only a descent can tell where it stands.
  if (c->blockBuf && c->recNo >= 1) {
    if (const uint8_t *t = DPTNEXT(c)) {
      stoppedOnRecord = true;
      const int16_t cmp = RDICOMP(rd, t, image, n);
      if (cmp == 0 && n == static_cast<int16_t>(c->keySize))
        return beginCode == kBeginNext ? 0 : 1;
      // Ordered above the image and before the start record: every record
      // from the start record on is ordered higher still.
      if (cmp > 0 && c->recNo - 1 < s) return 0;
    }
  }
  XFINDDESCEND(c, image, n);
  ScanBound bound(c);
  for (;;) {
    if (EXNOTLOWDISK()) break;
    const uint8_t *t = DPTNEXT(c);
    if (!t) break;
    bound.step();
    if (c->recNo - 1 < s) continue;
    const int16_t cmp = RDICOMP(rd, t, image, n);
    if (cmp < 0) continue;
    stoppedOnRecord = true;
    XCOMPRESULT = cmp;
    return cmp == 0 ? 1 : 0;
  }
  stoppedOnRecord = false;
  return 0;
}

uint16_t FINDFBLK(RCB *c, const uint8_t *image) {
  RCB *ix = c->indexRCB;
  RD *ixrd = ix->rd;
  const int levels = ixrd->indexLevels;
  if (levels == 0) return 0;
  if (levels > ixrd->fileBlocks) KLERROR(KLERR_INDEX_CORRUPT);
  uint16_t b = ixrd->indexRoot;
  for (int k = levels; k > 0; --k) {
    if (b == 0 || b > ixrd->fileBlocks) KLERROR(KLERR_INDEX_CORRUPT);
    GETBLOCK(ix, b, 0);
    const uint8_t *e = MFINDFIRST(ix, image);
    if (!e) return 0;
    b = EXTRBNUM(ix, e);
  }
  if (b == 0 || b > c->rd->fileBlocks) KLERROR(KLERR_INDEX_CORRUPT);
  return b;
}

// ---- The current record by key -----------------------------------------------------------

void SXCURSORINIT(RCB *c) {
  if (c->savedKey) return;
  c->savedKey = static_cast<uint8_t *>(MALLOC1(c->recSize));
  std::memset(c->savedKey, 0, c->recSize);
}

void SXCURSOREXIT(RCB *c) {
  if (!c->savedKey) return;
  FREE1(c->savedKey);
  c->savedKey = nullptr;
}

void SXCURSORRESTORE(RCB *c) {
  if (c->savedKey) FINDKEYN(c, c->savedKey);
}

}  // namespace kl
