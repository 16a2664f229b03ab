// handles.cc - the table-handle list, opening and closing tables, the handle
// check and the current-handle variables.
//
// A table handle is entry index + 1 (1..MAXTABLES). A secondary-index handle
// carries the table handle in its low byte and the indexed field in its high
// byte. An entry of FHNDLLIST is in use while its rd is set; the table file
// name together with the open index field identifies an entry, so a table can
// be open once per index field.
//
// Invariants:
//  1. An entry in use owns its file name, its cursor and its index in-use set;
//     a free entry is all zero.
//  2. Every entry in use holds one registration (kind 2) of its table; a
//     failed open leaves no entry in use and no registration behind.
//  3. The current-handle variables describe the handle of the last successful
//     handle check; the storage core works on them.
#include "engine/api/handles.h"

#include <cstring>
#include <strings.h>

#include "engine/api/index_api.h"
#include "engine/api/recbuf.h"
#include "engine/api/record_search.h"
#include "engine/api/session.h"
#include "engine/core/dispatch.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/index/primary_index.h"
#include "engine/index/search.h"
#include "engine/index/secondary_index.h"
#include "engine/index/swap_need.h"
#include "engine/storage/cursor.h"
#include "engine/storage/names.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"

namespace kl {

TableEntry *FHNDLLIST = nullptr;

int16_t CURRBHNDL = 0;         // entry index of the current handle
int16_t CURRSXFLD = 0;         // index field of the current handle; 0 for a table handle
RD *CURRRD = nullptr;          // descriptor of the current table
RCB *CURRRCB = nullptr;        // the current entry's table cursor
TableEntry *CURRTBUF = nullptr;  // the current entry
RCB *CURRSXRCB = nullptr;      // secondary-index cursor of the current handle, or null

// Registration kind of every open table.
static constexpr int16_t kRegKindOpen = 2;
// Rights a table must grant to be opened, and the rights an unlocked one gets.
static constexpr uint8_t kFullTableRights = 31;
static constexpr uint8_t kFullFieldRights = 15;

// The password list. This engine offers no call that fills it, so a table
// with a password code is never unlocked; the list is kept so the rights
// check reads as it would with passwords.
static constexpr int kPassTableSize = 25;
static uint32_t PASSTAB[kPassTableSize];
static int16_t passCount = 0;

TableEntry *HANDLEPTR(int16_t i) { return &FHNDLLIST[i]; }
RD *RDOFHANDLE(int16_t i) { return FHNDLLIST[i].rd; }
RCB *RCBOFHANDLE(int16_t i) { return FHNDLLIST[i].rcb; }

static bool EntryInUse(int16_t i) {
  return FHNDLLIST != nullptr && i >= 0 && i < MAXTABLES && FHNDLLIST[i].rd != nullptr;
}

// ---- Index in-use sets ----------------------------------------------------------

uint8_t *SXALLOC(uint16_t numFields) {
  return static_cast<uint8_t *>(CALLOC1(static_cast<uint16_t>(numFields / 8 + 1), 1));
}

int16_t SXINUSE(int16_t entry, uint16_t field) {
  if (field < 1) return 0;
  const TableEntry &e = FHNDLLIST[entry];
  if (e.sxInUse == nullptr || e.rd == nullptr || field > e.rd->numFields) return 0;
  return (e.sxInUse[(field - 1) / 8] >> ((field - 1) % 8)) & 1;
}

void SETSXINUSE(int16_t entry, uint16_t field, int16_t on) {
  TableEntry &e = FHNDLLIST[entry];
  if (field < 1 || e.sxInUse == nullptr || e.rd == nullptr || field > e.rd->numFields) return;
  const uint8_t bit = static_cast<uint8_t>(1u << ((field - 1) % 8));
  if (on)
    e.sxInUse[(field - 1) / 8] |= bit;
  else
    e.sxInUse[(field - 1) / 8] &= static_cast<uint8_t>(~bit);
}

int16_t ANYSXINUSE(int16_t entry) {
  const TableEntry &e = FHNDLLIST[entry];
  if (e.sxInUse == nullptr || e.rd == nullptr) return 0;
  for (int i = 0; i < e.rd->numFields / 8 + 1; ++i)
    if (e.sxInUse[i]) return 1;
  return 0;
}

// ---- Handle check ------------------------------------------------------------

// A view's index cursor is its own, never a cached or shared one; a view
// whose index went (stale), or whose index is no longer valid for the table,
// is out of date. Out of line, so that the check of a table handle (every
// field call makes one) stays small enough to be inlined.
[[gnu::noinline]] static int16_t SetViewCursor(TABLEHANDLE h) {
  bool stale = false;
  CURRSXRCB = SxViewCursor(h, &stale);
  if (CURRSXRCB == nullptr || !ISVALIDSX(CURRSXRCB->rd, CURRRD))
    return SETKLERROR(KLERR_SX_OUT_OF_DATE);
  return 1;
}

int16_t SETHANDLEGLOBALS(TABLEHANDLE h) {
  CURRSXFLD = static_cast<int16_t>(SXFLDNUM(h));
  CURRBHNDL = BASEHANDLE(h);
  TableEntry *e = HANDLEPTR(CURRBHNDL);
  CURRRD = e->rd;
  CURRRCB = e->rcb;
  CURRTBUF = e;
  CURRSXRCB = nullptr;
  if (CURRSXFLD != 0 && !SetViewCursor(h)) return 0;
  e->lastSxField = CURRSXFLD;
  e->lastSxRcb = CURRSXRCB;
  return 1;
}

int16_t ISVALIDHANDLE(TABLEHANDLE h) {
  if (h == 0) return SETKLERROR(KLERR_INVALID_TABLE_HANDLE);
  const int16_t i = BASEHANDLE(h);
  if (!EntryInUse(i)) return SETKLERROR(KLERR_INVALID_TABLE_HANDLE);
  if (ISSXHANDLE(h)) {
    const uint16_t f = SXFLDNUM(h);
    if (f > FHNDLLIST[i].rd->numFields || !SXINUSE(i, f))
      return SETKLERROR(KLERR_INVALID_TABLE_HANDLE);
  }
  return SETHANDLEGLOBALS(h);
}

// Runs f() in a frame of its own and clears whatever it raised: for clean-up
// after an error, where the first error is the one reported.
template <class F>
static void Quietly(F &&f) {
  ExFrame frame;
  try {
    f();
  } catch (const EngineRaise &) {
    frame.popAndReset();
  }
}

// ---- List life cycle -------------------------------------------------------------

void INITFHLIST() {
  FHNDLLIST = static_cast<TableEntry *>(
      CALLOC1(static_cast<uint16_t>(MAXTABLES), static_cast<uint16_t>(sizeof(TableEntry))));
  CURRBHNDL = 0;
  CURRSXFLD = 0;
  CURRRD = nullptr;
  CURRRCB = nullptr;
  CURRTBUF = nullptr;
  CURRSXRCB = nullptr;
}

void EXITFHLIST() {
  if (FHNDLLIST != nullptr) FREE1(FHNDLLIST);
  FHNDLLIST = nullptr;
  CURRTBUF = nullptr;
  CURRRD = nullptr;
  CURRRCB = nullptr;
  CURRSXRCB = nullptr;
}

// Closes every entry in use with the forced close. A failure on one entry does
// not keep the others open: its exception is cleared, the first error code
// stays set. An internal error inside a close stops the engine there and
// then: that stop closes every other entry and frees the list, so nothing is
// left for this loop.
void TBLCLOSEALL() {
  if (FHNDLLIST == nullptr) return;
  int16_t firstError = 0;
  for (int16_t i = 0; FHNDLLIST != nullptr && i < MAXTABLES; ++i) {
    if (FHNDLLIST[i].rd == nullptr) continue;
    // Views go first, stale ones too (their own close refuses them).
    for (uint16_t f = 1; f <= FHNDLLIST[i].rd->numFields; ++f) {
      if (!SXINUSE(i, f)) continue;
      SxViewRelease(SXHANDLE(static_cast<TABLEHANDLE>(i + 1), f));
      SETSXINUSE(i, f, 0);
    }
    ExFrame frame;
    try {
      INTKLCLOSE(static_cast<TABLEHANDLE>(i + 1), 1);
    } catch (const EngineRaise &) {
      frame.popAndReset();
      if (FHNDLLIST == nullptr) {
        if (firstError == 0) firstError = KL_ERROR_CODE;
        break;
      }
      // The close could not finish; let go of the entry so the list is
      // consistent for the descriptor tear-down that follows.
      TableEntry &e = FHNDLLIST[i];
      if (e.rd != nullptr) {
        if (RCB *c = e.rcb) Quietly([c] { RCLOSE(c); });
        if (e.fileName) FREE1(e.fileName);
        if (e.sxInUse) FREE1(e.sxInUse);
        e = TableEntry{};
      }
    }
    if (firstError == 0) firstError = KL_ERROR_CODE;
  }
  SxViewReleaseAll();
  if (firstError != 0) SETKLERROR(firstError);
}

// ---- Open-time checks -------------------------------------------------------------

// The drive a file name starts with (1 = A), or 0 for the current drive.
static int16_t DriveOf(const char *fileName) {
  if (fileName != nullptr && fileName[0] != '\0' && fileName[1] == ':') {
    const char c = fileName[0];
    if (c >= 'a' && c <= 'z') return static_cast<int16_t>(c - 'a' + 1);
    if (c >= 'A' && c <= 'Z') return static_cast<int16_t>(c - 'A' + 1);
  }
  return 0;
}

int16_t CKDRIVEREADY(const char *fileName) {
  if (DRIVEREADY(DriveOf(fileName))) return 1;
  return SETKLERROR(KLERR_DRIVE_NOT_READY);
}

// fullName must hold kMaxPathLen + 1 bytes: full paths may be longer than the
// 79 bytes a table header keeps.
int16_t VALTBLNAME(const char *name, char *fullName) {
  if (name == nullptr || name[0] == '\0' || !CHECKNAME(name))
    return SETKLERROR(KLERR_INVALID_TABLE_NAME);
  CHGEXTDB(fullName, name);
  // A full path that does not fit is refused, never shortened into another path.
  if (!REALNAME(fullName, fullName)) return SETKLERROR(KLERR_INVALID_TABLE_NAME);
  if (ISDIRNAME(fullName)) return SETKLERROR(KLERR_INVALID_TABLE_NAME);
  return 1;
}

static bool PasswordKnown(uint32_t code) {
  for (int16_t i = 0; i < passCount; ++i)
    if (PASSTAB[i] == code) return true;
  return false;
}

// Grants the open when the table gives full rights, or unlocks a
// password-protected table whose code is in the password list.
static int16_t CheckRights(RD *rd) {
  if (rd->tableRights >= kFullTableRights) return 1;
  if (rd->tableRights == 0 && PasswordKnown(rd->passCode)) {
    rd->tableRights = kFullTableRights;
    rd->fieldRights = kFullFieldRights;
    return 1;
  }
  return SETKLERROR(KLERR_PASSWORD_RIGHTS);
}

// Without the multi-user operations (KLINIT) no deregistration lets go of a
// table's descriptor, as the last one does after KLNETINIT: a table that no
// handle uses any more is written back and forgotten here. With the
// descriptor goes this program's hold on the table's files, so another
// program may open the table once this one has closed it (and this one reads
// it afresh at its next open).
static void ForgetIfUnused(const char *fullName) {
  if (NET_OPS.PTR_DEREGTBL != nullptr || FHNDLLIST == nullptr) return;
  char name[kMaxPathLen + 1];
  CHGEXTDB(name, fullName);
  if (!REALNAME(name, name)) return;
  RD *rd = INRDCHAIN(name);
  if (rd == nullptr) return;
  for (int16_t i = 0; i < MAXTABLES; ++i)
    if (FHNDLLIST[i].rd == rd) return;
  if (CURRRD == rd) CURRRD = nullptr;
  RFORGET(rd);
}

int16_t CKTBLOP(char *name, char *fullName, RD **rdOut, int16_t kind, int16_t indexField) {
  *rdOut = nullptr;
  if (name != nullptr) ZAPEXT(name);
  if (!VALTBLNAME(name, fullName)) return 0;
  for (int16_t i = 0; i < MAXTABLES; ++i) {
    const TableEntry &e = FHNDLLIST[i];
    if (e.rd != nullptr && e.openIndexField == indexField && e.fileName != nullptr &&
        strcasecmp(e.fileName, fullName) == 0)
      return SETKLERROR(KLERR_TABLE_OPEN);
  }
  if (!CKDRIVEREADY(fullName)) return 0;
  RD *rd = STUB_REGFINDREL(fullName, kind);
  if (rd == nullptr) {
    if (KL_ERROR_CODE == 0) SETKLERROR(REGFINDCODE != 0 ? REGFINDCODE : int16_t{KLERR_TABLE_NOT_FOUND});
    return 0;
  }
  if (!CheckRights(rd)) {
    const int16_t code = KL_ERROR_CODE;
    STUB_DEREGTBL(fullName, kind);
    ForgetIfUnused(fullName);
    SETKLERROR(code);
    return 0;
  }
  *rdOut = rd;
  return 1;
}

TABLEHANDLE FINDSXMHANDLE(const char *name, int16_t indexField) {
  if (FHNDLLIST == nullptr || name == nullptr) return 0;
  char fullName[kMaxPathLen + 1];
  CHGEXTDB(fullName, name);
  if (!REALNAME(fullName, fullName)) return 0;
  for (int16_t i = 0; i < MAXTABLES; ++i) {
    const TableEntry &e = FHNDLLIST[i];
    if (e.rd != nullptr && e.openIndexField == indexField && e.fileName != nullptr &&
        strcasecmp(e.fileName, fullName) == 0)
      return static_cast<TABLEHANDLE>(i + 1);
  }
  return 0;
}

// ---- Open ----------------------------------------------------------------------

// Runs body() between BEGLOCKSEQ and ENDLOCKSEQ with the given label; the
// sequence is ended also when body() raises, and the error passes on.
template <class F>
static void InLockSeq(const char *label, F &&body) {
  STUB_BEGLOCKSEQ(label);
  if (!WithFrame(body)) {
    const int16_t code = KL_ERROR_CODE;
    Quietly([&] { STUB_ENDLOCKSEQ(label); });
    KL_ERROR_CODE = code;
    CHECKEX();
    return;
  }
  STUB_ENDLOCKSEQ(label);
}

namespace {
// What an open has done so far, so that a failure can undo exactly that.
struct OpenState {
  char fullName[kMaxPathLen + 1] = {0};
  bool registered = false;
  int16_t entry = -1;
  RCB *rcb = nullptr;  // the new cursor until the entry owns it
};
}  // namespace

// The steps of an open after the checks; reports failures by error code or by
// raising.
static void OpenSteps(OpenState &st, char *name, TABLEHANDLE *handle, int16_t indexField,
                      int16_t saveMode) {
  RD *rd = nullptr;
  if (!CKTBLOP(name, st.fullName, &rd, kRegKindOpen, indexField)) return;
  st.registered = true;
  if (indexField != 0 && !ISINDEXED(rd)) {
    SETKLERROR(KLERR_TABLE_NOT_INDEXED);
    return;
  }
  for (int16_t i = 0; i < MAXTABLES; ++i) {
    if (FHNDLLIST[i].rd == nullptr) {
      st.entry = i;
      break;
    }
  }
  if (st.entry < 0) {
    SETKLERROR(KLERR_NO_TABLE_HANDLES);
    return;
  }
  *handle = static_cast<TABLEHANDLE>(st.entry + 1);

  int16_t areaNo = 0;
  int32_t windowStart = 0;
  InLockSeq("addtbl", [&] {
    STUB_FORCELOCKOPEN(rd->fileName.c_str());
    STUB_CHECKOBSOLETE(rd);
    st.rcb = ROPEN(rd);
    DTOFIRST(st.rcb);
    STUB_INITIMAREA(st.rcb, &areaNo, &windowStart);
    CURRRCB = st.rcb;
  });

  // Every index of the table comes onto the descriptor chain, so that the
  // incremental ones are kept in step with changes through any handle.
  ROPENSX(st.rcb);
  RCB *probe = ROPEN(rd);
  const bool probed = WithFrame([&] { DTOLAST(probe); });
  RCLOSE(probe);
  if (!probed) CHECKEX();
  // The swap buffer grows here, when it must, to what the tables now open can
  // pin at once; no change can then run out of room for its blocks.
  FitSwapBuffer();

  char *entryName = static_cast<char *>(CALLOC1(kMaxPathLen + 1, 1));
  uint8_t *sxSet = nullptr;
  if (!WithFrame([&] { sxSet = SXALLOC(rd->numFields); })) {
    FREE1(entryName);
    CHECKEX();
  }
  CHGEXTDB(entryName, rd->fileName.c_str());
  if (!WithFrame([&] {
        if (!REALNAME(entryName, entryName)) SETKLERROR(KLERR_INVALID_TABLE_NAME);
      }) ||
      KL_ERROR_CODE != 0) {
    FREE1(entryName);
    if (sxSet) FREE1(sxSet);
    CHECKEX();
    return;
  }
  TableEntry &e = FHNDLLIST[st.entry];
  e.fileName = entryName;
  e.rd = rd;
  e.rcb = st.rcb;
  st.rcb = nullptr;  // owned by the entry from here on
  e.imAreaNo = areaNo;
  // The window start means nothing without an image area.
  e.imWindowStart = areaNo != 0 ? windowStart : 0;
  e.sxInUse = sxSet;
  e.lastSxField = 0;
  e.lastSxRcb = nullptr;
  e.saveMode = saveMode;
  e.openIndexField = indexField;
  CURRRD = rd;
  CURRBHNDL = st.entry;
  CURRTBUF = &e;
  CURRRCB = e.rcb;
  CURRSXFLD = 0;
  CURRSXRCB = nullptr;
  STUB_LCKTBLFIND();
}

int16_t INTKLOPEN(char *name, TABLEHANDLE *handle, int16_t indexField, int16_t saveMode) {
  OpenState st;
  bool completed = false;
  Quietly([&] {
    OpenSteps(st, name, handle, indexField, saveMode);
    completed = true;
  });
  if (!completed && KL_ERROR_CODE == 0) KL_ERROR_CODE = HW_ERROR_CODE;
  // After an internal error the engine is already torn down: nothing to undo.
  if (ISAM_STATE != 1 || FHNDLLIST == nullptr) {
    *handle = 0;
    return KL_ERROR_CODE;
  }
  if (!completed || KL_ERROR_CODE != 0) {
    const int16_t code = KL_ERROR_CODE;
    // Nothing of a failed open stays behind: not the cursor, not the entry,
    // not the registration.
    if (st.rcb != nullptr) Quietly([&] { RCLOSE(st.rcb); });
    if (st.entry >= 0 && FHNDLLIST[st.entry].rd != nullptr) {
      TableEntry &e = FHNDLLIST[st.entry];
      RCB *c = e.rcb;
      Quietly([&] { STUB_LCKTBLEXIT(); });
      Quietly([&] { RCLOSE(c); });
      if (e.fileName) FREE1(e.fileName);
      if (e.sxInUse) FREE1(e.sxInUse);
      e = TableEntry{};
    }
    if (st.registered) Quietly([&] { STUB_DEREGTBL(st.fullName, kRegKindOpen); });
    if (st.registered) Quietly([&] { ForgetIfUnused(st.fullName); });
    KL_ERROR_CODE = code;
    *handle = 0;
  }
  return KL_ERROR_CODE;
}

// ---- Close ---------------------------------------------------------------------

int16_t INTKLCLOSE(TABLEHANDLE h, int16_t forced) {
  if (!ISVALIDHANDLE(h)) return KL_ERROR_CODE;
  const int16_t i = BASEHANDLE(h);
  TableEntry &e = FHNDLLIST[i];
  bool driveReady = true;
  if (!forced) {
    if (!CKDRIVEREADY(e.fileName)) return KL_ERROR_CODE;
  } else {
    // Only a question here: a drive that is not ready decides how the table
    // is let go, and is not an error of the forced close.
    const int16_t code = KL_ERROR_CODE;
    const int16_t hwCode = HW_ERROR_CODE;
    driveReady = DRIVEREADY(DriveOf(e.fileName)) != 0;
    KL_ERROR_CODE = code;
    HW_ERROR_CODE = hwCode;
  }
  if (ISSXHANDLE(h)) {
    // The view's own index cursor goes with it.
    SETSXINUSE(i, SXFLDNUM(h), 0);
    SxViewRelease(h);
    return KL_ERROR_CODE;
  }
  // An entry with a secondary index still open stays open for it.
  if (ANYSXINUSE(i)) return KL_ERROR_CODE;

  STUB_LCKTBLEXIT();
  // An internal error while the locks were let go stopped the engine, and
  // that stop closed this entry with all the others.
  if (FHNDLLIST == nullptr) return KL_ERROR_CODE;
  RCB *c = e.rcb;
  RCLOSESX(c);
  RD *rd = e.rd;
  const int16_t areaNo = e.imAreaNo;
  char fileName[kMaxPathLen + 1];
  std::strncpy(fileName, e.fileName, kMaxPathLen);
  fileName[kMaxPathLen] = '\0';
  e.rcb = nullptr;
  RCLOSE(c);
  FREE1(e.fileName);
  if (e.sxInUse) FREE1(e.sxInUse);
  e = TableEntry{};
  CURRRCB = nullptr;
  CURRTBUF = nullptr;
  // The handle's record buffers go with it, before anything that may fail:
  // a buffer left behind would pass as a buffer of the next table that gets
  // this handle number.
  RECTBLCLOSE(h);

  // Another entry may still use the descriptor (the same table open on a
  // secondary index); it is then only written, never dropped.
  bool shared = false;
  for (int16_t j = 0; j < MAXTABLES; ++j)
    if (FHNDLLIST[j].rd == rd) shared = true;

  // A password-protected table asks for its password again at the next open.
  // (Before the registration goes: with the last one the descriptor goes too.)
  if (rd->passCode != 0) {
    rd->tableRights = 0;
    rd->fieldRights = 0;
  }
  if (!forced || driveReady) {
    RSAVE(rd);
    InLockSeq("imret", [&] {
      STUB_DEREGTBL(fileName, kRegKindOpen);
      if (areaNo != 0) STUB_RMIMAREA(fileName, areaNo);
    });
    if (!shared) ForgetIfUnused(fileName);
  } else if (!shared) {
    if (CURRRD == rd) CURRRD = nullptr;
    // Dropped without writing (RFREE1 also drops its blocks and handles).
    RFREE1(rd);
    rd = nullptr;
  }
  return KL_ERROR_CODE;
}

// ---- Exported ------------------------------------------------------------------

}  // namespace kl

using namespace kl;

int16_t KLTBLOPEN(char *tblName, TABLEHANDLE *tblHandle, int16_t indexField,
                  int16_t saveEveryChange) {
  if (tblHandle != nullptr) *tblHandle = 0;
  const int16_t code = KlCall([&] {
    if (tblHandle == nullptr) KLERROR(KLERR_INVALID_ARGUMENT);
    TABLEHANDLE h = 0;
    INTKLOPEN(tblName, &h, indexField, saveEveryChange);
    if (KL_ERROR_CODE == 0 && indexField != 0) {
      h = FINDSXMHANDLE(tblName, indexField);
      if (h == 0 || !ISVALIDHANDLE(h)) {
        if (KL_ERROR_CODE == 0) SETKLERROR(KLERR_INVALID_TABLE_HANDLE);
      } else if (indexField < 1 || indexField > CURRRD->numFields) {
        SETKLERROR(KLERR_INVALID_FIELD_HANDLE);
      } else {
        // The view on the field's index; a failure leaves the entry to the
        // close below.
        TABLEHANDLE view = 0;
        Quietly([&] { INTKLOPENINDEX(h, indexField, &view); });
        if (KL_ERROR_CODE == 0 && view == 0)
          SETKLERROR(HW_ERROR_CODE != 0 ? HW_ERROR_CODE : int16_t{KLERR_SX_NOT_FOUND});
        if (KL_ERROR_CODE == 0) h = view;
      }
      if (KL_ERROR_CODE != 0) {
        const int16_t failed = KL_ERROR_CODE;
        if (h != 0) INTKLCLOSE(h, 0);
        SETKLERROR(failed);
      }
    }
    if (KL_ERROR_CODE == 0) *tblHandle = h;
  });
  if (code != 0 && tblHandle != nullptr) *tblHandle = 0;
  return code;
}

int16_t KLTBLCLOSE(TABLEHANDLE tblHandle) {
  return KlCall([&] {
    INTKLCLOSE(tblHandle, 0);
    if (ISSXHANDLE(tblHandle) && KL_ERROR_CODE == 0)
      INTKLCLOSE(static_cast<TABLEHANDLE>(tblHandle & 0xFF), 0);
  });
}

int16_t KLSAVE(void) {
  return KlCall([] { SAVEALL(); });
}

namespace kl {

// ---- Cursor positions ------------------------------------------------------------

// The cursor a handle navigates with: the secondary-index cursor for a handle
// on an index, else the table cursor.
RCB *WorkCursor() { return CURRSXFLD != 0 ? CURRSXRCB : CURRRCB; }

void CURSORSAVE() {
  if (RCB *c = WorkCursor()) SXCURSORSAVE(c);
}

void CURSORRESTORE() {
  if (RCB *c = WorkCursor()) SXCURSORRESTORE(c);
}

void MCURSORSAVE() {
  ADJSXRCB();
  CURSORSAVE();
}

void MCURSORRESTORE() {
  CURSORRESTORE();
  ADJRCB();
}

// A move to record n of a keyed table within the block the last descent by
// record number ended in, while no block has changed since (nothing dirtied,
// loaded or let go: BlockChangeCount), and n among the numbers that descent
// found would take its path: a descent now would read the same bytes, make
// the same checks with the same outcome and end on that block, with the
// cursor on record n - first of it. The cursor already holds that block, so
// GETBLOCK only sets its record pointers as the descent's own GETBLOCK does.
// A listing that moves to record after record descends once per block.
void MoveToRecord(RCB *c, int32_t n) {
  const RecordDescent &d = LastRecordDescent();
  RD *rd = c->rd;
  if (d.valid && d.rd == rd && d.changes == BlockChangeCount() && n >= d.lo && n <= d.hi &&
      ISINDEXED(rd) && c->indexRCB != nullptr && c->blockBuf != nullptr &&
      BRD[c->slot] == rd && BNUM[c->slot] == d.block) {
    GETBLOCK(c, d.block, 0);
    c->curTup = c->firstTup + static_cast<size_t>(n - d.first) * c->recSize;
    c->recNo = n;
    return;
  }
  HXDPT(c, n);
}

uint8_t *CURRTPTR(RCB *c) {
  // A cursor that holds its block and stands before a record of it: PTNEXT
  // would hand out curTup and step past it, PTPREV step back inside the
  // block, so the record is curTup and the cursor stays as it is.
  if (c->blockBuf != nullptr && reinterpret_cast<uintptr_t>(c->curTup) <
                                    reinterpret_cast<uintptr_t>(c->lastTup) + c->recSize)
    return c->curTup;
  uint8_t *p = PTNEXT(c);
  if (p != nullptr) PTPREV(c);
  return p;
}

uint8_t *CURRRCBREC(int16_t entry) { return CURRTPTR(RCBOFHANDLE(entry)); }

int16_t CURRRDEMPTY() {
  if (CURRRD->numRecs == 0) {
    SETKLERROR(KLERR_EMPTY_TABLE);
    return 1;
  }
  return 0;
}

// A number wider than the field keeps its last width characters, so the
// field is never overrun. No terminator is written.
void NUMTOASCIIFLD(int32_t number, char *buf, int16_t width) {
  if (width <= 0) return;
  const bool negative = number < 0;
  uint32_t v = negative ? 0u - static_cast<uint32_t>(number) : static_cast<uint32_t>(number);
  int16_t pos = width;
  do {
    buf[--pos] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && pos > 0);
  if (negative && pos > 0) buf[--pos] = '-';
  while (pos > 0) buf[--pos] = ' ';
}

}  // namespace kl
