// area_ops.h - record operations on a shared table's handle: the area
// bracket (AREAOP) that keeps the handle's cursor in step with other
// programs' changes, the synchronisation from the handle's image area, and
// the check a record read makes (NETSYNCREC).
//
// These work on the current table handle, which belongs to the API layer:
// it lends a view of it through NETHANDLEVIEW.
#ifndef ENGINE_NET_AREA_OPS_H
#define ENGINE_NET_AREA_OPS_H

#include <cstdint>

#include "engine/core/dispatch.h"

namespace kl {

struct RD;
struct RCB;

// What the multi-user operations need of the current table handle.
struct NetHandleView {
  RD *rd = nullptr;
  RCB *rcb = nullptr;              // the handle's own cursor
  int16_t *areaNo = nullptr;       // its image area (0: the table is not shared)
  int32_t *windowStart = nullptr;  // copy of the area's window start
  RCB *sxRcb = nullptr;            // the secondary-index cursor in use, or null
  int16_t sxField = 0;
  void **lockList = nullptr;  // the handle's link to its table lock list
  int16_t maxLocks = 0;       // lock handles per table (MAXLOCKS)
  // The lock list of another handle open on rd, or null.
  void *(*otherList)(const RD *rd) = nullptr;
  // The cursor brought to the record buffer's record, and saved back there.
  void (*cursorRestore)() = nullptr;
  void (*cursorSave)() = nullptr;
  AreaOpFn gotoRecord = nullptr;  // positions on the record number in ctx
};
// Filled in by the API layer when it fills the multi-user slots; false when
// there is no current handle.
using NetHandleViewFn = bool (*)(NetHandleView *out);
extern NetHandleViewFn NETHANDLEVIEW;

int16_t AREAOP(AreaOpFn op, void *ctx);
// Brings the handle's cursor in step from its area, for record r: 0 nothing
// changed, 1 records moved, 2 r was changed, 3 r was deleted.
int16_t SYNCTBL(const NetHandleView &v, int32_t r);
void CHECKLEAVINGAREA(const NetHandleView &v);
int16_t NETSYNCREC();
int16_t ADJIMAREAS(int16_t d, uint16_t blockA, uint16_t blockB, int32_t r);
int16_t LOCKCURRENT();
// The obsolescence check as the storage core reaches it: inside the area
// bracket only, where its retry signal is caught; elsewhere 0.
int16_t CHECKOBSOLETEOP(RD *rd);
// A new handle's cursor starts with nothing to report (cursor memory is reused).
void AREAFORGETCURSOR(const RCB *c);
// The image areas of rd's handles moved: every cursor on rd but `except` (and
// the current handle's, with exceptCurrent) is marked flushed, to be
// synchronised from its area, from the record number it stands on now, before
// its next use.
void AREAMARKOTHERS(const RD *rd, const RCB *except, bool exceptCurrent);
// The current handle's table cursor stands where another program deleted
// the handle's record: the record it stands before took the deleted one's
// number and is the next one, not the current one.
bool CursorInGap();

}  // namespace kl

#endif  // ENGINE_NET_AREA_OPS_H
