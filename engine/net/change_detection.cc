// change_detection.cc - sequence numbers, flushes and image-area arithmetic.
//
// Invariants:
//  1. A table is flushed only with its lock file held (FORCELOCKOPEN first),
//     so nobody changes it between the test and the re-read.
//  2. Values read from another program's header or image area are checked
//     before use: a header that no longer fits its descriptor is damage, and
//     an area's window is only trusted within its 48 slots.
#include "engine/net/change_detection.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "engine/core/byte_order.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/net/area_ops.h"
#include "engine/net/image_areas.h"
#include "engine/net/lock_file.h"
#include "engine/net/registration.h"
#include "engine/storage/cursor.h"
#include "engine/storage/journal.h"
#include "engine/storage/names.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"

namespace kl {

namespace {

int32_t Shift(const uint8_t *area, int i) { return Get32(area + IMA_SHIFTS + 4 * i); }
bool Bit(const uint8_t *set, int i) { return (set[i / 8] >> (i % 8)) & 1; }
void SetBit(uint8_t *set, int i) { set[i / 8] = static_cast<uint8_t>(set[i / 8] | 1u << (i % 8)); }
// The sum is taken unsigned so that extreme values wrap instead of overflowing a signed integer.
// Window start 10, slot 5 and shift -1 give record 14.
int32_t Current(const uint8_t *area, int i) {
  return static_cast<int32_t>(static_cast<uint32_t>(Get32(area + IMA_WSTART)) +
                              static_cast<uint32_t>(i) + static_cast<uint32_t>(Shift(area, i)));
}

// Header fields at their offsets (the table file's layout).
constexpr uint16_t kNumRecs = 0x06, kUsedBlocks = 0x0A, kFileBlocks = 0x0C, kFirstBlock = 0x0E,
                   kLastBlock = 0x10, kIndexRoot = 0x1E, kIndexLevels = 0x20, kReserved2B = 0x2B,
                   kIndexVersion = 0x2C, kChangeVersion = 0x2D, kSxVersion = 0x2F,
                   kWriteProtected = 0x38, kLastWritten = 0x3A, kFreeBlock = 0x4D;

// The cached blocks go before the header is re-read, because REFRESHHEADER clears the dirty marks
// and takes over the new sequence number.
void FlushOne(RD *rd) {
  RFLUSH(rd);
  REFRESHHEADER(rd);
}

void FlushRelated(const char *name) {
  BEGLOCKSEQ("FlushRelated");
  struct End {
    ~End() {
      // Runs on leaving the scope; the test skips a sequence that has already been ended
      // elsewhere.
      if (ISLOCKSEQ() > 0) ENDLOCKSEQ("FlushRelated");
    }
  } end;
  FORCELOCKOPEN(name);
  for (RD *rd = ISAMRDCHAIN; rd != nullptr; rd = rd->nextRD) {
    char own[kMaxPathLen + 1];
    CHGEXTDB(own, rd->fileName.c_str());
    // Both names carry the same extension here, so files of one family match whatever their own
    // extension is.
    if (strcasecmp(own, name) != 0) continue;
    // The table's other handles: their areas hold other programs' changes.
    if (strcasecmp(rd->fileName.c_str(), name) == 0) AREAMARKOTHERS(rd, nullptr, false);
    FlushOne(rd);
    if (rd->indexRD != nullptr) FlushOne(rd->indexRD);
  }
}

}  // namespace

int16_t WASCHANGED(const char *name, RD *rd) {
  if (rd == nullptr || rd->fileHandle == -1 || !OTHERSCANWRITE(name)) return 0;
  // Any difference counts, not just a larger number, so a counter that wrapped is still noticed.
  return READSEQNO(rd) != rd->seqNo ? 1 : 0;
}

int16_t CHECKOBSOLETE(RD *rd) {
  if (NETTYPE == 0 || rd == nullptr) return 0;
  char name[kMaxPathLen + 1];
  CHGEXTDB(name, rd->fileName.c_str());
  if (!WASCHANGED(name, rd)) return 0;
  // A program that died during a change leaves its journal: with the
  // table's lock file held, no other program is writing, so it is played
  // back here before anything of the table is read again.
  char lck[kMaxPathLen + 1];
  LCKFILENAME(lck, name);
  if (ISLOCKSEQ() > 0 && LCKISOPEN() && LCKISPATH(lck)) {
    if (int16_t code = JournalRecover(name)) KLERROR(code);
  }
  FlushRelated(name);
  return 1;
}

void REFRESHHEADER(RD *rd) {
  OPENFILE(rd);
  std::vector<uint8_t> h(rd->hdrSize);
  LSEEK1(rd->fileHandle, 0, 0);
  if (rd->hdrSize < kFreeBlock + 2 || READ1(rd->fileHandle, h.data(), rd->hdrSize) < rd->hdrSize)
    KLERROR(KLERR_TABLE_CORRUPT);
  const uint8_t *p = h.data();
  const uint16_t fileBlocks = Get16(p + kFileBlocks);
  const int32_t numRecs = Get32(p + kNumRecs);
  // Invariant 2: what another program wrote must still describe this file.
  const bool fits = Get16(p + 0) == rd->recSize && Get16(p + 2) == rd->hdrSize && numRecs >= 0 &&
                    Get16(p + kUsedBlocks) <= fileBlocks && Get16(p + kFirstBlock) <= fileBlocks &&
                    Get16(p + kLastBlock) <= fileBlocks && Get16(p + kFreeBlock) <= fileBlocks &&
                    Get16(p + kIndexRoot) <= fileBlocks;
  if (!fits) KLERROR(KLERR_TABLE_CORRUPT);
  rd->numRecs = numRecs;
  rd->chainEdits++;  // another program may have relinked the blocks
  rd->usedBlocks = Get16(p + kUsedBlocks);
  rd->fileBlocks = fileBlocks;
  rd->firstBlock = Get16(p + kFirstBlock);
  rd->lastBlock = Get16(p + kLastBlock);
  rd->lastWritten = Get16(p + kLastWritten);
  rd->writeProtected = p[kWriteProtected];
  rd->indexVersion = p[kIndexVersion];
  rd->changeVersion = p[kChangeVersion];
  rd->sxVersion = p[kSxVersion];
  rd->reserved2B = p[kReserved2B];
  rd->indexRoot = Get16(p + kIndexRoot);
  rd->indexLevels = p[kIndexLevels];
  rd->seqNo = GetSeqNo(p + kSeqNoOffset);
  rd->freeBlock = Get16(p + kFreeBlock);
  rd->hdrDirty = 0;
  rd->blocksDirty = 0;
}

// Slots are walked from the last down, as their current numbers never decrease with i. With window
// start 10, no shifts and a deletion at 12, slots 47 to 3 move down by one and slot 2 is marked
// deleted. An insertion leaves record r itself in place and moves only those behind it.
void ADJUSTAREA(uint8_t *area, bool keyed, int16_t d, uint16_t blockA, uint16_t blockB, int32_t r,
                int32_t recNo, uint16_t block, uint16_t offset) {
  int i = IMAREA_WINDOW - 1;
  for (; i >= 0 && Current(area, i) > r; --i) Put32(area + IMA_SHIFTS + 4 * i, Shift(area, i) + d);
  if (d == 0 || d == -1) {
    uint8_t *set = area + (d == 0 ? IMA_MODIFIED : IMA_DELETED);
    // Several slots can share one number: after the deletion of 12, the slot of old record 13 also
    // stands at 12, beside the deleted one. All of them are marked, and AREASYNC still reports the
    // deleted one as deleted because it tests that set first.
    for (; i >= 0 && Current(area, i) == r; --i) SetBit(set, i);
  }
  if (!keyed) {
    const int32_t own = Get32(area + IMA_RECNO);
    if (own > r) Put32(area + IMA_RECNO, own + d);
    const uint16_t b = Get16(area + IMA_BLOCK);
    // Zero means no block on either side, so it must not count as a match.
    if (b != 0 && (b == blockA || b == blockB)) {
      Put32(area + IMA_RECNO, recNo);
      Put16(area + IMA_BLOCK, block);
      Put16(area + IMA_OFFSET, offset);
    }
  }
  const int32_t x = Get32(area + IMA_TRACKED);
  if (x != 0) {
    if (x == r) {
      if (d == 0) area[IMA_TRACKED + 4] = 1;
      if (d == -1) area[IMA_TRACKED + 5] = 1;
    } else if (x > r && !(area[IMA_TRACKED + 5] != 0 && x == r + 1)) {
      Put32(area + IMA_TRACKED, x + d);
    }
  }
}

// r is the number from when the area was centred, not today's. With window start 10, r = 12 is
// slot 2, and a shift of -1 makes the target 11. The target is set for a deleted record too, but
// left untouched when the result is -1.
int16_t AREASYNC(const uint8_t *area, int32_t r, int32_t *target) {
  const int16_t i = static_cast<int16_t>(static_cast<uint16_t>(r - Get32(area + IMA_WSTART)));
  if (i < 0 || i >= IMAREA_WINDOW) return -1;
  *target = r + Shift(area, i);
  if (Bit(area + IMA_DELETED, i)) return 3;
  if (Bit(area + IMA_MODIFIED, i)) return 2;
  for (int j = 0; j < IMAREA_WINDOW; ++j)
    if (Shift(area, j) != 0) return 1;
  // Twelve bytes span the modified and deleted sets, which lie next to each other, so a mark on
  // any other slot also gives 1.
  for (int j = 0; j < 12; ++j)
    if (area[IMA_MODIFIED + j] != 0) return 1;
  return 0;
}

int16_t _ADJIMAREAS(int16_t own, RCB *c, int16_t d, uint16_t blockA, uint16_t blockB, int32_t r) {
  if (c == nullptr || c->rd == nullptr) return 0;
  char name[kMaxPathLen + 1];
  CHGEXTDB(name, c->rd->fileName.c_str());
  const bool keyed = ISINDEXED(c->rd) != 0;
  uint8_t self[IMAREA_SIZE];
  // Only block and offset are used from this scratch area; for a keyed table both are zero.
  CENTREAREA(self, c);  // the cursor's position, as an area holds it
  const int32_t recNo = c->recNo;
  const uint16_t block = Get16(self + IMA_BLOCK), offset = Get16(self + IMA_OFFSET);
  uint8_t area[IMAREA_SIZE];
  for (int16_t n = 0;; ++n) {
    const uint16_t number = RDNTHIMAREA(name, n, area);
    // Zero ends the list, since no area is ever given that number.
    if (number == 0) break;
    // Area numbers use all 16 bits while own is signed, so both are compared as signed: 40000
    // matches -25536.
    if (static_cast<int16_t>(number) == own && own != 0) {
      if (keyed) continue;
      Put32(area + IMA_RECNO, recNo);
      Put16(area + IMA_BLOCK, block);
      Put16(area + IMA_OFFSET, offset);
    } else {
      ADJUSTAREA(area, keyed, d, blockA, blockB, r, recNo, block, offset);
    }
    // The area is written back by its position n, so no area may be added or removed between the
    // read and this write.
    const int16_t code = WRNTHIMAREA(name, n, area);
    if (code != 0) KLERROR(code);
  }
  // This program's other handles on the table took the change in their
  // areas like any other program's: they follow it from there.
  AREAMARKOTHERS(c->rd, c, true);
  // A change in place moves no record numbers, so locks stay. After a deletion at 12, a lock on 15
  // becomes one on 14.
  return d != 0 ? SKEWRECLOCK(name, r, d) : 0;
}

}  // namespace kl
