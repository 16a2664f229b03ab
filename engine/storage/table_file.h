// table_file.h - table and index file headers, data blocks, relation
// descriptors (RD) and their chain.
//
// Every engine file is a header followed by fixed-size blocks. The header
// layout (little-endian) is documented in table_file.cc; an RD holds the
// decoded fixed part as members, the whole header image as read or last
// written, the field list, and run-time links (handles, chain pointers) that
// are never taken from disk.
#ifndef ENGINE_STORAGE_TABLE_FILE_H
#define ENGINE_STORAGE_TABLE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace kl {

// File types.
constexpr uint8_t kFileKeyed = 0;       // keyed table (.DB with .KL)
constexpr uint8_t kFilePrimaryIndex = 1;    // primary index of a keyed table (.KL)
constexpr uint8_t kFileUnkeyed = 2;     // unkeyed table, temporary tables
constexpr uint8_t kFileSxTable = 3;     // secondary-index table, not maintained
constexpr uint8_t kFileSxPrimaryIndex = 4;  // primary index of a type 3 or 5 file
constexpr uint8_t kFileSxIncremental = 5;      // secondary-index table, maintained

constexpr uint16_t kFixedHeaderSize = 88;
constexpr uint16_t kNameSlotSize = 79;
constexpr uint8_t kFileVersion = 3;
constexpr uint16_t kBlockHeaderSize = 6;

// The change sequence number: 4 bytes at kSeqNoOffset of every header, read
// and written on its own by programs that share the table.
constexpr uint16_t kSeqNoOffset = 0x49;
int32_t GetSeqNo(const uint8_t *field);         // decodes the 4 bytes at field
void PutSeqNo(uint8_t *field, int32_t seqNo);  // encodes seqNo into them

// Block header accessors (little-endian, inside a block buffer).
uint16_t BlockNext(const uint8_t *blk);
uint16_t BlockPrev(const uint8_t *blk);
int16_t BlockLastOffset(const uint8_t *blk);
void SetBlockNext(uint8_t *blk, uint16_t v);
void SetBlockPrev(uint8_t *blk, uint16_t v);
void SetBlockLastOffset(uint8_t *blk, int16_t v);

struct RD {
  // ---- Fixed header fields (offsets in table_file.cc) ----
  uint16_t recSize = 0;
  uint16_t hdrSize = 0;
  uint8_t fileType = 0;
  uint8_t blockKB = 0;
  int32_t numRecs = 0;
  uint16_t usedBlocks = 0;
  uint16_t fileBlocks = 0;
  uint16_t firstBlock = 0;
  uint16_t lastBlock = 0;
  int16_t fileHandle = -1;   // run time: 0 closed, -1 not created yet
  uint8_t blocksDirty = 0;   // run time
  uint8_t indexField = 0;
  RD *indexRD = nullptr;     // run time: RD of the primary index
  RD *nextRD = nullptr;      // run time: next RD on the chain
  uint16_t indexRoot = 0;
  uint8_t indexLevels = 0;
  uint16_t numFields = 0;
  uint16_t keyFields = 0;
  uint32_t passCode = 0;
  uint8_t sortSig = 0;
  uint8_t hdrDirty = 0;      // run time
  uint8_t reserved2B = 0;
  uint8_t indexVersion = 0;
  uint8_t changeVersion = 0;
  uint8_t createVersion = 0;
  uint8_t sxVersion = 0;
  uint8_t writeProtected = 0;
  uint8_t fileVersion = 0;
  uint16_t lastWritten = 0;
  uint8_t writeError = 0;    // run time: nonzero stops all writes to the file
  uint8_t tableRights = 0;   // run time
  uint8_t fieldRights = 0;   // run time
  uint8_t runFlag48 = 0;
  int32_t seqNo = 0;
  uint16_t freeBlock = 0;
  uint8_t sxDisabled = 0;

  // ---- Variable part and derived data ----
  std::vector<uint8_t> image;         // the header as read / as last built (hdrSize bytes)
  std::vector<uint16_t> fieldTypes;   // packed type of field i at [i - 1]
  std::vector<uint16_t> fieldOffsets; // offset of field i at [i - 1]; [numFields] = record size
  std::vector<std::string> fieldNames;  // name of field i at [i - 1] (tables only)
  std::string fileName;               // full path the file is known by
  uint32_t cryptOffset = 0;           // offset of the password area in image (passCode != 0)
  bool createNew = false;             // temporary table: its file is created as a new file only
};

// REGFINDCODE is declared in errors.h.
extern RD *ISAMRDCHAIN;   // head of the RD chain
struct RCB;
extern RCB *ISAMRCBCHAIN; // head of the cursor chain
extern uint16_t MINSLOTS; // block-size floor in KB (KLTBLMAXSIZE)

// Installs the storage layer's hook in the OS layer: handle recovery closes
// every table file (CLOSEALL). The engine start calls it.
void InstallStorageHooks();
// Empties the descriptor and cursor chains (without freeing anything: they
// must be empty already) and resets the block-size floor.
void ResetStorageState();

RD *READRD(int16_t handle, const char *name, int16_t *errorCode);
void WRITERD(RD *rd);
RD *RCREATE(uint8_t fileType, const char *const *names, uint16_t n, const uint16_t *types,
            uint16_t keyFields);
RD *RKCREATE(uint8_t fileType, const char *const *names, uint16_t n, const uint16_t *types,
             uint16_t keyFields);
RD *RFIND(const char *fullName);
RD *FNDREL(const char *tableName);
RD *RFIND1(int16_t handle, const char *name);
RD *INRDCHAIN(const char *fullName);
int16_t ISONCHAIN(const char *tableName);
void LINKRD(RD *rd);
void RFORGET(RD *rd);
void RKILL(RD *rd);
void RFREE1(RD *rd);
void SAVEALL();
void CLOSEALL();
void RFORGALL();
RD *TEMPCREATE(RD *rd);
void MAKETNAME(char *buf);
RD *RCLONE(RD *rd, const char *name, uint8_t fileType, uint16_t keyFields);
void TEMPKILL(RD *rd);
void MAKEXNAME(char *buf, const RD *tableRd);
void SETCVERSION(RD *rd, uint16_t v);
uint16_t CALCSLOTS(uint8_t fileType, uint16_t recSize);
inline uint32_t BLOCKSIZE(const RD *rd) { return rd->blockKB * 1024u; }

const char *RFILENAME(const RD *rd);
const char *FIELDNAME(const RD *rd, int i);  // i = 0: the file name
uint16_t FIELDTYPE(const RD *rd, int i);     // 1-based
uint8_t *NTHFIELD(uint8_t *record, const RD *rd, int i);
void SETFIELD(uint8_t *record, const uint8_t *value, const RD *rd, int i);
uint16_t KEYSIZE(const RD *rd);
int16_t ISINDEXED(const RD *rd);
int16_t ISINDEX(const RD *rd);
int16_t ISSXOF(const RD *rd, const RD *tableRd);
// The code that reports damage to rd's file: KLERR_INDEX_CORRUPT for an
// index file, KLERR_TABLE_CORRUPT for a table.
int16_t CorruptCode(const RD *rd);
// Raises CorruptCode(rd).
[[noreturn]] void RaiseCorrupt(const RD *rd);

void LINKCURRRDCHAIN(RD *rd);
void UNLINKCURRRDCHAIN(RD *rd);
RD *CURRRDCHAIN();
void SETCURRRDCHAIN(RD *head);
void ADDTOCURRRDCHAIN(RD *list);
void LINKCURRRCBCHAIN(RCB *c);
void UNLINKCURRRCBCHAIN(RCB *c);
RCB *CURRRCBCHAIN();
void SETCURRRCBCHAIN(RCB *head);

// Frees an RD (and nothing else).
void FreeRd(RD *rd);

}  // namespace kl

#endif  // ENGINE_STORAGE_TABLE_FILE_H
