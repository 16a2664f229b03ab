// lock_lists.cc - table lock lists.
//
// A list is MAXLOCKS + 2 signed 32-bit values: [0] the number of locks,
// [1..MAXLOCKS] the slot of each lock handle (0 free; a record number on a
// private table, an ordinal on a shared one), [MAXLOCKS + 1] the number of
// table handles linked to it.
//
// Invariants:
//  1. On a shared table the slots hold exactly the ordinals 1..count of this
//     session's record-lock entries in the lock file: a new lock is appended
//     (ordinal = the new count) and a removal moves every later ordinal down.
//  2. The list lives from the first lock to the close of the last handle on
//     its table, which releases every lock still in it.
#include "engine/net/lock_lists.h"

#include <cstring>

#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/index/primary_index.h"
#include "engine/net/area_ops.h"
#include "engine/net/image_areas.h"
#include "engine/net/lock_file.h"
#include "engine/net/registration.h"
#include "engine/storage/cursor.h"
#include "engine/storage/names.h"
#include "engine/storage/table_file.h"

namespace kl {

int16_t SEQNUM = 0;
int32_t RECNUM = 0;

namespace {

bool Current(NetHandleView *v) {
  return NETHANDLEVIEW != nullptr && NETHANDLEVIEW(v) && v->rd != nullptr && v->lockList != nullptr;
}
int32_t *List(const NetHandleView &v) { return static_cast<int32_t *>(*v.lockList); }
bool Shared(const NetHandleView &v) { return v.areaNo != nullptr && *v.areaNo != 0; }
void TableName(char *out, const NetHandleView &v) { CHGEXTDB(out, v.rd->fileName.c_str()); }

// *made is set when the list is a new one of this handle alone.
int32_t *GetList(const NetHandleView &v, bool *made = nullptr) {
  if (made != nullptr) *made = false;
  if (int32_t *l = List(v)) return l;
  if (LCKTBLFIND()) return List(v);
  if (made != nullptr) *made = true;
  const size_t n = static_cast<size_t>(v.maxLocks) + 2;
  auto *l = static_cast<int32_t *>(CALLOC1(static_cast<uint16_t>(n), sizeof(int32_t)));
  l[v.maxLocks + 1] = 1;
  *v.lockList = l;
  return l;
}

bool Valid(const NetHandleView &v, int16_t h) {
  int32_t *l = List(v);
  if (l == nullptr || h < 1 || h > v.maxLocks || l[h] == 0)
    return SETKLERROR(KLERR_INVALID_LOCK_HANDLE);
  return true;
}

int32_t RemoveShared(const NetHandleView &v, int32_t *l, int16_t h) {
  const int32_t n = l[h];
  l[h] = 0;
  --l[0];
  for (int16_t i = 1; i <= v.maxLocks; ++i)
    if (l[i] > n) --l[i];
  return n;
}

// Lets go of lock h of list l (the list of v's table): on a shared table its
// record-lock entry in the lock file first. false when that entry is gone.
bool Release(const NetHandleView &v, int32_t *l, int16_t h) {
  if (Shared(v)) {
    char name[kMaxPathLen + 1];
    TableName(name, v);
    // An entry another program removed (judging this session dead) keeps
    // its slot: the lock is not this program's to drop twice.
    if (REGFINDLOCK(name, static_cast<int16_t>(l[h]), 1, 1) == 0) return false;
    RemoveShared(v, l, h);
    return true;
  }
  l[h] = 0;
  --l[0];
  return true;
}

int16_t FreeSlot(const NetHandleView &v) {
  int32_t *l = List(v);
  for (int16_t i = 1; i <= v.maxLocks; ++i)
    if (l[i] == 0) return i;
  return 0;
}

}  // namespace

int16_t LCKTBLFIND() {
  NetHandleView v;
  if (!Current(&v) || v.otherList == nullptr) return 0;
  void *other = v.otherList(v.rd);
  if (other == nullptr) return 0;
  *v.lockList = other;
  ++static_cast<int32_t *>(other)[v.maxLocks + 1];
  return 1;
}

int16_t LCKTBLEXIT() {
  NetHandleView v;
  if (!Current(&v) || List(v) == nullptr) return 0;
  int32_t *l = List(v);
  // The handle lets go of the list before any lock is released: an internal
  // error in a release stops the engine, and the closing of every table in
  // that stop must not find the list a second time.
  *v.lockList = nullptr;
  if (--l[v.maxLocks + 1] <= 0) {
    const int16_t state = ISAM_STATE;
    for (int16_t h = 1; h <= v.maxLocks; ++h) {
      if (l[h] == 0) continue;
      const int16_t code = KL_ERROR_CODE;
      if (!WithFrame([&] { Release(v, l, h); })) RESETEX(EX_ERROR);
      KL_ERROR_CODE = code;
      // Stopped inside the release: the handle and its table are gone, and
      // the stop dropped every record lock of the session.
      if (ISAM_STATE != state) break;
    }
    FREE1(l);
  }
  return 0;
}

int16_t ADDLCK(int16_t *lockHandle) {
  *lockHandle = 0;
  NetHandleView v;
  if (!Current(&v)) return 0;
  bool made = false;
  int32_t *l = GetList(v, &made);
  if (l[0] >= v.maxLocks) return SETKLERROR(KLERR_TOO_MANY_LOCKS);
  if (Shared(v)) {
    const int16_t h = FreeSlot(v);
    ++l[0];
    l[h] = l[0];
    if (!STUB_AREAOP(&RECLOCK, nullptr)) {
      // An internal error inside the operation stopped the engine, and the
      // stop freed every list with the handles: nothing is left to undo.
      if (ISAM_STATE != 1 || !Current(&v) || List(v) != l) return 0;
      RemoveShared(v, l, h);
      if (made) {
        // The list was made for this lock: it goes with it, as before.
        FREE1(l);
        *v.lockList = nullptr;
      }
      return 0;
    }
    *lockHandle = h;
    return 1;
  }
  // The cursor to the record buffer's record first: that is the record the
  // lock is for (and the one to test for a lock already taken).
  {
    MemMark mark;
    if (v.cursorRestore != nullptr) v.cursorRestore();
  }
  if (SIMLCKTBLOURLCK(v.rcb->recNo) != 0) return SETKLERROR(KLERR_RECORD_LOCKED);
  const int16_t h = FreeSlot(v);
  ++l[0];
  l[h] = v.rcb->recNo;
  *lockHandle = h;
  return 1;
}

int16_t DELLCK(int16_t h) {
  NetHandleView v;
  if (!Current(&v) || !Valid(v, h)) return 0;
  return Release(v, List(v), h) ? 1 : 0;
}

int16_t GOTOLCK(int16_t h) {
  NetHandleView v;
  if (!Current(&v) || !Valid(v, h)) return 0;
  if (Shared(v)) {
    SEQNUM = static_cast<int16_t>(List(v)[h]);
    return STUB_AREAOP(&NETGOTOLOCK, nullptr);
  }
  RECNUM = List(v)[h];
  return v.gotoRecord != nullptr ? STUB_AREAOP(v.gotoRecord, &RECNUM) : 0;
}

int16_t CHECKLCK() {
  NetHandleView v;
  if (!Current(&v)) return 0;
  {
    MemMark mark;
    if (v.cursorRestore != nullptr) v.cursorRestore();
  }
  if (!Shared(v)) return SIMLCKTBLOURLCK(v.rcb->recNo);
  char name[kMaxPathLen + 1];
  TableName(name, v);
  return ISREGRECLOCK(name, v.rcb->recNo);
}

int16_t GETLCKHNDL(int16_t n) {
  NetHandleView v;
  if (n == 0 || !Current(&v) || List(v) == nullptr) return 0;
  for (int16_t h = 1; h <= v.maxLocks; ++h)
    if (List(v)[h] == n) return h;
  return 0;
}

int16_t FORCEADDLCK(int16_t h) {
  NetHandleView v;
  if (!Current(&v)) return 0;
  if (!Shared(v)) return SIMFORCEADDLCK(h);
  if (h < 1 || h > v.maxLocks) return 0;
  if (!RECLOCK(nullptr)) return 0;
  int32_t *l = GetList(v);
  ++l[0];
  l[h] = l[0];
  return 1;
}

int16_t SIMLCKTBLOURLCK(int32_t r) {
  NetHandleView v;
  if (!Current(&v) || List(v) == nullptr) return 0;
  for (int16_t h = 1; h <= v.maxLocks; ++h)
    if (List(v)[h] == r) return h;
  return 0;
}

int16_t SIMFORCEADDLCK(int16_t h) {
  NetHandleView v;
  if (!Current(&v) || List(v) == nullptr || h < 1 || h > v.maxLocks) return 0;
  ++List(v)[0];
  List(v)[h] = v.rcb->recNo;
  return 1;
}

void SIMLCKTBLRECADJ(int32_t r, bool insertion) {
  NetHandleView v;
  if (!Current(&v) || List(v) == nullptr) return;
  for (int16_t h = 1; h <= v.maxLocks; ++h) {
    int32_t &s = List(v)[h];
    if (s > r) s += insertion ? 1 : -1;
  }
}

int16_t RECLOCK(void *) {
  NetHandleView v;
  if (!Current(&v)) return 0;
  if (v.cursorRestore != nullptr) v.cursorRestore();
  BEGLOCKSEQ("RecLock");
  int16_t result = 0;
  const bool done = WithFrame([&] {
    // The lock file is held from before the change check to the end of the
    // enclosing sequence: no other program can change the table between the
    // check and the lock, nor after it, so nothing makes the area bracket
    // repeat the call once the entry is written (a repeat would refuse the
    // entry as another lock and leave it behind, unknown to the lock list).
    if (Shared(v)) {
      char name[kMaxPathLen + 1];
      TableName(name, v);
      FORCELOCKOPEN(name);
    }
    // In step with other programs (the deleted record cannot be locked). A
    // cursor left in the gap of a deletion already reported (50) stands
    // before a record the program has not read, which is not its current
    // record: 50 again, as a delete or change gives there, and nothing is
    // locked.
    result = NETSYNCREC();
    if (result && Shared(v) && CursorInGap()) result = SETKLERROR(KLERR_RECORD_DELETED);
    result = result && LOCKCURRENT();
    if (result && v.cursorSave != nullptr) v.cursorSave();
  });
  const int16_t code = ENDLOCKSEQ("RecLock");
  if (!done) CHECKEX();
  if (code != 0) KLERROR(code);
  return result;
}

int16_t NETGOTOLOCK(void *) {
  NetHandleView v;
  if (!Current(&v)) return 0;
  char name[kMaxPathLen + 1];
  TableName(name, v);
  BEGLOCKSEQ("SyncRec");
  int16_t result = 0;
  const bool done = WithFrame([&] {
    result = NETSYNCREC();
    const int32_t r = REGFINDLOCK(name, SEQNUM, 0, 0);
    if (r == 0) {
      // No lock of this session has that ordinal: the cursor stays.
      result = SETKLERROR(KLERR_INVALID_LOCK_HANDLE);
      return;
    }
    HXDPT(v.rcb, r);
    if (v.cursorSave != nullptr) v.cursorSave();
  });
  const int16_t code = ENDLOCKSEQ("SyncRec");
  if (!done) CHECKEX();
  if (code != 0) KLERROR(code);
  return result;
}

}  // namespace kl
