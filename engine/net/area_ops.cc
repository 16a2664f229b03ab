// area_ops.cc - the area bracket and the synchronisation of a shared
// table's handle.
//
// Invariants:
//  1. A table is flushed (CHECKOBSOLETE) only at safe points: at registration,
//     inside the area bracket (whose frame catches the retry signal a flush
//     raises from inside a block read and repeats the operation on fresh
//     data), and in the synchronisation steps. A block read outside the
//     bracket never flushes, so no caller is left holding a flushed cursor
//     it does not expect, and no call reports success having done nothing.
//  2. A "deleted" answer of the synchronisation is kept on the handle until
//     the next record read reports it (50), also when the bracket repeated
//     the operation in between; only an operation that moves the cursor on
//     drops it. A repeat starts from the place the operation found (record
//     number and saved key), never from where the cut-short attempt left it.
//     An operation that ran whole and met the change only at the window
//     check is not repeated but brought in step from where it ended.
//  3. Positions taken from an image area are only record numbers, clamped to
//     the table; a record outside the area's window re-centres the window
//     instead of stopping the engine.
//  4. A cursor the synchronisation put where a deleted record was stands in
//     a gap: the record it stands before is the deleted one's successor,
//     which took its number, and is not yet the handle's current record. The
//     gap lasts, also past the read that reports the deletion, until an
//     operation succeeds or moves the cursor, or the handle changes the
//     table itself; a move forward from the gap takes that record without
//     stepping past it (CursorInGap).
//  5. A cursor of another handle of this program on a table whose image
//     areas moved (this program's change through one handle, or a flush for
//     another program's) is synchronised from its area before its next use,
//     from the record number it stood on then: the number its area knows.
//     Its number is kept here, as a key search in between (a record number
//     asked, the current record found again before a change) moves the
//     cursor onto the new numbering, and the area's shifts applied to that
//     would move it twice (AREAMARKOTHERS).
#include "engine/net/area_ops.h"

#include <strings.h>

#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "engine/core/byte_order.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/index/primary_index.h"
#include "engine/net/change_detection.h"
#include "engine/net/image_areas.h"
#include "engine/net/lock_file.h"
#include "engine/net/lock_lists.h"
#include "engine/net/registration.h"
#include "engine/storage/cursor.h"
#include "engine/storage/names.h"
#include "engine/storage/table_file.h"

namespace kl {

NetHandleViewFn NETHANDLEVIEW = nullptr;

namespace {

constexpr int kRetries = 16;  // repeats of one operation on a table that keeps changing
int areaDepth = 0;            // nesting of the area bracket
std::unordered_set<const RCB *> deletedUnderCursor;  // invariant 2
std::unordered_set<const RCB *> gapUnderCursor;      // invariant 4
std::unordered_map<const RCB *, int32_t> syncFrom;  // invariant 5

// The cursor went on from where the synchronisation put it.
void LeaveGap(const RCB *c) {
  deletedUnderCursor.erase(c);
  gapUnderCursor.erase(c);
}

bool View(NetHandleView *v) {
  return NETHANDLEVIEW != nullptr && NETHANDLEVIEW(v) && v->rd != nullptr && v->rcb != nullptr &&
         v->areaNo != nullptr && v->windowStart != nullptr;
}
bool HasArea(const NetHandleView &v) { return *v.areaNo != 0; }

void TableName(char *out, const RD *rd) { CHGEXTDB(out, rd->fileName.c_str()); }

bool LeftWindow(const NetHandleView &v) {
  if (!HasArea(v)) return false;
  const int32_t r = v.rcb->recNo;
  return r < *v.windowStart || r >= *v.windowStart + IMAREA_WINDOW;
}

void Recentre(const NetHandleView &v) {
  char name[kMaxPathLen + 1];
  TableName(name, v.rd);
  uint8_t area[IMAREA_SIZE];
  if (int16_t c = RDIMAREA(name, static_cast<uint16_t>(*v.areaNo), area)) KLERROR(c);
  CENTREAREA(area, v.rcb);
  if (int16_t c = WRIMAREA(name, static_cast<uint16_t>(*v.areaNo), area)) KLERROR(c);
  *v.windowStart = Get32(area + IMA_WSTART);
}

// Ends the sequences opened since depth `to`, keeping the first error.
void EndSequencesTo(int16_t to) {
  while (ISLOCKSEQ() > to) {
    const int16_t code = KL_ERROR_CODE;
    if (!WithFrame([] { ENDLOCKSEQ("AreaOp"); })) RESETEX(EX_ERROR);
    if (code != 0) KL_ERROR_CODE = code;
  }
}

// Brings the handle in step: the obsolescence check with the lock file held,
// then, if that flushed the cursor, the synchronisation. 0 when nothing had
// to be done.
int16_t BringIntoStep(const NetHandleView &v) {
  if (!HasArea(v)) return 0;
  char name[kMaxPathLen + 1];
  TableName(name, v.rd);
  FORCELOCKOPEN(name);
  CHECKOBSOLETE(v.rd);
  return v.rcb->flushed ? SYNCTBL(v, v.rcb->recNo) : 0;
}

// The operation ran whole on the old blocks and left the window, where the
// check found another program's change. It is brought in step from where it
// ended instead of being repeated: a repeat from a record the change deleted
// would start on the record that took its place and step past it. The place
// it started from is synchronised through the area; a keyed cursor then
// finds the record it ended on by its saved key (the next one when that
// record is gone), an unkeyed one keeps its distance from the start.
void BringMoveIntoStep(const NetHandleView &v, int32_t from, bool keyed) {
  const int32_t landed = v.rcb->recNo;
  syncFrom.erase(v.rcb);  // the flush just now found the cursor where it landed
  const int16_t s = SYNCTBL(v, from);
  LeaveGap(v.rcb);  // the operation went on from that record
  if (keyed && v.rd->numRecs > 0 && v.cursorRestore != nullptr) {
    v.cursorRestore();
  } else {
    const int32_t shift = from >= 1 ? v.rcb->recNo - from : 0;
    int32_t to = landed + shift - (s == 3 && landed > from ? 1 : 0);
    if (to < 1) to = 1;
    if (to > v.rd->numRecs + 1) to = v.rd->numRecs + 1;
    HXDPT(v.rcb, to);
    if (v.cursorSave != nullptr) v.cursorSave();
  }
  CHECKLEAVINGAREA(v);
}

}  // namespace

void AREAFORGETCURSOR(const RCB *c) {
  LeaveGap(c);
  syncFrom.erase(c);
}

void AREAMARKOTHERS(const RD *rd, const RCB *except, bool exceptCurrent) {
  NetHandleView v;
  const RCB *current = exceptCurrent && View(&v) ? v.rcb : nullptr;
  for (RCB *c = ISAMRCBCHAIN; c != nullptr; c = c->nextRCB) {
    if (c->rd != rd || c == except || c == current) continue;
    syncFrom.emplace(c, c->recNo);  // the first mark since the last synchronisation counts
    c->flushed = 1;
  }
}

bool CursorInGap() {
  if (gapUnderCursor.empty()) return false;
  NetHandleView v;
  // Only a handle with an image area: its open forgot whatever an earlier
  // cursor at the same address left here (a session without a network opens
  // handles without asking this layer).
  return View(&v) && HasArea(v) && gapUnderCursor.count(v.rcb) > 0;
}

int16_t CHECKOBSOLETEOP(RD *rd) { return areaDepth > 0 ? CHECKOBSOLETE(rd) : 0; }

int16_t SYNCTBL(const NetHandleView &v, int32_t r) {
  if (auto it = syncFrom.find(v.rcb); it != syncFrom.end()) {
    r = it->second;  // invariant 5
    syncFrom.erase(it);
  }
  char name[kMaxPathLen + 1];
  TableName(name, v.rd);
  BEGLOCKSEQ("synctbl");
  int16_t answer = 0;
  const bool done = WithFrame([&] {
    FORCELOCKOPEN(name);
    CHECKOBSOLETE(v.rd);
    syncFrom.erase(v.rcb);  // a flush just now found the cursor where this synchronisation starts
    v.rcb->flushed = 0;
    uint8_t area[IMAREA_SIZE];
    if (int16_t c = RDIMAREA(name, static_cast<uint16_t>(*v.areaNo), area)) KLERROR(c);
    int32_t target = r;
    answer = AREASYNC(area, r, &target);
    if (answer < 0) {
      // Invariant 3: a record outside the window is kept by number.
      answer = 1;
      target = r;
    }
    const int32_t last = v.rd->numRecs + 1;
    if (target < 1) target = 1;
    if (target > last) target = last;
    HXDPT(v.rcb, target);
    CENTREAREA(area, v.rcb);
    if (int16_t c = WRIMAREA(name, static_cast<uint16_t>(*v.areaNo), area)) KLERROR(c);
    *v.windowStart = Get32(area + IMA_WSTART);
  });
  const int16_t code = ENDLOCKSEQ("synctbl");
  if (!done) CHECKEX();
  if (code != 0) KLERROR(code);
  if (answer == 3) {
    deletedUnderCursor.insert(v.rcb);
    gapUnderCursor.insert(v.rcb);
  }
  return answer;
}

void CHECKLEAVINGAREA(const NetHandleView &v) {
  if (LeftWindow(v)) Recentre(v);
}

int16_t AREAOP(AreaOpFn op, void *ctx) {
  // No handle of this program has an image area: the plain bracket, as for
  // any handle without one below.
  if (!AnyImageAreaMade()) return SAREAOP(op, ctx);
  NetHandleView v;
  if (!View(&v) || !HasArea(v)) return SAREAOP(op, ctx);
  char name[kMaxPathLen + 1];
  TableName(name, v.rd);
  ++areaDepth;
  struct Depth {
    ~Depth() { --areaDepth; }
  } depth;
  const int16_t base = ISLOCKSEQ();
  // The handle's place as the operation found it: the record number and the
  // key its work cursor keeps. An attempt cut short by a change may have
  // moved both (the window check comes after a whole move on the old
  // blocks): the repeat starts again from this place, in step with the
  // changed table, not from wherever the attempt left the cursor.
  int32_t from = -1;
  RCB *work = v.sxField != 0 && v.sxRcb != nullptr ? v.sxRcb : v.rcb;
  uint8_t key[4096];  // a key is part of a record, which fits in a block of 4 KB at most
  const bool keyKept = work->savedKey != nullptr && work->keySize <= sizeof key;
  if (keyKept) std::memcpy(key, work->savedKey, work->keySize);
  for (int attempt = 0;; ++attempt) {
    int16_t result = 0;
    ExFrame frame;
    MARKM();
    try {
      BEGLOCKSEQ("AreaOp");
      if (attempt > 0 && keyKept && work->savedKey != nullptr)
        std::memcpy(work->savedKey, key, work->keySize);
      // A repeat starts from the place the first attempt found, not from
      // where the flush that cut it short found the cursor.
      if (attempt > 0) syncFrom.erase(v.rcb);
      if (v.rcb->flushed) SYNCTBL(v, from >= 0 ? from : v.rcb->recNo);
      from = v.rcb->recNo;
      result = op(ctx);
      if (LeftWindow(v)) {
        BEGLOCKSEQ("checkArea");
        FORCELOCKOPEN(name);
        if (CHECKOBSOLETE(v.rd))
          BringMoveIntoStep(v, from, keyKept);
        else
          Recentre(v);
        if (int16_t c = ENDLOCKSEQ("checkArea")) KLERROR(c);
      }
      if (int16_t c = ENDLOCKSEQ("AreaOp")) KLERROR(c);
      // A record read inside op has reported a deletion found on the way; an
      // operation that succeeded or moved the cursor went on from the deleted
      // record. One that failed where it stood (a record number past the new
      // end, the start or end of the table, a read that gave 50) leaves it for
      // the next read, and the cursor in its gap.
      if (result != 0 || v.rcb->recNo != from) LeaveGap(v.rcb);
      POPM();
      frame.pop();
      return result;
    } catch (const EngineRaise &) {
      POPM();
      const bool changed = (EXVECTOR & (1u << EX_CHANGED)) != 0 && ISAM_STATE == 1;
      frame.popAndReset();
      RESETEX(EX_CHANGED);
      RESETEX(EX_ERROR);
      if (ISAM_STATE != 1) {
        LCKABANDON();
        return 0;
      }
      EndSequencesTo(base);
      if (changed && attempt + 1 < kRetries) {
        KL_ERROR_CODE = 0;
        continue;  // the table changed under the operation: again, on fresh data
      }
      if (changed && KL_ERROR_CODE == 0) KL_ERROR_CODE = KLERR_NO_DIR_ACCESS;
      // The window follows the cursor also after an error.
      const int16_t code = KL_ERROR_CODE;
      if (!WithFrame([&] { CHECKLEAVINGAREA(v); })) RESETEX(EX_ERROR);
      EndSequencesTo(base);
      KL_ERROR_CODE = code;
      return 0;
    }
  }
}

int16_t NETSYNCREC() {
  NetHandleView v;
  if (!View(&v)) return 1;
  char name[kMaxPathLen + 1];
  TableName(name, v.rd);
  const bool pending = deletedUnderCursor.erase(v.rcb) > 0;
  if (!pending && !WASCHANGED(name, v.rd)) return 1;  // one 4-byte read, no lock file
  BEGLOCKSEQ("SyncRec");
  int16_t result = 1;
  const bool done = WithFrame([&] {
    const int16_t s = BringIntoStep(v);
    deletedUnderCursor.erase(v.rcb);  // reported here
    if (pending || s == 3 || v.rd->numRecs == 0) {
      SETKLERROR(KLERR_RECORD_DELETED);
      result = 0;
      if (v.sxField != 0 && v.sxRcb != nullptr) DTOFIRST(v.sxRcb);
    } else if (v.sxField != 0 && v.sxRcb != nullptr && v.sxRcb->flushed &&
               v.cursorSave != nullptr) {
      // A view: the flush dropped its index cursor's block too, and the place
      // it kept there (an offset) may now hold another entry. The table
      // cursor was brought to the record; the index cursor follows it.
      v.cursorSave();
      if (v.sxRcb->blockBuf != nullptr) v.sxRcb->flushed = 0;
    }
    CHECKLEAVINGAREA(v);
  });
  const int16_t code = ENDLOCKSEQ("SyncRec");
  if (!done) CHECKEX();
  if (code != 0) KLERROR(code);
  return result;
}

int16_t ADJIMAREAS(int16_t d, uint16_t blockA, uint16_t blockB, int32_t r) {
  NetHandleView v;
  // A handle without an image area keeps its locks in the table lock list.
  if (!View(&v)) return 0;
  if (!HasArea(v)) {
    SIMLCKTBLRECADJ(r, d > 0);
    return 0;
  }
  LeaveGap(v.rcb);  // the handle's own change puts its cursor where it made it
  return _ADJIMAREAS(*v.areaNo, v.rcb, d, blockA, blockB, r);
}

int16_t LOCKCURRENT() {
  NetHandleView v;
  if (!View(&v) || !HasArea(v)) return 1;
  char name[kMaxPathLen + 1];
  TableName(name, v.rd);
  if (REGRECLOCK(name, v.rcb->recNo)) return 1;
  SETKLERROR(REGFINDCODE);
  return 0;
}

}  // namespace kl
