// tblinfo.cc - table information queries (module KLTBINFO).
//
// The queries of the table's structure (name, fields, key fields) only read
// the descriptor already in memory and use the light entry: the state check,
// the handle check, the work, no call frame (nothing below them raises). The
// check of a view's handle may read the table's header and take its lock
// file, so a query on a view runs in the call frame. KLTBLEXIST reads files
// and runs in the call frame. The record count and the current record number
// of a shared table change with other programs' inserts and deletes: they
// are answered in the area bracket, after the table was brought in step as a
// record read brings it (one 4-byte read of its sequence number when nothing
// changed). Outputs are cleared before any check, so they hold 0 (or the
// empty text) after a failure.
#include "engine/api/tblinfo.h"

#include <cstring>

#include "engine/api/handles.h"
#include "engine/api/recbuf.h"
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

// Runs a query's work on open handle h once the checks passed: for a table
// handle in the light entry, for a view in the call frame (its check may read
// the table's header). Returns the error code.
template <class F>
int16_t QueryCall(TABLEHANDLE h, F &&work) {
  if (ISSXHANDLE(h)) {
    return KlCall([&] {
      if (ISVALIDHANDLE(h)) work();
    });
  }
  if (ISVALKLSTATE() && ISVALIDHANDLE(h)) work();
  return KL_ERROR_CODE;
}

// A handle with an image area is on a table that other programs share: what
// its header and cursor say may be out of date.
bool SharedHandle() { return CURRTBUF != nullptr && CURRTBUF->imAreaNo != 0; }

// The record count, run through the area bracket once the table is in step.
// Like every query it answers 0 to the bracket, which so keeps the cursor's
// place as it is: a deletion found on the way is still the next read's to
// report (50), and a move goes on from the gap it left.
int16_t CountOp(void *ctx) {
  FindChangeBeforeMove();
  *static_cast<RECORDNUMBER *>(ctx) = CURRRD->numRecs;
  return 0;
}

// The current record number, once the table and the cursor are in step.
int16_t RecNumOp(void *ctx) {
  FindChangeBeforeMove();
  if (CURRRDEMPTY()) return 0;
  CURSORRESTORE();
  const RCB *c = CURRSXFLD != 0 ? CURRSXRCB : CURRRCB;
  if (c != nullptr) *static_cast<RECORDNUMBER *>(ctx) = c->recNo;
  return 0;
}

}  // namespace

}  // namespace kl

using namespace kl;

// The flag is cleared first, so it is 0 for an invalid name too; a missing
// table is not an error (flag 0), unless the lookup itself set a code.
int16_t KLTBLEXIST(const char *tblName, int16_t *exists) {
  if (exists != nullptr) *exists = 0;
  const int16_t code = KlCall([&] {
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
  // A code that came at the end of the call (a latched device error) is a
  // failure too.
  if (code != 0 && exists != nullptr) *exists = 0;
  return code;
}

int16_t KLTBLNAME(TABLEHANDLE tblHandle, int16_t bufSize, char *buf) {
  ClearText(buf, bufSize);
  return QueryCall(tblHandle, [&] {
    if (buf == nullptr) {
      SETKLERROR(KLERR_INVALID_ARGUMENT);
      return;
    }
    // A size below 1 holds nothing: BUFCOPY reports it as too small.
    if (BUFCOPY(buf, RFILENAME(CURRRD), bufSize)) ZAPEXT(buf);
  });
}

int16_t KLRECNUM(TABLEHANDLE tblHandle, RECORDNUMBER *recNum) {
  if (recNum != nullptr) *recNum = 0;
  const int16_t code = KlCall([&] {
    if (!ISVALIDHANDLE(tblHandle)) return;
    if (recNum == nullptr) KLERROR(KLERR_INVALID_ARGUMENT);
    RECORDNUMBER n = 0;
    STUB_AREAOP(&RecNumOp, &n);
    if (KL_ERROR_CODE == 0) *recNum = n;
  });
  if (code != 0 && recNum != nullptr) *recNum = 0;
  return code;
}

int16_t KLTBLNRECS(TABLEHANDLE tblHandle, RECORDNUMBER *nRecs) {
  if (nRecs != nullptr) *nRecs = 0;
  bool shared = false;
  const int16_t code = QueryCall(tblHandle, [&] {
    if (nRecs == nullptr) {
      SETKLERROR(KLERR_INVALID_ARGUMENT);
      return;
    }
    shared = SharedHandle();
    if (!shared) *nRecs = CURRRD->numRecs;
  });
  if (!shared || code != 0) return code;
  // Another program may have inserted or deleted records since this handle
  // last looked.
  const int16_t inStep = KlCall([&] {
    if (!ISVALIDHANDLE(tblHandle)) return;
    RECORDNUMBER n = 0;
    STUB_AREAOP(&CountOp, &n);
    if (KL_ERROR_CODE == 0) *nRecs = n;
  });
  if (inStep != 0) *nRecs = 0;
  return inStep;
}

int16_t KLRECNFLDS(TABLEHANDLE tblHandle, int16_t *nFields) {
  if (nFields != nullptr) *nFields = 0;
  return QueryCall(tblHandle, [&] {
    if (nFields == nullptr)
      SETKLERROR(KLERR_INVALID_ARGUMENT);
    else
      *nFields = static_cast<int16_t>(CURRRD->numFields);
  });
}

int16_t KLKEYNFLDS(TABLEHANDLE tblHandle, int16_t *nKeyFields) {
  if (nKeyFields != nullptr) *nKeyFields = 0;
  return QueryCall(tblHandle, [&] {
    if (nKeyFields == nullptr)
      SETKLERROR(KLERR_INVALID_ARGUMENT);
    else
      *nKeyFields = static_cast<int16_t>(CURRRD->keyFields);
  });
}

int16_t KLFLDHANDLE(TABLEHANDLE tblHandle, const char *fldName, FIELDHANDLE *fldHandle) {
  if (fldHandle != nullptr) *fldHandle = 0;
  return QueryCall(tblHandle, [&] {
    if (fldName == nullptr || fldHandle == nullptr)
      SETKLERROR(KLERR_INVALID_ARGUMENT);
    else
      *fldHandle = NUMFLD(CURRRD, fldName);
  });
}

int16_t KLFLDTYPE(TABLEHANDLE tblHandle, FIELDHANDLE fldHandle, int16_t bufSize, char *buf) {
  ClearText(buf, bufSize);
  return QueryCall(tblHandle, [&] {
    if (buf == nullptr) {
      SETKLERROR(KLERR_INVALID_ARGUMENT);
      return;
    }
    if (!ISVALIDFLDHNDL(fldHandle)) return;
    char type[16];
    BUFCOPY(buf, TYPESTRING(FIELDTYPE(CURRRD, fldHandle), type), bufSize);
  });
}

int16_t KLFLDNAME(TABLEHANDLE tblHandle, FIELDHANDLE fldHandle, int16_t bufSize, char *buf) {
  ClearText(buf, bufSize);
  return QueryCall(tblHandle, [&] {
    if (buf == nullptr) {
      SETKLERROR(KLERR_INVALID_ARGUMENT);
      return;
    }
    if (!ISVALIDFLDHNDL(fldHandle)) return;
    BUFCOPY(buf, FIELDNAME(CURRRD, fldHandle), bufSize);
  });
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
