// cursor.h - cursors (RCB): positions between two records of one file.
//
// A cursor always pins its current block in the swap buffer; stepping across a
// block boundary follows the block chain. Operations whose names begin with D
// keep recNo (the number of the record the next forward step delivers).
#ifndef ENGINE_STORAGE_CURSOR_H
#define ENGINE_STORAGE_CURSOR_H

#include <cstdint>

namespace kl {

struct RD;

struct RCB {
  uint16_t recSize = 0;
  RD *rd = nullptr;
  uint8_t *firstTup = nullptr;
  uint8_t *lastTup = nullptr;
  uint8_t *curTup = nullptr;
  int32_t recNo = 0;
  uint16_t fullOffset = 0;
  uint8_t *blockBuf = nullptr;
  int16_t slot = 0;
  RCB *indexRCB = nullptr;
  uint16_t keySize = 0;
  RCB *nextRCB = nullptr;
  int16_t flushed = 0;
  RCB *sxList = nullptr;
  uint8_t *sxTupleBuf = nullptr;
  uint8_t *savedKey = nullptr;
  uint8_t savedSxVersion = 0;
  // The walk in progress across blocks (PTNEXT, PTPREV): the block the last
  // crossing reached, its direction, the crossings since the walk began and
  // the chain's edit count then.
  uint16_t walkAt = 0;
  int8_t walkDir = 0;
  uint32_t walkSteps = 0;
  uint32_t walkEdits = 0;
};

// A new cursor on rd's file, linked on the cursor chain, with an index cursor
// for a keyed table. It holds no block (recNo 0), except on a file without
// blocks, where it creates the first one and pins it. Raises KLERR_TABLE_CORRUPT
// for a keyed table without its index, and what NEWBLOCK raises.
RCB *ROPEN(RD *rd);
// Unlinks and frees c (null allowed) with its index cursor, dropping its pin.
void RCLOSE(RCB *c);
// Pin the first block at its start / the last block at its end; the D forms
// set recNo to 1 / numRecs + 1 (DTOLAST returns it). Raise what GETBLOCK raises.
void TOFIRST(RCB *c);
void DTOFIRST(RCB *c);
void TOLAST(RCB *c);
int32_t DTOLAST(RCB *c);
// Step over the next / previous record and return it (a pointer into the
// pinned block), or null at the end / start of the file (cursor unmoved). A
// cursor without a block is first put back on its recNo. Crossing a block
// pins the neighbour and raises CorruptCode when the link does not point back
// or the block is empty. The D forms keep recNo (DPTNEXT: kIntNoCursor for a
// null cursor).
uint8_t *PTNEXT(RCB *c);
uint8_t *DPTNEXT(RCB *c);
uint8_t *PTPREV(RCB *c);
uint8_t *DPTPREV(RCB *c);
// Steps until recNo is n, or stops at either end; returns recNo.
int32_t DPT(RCB *c, int32_t n);
// Inserts tuple at curTup in c's block and steps over it: numRecs + 1, block
// dirty. Raises internal error 204 when the block is full.
void INSTUPLE(RCB *c, const uint8_t *tuple);
// Deletes the tuple before curTup (nothing at the block's start): numRecs - 1,
// block dirty. Never raises.
void DELTUPLE(RCB *c);
// Appends a record after the last one of c's block, which must stand at its
// end: a full block gets a new one linked after it (NEWBLOCK). numRecs + 1.
// PTPUTNEXT returns the room; PUTNEXT copies tuple into it and steps recNo.
// Raise internal error 204 for an overfull block and what NEWBLOCK raises.
void PUTNEXT(RCB *c, const uint8_t *tuple);
uint8_t *PTPUTNEXT(RCB *c);
// Moves the last count tuples of block src to the front of block dst; marks
// nothing dirty and checks no capacity (the caller has).
void MOVRIGHT(uint8_t *src, uint8_t *dst, uint16_t count, uint16_t tupSize);
// save: keeps c's block, offset and recNo in the one saved place; else puts c
// back there (pinning the block; raises what GETBLOCK raises).
void SAVEPLACE(RCB *c, int16_t save);
uint16_t NUMTUPS(const RCB *c);    // tuples in c's block (c must hold one)
uint16_t TCAPACITY(const RD *rd);  // tuples a block of rd's file holds

}  // namespace kl

#endif  // ENGINE_STORAGE_CURSOR_H
