// search.h - record search by key image and by field value, and repositioning
// a cursor on its record by its saved key.
#ifndef ENGINE_INDEX_SEARCH_H
#define ENGINE_INDEX_SEARCH_H

#include <cstdint>

namespace kl {

struct RCB;

constexpr int16_t kBeginCurrent = 0;
constexpr int16_t kBeginFirst = 1;
constexpr int16_t kBeginNext = 2;

// Comparison of the record a failed keyed search stopped at with the image
// (> 0: ordered above it); -1 until a search sets it.
extern int16_t XCOMPRESULT;

// Puts a cursor that holds no block back on its record number (the first
// record when it has none), so a search can start from it.
void EnsureBlock(RCB *c);
// Field search on cursor c: the primary index for field 1 of a keyed file, a
// secondary index when one fits, else a scan. Returns 1 when found; leaves the
// cursor as SRCHKEYIMAGE does. The caller has saved the place (SAVEPLACE).
int16_t SearchField(RCB *c, const uint8_t *value, int16_t field, int16_t beginCode,
                    int16_t savePos);
int16_t FINDKEY(RCB *c, const uint8_t *key);
int16_t FINDKEYN(RCB *c, const uint8_t *key);
int16_t XFIND(RCB *c, const uint8_t *image, int16_t n, int16_t beginCode);
uint16_t FINDFBLK(RCB *c, const uint8_t *image);
int32_t RECNUMFORFIND(RCB *c, int16_t beginCode);
int16_t SRCHKEYIMAGE(RCB *c, const uint8_t *image, int16_t n, int16_t beginCode, int16_t savePos);
void SXCURSORINIT(RCB *c);
void SXCURSOREXIT(RCB *c);
void SXCURSORRESTORE(RCB *c);

}  // namespace kl

#endif  // ENGINE_INDEX_SEARCH_H
