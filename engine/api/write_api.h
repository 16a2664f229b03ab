// write_api.h - the exported write functions (declared in engine_api.h):
// creating tables, putting values into record buffers, inserting, changing
// and deleting records. The pieces other modules and the tests use are here.
#ifndef ENGINE_API_WRITE_API_H
#define ENGINE_API_WRITE_API_H

#include <cstdint>

#include "engine/api/engine_api.h"

namespace kl {

struct RD;

// Longest field name a new table may have.
constexpr int kMaxFieldNameLen = 25;
// Most fields a new table may have: a field number must fit the high byte of
// a view handle.
constexpr int kMaxFields = 255;

// Fills the change target of the record operations from the current handle
// (the handle check has run).
void FillChangeTarget();

// After a change stopped half-way by an error, nothing of rd in memory (nor
// of its index files) can be trusted: every write to them is refused from
// now on, so the files keep what the last save wrote, and the engine stops
// at the end of the call (the error is latched in INT_ERROR_CODE).
void StopWritesAfterFailedChange(RD *rd, int16_t code);

}  // namespace kl

#endif  // ENGINE_API_WRITE_API_H
