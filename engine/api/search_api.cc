// search_api.cc - the exported record searches: KLRECFIND and KLRECNEAR by
// the leading key fields (or a view's indexed field) held in a record buffer,
// and KLFLDFIND by one field's value from where a begin code says.
//
// Each runs the engine's own searches (LOCATEVALUE, FINDFIELD) on the
// current handle, so a shared table is brought in step with other programs'
// changes first, as every record operation is.
#include <cstdint>

#include "engine/api/engine_api.h"
#include "engine/api/handles.h"
#include "engine/api/recbuf.h"
#include "engine/api/record_search.h"
#include "engine/api/session.h"
#include "engine/core/errors.h"
#include "engine/index/search.h"
#include "engine/storage/cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/table_file.h"

namespace kl {
namespace {

// A view of an on-demand index is searched by record places that the index
// cursor and the shared table cursor do not yet keep together: such views
// are refused (the table handle searches the same index).
void RefuseOnDemandView() {
  if (CURRSXFLD != 0 && CURRSXRCB != nullptr && CURRSXRCB->rd->fileType == kFileSxTable)
    KLERROR(KLERR_INVALID_ARGUMENT);
}

// The search behind KLRECFIND (nearest false) and KLRECNEAR. On a table
// handle: the first nFields fields of the buffer (key fields on a keyed
// table) from the first record; on a view: the value of the view's field in
// the view's order. *exact (may be null) is 1 for a record that matches, 0
// for the nearest one ordered above.
void KeySearch(TABLEHANDLE h, RECORDHANDLE r, int16_t nFields, bool nearest, int16_t *exact) {
  if (!ISVALIDHANDLE(h) || !REC_TBL_MATCH(h, r)) return;
  RefuseOnDemandView();
  const RD *rd = CURRRD;
  const uint8_t *rec = RECPTR(r);
  const bool keyed = ISINDEXED(rd) != 0;
  if (nearest && !keyed) KLERROR(KLERR_TABLE_NOT_INDEXED);  // no order to be near in
  const int16_t savePos = nearest ? 0 : 1;
  int16_t found = 0;
  if (CURRSXFLD != 0) {
    if (nFields != 1) KLERROR(KLERR_INVALID_ARGUMENT);
    found = FINDFIELD(rec + FLDOFFSET(rd, CURRSXFLD - 1), kBeginFirst, CURRSXFLD, savePos);
  } else {
    const int16_t limit = static_cast<int16_t>(keyed ? rd->keyFields : rd->numFields);
    if (nFields < 1 || nFields > limit) KLERROR(KLERR_INVALID_ARGUMENT);
    found = LOCATEVALUE(rec, static_cast<int16_t>(FLDOFFSET(rd, nFields)), kBeginFirst, savePos);
  }
  if (KL_ERROR_CODE != 0) return;
  if (found) {
    if (exact) *exact = 1;
  } else if (!nearest || XCOMPRESULT <= 0) {
    // Nothing matches (nearest: every record is ordered below the value).
    // The handle's current record is still the one kept by its key.
    SETKLERROR(KLERR_RECORD_NOT_FOUND);
  }
}

}  // namespace
}  // namespace kl

using namespace kl;

int16_t KLRECFIND(TABLEHANDLE tblHandle, RECORDHANDLE recHandle, int16_t nFields) {
  return KlCall([&] { KeySearch(tblHandle, recHandle, nFields, false, nullptr); });
}

int16_t KLRECNEAR(TABLEHANDLE tblHandle, RECORDHANDLE recHandle, int16_t nFields, int16_t *exact) {
  if (exact != nullptr) *exact = 0;
  const int16_t code = KlCall([&] {
    if (exact == nullptr) KLERROR(KLERR_INVALID_ARGUMENT);
    KeySearch(tblHandle, recHandle, nFields, true, exact);
  });
  if (code != 0 && exact != nullptr) *exact = 0;
  return code;
}

int16_t KLFLDFIND(TABLEHANDLE tblHandle, RECORDHANDLE recHandle, FIELDHANDLE fldHandle,
                  int16_t beginCode) {
  return KlCall([&] {
    if (!ISVALIDHANDLE(tblHandle) || !REC_TBL_MATCH(tblHandle, recHandle)) return;
    RefuseOnDemandView();
    if (beginCode != KL_FROM_CURRENT && beginCode != KL_FROM_FIRST && beginCode != KL_FROM_NEXT)
      KLERROR(KLERR_INVALID_ARGUMENT);
    const RD *rd = CURRRD;
    if (fldHandle < 1 || fldHandle > rd->numFields) KLERROR(KLERR_INVALID_FIELD_HANDLE);
    // From the current record of an empty table there is nothing to start at.
    if (beginCode != KL_FROM_FIRST && CURRRDEMPTY()) return;
    const int16_t f = static_cast<int16_t>(fldHandle);
    const int16_t found = FINDFIELD(RECPTR(recHandle) + FLDOFFSET(rd, f - 1), beginCode, f, 1);
    if (KL_ERROR_CODE == 0 && !found) SETKLERROR(KLERR_RECORD_NOT_FOUND);
  });
}
