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

// Block header accessors (little-endian, inside a block buffer); no checks.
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
  // Run time: counts the changes of the block chain's links (a block added
  // or taken out here, the header re-read after another program's change),
  // so that a cursor can tell a walk over an unchanged chain (PTNEXT).
  uint32_t chainEdits = 0;

  // ---- Variable part and derived data ----
  std::vector<uint8_t> image;         // the header as read / as last built (hdrSize bytes)
  std::vector<uint16_t> fieldTypes;   // packed type of field i at [i - 1]
  std::vector<uint16_t> fieldOffsets; // offset of field i at [i - 1]; [numFields] = record size
  std::vector<std::string> fieldNames;  // name of field i at [i - 1] (tables only)
  std::string fileName;               // full path the file is known by
  uint32_t cryptOffset = 0;           // offset of the password area in image (passCode != 0)
  bool createNew = false;             // temporary table: its file is created as a new file only
  // Run time, never stored: the file could only be opened for reading (no
  // write permission, a read-only medium). Nothing is ever written to it; a
  // table with such a file refuses changes as write-protected (ReadOnlyFiles).
  bool readOnly = false;
  // Run time: this program's hold on the file (OSHOLDFILE), taken when the
  // file is first opened or created and kept while the RD lives, so that
  // closing the file (a save, handle recovery) never frees it for another
  // program in between; FreeRd releases it.
  int32_t hold = 0;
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

// Reads and checks the header of the open file handle (known as name): a new
// RD that owns handle (read-only when the handle is), on no chain; or null with *errorCode =
// KLERR_TABLE_CORRUPT for a damaged header (handle still the caller's).
// Raises the OS status of a failing read or length query.
RD *READRD(int16_t handle, const char *name, int16_t *errorCode);
// Writes rd's header (creating or reopening the file first) unless writeError
// is set. A short write sets writeError and raises it as an internal error
// (HW_ERROR_CODE, else KLERR_DISK_FULL); also raises the OS status.
void WRITERD(RD *rd);
// A new RD, linked, for a table named names[0] with fields names[1..n] of the
// packed types; keyed types get their index RD. Nothing is written until the
// first save. Raises kIntRecordTooBig for a record over 1350 (keyed) or 4050
// bytes or a header over 64 KB, what REALNAME raises.
RD *RCREATE(uint8_t fileType, const char *const *names, uint16_t n, const uint16_t *types,
            uint16_t keyFields);
// RCREATE after deleting (RKILL) a table of that name on the chain. Raises
// KLERR_INVALID_TABLE_NAME when the full name does not fit.
RD *RKCREATE(uint8_t fileType, const char *const *names, uint16_t n, const uint16_t *types,
             uint16_t keyFields);
// The RD of a .DB file: from the chain, else read from the file (with its
// index) and linked. Null with REGFINDCODE set when the file cannot be opened
// (KLERR_TABLE_NOT_FOUND) or RFIND1 refuses it. Raises the OS status of a read.
RD *RFIND(const char *fullName);
RD *FNDREL(const char *tableName);  // RFIND of the name with extension .DB
// Reads a table header from handle and, for a keyed table, its checked index
// (not linked). A missing index file makes it unkeyed. Null with REGFINDCODE
// set: KLERR_TABLE_CORRUPT, KLERR_INDEX_CORRUPT, KLERR_INDEX_OUT_OF_DATE,
// KLERR_INDEX_SORT_DIFFERS or the index open's status. Raises the OS status.
RD *RFIND1(int16_t handle, const char *name);
RD *INRDCHAIN(const char *fullName);       // the RD on the chain by name (any case), or null
// 1 when the table's .DB file is on the chain, else 0; raises what REALNAME raises.
int16_t ISONCHAIN(const char *tableName);
void LINKRD(RD *rd);                       // LINKCURRRDCHAIN
// Saves and closes rd (RSAVE), then drops it, its index and its secondary-
// index tables from the buffer and the chain and frees them. Raises what
// RSAVE raises (then nothing is dropped).
void RFORGET(RD *rd);
// Drops rd and its index without saving, deletes their files (when they were
// created) and frees them. Raises the OS status and kIntDeleteFailed.
void RKILL(RD *rd);
// Drops rd and its index without saving: blocks out of the buffer, handles
// closed unchecked, unlinked, freed.
void RFREE1(RD *rd);
void SAVEALL();   // RSAVE of every RD on the chain; raises what RSAVE raises
void CLOSEALL();  // closes every file of the chain (reopened on next use); never raises
void RFORGALL();  // RFORGET of every RD on the chain; stops at the first that raises
// A temporary unkeyed copy of rd's layout under a fresh name (registered,
// created as a new file only). Raises what MAKETNAME and RCREATE raise.
RD *TEMPCREATE(RD *rd);
// A fresh full .DB name in the current directory into buf (kMaxPathLen + 1).
// Raises KLERR_NO_TEMP_NAMES after 65535 names, OSTMPNAM's status,
// KLERR_INVALID_TABLE_NAME when the full name does not fit.
void MAKETNAME(char *buf);
// A new RD (RCREATE) named name (upper-cased) with rd's fields and block size.
RD *RCLONE(RD *rd, const char *name, uint8_t fileType, uint16_t keyFields);
void TEMPKILL(RD *rd);  // RKILL of a temporary table, then its registration goes
// The index file name of a table into buf: extension KL, or for a secondary-
// index table its extension with Y for its first character.
void MAKEXNAME(char *buf, const RD *tableRd);
// Sets rd's changeVersion to v's low byte, and XIVERSION(v) as the version
// its index and incremental secondary-index tables keep of it; headers dirty.
void SETCVERSION(RD *rd, uint16_t v);
// Block size in KB for a file of this type and record size (one record for an
// unkeyed table, else three), at least MINSLOTS.
uint16_t CALCSLOTS(uint8_t fileType, uint16_t recSize);
inline uint32_t BLOCKSIZE(const RD *rd) { return rd->blockKB * 1024u; }

// Field helpers; none of them raises.
const char *RFILENAME(const RD *rd);
const char *FIELDNAME(const RD *rd, int i);  // i = 0: the file name; "" out of range
uint16_t FIELDTYPE(const RD *rd, int i);     // 1-based; 0 out of range
uint8_t *NTHFIELD(uint8_t *record, const RD *rd, int i);  // field i (1-based) of record
void SETFIELD(uint8_t *record, const uint8_t *value, const RD *rd, int i);  // copies its width
uint16_t KEYSIZE(const RD *rd);    // bytes of the key fields
int16_t ISINDEXED(const RD *rd);   // 1 for a keyed file type (0, 3, 5)
int16_t ISINDEX(const RD *rd);     // 1 for a primary index file (1, 4)
// 1 when rd is a secondary-index table of tableRd (same name with .DB).
int16_t ISSXOF(const RD *rd, const RD *tableRd);
// 1 when a file that a change of table would write was opened for reading
// only: the table's, its primary index's, or one of an incremental secondary
// index on the chain (an on-demand index is not written by changes). Such a
// table is write-protected. Never raises.
int16_t ReadOnlyFiles(const RD *table);
// The code that reports damage to rd's file: KLERR_INDEX_CORRUPT for an
// index file, KLERR_TABLE_CORRUPT for a table.
int16_t CorruptCode(const RD *rd);
// Raises CorruptCode(rd).
[[noreturn]] void RaiseCorrupt(const RD *rd);

// The chains: link at the head, unlink (absent: nothing), read and set the
// head; ADDTOCURRRDCHAIN links every RD of a nextRD list. Index RDs are never
// linked (their links do nothing). None of them raises.
void LINKCURRRDCHAIN(RD *rd);
void UNLINKCURRRDCHAIN(RD *rd);
RD *CURRRDCHAIN();
void SETCURRRDCHAIN(RD *head);
void ADDTOCURRRDCHAIN(RD *list);
void LINKCURRRCBCHAIN(RCB *c);
void UNLINKCURRRCBCHAIN(RCB *c);
RCB *CURRRCBCHAIN();
void SETCURRRCBCHAIN(RCB *head);

// Frees an RD and releases its hold on the file (its handle is the caller's).
void FreeRd(RD *rd);
// The sharing mode of a table or index file: deny-none for a file others
// share through lock files (STUB_ISSHARE), else compatibility mode, which
// makes the file this program's while it has the table open.
int16_t FileShareMode(const char *fileName);

}  // namespace kl

#endif  // ENGINE_STORAGE_TABLE_FILE_H
