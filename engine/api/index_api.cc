// index_api.cc - secondary indexes seen from the table handles: opening a
// view on a field's index, building and deleting indexes (also exported as
// KLINDEXCREATE and KLINDEXDELETE), and the adapters in the secondary-index
// dispatch slots, which hand the index layer the current handle's cursors.
//
// A view is a handle SXHANDLE(table handle, field). It owns its index cursor
// (registered with SxViewAttach); its table cursor is its entry's cursor.
#include "engine/api/index_api.h"

#include <string>

#include "engine/api/engine_api.h"
#include "engine/api/handles.h"
#include "engine/api/session.h"
#include "engine/core/dispatch.h"
#include "engine/core/errors.h"
#include "engine/index/secondary_index.h"
#include "engine/index/swap_need.h"
#include "engine/storage/cursor.h"
#include "engine/storage/table_file.h"

namespace kl {

namespace {

// Registration kind of a table while one of its indexes is built or deleted.
constexpr int16_t kRegKindExclusive = 1;

SxViewContext CurrentView(const RCB *c) {
  if (c != CURRRCB || CURRSXFLD == 0) return {};
  return {CURRSXFLD, CURRSXRCB};
}

// Runs work with the table registered exclusively, which is released again
// whatever happens.
template <class F>
void Exclusively(F &&work) {
  const std::string name = CURRRD->fileName;
  if (!STUB_REGREL(name.c_str(), kRegKindExclusive)) {
    if (KL_ERROR_CODE == 0) SETKLERROR(REGFINDCODE != 0 ? REGFINDCODE : int16_t{KLERR_FILE_BUSY});
    return;
  }
  if (!WithFrame(work)) {
    const int16_t code = KL_ERROR_CODE;
    WithFrame([&] { STUB_DEREGTBL(name.c_str(), kRegKindExclusive); });
    KL_ERROR_CODE = code;
    CHECKEX();
  }
  STUB_DEREGTBL(name.c_str(), kRegKindExclusive);
}

}  // namespace

int16_t CKSXPARAM(TABLEHANDLE h, int16_t field) {
  if (!ISVALIDHANDLE(h)) return 0;
  if (ISSXHANDLE(h)) return SETKLERROR(KLERR_INVALID_TABLE_HANDLE);
  if (CURRRD->fileType != kFileKeyed) return SETKLERROR(KLERR_TABLE_NOT_INDEXED);
  if (field < 1 || field > static_cast<int16_t>(CURRRD->numFields) || field > kSxMaxField)
    return SETKLERROR(KLERR_INVALID_FIELD_HANDLE);
  if (SXINUSE(CURRBHNDL, static_cast<uint16_t>(field))) return SETKLERROR(KLERR_SX_ALREADY_OPEN);
  return 1;
}

int16_t INTKLOPENINDEX(TABLEHANDLE h, int16_t field, TABLEHANDLE *result) {
  *result = 0;
  if (!CKSXPARAM(h, field)) return KL_ERROR_CODE;
  const int16_t entry = CURRBHNDL;
  RCB *table = CURRRCB;
  RCB *s = OPENSXCURSOR(table, field);
  const TABLEHANDLE view = SXHANDLE(h, static_cast<uint16_t>(field));
  SxViewAttach(view, s);
  SETSXINUSE(entry, static_cast<uint16_t>(field), 1);
  // The view stands on its first entry and the table cursor on that entry's
  // record from the start, so a record read right after the open gets it.
  const bool opened = WithFrame([&] {
    FitSwapBuffer();  // room for the view's cursors too
    if (SETHANDLEGLOBALS(view)) SYNCRCB(CURRRCB, CURRSXRCB, field);
  });
  if (!opened || KL_ERROR_CODE != 0) {
    const int16_t code = KL_ERROR_CODE;
    SETSXINUSE(entry, static_cast<uint16_t>(field), 0);
    SxViewRelease(view);
    KL_ERROR_CODE = code;
    if (!opened) CHECKEX();
    return KL_ERROR_CODE;
  }
  *result = view;
  return 0;
}

int16_t INTKLINDEX(TABLEHANDLE h, int16_t field, int16_t incremental) {
  if (!CKSXPARAM(h, field)) return KL_ERROR_CODE;
  if (incremental != 0 && incremental != 1) return SETKLERROR(KLERR_INVALID_ARGUMENT), KL_ERROR_CODE;
  if (CURRRD->writeProtected || ReadOnlyFiles(CURRRD))
    return SETKLERROR(KLERR_WRITE_PROTECTED_TABLE), KL_ERROR_CODE;
  RD *rd = CURRRD;
  Exclusively([&] { MAKESX(rd, field, incremental ? kSxKindIncremental : kSxKindOnDemand); });
  return KL_ERROR_CODE;
}

int16_t INTKLDELINDEX(TABLEHANDLE h, int16_t field) {
  if (!CKSXPARAM(h, field)) return KL_ERROR_CODE;
  if (CURRRD->writeProtected || ReadOnlyFiles(CURRRD))
    return SETKLERROR(KLERR_WRITE_PROTECTED_TABLE), KL_ERROR_CODE;
  RCB *c = CURRRCB;
  Exclusively([&] { DELETESX(c, field); });
  return KL_ERROR_CODE;
}

// ---- Dispatch slot operations --------------------------------------------------------

int16_t SxFindSlot(RCB *c, const uint8_t *image, int16_t len, int16_t field, int16_t begin) {
  return SXFIND(c, image, len, field, begin, CurrentView(c));
}

int16_t SxFindRangeFieldSlot(RCB *c, const uint8_t *value, int16_t field, int16_t begin) {
  return SXFINDRANGEFIELD(c, value, field, begin, CurrentView(c));
}

int16_t UsefulSxSlot(const RD *rd, int16_t len) { return USEFULSX(rd, len); }

int16_t SxGotoSlot(RCB *ix, int16_t field, int32_t recNo) {
  return SXGOTO(CURRRCB, ix, field, recNo);
}
int16_t SxTopSlot(RCB *ix, int16_t field) { return SXTOP(CURRRCB, ix, field); }
int16_t SxBottomSlot(RCB *ix, int16_t field) { return SXBOTTOM(CURRRCB, ix, field); }
int16_t SxPrevSlot(RCB *ix, int16_t field) { return SXPREV(CURRRCB, ix, field); }
int16_t SxNextSlot(RCB *ix, int16_t field) { return SXNEXT(CURRRCB, ix, field); }

}  // namespace kl

using namespace kl;

int16_t KLINDEXCREATE(TABLEHANDLE tblHandle, FIELDHANDLE fldHandle, int16_t incremental) {
  return KlCall([&] {
    if (fldHandle > static_cast<FIELDHANDLE>(kSxMaxField)) {
      // Checked before the narrowing below, after the handle.
      if (ISVALIDHANDLE(tblHandle)) SETKLERROR(KLERR_INVALID_FIELD_HANDLE);
      return;
    }
    INTKLINDEX(tblHandle, static_cast<int16_t>(fldHandle), incremental);
  });
}

int16_t KLINDEXDELETE(TABLEHANDLE tblHandle, FIELDHANDLE fldHandle) {
  return KlCall([&] {
    if (fldHandle > static_cast<FIELDHANDLE>(kSxMaxField)) {
      if (ISVALIDHANDLE(tblHandle)) SETKLERROR(KLERR_INVALID_FIELD_HANDLE);
      return;
    }
    INTKLDELINDEX(tblHandle, static_cast<int16_t>(fldHandle));
  });
}
