// table_file.cc - table and index file headers, relation descriptors (RD) and
// the descriptor chain.
//
// File layout: a header of hdrSize bytes, then blocks of blockKB x 1024 bytes;
// block n (1-based) starts at hdrSize + (n - 1) x block size. Every number in
// the header and in block headers is little-endian.
//
// Fixed header (88 bytes). "run time" fields are meaningless on disk: this
// engine writes 0 for handles and addresses and ignores them on load.
//
//   off   width name            meaning
//   0x00  u16   recSize         record size (index: key size + 6)
//   0x02  u16   hdrSize         size of the whole header; block 1 starts here
//   0x04  u8    fileType        0 keyed table, 1 primary index, 2 unkeyed table,
//                               3/5 secondary-index table, 4 its primary index
//   0x05  u8    blockKB         block size in KB, 1..4
//   0x06  s32   numRecs         records (index: entries) in the file
//   0x0A  u16   usedBlocks      blocks on the block chain
//   0x0C  u16   fileBlocks      highest block number ever allocated
//   0x0E  u16   firstBlock      first block of the chain (0 = none)
//   0x10  u16   lastBlock       last block of the chain (0 = none)
//   0x12  s16   fileHandle      run time (written as 0)
//   0x14  u8    blocksDirty     run time; 0 in every header written by a save
//   0x15  u8    indexField      secondary-index tables: the indexed field
//   0x16  4     indexRD         run time (written as 0)
//   0x1A  4     nextRD          run time (written as 0)
//   0x1E  u16   indexRoot       index files: root block
//   0x20  u8    indexLevels     index files: levels above the data blocks
//   0x21  u16   numFields       fields (index: key fields); 0 is corrupt
//   0x23  u16   keyFields       leading key fields; 0 = unkeyed
//   0x25  u32   passCode        table password code; 0 = none
//   0x29  u8    sortSig         sort-order signature at creation
//   0x2A  u8    hdrDirty        run time; 0 in every header written by a save
//   0x2B  u8    (reserved)      kept as read
//   0x2C  u8    indexVersion    index files: XIVERSION of the table's version
//   0x2D  u8    changeVersion   +1 mod 255 at every save that wrote blocks
//   0x2E  u8    createVersion   changeVersion at creation
//   0x2F  u8    sxVersion       secondary-index tables: data table's version
//   0x30  4     namePtrs        run time (written as 0)
//   0x34  4     fieldDescs      run time (written as 0)
//   0x38  u8    writeProtected  nonzero: table is write protected
//   0x39  u8    fileVersion     format version (3)
//   0x3A  u16   lastWritten     highest block physically written
//   0x3C  u8    writeError      run time; always written as 0, nonzero on disk
//                               marks the file corrupt
//   0x3D  u8    (reserved)      kept as read
//   0x3E  u8    tableRights     run time: access rights to the table
//   0x3F  u8    fieldRights     run time: access rights to the fields
//   0x40  4     cryptArea       run time (written as 0)
//   0x44  4     cryptAreaEnd    run time (written as 0)
//   0x48  u8    (run-time flag) cleared on load
//   0x49  s32   seqNo           change sequence number (also read and written
//                               on its own by READSEQNO / CHANGED)
//   0x4D  u16   freeBlock       first block of the free list (0 = none)
//   0x4F  u8    sxDisabled      nonzero: never search through secondary indexes
//   0x50  8     (reserved)      kept as read
//
// Variable part, directly after the fixed part:
//   field descriptors   2 x numFields: type code byte, then width byte
//   name-pointer slots  4 x (numFields + 1) for tables, 4 for index files;
//                       run time, written as 0
//   file-name slot      79 bytes: the full path, cut to 78 characters, zero
//                       terminated; not interpreted on load
//   field names         tables only: numFields zero-terminated names
//   password area       tables with a passCode: numFields bytes, then the
//                       rest of the header, passed through STUB_AUXCRYPT
//
// Data blocks (table and index files alike):
//   0  u16  nextBlock   next block of the chain (free block: next free one)
//   2  u16  prevBlock   previous block of the chain
//   4  s16  lastOffset  (records in the block - 1) x recSize; -recSize empty
//   6       records     packed, record i at 6 + i x recSize
//
// Headers come from outside and may be damaged: READRD checks every field it
// relies on before the RD is handed out, so the rest of the engine may trust
// recSize, blockKB, the field list and the block numbers of the fixed part.
#include "engine/storage/table_file.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/core/byte_order.h"
#include "engine/core/dispatch.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/storage/compare.h"
#include "engine/storage/cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/journal.h"
#include "engine/storage/names.h"
#include "engine/storage/swap_buffer.h"

namespace kl {

RD *ISAMRDCHAIN = nullptr;
RCB *ISAMRCBCHAIN = nullptr;
uint16_t MINSLOTS = 0;

// Handle recovery in the OS layer closes every table file through this hook.
void InstallStorageHooks() { closeAllHook = &CLOSEALL; }

void ResetStorageState() {
  ISAMRDCHAIN = nullptr;
  ISAMRCBCHAIN = nullptr;
  MINSLOTS = 0;
  ResetJournalState();
}

namespace {

// Temporary names handed out by MAKETNAME in this program run; never reset.
uint16_t tempCount = 0;

bool IsIndexType(uint8_t t) { return t == kFilePrimaryIndex || t == kFileSxPrimaryIndex; }
bool IsKeyedType(uint8_t t) { return t == kFileKeyed || t == kFileSxTable || t == kFileSxIncremental; }

// The block size of the block-size rule before the lower bound MINSLOTS:
// the smallest that holds the block header and one record (unkeyed tables)
// or three (every other file).
uint16_t SmallestBlockKB(uint8_t fileType, uint16_t recSize) {
  const uint16_t per = fileType == kFileUnkeyed ? 1 : 3;
  return static_cast<uint16_t>(static_cast<uint16_t>(per * recSize + 5u) / 1024u + 1u);
}

// Size of the name-pointer slots of a file of the given type.
uint32_t NamePtrBytes(uint8_t fileType, uint16_t numFields) {
  return IsIndexType(fileType) ? 4u : 4u * (numFields + 1u);
}
// Offset of the 79-byte file-name slot in the header image.
uint32_t NameSlotOffset(uint8_t fileType, uint16_t numFields) {
  return kFixedHeaderSize + 2u * numFields + NamePtrBytes(fileType, numFields);
}

void DecodeFixed(RD *rd, const uint8_t *p) {
  rd->recSize = Get16(p + 0x00);
  rd->hdrSize = Get16(p + 0x02);
  rd->fileType = p[0x04];
  rd->blockKB = p[0x05];
  rd->numRecs = Get32(p + 0x06);
  rd->usedBlocks = Get16(p + 0x0A);
  rd->fileBlocks = Get16(p + 0x0C);
  rd->firstBlock = Get16(p + 0x0E);
  rd->lastBlock = Get16(p + 0x10);
  rd->blocksDirty = p[0x14];
  rd->indexField = p[0x15];
  rd->indexRoot = Get16(p + 0x1E);
  rd->indexLevels = p[0x20];
  rd->numFields = Get16(p + 0x21);
  rd->keyFields = Get16(p + 0x23);
  rd->passCode = GetU32(p + 0x25);
  rd->sortSig = p[0x29];
  rd->hdrDirty = p[0x2A];
  rd->reserved2B = p[0x2B];
  rd->indexVersion = p[0x2C];
  rd->changeVersion = p[0x2D];
  rd->createVersion = p[0x2E];
  rd->sxVersion = p[0x2F];
  rd->writeProtected = p[0x38];
  rd->fileVersion = p[0x39];
  rd->lastWritten = Get16(p + 0x3A);
  rd->writeError = p[0x3C];
  rd->tableRights = p[0x3E];
  rd->fieldRights = p[0x3F];
  rd->runFlag48 = 0;
  rd->seqNo = GetSeqNo(p + kSeqNoOffset);
  rd->freeBlock = Get16(p + 0x4D);
  rd->sxDisabled = p[0x4F];
}

void EncodeFixed(const RD *rd, uint8_t *p) {
  Put16(p + 0x00, rd->recSize);
  Put16(p + 0x02, rd->hdrSize);
  p[0x04] = rd->fileType;
  p[0x05] = rd->blockKB;
  Put32(p + 0x06, static_cast<uint32_t>(rd->numRecs));
  Put16(p + 0x0A, rd->usedBlocks);
  Put16(p + 0x0C, rd->fileBlocks);
  Put16(p + 0x0E, rd->firstBlock);
  Put16(p + 0x10, rd->lastBlock);
  Put16(p + 0x12, 0);
  p[0x14] = rd->blocksDirty;
  p[0x15] = rd->indexField;
  Put32(p + 0x16, 0);
  Put32(p + 0x1A, 0);
  Put16(p + 0x1E, rd->indexRoot);
  p[0x20] = rd->indexLevels;
  Put16(p + 0x21, rd->numFields);
  Put16(p + 0x23, rd->keyFields);
  Put32(p + 0x25, rd->passCode);
  p[0x29] = rd->sortSig;
  p[0x2A] = rd->hdrDirty;
  p[0x2B] = rd->reserved2B;
  p[0x2C] = rd->indexVersion;
  p[0x2D] = rd->changeVersion;
  p[0x2E] = rd->createVersion;
  p[0x2F] = rd->sxVersion;
  Put32(p + 0x30, 0);
  Put32(p + 0x34, 0);
  p[0x38] = rd->writeProtected;
  p[0x39] = rd->fileVersion;
  Put16(p + 0x3A, rd->lastWritten);
  p[0x3C] = 0;
  p[0x3E] = rd->tableRights;
  p[0x3F] = rd->fieldRights;
  Put32(p + 0x40, 0);
  Put32(p + 0x44, 0);
  p[0x48] = 0;
  PutSeqNo(p + kSeqNoOffset, rd->seqNo);
  Put16(p + 0x4D, rd->freeBlock);
  p[0x4F] = rd->sxDisabled;
}

bool ValidFieldType(uint16_t packed) {
  uint8_t code = GENTYPE(packed), width = PREC(packed);
  if (code < 1 || code > 10 || width == 0) return false;
  uint8_t fixed = FixedWidth(code);
  return fixed == 0 || fixed == width;
}

// Fills fieldTypes and fieldOffsets from the descriptors in the image.
void LoadDescriptors(RD *rd) {
  rd->fieldTypes.resize(rd->numFields);
  rd->fieldOffsets.resize(rd->numFields + 1u);
  uint32_t off = 0;
  for (uint16_t i = 0; i < rd->numFields; i++) {
    rd->fieldTypes[i] = Get16(&rd->image[kFixedHeaderSize + 2u * i]);
    rd->fieldOffsets[i] = static_cast<uint16_t>(off);
    off += PREC(rd->fieldTypes[i]);
  }
  rd->fieldOffsets[rd->numFields] = static_cast<uint16_t>(off);
}

// Checks everything in a loaded header that the engine relies on, and fills
// the field list. Returns false for a damaged header.
bool CheckAndDecode(RD *rd, int32_t fileLength) {
  const uint32_t hdr = rd->hdrSize;
  if (hdr < kFixedHeaderSize || static_cast<int64_t>(hdr) > fileLength) return false;
  if (rd->fileType > kFileSxIncremental) return false;
  if (rd->numFields == 0) return false;
  const bool index = IsIndexType(rd->fileType);
  // Descriptors, pointer slots and the file-name slot must lie in the header.
  const uint64_t fixedEnd = static_cast<uint64_t>(NameSlotOffset(rd->fileType, rd->numFields)) +
                            kNameSlotSize;
  if (fixedEnd > hdr) return false;
  if (rd->blockKB < 1 || rd->blockKB > 4) return false;
  if (index ? rd->keyFields != 0 : rd->keyFields > rd->numFields) return false;

  uint32_t widths = 0;
  for (uint16_t i = 0; i < rd->numFields; i++) {
    uint16_t packed = Get16(&rd->image[kFixedHeaderSize + 2u * i]);
    if (!ValidFieldType(packed)) return false;
    widths += PREC(packed);
  }
  if (rd->recSize == 0 || rd->recSize != widths + (index ? 6u : 0u)) return false;
  if (kBlockHeaderSize + static_cast<uint32_t>(rd->recSize) > BLOCKSIZE(rd)) return false;

  // Block numbers of the fixed part.
  const uint16_t fb = rd->fileBlocks;
  if (rd->firstBlock > fb || rd->lastBlock > fb || rd->freeBlock > fb ||
      rd->usedBlocks > fb || rd->lastWritten > fb)
    return false;
  if ((rd->firstBlock == 0) != (rd->lastBlock == 0) ||
      (rd->firstBlock == 0) != (rd->usedBlocks == 0))
    return false;
  // Every record lies in a block of the file: a count the blocks cannot hold
  // is damage (and would overflow the record numbers counted from it).
  if (rd->numRecs < 0) return false;
  const int64_t capacity = (static_cast<int64_t>(BLOCKSIZE(rd)) - kBlockHeaderSize) / rd->recSize;
  if (static_cast<int64_t>(rd->numRecs) > static_cast<int64_t>(fb) * capacity) return false;
  // The block size must agree with the file itself: it is at least the
  // smallest of the block-size rule (a keyed table or an index file gets
  // blocks of at least three records, which the splits rely on), and the
  // blocks written so far lie in the file, which grows only by whole blocks
  // and whose header counts a block as written only after it was. A damaged
  // block-size byte fails this before any block is loaded; followed, it
  // would read the blocks at the wrong places and, with blocks larger than
  // the file's, pin more of the swap buffer than the real blocks need (an
  // internal error in a small buffer instead of damage). The files of an
  // index must hold their last block whole; a data table, whose last block
  // is read even when cut short, need only have it begin in the file (the
  // integrity check then names the blocks that are missing).
  if (rd->blockKB < SmallestBlockKB(rd->fileType, rd->recSize)) return false;
  const bool sxTable = rd->fileType == kFileSxTable || rd->fileType == kFileSxIncremental;
  const int64_t written = static_cast<int64_t>(rd->lastWritten) * BLOCKSIZE(rd);
  if (rd->lastWritten > 0 &&
      hdr + written - (index || sxTable ? 0 : BLOCKSIZE(rd) - 1) > fileLength)
    return false;
  if (index) {
    // A new index says root 1 before its first block exists.
    if (rd->indexRoot == 0 || rd->indexRoot > (fb > 0 ? fb : 1)) return false;
    // With at least three entries per index block, 65535 blocks never need
    // more than 11 levels.
    if (rd->indexLevels > 16 || (fb == 0 && rd->indexLevels != 0)) return false;
  }

  LoadDescriptors(rd);

  // Field names: each must end inside the header.
  rd->fieldNames.clear();
  if (!index) {
    uint32_t pos = NameSlotOffset(rd->fileType, rd->numFields) + kNameSlotSize;
    for (uint16_t i = 0; i < rd->numFields; i++) {
      const uint8_t *start = rd->image.data() + pos;
      const void *nul = pos < hdr ? std::memchr(start, 0, hdr - pos) : nullptr;
      if (!nul) return false;
      size_t len = static_cast<const uint8_t *>(nul) - start;
      rd->fieldNames.emplace_back(reinterpret_cast<const char *>(start), len);
      pos += static_cast<uint32_t>(len) + 1;
    }
    if (rd->passCode != 0) {
      if (pos + rd->numFields > hdr) return false;
      rd->cryptOffset = pos;
    }
  }
  return true;
}

void SetFileName(RD *rd, const char *name) {
  char full[kMaxPathLen + 1];
  if (REALNAME(full, name)) {
    rd->fileName = full;
  } else {
    rd->fileName = name;
  }
  if (rd->fileName.size() > static_cast<size_t>(kMaxPathLen)) rd->fileName.resize(kMaxPathLen);
}

// Writes the file name, cut to fit, into the file-name slot of the image.
void StoreNameSlot(RD *rd) {
  uint32_t off = NameSlotOffset(rd->fileType, rd->numFields);
  if (off + kNameSlotSize > rd->image.size()) return;
  uint8_t *slot = rd->image.data() + off;
  std::memset(slot, 0, kNameSlotSize);
  size_t n = rd->fileName.size();
  if (n > kNameSlotSize - 1u) n = kNameSlotSize - 1u;
  std::memcpy(slot, rd->fileName.data(), n);
}

// The primary index RD of a new keyed table.
std::unique_ptr<RD> MakeIndexRD(const RD *table) {
  auto owned = std::make_unique<RD>();
  RD *ix = owned.get();
  const uint16_t k = table->keyFields;
  ix->hdrSize = static_cast<uint16_t>(kFixedHeaderSize + 2u * k + 4u + kNameSlotSize);
  ix->image.assign(ix->hdrSize, 0);
  ix->fileVersion = kFileVersion;
  ix->fileType = table->fileType == kFileKeyed ? kFilePrimaryIndex : kFileSxPrimaryIndex;
  ix->recSize = static_cast<uint16_t>(KEYSIZE(table) + 6u);
  ix->blockKB = static_cast<uint8_t>(CALCSLOTS(kFilePrimaryIndex, ix->recSize));
  ix->blocksDirty = 1;
  ix->indexRoot = 1;
  ix->fileHandle = -1;
  ix->sortSig = static_cast<uint8_t>(SORTSIG);
  ix->numFields = k;
  for (uint16_t i = 0; i < k; i++) Put16(&ix->image[kFixedHeaderSize + 2u * i], table->fieldTypes[i]);
  LoadDescriptors(ix);
  char name[kMaxPathLen + 1];
  MAKEXNAME(name, table);
  ix->fileName = name;
  StoreNameSlot(ix);
  return owned;
}

void CloseHandleQuietly(int16_t h) {
  if (h > 0) OSCLOSE(h);
}

// Drops a descriptor's blocks and unlinks and frees it (no save).
void ForgetOne(RD *rd) {
  if (!rd) return;
  RFLUSH(rd);
  UNLINKCURRRDCHAIN(rd);
  FreeRd(rd);
}

// Index RDs hang off their table and are never on the chain.
bool IsOnChain(const RD *rd) {
  for (RD *r = ISAMRDCHAIN; r; r = r->nextRD)
    if (r == rd) return true;
  return false;
}

}  // namespace

// ---- Block header accessors ---------------------------------------------------
int32_t GetSeqNo(const uint8_t *field) { return Get32(field); }
void PutSeqNo(uint8_t *field, int32_t seqNo) { Put32(field, static_cast<uint32_t>(seqNo)); }

uint16_t BlockNext(const uint8_t *blk) { return Get16(blk); }
uint16_t BlockPrev(const uint8_t *blk) { return Get16(blk + 2); }
int16_t BlockLastOffset(const uint8_t *blk) { return static_cast<int16_t>(Get16(blk + 4)); }
void SetBlockNext(uint8_t *blk, uint16_t v) { Put16(blk, v); }
void SetBlockPrev(uint8_t *blk, uint16_t v) { Put16(blk + 2, v); }
void SetBlockLastOffset(uint8_t *blk, int16_t v) { Put16(blk + 4, static_cast<uint16_t>(v)); }

// ---- Loading and writing headers ------------------------------------------------

RD *READRD(int16_t handle, const char *name, int16_t *errorCode) {
  uint8_t fixed[kFixedHeaderSize];
  LSEEK1(handle, 0, 0);
  if (READ1(handle, fixed, kFixedHeaderSize) < kFixedHeaderSize || fixed[0x3C] != 0) {
    *errorCode = KLERR_TABLE_CORRUPT;
    return nullptr;
  }
  // Owned here until it is handed out: a raise below frees it.
  auto owned = std::make_unique<RD>();
  RD *rd = owned.get();
  {
    DecodeFixed(rd, fixed);
    int32_t length = OSFILELENGTH(handle);
    // A length that cannot be had is a failing device, not a damaged header.
    if (length < 0) KLERROR(HW_ERROR_CODE != 0 ? HW_ERROR_CODE : int16_t{KLERR_HARDWARE});
    bool ok = rd->hdrSize >= kFixedHeaderSize && length >= rd->hdrSize;
    if (ok) {
      rd->image.assign(rd->hdrSize, 0);
      LSEEK1(handle, 0, 0);
      ok = READ1(handle, rd->image.data(), rd->hdrSize) == rd->hdrSize &&
           CheckAndDecode(rd, length);
    }
    if (!ok) {
      *errorCode = KLERR_TABLE_CORRUPT;
      return nullptr;
    }
    rd->fileHandle = handle;
    rd->readOnly = OSREADONLY(handle) != 0;
    rd->indexRD = nullptr;
    rd->nextRD = nullptr;
    rd->writeError = 0;
    if (!ISINDEX(rd)) {
      if (rd->passCode != 0) {
        STUB_AUXCRYPT(rd, 0);
        rd->tableRights = 0;
        rd->fieldRights = 0;
      } else {
        rd->tableRights = 31;
        rd->fieldRights = 15;
      }
    }
    SetFileName(rd, name);
  }
  return owned.release();
}

void WRITERD(RD *rd) {
  if (rd->writeError != 0 || rd->readOnly) return;
  if (rd->fileHandle <= 0) OPENFILE(rd);  // creating writes the header itself
  if (rd->fileHandle == 0) OPENFILE(rd);  // created on a shared drive: reopen
  if (rd->image.size() < rd->hdrSize) rd->image.resize(rd->hdrSize, 0);
  EncodeFixed(rd, rd->image.data());
  std::memset(rd->image.data() + kFixedHeaderSize + 2u * rd->numFields, 0,
              NamePtrBytes(rd->fileType, rd->numFields));
  StoreNameSlot(rd);
  if (int16_t code = JournalBeforeWrite(rd, 0, rd->hdrSize)) {
    rd->writeError = static_cast<uint8_t>(code);
    JournalTaint(rd, code);
    INTERNERR(code);
  }
  if (rd->passCode != 0) STUB_AUXCRYPT(rd, 1);
  LSEEK1(rd->fileHandle, 0, 0);
  uint16_t written = WRITENC(rd->fileHandle, rd->image.data(), rd->hdrSize);
  if (rd->passCode != 0) STUB_AUXCRYPT(rd, 0);
  if (written < rd->hdrSize) {
    int16_t code = HW_ERROR_CODE != 0 ? HW_ERROR_CODE : 41;
    // A header that may be half written must never be written over again.
    rd->writeError = static_cast<uint8_t>(code);
    JournalTaint(rd, code);
    INTERNERR(code);
  }
}

// ---- Creating ----------------------------------------------------------------------

RD *RCREATE(uint8_t fileType, const char *const *names, uint16_t n, const uint16_t *types,
            uint16_t keyFields) {
  uint32_t size = kFixedHeaderSize + 2u * n + 4u * (n + 1u) + kNameSlotSize;
  uint32_t recSize = 0;
  for (uint16_t i = 1; i <= n; i++) {
    size += static_cast<uint32_t>(std::strlen(names[i])) + 1u;
    recSize += PREC(types[i - 1]);
  }
  const uint32_t limit = IsKeyedType(fileType) ? 1350u : 4050u;
  if (recSize > limit || size > 0xFFFFu) INTERNERR(kIntRecordTooBig);

  // Owned here until it is linked into the chain: a raise below frees it.
  auto owned = std::make_unique<RD>();
  RD *rd = owned.get();
  rd->hdrSize = static_cast<uint16_t>(size);
  rd->image.assign(size, 0);
  rd->fileVersion = kFileVersion;
  rd->fileType = fileType;
  rd->blocksDirty = 1;
  rd->fileHandle = -1;
  rd->numFields = n;
  rd->keyFields = keyFields;
  {
    SetFileName(rd, names[0]);
    StoreNameSlot(rd);
    uint32_t namePos = NameSlotOffset(fileType, n) + kNameSlotSize;
    for (uint16_t i = 1; i <= n; i++) {
      Put16(&rd->image[kFixedHeaderSize + 2u * (i - 1u)], types[i - 1]);
      size_t len = std::strlen(names[i]);
      std::memcpy(&rd->image[namePos], names[i], len);
      namePos += static_cast<uint32_t>(len) + 1u;
      rd->fieldNames.emplace_back(names[i]);
    }
    rd->recSize = static_cast<uint16_t>(recSize);
    LoadDescriptors(rd);
    rd->blockKB = static_cast<uint8_t>(CALCSLOTS(fileType, rd->recSize));
    rd->tableRights = 31;
    rd->fieldRights = 15;
    rd->sortSig = static_cast<uint8_t>(SORTSIG);
    if (IsKeyedType(fileType)) rd->indexRD = MakeIndexRD(rd).release();
  }
  LINKRD(owned.release());
  SETCVERSION(rd, static_cast<uint16_t>(RANDOM()));
  rd->createVersion = rd->changeVersion;
  return rd;
}

RD *RKCREATE(uint8_t fileType, const char *const *names, uint16_t n, const uint16_t *types,
             uint16_t keyFields) {
  char full[kMaxPathLen + 1];
  if (!REALNAME(full, names[0])) KLERROR(KLERR_INVALID_TABLE_NAME);
  if (RD *old = INRDCHAIN(full)) RKILL(old);
  return RCREATE(fileType, names, n, types, keyFields);
}

// ---- Finding -------------------------------------------------------------------------

RD *INRDCHAIN(const char *fullName) {
  for (RD *rd = ISAMRDCHAIN; rd; rd = rd->nextRD)
    if (CAPEQUAL(rd->fileName.c_str(), fullName)) return rd;
  return nullptr;
}

int16_t ISONCHAIN(const char *tableName) {
  char name[kMaxPathLen + 1];
  CHGEXTDB(name, tableName);
  if (!REALNAME(name, name)) return 0;
  return INRDCHAIN(name) ? 1 : 0;
}

RD *RFIND1(int16_t handle, const char *name) {
  // Both descriptors are owned here until the table's is handed out.
  std::unique_ptr<RD> owned(READRD(handle, name, &REGFINDCODE));
  RD *rd = owned.get();
  if (!rd) return nullptr;
  if (rd->numFields == 0 || IsIndexType(rd->fileType)) {
    // Only table files are found by name; an index file in their place is
    // as damaged as a table without fields.
    REGFINDCODE = KLERR_TABLE_CORRUPT;
    return nullptr;
  }
  if (!IsKeyedType(rd->fileType)) return owned.release();

  char xname[kMaxPathLen + 1];
  MAKEXNAME(xname, rd);
  int16_t xh = 0;
  std::unique_ptr<RD> ix;
  ExFrame frame;
  try {
    REGFINDCODE = OSOPENTABLE(&xh, FileShareMode(xname), xname);
    // A host failure without an engine code (-1) is a general failure, as in
    // the wrappers: the open reports it, never -1.
    if (REGFINDCODE < 0) REGFINDCODE = KLERR_HARDWARE;
    if (REGFINDCODE == 0) {
      int16_t code = 0;
      ix.reset(READRD(xh, xname, &code));
      // The index was made with its table, under the same lower bound of
      // the block size: its blocks are the smallest for its entries or at
      // most as large as the table's. A larger block size is a damaged byte
      // that would claim more of the swap buffer than the index needs.
      if (!ix || !IsIndexType(ix->fileType) || ix->numFields != rd->keyFields ||
          ix->recSize != KEYSIZE(rd) + 6u ||
          ix->blockKB >
              std::max(SmallestBlockKB(ix->fileType, ix->recSize), uint16_t{rd->blockKB})) {
        REGFINDCODE = KLERR_INDEX_CORRUPT;
      } else if (ix->indexVersion != XIVERSION(rd->changeVersion)) {
        REGFINDCODE = ix->sortSig == rd->sortSig ? KLERR_INDEX_OUT_OF_DATE : KLERR_INDEX_SORT_DIFFERS;
      } else {
        rd->indexRD = ix.release();
        rd->indexRD->hold = OSHOLDFILE(xh);
        return owned.release();
      }
    } else {
      xh = 0;
    }
  } catch (...) {
    ix.reset();
    CloseHandleQuietly(xh);
    throw;
  }
  // The index is rejected.
  ix.reset();
  CloseHandleQuietly(xh);
  if (REGFINDCODE == KLERR_FILE_NOT_FOUND) {
    // No index file at all: the table is used unkeyed.
    rd->fileType = kFileUnkeyed;
    rd->keyFields = 0;
    return owned.release();
  }
  return nullptr;
}

RD *RFIND(const char *fullName) {
  if (RD *rd = INRDCHAIN(fullName)) return rd;
  // A save that a program did not live to finish is rolled back first.
  if (int16_t code = JournalRecover(fullName)) {
    REGFINDCODE = code;
    return nullptr;
  }
  int16_t h = 0;
  // A file that may only be read (a copy from an archive, another user's
  // table, a read-only medium) is opened for reading and used write-protected.
  const int16_t status = OSOPENTABLE(&h, FileShareMode(fullName), fullName);
  if (status != 0) {
    // A table another program holds is there, only not to be had now.
    REGFINDCODE = status == KLERR_FILE_LOCKED ? status : int16_t{KLERR_TABLE_NOT_FOUND};
    return nullptr;
  }
  RD *rd = nullptr;
  {
    ExFrame frame;
    try {
      rd = RFIND1(h, fullName);
    } catch (...) {
      OSCLOSE(h);
      throw;
    }
  }
  if (!rd) {
    OSCLOSE(h);
    return nullptr;
  }
  rd->hold = OSHOLDFILE(h);
  LINKRD(rd);
  return rd;
}

RD *FNDREL(const char *tableName) {
  char name[kMaxPathLen + 1];
  CHGEXTDB(name, tableName);
  return RFIND(name);
}

// Without the multi-user layer a table is known only to this program: look
// it up among the open descriptors.
RD *STUB_REGFINDREL(const char *table, int16_t kind) {
  return NET_OPS.PTR_REGFINDREL ? NET_OPS.PTR_REGFINDREL(table, kind) : FNDREL(table);
}

// ---- The chain ----------------------------------------------------------------------

void LINKRD(RD *rd) { LINKCURRRDCHAIN(rd); }

void LINKCURRRDCHAIN(RD *rd) {
  if (!rd || ISINDEX(rd)) return;
  rd->nextRD = ISAMRDCHAIN;
  ISAMRDCHAIN = rd;
}

void UNLINKCURRRDCHAIN(RD *rd) {
  if (!rd || ISINDEX(rd)) return;
  for (RD **p = &ISAMRDCHAIN; *p; p = &(*p)->nextRD) {
    if (*p == rd) {
      *p = rd->nextRD;
      rd->nextRD = nullptr;
      return;
    }
  }
}

RD *CURRRDCHAIN() { return ISAMRDCHAIN; }
void SETCURRRDCHAIN(RD *head) { ISAMRDCHAIN = head; }

void ADDTOCURRRDCHAIN(RD *list) {
  while (list) {
    RD *next = list->nextRD;
    LINKCURRRDCHAIN(list);
    list = next;
  }
}

void LINKCURRRCBCHAIN(RCB *c) {
  c->nextRCB = ISAMRCBCHAIN;
  ISAMRCBCHAIN = c;
}

void UNLINKCURRRCBCHAIN(RCB *c) {
  for (RCB **p = &ISAMRCBCHAIN; *p; p = &(*p)->nextRCB) {
    if (*p == c) {
      *p = c->nextRCB;
      c->nextRCB = nullptr;
      return;
    }
  }
}

RCB *CURRRCBCHAIN() { return ISAMRCBCHAIN; }
void SETCURRRCBCHAIN(RCB *head) { ISAMRCBCHAIN = head; }

// ---- Forgetting and deleting --------------------------------------------------------

void FreeRd(RD *rd) {
  OSRELEASEFILE(rd->hold);
  delete rd;
}

int16_t FileShareMode(const char *fileName) {
  return STUB_ISSHARE(fileName) ? kShareDenyNone : kShareCompat;
}

void RFORGET(RD *rd) {
  RSAVE(rd);
  if (rd->indexRD) {
    ForgetOne(rd->indexRD);
    rd->indexRD = nullptr;
  }
  for (;;) {
    RD *sx = nullptr;
    for (RD *r = ISAMRDCHAIN; r; r = r->nextRD)
      if (ISSXOF(r, rd)) {
        sx = r;
        break;
      }
    if (!sx) break;
    if (sx->indexRD) {
      ForgetOne(sx->indexRD);
      sx->indexRD = nullptr;
    }
    ForgetOne(sx);
  }
  ForgetOne(rd);
}

void RKILL(RD *rd) {
  RFLUSH(rd);
  if (ISINDEXED(rd) && rd->indexRD) {
    RKILL(rd->indexRD);
    rd->indexRD = nullptr;
  }
  CLOSEFILE(rd);
  if (rd->fileHandle == 0) UNLINK2(rd->fileName.c_str());
  // A table's files are gone: so is what its journal would restore.
  if (rd->fileType == kFileKeyed || rd->fileType == kFileUnkeyed) JournalDiscard(rd);
  UNLINKCURRRDCHAIN(rd);
  FreeRd(rd);
}

// Nothing is written, but nothing may point at the freed descriptors either:
// their blocks leave the swap buffer and their handles are given back (the
// close is not checked: the drive may be gone, which is why nothing is saved).
void RFREE1(RD *rd) {
  // A table dropped unsaved keeps its journal for the next opener; so does
  // the table of an index dropped with changes unsaved.
  if (rd->fileType == kFileKeyed || rd->fileType == kFileUnkeyed) {
    JournalAbandon(rd);
  } else {
    for (const RD *f : {static_cast<const RD *>(rd), static_cast<const RD *>(rd->indexRD)})
      if (f != nullptr && (f->blocksDirty || f->hdrDirty || f->writeError != 0))
        JournalTaint(f, f->writeError);
  }
  for (RD *f : {rd, rd->indexRD}) {
    if (f == nullptr) continue;
    RFLUSH(f);
    if (f->fileHandle != 0 && f->fileHandle != -1) OSCLOSE(f->fileHandle);
    f->fileHandle = 0;
  }
  UNLINKCURRRDCHAIN(rd);
  if (rd->indexRD) FreeRd(rd->indexRD);
  FreeRd(rd);
}

void SAVEALL() {
  for (RD *rd = ISAMRDCHAIN; rd; rd = rd->nextRD) RSAVE(rd);
}

void CLOSEALL() {
  // Called from the OS layer's handle recovery: closing must not raise, and
  // the descriptors stay valid (OPENFILE reopens them on next use).
  for (RD *rd = ISAMRDCHAIN; rd; rd = rd->nextRD) {
    RD *files[2] = {rd, rd->indexRD};
    for (RD *f : files) {
      if (f && f->fileHandle != 0 && f->fileHandle != -1) {
        int16_t h = f->fileHandle;
        f->fileHandle = 0;
        OSCLOSE(h);
      }
    }
  }
}

// A descriptor whose save fails is still let go (without the save), and the
// walk goes on: the stop reports the first error, but nothing outlives it.
void RFORGALL() {
  int16_t firstError = 0;
  RD *rd = ISAMRDCHAIN;
  while (rd) {
    RD *next = rd->nextRD;
    // Forgetting a table also forgets its secondary-index tables, which may
    // be the one taken as next; restart from the head when it is gone.
    if (!WithFrame([rd] { RFORGET(rd); })) {
      if (firstError == 0) firstError = KL_ERROR_CODE;
      RESETEX(EX_ERROR);
      if (IsOnChain(rd)) RFREE1(rd);
    }
    rd = IsOnChain(next) ? next : ISAMRDCHAIN;
  }
  // A journal still open belongs to a unit that was not saved: it stays for
  // the next opener.
  JournalAbandonAll();
  if (firstError != 0) KLERROR(firstError);
}

// ---- Temporary tables ----------------------------------------------------------------

void MAKETNAME(char *buf) {
  if (tempCount == 65535) KLERROR(KLERR_NO_TEMP_NAMES);
  tempCount++;
  char tmp[kMaxPathLen + 1];
  int16_t status = OSTMPNAM(tmp);
  // A host failure without an engine code (-1) is a general failure, as in
  // the wrappers.
  if (status != 0) KLERROR(status < 0 ? int16_t{KLERR_HARDWARE} : status);
  CHGEXTDB(buf, tmp);
  if (!REALNAME(buf, buf)) KLERROR(KLERR_INVALID_TABLE_NAME);
}

RD *RCLONE(RD *rd, const char *name, uint8_t fileType, uint16_t keyFields) {
  MemMark mark;
  const uint16_t n = rd->numFields;
  const char **names = static_cast<const char **>(GETM(static_cast<uint16_t>(sizeof(char *) * (n + 1u))));
  char *upper = static_cast<char *>(GETM(static_cast<uint16_t>(std::strlen(name) + 1)));
  STRCPYUPPER(upper, name);
  names[0] = upper;
  for (uint16_t i = 1; i <= n; i++) names[i] = FIELDNAME(rd, i);
  RD *clone = RCREATE(fileType, names, n, rd->fieldTypes.data(), keyFields);
  clone->blockKB = rd->blockKB;
  return clone;
}

RD *TEMPCREATE(RD *rd) {
  char name[kMaxPathLen + 1];
  MAKETNAME(name);
  STUB_REGF(name, 1);
  RD *temp = RCLONE(rd, name, kFileUnkeyed, rd->keyFields);
  // A temporary table never truncates or follows an entry that appeared
  // under its name after the name was chosen.
  temp->createNew = true;
  return temp;
}

void TEMPKILL(RD *rd) {
  std::string name = rd->fileName;
  RKILL(rd);
  STUB_DEREGF(name.c_str(), 1);
}

void MAKEXNAME(char *buf, const RD *tableRd) {
  const char *name = tableRd->fileName.c_str();
  if (tableRd->fileType == kFileSxTable || tableRd->fileType == kFileSxIncremental) {
    // The first character of the extension becomes Y (X05 -> Y05).
    std::strcpy(buf, name);
    char *base = buf;
    for (char *p = buf; *p; p++)
      if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
    char *dot = std::strchr(base, '.');
    if (dot && dot[1]) dot[1] = 'Y';
  } else {
    CHGEXT(buf, name, "KL");
  }
}

// ---- Versions and block sizes ---------------------------------------------------------

void SETCVERSION(RD *rd, uint16_t v) {
  rd->changeVersion = static_cast<uint8_t>(v);
  rd->hdrDirty = 1;
  if (ISINDEXED(rd) && rd->indexRD) {
    rd->indexRD->indexVersion = XIVERSION(v);
    rd->indexRD->hdrDirty = 1;
  }
  for (RD *r = ISAMRDCHAIN; r; r = r->nextRD) {
    if (r->fileType == kFileSxIncremental && ISSXOF(r, rd)) {
      r->sxVersion = XIVERSION(v);
      r->hdrDirty = 1;
    }
  }
}

uint16_t CALCSLOTS(uint8_t fileType, uint16_t recSize) {
  const uint16_t kb = SmallestBlockKB(fileType, recSize);
  return kb < MINSLOTS ? MINSLOTS : kb;
}

// ---- Field and name helpers ------------------------------------------------------------

const char *RFILENAME(const RD *rd) { return rd->fileName.c_str(); }

const char *FIELDNAME(const RD *rd, int i) {
  if (i == 0) return rd->fileName.c_str();
  if (i < 1 || static_cast<size_t>(i) > rd->fieldNames.size()) return "";
  return rd->fieldNames[i - 1].c_str();
}

uint16_t FIELDTYPE(const RD *rd, int i) {
  if (i < 1 || static_cast<size_t>(i) > rd->fieldTypes.size()) return 0;
  return rd->fieldTypes[i - 1];
}

uint8_t *NTHFIELD(uint8_t *record, const RD *rd, int i) { return record + FLDOFFSET(rd, i - 1); }

void SETFIELD(uint8_t *record, const uint8_t *value, const RD *rd, int i) {
  std::memcpy(NTHFIELD(record, rd, i), value, PREC(FIELDTYPE(rd, i)));
}

uint16_t KEYSIZE(const RD *rd) { return FLDOFFSET(rd, rd->keyFields); }

int16_t ISINDEXED(const RD *rd) { return IsKeyedType(rd->fileType) ? 1 : 0; }
int16_t ISINDEX(const RD *rd) { return IsIndexType(rd->fileType) ? 1 : 0; }

int16_t CorruptCode(const RD *rd) {
  return ISINDEX(rd) ? KLERR_INDEX_CORRUPT : KLERR_TABLE_CORRUPT;
}

void RaiseCorrupt(const RD *rd) { KLERROR(CorruptCode(rd)); }

int16_t ReadOnlyFiles(const RD *table) {
  auto readOnly = [](const RD *rd) {
    return rd->readOnly || (rd->indexRD && rd->indexRD->readOnly);
  };
  if (readOnly(table)) return 1;
  for (const RD *r = ISAMRDCHAIN; r; r = r->nextRD)
    if (r->fileType == kFileSxIncremental && readOnly(r) && ISSXOF(r, table)) return 1;
  return 0;
}

int16_t ISSXOF(const RD *rd, const RD *tableRd) {
  if (rd == tableRd || (rd->fileType != kFileSxTable && rd->fileType != kFileSxIncremental)) return 0;
  char name[kMaxPathLen + 1];
  CHGEXTDB(name, rd->fileName.c_str());
  return CAPEQUAL(name, tableRd->fileName.c_str()) ? 1 : 0;
}

}  // namespace kl
