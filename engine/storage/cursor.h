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
};

RCB *ROPEN(RD *rd);
void RCLOSE(RCB *c);
void TOFIRST(RCB *c);
void DTOFIRST(RCB *c);
void TOLAST(RCB *c);
int32_t DTOLAST(RCB *c);
uint8_t *PTNEXT(RCB *c);
uint8_t *DPTNEXT(RCB *c);
uint8_t *PTPREV(RCB *c);
uint8_t *DPTPREV(RCB *c);
int32_t DPT(RCB *c, int32_t n);
void INSTUPLE(RCB *c, const uint8_t *tuple);
void DELTUPLE(RCB *c);
void PUTNEXT(RCB *c, const uint8_t *tuple);
uint8_t *PTPUTNEXT(RCB *c);
void MOVRIGHT(uint8_t *src, uint8_t *dst, uint16_t count, uint16_t tupSize);
void SAVEPLACE(RCB *c, int16_t save);
uint16_t NUMTUPS(const RCB *c);
uint16_t TCAPACITY(const RD *rd);

}  // namespace kl

#endif  // ENGINE_STORAGE_CURSOR_H
