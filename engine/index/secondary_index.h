// secondary_index.h - secondary indexes: index tables beside a table that
// order its records by one field, their validity, building, maintenance,
// searching, and the cursors of views that read a table in index order.
//
// File formats and invariants are documented in secondary_index.cc. Unless
// said otherwise a routine raises engine errors (KLERROR) and expects to run
// inside an exception frame and a memory level (an engine call).
#ifndef ENGINE_INDEX_SECONDARY_INDEX_H
#define ENGINE_INDEX_SECONDARY_INDEX_H

#include <cstdint>
#include <vector>

namespace kl {

struct RD;
struct RCB;

// Kinds asked of MAKESX and GETSX.
constexpr int16_t kSxKindAny = 0;          // incremental when the table is keyed
constexpr int16_t kSxKindOnDemand = 1;     // file type 3, rebuilt when out of date
constexpr int16_t kSxKindIncremental = 2;  // file type 5, kept in step on every change

// RFINDSX statuses.
constexpr int16_t kSxNotFound = 0;
constexpr int16_t kSxValid = 1;
constexpr int16_t kSxBad = 2;   // present, but out of date or damaged (sxBadCode says which)
constexpr int16_t kSxBusy = 3;  // the registration was refused

// Highest field number an index can have: the field lives in the high byte
// of a view handle and in two hex digits of the file name.
constexpr int16_t kSxMaxField = 255;

// Largest index tuple; a longer one gives 125 "Record too big for index".
constexpr uint16_t kSxMaxTuple = 1350;

// Why the last RFINDSX reported kSxBad: 122 for a damaged index file,
// 96 for one that is sound but out of date.
extern int16_t sxBadCode;

// The index file name of field `field` of `table` ("X" and the field number
// in two upper-case hex digits in place of the extension) into dst
// (kMaxPathLen + 1 bytes); empty when it would not fit.
void MAKESXNAME(char *dst, const RD *table, int16_t field);

// 1 when the field's index file exists and the table does not disable its
// indexes (sxDisabled). Never raises.
int16_t HASSX(const RD *table, int16_t field);

// 1 when index table ix is a usable index of table: its kind fits the table,
// its field matches its file name, its field list, record count and version
// agree with the table (an on-demand index also needs a table without unsaved
// changes). 0 otherwise, with sxBadCode set to 122 or 96.
int16_t ISVALIDSX(RD *ix, RD *table);

// Finds index file `name` of table (on the descriptor chain or on disk) and
// checks it; *status is one of kSx*. Returns the descriptor for kSxValid,
// and for kSxBad when its header could be read.
RD *RFINDSX(const char *name, RD *table, int16_t *status);

// A valid index of field `field`: found, or rebuilt when out of date or
// damaged (kind kSxKindAny keeps the kind of the old file). Null when the
// field has no index file.
RD *GETSX(RD *table, int16_t field, int16_t kind);

// Waits (a bounded number of attempts) until no other program builds the
// field's index, then GETSX with kSxKindAny. Raises 3 or 4 when the attempts
// run out.
RD *WAITFORSX(RD *table, int16_t field);

// Builds the field's index (replacing any old one) and returns its
// descriptor, on the chain and saved. Raises 75 for a bad field, 125 for a
// tuple over kSxMaxTuple. The file stays marked out of date until it is
// complete.
RD *MAKESX(RD *table, int16_t field, int16_t kind);

// The first field (from 1) that ends within the first len bytes of a record
// of table and has an index; 0 when none.
int16_t USEFULSX(const RD *table, int16_t len);

// At table open: brings every index file of a keyed table onto the
// descriptor chain (RFINDALLSX), so that every incremental index is kept in
// step with the table. An index that cannot be read is left alone.
void ROPENSX(RCB *c);
// The fields of table that have an index file beside it (names of the table's
// own, never another table's through a wildcard), in field order. Raises the
// directory search's failure.
std::vector<int16_t> SxIndexedFields(const RD *table);
void RFINDALLSX(RD *table);
// At table close: frees the cursor's tuple work buffer.
void RCLOSESX(RCB *c);

// Builds the tuple of record for index cursor ix (incremental: indexed field,
// then the table's key) in c's sxTupleBuf and returns it.
uint8_t *MAKESXTUP(RCB *c, RCB *ix, const uint8_t *record);

// Maintenance after a change of a keyed table (file type 0): every
// incremental index of the table on the descriptor chain gets the change,
// exactly once. VIOLFLG and NODELFLG are left as the caller had them. An
// index found inconsistent is marked out of date and let go (rebuilt when
// next needed).
void SXINSERT(RCB *c, const uint8_t *record);
void SXDELETE(RCB *c, const uint8_t *record);
void SXCHANGE(RCB *c, const uint8_t *newRecord, const uint8_t *oldRecord);

// Closes and deletes the field's index files (its views become stale).
void DELETESX(RCB *c, int16_t field);

// The view a search runs for: the handle's view field (0 when the handle
// reads the table itself) and the view's index cursor.
struct SxViewContext {
  int16_t field = 0;
  RCB *cursor = nullptr;
};

// Searches table cursor c through field's index: for an image of len bytes
// whose first field bytes hold the value (SXFIND), or for a stored value of
// the field (SXFINDRANGEFIELD). Found: 1 with c stepped past the record. Not
// found: 0; when a record with a higher value follows, c is stepped past it
// and XCOMPRESULT is 1 (the nearest record), else XCOMPRESULT is -1. Without
// a usable index the table is scanned. Begin codes as for XFIND.
int16_t SXFIND(RCB *c, const uint8_t *image, int16_t len, int16_t field, int16_t begin,
               const SxViewContext &view);
int16_t SXFINDRANGEFIELD(RCB *c, const uint8_t *value, int16_t field, int16_t begin,
                         const SxViewContext &view);

// Puts table cursor t on the record that index cursor s's current tuple
// names, after saving s's key. 1, or 0 when s stands after the last tuple.
// Raises 122 for a tuple that names no record.
int16_t SYNCRCB(RCB *t, RCB *s, int16_t field);

// View navigation: moves index cursor s, then table cursor t onto the record
// (SYNCRCB). SXGOTO takes the n-th tuple in index order.
int16_t SXGOTO(RCB *t, RCB *s, int16_t field, int32_t recNo);
int16_t SXTOP(RCB *t, RCB *s, int16_t field);
int16_t SXBOTTOM(RCB *t, RCB *s, int16_t field);
int16_t SXPREV(RCB *t, RCB *s, int16_t field);
int16_t SXNEXT(RCB *t, RCB *s, int16_t field);

// Opens a new cursor on the field's valid index for a view, at its first
// tuple. Raises 121 (no index), 122 (damaged) or 96 (out of date).
RCB *OPENSXCURSOR(RCB *t, int16_t field);

// ---- View cursors ---------------------------------------------------------------
// A view owns its index cursor. The owner is a view's handle, an opaque
// number here. Before an index descriptor is forgotten or killed, SxDetach
// closes the cursors of its views and marks those views stale.
void SxViewAttach(uint16_t view, RCB *cursor);
// The view's cursor, or null with *stale set for a view whose index went.
RCB *SxViewCursor(uint16_t view, bool *stale);
// Closes the view's cursor (if still attached) and forgets the view.
void SxViewRelease(uint16_t view);
// The same for every view still registered (engine stop).
void SxViewReleaseAll();
void SxDetach(const RD *ix);
// SxDetach, then forget the descriptor (RFORGET).
void SxForget(RD *ix);
// Frees the indexes let go during the call (written out as out of date and
// taken off the chain when they were found to miss a change), with the
// cursors of their views, which become stale (96). The end of every exported
// call and the engine stop run it; it raises nothing.
void SxReleaseStale();
// Number of views registered (for tests).
int SxViewCount();

}  // namespace kl

#endif  // ENGINE_INDEX_SECONDARY_INDEX_H
