// change_sequence.h - the frame every change of a shared table runs in: one
// lock sequence, refusals before the announcement reported and not raised,
// and the header check that makes a change see a table and its indexes as
// one program saved them.
#ifndef ENGINE_NET_CHANGE_SEQUENCE_H
#define ENGINE_NET_CHANGE_SEQUENCE_H

#include <cstdint>

#include "engine/core/errors.h"
#include "engine/net/lock_file.h"
#include "engine/net/net_record_ops.h"
#include "engine/storage/table_file.h"

namespace kl {

// The headers of a table and of its incremental indexes were read at
// different moments: a flush outside the lock file (a record read that
// noticed a change) can meet another program's save half-way, with the
// table's header written and the indexes' not yet. A change made on such
// headers would find its indexes a version behind and write them out as out
// of date for everyone. Needs: rd on the descriptor chain. Returns true when
// an incremental index of rd on the chain disagrees with rd's header; the
// caller then forces the obsolescence check to read them all again, under
// the lock file, together.
bool FamilyOutOfStep(const RD *rd);

// Runs body(&writing) in the lock sequence `label`; body sets writing when it
// announces the change. A failure before that is a refusal: the code is set,
// the result is 0 and the engine goes on. A failure after it, or once the
// engine is stopping, is raised again. Returns body's result; a failure to
// end the sequence is raised.
template <class F>
int16_t InChangeSequence(const char *label, F &&body) {
  BEGLOCKSEQ(label);
  bool writing = false;
  int16_t result = 0;
  const bool done = WithFrame([&] { result = body(&writing); });
  const int16_t raised = KL_ERROR_CODE;
  int16_t code = 0;
  // A fatal error's tear-down has ended every sequence already.
  if (ISLOCKSEQ() > 0) code = ENDLOCKSEQ(label);
  if (writing && NETCHANGEPHASE != nullptr) NETCHANGEPHASE(0);
  if (!done) {
    if (writing || ISAM_STATE != 1) {
      KL_ERROR_CODE = raised;
      CHECKEX();
    }
    // A refusal before anything was written: reported, not raised.
    RESETEX(EX_ERROR);
    RESETEX(EX_CHANGED);
    KL_ERROR_CODE = raised != 0 ? raised : code;
    return 0;
  }
  if (code != 0) KLERROR(code);
  return result;
}

}  // namespace kl

#endif  // ENGINE_NET_CHANGE_SEQUENCE_H
