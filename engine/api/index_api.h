// index_api.h - the secondary-index entry points of the table handles:
// opening a view on a field's index, building and deleting an index, and the
// adapters that the secondary-index dispatch slots hold.
#ifndef ENGINE_API_INDEX_API_H
#define ENGINE_API_INDEX_API_H

#include <cstdint>

#include "engine/core/error_codes.h"

namespace kl {

struct RD;
struct RCB;

// Checks a table handle and a field for the entry points: the handle is a
// table handle (76 for an invalid handle or a view), of a keyed table (95),
// the field is a field of it and at most 255 (75), and the handle has no
// view on the field already (123). Makes the handle current. 1 or 0.
int16_t CKSXPARAM(TABLEHANDLE h, int16_t field);

// Opens a view on the field's index for table handle h and stores its
// handle in *result (0 on failure): the view gets a cursor of its own, at
// its first tuple, and the table cursor stands on that tuple's record.
// Errors: those of CKSXPARAM, 121 no index, 122 damaged, 96 out of date.
int16_t INTKLOPENINDEX(TABLEHANDLE h, int16_t field, TABLEHANDLE *result);

// Builds (or rebuilds) the field's index: incremental when incremental is
// 1, maintained on demand when 0 (33 otherwise); 22 on a write-protected
// table, 125 when a tuple would be too big. Views on the old index go stale.
int16_t INTKLINDEX(TABLEHANDLE h, int16_t field, int16_t incremental);

// Deletes the field's index files (nothing to do when there are none).
int16_t INTKLDELINDEX(TABLEHANDLE h, int16_t field);

// The operations of the secondary-index dispatch slots: the index-layer
// routines given the current handle's table cursor and view.
int16_t SxFindSlot(RCB *c, const uint8_t *image, int16_t len, int16_t field, int16_t begin);
int16_t SxFindRangeFieldSlot(RCB *c, const uint8_t *value, int16_t field, int16_t begin);
int16_t UsefulSxSlot(const RD *rd, int16_t len);
int16_t SxGotoSlot(RCB *ix, int16_t field, int32_t recNo);
int16_t SxTopSlot(RCB *ix, int16_t field);
int16_t SxBottomSlot(RCB *ix, int16_t field);
int16_t SxPrevSlot(RCB *ix, int16_t field);
int16_t SxNextSlot(RCB *ix, int16_t field);

}  // namespace kl

#endif  // ENGINE_API_INDEX_API_H
