// session.cc - the engine's life cycle: start (KLINIT, KLNETINIT), stop
// (KLEXIT), the start-up defaults, the state checks and the call frame.
//
// Engine state ISAM_STATE: 0 not started, 1 running, 2 stopped by a fatal
// error (only a new start leaves it). Every exported call that may touch files
// runs in the call frame (KlCall: INITKLIF ... EXITKLIF); pure queries of
// descriptors in memory use the light entry (ISVALKLSTATE and the handle check).
#include "engine/api/session.h"

#include <pthread.h>

#include <cstring>

#include "engine/api/engine_api.h"
#include "engine/api/handles.h"
#include "engine/api/index_api.h"
#include "engine/api/recbuf.h"
#include "engine/core/dispatch.h"
#include "engine/core/os_layer.h"
#include "engine/index/secondary_index.h"
#include "engine/net/area_ops.h"
#include "engine/net/net_ops.h"
#include "engine/storage/compare.h"
#include "engine/storage/journal.h"
#include "engine/storage/names.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"

namespace kl {

int16_t DEFSWAPSIZE = 32;
int16_t DEFMAXTABLES = 5;
int16_t DEFMAXRECBUFS = 10;
int16_t DEFMAXLOCKS = 32;
int16_t DEFMAXFILES = 10;
const char *DEFSORTTABLE = nullptr;
int16_t DEFHWHANDLER = 1;
int16_t MAXTABLES = 5;
int16_t MAXRECBUFS = 10;
int16_t MAXLOCKS = 32;
char netUser[16] = "";

namespace {

// Whether the multi-user slots are filled (the engine was started with
// KLNETINIT); ISVALNETSTATE answers from it.
bool multiUserSlots = false;

// Range check of one KLSETDEFAULTS argument; 0 means "leave unchanged".
bool inRange(int16_t v, int16_t lo, int16_t hi) { return v == 0 || (v >= lo && v <= hi); }

// A start takes its active limits from the defaults.
void TakeDefaults() {
  MAXTABLES = DEFMAXTABLES;
  MAXRECBUFS = DEFMAXRECBUFS;
  MAXLOCKS = DEFMAXLOCKS;
  HWHANDLER = DEFHWHANDLER;
}

// An internal error stops the engine through this hook.
int16_t teardownForFatal(int16_t flag) { return EXITISAMSTATE(flag); }

// A child made by fork() is not its parent's engine, however the parent
// started it: it starts one of its own when it needs one. (The lower layers'
// fork handlers let go of the parent's holds, lock files and session; the
// parent's tables, buffers and changes are the parent's alone.)
void ForgetEngineInChild() { ISAM_STATE = 0; }

}  // namespace

// ---- State checks --------------------------------------------------------------

int16_t ISVALKLSTATE() {
  KL_ERROR_CODE = 0;
  HW_ERROR_CODE = 0;
  INT_ERROR_CODE = 0;
  switch (ISAM_STATE) {
    case 1:
      return 1;
    case 0:
      return SETKLERROR(KLERR_NOT_INITIALIZED);
    case 2:
      return SETKLERROR(KLERR_PREVIOUS_FATAL);
    default:
      INTERR(KLERR_PREVIOUS_FATAL);
      return 0;
  }
}

int16_t ISVALINITSTATE() {
  if (ISAM_STATE == 1) return SETKLERROR(KLERR_ALREADY_INITIALIZED);
  ISAM_STATE = 0;
  return 1;
}

int16_t ISVALNETSTATE() {
  if (multiUserSlots) return 1;
  return SETKLERROR(KLERR_NOT_NET_INITIALIZED);
}

int16_t CKSTRINGLEN(const char *text, int16_t maxLen) {
  if (text == nullptr) return 1;
  if (std::strlen(text) <= static_cast<size_t>(maxLen < 0 ? 0 : maxLen)) return 1;
  return SETKLERROR(KLERR_INVALID_ARGUMENT);
}

// ---- Dispatch slot filling -----------------------------------------------------------

// Fills the multi-user slots: the network parameter check and the operations
// of the multi-user layer (session, lock files, registration). Slots whose
// operations do not exist yet stay empty and do the single-user thing.
// The current table handle as the multi-user operations see it.
static bool NetCurrentHandle(NetHandleView *v) {
  if (CURRTBUF == nullptr || CURRTBUF->rd == nullptr) return false;
  v->rd = CURRRD;
  v->rcb = CURRRCB;
  v->areaNo = &CURRTBUF->imAreaNo;
  v->windowStart = &CURRTBUF->imWindowStart;
  v->sxRcb = CURRSXRCB;
  v->sxField = CURRSXFLD;
  v->lockList = &CURRTBUF->lockList;
  v->maxLocks = MAXLOCKS;
  v->otherList = [](const RD *rd) -> void * {
    for (int16_t i = 0; FHNDLLIST != nullptr && i < MAXTABLES; ++i)
      if (&FHNDLLIST[i] != CURRTBUF && FHNDLLIST[i].rd == rd && FHNDLLIST[i].lockList != nullptr)
        return FHNDLLIST[i].lockList;
    return nullptr;
  };
  v->cursorRestore = &MCURSORRESTORE;
  v->cursorSave = &MCURSORSAVE;
  v->gotoRecord = &GOTOREC;
  return true;
}

void STUB_INIT_CUR() {
  NETFILLOPS(&NET_OPS, DEFMAXTABLES);
  NETHANDLEVIEW = &NetCurrentHandle;
  NET_OPS.PTR_CKNETPARAM = &CKNETPARAM;
  multiUserSlots = true;
}

void STUB_NULL_CUR() {
  NET_OPS = NetOps{};
  multiUserSlots = false;
}

// The secondary-index operations, installed at every start, so that searches
// find records through an index before any index call has run.
void STUB_INIT_SX() {
  SX_OPS = {&SxFindSlot, &SxFindRangeFieldSlot, &UsefulSxSlot, &SxGotoSlot,
            &SxTopSlot,  &SxBottomSlot,         &SxPrevSlot,   &SxNextSlot};
}

// ---- Network parameters -------------------------------------------------------------

int16_t CKNETPARAM(char *dirOut, const char *netDir, int16_t netType, const char *userName) {
  if (netType < 1 || netType > 8) return SETKLERROR(KLERR_INVALID_NET_TYPE);
  if (!CKSTRINGLEN(userName, 15)) return 0;
  dirOut[0] = '\0';
  if (netDir != nullptr) {
    if (std::strlen(netDir) >= 79) return SETKLERROR(KLERR_INVALID_DIRECTORY);
    std::strcpy(dirOut, netDir);
  }
  if (netType != 1) {
    if (!ISDIRNAME(dirOut)) return SETKLERROR(KLERR_INVALID_DIRECTORY);
    if (!REALNAME(dirOut, dirOut)) return SETKLERROR(KLERR_INVALID_DIRECTORY);
  }
  return 1;
}

// ---- Engine-state set-up and tear-down ---------------------------------------------

int16_t INITISAMSTATE(int16_t maxFiles, const char *sortTable, const char *netDir,
                      int16_t netKind, const char *userName, int16_t swapSize) {
  EXINIT();
  // The hooks through which lower layers reach upper ones.
  teardownHook = &teardownForFatal;
  InstallStorageHooks();
  OSINIT(maxFiles);
  static bool forkHandler = false;
  if (!forkHandler) {
    pthread_atfork(nullptr, nullptr, &ForgetEngineInChild);
    forkHandler = true;
  }
  OSSAVEHWHANDLER();
  OSSAVECBRKHANDLER();
  {
    ExFrame frame;
    try {
      // Without a network the parameter check leaves dir alone: no directory.
      char dir[kMaxPathLen + 1] = "";
      bool ok = STUB_CKNETPARAM(dir, netDir, static_cast<int16_t>(netKind + 1), userName) &&
                REQMEM(static_cast<uint16_t>(swapSize + 4)) && LOADSORTTABLE(sortTable);
      if (ok) {
        NETTYPE = netKind;
        std::strncpy(NETDIR, dir, sizeof NETDIR - 1);
        NETDIR[sizeof NETDIR - 1] = '\0';
        std::strncpy(netUser, userName != nullptr ? userName : "", sizeof netUser - 1);
        netUser[sizeof netUser - 1] = '\0';
        STUB_KLLOGIN(NETDIR, NETTYPE, netUser);
        INITFHLIST();
        RLISTINIT();
        JournalStart();
        NUMSLOTS = static_cast<uint16_t>(swapSize);
        SWAPINIT(static_cast<uint16_t>(swapSize));
        ISAMRDCHAIN = nullptr;
        ISAMRCBCHAIN = nullptr;
        ISAM_STATE = 1;
      }
    } catch (const EngineRaise &) {
      int16_t code = KL_ERROR_CODE;
      frame.pop();
      EXITISAMSTATE(1);
      KL_ERROR_CODE = code;
    } catch (const std::bad_alloc &) {
      frame.pop();
      EXITISAMSTATE(1);
      KL_ERROR_CODE = KLERR_NO_MEMORY;
    }
  }
  OSRESTORECBRKHANDLER();
  OSRESTOREHWHANDLER();
  EXVECTOR = 0;
  if (ISAM_STATE != 1) {
    // A failed start (checks or set-up) leaves the engine not started. A start
    // that failed after loading the sort order has freed it in the tear-down.
    NETTYPE = 0;
    OSEXIT();
  }
  return KL_ERROR_CODE;
}

// Each step of the tear-down runs in a frame of its own: an error in one step
// (a table that cannot be written back, say) is reported, but never leaves the
// later steps undone, so everything the session holds is released.
int16_t EXITISAMSTATE(int16_t flag) {
  int16_t firstError = 0;
  auto step = [&firstError](auto &&work) {
    if (!WithFrame(work) && firstError == 0) firstError = KL_ERROR_CODE;
    RESETEX(EX_ERROR);
  };
  step([] { RLISTEXIT(); });
  step([] { TBLCLOSEALL(); });
  step([] { SxReleaseStale(); });
  step([] { EXITFHLIST(); });
  step([] { RFORGALL(); });
  step([] { SWAPFREE(); });
  step([] { STUB_FILEDEREGALL(1); });
  step([flag] { STUB_KLLOGOUT(flag); });
  step([] { FreeSortTable(); });
  if (ISAM_STATE == 1) ISAM_STATE = 0;
  if (firstError != 0) KL_ERROR_CODE = firstError;
  return KL_ERROR_CODE;
}

// ---- Call frame --------------------------------------------------------------------

int16_t INITKLIF() {
  PUSHEX();
  MARKM();
  OSSAVEHWHANDLER();
  OSSAVECBRKHANDLER();
  return ISVALKLSTATE() && CKSTACK(1000) && CKMEM(2048);
}

int16_t EXITKLIF() {
  try {
    if (INT_ERROR_CODE != 0 && ISAM_STATE == 1) INTERR(INT_ERROR_CODE);
  } catch (...) {
  }
  OSRESTOREHWHANDLER();
  OSRESTORECBRKHANDLER();
  POPMALL();
  if (STACKX > 0) {
    RESETEX(POLLEX());
    --STACKX;
  }
  // Leaving the outermost frame ends the call: no exception may stay pending
  // into the next call, where a loop's CHECKEX would take it for a fresh error.
  if (STACKX == 0) {
    EXVECTOR = 0;
    SxReleaseStale();  // indexes let go during the call, with their views' cursors
    NETCALLEND();  // no lock file or control-file mutex outlives the call
    ++recordCheckStamp;  // what the call changed is checked again by the next field call
  }
  if (HW_ERROR_CODE != 0) KL_ERROR_CODE = HW_ERROR_CODE;
  return KL_ERROR_CODE;
}

// The light frame makes the checks of INITKLIF (state, stack, memory: codes
// 78/79, 127, 40) and pushes the same exception frame, so a raise inside
// ends the work as it would in the full frame. What it leaves out cannot
// change the answer of a call that makes no operating-system call, takes no
// lock and no temporary memory:
//  - the device-error handler and the break hold-off only matter while the
//    engine is inside an operating-system call;
//  - no memory level is opened: GETM opens level 0 itself if it is ever
//    called, and the way out then frees it through EXITKLIF;
//  - INT_ERROR_CODE and HW_ERROR_CODE, cleared by the state check, are set
//    only by file operations; the end-of-call release of lock files and the
//    control-file mutex has nothing to release, since the previous call
//    released its own and this one takes none.
// Anything left over (a latched code, memory taken, an exception pending,
// another frame) takes the full way out, whose handler and break restores do
// nothing when nothing was installed.
int16_t EnterLightFrame() {
  PUSHEX();
  return ISVALKLSTATE() && CKSTACK(1000) && CKMEM(2048);
}

int16_t LeaveLightFrame() {
  if (STACKX == 1 && EXVECTOR == 0 && ACTMEMPTR < 0 && INT_ERROR_CODE == 0 &&
      HW_ERROR_CODE == 0) {
    STACKX = 0;
    return KL_ERROR_CODE;
  }
  return EXITKLIF();
}

void ResetSessionDefaults() {
  DEFSWAPSIZE = 32;
  DEFMAXTABLES = 5;
  DEFMAXRECBUFS = 10;
  DEFMAXLOCKS = 32;
  DEFMAXFILES = 10;
  DEFSORTTABLE = nullptr;
  DEFHWHANDLER = 1;
  MAXTABLES = 5;
  MAXRECBUFS = 10;
  MAXLOCKS = 32;
  HWHANDLER = 1;
}

void ResetEngineState() {
  ResetErrorState();
  ResetOsLayerState();
  ResetStorageState();
  ResetSessionDefaults();
}

}  // namespace kl

using namespace kl;

extern "C" int16_t KLINIT(void) {
  KL_ERROR_CODE = 0;
  if (!ISVALINITSTATE()) return KL_ERROR_CODE;
  STUB_NULL_CUR();
  STUB_INIT_SX();
  TakeDefaults();
  return INITISAMSTATE(DEFMAXFILES, DEFSORTTABLE, nullptr, 0, nullptr, DEFSWAPSIZE);
}

extern "C" int16_t KLNETINIT(const char *netDir, int16_t netType, const char *userName) {
  KL_ERROR_CODE = 0;
  if (!ISVALINITSTATE()) return KL_ERROR_CODE;
  STUB_INIT_CUR();
  STUB_INIT_SX();
  TakeDefaults();
  if (netType & 32) {
    FORCESHARE = 1;
    netType = static_cast<int16_t>(netType - 32);
  }
  return INITISAMSTATE(DEFMAXFILES, DEFSORTTABLE, netDir, static_cast<int16_t>(netType - 1),
                       userName, DEFSWAPSIZE);
}

extern "C" int16_t KLEXIT(void) {
  if (ISAM_STATE == 0) return SETKLERROR(KLERR_NOT_INITIALIZED), KL_ERROR_CODE;
  if (ISAM_STATE == 2) return SETKLERROR(KLERR_PREVIOUS_FATAL), KL_ERROR_CODE;
  int16_t code = KlCall([] { EXITISAMSTATE(0); });
  // The break and device-error handling installed at start goes once the
  // call frame of the stop has been left.
  if (ISAM_STATE == 0) OSEXIT();
  return code;
}

extern "C" int16_t KLSETDEFAULTS(int16_t swapSize, int16_t maxTables, int16_t maxRecBufs,
                                 int16_t maxLocks, int16_t maxFiles, const char *sortTable) {
  KL_ERROR_CODE = 0;
  if (ISAM_STATE == 2) return SETKLERROR(KLERR_PREVIOUS_FATAL), KL_ERROR_CODE;
  if (!inRange(swapSize, 8, 256) || !inRange(maxTables, 1, 64) || !inRange(maxRecBufs, 1, 128) ||
      !inRange(maxLocks, 1, 128) || !inRange(maxFiles, 2, 255)) {
    return SETKLERROR(KLERR_OUT_OF_RANGE), KL_ERROR_CODE;
  }
  if (swapSize != 0) DEFSWAPSIZE = static_cast<int16_t>(swapSize / 4 * 4);
  if (maxTables != 0) DEFMAXTABLES = maxTables;
  if (maxRecBufs != 0) DEFMAXRECBUFS = maxRecBufs;
  if (maxLocks != 0) DEFMAXLOCKS = maxLocks;
  if (maxFiles != 0) DEFMAXFILES = maxFiles;
  if (sortTable == KL_NO_SORT_TABLE) {
    DEFSORTTABLE = nullptr;
  } else if (sortTable != nullptr) {
    DEFSORTTABLE = sortTable;
  }
  return KL_ERROR_CODE;
}

// Reports success with 0: the stale code of an earlier call would read as a
// failure of this one.
extern "C" int16_t KLGETDEFAULTS(int16_t *swapSize, int16_t *maxTables, int16_t *maxRecBufs,
                                 int16_t *maxLocks, int16_t *maxFiles, const char **sortTable) {
  for (int16_t *out : {swapSize, maxTables, maxRecBufs, maxLocks, maxFiles})
    if (out != nullptr) *out = 0;
  if (sortTable != nullptr) *sortTable = nullptr;
  if (swapSize == nullptr || maxTables == nullptr || maxRecBufs == nullptr ||
      maxLocks == nullptr || maxFiles == nullptr || sortTable == nullptr) {
    return SETKLERROR(KLERR_INVALID_ARGUMENT), KL_ERROR_CODE;
  }
  *swapSize = DEFSWAPSIZE;
  *maxTables = DEFMAXTABLES;
  *maxRecBufs = DEFMAXRECBUFS;
  *maxLocks = DEFMAXLOCKS;
  *maxFiles = DEFMAXFILES;
  *sortTable = DEFSORTTABLE != nullptr ? DEFSORTTABLE : KL_NO_SORT_TABLE;
  KL_ERROR_CODE = 0;
  return 0;
}

extern "C" int16_t KLSETHWHANDLER(int16_t on) {
  DEFHWHANDLER = on;
  HWHANDLER = on;
  return 0;
}
