// net_ops.h - how the multi-user layer plugs into the engine: the operations
// it puts into the dispatch table, the end of every exported call, and a
// forked child's release of the parent's files.
#ifndef ENGINE_NET_NET_OPS_H
#define ENGINE_NET_NET_OPS_H

#include <cstdint>

#include "engine/core/dispatch.h"

namespace kl {

// Fills the multi-user slots with this layer's operations (those it has);
// maxTables sizes the registration table.
void NETFILLOPS(NetOps *ops, int16_t maxTables);

// At the end of every exported call: no lock sequence, lock file or
// control-file mutex outlives the call that took it (a raised error may have
// skipped its end). Costs a test when nothing is open.
void NETCALLEND();

}  // namespace kl

#endif  // ENGINE_NET_NET_OPS_H
