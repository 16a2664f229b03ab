// primary_index.h - the primary index of keyed tables: a tree of index blocks
// whose entries carry the lowest key, the child block and the record count of
// the subtree below them. Entry layout and tree invariants are documented in
// primary_index.cc.
#ifndef ENGINE_INDEX_PRIMARY_INDEX_H
#define ENGINE_INDEX_PRIMARY_INDEX_H

#include <cstdint>

namespace kl {

struct RCB;

extern uint8_t VIOLFLG;   // the last insertion met an existing key
extern uint8_t NODELFLG;  // the last deletion did not find its record

uint8_t *MFINDFIRST0(RCB *c, const uint8_t *key, int16_t n);
uint8_t *MFINDFIRST(RCB *c, const uint8_t *key);
uint8_t *RETRIEVEFIRST0(RCB *c, const uint8_t *key, int16_t n);
uint8_t *RETRIEVE(RCB *c, const uint8_t *key);
uint8_t *RETRIEVEFIRST(RCB *c, const uint8_t *key, int16_t n);
int32_t XDPT(RCB *c, int32_t n);
int32_t HXDPT(RCB *c, int32_t n);
void XINSERT(RCB *c, const uint8_t *record, uint8_t *entryWork);
void XADD(RCB *c, const uint8_t *record, uint8_t *entryWork);
void XINS(RCB *c, const uint8_t *record);
void XDELETE(RCB *c, const uint8_t *record);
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
// begin in an earlier block is not passed by.
uint16_t XDescend(RCB *c, const uint8_t *key, int16_t n, bool leftmost, int32_t *recNo);

}  // namespace kl

#endif  // ENGINE_INDEX_PRIMARY_INDEX_H
