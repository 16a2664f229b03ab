// net_ops.cc - the multi-user operations in the dispatch table.
#include "engine/net/net_ops.h"

#include <pthread.h>

#include "engine/core/errors.h"
#include "engine/net/area_ops.h"
#include "engine/net/change_detection.h"
#include "engine/net/image_areas.h"
#include "engine/net/lock_file.h"
#include "engine/net/lock_lists.h"
#include "engine/net/net_append.h"
#include "engine/net/net_record_ops.h"
#include "engine/net/net_session.h"
#include "engine/net/registration.h"

namespace kl {

namespace {

// The sequence's end as the engine's callers see it: a write-back that
// failed is raised, so the exported call reports it instead of success.
int16_t EndLockSeqOp(const char *label) {
  // A fatal error's tear-down has ended every sequence already, also those
  // whose owners are still unwinding.
  if (ISLOCKSEQ() == 0 && ISAM_STATE != 1) return 0;
  const int16_t code = ENDLOCKSEQ(label);
  if (code != 0) KLERROR(code);
  return 0;
}

// Logout at engine stop: whatever is still open is let go first.
int16_t LogoutOp(int16_t flag) {
  LCKABANDON();
  return KLLOGOUT(flag);
}

int16_t DeregAllOp(int16_t flag) { return FILEDEREGALL(flag); }

void ForkChild() {
  LCKFORKCHILD();
  NETSESSIONFORKCHILD();
  // The child is not the parent's engine: it starts its own if it needs one.
  ISAM_STATE = 0;
}

bool forkHandler = false;

}  // namespace

void NETFILLOPS(NetOps *ops, int16_t maxTables) {
  SETREGTABLESIZE(maxTables);
  ops->PTR_REGREL = &REGREL;
  ops->PTR_DEREGREL = &DEREGREL;
  ops->PTR_REGFINDREL = &REGFINDREL;
  ops->PTR_DEREGTBL = &DEREGTBL;
  ops->PTR_KLLOGIN = &KLLOGIN;
  ops->PTR_KLLOGOUT = &LogoutOp;
  ops->PTR_BEGLOCKSEQ = &BEGLOCKSEQ;
  ops->PTR_ENDLOCKSEQ = &EndLockSeqOp;
  ops->PTR_REGF = &REGF;
  ops->PTR_DEREGF = &DEREGF;
  ops->PTR_ISSHARE = &ISSHARE;
  ops->PTR_FILEDEREGALL = &DeregAllOp;
  ops->PTR_FORCELOCKOPEN = &FORCELOCKOPEN;
  ops->PTR_SHARINGRD = &SHARINGRD;
  ops->PTR_INITIMAREA = &INITIMAREA;
  // The obsolescence check reached from a block read flushes only inside the
  // area bracket, which catches its retry signal.
  ops->PTR_CHECKOBSOLETE = &CHECKOBSOLETEOP;
  ops->PTR_AREAOP = &AREAOP;
  ops->PTR_SYNCREC = &NETSYNCREC;
  ops->PTR_ADJIMAREAS = &ADJIMAREAS;
  ops->PTR_LOCKCURRENT = &LOCKCURRENT;
  ops->PTR_LCKTBLFIND = &LCKTBLFIND;
  ops->PTR_LCKTBLEXIT = &LCKTBLEXIT;
  ops->PTR_RMIMAREA = &RMIMAREA;
  ops->PTR_NETINSREC = &NETINSREC;
  ops->PTR_NETDELREC = &NETDELREC;
  ops->PTR_NETPOSTMOD = &NETPOSTMOD;
  ops->PTR_NETHAPPEND = &NETHAPPEND;
  ops->PTR_NETXAPPEND = &NETXAPPEND;
  ops->PTR_NETINSERTRUN = &NETINSERTRUN;
  if (!forkHandler) {
    pthread_atfork(nullptr, nullptr, &ForkChild);
    forkHandler = true;
  }
}

void NETCALLEND() {
  if (ISLOCKSEQ() != 0 || LCKISOPEN() || NFHELD() != 0) LCKABANDON();
  if (NFHELD() != 0) NFABANDON();
}

}  // namespace kl
