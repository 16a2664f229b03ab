// record_ops.cc - record insertion, deletion and change on the current table
// handle, and bulk appends.
//
// A keyed table changes through its primary index (XINS, XDELETE), which
// keeps the records in key order and the incremental secondary indexes in
// step. An unkeyed table changes in place in its chain of data blocks: an
// insertion into a full block moves the block's last record on to the next
// block (or to a new block linked after it), and a block emptied by a
// deletion is freed, except the table's only block.
//
// After every insertion or deletion the move is reported: to the image areas
// of other programs (STUB_ADJIMAREAS), and to the other cursors of this
// program on the same table (MarkCursorsMoved), which drop their blocks; on a
// private table, where no image area moves them, their record numbers are
// shifted too. A shared table's record numbers are left to its image areas,
// so nothing is shifted twice.
//
// The table cursor of the handle always ends on the handle's current record:
// the new record after an insertion, the record that followed the deleted one
// after a deletion (the new last record when the last one went), the changed
// record after a change.
#include "engine/index/record_ops.h"

#include <cstring>

#include "engine/core/dispatch.h"
#include "engine/core/error_codes.h"
#include "engine/core/errors.h"
#include "engine/index/primary_index.h"
#include "engine/index/search.h"
#include "engine/index/secondary_index.h"
#include "engine/storage/compare.h"
#include "engine/storage/cursor.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"

namespace kl {

ChangeTarget CHANGETARGET;
const uint8_t *_RECPTR = nullptr;
int16_t _APPENDP = 0;
int16_t _KEYCHANGED = 0;
RCB *SR = nullptr;
RCB *DR = nullptr;
uint8_t *CTUPLE = nullptr;
int32_t APPENDSKIPPED = 0;

namespace {

// XAPPEND's new-flag and key-violation descriptor. They are kept for the
// duration of an append, as the multi-user append keeps its own; no step of
// this engine uses them (a key met again replaces the stored record).
int16_t XAPPENDNEWFLAG = 0;
RD *XAPPENDKVIOL = nullptr;

constexpr int16_t kNewFlagAppend = 2;

inline void Hook(void (*f)()) {
  if (f != nullptr) f();
}

inline bool Keyed(const RCB *c) { return ISINDEXED(c->rd) && c->indexRCB != nullptr; }

// The tuple at the cursor's position without moving it; null at the end.
uint8_t *TupleAt(RCB *c) {
  uint8_t *p = PTNEXT(c);
  if (p != nullptr) PTPREV(c);
  return p;
}

bool BlockFull(const RCB *c) {
  return BlockLastOffset(c->blockBuf) >= static_cast<int32_t>(c->fullOffset);
}

bool AtBlockEnd(const RCB *c) {
  const int32_t used = BlockLastOffset(c->blockBuf) + c->recSize;
  return c->curTup - c->firstTup >= used;
}

// Reports a move of records of the target table (see MarkCursorsMoved). On
// a shared table the image areas shift the record numbers; the other
// cursors still lose their blocks, whose layout they no longer know.
void ReportMove(int16_t d, uint16_t blockA, uint16_t blockB, int32_t r) {
  STUB_ADJIMAREAS(d, blockA, blockB, r);
  MarkCursorsMoved(CHANGETARGET.rd, CHANGETARGET.rcb, CHANGETARGET.imAreaNo == 0 ? d : 0, r);
}

// The handle has a current record: the table has records and the working
// cursor stands on one.
bool HasCurrentRecord() {
  const ChangeTarget &t = CHANGETARGET;
  if (t.rd->numRecs <= 0) return false;
  RCB *c = t.sxField != 0 && t.sxRcb != nullptr ? t.sxRcb : t.rcb;
  EnsureBlock(c);
  return TupleAt(c) != nullptr;
}

// OPENGAP, filled at once: the records from the cursor to the end of the
// block move up by one, the record goes into the gap, and the cursor stays
// on it. The block must have room (INSTUPLE refuses to write past it).
void OPENGAP(RCB *c, const uint8_t *record) {
  INSTUPLE(c, record);
  c->curTup -= c->recSize;
}

// Moves the cursor to the first position of the next block when that block
// has room, else of a new block linked directly after the current one.
void NEXTROOM(RCB *c) {
  const uint16_t here = BLOCKNUM(c);
  const uint16_t next = BlockNext(c->blockBuf);
  if (next != 0 && here != c->rd->lastBlock) {
    GETBLOCK(c, next, 0);
    if (BlockPrev(c->blockBuf) != here) KLERROR(KLERR_TABLE_CORRUPT);
    if (!BlockFull(c)) return;
    GETBLOCK(c, here, 1);
  }
  NEWBLOCK(c);
}

// MAKEROOM, given the record that goes into the room: inserts it at the
// cursor of an unkeyed table and reports the move.
void MAKEROOM(RCB *c, const uint8_t *record) {
  EnsureBlock(c);
  const uint16_t a = BLOCKNUM(c);
  const int32_t r = c->recNo - 1;
  if (!BlockFull(c)) {
    OPENGAP(c, record);
    ReportMove(+1, a, 0, r);
    return;
  }
  if (AtBlockEnd(c)) {
    NEXTROOM(c);
    OPENGAP(c, record);
    ReportMove(+1, a, 0, r);
    return;
  }
  // A full block, the cursor inside it: its last record moves on to the next
  // room, then the gap opens here. The room is found (and read) before
  // anything changes, so a failed read leaves the table as it was.
  const uint16_t rs = c->recSize;
  uint8_t *last = static_cast<uint8_t *>(GETM(rs));
  std::memcpy(last, c->lastTup, rs);
  BlockPin pin(c);
  SAVEPLACE(c, 1);
  NEXTROOM(c);
  const uint16_t b = BLOCKNUM(c);
  c->curTup = c->firstTup;
  INSTUPLE(c, last);
  SAVEPLACE(c, 0);
  uint8_t *pos = c->curTup;
  c->curTup = c->lastTup + rs;
  DELTUPLE(c);
  c->curTup = pos;
  pin.release();
  OPENGAP(c, record);
  ReportMove(+1, a, b, r);
}

// Deletes the record before the cursor; frees its block when that empties
// (never the table's only block). Returns the block the record was in.
uint16_t DELETEHERE(RCB *c) {
  if (c->curTup <= c->firstTup) {
    const uint16_t prev = BlockPrev(c->blockBuf);
    if (prev == 0) KLERROR(KLERR_TABLE_CORRUPT);
    GETBLOCK(c, prev, 1);
  }
  const uint16_t b = BLOCKNUM(c);
  DELTUPLE(c);
  if (BlockLastOffset(c->blockBuf) < 0) DELBLOCK(c);
  c->recNo--;
  return b;
}

int16_t DELRECTABLE() {
  RCB *c = CHANGETARGET.rcb;
  RD *rd = CHANGETARGET.rd;
  const int32_t n = c->recNo;
  if (Keyed(c)) {
    const uint8_t *t = TupleAt(c);
    if (t == nullptr) return SETKLERROR(KLERR_EMPTY_TABLE);
    uint8_t *copy = static_cast<uint8_t *>(GETM(rd->recSize));
    std::memcpy(copy, t, rd->recSize);
    XDELETE(c, copy);
    if (NODELFLG) return SETKLERROR(KLERR_RECORD_NOT_FOUND);
    XDPT(c, n);
    ReportMove(-1, 0, 0, n);
  } else {
    if (DPTNEXT(c) == nullptr) return SETKLERROR(KLERR_EMPTY_TABLE);
    const uint16_t a = DELETEHERE(c);
    ReportMove(-1, a, 0, n);
  }
  if (c->recNo > rd->numRecs && rd->numRecs > 0) DPTPREV(c);
  // The saved key still names the deleted record; the handle's current
  // record is now the one the cursor stands on.
  Hook(CHANGETARGET.cursorSave);
  return 1;
}

int16_t DELRECVIEW() {
  RCB *c = CHANGETARGET.rcb;
  RCB *s = CHANGETARGET.sxRcb;
  RD *rd = CHANGETARGET.rd;
  if (s->rd->fileType == kFileSxIncremental) Hook(CHANGETARGET.adjRcb);
  EnsureBlock(c);
  const uint8_t *t = TupleAt(c);
  if (t == nullptr) return SETKLERROR(KLERR_EMPTY_TABLE);
  const int32_t n = c->recNo;
  uint8_t *copy = static_cast<uint8_t *>(GETM(rd->recSize));
  std::memcpy(copy, t, rd->recSize);
  XDELETE(c, copy);
  if (NODELFLG) return SETKLERROR(KLERR_RECORD_NOT_FOUND);
  DTOFIRST(s);
  DTOFIRST(c);
  Hook(CHANGETARGET.cursorRestore);
  // The move names the deleted record, wherever the view went on to.
  ReportMove(-1, 0, 0, n);
  if (s->recNo > rd->numRecs && rd->numRecs > 0) {
    DPTPREV(s);
    Hook(CHANGETARGET.adjRcb);
  }
  Hook(CHANGETARGET.cursorSave);
  return 1;
}

// DELREC with the save as a choice: a change of key saves once, after the
// record is back in.
int16_t DelRec(bool save) {
  if (!HasCurrentRecord()) return SETKLERROR(KLERR_EMPTY_TABLE);
  const int16_t done =
      CHANGETARGET.sxField != 0 && CHANGETARGET.sxRcb != nullptr ? DELRECVIEW() : DELRECTABLE();
  if (done && save) RSAVEAREA();
  return done;
}

// APPENDRUN: up to k records from SR, in order, into the keyed target.
void APPENDRUN(int32_t k) {
  for (int32_t j = 0; j < k; ++j) {
    const uint8_t *t = DPTNEXT(SR);
    if (t == nullptr) return;
    XADD(DR, t, CTUPLE);
  }
}

// Closes the append cursors on every way out.
struct AppendCursors {
  ~AppendCursors() {
    RCLOSE(SR);
    if (DR != nullptr) RCLOSESX(DR);
    RCLOSE(DR);
    SR = DR = nullptr;
    CTUPLE = nullptr;
    XAPPENDNEWFLAG = 0;
    XAPPENDKVIOL = nullptr;
  }
};

}  // namespace

void MarkCursorsMoved(RD *rd, const RCB *self, int16_t d, int32_t r) {
  for (RCB *c = ISAMRCBCHAIN; c != nullptr; c = c->nextRCB) {
    if (c == self || c == CHANGETARGET.sxRcb || c->rd == nullptr) continue;
    const bool onTable = c->rd == rd;
    // A view's index cursor: its index changed with the table; it is found
    // again by its saved key (index tables are keyed on every field).
    if (!onTable && !ISSXOF(c->rd, rd)) continue;
    if (c->blockBuf != nullptr) {
      ReleaseCursorPin(c);
      c->blockBuf = nullptr;
    }
    if (onTable && d != 0 && c->recNo > r) c->recNo += d;
    const int32_t n = c->rd->numRecs;
    if (c->recNo > n) c->recNo = n > 0 ? n : 1;
    if (c->recNo < 1) c->recNo = 1;
  }
}

int16_t KEYVIOL() {
  RCB *c = CHANGETARGET.rcb;
  if (!Keyed(c)) return 0;
  if (FINDKEY(c, _RECPTR)) {
    SETKLERROR(KLERR_KEY_VIOLATION);
    return 1;
  }
  return 0;
}

void XINSERTRECORD(const uint8_t *record, int16_t adjust) {
  RCB *c = CHANGETARGET.rcb;
  XINS(c, record);
  if (!FINDKEY(c, record)) KLERROR(KLERR_INDEX_CORRUPT);  // inserted, yet not found by key
  if (CHANGETARGET.sxField != 0 && CHANGETARGET.sxRcb != nullptr) {
    DTOFIRST(CHANGETARGET.sxRcb);
    Hook(CHANGETARGET.adjSxRcb);
  }
  if (adjust) ReportMove(+1, 0, 0, c->recNo - 1);
  Hook(CHANGETARGET.cursorSave);
}

void HINSERTRECORD(const uint8_t *record) { MAKEROOM(CHANGETARGET.rcb, record); }

int16_t INSREC() {
  if (KEYVIOL()) return 0;
  RCB *c = CHANGETARGET.rcb;
  if (Keyed(c)) {
    XINSERTRECORD(_RECPTR, 1);
  } else {
    if (_APPENDP) DTOLAST(c);
    HINSERTRECORD(_RECPTR);
    Hook(CHANGETARGET.cursorSave);
  }
  RSAVEAREA();
  return 1;
}

int16_t DELREC() { return DelRec(true); }

int16_t POSTMOD() {
  RCB *c = CHANGETARGET.rcb;
  RD *rd = CHANGETARGET.rd;
  _KEYCHANGED = 0;
  if (!HasCurrentRecord()) return SETKLERROR(KLERR_EMPTY_TABLE);
  if (CHANGETARGET.sxField != 0 && CHANGETARGET.sxRcb != nullptr &&
      CHANGETARGET.sxRcb->rd->fileType == kFileSxIncremental)
    Hook(CHANGETARGET.adjRcb);
  EnsureBlock(c);
  const uint8_t *stored = TupleAt(c);
  if (stored == nullptr) return SETKLERROR(KLERR_EMPTY_TABLE);
  if (c->keySize > 0 && TCOMP(_RECPTR, stored, c->keySize) != 0) {
    // A failed search puts the cursor back on the current record.
    if (KEYVIOL()) return 0;
    _KEYCHANGED = 1;
  }
  CHANGED(rd);
  if (Keyed(c)) {
    if (_KEYCHANGED && !DelRec(false)) return 0;
    XINSERTRECORD(_RECPTR, _KEYCHANGED);
  } else {
    uint8_t *t = TupleAt(c);
    std::memcpy(t, _RECPTR, rd->recSize);
    DIRTY(c);
  }
  RSAVEAREA();
  return 1;
}

void RSAVEAREA() {
  if (CHANGETARGET.saveMode != 0)
    RSAVE(CHANGETARGET.rd);
  else if (CHANGETARGET.imAreaNo != 0)
    RSAVENOCLOSE(CHANGETARGET.rd);
}

void GOTOLOCK(int32_t recNo) {
  HXDPT(CHANGETARGET.rcb, recNo);
  Hook(CHANGETARGET.cursorSave);
}

int32_t MINTCAPACITY(const RD *rd) { return (static_cast<int32_t>(TCAPACITY(rd)) - 1) / 2 + 1; }

void HAPPEND(RD *target, RD *source) {
  AppendCursors closer;
  SR = ROPEN(source);
  TOFIRST(SR);
  DR = ROPEN(target);
  TOLAST(DR);
  while (const uint8_t *t = PTNEXT(SR)) PUTNEXT(DR, t);
}

void XAPPEND(RD *target, RD *source, int16_t newFlag, RD *keyViolations) {
  MemMark mark;
  AppendCursors closer;
  XAPPENDNEWFLAG = newFlag;
  XAPPENDKVIOL = keyViolations;
  SR = ROPEN(source);
  DTOFIRST(SR);
  DR = ROPEN(target);
  TOFIRST(DR);
  // The target's index files come onto the descriptor chain, where XADD
  // keeps every incremental one in step with the target.
  ROPENSX(DR);
  CTUPLE = static_cast<uint8_t *>(GETM(DR->indexRCB->recSize));
  const int32_t cap = TCAPACITY(target);
  const int32_t m = MINTCAPACITY(target);
  const int32_t n = source->numRecs;
  const int32_t k = cap > 0 ? n / cap : 0;
  if (k >= 2) {
    APPENDRUN(m);
    for (int32_t i = 1; i <= k - 1; ++i) {
      DPT(SR, cap * i + 1);
      APPENDRUN(m);
      DPT(SR, m + cap * (i - 1) + 1);
      APPENDRUN(cap - m);
    }
    DPT(SR, m + cap * (k - 1) + 1);
  }
  APPENDRUN(n);
}

int16_t APPENDCHECK(const RD *target, const RD *source) {
  if (target == source) return SETKLERROR(KLERR_INVALID_ARGUMENT);
  if (target->numFields != source->numFields || target->fieldTypes != source->fieldTypes)
    return SETKLERROR(KLERR_STRUCTURES_DIFFER);
  return 1;
}

int16_t APPENDTABLE(RD *target, RD *source) {
  APPENDSKIPPED = 0;
  if (!APPENDCHECK(target, source)) return 0;
  const int16_t done = ISINDEXED(target) && target->indexRD != nullptr
                           ? STUB_NETXAPPEND(target, source, kNewFlagAppend, nullptr)
                           : STUB_NETHAPPEND(target, source);
  // Records of the target moved in ways no single report describes: every
  // cursor on it finds its place again.
  if (done) MarkCursorsMoved(target, nullptr, 0, 0);
  return done;
}

void RAPPEND(RD *target, RD *source) {
  if (!APPENDTABLE(target, source))
    KLERROR(KL_ERROR_CODE != 0 ? KL_ERROR_CODE : int16_t{KLERR_FILE_BUSY});
}

// ---- The change dispatchers ----------------------------------------------------
// With their slots empty, a change is the single-user operation itself.

int16_t STUB_NETDELREC() { return NET_OPS.PTR_NETDELREC ? NET_OPS.PTR_NETDELREC() : DELREC(); }
int16_t STUB_NETINSREC() { return NET_OPS.PTR_NETINSREC ? NET_OPS.PTR_NETINSREC() : INSREC(); }
int16_t STUB_NETPOSTMOD() { return NET_OPS.PTR_NETPOSTMOD ? NET_OPS.PTR_NETPOSTMOD() : POSTMOD(); }
int16_t STUB_NETHAPPEND(RD *target, RD *source) {
  if (NET_OPS.PTR_NETHAPPEND) return NET_OPS.PTR_NETHAPPEND(target, source);
  HAPPEND(target, source);
  return 1;
}
int16_t STUB_NETXAPPEND(RD *target, RD *source, int16_t newFlag, RD *keyViolations) {
  if (NET_OPS.PTR_NETXAPPEND) return NET_OPS.PTR_NETXAPPEND(target, source, newFlag, keyViolations);
  XAPPEND(target, source, newFlag, keyViolations);
  return 1;
}

}  // namespace kl
