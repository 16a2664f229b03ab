// record_ops.h - inserting, deleting and changing records of the current
// table handle, and appending one table to another, with the primary index
// kept in step (and, through it, the incremental secondary indexes).
//
// The single-record operations take no arguments, as the change dispatchers
// (STUB_NETINSREC, STUB_NETDELREC, STUB_NETPOSTMOD) that reach them take
// none: they work on CHANGETARGET, which the API layer fills from its handle
// check before it calls a dispatcher, and on the record at _RECPTR. The
// multi-user versions in the slots use the same target and the same steps.
//
// Unless said otherwise a routine raises engine errors and expects to run
// inside an exception frame and a memory level (an engine call).
#ifndef ENGINE_INDEX_RECORD_OPS_H
#define ENGINE_INDEX_RECORD_OPS_H

#include <cstdint>

namespace kl {

struct RD;
struct RCB;

// The table handle a change works on. The handle's cursor routines live in
// the API layer above this one; they are reached through the hooks, which
// the API layer fills together with the rest.
struct ChangeTarget {
  RD *rd = nullptr;                // the table (CURRRD)
  RCB *rcb = nullptr;              // the handle's table cursor (CURRRCB)
  int16_t sxField = 0;             // field of the view's index; 0 on the table itself (CURRSXFLD)
  RCB *sxRcb = nullptr;            // the view's index cursor (CURRSXRCB)
  int16_t saveMode = 0;            // nonzero: save after every change
  int16_t imAreaNo = 0;            // image area; 0 for a private table
  void (*cursorSave)() = nullptr;  // MCURSORSAVE of the handle
  void (*cursorRestore)() = nullptr;  // MCURSORRESTORE of the handle
  void (*adjSxRcb)() = nullptr;       // ADJSXRCB: view cursor onto the table cursor's record
  void (*adjRcb)() = nullptr;         // ADJRCB: table cursor onto the view cursor's record
};
extern ChangeTarget CHANGETARGET;

// The record image of the change in progress: the record buffer whose
// record is inserted or posted.
extern const uint8_t *_RECPTR;
// Nonzero: an insertion into an unkeyed table goes after the last record
// instead of at the cursor.
extern int16_t _APPENDP;
// Set by POSTMOD when the posted record's key differs from the stored one.
extern int16_t _KEYCHANGED;

// For a keyed table: 1 with code 97 "Key violation" when a record with the
// key of _RECPTR exists (the table cursor then stands on it), else 0.
int16_t KEYVIOL();
// Inserts _RECPTR: 0 on a key violation, else 1, the table cursor on the new
// record and that record the handle's current one.
int16_t INSREC();
// Keyed insertion (or replacement of the record with the same key) and
// repositioning; adjust != 0 reports the insertion to the image areas.
void XINSERTRECORD(const uint8_t *record, int16_t adjust);
// Unkeyed insertion at the table cursor; the cursor ends on the new record.
void HINSERTRECORD(const uint8_t *record);
// Deletes the current record: 1; 0 with 105 when there is none, with 89 when
// the record cannot be found in the index (nothing changes then).
int16_t DELREC();
// Replaces the current record with _RECPTR: 0 on a key violation (or 105
// without a current record), else 1.
int16_t POSTMOD();
// Saves the table as the handle's save mode asks.
void RSAVEAREA();
// Positions the table cursor on record recNo and makes it the current one.
void GOTOLOCK(int32_t recNo);

// Appends every record of source to target through the append dispatchers
// (STUB_NETXAPPEND with new-flag 2 for a keyed target, else
// STUB_NETHAPPEND): with their slots empty XAPPEND and HAPPEND, filled the
// multi-user appends, which save a shared target themselves. Raises 81 when
// the two tables have different fields and 33 for a table appended to itself,
// and the code of a refused multi-user append (nothing was changed then).
// Every other cursor on target finds its place again afterwards.
void RAPPEND(RD *target, RD *source);
// RAPPEND with its refusals (33, 81 and those of the multi-user appends)
// returned as 0 with the code set instead of raised; 1 when appended.
int16_t APPENDTABLE(RD *target, RD *source);
// The append's refusals: 1 when source may be appended to target, else 0
// with 33 (the same table) or 81 (different fields) set. Never raises.
int16_t APPENDCHECK(const RD *target, const RD *source);
// Source records the last append left out because the target's record with
// their key was locked (shared tables only).
extern int32_t APPENDSKIPPED;
void HAPPEND(RD *target, RD *source);
void XAPPEND(RD *target, RD *source, int16_t newFlag, RD *keyViolations);
// ((capacity - 1) div 2) + 1: what a split leaves in the new block.
int32_t MINTCAPACITY(const RD *rd);

// Cursors of append steps, and the index entry work area of XAPPEND.
extern RCB *SR;
extern RCB *DR;
extern uint8_t *CTUPLE;

// After records of rd moved (d = +1: a record was inserted as number r + 1;
// d = -1: record r was deleted; d = 0: moved in no way a shift describes),
// every other cursor on rd (and on its secondary indexes) in this process
// loses its block and is marked for repositioning: its record number is
// shifted as an image area would shift it (and kept within the table), and a
// keyed cursor is found again by its saved key. A shared table's changes pass
// d = 0: its image areas shift the record numbers.
void MarkCursorsMoved(RD *rd, const RCB *self, int16_t d, int32_t r);

}  // namespace kl

#endif  // ENGINE_INDEX_RECORD_OPS_H
