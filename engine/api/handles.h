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

inline TABLEHANDLE SXHANDLE(TABLEHANDLE h, uint16_t field) {
  return static_cast<TABLEHANDLE>((h & 0xFF) | (field << 8));
}
inline int16_t BASEHANDLE(TABLEHANDLE h) { return static_cast<int16_t>((h & 0xFF) - 1); }
inline uint16_t SXFLDNUM(TABLEHANDLE h) { return static_cast<uint16_t>(h >> 8); }
inline int16_t ISSXHANDLE(TABLEHANDLE h) { return SXFLDNUM(h) > 0; }

TableEntry *HANDLEPTR(int16_t i);
RD *RDOFHANDLE(int16_t i);
RCB *RCBOFHANDLE(int16_t i);

int16_t ISVALIDHANDLE(TABLEHANDLE h);
int16_t SETHANDLEGLOBALS(TABLEHANDLE h);
void INITFHLIST();
void EXITFHLIST();
void TBLCLOSEALL();
int16_t INTKLOPEN(char *name, TABLEHANDLE *handle, int16_t indexField, int16_t saveMode);
int16_t INTKLCLOSE(TABLEHANDLE h, int16_t forced);
// fullName buffers hold kMaxPathLen + 1 bytes (os_layer.h): a full path may be
// longer than the 79 bytes a table header keeps of it.
int16_t CKTBLOP(char *name, char *fullName, RD **rdOut, int16_t kind, int16_t indexField);
int16_t VALTBLNAME(const char *name, char *fullName);
int16_t CKDRIVEREADY(const char *fileName);
TABLEHANDLE FINDSXMHANDLE(const char *name, int16_t indexField);
uint8_t *SXALLOC(uint16_t numFields);
int16_t SXINUSE(int16_t entry, uint16_t field);
void SETSXINUSE(int16_t entry, uint16_t field, int16_t on);
int16_t ANYSXINUSE(int16_t entry);
// The cursor that navigation moves on the current handle: the view's index
// cursor on a secondary-index handle, else the table cursor.
RCB *WorkCursor();
void CURSORSAVE();
void CURSORRESTORE();
void MCURSORSAVE();
void MCURSORRESTORE();
uint8_t *CURRTPTR(RCB *c);
uint8_t *CURRRCBREC(int16_t entry);
int16_t CURRRDEMPTY();
// Writes number right-aligned in width characters, blanks in front, without a
// terminator; a number that does not fit keeps its last width characters.
void NUMTOASCIIFLD(int32_t number, char *buf, int16_t width);

}  // namespace kl

#endif  // ENGINE_API_HANDLES_H
