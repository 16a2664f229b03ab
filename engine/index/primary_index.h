// primary_index.h - the primary index of keyed tables: a tree of index blocks
// whose entries carry the lowest key, the child block and the record count of
// the subtree below them. Entry layout and tree invariants are documented in
// primary_index.cc.
#ifndef ENGINE_INDEX_PRIMARY_INDEX_H
#define ENGINE_INDEX_PRIMARY_INDEX_H

#include <cstdint>

namespace kl {

struct RCB;
struct RD;

extern uint8_t VIOLFLG;   // the last insertion met an existing key
extern uint8_t NODELFLG;  // the last deletion did not find its record

// Keyed-table routines need c to be a cursor of a keyed table with its index
// cursor (ROPEN gives one); damage raises KLERR_INDEX_CORRUPT for the index,
// KLERR_TABLE_CORRUPT for a data block, besides what GETBLOCK raises.

// Binary search of c's current block, moving nothing: the first tuple whose
// leading n bytes equal the key image, else the last one ordered below it;
// null when c holds no block, the block is empty or every tuple is ordered
// above. Never raises. MFINDFIRST: n is c's key size.
uint8_t *MFINDFIRST0(RCB *c, const uint8_t *key, int16_t n);
uint8_t *MFINDFIRST(RCB *c, const uint8_t *key);
// Descends the index (XDescend) and searches the data block reached as
// MFINDFIRST0 does; c then stands on the tuple returned (curTup, recNo its
// number). Null when the index is empty or the image is ordered below the keys
// (c unmoved, or at the start of the block reached).
uint8_t *RETRIEVEFIRST0(RCB *c, const uint8_t *key, int16_t n);
// The record whose whole key equals key, c on it; else null.
uint8_t *RETRIEVE(RCB *c, const uint8_t *key);
// The first record whose leading n bytes equal the key image, c on it; else
// null with c before the first record ordered above the image (recNo its
// number). Raises KLERR_TABLE_CORRUPT for a chain that loops.
uint8_t *RETRIEVEFIRST(RCB *c, const uint8_t *key, int16_t n);
// Puts c on record n (curTup at it, recNo n) through the index counts, or at
// the end for n = numRecs + 1. Raises KLERR_OUT_OF_RANGE outside 1..numRecs + 1.
// HXDPT: XDPT for a keyed table with its index cursor, else DPT (a walk).
int32_t XDPT(RCB *c, int32_t n);
int32_t HXDPT(RCB *c, int32_t n);
// XDPT finds its entry in an index root by a binary search over running
// record counts kept while the root's bytes stay the same; off, every level
// is scanned entry by entry. On by default; the tests compare both.
void UseCountSums(bool on);
// What the last descent of XDPT found: for every record number n in lo..hi
// (valid set) a descent of the same bytes takes the same entries to the same
// block of rd, and puts the cursor on that block's record n - first (0 for
// the first). changes: BlockChangeCount() after it; while that stands still
// the bytes are the same.
struct RecordDescent {
  bool valid = false;
  const RD *rd = nullptr;
  uint16_t block = 0;
  int32_t lo = 0, hi = 0, first = 0;
  uint64_t changes = 0;
};
const RecordDescent &LastRecordDescent();
// Drops the note of the last descent (a change may have moved what it
// describes in ways the block change count does not see).
void ForgetRecordDescent();
// Inserts record in key order into the table and its index, splitting blocks
// and growing the root as needed; the incremental secondary indexes follow.
// When the key is there already: VIOLFLG set, nothing changed. entryWork holds
// one index entry. c keeps a block pinned with recNo 0 (position unknown).
// Raises also what NEWBLOCK raises (KLERR_TABLE_FULL).
void XINSERT(RCB *c, const uint8_t *record, uint8_t *entryWork);
// XINSERT; a record whose key is there already replaces that record (VIOLFLG
// set, c on it).
void XADD(RCB *c, const uint8_t *record, uint8_t *entryWork);
void XINS(RCB *c, const uint8_t *record);  // XADD with scratch space of its own
// Deletes the record byte-identical to record from the table and its index,
// merging or balancing underfull blocks and lowering the root as needed; the
// incremental secondary indexes follow. When there is none: NODELFLG set,
// nothing changed. c is never left on a freed block; recNo 0 afterwards.
void XDELETE(RCB *c, const uint8_t *record);
// Index entry fields of c's index file: the child block (0 for a null
// entry) and the record count; the count field is 2 bytes, or 4 from file
// version 2 on. None of them checks or raises.
uint16_t EXTRBNUM(const RCB *c, const uint8_t *entry);
int32_t EXTRNTUPS(const RCB *c, const uint8_t *entry);
void RECNOENCODE(const RCB *c, uint8_t *countField, int32_t value);
int32_t RECNODECODE(const RCB *c, const uint8_t *countField);

// Copies the first n tuples of block right after the last tuple of block left
// and closes the gap in right (the mirror of MOVRIGHT). Marks nothing dirty.
void MOVELEFT(uint8_t *left, uint8_t *right, uint16_t n, uint16_t recSize);

// Descends the primary index of keyed-table cursor c towards the key image
// (n bytes) and makes the data block reached current at its first record,
// with recNo set to that record's number (also stored in *recNo). Returns the
// data block, or 0 when the index is empty or the image is ordered below
// every key. With leftmost set, each level takes the last entry ordered below
// the image rather than one equal to it, so that a short image whose matches
// begin in an earlier block is not passed by. Raises KLERR_INDEX_CORRUPT /
// KLERR_TABLE_CORRUPT for damage on the way.
uint16_t XDescend(RCB *c, const uint8_t *key, int16_t n, bool leftmost, int32_t *recNo);

}  // namespace kl

#endif  // ENGINE_INDEX_PRIMARY_INDEX_H
