// recbuf.cc - the record-buffer pool, the exported buffer functions and the
// navigation functions with the record operations they run.
//
// A record handle is 1 + the index of its pool entry; the lowest free entry is
// taken, so a handle number comes back after its buffer was closed. A buffer
// is recSize bytes of its table, allocated once at open and reused for every
// record: navigation never allocates. It holds a record exactly as stored;
// all zero bytes is a record whose fields are all blank.
//
// The record operations work on the current-handle variables (CURRRD,
// CURRRCB, CURRSXFLD, CURRSXRCB) set by the handle check; what else they need
// comes through their area-operation context (the record number for GOTOREC,
// the destination buffer for GETREC). Each navigation leaves the
// working cursor just before the new current record, with recNo = its number,
// and records the position by key (CURSORSAVE) for keyed files.
#include "engine/api/recbuf.h"

#include <cstring>

#include "engine/api/handles.h"
#include "engine/api/record_search.h"
#include "engine/api/session.h"
#include "engine/core/dispatch.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/index/primary_index.h"
#include "engine/net/area_ops.h"
#include "engine/net/image_areas.h"
#include "engine/storage/cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/table_file.h"

namespace kl {

uint8_t **RECBUFPTRS = nullptr;     // buffer of record handle i + 1; null when free
TABLEHANDLE *RECBUFTBLS = nullptr;  // table handle each buffer was opened for; 0 when free
uint64_t recordCheckStamp = 1;

// ---- Pool ------------------------------------------------------------------------

void RLISTINIT() {
  ++recordCheckStamp;
  RECBUFPTRS = static_cast<uint8_t **>(
      CALLOC1(static_cast<uint16_t>(MAXRECBUFS), static_cast<uint16_t>(sizeof(uint8_t *))));
  RECBUFTBLS = static_cast<TABLEHANDLE *>(
      CALLOC1(static_cast<uint16_t>(MAXRECBUFS), static_cast<uint16_t>(sizeof(TABLEHANDLE))));
}

void RLISTEXIT() {
  ++recordCheckStamp;
  if (RECBUFPTRS != nullptr) {
    for (int i = 0; i < MAXRECBUFS; ++i)
      if (RECBUFPTRS[i] != nullptr) FREE1(RECBUFPTRS[i]);
    FREE1(RECBUFPTRS);
  }
  if (RECBUFTBLS != nullptr) FREE1(RECBUFTBLS);
  RECBUFPTRS = nullptr;
  RECBUFTBLS = nullptr;
}

static bool InUse(RECORDHANDLE rh) {
  return RECBUFPTRS != nullptr && rh >= 1 && rh <= MAXRECBUFS && RECBUFPTRS[rh - 1] != nullptr;
}

// The descriptor of the table a buffer in use belongs to.
static RD *RdOfRec(RECORDHANDLE rh) { return RDOFHANDLE(BASEHANDLE(RECBUFTBLS[rh - 1])); }

int16_t RECOPEN(TABLEHANDLE h, RECORDHANDLE *rh) {
  int i = 0;
  while (i < MAXRECBUFS && RECBUFPTRS[i] != nullptr) ++i;
  if (i == MAXRECBUFS) return SETKLERROR(KLERR_NO_RECORD_HANDLES);
  const uint16_t size = RDOFHANDLE(BASEHANDLE(h))->recSize;
  auto *buf = static_cast<uint8_t *>(MALLOC1(size));
  std::memset(buf, 0, size);
  RECBUFPTRS[i] = buf;
  RECBUFTBLS[i] = h;
  ++recordCheckStamp;
  *rh = static_cast<RECORDHANDLE>(i + 1);
  return 1;
}

void RECCLOSE(RECORDHANDLE rh) {
  if (!InUse(rh)) return;
  FREE1(RECBUFPTRS[rh - 1]);
  RECBUFPTRS[rh - 1] = nullptr;
  RECBUFTBLS[rh - 1] = 0;
  ++recordCheckStamp;
}

void RECCLR(RECORDHANDLE rh) {
  if (!InUse(rh)) return;
  std::memset(RECBUFPTRS[rh - 1], 0, RdOfRec(rh)->recSize);
}

int16_t ISVALIDRECHANDLE(RECORDHANDLE rh) {
  if (!InUse(rh)) return SETKLERROR(KLERR_INVALID_RECORD_HANDLE);
  return ISVALIDHANDLE(RECBUFTBLS[rh - 1]);
}

int16_t REC_TBL_MATCH(TABLEHANDLE, RECORDHANDLE rh) {
  if (!InUse(rh)) return SETKLERROR(KLERR_INVALID_RECORD_HANDLE);
  const int16_t i = BASEHANDLE(RECBUFTBLS[rh - 1]);
  if (i < 0 || i >= MAXTABLES || RDOFHANDLE(i) != CURRRD)
    return SETKLERROR(KLERR_INVALID_RECORD_HANDLE);
  return 1;
}

uint8_t *RECPTR(RECORDHANDLE rh) { return InUse(rh) ? RECBUFPTRS[rh - 1] : nullptr; }

uint8_t *RECGET(RECORDHANDLE rh, int16_t field) {
  return RECBUFPTRS[rh - 1] + FLDOFFSET(RdOfRec(rh), field - 1);
}

void RECPUT(RECORDHANDLE rh, const uint8_t *value, int16_t field) {
  std::memcpy(RECGET(rh, field), value, PREC(FIELDTYPE(RdOfRec(rh), field)));
}

TABLEHANDLE RECTBL(RECORDHANDLE rh) { return InUse(rh) ? RECBUFTBLS[rh - 1] : 0; }

void RECTBLCLOSE(TABLEHANDLE h) {
  if (RECBUFPTRS == nullptr) return;
  for (int i = 0; i < MAXRECBUFS; ++i)
    if (RECBUFPTRS[i] != nullptr && RECBUFTBLS[i] == h) RECCLOSE(static_cast<RECORDHANDLE>(i + 1));
}

// ---- Record operations --------------------------------------------------------


void HXBOTTOM(RCB *c) {
  DTOLAST(c);
  DPTPREV(c);
}

// A move to a place given by number (n, first, last) on blocks another
// program has changed would stand on the old numbering, and the next read
// would judge the record there by the old one (50 for a record deleted at
// that number although another stands there now): inside the area bracket
// the change is found first and the move made on the changed table (one
// 4-byte read of the sequence number). The queries that answer from the
// table's header or the cursor's number ask the same first.
void FindChangeBeforeMove() {
  if (STUB_CHECKOBSOLETE(CURRRD)) {
    SETEX(EX_CHANGED);
    CHECKEX();
  }
}

int16_t GOTOREC(void *ctx) {
  const RECORDNUMBER n = *static_cast<const RECORDNUMBER *>(ctx);
  FindChangeBeforeMove();
  if (n < 1 || n > CURRRD->numRecs) return SETKLERROR(KLERR_OUT_OF_RANGE);
  if (CURRSXFLD != 0)
    STUB_SXGOTO(CURRSXRCB, CURRSXFLD, n);
  else
    MoveToRecord(CURRRCB, n);
  CURSORSAVE();
  return 1;
}

int16_t GETREC(void *ctx) {
  if (CURRRDEMPTY()) return 0;
  MCURSORRESTORE();
  int16_t result = 1;
  if (STUB_ISSHARE(CURRRD->fileName.c_str())) result = STUB_SYNCREC();
  if (result == 1) {
    const uint8_t *rec = CURRTPTR(CURRRCB);
    if (rec != nullptr) {
      std::memcpy(ctx, rec, CURRRD->recSize);
    } else {
      // The cursor stands after the last record (its saved key is gone and
      // nothing follows it): there is no record to copy, and the buffer
      // keeps what it held.
      SETKLERROR(KLERR_RECORD_NOT_FOUND);
      result = 0;
    }
  } else if (CURRSXFLD != 0) {
    CURSORRESTORE();
  }
  CURSORSAVE();
  return result;
}

int16_t FIRSTREC(void *) {
  FindChangeBeforeMove();
  if (CURRRDEMPTY()) return 0;
  if (CURRSXFLD != 0)
    STUB_SXTOP(CURRSXRCB, CURRSXFLD);
  else
    DTOFIRST(CURRRCB);
  CURSORSAVE();
  return 1;
}

int16_t LASTREC(void *) {
  FindChangeBeforeMove();
  if (CURRRDEMPTY()) return 0;
  if (CURRSXFLD != 0)
    STUB_SXBOTTOM(CURRSXRCB, CURRSXFLD);
  else
    HXBOTTOM(CURRRCB);
  CURSORSAVE();
  return 1;
}

// A step to the next or previous record must reach a record, numbered one
// on from where it started. In a damaged file whose chain ends before its
// record count (a save stopped half-way: the header newer than the blocks,
// or the reverse) the step finds none, or stays where it was; the cursor
// would come back to the same record at every call, and a caller reading to
// the end of the table would never get 101. That is the file's damage: 6
// for the table, 122 for the index a view steps through.
static void StepMade(const RCB *w, int32_t to, bool onRecord) {
  if (onRecord && w->recNo == to) return;
  KLERROR(CURRSXFLD != 0 ? static_cast<int16_t>(KLERR_SX_CORRUPT) : CorruptCode(CURRRD));
}

int16_t NEXTREC(void *) {
  if (CURRRDEMPTY()) return 0;
  CURSORRESTORE();
  if (CursorInGap()) {
    // Another program deleted the current record, and the working cursor
    // stands before the record that took its number (in a keyed table or a
    // view the first with a greater key): that record is the next one, and a
    // step would pass over it. A move back needs no such care: the record
    // before the gap is the one before the deleted record.
    if (WorkCursor()->recNo > CURRRD->numRecs) return SETKLERROR(KLERR_END_OF_TABLE);
    ADJRCB();  // a view's table cursor onto the record of its index entry
    CURSORSAVE();
    return 1;
  }
  RCB *w = WorkCursor();
  const int32_t from = w->recNo;
  if (from == CURRRD->numRecs) return SETKLERROR(KLERR_END_OF_TABLE);
  bool onRecord;
  if (CURRSXFLD != 0) {
    onRecord = STUB_SXNEXT(CURRSXRCB, CURRSXFLD) != 0;
  } else {
    DPTNEXT(CURRRCB);
    onRecord = CURRTPTR(CURRRCB) != nullptr;
  }
  StepMade(w, from + 1, onRecord);
  CURSORSAVE();
  return 1;
}

int16_t PREVREC(void *) {
  if (CURRRDEMPTY()) return 0;
  CURSORRESTORE();
  RCB *w = WorkCursor();
  const int32_t from = w->recNo;
  if (from == 1) return SETKLERROR(KLERR_START_OF_TABLE);
  bool onRecord;
  if (CURRSXFLD != 0)
    onRecord = STUB_SXPREV(CURRSXRCB, CURRSXFLD) != 0;
  else
    onRecord = DPTPREV(CURRRCB) != nullptr;
  StepMade(w, from - 1, onRecord);
  CURSORSAVE();
  return 1;
}

// Checks the table handle, then runs a record operation through the
// area-operation slot. The operation's result is not returned: the code is.
static int16_t RunRecOp(TABLEHANDLE h, AreaOpFn op, void *ctx = nullptr) {
  return KlCall([&] {
    if (ISVALIDHANDLE(h)) STUB_AREAOP(op, ctx);
  });
}

// A read of the current record (KLRECGET), or a step to the next one
// (KLRECNEXT, step true), that stays inside the block the table cursor holds,
// asked without any effect before the call. On a private table (no network,
// no forced sharing, no image area: the area bracket is the plain one and
// the table is not shared), a handle of the table itself (not a view), whose
// cursor holds its block and stands before a record of it (for a step, with
// the next record in the same block and not the last of the table), and, on
// a keyed table, whose saved key is the bytes of that record (the re-find by
// key is then the comparison FINDKEYN's shortcut makes): the operation reads
// no file, takes no lock and no memory, and leaves the buffers, the table
// entries and the descriptors as they are. Such a call takes the light frame,
// which makes the full frame's checks with its codes and takes the full way
// out whenever anything is left to undo; every other call the full frame.
static bool StaysInBlock(TABLEHANDLE h, bool step) {
  if (NETTYPE != 0 || FORCESHARE != 0 || AnyImageAreaMade()) return false;
  if (ISSXHANDLE(h) || FHNDLLIST == nullptr) return false;
  const int16_t i = BASEHANDLE(h);
  if (i < 0 || i >= MAXTABLES) return false;
  const TableEntry &e = FHNDLLIST[i];
  const RD *rd = e.rd;
  const RCB *c = e.rcb;
  if (rd == nullptr || c == nullptr || c->blockBuf == nullptr || c->recNo < 1 ||
      c->recNo > rd->numRecs)
    return false;
  const auto cur = reinterpret_cast<uintptr_t>(c->curTup);
  const auto last = reinterpret_cast<uintptr_t>(c->lastTup);
  if (cur < reinterpret_cast<uintptr_t>(c->firstTup) || cur >= last + c->recSize) return false;
  if (step && (c->recNo >= rd->numRecs || cur >= last)) return false;
  if (c->keySize != 0 || c->savedKey != nullptr) {
    if (c->keySize == 0 || c->savedKey == nullptr || !ISINDEXED(rd) ||
        std::memcmp(c->curTup, c->savedKey, c->keySize) != 0)
      return false;
  }
  return true;
}

}  // namespace kl

using namespace kl;

int16_t KLRECBUFOPEN(TABLEHANDLE tblHandle, RECORDHANDLE *recHandle) {
  if (recHandle != nullptr) *recHandle = 0;
  const int16_t code = KlCall([&] {
    if (recHandle == nullptr) KLERROR(KLERR_INVALID_ARGUMENT);
    RECORDHANDLE rh = 0;
    if (ISVALIDHANDLE(tblHandle) && RECOPEN(tblHandle, &rh)) *recHandle = rh;
  });
  if (code != 0 && recHandle != nullptr) {
    // A buffer opened before a late failure is not handed out; let it go.
    if (*recHandle != 0) RECCLOSE(*recHandle);
    *recHandle = 0;
  }
  return code;
}

int16_t KLRECBUFCLOSE(RECORDHANDLE recHandle) {
  return KlCall([&] {
    if (ISVALIDRECHANDLE(recHandle)) RECCLOSE(recHandle);
  });
}

int16_t KLRECBUFEMPTY(RECORDHANDLE recHandle) {
  return KlCall([&] {
    if (ISVALIDRECHANDLE(recHandle)) RECCLR(recHandle);
  });
}

int16_t KLRECGET(TABLEHANDLE tblHandle, RECORDHANDLE recHandle) {
  auto work = [&] {
    if (ISVALIDHANDLE(tblHandle) && REC_TBL_MATCH(tblHandle, recHandle)) {
      STUB_AREAOP(GETREC, RECPTR(recHandle));
    }
  };
  return StaysInBlock(tblHandle, false) ? KlLightCall(work) : KlCall(work);
}

int16_t KLRECGOTO(TABLEHANDLE tblHandle, RECORDNUMBER recNum) {
  return RunRecOp(tblHandle, GOTOREC, &recNum);
}

int16_t KLRECFIRST(TABLEHANDLE tblHandle) { return RunRecOp(tblHandle, FIRSTREC); }
int16_t KLRECLAST(TABLEHANDLE tblHandle) { return RunRecOp(tblHandle, LASTREC); }
int16_t KLRECNEXT(TABLEHANDLE tblHandle) {
  if (StaysInBlock(tblHandle, true)) {
    return KlLightCall([&] {
      if (ISVALIDHANDLE(tblHandle)) STUB_AREAOP(NEXTREC, nullptr);
    });
  }
  return RunRecOp(tblHandle, NEXTREC);
}
int16_t KLRECPREV(TABLEHANDLE tblHandle) { return RunRecOp(tblHandle, PREVREC); }
