// swap_buffer.cc - the block swap buffer, the engine's only block cache.
//
// The buffer is a ring of NUMSLOTS slots of 1 KB. A block of a file with k-KB
// blocks occupies a run of k consecutive slots; the per-slot arrays (BSIZE,
// BRD, BNUM, BUSECOUNT, BSTAT) are meaningful only at a run's first slot.
//
// Invariants:
//  1. Every walk over the ring starts at a run's first slot and steps by
//     BSIZE; a walk that reaches NUMSLOTS continues at STARTSLOT (0).
//  2. A run of k > 1 slots starting at s satisfies (s mod 4) + k <= 4, and
//     every group of four slots starting at a multiple of 4 is one contiguous
//     piece of memory (slot buffers come in pieces of whole groups, at most
//     32 slots each), so a block is always contiguous.
//  3. A free slot has BRD null, BNUM 0, BSTAT 0, BUSECOUNT 0 and BSIZE 1; so do
//     the slots of a run other than its first.
//  4. SLOTX, the hand, is always the first slot of a run (or a free slot). The
//     search for room starts there and moves it past the run it claims, so
//     blocks are replaced round-robin; a run with a nonzero pin count
//     (BUSECOUNT) is never chosen.
//  5. A cursor that holds a block (blockBuf set) pins exactly that run, once.
//     RFLUSH clears runs regardless of pins and detaches their cursors.
//  6. A file only ever grows by writing its next block: a block b is written
//     only after every block from lastWritten + 1 to b - 1 has been written,
//     so the file never has holes. A block in that range that is not in the
//     buffer is internal error 203. Blocks taken from the end of the file
//     (kSlotNew) are written as soon as the hand passes them.
//  7. A dirty run differs from the file; it is written back before its slots
//     are reused, unless its file's writeError is set: after one failed write
//     nothing more is written to that file (blocks or header), and the error
//     stays latched in INT_ERROR_CODE until the engine stops.
//  8. Every block read from disk has its lastOffset checked before any cursor
//     uses it (a multiple of recSize within the block); a bad block is reported
//     as a corrupted table (6) or index (7) and its run is cleared. Its links
//     are checked when they are followed (BSEEK1 refuses a block number above
//     fileBlocks), not at load: a save that failed after writing some blocks
//     leaves the old header on disk, and the old last block may then already
//     point at a block the old header does not count yet.
#include "engine/storage/swap_buffer.h"

#include <cstring>
#include <new>

#include "engine/core/dispatch.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/storage/cursor.h"
#include "engine/storage/journal.h"
#include "engine/storage/table_file.h"

namespace kl {

uint16_t NUMSLOTS = 0;
uint16_t STARTSLOT = 0;
uint16_t SLOTX = 0;
uint8_t **SWAPBUF = nullptr;
std::vector<uint8_t *> BASEBUF;
uint8_t *BSIZE = nullptr;
RD **BRD = nullptr;
uint16_t *BNUM = nullptr;
uint8_t *BUSECOUNT = nullptr;
uint8_t *BSTAT = nullptr;

namespace {

uint64_t blockChanges = 0;  // BlockChangeCount
// SlotChangeStamp: the value of blockChanges at the slot's last event. Every
// event takes a fresh value, so a stamp never comes back. It never shrinks:
// at least as long as the largest buffer made so far.
std::vector<uint64_t> slotStamp;

inline void StampSlot(uint16_t s) { slotStamp[s] = ++blockChanges; }

void StampAllSlots() {
  ++blockChanges;
  for (uint64_t &t : slotStamp) t = blockChanges;
}

constexpr uint16_t kSlotSize = 1024;
constexpr uint16_t kChunkSlots = 32;

// Slots whose memory the last piece holds beyond NUMSLOTS: a buffer of a
// size that is not a multiple of 4 still gets its last group whole, which
// growing fills first.
uint16_t spareSlots = 0;

uint16_t WholeGroups(uint32_t slots) { return static_cast<uint16_t>((slots + 3u) / 4u * 4u); }

uint16_t Next(uint16_t s) {
  s = static_cast<uint16_t>(s + BSIZE[s]);
  return s >= NUMSLOTS ? STARTSLOT : s;
}

// Lookup hints: a small direct-mapped table from (descriptor, block number) to
// the slot that last held that block. A hint is only a guess, checked against
// BRD and BNUM, which hold the truth (only the first slot of a run carries a
// descriptor), so a stale hint costs one comparison and SWAPPEDIN gives the
// same answer as the walk over the ring, which it falls back to.
// hintRuns counts the runs in the buffer whose block hashes to each entry, so
// a block whose entry counts none is known to be absent without a walk.
constexpr unsigned kHints = 512;
int16_t hintSlot[kHints];
uint16_t hintRuns[kHints];

inline unsigned HintOf(const RD *rd, uint16_t b) {
  return (b ^ static_cast<unsigned>(reinterpret_cast<uintptr_t>(rd) >> 6)) & (kHints - 1);
}

void ClearHints() {
  for (int16_t &h : hintSlot) h = -1;
  for (uint16_t &n : hintRuns) n = 0;
}

void ClearRun(uint16_t s) {
  ++blockChanges;
  if (BRD[s] != nullptr) {
    uint16_t &runs = hintRuns[HintOf(BRD[s], BNUM[s])];
    if (runs > 0) --runs;
  }
  uint16_t k = BSIZE[s];
  for (uint16_t j = s; j < s + k && j < NUMSLOTS; j++) {
    StampSlot(j);
    BSTAT[j] = 0;
    BUSECOUNT[j] = 0;
    BNUM[j] = 0;
    BRD[j] = nullptr;
    BSIZE[j] = 1;
  }
}

void Unpin(RCB *c) {
  if (c->blockBuf) {
    if (BUSECOUNT[c->slot] > 0) BUSECOUNT[c->slot]--;
    c->blockBuf = nullptr;
  }
}

bool Usable(uint16_t s, uint16_t k) {
  if (s + k > NUMSLOTS) return false;
  if (k > 1 && (s % 4) + k > 4) return false;
  for (uint16_t t = s; t < s + k; t = static_cast<uint16_t>(t + BSIZE[t]))
    if (BUSECOUNT[t] != 0) return false;
  return true;
}

// Finds room for a run of k slots; -1 when every candidate is pinned.
int32_t FindRoom(uint16_t k) {
  uint16_t s = SLOTX;
  do {
    if (Usable(s, k)) {
      SLOTX = static_cast<uint16_t>(s + k);
      if (SLOTX >= NUMSLOTS) SLOTX = STARTSLOT;
      return s;
    }
    if (BSTAT[s] & kSlotNew) PUTBLOCK(static_cast<int16_t>(s));
    s = Next(s);
  } while (s != SLOTX);
  return -1;
}

bool trackPins = false;
uint32_t pinHighWater = 0;

void NotePinnedRuns() {
  uint32_t n = 1;  // the run being claimed
  for (uint16_t s = STARTSLOT; s < NUMSLOTS; s = static_cast<uint16_t>(s + BSIZE[s]))
    if (BUSECOUNT[s] != 0) ++n;
  if (n > pinHighWater) pinHighWater = n;
}

// Gives block b of c's file a run of its own, pinned by c.
uint16_t Claim(RCB *c, uint16_t b) {
  if (trackPins) NotePinnedRuns();
  RD *rd = c->rd;
  const uint16_t k = rd->blockKB;
  if (k < 1 || k > 4) INTERNERR(KLERR_NO_SWAP_SPACE);
  int32_t found = FindRoom(k);
  if (found < 0) INTERNERR(KLERR_NO_SWAP_SPACE);
  const uint16_t s = static_cast<uint16_t>(found);
  Unpin(c);
  for (uint16_t t = s; t < s + k;) {
    uint16_t len = BSIZE[t];
    PUTBLOCK(static_cast<int16_t>(t));
    ClearRun(t);
    t = static_cast<uint16_t>(t + len);
  }
  StampSlot(s);
  BSIZE[s] = static_cast<uint8_t>(k);
  BNUM[s] = b;
  BRD[s] = rd;
  BUSECOUNT[s] = 1;
  const unsigned h = HintOf(rd, b);
  hintSlot[h] = static_cast<int16_t>(s);
  ++hintRuns[h];
  c->slot = static_cast<int16_t>(s);
  c->blockBuf = SWAPBUF[s];
  return s;
}

// Checks the record count of a block just read from disk.
bool BlockHeaderOk(const RD *rd, const uint8_t *blk) {
  const int32_t rs = rd->recSize;
  const int32_t lo = BlockLastOffset(blk);
  const int32_t cap = (static_cast<int32_t>(BLOCKSIZE(rd)) - kBlockHeaderSize) / rs;
  return lo >= -rs && lo <= (cap - 1) * rs && (lo + rs) % rs == 0;
}

int32_t BlockPos(const RD *rd, uint16_t b) {
  return static_cast<int32_t>((b - 1u) * BLOCKSIZE(rd) + rd->hdrSize);
}

}  // namespace

// ---- Creation --------------------------------------------------------------------

void SWAPINIT(uint16_t slots) {
  SWAPFREE();
  StampAllSlots();
  if (slots == 0 || !OSMEMREQ(static_cast<int32_t>(slots) * 1036 + 2000)) KLERROR(KLERR_NO_MEMORY);
  if (slots > 256) KLERROR(KLERR_NO_MEMORY);
  ExFrame frame;
  try {
    if (slotStamp.size() < slots) slotStamp.resize(slots, blockChanges);
    NUMSLOTS = slots;
    BSIZE = static_cast<uint8_t *>(CALLOC1(slots, 1));
    std::memset(BSIZE, 1, slots);
    BRD = static_cast<RD **>(CALLOC1(slots, sizeof(RD *)));
    BUSECOUNT = static_cast<uint8_t *>(CALLOC1(slots, 1));
    BSTAT = static_cast<uint8_t *>(CALLOC1(slots, 1));
    BNUM = static_cast<uint16_t *>(CALLOC1(slots, sizeof(uint16_t)));
    SWAPBUF = static_cast<uint8_t **>(CALLOC1(slots, sizeof(uint8_t *)));
    for (uint16_t first = 0; first < slots; first = static_cast<uint16_t>(first + kChunkSlots)) {
      const uint16_t m =
          slots - first < kChunkSlots ? static_cast<uint16_t>(slots - first) : kChunkSlots;
      void *chunk = nullptr;
      // A chunk that cannot be had leaves the engine without its buffer:
      // report it as out of memory rather than run with missing slots.
      int16_t status = OSSWAPALLOC(WholeGroups(m), kSlotSize, &chunk);
      if (status != 0 || !chunk) KLERROR(KLERR_NO_MEMORY);
      BASEBUF.push_back(static_cast<uint8_t *>(chunk));
      for (uint16_t j = 0; j < m; j++) SWAPBUF[first + j] = BASEBUF.back() + kSlotSize * j;
      spareSlots = static_cast<uint16_t>(WholeGroups(m) - m);
    }
  } catch (...) {
    SWAPFREE();
    throw;
  }
  SLOTX = STARTSLOT = 0;
  ClearHints();
}

void GrowSwapBuffer(uint32_t slots) {
  slots = WholeGroups(slots);
  if (slots <= NUMSLOTS) return;
  if (NUMSLOTS == 0 || slots > kMaxSwapSlots) KLERROR(KLERR_NO_MEMORY);
  const uint16_t old = NUMSLOTS;
  const uint16_t n = static_cast<uint16_t>(slots);
  if (!OSMEMREQ(static_cast<int32_t>(n - old) * 1036 + 2000)) KLERROR(KLERR_NO_MEMORY);
  // Everything new is had before anything changes: a failure leaves the
  // buffer as it was.
  uint8_t *bsize = nullptr, *busecount = nullptr, *bstat = nullptr;
  RD **brd = nullptr;
  uint16_t *bnum = nullptr;
  uint8_t **swapbuf = nullptr;
  std::vector<uint8_t *> pieces;
  ExFrame frame;
  try {
    if (slotStamp.size() < n) slotStamp.resize(n, blockChanges);
    pieces.reserve((n - old) / kChunkSlots + 2);
    BASEBUF.reserve(BASEBUF.size() + (n - old) / kChunkSlots + 2);
    bsize = static_cast<uint8_t *>(CALLOC1(n, 1));
    brd = static_cast<RD **>(CALLOC1(n, sizeof(RD *)));
    busecount = static_cast<uint8_t *>(CALLOC1(n, 1));
    bstat = static_cast<uint8_t *>(CALLOC1(n, 1));
    bnum = static_cast<uint16_t *>(CALLOC1(n, sizeof(uint16_t)));
    swapbuf = static_cast<uint8_t **>(CALLOC1(n, sizeof(uint8_t *)));
    uint16_t s = old;
    // The rest of the last group lies in the last piece already.
    for (; s < old + spareSlots && s < n; ++s)
      swapbuf[s] = SWAPBUF[old - 1] + kSlotSize * (s - old + 1);
    for (; s < n; s = static_cast<uint16_t>(s + kChunkSlots)) {
      const uint16_t m = n - s < kChunkSlots ? static_cast<uint16_t>(n - s) : kChunkSlots;
      void *chunk = nullptr;
      if (OSSWAPALLOC(m, kSlotSize, &chunk) != 0 || !chunk) KLERROR(KLERR_NO_MEMORY);
      pieces.push_back(static_cast<uint8_t *>(chunk));
      for (uint16_t j = 0; j < m; j++) swapbuf[s + j] = pieces.back() + kSlotSize * j;
    }
  } catch (...) {
    void *arrays[] = {bsize, brd, busecount, bstat, bnum, swapbuf};
    for (void *a : arrays) FREE1(a);
    for (uint8_t *p : pieces) OSSWAPFREE(p);
    try {
      throw;
    } catch (const std::bad_alloc &) {
      KLERROR(KLERR_NO_MEMORY);  // the bookkeeping's own memory
    }
  }
  std::memcpy(bsize, BSIZE, old);
  std::memset(bsize + old, 1, n - old);
  std::memcpy(brd, BRD, old * sizeof(RD *));
  std::memcpy(busecount, BUSECOUNT, old);
  std::memcpy(bstat, BSTAT, old);
  std::memcpy(bnum, BNUM, old * sizeof(uint16_t));
  std::memcpy(swapbuf, SWAPBUF, old * sizeof(uint8_t *));
  void **arrays[] = {reinterpret_cast<void **>(&BSIZE), reinterpret_cast<void **>(&BRD),
                     reinterpret_cast<void **>(&BUSECOUNT), reinterpret_cast<void **>(&BSTAT),
                     reinterpret_cast<void **>(&BNUM), reinterpret_cast<void **>(&SWAPBUF)};
  for (void **a : arrays) FREE1ANDNULL(a);
  BSIZE = bsize;
  BRD = brd;
  BUSECOUNT = busecount;
  BSTAT = bstat;
  BNUM = bnum;
  SWAPBUF = swapbuf;
  BASEBUF.insert(BASEBUF.end(), pieces.begin(), pieces.end());
  for (uint16_t s = old; s < n; ++s) StampSlot(s);
  spareSlots = 0;
  NUMSLOTS = n;
}

void SWAPFREE() {
  void **arrays[] = {reinterpret_cast<void **>(&BSIZE), reinterpret_cast<void **>(&BRD),
                     reinterpret_cast<void **>(&BUSECOUNT), reinterpret_cast<void **>(&BSTAT),
                     reinterpret_cast<void **>(&BNUM), reinterpret_cast<void **>(&SWAPBUF)};
  for (void **a : arrays)
    if (*a) FREE1ANDNULL(a);
  for (uint8_t *p : BASEBUF) OSSWAPFREE(p);
  BASEBUF.clear();
  spareSlots = 0;
  NUMSLOTS = 0;
  SLOTX = 0;
  StampAllSlots();
}

uint64_t BlockChangeCount() { return blockChanges; }

uint64_t SlotChangeStamp(int16_t slot) {
  const uint16_t s = static_cast<uint16_t>(slot);
  // No slot of that number: a value no slot's stamp ever takes.
  return s < slotStamp.size() ? slotStamp[s] : ~uint64_t{0};
}

// ---- Lookup and positioning ----------------------------------------------------------

int16_t SWAPPEDIN(const RD *rd, uint16_t block) {
  const unsigned h = HintOf(rd, block);
  if (hintRuns[h] == 0) return -1;
  int16_t &hint = hintSlot[h];
  if (hint >= 0 && hint < NUMSLOTS && BRD[hint] == rd && BNUM[hint] == block) return hint;
  for (uint16_t s = STARTSLOT; s < NUMSLOTS; s = static_cast<uint16_t>(s + BSIZE[s])) {
    if (BRD[s] == rd && BNUM[s] == block) {
      hint = static_cast<int16_t>(s);
      return static_cast<int16_t>(s);
    }
  }
  return -1;
}

void READBLOCK(int16_t slot) {
  StampSlot(static_cast<uint16_t>(slot));
  RD *rd = BRD[slot];
  const uint16_t b = BNUM[slot];
  const uint16_t size = static_cast<uint16_t>(BLOCKSIZE(rd));
  uint8_t *buf = SWAPBUF[slot];
  OPENFILE(rd);
  // Every descent passes the upper blocks of an index: the OS layer may keep
  // them (re-marked at each read, since the file may have been reopened).
  if (rd->fileType == kFilePrimaryIndex || rd->fileType == kFileSxPrimaryIndex)
    OSCACHEBLOCKS(rd->fileHandle);
  else
    OSCACHEFILE(rd->fileHandle);  // a chain that jumps about the file
  SEEKBLOCK(slot);
  uint16_t got = READ1(rd->fileHandle, buf, size);
  if (got < size) {
    // Only a block the file never received may come back short; a written
    // block that is missing means the file was cut off.
    if (b <= rd->lastWritten) RaiseCorrupt(rd);
    std::memset(buf + got, 0, size - got);
  }
  if (STUB_CHECKOBSOLETE(rd)) {
    SETEX(EX_CHANGED);
    CHECKEX();
  }
  if (rd->passCode != 0) STUB_RCRYPT(rd, buf, 0);
  if (!BlockHeaderOk(rd, buf)) RaiseCorrupt(rd);
}

void BSEEK1(RCB *c, uint16_t block) {
  if (c->blockBuf && BNUM[c->slot] == block && BRD[c->slot] == c->rd) return;
  RD *rd = c->rd;
  if (block == 0 || block > rd->fileBlocks) RaiseCorrupt(rd);
  int16_t s = SWAPPEDIN(rd, block);
  if (s >= 0) {
    Unpin(c);
    c->slot = s;
    c->blockBuf = SWAPBUF[s];
    BUSECOUNT[s]++;
    return;
  }
  uint16_t t = Claim(c, block);
  ExFrame frame;
  try {
    READBLOCK(static_cast<int16_t>(t));
  } catch (...) {
    // A block that could not be loaded leaves nothing behind in the buffer.
    ClearRun(t);
    c->blockBuf = nullptr;
    throw;
  }
}

void GETBLOCK(RCB *c, uint16_t block, int16_t atEnd) {
  BSEEK1(c, block);
  uint8_t *buf = c->blockBuf;
  c->firstTup = buf + kBlockHeaderSize;
  // lastTup of an empty block lies recSize below firstTup; compute it without
  // forming a pointer outside the slot memory.
  c->lastTup = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(c->firstTup) +
                                           static_cast<intptr_t>(BlockLastOffset(buf)));
  c->curTup = atEnd ? c->firstTup + (BlockLastOffset(buf) + c->recSize) : c->firstTup;
}

void GETBLK1(RCB *c, uint16_t block) { GETBLOCK(c, block, 0); }

uint16_t BLOCKNUM(const RCB *c) { return c->blockBuf ? BNUM[c->slot] : 0; }

void ALLONEW1(RCB *c, uint16_t block) {
  ++blockChanges;
  uint16_t s = Claim(c, block);
  StampSlot(s);
  BSTAT[s] = kSlotDirty | kSlotNew;
  c->rd->blocksDirty = 1;
}

// ---- Writing back -------------------------------------------------------------------------

int16_t SEEKBLOCK(int16_t slot) {
  RD *rd = BRD[slot];
  LSEEK1(rd->fileHandle, BlockPos(rd, BNUM[slot]), 0);
  return 1;
}

int16_t WRITEBLOCK(int16_t slot) {
  RD *rd = BRD[slot];
  const uint16_t size = static_cast<uint16_t>(BLOCKSIZE(rd));
  if (LSEEKNC(rd->fileHandle, BlockPos(rd, BNUM[slot]), 0) < 0) return 0;
  return WRITENC(rd->fileHandle, SWAPBUF[slot], size) == size ? 1 : 0;
}

void PUTBLOCK(int16_t slot) {
  RD *rd = BRD[slot];
  if (!rd || !(BSTAT[slot] & kSlotDirty) || rd->writeError != 0) return;
  if (rd->readOnly) {
    // Changes of a read-only file are refused before they begin; a block
    // marked changed all the same is never written.
    BSTAT[slot] = 0;
    return;
  }
  const uint16_t b = BNUM[slot];
  if (rd->lastWritten < b) {
    for (uint32_t i = rd->lastWritten + 1u; i < b; i++) {
      int16_t t = SWAPPEDIN(rd, static_cast<uint16_t>(i));
      if (t < 0) INTERNERR(kIntUnwrittenBlock);
      PUTBLOCK(t);
    }
    if (rd->writeError != 0) return;
  }
  OPENFILE(rd);
  // The block's old contents go to the unit's journal first; when they
  // cannot, the block is not written, as after a failed write.
  if (int16_t code = JournalBeforeWrite(rd, static_cast<uint32_t>(BlockPos(rd, b)),
                                        static_cast<uint32_t>(BLOCKSIZE(rd)))) {
    INT_ERROR_CODE = code;
    rd->writeError = static_cast<uint8_t>(code);
    JournalTaint(rd, code);
    return;
  }
  uint8_t *buf = SWAPBUF[slot];
  if (rd->passCode != 0) STUB_RCRYPT(rd, buf, 1);
  int16_t ok = WRITEBLOCK(slot);
  if (rd->passCode != 0) STUB_RCRYPT(rd, buf, 0);
  if (ok) {
    BSTAT[slot] = 0;
    if (b > rd->lastWritten) rd->lastWritten = b;
  } else {
    int16_t code = HW_ERROR_CODE != 0 ? HW_ERROR_CODE : 41;
    INT_ERROR_CODE = code;
    rd->writeError = static_cast<uint8_t>(code);
    JournalTaint(rd, code);
  }
}

// ---- Marks and pins ------------------------------------------------------------------------

void DIRTY(RCB *c) {
  StampSlot(static_cast<uint16_t>(c->slot));
  BSTAT[c->slot] |= kSlotDirty;
  c->rd->blocksDirty = 1;
}

void TrackPinnedRuns(bool on) {
  trackPins = on;
  pinHighWater = 0;
}

uint32_t PinnedRunsHighWater() { return pinHighWater; }

void RLOCK(RCB *c) { BUSECOUNT[c->slot]++; }
void RUNLOCK(RCB *c) {
  if (BUSECOUNT[c->slot] > 0) BUSECOUNT[c->slot]--;
}

void ReleaseCursorPin(const RCB *c) {
  if (c->blockBuf && BUSECOUNT && BUSECOUNT[c->slot] > 0) BUSECOUNT[c->slot]--;
}

BlockPin::BlockPin(RCB *c) : slot_(c->slot), rd_(c->rd), block_(BLOCKNUM(c)) { RLOCK(c); }

void BlockPin::release() {
  if (!held_) return;
  held_ = false;
  if (BRD && BRD[slot_] == rd_ && BNUM[slot_] == block_ && BUSECOUNT[slot_] > 0)
    BUSECOUNT[slot_]--;
}

void RFLUSH(RD *rd) {
  for (RCB *c = ISAMRCBCHAIN; c; c = c->nextRCB) {
    if (c->rd == rd) {
      c->flushed = 1;
      c->blockBuf = nullptr;
    }
  }
  for (uint16_t s = STARTSLOT; s < NUMSLOTS; s = static_cast<uint16_t>(s + BSIZE[s])) {
    if (BRD[s] == rd) {
      uint16_t len = BSIZE[s];
      ClearRun(s);
      // The cleared slots are free single slots now; step over the old run.
      s = static_cast<uint16_t>(s + len - 1);
    }
  }
}

// ---- Files ---------------------------------------------------------------------------------

void OPENFILE(RD *rd) {
  if (rd->fileHandle == 0) {
    // A file found read-only is opened again the way it was found.
    const int16_t mode = FileShareMode(rd->fileName.c_str());
    rd->fileHandle = rd->readOnly ? OPENTABLE1(rd->fileName.c_str(), mode)
                                  : OPEN1(rd->fileName.c_str(), mode);
  } else if (rd->fileHandle == -1) {
    const char *name = rd->fileName.c_str();
    const int16_t mode = FileShareMode(name);
    if (!rd->createNew) {
      if (int16_t code = JournalBeforeCreate(rd)) KLERROR(code);
    }
    int16_t h = 0;
    int16_t status = rd->createNew ? OSCREATENEW(name, &h, mode) : OSCREATE(name, &h, mode);
    // The name was taken after it was chosen: no temporary name is left to use.
    if (status == -1 && rd->createNew) KLERROR(KLERR_NO_TEMP_NAMES);
    if (status != 0) KLERROR(status < 0 ? int16_t{KLERR_HARDWARE} : status);
    rd->fileHandle = h;
    WRITERD(rd);
    // On a shared drive the new file is closed, so that it is opened again
    // in the sharing mode every program uses; the caller goes on with that
    // handle.
    if (mode == kShareDenyNone) {
      CLOSEFILE(rd);
      rd->fileHandle = OPEN1(rd->fileName.c_str(), kShareDenyNone);
    }
    // The new file stays this program's (or, shared, open) while its RD lives.
    if (rd->hold == 0) rd->hold = OSHOLDFILE(rd->fileHandle);
  }
}

void CLOSEFILE(RD *rd) {
  if (rd->fileHandle != 0 && rd->fileHandle != -1) {
    int16_t h = rd->fileHandle;
    rd->fileHandle = 0;
    CLOSE1(h);
  }
}

namespace {

void SaveFile(RD *rd, bool close) {
  if (rd->readOnly) {
    // Nothing of a file opened for reading only is written: not its blocks,
    // not its header, not a new change version.
    rd->blocksDirty = 0;
    rd->hdrDirty = 0;
  }
  if (rd->blocksDirty || rd->hdrDirty) {
    if (rd->blocksDirty && NUMSLOTS > 0) {
      uint16_t s = SLOTX;
      do {
        if (BRD[s] == rd) PUTBLOCK(static_cast<int16_t>(s));
        s = Next(s);
      } while (s != SLOTX);
      SETCVERSION(rd, static_cast<uint16_t>((rd->changeVersion + 1u) % 255u));
      // The sequence number comes from the file and is only compared for
      // equality: it wraps (a damaged or old header may hold the maximum).
      rd->seqNo = static_cast<int32_t>(static_cast<uint32_t>(rd->seqNo) + 1u);
    }
    rd->hdrDirty = 0;
    rd->blocksDirty = 0;
    if (rd->writeError == 0) {
      OPENFILE(rd);
      WRITERD(rd);
    }
  }
  if (close) CLOSEFILE(rd);
}

void SaveWithIndex(RD *rd, bool close) {
  SaveFile(rd, close);
  if (ISINDEXED(rd) && rd->indexRD) SaveFile(rd->indexRD, close);
}

// The unit's dirty blocks and headers are journalled first (one sync), then
// written in place; the commit deletes the journal once nothing of the unit
// is left unsaved.
void Save(RD *rd, bool close) {
  JournalBeforeSave(rd);
  const std::string unit = rd->fileName;  // rd may be gone when the save fails
  ExFrame frame;
  try {
    SaveWithIndex(rd, close);
    for (RD *r = ISAMRDCHAIN; r; r = r->nextRD)
      if (ISSXOF(r, rd)) SaveWithIndex(r, close);
  } catch (...) {
    // A save that stopped half-way (a file that could not be opened, a
    // header that failed) may have marked files saved that were not.
    // (Unless the failure stopped the engine, which let every unit go.)
    if (ISAM_STATE == 1) JournalTaintFile(unit, KL_ERROR_CODE);
    throw;
  }
  JournalCommit(rd);
}

}  // namespace

void RSAVE(RD *rd) { Save(rd, true); }
void RSAVENOCLOSE(RD *rd) { Save(rd, false); }

// ---- Block allocation -------------------------------------------------------------------------

uint16_t NEWBLOCK(RCB *c) {
  RD *rd = c->rd;
  rd->chainEdits++;
  uint16_t n;
  const bool fromFree = rd->freeBlock != 0;
  if (fromFree) {
    n = rd->freeBlock;
  } else {
    if (rd->fileBlocks == 0xFFFF) KLERROR(KLERR_TABLE_FULL);
    n = static_cast<uint16_t>(rd->fileBlocks + 1);
    rd->fileBlocks = n;
  }
  if (rd->usedBlocks != 0 && !c->blockBuf) INTERNERR(kIntNoCursor);
  uint16_t nextFree = 0;
  if (fromFree) {
    // The free block is checked before anything changes, so a damaged free
    // list is reported with the table as it was. A free list that points back
    // at the block just taken would hand it out twice; one that points past
    // the file's blocks is damaged.
    if (n > rd->fileBlocks) RaiseCorrupt(rd);
    const uint16_t held = c->blockBuf ? BLOCKNUM(c) : 0;
    BSEEK1(c, n);
    nextFree = BlockNext(c->blockBuf);
    if (nextFree == n || nextFree > rd->fileBlocks) RaiseCorrupt(rd);
    if (held != 0) BSEEK1(c, held);
  }
  uint16_t p = 0, q = 0;
  if (rd->usedBlocks == 0) {
    rd->usedBlocks = 1;
    rd->firstBlock = rd->lastBlock = n;
  } else {
    // The new block goes after the cursor's current block.
    rd->usedBlocks++;
    DIRTY(c);
    p = BLOCKNUM(c);
    q = BlockNext(c->blockBuf);
    SetBlockNext(c->blockBuf, n);
    if (q != 0) {
      BSEEK1(c, q);
      SetBlockPrev(c->blockBuf, n);
      DIRTY(c);
    } else {
      rd->lastBlock = n;
    }
  }
  if (fromFree) {
    BSEEK1(c, n);
    rd->freeBlock = nextFree;
    DIRTY(c);
  } else {
    ALLONEW1(c, n);
  }
  uint8_t *buf = c->blockBuf;
  SetBlockNext(buf, q);
  SetBlockPrev(buf, p);
  SetBlockLastOffset(buf, static_cast<int16_t>(-static_cast<int32_t>(c->recSize)));
  c->firstTup = c->curTup = buf + kBlockHeaderSize;
  c->lastTup = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(c->firstTup) -
                                           c->recSize);
  return n;
}

void DELBLOCK(RCB *c) {
  RD *rd = c->rd;
  uint8_t *buf = c->blockBuf;
  const uint16_t p = BlockPrev(buf), q = BlockNext(buf);
  if (p == 0 && q == 0) return;
  rd->chainEdits++;
  rd->usedBlocks--;
  const uint16_t n = BLOCKNUM(c);
  SetBlockNext(buf, rd->freeBlock);
  DIRTY(c);
  rd->freeBlock = n;
  if (q != 0) {
    GETBLOCK(c, q, 0);
    SetBlockPrev(c->blockBuf, p);
    DIRTY(c);
  } else {
    rd->lastBlock = p;
  }
  if (p != 0) {
    GETBLOCK(c, p, 1);
    SetBlockNext(c->blockBuf, q);
    DIRTY(c);
  } else {
    rd->firstBlock = q;
  }
}

// ---- Sequence numbers -------------------------------------------------------------------------

int32_t READSEQNO(RD *rd) {
  OPENFILE(rd);
  uint8_t b[4];
  LSEEK1(rd->fileHandle, kSeqNoOffset, 0);
  if (READ1(rd->fileHandle, b, 4) < 4) RaiseCorrupt(rd);
  return GetSeqNo(b);
}

void CHANGED(RD *rd) {
  if (!STUB_SHARINGRD(rd)) return;
  rd->seqNo = static_cast<int32_t>(static_cast<uint32_t>(rd->seqNo) + 1u);  // wraps, as above
  // A file whose write failed gets no more writes, not even this one; a
  // read-only file gets none at all.
  if (rd->writeError != 0 || rd->readOnly) return;
  OPENFILE(rd);
  uint8_t b[4];
  PutSeqNo(b, rd->seqNo);
  LSEEK1(rd->fileHandle, kSeqNoOffset, 0);
  if (WRITE1(rd->fileHandle, b, 4) < 4)
    KLERROR(HW_ERROR_CODE != 0 ? HW_ERROR_CODE : int16_t{KLERR_DISK_FULL});
}

}  // namespace kl
