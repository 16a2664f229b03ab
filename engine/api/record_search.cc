// record_search.cc - the record searches of the current handle: by field
// value and by key image, run through the area bracket, and the link between
// a view's index cursor and its table cursor.
//
// On a shared table a search first looks whether another program changed the
// table (one read of its sequence number), so that it searches the table as
// it is now, as a move does.
//
// The cursor-level searches they rest on are in engine/index/search.cc.
#include "engine/api/record_search.h"

#include <cstring>

#include "engine/api/handles.h"
#include "engine/api/recbuf.h"
#include "engine/core/dispatch.h"
#include "engine/core/errors.h"
#include "engine/index/search.h"
#include "engine/index/secondary_index.h"
#include "engine/net/area_ops.h"
#include "engine/storage/cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/table_file.h"

namespace kl {
namespace {

// What an area operation of a search receives: the search's arguments.
struct SearchArgs {
  const uint8_t *value;  // field value (FINDFIELD) or key image (LOCATEVALUE)
  int16_t size;          // bytes of the key image
  int16_t beginCode;
  int16_t field;         // field searched by FINDFIELD
  int16_t savePos;       // 1: put the cursor back when nothing is found
};

// A search that starts after the current record, from a cursor that another
// program's deletion left in a gap (it stands before the record that took the
// deleted one's number): that record is the first after the current one, so
// the search starts on it. Started one further on, it would pass over it.
void StartInGap(SearchArgs *a) {
  if (a->beginCode == kBeginNext && CursorInGap()) a->beginCode = kBeginCurrent;
}

// Keeps the record a search stopped at as the handle's current record. A
// view's index cursor is brought onto it by a search of its own, which would
// overwrite the comparison the caller reads to tell a match from the nearest
// record: the search's own result is kept.
void SaveFound() {
  const int16_t comparison = XCOMPRESULT;
  MCURSORSAVE();
  XCOMPRESULT = comparison;
}

int16_t FindFieldOp(void *ctx) {
  SearchArgs &a = *static_cast<SearchArgs *>(ctx);
  FindChangeBeforeMove();
  StartInGap(&a);
  int16_t found = 0;
  bool placeSaved = false;
  ExFrame frame;
  try {
    if (a.beginCode != kBeginFirst) MCURSORRESTORE();
    RCB *c = CURRRCB;
    RD *rd = CURRRD;
    if (a.field < 1 || a.field > static_cast<int16_t>(rd->numFields))
      KLERROR(KLERR_INVALID_FIELD_HANDLE);
    EnsureBlock(c);
    SAVEPLACE(c, 1);
    placeSaved = true;
    XCOMPRESULT = -1;
    if (!ISINDEXED(rd)) a.savePos = 1;  // an unkeyed table has no nearest record
    found = SearchField(c, a.value, a.field, a.beginCode, a.savePos);
    if (found || (a.savePos == 0 && XCOMPRESULT > 0)) SaveFound();
  } catch (const EngineRaise &) {
    frame.pop();
    // An error that stopped the engine has closed the cursors (CURRRCB is
    // null then): there is no place to go back to.
    if (placeSaved && a.savePos == 1 && CURRRCB != nullptr) SAVEPLACE(CURRRCB, 0);
    CHECKEX();
    return 0;
  }
  return found;
}

int16_t LocateValueOp(void *ctx) {
  SearchArgs &a = *static_cast<SearchArgs *>(ctx);
  FindChangeBeforeMove();
  StartInGap(&a);
  if (a.beginCode != kBeginFirst) MCURSORRESTORE();
  RCB *c = CURRRCB;
  RD *rd = CURRRD;
  if (a.size < 0 || a.size > static_cast<int16_t>(rd->recSize) || (a.size > 0 && !a.value))
    KLERROR(KLERR_INVALID_ARGUMENT);
  // The image, zero-filled to a whole record: comparisons may look at the
  // rest of its last field.
  uint8_t *image = static_cast<uint8_t *>(GETM(rd->recSize));
  if (a.size > 0) std::memcpy(image, a.value, static_cast<size_t>(a.size));
  XCOMPRESULT = -1;
  if (!ISINDEXED(rd)) a.savePos = 1;
  const int16_t found = SRCHKEYIMAGE(c, image, a.size, a.beginCode, a.savePos);
  if (found || (a.savePos == 0 && XCOMPRESULT > 0)) SaveFound();
  return found;
}

}  // namespace

int16_t FINDFIELD(const uint8_t *value, int16_t beginCode, int16_t field, int16_t savePos) {
  SearchArgs a{value, 0, beginCode, field, savePos};
  return STUB_AREAOP(FindFieldOp, &a);
}

int16_t LOCATEVALUE(const uint8_t *image, int16_t size, int16_t beginCode, int16_t savePos) {
  SearchArgs a{image, size, beginCode, 0, savePos};
  return STUB_AREAOP(LocateValueOp, &a);
}

void SXCURSORSAVE(RCB *c) {
  // An unkeyed file has no key to find it by, even when its header names
  // leading key fields (a temporary table, or a damaged header): its records
  // need not differ there, and a search by those bytes would come back to the
  // first of equal ones, so a read to the end would never end. Its cursor
  // keeps its place by position.
  if (c->keySize == 0 || !ISINDEXED(c->rd)) return;
  if (!c->savedKey && c == CURRSXRCB && c->rd->fileType != kFileSxIncremental) return;
  SXCURSORINIT(c);
  if (const uint8_t *t = CURRTPTR(c)) std::memcpy(c->savedKey, t, c->keySize);
  c->savedSxVersion = c->rd->sxVersion;
}

// Views through an incremental secondary index keep the index cursor on the
// table cursor's record: on the index tuple of that record.
void ADJSXRCB() {
  if (CURRSXFLD == 0 || !CURRSXRCB || CURRSXRCB->rd->fileType != kFileSxIncremental) return;
  const uint8_t *rec = CURRTPTR(CURRRCB);
  if (rec) FINDKEYN(CURRSXRCB, MAKESXTUP(CURRRCB, CURRSXRCB, rec));
}

// The reverse: put the table cursor on the record of the index cursor's
// current tuple, whose last key-size bytes are the table's primary key.
// An index cursor with no current tuple (its record was the last of the
// view's order and went through another handle) puts the table cursor after
// the last record too: left where it was, it would hand a record the view
// does not stand on to the next read.
void ADJRCB() {
  if (CURRSXFLD == 0 || !CURRSXRCB || CURRSXRCB->rd->fileType != kFileSxIncremental) return;
  const uint8_t *t = CURRTPTR(CURRSXRCB);
  if (!t) {
    DTOLAST(CURRRCB);
    return;
  }
  const uint16_t keySize = CURRRCB->keySize;
  if (keySize > CURRSXRCB->recSize) KLERROR(KLERR_SX_CORRUPT);
  uint8_t *key = static_cast<uint8_t *>(GETM(static_cast<uint16_t>(keySize + 1)));
  std::memcpy(key, t + (CURRSXRCB->recSize - keySize), keySize);
  FINDKEYN(CURRRCB, key);
}

}  // namespace kl
