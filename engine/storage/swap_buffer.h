// swap_buffer.h - the block swap buffer: the engine's only block cache.
//
// A ring of NUMSLOTS 1-KB slots; a block of a file with k-KB blocks occupies a
// run of k consecutive slots that never crosses a multiple of 4. Invariants and
// the write-back order are documented in swap_buffer.cc.
#ifndef ENGINE_STORAGE_SWAP_BUFFER_H
#define ENGINE_STORAGE_SWAP_BUFFER_H

#include <cstdint>
#include <vector>

namespace kl {

struct RD;
struct RCB;

constexpr uint8_t kSlotDirty = 1;
constexpr uint8_t kSlotNew = 2;

extern uint16_t NUMSLOTS;
extern uint16_t STARTSLOT;
extern uint16_t SLOTX;
extern uint8_t **SWAPBUF;   // NUMSLOTS pointers to 1024-byte slot buffers
// The memory pieces that hold the slot buffers, in slot order: each holds
// the buffers of up to 32 consecutive slots, starting at a multiple of 4, and
// a whole number of groups of four, so every group of four slots starting at
// a multiple of 4 is one contiguous piece of memory.
extern std::vector<uint8_t *> BASEBUF;
extern uint8_t *BSIZE;
extern RD **BRD;
extern uint16_t *BNUM;
extern uint8_t *BUSECOUNT;
extern uint8_t *BSTAT;

// Pins: "pins block b" below means the cursor holds b (blockBuf set) with one
// pin, in place of the block and pin it held before.

// Builds an empty buffer of slots slots (freeing any old one). Raises
// KLERR_NO_MEMORY (nothing left allocated) for 0 or more than 256 slots too.
void SWAPINIT(uint16_t slots);
void SWAPFREE();  // frees the buffer, dirty blocks unwritten; never fails

// The most slots the buffer grows to (4 MB of blocks).
constexpr uint16_t kMaxSwapSlots = 4096;
// Grows the buffer to `slots`, rounded up to a multiple of 4 (nothing when it
// has that many). Every slot it has keeps its number, its memory, its block,
// pins and state, so cursors (slot numbers and pointers into their blocks)
// stay valid; the new slots are free and follow the old ones in the ring,
// and the hand stays where it is. Raises KLERR_NO_MEMORY, the buffer
// unchanged, when the memory cannot be had, when slots exceeds kMaxSwapSlots
// and when there is no buffer.
void GrowSwapBuffer(uint32_t slots);
// First slot of the run holding block of rd's file, or -1. Never raises.
int16_t SWAPPEDIN(const RD *rd, uint16_t block);
// Pins block of c's file, reading it when it is not in the buffer (a run is
// claimed round-robin, a dirty run written back first). Raises CorruptCode for
// block 0 or a block past fileBlocks (c keeps its block) and for a damaged
// block (c then holds none, as after a failed read, which raises the OS
// status); KLERR_NO_SWAP_SPACE as an internal error when every run is pinned;
// EX_CHANGED when another program changed the file.
void BSEEK1(RCB *c, uint16_t block);
// BSEEK1, then sets firstTup/lastTup and curTup at the block's start (or, with
// atEnd, after its last record). GETBLK1: at the start.
void GETBLOCK(RCB *c, uint16_t block, int16_t atEnd);
void GETBLK1(RCB *c, uint16_t block);
uint16_t BLOCKNUM(const RCB *c);  // number of c's block, 0 when it holds none
// Pins a new run for block (nothing read) marked dirty and new, so it is
// written as soon as the hand passes it. Raises as BSEEK1 claiming a run.
void ALLONEW1(RCB *c, uint16_t block);
// Reads the slot's block from its file into the slot (a short read past
// lastWritten is zero-filled) and checks its header. Raises as BSEEK1.
void READBLOCK(int16_t slot);
int16_t WRITEBLOCK(int16_t slot);  // writes the slot's block: 1, or 0 on failure
int16_t SEEKBLOCK(int16_t slot);   // seeks to the slot's block: 1; raises the OS status
// Writes a dirty block back (the unwritten blocks before it first, so the file
// gets no holes) unless its file's writeError is set. A failed write sets
// writeError and INT_ERROR_CODE (HW_ERROR_CODE, else KLERR_DISK_FULL) rather
// than raising. Raises kIntUnwrittenBlock when an earlier unwritten block is
// not in the buffer, the OS status when the file cannot be opened.
void PUTBLOCK(int16_t slot);
void DIRTY(RCB *c);    // marks c's block dirty and its file's blocks changed
// Counts every event that may change what a block of the buffer holds or
// which block a slot holds: a block marked dirty, loaded, given a run or let
// go, and the buffer made or freed. While it stands still, every block in the
// buffer holds the bytes it held, and so do the files (no network: nothing
// else writes them).
uint64_t BlockChangeCount();
// The slot's own change stamp: a new value whenever its block is loaded,
// given the slot, marked dirty or let go, and when the buffer is made or
// freed; a value never comes back. While it stands still the slot holds the
// same block with the same bytes. Never raises.
uint64_t SlotChangeStamp(int16_t slot);
// For tests and measurements: while tracking is on, the most blocks that
// were in use at once when a block was given a run (the pinned runs and the
// one claimed). TrackPinnedRuns starts counting afresh; never raises.
void TrackPinnedRuns(bool on);
uint32_t PinnedRunsHighWater();
void RLOCK(RCB *c);    // one more pin on c's block (c must hold one)
void RUNLOCK(RCB *c);  // one pin fewer on c's block (never below 0)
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
// Drops every block of rd's file from the buffer without writing it, pinned
// or not; rd's cursors are left holding no block (flushed set). Never raises.
void RFLUSH(RD *rd);
// Gives rd an open handle: opens a closed file, or creates a new one
// (createNew: only when the name is free, else KLERR_NO_TEMP_NAMES) and
// writes its header. Raises the OS status and what WRITERD raises.
void OPENFILE(RD *rd);
void CLOSEFILE(RD *rd);  // closes an open handle (fileHandle 0); raises the OS status
// Writes back rd's dirty blocks and header, with its primary index and its
// secondary-index tables (bumping changeVersion and seqNo when blocks were
// written), then closes their files (RSAVE) or leaves them open. A failed
// block write only sets writeError; raises the OS status, and
// WRITERD's internal error for a header that failed.
void RSAVE(RD *rd);
void RSAVENOCLOSE(RD *rd);
// Links a block (the first free one, else a new one at the end of the file)
// after c's block, or as the only one of an empty file, and pins it empty,
// curTup at its start. Returns its number. Needs c on a block unless the
// file is empty (else kIntNoCursor). Raises KLERR_TABLE_FULL at 65535
// blocks, CorruptCode for a damaged free list, and what BSEEK1 raises.
uint16_t NEWBLOCK(RCB *c);
// Unlinks c's block onto the free list, unless it is the file's only block;
// c then pins the previous block at its end (the next block at its start
// when it was the first). Raises what GETBLOCK raises.
void DELBLOCK(RCB *c);
// The sequence number in rd's file header on disk. Raises CorruptCode when
// it cannot be read whole, and the OS status.
int32_t READSEQNO(RD *rd);
// For a file shared with other programs: seqNo + 1, written into the header
// on disk at once (not after a failed write). Raises the OS status, or
// HW_ERROR_CODE / KLERR_DISK_FULL for a short write.
void CHANGED(RD *rd);

}  // namespace kl

#endif  // ENGINE_STORAGE_SWAP_BUFFER_H
