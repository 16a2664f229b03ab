// change_detection.h - noticing other programs' changes to a shared table:
// the change sequence number test, the flush of a changed table's cached
// blocks and headers, and the image-area arithmetic that records where other
// handles' records went.
#ifndef ENGINE_NET_CHANGE_DETECTION_H
#define ENGINE_NET_CHANGE_DETECTION_H

#include <cstdint>

namespace kl {

struct RD;
struct RCB;

// 1 when another program may write the table and the sequence number on disk
// differs from the descriptor's (one 4-byte read); 0 for a file never
// created or one nobody else may write.
int16_t WASCHANGED(const char *name, RD *rd);
// With a network: when the table changed, drops the cached blocks of the
// table and its family, re-reads their headers and marks their cursors
// flushed; 1 then, else 0.
int16_t CHECKOBSOLETE(RD *rd);
// Re-reads the counts and block numbers of rd's header from its file. A
// header that no longer fits the descriptor (another record size or header
// size, block numbers past the file) is damage: KLERR_TABLE_CORRUPT.
void REFRESHHEADER(RD *rd);

// One other handle's area after a change at record r (d +1 insertion, -1
// deletion, 0 change). keyed: the table has a primary index (the area then
// holds no position); blockA/blockB: data blocks whose layout changed (0 =
// none); recNo/block/offset: the changer's cursor, which takes the place of
// an unkeyed area's position in such a block.
void ADJUSTAREA(uint8_t *area, bool keyed, int16_t d, uint16_t blockA, uint16_t blockB, int32_t r,
                int32_t recNo, uint16_t block, uint16_t offset);
// What happened to record r of an area's window: 3 deleted, 2 changed, 1
// something moved, 0 nothing; *target is where the record is now. -1 when r
// lies outside the window.
int16_t AREASYNC(const uint8_t *area, int32_t r, int32_t *target);
// Every image area of c's table after a change: the caller's own area (own)
// takes the cursor's position (unkeyed tables), the others are adjusted,
// then the record locks behind r move. Returns SKEWRECLOCK's result, or 0.
int16_t _ADJIMAREAS(int16_t own, RCB *c, int16_t d, uint16_t blockA, uint16_t blockB, int32_t r);

}  // namespace kl

#endif  // ENGINE_NET_CHANGE_DETECTION_H
