// cursor.cc - cursors (RCB): a position between two tuples of one file.
//
// A cursor holds its current block pinned in the swap buffer; firstTup,
// lastTup and curTup point into that block, so stepping inside a block is
// pointer arithmetic and only a step across a block boundary goes back to the
// swap buffer. Every step across blocks checks the link it follows (the next
// block must point back, and must hold a tuple), which keeps a damaged chain
// from looping or ending early unnoticed.
#include "engine/storage/cursor.h"

#include <cstring>
#include <memory>

#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"

namespace kl {

namespace {

// The one saved position of SAVEPLACE.
uint16_t savedBlock = 0;
uint16_t savedOffset = 0;
int32_t savedRecNo = 0;

// lastTup + recSize: where the next tuple of the block would go.
uint8_t *EndOf(const RCB *c) {
  return reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(c->lastTup) + c->recSize);
}

void AddLastOffset(RCB *c, int32_t delta) {
  SetBlockLastOffset(c->blockBuf, static_cast<int16_t>(BlockLastOffset(c->blockBuf) + delta));
  c->lastTup = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(c->lastTup) + delta);
}

// Counts one crossing from block `from` to block `to`. The back link checked
// at every crossing does not stop a ring of blocks whose links agree all
// round it: a walk that crosses more blocks than the file has, along a chain
// nobody changed meanwhile, has met a block twice, and the table is damaged.
// A walk is one run of crossings in one direction, each starting where the
// last one ended; moving the cursor elsewhere or relinking blocks starts a
// new one.
void CountCrossing(RCB *c, uint16_t from, uint16_t to, int8_t dir) {
  if (c->walkAt != from || c->walkDir != dir || c->walkEdits != c->rd->chainEdits) {
    c->walkSteps = 0;
    c->walkDir = dir;
    c->walkEdits = c->rd->chainEdits;
  }
  if (++c->walkSteps > c->rd->fileBlocks) RaiseCorrupt(c->rd);
  c->walkAt = to;
}

// Internal error for a tuple that would not fit its block.
constexpr int16_t ERR_BLOCKFULL = 204;

// A cursor not yet on the chain: freeing it drops the pin it may hold.
struct UnlinkedCursorDelete {
  void operator()(RCB *c) const {
    ReleaseCursorPin(c);
    delete c;
  }
};

RCB *OpenCursor(RD *rd) {
  std::unique_ptr<RCB, UnlinkedCursorDelete> owned(new RCB);
  RCB *c = owned.get();
  c->recSize = rd->recSize;
  c->rd = rd;
  uint16_t cap = TCAPACITY(rd);
  c->fullOffset = static_cast<uint16_t>(cap > 0 ? (cap - 1u) * rd->recSize : 0u);
  if (rd->fileBlocks == 0) NEWBLOCK(c);
  c->keySize = KEYSIZE(rd);
  if (ISINDEXED(rd)) {
    if (!rd->indexRD) RaiseCorrupt(rd);
    c->indexRCB = OpenCursor(rd->indexRD);
    c->indexRCB->keySize = c->keySize;
  }
  LINKCURRRCBCHAIN(owned.release());
  return c;
}

}  // namespace

uint16_t TCAPACITY(const RD *rd) {
  if (rd->recSize == 0) return 0;
  return static_cast<uint16_t>((BLOCKSIZE(rd) - kBlockHeaderSize) / rd->recSize);
}

uint16_t NUMTUPS(const RCB *c) {
  return static_cast<uint16_t>((BlockLastOffset(c->blockBuf) + c->recSize) / c->recSize);
}

RCB *ROPEN(RD *rd) { return OpenCursor(rd); }

void RCLOSE(RCB *c) {
  if (!c) return;
  UNLINKCURRRCBCHAIN(c);
  if (c->indexRCB) RCLOSE(c->indexRCB);
  ReleaseCursorPin(c);
  if (c->sxTupleBuf) FREE1(c->sxTupleBuf);
  if (c->savedKey) FREE1(c->savedKey);
  delete c;
}

// ---- Ends of the file --------------------------------------------------------------

void TOFIRST(RCB *c) { GETBLOCK(c, c->rd->firstBlock, 0); }

void DTOFIRST(RCB *c) {
  TOFIRST(c);
  c->recNo = 1;
}

void TOLAST(RCB *c) { GETBLOCK(c, c->rd->lastBlock, 1); }

int32_t DTOLAST(RCB *c) {
  TOLAST(c);
  c->recNo = c->rd->numRecs + 1;
  return c->recNo;
}

// ---- Stepping ---------------------------------------------------------------------

// A cursor can lose its block when a load fails (a damaged block, a read
// error): the run is cleared and the cursor holds nothing. Stepping it again
// first puts it back on its record number, walking from the first record, so
// no step ever reads through a stale block pointer.
static void RegainBlock(RCB *c) {
  const int32_t r = c->recNo;
  DTOFIRST(c);
  if (r > 1) DPT(c, r);
}

uint8_t *PTNEXT(RCB *c) {
  if (c->blockBuf == nullptr) RegainBlock(c);
  if (c->curTup >= EndOf(c)) {
    const uint16_t b = BLOCKNUM(c);
    if (b == c->rd->lastBlock) return nullptr;
    const uint16_t next = BlockNext(c->blockBuf);
    if (next == 0 || next == b) RaiseCorrupt(c->rd);  // a chain ends early or names itself
    CountCrossing(c, b, next, 1);
    GETBLOCK(c, next, 0);
    if (BlockPrev(c->blockBuf) != b || BlockLastOffset(c->blockBuf) < 0) RaiseCorrupt(c->rd);
  }
  uint8_t *t = c->curTup;
  c->curTup += c->recSize;
  return t;
}

uint8_t *DPTNEXT(RCB *c) {
  if (!c) INTERNERR(kIntNoCursor);
  uint8_t *t = PTNEXT(c);
  if (t) c->recNo++;
  return t;
}

uint8_t *PTPREV(RCB *c) {
  if (c->blockBuf == nullptr) RegainBlock(c);
  if (c->curTup <= c->firstTup) {
    const uint16_t b = BLOCKNUM(c);
    if (b == c->rd->firstBlock) return nullptr;
    const uint16_t prev = BlockPrev(c->blockBuf);
    if (prev == 0 || prev == b) RaiseCorrupt(c->rd);
    CountCrossing(c, b, prev, -1);
    GETBLOCK(c, prev, 1);
    if (BlockNext(c->blockBuf) != b || BlockLastOffset(c->blockBuf) < 0) RaiseCorrupt(c->rd);
  }
  c->curTup -= c->recSize;
  return c->curTup;
}

uint8_t *DPTPREV(RCB *c) {
  uint8_t *t = PTPREV(c);
  if (t) c->recNo--;
  return t;
}

int32_t DPT(RCB *c, int32_t n) {
  // The steps stop at either end of the file; stop with them rather than
  // spin when n lies outside the file.
  if (c->recNo >= n) {
    while (c->recNo != n)
      if (!DPTPREV(c)) break;
  } else {
    while (c->recNo != n)
      if (!DPTNEXT(c)) break;
  }
  return c->recNo;
}

// ---- Changing the current block ---------------------------------------------------------

void INSTUPLE(RCB *c, const uint8_t *tuple) {
  if (BlockLastOffset(c->blockBuf) >= static_cast<int32_t>(c->fullOffset)) INTERNERR(ERR_BLOCKFULL);
  uint8_t *end = EndOf(c);
  std::memmove(c->curTup + c->recSize, c->curTup, static_cast<size_t>(end - c->curTup));
  std::memcpy(c->curTup, tuple, c->recSize);
  AddLastOffset(c, c->recSize);
  c->curTup += c->recSize;
  DIRTY(c);
  c->rd->numRecs++;
}

void DELTUPLE(RCB *c) {
  if (c->curTup <= c->firstTup) return;  // nothing before the position
  c->curTup -= c->recSize;
  uint8_t *end = EndOf(c);
  std::memmove(c->curTup, c->curTup + c->recSize,
               static_cast<size_t>(end - (c->curTup + c->recSize)));
  AddLastOffset(c, -static_cast<int32_t>(c->recSize));
  c->rd->numRecs--;
  DIRTY(c);
}

uint8_t *PTPUTNEXT(RCB *c) {
  if (BlockLastOffset(c->blockBuf) == static_cast<int16_t>(c->fullOffset)) {
    NEWBLOCK(c);
  } else {
    if (BlockLastOffset(c->blockBuf) > static_cast<int16_t>(c->fullOffset))
      INTERNERR(ERR_BLOCKFULL);
    DIRTY(c);
  }
  uint8_t *room = c->curTup;
  c->curTup += c->recSize;
  AddLastOffset(c, c->recSize);
  c->rd->numRecs++;
  return room;
}

void PUTNEXT(RCB *c, const uint8_t *tuple) {
  uint8_t *room = PTPUTNEXT(c);
  std::memcpy(room, tuple, c->recSize);
  c->recNo++;
}

void MOVRIGHT(uint8_t *src, uint8_t *dst, uint16_t count, uint16_t tupSize) {
  const int32_t bytes = static_cast<int32_t>(count) * tupSize;
  const int32_t dstUsed = BlockLastOffset(dst) + tupSize;
  const int32_t srcUsed = BlockLastOffset(src) + tupSize;
  std::memmove(dst + kBlockHeaderSize + bytes, dst + kBlockHeaderSize, static_cast<size_t>(dstUsed));
  std::memcpy(dst + kBlockHeaderSize, src + kBlockHeaderSize + (srcUsed - bytes), static_cast<size_t>(bytes));
  SetBlockLastOffset(src, static_cast<int16_t>(BlockLastOffset(src) - bytes));
  SetBlockLastOffset(dst, static_cast<int16_t>(BlockLastOffset(dst) + bytes));
}

void SAVEPLACE(RCB *c, int16_t save) {
  if (save) {
    savedBlock = BLOCKNUM(c);
    savedOffset = static_cast<uint16_t>(c->curTup - c->firstTup);
    savedRecNo = c->recNo;
  } else {
    GETBLOCK(c, savedBlock, 0);
    c->curTup = c->firstTup + savedOffset;
    c->recNo = savedRecNo;
  }
}

}  // namespace kl
