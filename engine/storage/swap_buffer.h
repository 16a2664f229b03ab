// swap_buffer.h - the block swap buffer: the engine's only block cache.
//
// A ring of NUMSLOTS 1-KB slots; a block of a file with k-KB blocks occupies a
// run of k consecutive slots that never crosses a multiple of 4. Invariants and
// the write-back order are documented in swap_buffer.cc.
#ifndef ENGINE_STORAGE_SWAP_BUFFER_H
#define ENGINE_STORAGE_SWAP_BUFFER_H

#include <cstdint>

namespace kl {

struct RD;
struct RCB;

constexpr uint8_t kSlotDirty = 1;
constexpr uint8_t kSlotNew = 2;

extern uint16_t NUMSLOTS;
extern uint16_t STARTSLOT;
extern uint16_t SLOTX;
extern uint8_t **SWAPBUF;   // NUMSLOTS pointers to 1024-byte slot buffers
extern uint8_t *BASEBUF[8]; // memory chunks of up to 32 slots each
extern uint8_t *BSIZE;
extern RD **BRD;
extern uint16_t *BNUM;
extern uint8_t *BUSECOUNT;
extern uint8_t *BSTAT;

void SWAPINIT(uint16_t slots);
void SWAPFREE();
int16_t SWAPPEDIN(const RD *rd, uint16_t block);
void BSEEK1(RCB *c, uint16_t block);
void GETBLOCK(RCB *c, uint16_t block, int16_t atEnd);
void GETBLK1(RCB *c, uint16_t block);
uint16_t BLOCKNUM(const RCB *c);
void ALLONEW1(RCB *c, uint16_t block);
void READBLOCK(int16_t slot);
int16_t WRITEBLOCK(int16_t slot);
int16_t SEEKBLOCK(int16_t slot);
void PUTBLOCK(int16_t slot);
void DIRTY(RCB *c);
void RLOCK(RCB *c);
void RUNLOCK(RCB *c);
// Drops the pin a cursor holds on its current block (when it has one and the
// swap buffer still exists), as closing or abandoning the cursor does.
void ReleaseCursorPin(const RCB *c);

// An extra pin (RLOCK) on a cursor's current block for the object's lifetime,
// released by release() or by the destructor, also while an engine error
// unwinds through it. The pinned run keeps its slot, so the pin is released
// by slot wherever the cursor has moved since; a run that was dropped in the
// meantime (RFLUSH) is left alone.
class BlockPin {
 public:
  explicit BlockPin(RCB *c);
  ~BlockPin() { release(); }
  BlockPin(const BlockPin &) = delete;
  BlockPin &operator=(const BlockPin &) = delete;
  void release();

 private:
  int16_t slot_;
  const RD *rd_;
  uint16_t block_;
  bool held_ = true;
};
void RFLUSH(RD *rd);
void OPENFILE(RD *rd);
void CLOSEFILE(RD *rd);
void RSAVE(RD *rd);
void RSAVENOCLOSE(RD *rd);
uint16_t NEWBLOCK(RCB *c);
void DELBLOCK(RCB *c);
int32_t READSEQNO(RD *rd);
void CHANGED(RD *rd);

}  // namespace kl

#endif  // ENGINE_STORAGE_SWAP_BUFFER_H
