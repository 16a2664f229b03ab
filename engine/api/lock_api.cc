// lock_api.cc - the exported record-lock functions: KLRECLOCK, KLRECUNLOCK,
// KLRECLOCKED, KLTBLNLOCKS and KLRECGOTOLOCK.
//
// They work through the table lock list of the handle's table (shared by every
// handle open on it): on a shared table a lock is a record lock of this
// session in the table's lock file, on a private one an entry of the list.
// Every function runs in the call frame, clears its outputs first and needs
// a start with KLNETINIT (107 after KLINIT: a single-user start has no lock
// operations).
//
// Decisions of this interface:
//  - Locking needs a current record (105 on an empty table).
//  - KLRECUNLOCK of a lock whose entry another program removed from the lock
//    file (it judged this session dead) gives 109 "Invalid unlock"; the
//    handle stays in the list, so the lock is not counted as let go twice.
//  - KLRECLOCKED first brings the handle in step with other programs, so it
//    answers for the record the handle is on now (50 when it was deleted, also
//    again while the cursor stands in the gap the deletion left).
#include "engine/api/handles.h"
#include "engine/api/session.h"
#include "engine/core/dispatch.h"
#include "engine/core/errors.h"
#include "engine/net/area_ops.h"
#include "engine/net/lock_lists.h"

namespace kl {

namespace {

// The checks every lock call makes, in this order: a networked start, a valid
// table or view handle.
bool CheckLockCall(TABLEHANDLE h) { return ISVALNETSTATE() && ISVALIDHANDLE(h); }

bool NonNull(const void *p) { return p != nullptr || SETKLERROR(KLERR_INVALID_ARGUMENT); }

// KLRECLOCKED's step, run through the area bracket: in step, then the test.
int16_t LockedOp(void *ctx) {
  if (!STUB_SYNCREC()) return 0;
  // After a reported deletion the cursor stands before a record the program
  // has not read: there is no current record to answer for.
  if (CursorInGap()) return SETKLERROR(KLERR_RECORD_DELETED);
  *static_cast<int16_t *>(ctx) = CHECKLCK() != 0 ? 1 : 0;
  return 1;
}

}  // namespace

}  // namespace kl

using namespace kl;

int16_t KLRECLOCK(TABLEHANDLE tblHandle, LOCKHANDLE *lockHandle) {
  if (lockHandle != nullptr) *lockHandle = 0;
  return KlCall([&] {
    if (!CheckLockCall(tblHandle) || !NonNull(lockHandle)) return;
    if (CURRRDEMPTY()) return;
    int16_t lh = 0;
    if (ADDLCK(&lh)) *lockHandle = lh;
  });
}

int16_t KLRECUNLOCK(TABLEHANDLE tblHandle, LOCKHANDLE lockHandle) {
  return KlCall([&] {
    if (!CheckLockCall(tblHandle)) return;
    if (!DELLCK(lockHandle) && KL_ERROR_CODE == 0) SETKLERROR(KLERR_INVALID_UNLOCK);
  });
}

int16_t KLRECLOCKED(TABLEHANDLE tblHandle, int16_t *isLocked) {
  if (isLocked != nullptr) *isLocked = 0;
  const int16_t code = KlCall([&] {
    if (!CheckLockCall(tblHandle) || !NonNull(isLocked)) return;
    if (CURRRDEMPTY()) return;
    int16_t locked = 0;
    if (STUB_AREAOP(&LockedOp, &locked)) *isLocked = locked;
  });
  if (code != 0 && isLocked != nullptr) *isLocked = 0;
  return code;
}

int16_t KLTBLNLOCKS(TABLEHANDLE tblHandle, int16_t *nLocks) {
  if (nLocks != nullptr) *nLocks = 0;
  return KlCall([&] {
    if (!CheckLockCall(tblHandle) || !NonNull(nLocks)) return;
    const auto *list = static_cast<const int32_t *>(CURRTBUF->lockList);
    *nLocks = list != nullptr ? static_cast<int16_t>(list[0]) : 0;
  });
}

int16_t KLRECGOTOLOCK(TABLEHANDLE tblHandle, LOCKHANDLE lockHandle) {
  return KlCall([&] {
    if (!CheckLockCall(tblHandle)) return;
    GOTOLCK(lockHandle);
  });
}
