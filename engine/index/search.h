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

// Searches below raise what the steps raise (CorruptCode for damage, a chain
// that loops included) and leave c pinning a block. "Before record r" means
// curTup at r with recNo r.

// Puts a cursor that holds no block back on its record number (the first
// record when it has none), so a search can start from it; one with a block is
// left alone. Raises what XDPT / DPT raise.
void EnsureBlock(RCB *c);
// Field search on cursor c: the primary index for field 1 of a keyed file, a
// secondary index when one fits, else a scan. Returns 1 when found; leaves the
// cursor as SRCHKEYIMAGE does. The caller has saved the place (SAVEPLACE).
// A scan raises as soon as an exception is pending (CHECKEX).
int16_t SearchField(RCB *c, const uint8_t *value, int16_t field, int16_t beginCode,
                    int16_t savePos);
// SRCHKEYIMAGE of a whole key from the first record: FINDKEY puts c back when
// it is not found, FINDKEYN leaves it where the search stopped (and answers 1
// at once when c already stands before a record with that key).
int16_t FINDKEY(RCB *c, const uint8_t *key);
int16_t FINDKEYN(RCB *c, const uint8_t *key);
// Keyed search of the first record, from the start record RECNUMFORFIND
// gives, whose leading n bytes are ordered at or above the image; sets
// XCOMPRESULT to that comparison. 1 when they are equal. c is left after the
// record it stopped at (or at the end); 0 also when an exception other than
// low disk is pending.
int16_t XFIND(RCB *c, const uint8_t *image, int16_t n, int16_t beginCode);
// The data block in which the key image belongs by the index (the index
// cursor pins the blocks on the way), or 0 when the index is empty or the image
// is ordered below every key. Raises KLERR_INDEX_CORRUPT for a bad level
// count or block number.
uint16_t FINDFBLK(RCB *c, const uint8_t *image);
// The record a search starts from: recNo (kBeginCurrent), recNo + 1
// (kBeginNext), else 1.
int32_t RECNUMFORFIND(RCB *c, int16_t beginCode);
// Searches c's file, from where beginCode says, for a record whose first n
// bytes equal the image (which must hold whole fields): the primary index of
// a keyed file, a useful secondary index, else a scan. Saves the place first
// (SAVEPLACE). Found: 1, c before the record. Not found: 0, and c back at the
// saved place with savePos 1 (always for a scan), else before the first
// record ordered above the image (XCOMPRESULT > 0) or at the end.
int16_t SRCHKEYIMAGE(RCB *c, const uint8_t *image, int16_t n, int16_t beginCode, int16_t savePos);
// The saved key of c: SXCURSORINIT gives c a zeroed buffer of recSize bytes
// unless it has one (raises KLERR_NO_MEMORY); SXCURSOREXIT frees it;
// SXCURSORRESTORE puts c back before the record of its saved key (FINDKEYN)
// when it has one, raising what the search raises.
void SXCURSORINIT(RCB *c);
void SXCURSOREXIT(RCB *c);
void SXCURSORRESTORE(RCB *c);

}  // namespace kl

#endif  // ENGINE_INDEX_SEARCH_H
