// tblinfo.cc - table information queries (module KLTBINFO).
//
// Most queries only read the descriptor already in memory and use the light
// entry: the state check, the handle check, the work, no call frame (nothing
// below them raises). KLTBLEXIST and KLRECNUM may read files or move cursors
// and run in the call frame. Outputs are cleared before any check, so they
// hold 0 (or the empty text) after a failure.
#include "engine/api/tblinfo.h"

#include <cstring>

#include "engine/api/handles.h"
#include "engine/api/session.h"
#include "engine/core/dispatch.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/storage/compare.h"
#include "engine/storage/cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/names.h"
#include "engine/storage/table_file.h"

namespace kl {

int16_t ISVALIDFLDHNDL(FIELDHANDLE fh) {
  if (fh < 1 || fh > CURRRD->numFields) return SETKLERROR(KLERR_INVALID_FIELD_HANDLE);
  return 1;
}

FIELDHANDLE NUMFLD(const RD *rd, const char *name) {
  for (uint16_t i = 1; i <= rd->numFields; ++i)
    if (CAPEQUAL(FIELDNAME(rd, i), name)) return i;
  return static_cast<FIELDHANDLE>(SETKLERROR(KLERR_INVALID_FIELD_NAME));
}

int16_t BUFCOPY(char *buf, const char *text, int16_t size) {
  const size_t len = std::strlen(text);
  if (size < 1 || len >= static_cast<size_t>(size)) return SETKLERROR(KLERR_BUFFER_TOO_SMALL);
  std::memcpy(buf, text, len + 1);
  return 1;
}

namespace {

// Clears a caller's text buffer when it can hold at least the terminator.
void ClearText(char *buf, int16_t size) {
  if (buf != nullptr && size >= 1) buf[0] = '\0';
}

// The light entry of the queries on an open handle.
int16_t LightEntry(TABLEHANDLE h) { return ISVALKLSTATE() && ISVALIDHANDLE(h); }

}  // namespace

}  // namespace kl

using namespace kl;

// The flag is left unchanged when the name is invalid; a missing table is not
// an error (flag 0), unless the lookup itself set a code.
int16_t KLTBLEXIST(const char *tblName, int16_t *exists) {
  return KlCall([&] {
    if (exists == nullptr) KLERROR(KLERR_INVALID_ARGUMENT);
    char fullName[kMaxPathLen + 1];
    if (!VALTBLNAME(tblName, fullName)) return;
    int16_t found = 0;
    if (ISONCHAIN(fullName)) {
      found = 1;
    } else if (RD *rd = STUB_REGFINDREL(fullName, 2)) {
      // Found by reading its header: take back the registration and the
      // descriptor, which nobody holds.
      STUB_DEREGREL(fullName, 2);
      RFORGET(rd);
      found = 1;
    } else {
      found = REGFINDCODE == KLERR_FILE_LOCKED ? 1 : 0;  // held by another program
    }
    *exists = found;
  });
}

int16_t KLTBLNAME(TABLEHANDLE tblHandle, int16_t bufSize, char *buf) {
  ClearText(buf, bufSize);
  if (!LightEntry(tblHandle)) return KL_ERROR_CODE;
  if (buf == nullptr) return SETKLERROR(KLERR_INVALID_ARGUMENT), KL_ERROR_CODE;
  // A size below 1 holds nothing: BUFCOPY reports it as too small.
  if (BUFCOPY(buf, RFILENAME(CURRRD), bufSize)) ZAPEXT(buf);
  return KL_ERROR_CODE;
}

int16_t KLRECNUM(TABLEHANDLE tblHandle, RECORDNUMBER *recNum) {
  if (recNum != nullptr) *recNum = 0;
  return KlCall([&] {
    if (!ISVALIDHANDLE(tblHandle)) return;
    if (recNum == nullptr) KLERROR(KLERR_INVALID_ARGUMENT);
    if (CURRRDEMPTY()) return;
    CURSORRESTORE();
    const RCB *c = CURRSXFLD != 0 ? CURRSXRCB : CURRRCB;
    if (c != nullptr) *recNum = c->recNo;
  });
}

int16_t KLTBLNRECS(TABLEHANDLE tblHandle, RECORDNUMBER *nRecs) {
  if (nRecs != nullptr) *nRecs = 0;
  if (!LightEntry(tblHandle)) return KL_ERROR_CODE;
  if (nRecs == nullptr) return SETKLERROR(KLERR_INVALID_ARGUMENT), KL_ERROR_CODE;
  *nRecs = CURRRD->numRecs;
  return KL_ERROR_CODE;
}

int16_t KLRECNFLDS(TABLEHANDLE tblHandle, int16_t *nFields) {
  if (nFields != nullptr) *nFields = 0;
  if (!LightEntry(tblHandle)) return KL_ERROR_CODE;
  if (nFields == nullptr) return SETKLERROR(KLERR_INVALID_ARGUMENT), KL_ERROR_CODE;
  *nFields = static_cast<int16_t>(CURRRD->numFields);
  return KL_ERROR_CODE;
}

int16_t KLKEYNFLDS(TABLEHANDLE tblHandle, int16_t *nKeyFields) {
  if (nKeyFields != nullptr) *nKeyFields = 0;
  if (!LightEntry(tblHandle)) return KL_ERROR_CODE;
  if (nKeyFields == nullptr) return SETKLERROR(KLERR_INVALID_ARGUMENT), KL_ERROR_CODE;
  *nKeyFields = static_cast<int16_t>(CURRRD->keyFields);
  return KL_ERROR_CODE;
}

int16_t KLFLDHANDLE(TABLEHANDLE tblHandle, const char *fldName, FIELDHANDLE *fldHandle) {
  if (fldHandle != nullptr) *fldHandle = 0;
  if (!LightEntry(tblHandle)) return KL_ERROR_CODE;
  if (fldName == nullptr || fldHandle == nullptr)
    return SETKLERROR(KLERR_INVALID_ARGUMENT), KL_ERROR_CODE;
  *fldHandle = NUMFLD(CURRRD, fldName);
  return KL_ERROR_CODE;
}

int16_t KLFLDTYPE(TABLEHANDLE tblHandle, FIELDHANDLE fldHandle, int16_t bufSize, char *buf) {
  ClearText(buf, bufSize);
  if (!LightEntry(tblHandle)) return KL_ERROR_CODE;
  if (buf == nullptr) return SETKLERROR(KLERR_INVALID_ARGUMENT), KL_ERROR_CODE;
  if (!ISVALIDFLDHNDL(fldHandle)) return KL_ERROR_CODE;
  char type[16];
  BUFCOPY(buf, TYPESTRING(FIELDTYPE(CURRRD, fldHandle), type), bufSize);
  return KL_ERROR_CODE;
}

int16_t KLFLDNAME(TABLEHANDLE tblHandle, FIELDHANDLE fldHandle, int16_t bufSize, char *buf) {
  ClearText(buf, bufSize);
  if (!LightEntry(tblHandle)) return KL_ERROR_CODE;
  if (buf == nullptr) return SETKLERROR(KLERR_INVALID_ARGUMENT), KL_ERROR_CODE;
  if (!ISVALIDFLDHNDL(fldHandle)) return KL_ERROR_CODE;
  BUFCOPY(buf, FIELDNAME(CURRRD, fldHandle), bufSize);
  return KL_ERROR_CODE;
}

// Sets the block-size floor for files created from now on; MINSLOTS is not
// reset by engine start or stop.
int16_t KLTBLMAXSIZE(int16_t maxSize) {
  if (!ISVALKLSTATE()) return KL_ERROR_CODE;
  if (maxSize != 64 && maxSize != 128 && maxSize != 256)
    return SETKLERROR(KLERR_OUT_OF_RANGE), KL_ERROR_CODE;
  MINSLOTS = static_cast<uint16_t>(maxSize / 64);
  return KL_ERROR_CODE;
}
