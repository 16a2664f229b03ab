// recbuf.h - record buffers and the record operations behind navigation.
#ifndef ENGINE_API_RECBUF_H
#define ENGINE_API_RECBUF_H

#include <cstdint>

#include "engine/api/engine_api.h"

namespace kl {

struct RCB;

extern uint8_t **RECBUFPTRS;     // MAXRECBUFS buffers; null when free
extern TABLEHANDLE *RECBUFTBLS;  // table handle of each buffer
// Steps whenever what a field call checks about a record handle may have
// changed: at the end of every engine call (every change of a buffer, a
// table entry or a descriptor is made inside one) and when a buffer is
// opened or closed or the pool made or freed. The field functions keep what
// they checked of the last handle under this stamp.
extern uint64_t recordCheckStamp;

void RLISTINIT();  // an empty pool of MAXRECBUFS buffers; raises KLERR_NO_MEMORY
void RLISTEXIT();  // frees every buffer and the pool; never raises
// A zeroed buffer for checked table handle h in the lowest free entry: 1 with
// *rh set, 0 with KLERR_NO_RECORD_HANDLES when all are taken. Raises
// KLERR_NO_MEMORY.
int16_t RECOPEN(TABLEHANDLE h, RECORDHANDLE *rh);
// Free buffer rh / make all its bytes zero (every field blank); a handle not
// in use: nothing. Never raise.
void RECCLOSE(RECORDHANDLE rh);
void RECCLR(RECORDHANDLE rh);
// 1 when rh is in use and its table handle passes ISVALIDHANDLE (which makes it
// current), else 0 with KLERR_INVALID_RECORD_HANDLE or the handle check's code.
int16_t ISVALIDRECHANDLE(RECORDHANDLE rh);
// 1 when rh is in use for the current table (CURRRD; h itself is not
// compared), else 0 with KLERR_INVALID_RECORD_HANDLE.
int16_t REC_TBL_MATCH(TABLEHANDLE h, RECORDHANDLE rh);
uint8_t *RECPTR(RECORDHANDLE rh);  // the buffer, or null when rh is not in use
// Field field (1-based) of buffer rh, which must be in use: its address /
// the stored value copied in (its width). No checks, no raise.
uint8_t *RECGET(RECORDHANDLE rh, int16_t field);
void RECPUT(RECORDHANDLE rh, const uint8_t *value, int16_t field);
TABLEHANDLE RECTBL(RECORDHANDLE rh);  // table handle of buffer rh, 0 when not in use
void RECTBLCLOSE(TABLEHANDLE h);      // frees every buffer of table handle h
// Record operations run through the area bracket (STUB_AREAOP). GETREC's
// context is the record buffer to copy into, GOTOREC's the record number
// (RECORDNUMBER); the others take none. Each works on the current handle,
// returns 1 when done, else 0 with the code set (KLERR_EMPTY_TABLE for an
// empty table), leaves the work cursor before the new current record and
// keeps it by key; each raises what the cursor steps and searches raise.
// GETREC: copies the current record into ctx (KLERR_RECORD_NOT_FOUND when
// there is none). GOTOREC: record n (KLERR_OUT_OF_RANGE outside 1..numRecs).
// NEXTREC / PREVREC: KLERR_END_OF_TABLE / KLERR_START_OF_TABLE at the last /
// first record.
int16_t GETREC(void *ctx);
int16_t GOTOREC(void *ctx);
int16_t FIRSTREC(void *ctx);
int16_t LASTREC(void *ctx);
int16_t NEXTREC(void *ctx);
int16_t PREVREC(void *ctx);
void HXBOTTOM(RCB *c);  // puts c before the last record (recNo numRecs)
// Inside the area bracket of a shared table's handle: when another program
// changed the table since this one last looked (one 4-byte read of its
// sequence number), flushes it and raises the change signal, so the bracket
// brings the handle in step and runs the operation again on the changed
// table. Elsewhere nothing.
void FindChangeBeforeMove();

}  // namespace kl

#endif  // ENGINE_API_RECBUF_H
