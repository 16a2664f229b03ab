// swap_need.cc - how large the swap buffer must be for the tables in use.
//
// A claim for a block fails (internal error 129) only when every run that
// could take it is pinned. So the buffer is sized in pinned blocks, for the
// worst moment of any operation on the tables in use:
//
//   pins = one for every cursor open now (each pins its current block)
//        + kTempCursorPins, for the cursors an operation opens for a while
//          (an append's source, a search's cursor on an index table, an
//          index build's cursor on the table, each with its index cursor)
//        + the deepest change path of one table in use: an insertion or a
//          deletion pins every index block on its way down and the data
//          block; a split holds the neighbour it relinks and claims the new
//          block, a merge holds the sibling and a neighbour: levels + 3, and
//          one to spare (kPathExtraPins). An unkeyed table: its block, the
//          next one and a new one. The incremental indexes follow a change
//          one after the other, once the table's own path is let go, each as
//          a change of its index table; a search or a build of an index
//          works on one index table the same way. Every field's index of a
//          keyed table counts, present or not, incremental or on demand, so
//          that building one later needs no more; an unkeyed table counts
//          the index files loaded for it (a build makes room before it
//          starts: an unkeyed table only rebuilds an index it has on disk).
//
//   slots = pins + 1 (the block being claimed) when every file in use has
//           1-KB blocks: any free slot takes any block;
//         = 4 x (pins + 1) otherwise: a block of 2 KB or more needs a free
//           run inside one group of four slots, and one pinned block (of any
//           size) can spoil a group, so with a group per pinned block and one
//           more a free group is always left.
//
// The depth of an index follows from the block limit: a block split leaves
// both halves at least (cap - 1) div 2 + 1 = m entries full and a deletion
// rebalances a block that drops below that, so every index block below the
// root holds at least m entries, and a root at least 2 (a root of one entry
// gives way to its child). A tree of L levels thus has at least 2 x m^(L-1)
// data blocks, which a file's 65535 blocks bound: with the fewest entries an
// index block can hold (3, m = 2) that is 15 levels. A file already deeper
// than that (made elsewhere) is counted at its depth plus one.
#include "engine/index/swap_need.h"

#include <algorithm>
#include <vector>

#include "engine/index/secondary_index.h"
#include "engine/storage/cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"

namespace kl {

namespace {

constexpr uint32_t kFileBlockLimit = 65535;

// Bytes of the record number and place fields of an on-demand index tuple,
// and of its key part beyond the field (record number and block).
constexpr uint16_t kOnDemandPlace = 8;
constexpr uint16_t kOnDemandKeyPlace = 6;
constexpr uint16_t kEntryTail = 6;  // child block and count of an index entry

int LevelsOf(uint16_t indexBlockKB, uint16_t entrySize, int current) {
  const int l = std::max(MaxIndexLevels(indexBlockKB, entrySize), current + 1);
  return std::min(l, kMaxIndexLevels);
}

// The worst moment of the operations counted, and the largest block in use.
struct Need {
  uint32_t cursorPins = 0;
  uint32_t pathPins = 0;
  uint16_t largestKB = 1;
  void file(uint16_t kb) { largestKB = std::max(largestKB, kb); }
  void path(uint32_t pins, uint16_t dataKB, uint16_t indexKB) {
    pathPins = std::max(pathPins, pins);
    file(dataKB);
    file(indexKB);
  }
};

// An index of field f of table that a build would make now.
void CountProspectiveIndex(const RD *table, uint16_t f, Need *need) {
  const uint16_t w = PREC(FIELDTYPE(table, f));
  if (table->fileType == kFileKeyed) {
    // Incremental: the field and the table's key, all of it the key.
    const uint32_t tuple = uint32_t{w} + KEYSIZE(table);
    if (tuple <= kSxMaxTuple) {
      const auto entry = static_cast<uint16_t>(tuple + kEntryTail);
      const uint16_t indexKB = CALCSLOTS(kFilePrimaryIndex, entry);
      need->path(static_cast<uint32_t>(LevelsOf(indexKB, entry, 0)) + kPathExtraPins,
                 CALCSLOTS(kFileSxIncremental, static_cast<uint16_t>(tuple)), indexKB);
    }
  }
  // On demand: the field, the record number and its place.
  const uint32_t tuple = uint32_t{w} + kOnDemandPlace;
  if (tuple <= kSxMaxTuple) {
    const auto entry = static_cast<uint16_t>(w + kOnDemandKeyPlace + kEntryTail);
    const uint16_t indexKB = CALCSLOTS(kFilePrimaryIndex, entry);
    need->path(static_cast<uint32_t>(LevelsOf(indexKB, entry, 0)) + kPathExtraPins,
               CALCSLOTS(kFileSxTable, static_cast<uint16_t>(tuple)), indexKB);
  }
}

void CountTable(const RD *rd, Need *need) {
  need->path(ChangePathPins(rd), rd->blockKB, rd->indexRD ? rd->indexRD->blockKB : 1);
  if (rd->fileType != kFileKeyed && rd->fileType != kFileUnkeyed) return;  // an index table
  // Indexes are built for keyed tables; an unkeyed table only rebuilds one
  // it has on disk, and the build makes room for it then.
  if (rd->fileType == kFileKeyed)
    for (uint16_t f = 1; f <= rd->numFields && f <= kSxMaxField; ++f)
      CountProspectiveIndex(rd, f, need);
  // Index files made under other block-size rules count as they are.
  for (const RD *r = ISAMRDCHAIN; r; r = r->nextRD)
    if (ISSXOF(r, rd))
      need->path(ChangePathPins(r), r->blockKB, r->indexRD ? r->indexRD->blockKB : 1);
}

}  // namespace

int MaxIndexLevels(uint16_t indexBlockKB, uint16_t entrySize) {
  const uint32_t bytes = uint32_t{indexBlockKB} * 1024u;
  if (entrySize == 0 || bytes <= kBlockHeaderSize) return kMaxIndexLevels;
  const uint32_t cap = (bytes - kBlockHeaderSize) / entrySize;
  const uint32_t m = cap >= 1 ? (cap - 1) / 2 + 1 : 0;
  if (m < 2) return kMaxIndexLevels;  // no fan-out to bound the depth
  // One more level needs at least 2 x m^levels data blocks.
  int levels = 1;
  uint64_t least = 2 * uint64_t{m};
  while (levels < kMaxIndexLevels && least <= kFileBlockLimit) {
    ++levels;
    least *= m;
  }
  return levels;
}

uint32_t ChangePathPins(const RD *rd) {
  if (!ISINDEXED(rd) || rd->indexRD == nullptr) return kPathExtraPins;
  const RD *ix = rd->indexRD;
  return static_cast<uint32_t>(LevelsOf(ix->blockKB, ix->recSize, ix->indexLevels)) +
         kPathExtraPins;
}

uint32_t SwapSlotsNeeded(const RD *opening) {
  Need need;
  std::vector<const RD *> tables;
  auto use = [&](const RD *rd) {
    if (ISINDEX(rd) || std::find(tables.begin(), tables.end(), rd) != tables.end()) return;
    tables.push_back(rd);
  };
  for (const RCB *c = ISAMRCBCHAIN; c; c = c->nextRCB) {
    ++need.cursorPins;
    need.file(c->rd->blockKB);
    use(c->rd);
  }
  if (opening != nullptr && std::find(tables.begin(), tables.end(), opening) == tables.end()) {
    // Not open yet: the cursor and index cursor an open gives it.
    need.cursorPins += opening->indexRD ? 2 : 1;
    need.file(opening->blockKB);
    use(opening);
  }
  for (const RD *rd : tables) CountTable(rd, &need);
  const uint32_t blocks = need.cursorPins + kTempCursorPins + need.pathPins + 1;
  const uint32_t slots = need.largestKB > 1 ? 4 * blocks : blocks;
  return (slots + 3) / 4 * 4;
}

void FitSwapBuffer(const RD *opening) {
  const uint32_t slots = SwapSlotsNeeded(opening);
  if (slots > NUMSLOTS) GrowSwapBuffer(slots);
}

}  // namespace kl
