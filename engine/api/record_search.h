// record_search.h - record searches on the current handle and the link between
// a view's index cursor and its table cursor.
#ifndef ENGINE_API_RECORD_SEARCH_H
#define ENGINE_API_RECORD_SEARCH_H

#include <cstdint>

namespace kl {

struct RCB;

// Finds the next record (from where beginCode says) whose field `field` holds
// the stored value, on the current handle, inside the area bracket. Returns 1
// when found (cursor on the record, position saved), else 0; with savePos 1
// (always on an unkeyed table) the cursor goes back where it was. An error ends
// the search with 0 and its code set (KLERR_INVALID_FIELD_HANDLE for a bad
// field number); the area bracket ends the raise.
int16_t FINDFIELD(const uint8_t *value, int16_t beginCode, int16_t field, int16_t savePos);
// As FINDFIELD, for the first `size` bytes of a record image (a key prefix on
// a keyed table); KLERR_INVALID_ARGUMENT for a size outside the record or a
// null image.
int16_t LOCATEVALUE(const uint8_t *image, int16_t size, int16_t beginCode, int16_t savePos);
// Keeps the key of c's current record so the record can be found again; does
// nothing for an unkeyed file or a non-incremental view's index cursor.
// Raises KLERR_NO_MEMORY and what CURRTPTR raises.
void SXCURSORSAVE(RCB *c);
// Puts the current incremental view's index cursor on the table cursor's
// record (nothing for other handles). Raises what the search raises.
void ADJSXRCB();
// Puts the table cursor on the record of the current incremental view's index
// tuple (nothing for other handles). Raises KLERR_SX_CORRUPT for a tuple
// shorter than the table's key, and what the search raises.
void ADJRCB();

}  // namespace kl

#endif  // ENGINE_API_RECORD_SEARCH_H
