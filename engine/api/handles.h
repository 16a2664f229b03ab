// handles.h - the table-handle list, the handle check and the current-handle
// variables through which the storage core finds the table it works on.
#ifndef ENGINE_API_HANDLES_H
#define ENGINE_API_HANDLES_H

#include <cstdint>

#include "engine/api/engine_api.h"

namespace kl {

struct RD;
struct RCB;

// One entry of the table-handle list; in use while rd is set.
struct TableEntry {
  char *fileName = nullptr;    // owned: full path of the .DB file
  RD *rd = nullptr;            // not owned: the table's descriptor
  RCB *rcb = nullptr;          // owned: the handle's cursor
  int16_t imAreaNo = 0;        // image area in the lock file; 0 when not shared
  int32_t imWindowStart = 0;   // first record of the image window
  uint8_t *sxInUse = nullptr;  // owned: bit f-1 set while an index on field f is open
  int16_t lastSxField = 0;
  RCB *lastSxRcb = nullptr;
  int16_t saveMode = 0;        // nonzero: save after every record change
  int16_t openIndexField = 0;  // 0: opened on the table itself
  void *lockList = nullptr;    // the table's lock list
};

extern TableEntry *FHNDLLIST;  // MAXTABLES entries while the engine runs

// Current-handle variables, set by SETHANDLEGLOBALS.
extern int16_t CURRBHNDL;
extern int16_t CURRSXFLD;
extern RD *CURRRD;
extern RCB *CURRRCB;
extern TableEntry *CURRTBUF;
extern RCB *CURRSXRCB;

// Handle arithmetic: the view handle of table handle h on field, the entry
// index of a handle (-1 for 0), its field (0 for a table handle).
inline TABLEHANDLE SXHANDLE(TABLEHANDLE h, uint16_t field) {
  return static_cast<TABLEHANDLE>((h & 0xFF) | (field << 8));
}
inline int16_t BASEHANDLE(TABLEHANDLE h) { return static_cast<int16_t>((h & 0xFF) - 1); }
inline uint16_t SXFLDNUM(TABLEHANDLE h) { return static_cast<uint16_t>(h >> 8); }
inline int16_t ISSXHANDLE(TABLEHANDLE h) { return SXFLDNUM(h) > 0; }

// Entry i (0-based, unchecked) of the list, its descriptor and its cursor.
TableEntry *HANDLEPTR(int16_t i);
RD *RDOFHANDLE(int16_t i);
RCB *RCBOFHANDLE(int16_t i);

// The handle check: 1 with the current-handle variables set for an open table
// handle or a view whose index is open; else 0 with KLERR_INVALID_TABLE_HANDLE
// (or SETHANDLEGLOBALS' code).
int16_t ISVALIDHANDLE(TABLEHANDLE h);
// Sets the current-handle variables for h (already checked): 1, or 0 with
// KLERR_SX_OUT_OF_DATE for a view whose index went or no longer matches the
// table. Only a view's index check may read a file (and raise).
int16_t SETHANDLEGLOBALS(TABLEHANDLE h);
void INITFHLIST();  // a zeroed list of MAXTABLES entries; raises KLERR_NO_MEMORY
void EXITFHLIST();  // frees the list (entries must be closed); never raises
// Force-closes every open entry; an entry whose close raised is let go all
// the same. The first error code stays set; never raises.
void TBLCLOSEALL();
// Opens table name (its extension is cut off in place) on the table itself
// (indexField 0) or for a view on that field: registration, cursor, entry;
// *handle gets the table handle. Returns the error code; a failed open leaves
// nothing behind and *handle 0. Never raises.
int16_t INTKLOPEN(char *name, TABLEHANDLE *handle, int16_t indexField, int16_t saveMode);
// Closes handle h: a view lets go of its index cursor; a table entry (unless
// a view on it is open) is freed with its record buffers, and its table saved
// and deregistered; forced with the drive not ready, dropped unsaved instead.
// Returns the error code; raises what RSAVE raises.
int16_t INTKLCLOSE(TABLEHANDLE h, int16_t forced);
// fullName buffers hold kMaxPathLen + 1 bytes (os_layer.h): a full path may be
// longer than the 79 bytes a table header keeps of it.
// The checks of an open: valid name (its extension cut off in place), not open
// already on indexField (KLERR_TABLE_OPEN), drive ready, the table found and
// registered (REGFINDCODE, else KLERR_TABLE_NOT_FOUND) with full rights
// (KLERR_PASSWORD_RIGHTS). 1 with *rdOut set, else 0 with the code set.
// Raises what reading the table raises.
int16_t CKTBLOP(char *name, char *fullName, RD **rdOut, int16_t kind, int16_t indexField);
// 1 with the full .DB name in fullName, or 0 with KLERR_INVALID_TABLE_NAME for
// a bad name, one too long, or a directory. Raises what REALNAME raises.
int16_t VALTBLNAME(const char *name, char *fullName);
// 1 when the drive of fileName is ready, else 0 with KLERR_DRIVE_NOT_READY.
int16_t CKDRIVEREADY(const char *fileName);
// The handle of the entry with table name open on indexField, or 0. Raises
// what REALNAME raises.
TABLEHANDLE FINDSXMHANDLE(const char *name, int16_t indexField);
// The index in-use set of an entry: SXALLOC makes a zeroed one for numFields
// fields (raises KLERR_NO_MEMORY); SXINUSE gives bit field (0 out of range),
// SETSXINUSE sets or clears it, ANYSXINUSE: 1 when any is set. No checks of entry.
uint8_t *SXALLOC(uint16_t numFields);
int16_t SXINUSE(int16_t entry, uint16_t field);
void SETSXINUSE(int16_t entry, uint16_t field, int16_t on);
int16_t ANYSXINUSE(int16_t entry);
// The cursor that navigation moves on the current handle: the view's index
// cursor on a secondary-index handle, else the table cursor.
RCB *WorkCursor();
// Keep the work cursor's position by its key (SXCURSORSAVE) / put it back
// there (SXCURSORRESTORE); the M forms also keep a view's index cursor and its
// table cursor together. Raise what the search raises.
void CURSORSAVE();
void CURSORRESTORE();
void MCURSORSAVE();
void MCURSORRESTORE();
// The record c stands before, or null at the end of the file (c stays at the
// same place, perhaps on the next block). Raises what PTNEXT raises.
uint8_t *CURRTPTR(RCB *c);
// HXDPT(c, n) for the table cursor of a record move (n in 1..numRecs), with
// the same result; a move inside the block of the last descent needs none.
void MoveToRecord(RCB *c, int32_t n);
uint8_t *CURRRCBREC(int16_t entry);  // CURRTPTR of entry's table cursor
int16_t CURRRDEMPTY();  // 1 with KLERR_EMPTY_TABLE set when CURRRD has no records, else 0
// Writes number right-aligned in width characters, blanks in front, without a
// terminator; a number that does not fit keeps its last width characters.
void NUMTOASCIIFLD(int32_t number, char *buf, int16_t width);

}  // namespace kl

#endif  // ENGINE_API_HANDLES_H
