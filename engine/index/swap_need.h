// swap_need.h - how large the swap buffer must be for the tables in use, and
// growing it to that size. The counting is documented in swap_need.cc.
#ifndef ENGINE_INDEX_SWAP_NEED_H
#define ENGINE_INDEX_SWAP_NEED_H

#include <cstdint>

namespace kl {

struct RD;

// Blocks a change of one file pins at once besides its index levels: the
// data block, a neighbour or sibling and the new block of a split or merge,
// and one to spare.
constexpr uint32_t kPathExtraPins = 4;
// Blocks pinned by the cursors an operation opens for a while (an append's
// source, a search's or an index build's cursor, each with its index cursor).
constexpr uint32_t kTempCursorPins = 4;
// The deepest index any file may have (deeper ones are refused as damaged).
constexpr int kMaxIndexLevels = 32;

// The most index levels a keyed file whose index blocks are indexBlockKB KB
// and whose index entries are entrySize bytes can reach within the block
// limit of its files (65535 blocks). Never raises.
int MaxIndexLevels(uint16_t indexBlockKB, uint16_t entrySize);
// Blocks pinned at once by the deepest change of keyed file rd (a table or
// an index table with its primary index) or of unkeyed table rd. Never raises.
uint32_t ChangePathPins(const RD *rd);
// Slots the swap buffer needs for every cursor open now and the deepest
// operation on any open table (and on `opening`, a table about to be opened
// or just created, when not null; counted with the cursors an open gives it
// when none is open on it), with its secondary indexes, present or still to
// be built. A multiple of 4. Never raises.
uint32_t SwapSlotsNeeded(const RD *opening = nullptr);
// Grows the swap buffer to SwapSlotsNeeded(opening) when it is smaller. Call
// it between operations only. Raises KLERR_NO_MEMORY when the buffer cannot
// grow (it is then unchanged).
void FitSwapBuffer(const RD *opening = nullptr);

}  // namespace kl

#endif  // ENGINE_INDEX_SWAP_NEED_H
