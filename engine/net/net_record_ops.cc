// net_record_ops.cc - insert, delete and change of a record of a table that
// other programs may share.
//
// Invariants:
//  1. Every check and the change it guards run in one lock sequence with the
//     table's lock file held: no other program can lock the record, change
//     the table or move image areas in between. The sequence ends only after
//     the save, so a change another program sees is a saved one.
//  2. Nothing is written before the change is announced (CHANGED, the
//     sequence number on disk + 1). Up to then a failure, also a lock file
//     that cannot be opened, is a refusal: the code is set, the call returns
//     0 and the engine goes on. After it, failures are raised as the
//     single-user operations raise them (the write API stops the engine, so
//     no half-made change is written).
//  3. A refused change leaves the session's locks as they were: a change of
//     key that would violate another record's key is refused before the
//     record's own lock is let go for the move.
#include "engine/net/net_record_ops.h"

#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/index/record_ops.h"
#include "engine/index/search.h"
#include "engine/index/secondary_index.h"
#include "engine/net/area_ops.h"
#include "engine/net/change_sequence.h"
#include "engine/net/change_detection.h"
#include "engine/net/image_areas.h"
#include "engine/net/lock_file.h"
#include "engine/net/lock_lists.h"
#include "engine/net/registration.h"
#include "engine/storage/compare.h"
#include "engine/storage/cursor.h"
#include "engine/storage/names.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"

namespace kl {

void (*NETCHANGEPHASE)(int16_t writing) = nullptr;

bool FamilyOutOfStep(const RD *rd) {
  for (const RD *r = ISAMRDCHAIN; r != nullptr; r = r->nextRD)
    if (r->fileType == kFileSxIncremental && r->hdrDirty == 0 && ISSXOF(r, rd) &&
        r->sxVersion != XIVERSION(rd->changeVersion))
      return true;
  return false;
}

namespace {

struct Handle {
  NetHandleView v;
  char name[kMaxPathLen + 1] = {};
  bool area = false;  // the handle has an image area: the table is shared
};

bool Current(Handle *h) {
  if (NETHANDLEVIEW == nullptr || !NETHANDLEVIEW(&h->v)) return false;
  if (h->v.rd == nullptr || h->v.rcb == nullptr || h->v.areaNo == nullptr ||
      h->v.windowStart == nullptr)
    return false;
  h->area = *h->v.areaNo != 0;
  CHGEXTDB(h->name, h->v.rd->fileName.c_str());
  return true;
}

bool Keyed(const RCB *c) { return ISINDEXED(c->rd) && c->indexRCB != nullptr; }


// Bring into step: with the lock file held, the obsolescence check and, when
// it flushed the cursor, the synchronisation from the handle's image area.
// 0 nothing changed, 1 records moved, 2 the record changed, 3 it was deleted.
// A keyed cursor that was moved is found again by its saved key, which
// also keeps a view's index cursor with it.
int16_t BringIntoStep(const Handle &h) {
  if (!h.area) return 0;
  FORCELOCKOPEN(h.name);
  if (FamilyOutOfStep(h.v.rd)) h.v.rd->seqNo ^= 1;  // forces the flush below
  CHECKOBSOLETE(h.v.rd);
  // Every incremental index of the table on the chain, judged on headers
  // read under the lock file: the open of the handle looked for them after it
  // let the lock file go, and an index another program had just saved then
  // looked a version ahead and stayed off the chain, so changes made here
  // would leave it behind.
  if (Keyed(h.v.rcb)) ROPENSX(h.v.rcb);
  const int16_t s = h.v.rcb->flushed ? SYNCTBL(h.v, h.v.rcb->recNo) : 0;
  if (s != 0 && s != 3 && Keyed(h.v.rcb) && h.v.rd->numRecs > 0 && h.v.cursorRestore != nullptr)
    h.v.cursorRestore();
  return s;
}

// Record still there. An empty table nobody changed keeps its own code
// (105, from the single-user operation). A cursor left in the gap of a
// deletion already reported stands before a record the program has not
// read: it is not the current record.
bool StillThere(const Handle &h, int16_t s) {
  if (s == 3 || (s != 0 && h.v.rd->numRecs == 0) || (h.area && CursorInGap()))
    return SETKLERROR(KLERR_RECORD_DELETED);
  return true;
}

// This session's lock handle on the cursor's record, or 0.
int16_t OwnLock(const Handle &h) {
  if (h.area) return GETLCKHNDL(ISOURRECLOCK(h.name, h.v.rcb->recNo));
  return SIMLCKTBLOURLCK(h.v.rcb->recNo);
}

// Locked by anyone (this session included), or writing forbidden by another
// session's registration; REGFINDCODE then says which.
bool LockedByAnyone(const Handle &h) { return h.area && ISREGRECLOCK(h.name, h.v.rcb->recNo) != 0; }

bool Refuse() { return SETKLERROR(REGFINDCODE != 0 ? REGFINDCODE : int16_t{KLERR_RECORD_LOCKED}); }

// Announce the change (invariant 2); from here on files may be written.
void Announce(const Handle &h, bool *writing) {
  if (h.area) FORCELOCKOPEN(h.name);
  *writing = true;
  if (NETCHANGEPHASE != nullptr) NETCHANGEPHASE(1);
  CHANGED(h.v.rd);
}


// The record at the cursor of c, or null.
const uint8_t *StoredAt(RCB *c) {
  EnsureBlock(c);
  const uint8_t *t = PTNEXT(c);
  if (t != nullptr) PTPREV(c);
  return t;
}

// A change of key onto a key another record has (code 97 set; the cursor is
// then on that record, and the write API puts it back).
bool KeyTaken(RCB *c) {
  if (!Keyed(c) || c->keySize == 0 || _RECPTR == nullptr) return false;
  const uint8_t *stored = StoredAt(c);
  if (stored == nullptr || TCOMP(_RECPTR, stored, c->keySize) == 0) return false;
  return KEYVIOL() != 0;
}

}  // namespace

int16_t NETDELREC() {
  Handle h;
  if (!Current(&h)) return DELREC();
  return InChangeSequence("NetDelRec", [&](bool *writing) -> int16_t {
    const int16_t s = BringIntoStep(h);
    if (!StillThere(h, s)) return 0;
    const int16_t b = OwnLock(h);
    if (b == 0 && LockedByAnyone(h)) return Refuse();
    if (b != 0) DELLCK(b);
    Announce(h, writing);
    const int16_t result = DELREC();
    if (result && h.area) CHECKLEAVINGAREA(h.v);
    return result;
  });
}

int16_t NETPOSTMOD() {
  Handle h;
  if (!Current(&h)) return POSTMOD();
  return InChangeSequence("PostMod", [&](bool *writing) -> int16_t {
    const int16_t s = BringIntoStep(h);
    if (!StillThere(h, s)) return 0;
    const int16_t b = OwnLock(h);
    if (b == 0 && LockedByAnyone(h)) return Refuse();
    // Invariant 3: refused before the own lock is let go.
    if (KeyTaken(h.v.rcb)) return 0;
    const bool released = b != 0 && DELLCK(b) != 0;
    Announce(h, writing);
    const int16_t result = POSTMOD();
    // The lock follows the record to its new place, under the same handle.
    if (released) FORCEADDLCK(b);
    if (h.area) CHECKLEAVINGAREA(h.v);
    return result;
  });
}

int16_t NETINSREC() {
  Handle h;
  if (!Current(&h)) return INSREC();
  return InChangeSequence("InsRec", [&](bool *writing) -> int16_t {
    // In step first; where the cursor was matters only to an unkeyed table.
    BringIntoStep(h);
    RCB *c = h.v.rcb;
    if (Keyed(c) && KEYVIOL()) return 0;
    // May this session lock at all (no other session forbids writing)?
    if (h.area && !REGRECLOCK(h.name, 0)) return Refuse();
    Announce(h, writing);
    if (Keyed(c)) {
      XINSERTRECORD(_RECPTR, 1);
    } else {
      if (_APPENDP) DTOLAST(c);
      HINSERTRECORD(_RECPTR);
      if (CHANGETARGET.cursorSave != nullptr) CHANGETARGET.cursorSave();
    }
    RSAVEAREA();
    if (h.area) CHECKLEAVINGAREA(h.v);
    return 1;
  });
}

}  // namespace kl
