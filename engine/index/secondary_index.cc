// secondary_index.cc - secondary indexes.
//
// A secondary index is a keyed table of the engine's own format beside its
// table, with its own primary index. Field f of table NAME.DB has the index
// table NAME.Xhh (hh = f in two upper-case hex digits, field 26 -> X1A) and
// that table's primary index NAME.Yhh.
//
// Incremental index (file type 5), kept in step on every change of a keyed
// table; every field is a key field, so tuples are unique and ordered by the
// indexed value, then by the table's key:
//
//   field   name in the header        packed type
//   1       "Sec Key"                 the indexed field's type
//   2..k+1  the table's key fields    the table's key field types
//
// Maintained-on-demand index (file type 3), rebuilt whenever it is found out
// of date; ordered by value, then by record number:
//
//   field   name          type         key   content
//   1       "Sec Key"     indexed      yes   the field's stored value
//   2       "Tup No"      long (4)     yes   the record's number in table order
//   3       "Blk Num"     short (2)    yes   table block holding the record
//   4       "Tup Offset"  short (2)    no    byte offset of the record from the
//                                            block's first record
//
//   Example: a short field holding 7 in record 12, block 3, offset 44 of a
//   table: 80 07 | 80 00 00 0C | 80 03 | 80 2C.
//
// Header values of an index table besides those of any table: indexField =
// the field; sxVersion = XIVERSION of the table's changeVersion when the index
// was last brought up to date (255 while it is being built or after a failed
// build: never a valid XIVERSION); indexVersion = 255; passCode = the table's.
//
// Invariants:
//  1. The incremental indexes kept in step are exactly the type 5 index
//     descriptors of the table on the descriptor chain. A table save marks
//     just those valid (SETCVERSION), so every index marked valid has had
//     every change. An index that is found inconsistent, or that was already
//     out of date, is marked out of date and let go instead of being kept.
//  2. A view owns its index cursor (SxViewAttach). Index cursors are never
//     shared or cached elsewhere: maintenance, builds and searches open their
//     own cursors and close them before they return. Before an index
//     descriptor is forgotten or killed its views are detached (SxDetach):
//     their cursors are closed and the views are stale (96) until closed.
//  3. Index files come from outside: validity checks the kind, the field
//     against the file name, the field list, the record count and the
//     version; tuples of an on-demand index are bounds-checked before they
//     position a cursor; damage met while moving through an index is 122.
//
// Index searches and view moves run inside engine calls; they never use the
// single SAVEPLACE slot, which the search that called them holds.
#include "engine/index/secondary_index.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/dispatch.h"
#include "engine/core/error_codes.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/index/primary_index.h"
#include "engine/index/search.h"
#include "engine/index/swap_need.h"
#include "engine/storage/compare.h"
#include "engine/storage/cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/names.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"

namespace kl {

int16_t sxBadCode = 0;

namespace {

// Registration kinds: exclusive while building, shared while checking.
constexpr int16_t kRegKindBuild = 1;
constexpr int16_t kRegKindCheck = 2;

// Waits for another program's build: attempts and delays (milliseconds).
constexpr int kSxWaitAttempts = 50;
constexpr uint16_t kSxWaitDelay = 600;
constexpr uint16_t kSxRegDelay = 300;

// The sxVersion of an index that is not complete.
constexpr uint8_t kSxVersionNone = 255;

// Width of the record-number and place fields of an on-demand tuple.
constexpr uint16_t kPlaceBytes = 8;

struct SxView {
  uint16_t view;
  RCB *cursor;     // null once detached: the view is stale
  const RD *rd;    // the index the cursor was opened on
};
std::vector<SxView> viewCursors;

// Closes a cursor when it goes out of scope, also while an error unwinds.
class CursorGuard {
 public:
  explicit CursorGuard(RCB *c) : c_(c) {}
  ~CursorGuard() {
    if (c_) RCLOSE(c_);
  }
  CursorGuard(const CursorGuard &) = delete;
  CursorGuard &operator=(const CursorGuard &) = delete;

 private:
  RCB *c_;
};

bool IsSx(const RD *rd) { return rd->fileType == kFileSxTable || rd->fileType == kFileSxIncremental; }

uint16_t FieldWidth(const RD *rd, int16_t field) { return PREC(FIELDTYPE(rd, field)); }

// Runs f, which moves a cursor on an index table; damage met there is
// reported as a damaged secondary index.
template <class F>
void OnIndex(F &&f) {
  if (WithFrame(f)) return;
  if (KL_ERROR_CODE == KLERR_TABLE_CORRUPT || KL_ERROR_CODE == KLERR_INDEX_CORRUPT)
    KL_ERROR_CODE = KLERR_SX_CORRUPT;
  CHECKEX();
}

// Every incremental index of the table on the descriptor chain.
std::vector<RD *> IncrementalIndexes(const RD *table) {
  std::vector<RD *> out;
  for (RD *r = ISAMRDCHAIN; r; r = r->nextRD)
    if (r->fileType == kFileSxIncremental && ISSXOF(r, table)) out.push_back(r);
  return out;
}

// Cursors on ix other than `except` no longer know where they stand after a
// change of ix: a record number of 0 makes the next search by saved key
// descend the index instead of trusting the old position.
void Reposition(const RD *ix, const RCB *except) {
  for (RCB *c = ISAMRCBCHAIN; c; c = c->nextRCB)
    if (c->rd == ix && c != except) c->recNo = 0;
}

// Indexes let go in the middle of an operation. A cursor of the operation
// under way (a view's, or the one a change through a view works with) may
// stand on such an index, so it is not freed there: it is written out and
// taken off the chain at once, so that no later save marks it valid and no
// maintenance sees it again, and freed with its views' cursors when the
// exported call ends (SxReleaseStale).
std::vector<RD *> staleIndexes;

// An index that missed a change (or was out of date already) must never be
// marked valid by a later save: it is written out as out of date and let go.
void MarkStale(RD *ix) {
  ix->sxVersion = kSxVersionNone;
  ix->hdrDirty = 1;
  RSAVE(ix);
  UNLINKCURRRDCHAIN(ix);
  staleIndexes.push_back(ix);
}

// Decodes the place fields of an on-demand tuple and positions t on that
// record, after checking every number against the table.
void PositionByPlace(RCB *t, const uint8_t *tuple, uint16_t w) {
  RD *rd = t->rd;
  const int32_t recNo = LODECODE(tuple + w);
  const uint16_t block = static_cast<uint16_t>(SHDECODE(tuple + w + 4));
  const int32_t offset = static_cast<uint16_t>(SHDECODE(tuple + w + 6));
  if (recNo < 1 || recNo > rd->numRecs || block < 1 || block > rd->fileBlocks ||
      offset % rd->recSize != 0)
    KLERROR(KLERR_SX_CORRUPT);
  OnIndex([&] { GETBLOCK(t, block, 0); });
  if (offset > BlockLastOffset(t->blockBuf)) KLERROR(KLERR_SX_CORRUPT);
  t->curTup = t->firstTup + offset;
  t->recNo = recNo;
}

// Positions t just before the record that index tuple `tuple` of ix names.
// Returns 0 when an incremental tuple names a key the table does not hold.
int16_t LocateRecord(RCB *t, const RD *ix, const uint8_t *tuple) {
  const uint16_t w = PREC(ix->fieldTypes[0]);
  if (ix->fileType == kFileSxTable) {
    PositionByPlace(t, tuple, w);
    return 1;
  }
  const uint16_t ks = t->keySize;
  if (static_cast<uint32_t>(w) + ks != ix->recSize) KLERROR(KLERR_SX_CORRUPT);
  if (!XFIND(t, tuple + w, static_cast<int16_t>(ks), kBeginFirst)) return 0;
  DPTPREV(t);
  return 1;
}

// SXCURSORSAVE for a view's index cursor: an incremental view keeps its
// current tuple (the whole tuple is the index key) to be found again after
// changes; an on-demand view keeps one only when it already has the buffer.
void SaveViewKey(RCB *s) {
  if (s->keySize == 0) return;
  if (!s->savedKey && s->rd->fileType != kFileSxIncremental) return;
  SXCURSORINIT(s);
  const uint8_t *t = nullptr;
  OnIndex([&] {
    t = PTNEXT(s);
    if (t) PTPREV(s);
  });
  if (t) std::memcpy(s->savedKey, t, s->keySize);
  s->savedSxVersion = s->rd->sxVersion;
}

// The tuple at an index cursor's position, without moving it.
const uint8_t *CurrentTuple(RCB *s) {
  const uint8_t *t = nullptr;
  OnIndex([&] {
    t = PTNEXT(s);
    if (t) PTPREV(s);
  });
  return t;
}

// Positions index cursor s before its first tuple ordered at or above the
// first n bytes of image.
void PositionAtOrAbove(RCB *s, const uint8_t *image, int16_t n) {
  OnIndex([&] {
    if (XDescend(s, image, n, true, nullptr) == 0) DTOFIRST(s);
    int64_t left = static_cast<int64_t>(s->rd->fileBlocks) * TCAPACITY(s->rd);
    while (const uint8_t *t = DPTNEXT(s)) {
      if (--left < 0) KLERROR(KLERR_SX_CORRUPT);
      if (RDICOMP(s->rd, t, image, n) >= 0) {
        DPTPREV(s);
        break;
      }
    }
  });
}

// Extension "Xhh" of an index file name: the field, or 0.
int16_t FieldOfExtension(const char *ext) {
  if (std::strlen(ext) != 3 || (ext[0] != 'X' && ext[0] != 'x')) return 0;
  int16_t v = 0;
  for (int i = 1; i < 3; ++i) {
    const char c = ext[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return 0;
    v = static_cast<int16_t>(v * 16 + d);
  }
  return v;
}

// The structural checks of ISVALIDSX; 0 when sound, else 122 or 96.
int16_t CheckIndex(RD *ix, RD *table) {
  if (!IsSx(ix)) return KLERR_SX_CORRUPT;
  // Incremental tuples carry the table's key: only keyed tables have them.
  if (ix->fileType == kFileSxIncremental && table->fileType != kFileKeyed) return KLERR_SX_CORRUPT;
  const int16_t f = ix->indexField;
  if (f < 1 || f > static_cast<int16_t>(table->numFields) || f > kSxMaxField)
    return KLERR_SX_CORRUPT;
  char name[kMaxPathLen + 1];
  MAKESXNAME(name, table, f);
  if (name[0] == '\0' || !CAPEQUAL(name, ix->fileName.c_str())) return KLERR_SX_CORRUPT;
  if (ix->indexRD == nullptr || ix->fieldTypes.empty() ||
      ix->fieldTypes[0] != table->fieldTypes[f - 1])
    return KLERR_SX_CORRUPT;
  if (ix->fileType == kFileSxIncremental) {
    const uint16_t k = table->keyFields;
    if (ix->numFields != k + 1u || ix->keyFields != k + 1u) return KLERR_SX_CORRUPT;
    for (uint16_t i = 0; i < k; ++i)
      if (ix->fieldTypes[i + 1u] != table->fieldTypes[i]) return KLERR_SX_CORRUPT;
  } else {
    if (ix->numFields != 4 || ix->keyFields != 3 ||
        ix->fieldTypes[1] != MKTYPE(kTypeLong, 4) || ix->fieldTypes[2] != MKTYPE(kTypeShort, 2) ||
        ix->fieldTypes[3] != MKTYPE(kTypeShort, 2))
      return KLERR_SX_CORRUPT;
  }
  if (ix->fileVersion < 2) return KLERR_SX_OUT_OF_DATE;
  if (ix->numRecs != table->numRecs) return KLERR_SX_OUT_OF_DATE;
  if (ix->fileType == kFileSxTable && table->blocksDirty) return KLERR_SX_OUT_OF_DATE;
  return 0;
}

// Runs body between BEGLOCKSEQ and ENDLOCKSEQ; the sequence is ended also
// when body raises.
template <class F>
void InLockSeq(const char *label, F &&body) {
  STUB_BEGLOCKSEQ(label);
  if (!WithFrame(body)) {
    const int16_t code = KL_ERROR_CODE;
    WithFrame([&] { STUB_ENDLOCKSEQ(label); });
    KL_ERROR_CODE = code;
    CHECKEX();
    return;
  }
  STUB_ENDLOCKSEQ(label);
}

// The record count a table's blocks can hold: a walk over more records is on
// a chain that loops.
int64_t RecordBound(const RD *rd) { return static_cast<int64_t>(rd->fileBlocks) * TCAPACITY(rd); }

// Fills index table ix from every record of table, in table order.
void BUILDSX(RD *table, RD *ix, int16_t field) {
  const uint16_t w = FieldWidth(table, field);
  const uint16_t off = FLDOFFSET(table, field - 1);
  const uint16_t ks = KEYSIZE(table);
  RCB *t = ROPEN(table);
  CursorGuard tg(t);
  RCB *x = ROPEN(ix);
  CursorGuard xg(x);
  uint8_t *tuple = static_cast<uint8_t *>(GETM(ix->recSize));
  TOFIRST(t);
  int32_t n = 0;
  int64_t left = RecordBound(table);
  while (const uint8_t *r = PTNEXT(t)) {
    CHECKEX();
    if (--left < 0) KLERROR(KLERR_TABLE_CORRUPT);
    ++n;
    std::memcpy(tuple, r + off, w);
    if (ix->fileType == kFileSxIncremental) {
      std::memcpy(tuple + w, r, ks);
    } else {
      LOENCODE(tuple + w, n);
      SHENCODE(tuple + w + 4, static_cast<int16_t>(BLOCKNUM(t)));
      SHENCODE(tuple + w + 6, static_cast<int16_t>(r - t->firstTup));
    }
    XINS(x, tuple);
  }
}

}  // namespace

// ---- Names and validity ------------------------------------------------------------

void MAKESXNAME(char *dst, const RD *table, int16_t field) {
  static const char HEX[] = "0123456789ABCDEF";
  if (field < 1 || field > kSxMaxField) {
    dst[0] = '\0';
    return;
  }
  const char ext[4] = {'X', HEX[(field >> 4) & 15], HEX[field & 15], '\0'};
  CHGEXT(dst, table->fileName.c_str(), ext);
}

int16_t HASSX(const RD *table, int16_t field) {
  if (table->sxDisabled != 0) return 0;
  if (field < 1 || field > static_cast<int16_t>(table->numFields)) return 0;
  char name[kMaxPathLen + 1];
  MAKESXNAME(name, table, field);
  if (name[0] == '\0') return 0;
  if (INRDCHAIN(name)) return 1;
  // The exact name only: a table name may hold wildcard characters, which a
  // directory search would let match another table's index files.
  FileStatus st;
  return OSFILESTAT(&st, name) == 0 && !st.isDirectory ? 1 : 0;
}

int16_t ISVALIDSX(RD *ix, RD *table) {
  sxBadCode = 0;
  if (ix == nullptr || table == nullptr) {
    sxBadCode = KLERR_SX_CORRUPT;
    return 0;
  }
  if (const int16_t code = CheckIndex(ix, table); code != 0) {
    sxBadCode = code;
    return 0;
  }
  if (ix->sxVersion == XIVERSION(table->changeVersion)) return 1;
  // Another program may have saved the table (and the index) since this one
  // read the table's header: refresh it once and compare again.
  if (STUB_ISSHARE(table->fileName.c_str())) {
    InLockSeq("isvalidsx", [&] {
      STUB_FORCELOCKOPEN(table->fileName.c_str());
      STUB_CHECKOBSOLETE(table);
    });
    if (CheckIndex(ix, table) == 0 && ix->sxVersion == XIVERSION(table->changeVersion)) return 1;
  }
  sxBadCode = KLERR_SX_OUT_OF_DATE;
  return 0;
}

RD *RFINDSX(const char *name, RD *table, int16_t *status) {
  *status = kSxNotFound;
  sxBadCode = 0;
  if (RD *rd = INRDCHAIN(name)) {
    *status = ISVALIDSX(rd, table) ? kSxValid : kSxBad;
    return rd;
  }
  if (!STUB_REGF(name, kRegKindCheck)) {
    *status = kSxBusy;
    return nullptr;
  }
  RD *rd = nullptr;
  if (!WithFrame([&] { rd = RFIND(name); })) {
    const int16_t code = KL_ERROR_CODE;
    WithFrame([&] { STUB_DEREGF(name, kRegKindCheck); });
    KL_ERROR_CODE = code;
    CHECKEX();
  }
  STUB_DEREGF(name, kRegKindCheck);
  if (rd == nullptr) {
    // No file is "not found"; a file that cannot be read is present but bad:
    // damaged, or out of date when its own primary index is. Anything else
    // (no file handle left, a file another program holds) is that error.
    switch (REGFINDCODE) {
      case KLERR_TABLE_NOT_FOUND:
        return nullptr;
      case KLERR_INDEX_OUT_OF_DATE:
      case KLERR_INDEX_SORT_DIFFERS:
        sxBadCode = KLERR_SX_OUT_OF_DATE;
        break;
      case KLERR_TABLE_CORRUPT:
      case KLERR_INDEX_CORRUPT:
      case KLERR_FILE_NOT_FOUND:
        sxBadCode = KLERR_SX_CORRUPT;
        break;
      default:
        KLERROR(REGFINDCODE != 0 ? REGFINDCODE : int16_t{KLERR_SX_CORRUPT});
    }
    *status = kSxBad;
    return nullptr;
  }
  *status = ISVALIDSX(rd, table) ? kSxValid : kSxBad;
  return rd;
}

// ---- Finding, waiting, building --------------------------------------------------------

namespace {

RD *GetSx(RD *table, int16_t field, int16_t kind, bool waited) {
  char name[kMaxPathLen + 1];
  MAKESXNAME(name, table, field);
  if (name[0] == '\0') return nullptr;
  int16_t status = kSxNotFound;
  RD *rd = RFINDSX(name, table, &status);
  switch (status) {
    case kSxValid:
      return rd;
    case kSxBad: {
      int16_t k = kind;
      if (k == kSxKindAny && rd != nullptr)
        k = rd->fileType == kFileSxIncremental ? kSxKindIncremental : kSxKindOnDemand;
      if (rd != nullptr) SxForget(rd);
      return MAKESX(table, field, k);
    }
    case kSxBusy:
      if (waited) KLERROR(REGFINDCODE == KLERR_FILE_LOCKED ? KLERR_FILE_LOCKED : KLERR_FILE_BUSY);
      return WAITFORSX(table, field);
    default:
      return nullptr;
  }
}

}  // namespace

RD *GETSX(RD *table, int16_t field, int16_t kind) { return GetSx(table, field, kind, false); }

RD *WAITFORSX(RD *table, int16_t field) {
  char name[kMaxPathLen + 1];
  MAKESXNAME(name, table, field);
  for (int attempt = 0;; ++attempt) {
    if (STUB_REGF(name, kRegKindCheck)) {
      STUB_DEREGF(name, kRegKindCheck);
      return GetSx(table, field, kSxKindAny, true);
    }
    CHECKEX();
    if (attempt + 1 >= kSxWaitAttempts)
      KLERROR(REGFINDCODE == KLERR_FILE_LOCKED ? KLERR_FILE_LOCKED : KLERR_FILE_BUSY);
    SLEEPM(kSxWaitDelay);
  }
}

RD *MAKESX(RD *table, int16_t field, int16_t kind) {
  if (field < 1 || field > static_cast<int16_t>(table->numFields) || field > kSxMaxField)
    KLERROR(KLERR_INVALID_FIELD_HANDLE);
  const bool incremental = table->fileType == kFileKeyed && kind != kSxKindOnDemand;
  const uint16_t k = table->keyFields;
  const uint32_t tupleSize =
      FieldWidth(table, field) + (incremental ? static_cast<uint32_t>(KEYSIZE(table)) : kPlaceBytes);
  if (tupleSize > kSxMaxTuple) KLERROR(KLERR_RECORD_TOO_BIG);
  char name[kMaxPathLen + 1];
  MAKESXNAME(name, table, field);
  if (name[0] == '\0') KLERROR(KLERR_INVALID_TABLE_NAME);
  // The index's blocks follow the block-size rules in force now: the buffer
  // grows for them before anything is built (nothing is mid-way here).
  FitSwapBuffer(table);

  // Exclusive while building: another program that finds the name held waits
  // for the result instead of building it too.
  for (int attempt = 0; !STUB_REGF(name, kRegKindBuild); ++attempt) {
    CHECKEX();
    if (REGFINDCODE == KLERR_FILE_LOCKED) return WAITFORSX(table, field);
    if (attempt + 1 >= kSxWaitAttempts) KLERROR(KLERR_FILE_BUSY);
    SLEEPM(kSxRegDelay);
  }
  RD *ix = nullptr;
  const bool built = WithFrame([&] {
    RSAVE(table);
    if (RD *old = INRDCHAIN(name)) SxDetach(old);
    MemMark mark;
    std::vector<const char *> names{name, "Sec Key"};
    std::vector<uint16_t> types{table->fieldTypes[field - 1]};
    if (incremental) {
      for (uint16_t i = 1; i <= k; ++i) {
        names.push_back(FIELDNAME(table, i));
        types.push_back(table->fieldTypes[i - 1]);
      }
    } else {
      names.insert(names.end(), {"Tup No", "Blk Num", "Tup Offset"});
      types.insert(types.end(), {MKTYPE(kTypeLong, 4), MKTYPE(kTypeShort, 2), MKTYPE(kTypeShort, 2)});
    }
    const uint16_t n = static_cast<uint16_t>(types.size());
    ix = RKCREATE(incremental ? kFileSxIncremental : kFileSxTable, names.data(), n, types.data(),
                  incremental ? n : 3);
    ix->passCode = table->passCode;
    ix->indexField = static_cast<uint8_t>(field);
    ix->indexVersion = kSxVersionNone;
    // Out of date until complete: a file written half-way never passes.
    ix->sxVersion = kSxVersionNone;
    ix->hdrDirty = 1;
    // Both files exist, headers written, before any block is: on a shared
    // drive a file is closed again right after it is created, and its
    // blocks are then written through a reopened handle.
    for (RD *f : {ix, ix->indexRD}) {
      OPENFILE(f);
      if (f->fileHandle == 0) OPENFILE(f);
    }
    BUILDSX(table, ix, field);
    ix->sxVersion = XIVERSION(table->changeVersion);
    ix->hdrDirty = 1;
    RSAVE(ix);
  });
  if (!built) {
    const int16_t code = KL_ERROR_CODE;
    // Leave the failed index on disk marked out of date, and off the chain,
    // where a later save of the table would mark it valid.
    WithFrame([&] {
      if (ix != nullptr && INRDCHAIN(name) == ix) MarkStale(ix);
    });
    WithFrame([&] { STUB_DEREGF(name, kRegKindBuild); });
    KL_ERROR_CODE = code;
    CHECKEX();
  }
  STUB_DEREGF(name, kRegKindBuild);
  return ix;
}

int16_t USEFULSX(const RD *table, int16_t len) {
  for (uint16_t f = 1; f <= table->numFields && f <= kSxMaxField; ++f) {
    if (FLDOFFSET(table, f) > len) break;
    if (HASSX(table, static_cast<int16_t>(f))) return static_cast<int16_t>(f);
  }
  return 0;
}

// ---- Opening and closing with the table -------------------------------------------------

std::vector<int16_t> SxIndexedFields(const RD *table) {
  char pattern[kMaxPathLen + 1];
  CHGEXT(pattern, table->fileName.c_str(), "X??");
  std::vector<int16_t> fields;
  if (pattern[0] == '\0') return fields;
  std::vector<std::string> found;
  FindState st;
  int16_t rc = OSDIRFIRST(pattern, &st);
  while (rc == 0) {
    found.emplace_back(st.name);
    rc = OSDIRNEXT(&st);
  }
  OSDIREND(&st);
  // -1 is the end of the list; anything else is a failure of the search,
  // which the caller reports rather than go on as if the table had no index.
  if (rc > 0) KLERROR(rc);

  char drive[kMaxPathLen + 1], dir[kMaxPathLen + 1], base[kMaxPathLen + 1], ext[kMaxPathLen + 1];
  PARSEFILENAME(table->fileName.c_str(), drive, dir, base, ext);
  const std::string tableBase = base;
  for (const std::string &f : found) {
    PARSEFILENAME(f.c_str(), drive, dir, base, ext);
    // A wildcard in the table's name must not bring in another table's files.
    if (!CAPEQUAL(base, tableBase.c_str()) || ext[0] != '.') continue;
    const int16_t field = FieldOfExtension(ext + 1);
    if (field >= 1 && field <= static_cast<int16_t>(table->numFields) && field <= kSxMaxField)
      fields.push_back(field);
  }
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  return fields;
}

void RFINDALLSX(RD *table) {
  for (const int16_t field : SxIndexedFields(table)) {
    char name[kMaxPathLen + 1];
    MAKESXNAME(name, table, field);
    // One unreadable index does not stop the table from opening; it is not
    // kept in step and so goes out of date, which its next use reports.
    const int16_t code = KL_ERROR_CODE;
    ExFrame frame;
    try {
      int16_t status = kSxNotFound;
      RD *rd = RFINDSX(name, table, &status);
      if (status == kSxBad && rd != nullptr) SxForget(rd);
    } catch (const EngineRaise &) {
      // A device or internal error is the open's too; only the index's own
      // damage or refusal is passed over.
      if (HW_ERROR_CODE != 0 || INT_ERROR_CODE != 0 || ISAM_STATE != 1) {
        frame.pop();
        CHECKEX();
      }
      frame.popAndReset();
    }
    KL_ERROR_CODE = code;
  }
}

void ROPENSX(RCB *c) {
  if (c->rd->fileType != kFileKeyed) return;
  RFINDALLSX(c->rd);
}

void RCLOSESX(RCB *c) {
  if (c->sxTupleBuf) {
    FREE1(c->sxTupleBuf);
    c->sxTupleBuf = nullptr;
  }
}

// ---- Maintenance ---------------------------------------------------------------------------

uint8_t *MAKESXTUP(RCB *c, RCB *ix, const uint8_t *record) {
  RD *table = c->rd;
  const uint16_t ks = KEYSIZE(table);
  if (!c->sxTupleBuf) c->sxTupleBuf = static_cast<uint8_t *>(MALLOC1(ks + 255u));
  const uint16_t field = ix->rd->indexField;
  if (field < 1 || field > table->numFields) KLERROR(KLERR_SX_CORRUPT);
  const uint16_t w = FieldWidth(table, static_cast<int16_t>(field));
  if (static_cast<uint32_t>(w) + ks != ix->recSize) KLERROR(KLERR_SX_CORRUPT);
  std::memcpy(c->sxTupleBuf, record + FLDOFFSET(table, field - 1), w);
  std::memcpy(c->sxTupleBuf + w, record, ks);
  return c->sxTupleBuf;
}

namespace {

// Runs change(index cursor) once for every incremental index of c's table.
// The primary index flags of the caller's own change survive.
template <class F>
void ForEachIncremental(RCB *c, F &&change) {
  if (c->rd->fileType != kFileKeyed) return;
  const uint8_t viol = VIOLFLG;
  const uint8_t nodel = NODELFLG;
  for (RD *r : IncrementalIndexes(c->rd)) {
    if (r->sxVersion != XIVERSION(c->rd->changeVersion)) {
      // Out of date already: keeping it in step from here would not make it
      // whole, and a save would mark it valid.
      MarkStale(r);
      continue;
    }
    bool consistent = true;
    {
      RCB *x = ROPEN(r);
      CursorGuard g(x);
      consistent = change(x);
    }
    Reposition(r, nullptr);
    if (!consistent) MarkStale(r);
  }
  VIOLFLG = viol;
  NODELFLG = nodel;
}

}  // namespace

void SXINSERT(RCB *c, const uint8_t *record) {
  ForEachIncremental(c, [&](RCB *x) {
    XINS(x, MAKESXTUP(c, x, record));
    return true;
  });
}

void SXDELETE(RCB *c, const uint8_t *record) {
  ForEachIncremental(c, [&](RCB *x) {
    XDELETE(x, MAKESXTUP(c, x, record));
    return NODELFLG == 0;
  });
}

void SXCHANGE(RCB *c, const uint8_t *newRecord, const uint8_t *oldRecord) {
  ForEachIncremental(c, [&](RCB *x) {
    const uint8_t *oldTuple = MAKESXTUP(c, x, oldRecord);
    std::vector<uint8_t> old(oldTuple, oldTuple + x->recSize);
    const uint8_t *fresh = MAKESXTUP(c, x, newRecord);
    if (std::memcmp(old.data(), fresh, x->recSize) == 0) return true;
    std::vector<uint8_t> freshCopy(fresh, fresh + x->recSize);
    XDELETE(x, old.data());
    const bool found = NODELFLG == 0;
    XINS(x, freshCopy.data());
    return found;
  });
}

void DELETESX(RCB *c, int16_t field) {
  char name[kMaxPathLen + 1], yname[kMaxPathLen + 1];
  MAKESXNAME(name, c->rd, field);
  if (name[0] == '\0') return;
  if (RD *ix = INRDCHAIN(name)) {
    SxDetach(ix);
    RKILL(ix);
  }
  // Files that were never loaded (or could not be) go too.
  std::strcpy(yname, name);
  char drive[kMaxPathLen + 1], dir[kMaxPathLen + 1], base[kMaxPathLen + 1], ext[kMaxPathLen + 1];
  PARSEFILENAME(name, drive, dir, base, ext);
  if (ext[0] == '.' && ext[1] != '\0') {
    ext[1] = 'Y';
    MAKEFILENAME(yname, drive, dir, base, ext);
  }
  for (const char *f : {static_cast<const char *>(name), static_cast<const char *>(yname)}) {
    FileStatus st;
    if (OSFILESTAT(&st, f) == 0 && !st.isDirectory) {
      const int16_t status = OSUNLINK(f);
      if (status != 0) KLERROR(status);
    }
  }
}

// ---- Searching -----------------------------------------------------------------------------

namespace {

// The search when no usable index can be had: a scan of the table from the
// begin code's record.
int16_t ScanForValue(RCB *t, const uint8_t *image, int16_t n, int16_t field, int16_t begin) {
  const RD *rd = t->rd;
  const uint16_t off = FLDOFFSET(rd, field - 1);
  const uint16_t w = FieldWidth(rd, field);
  if (begin == kBeginFirst)
    DTOFIRST(t);
  else if (begin == kBeginNext)
    DPTNEXT(t);
  int64_t left = RecordBound(rd);
  while (const uint8_t *r = DPTNEXT(t)) {
    CHECKEX();
    if (--left < 0) KLERROR(KLERR_TABLE_CORRUPT);
    if (TCOMP(r + off, image + off, w) == 0 &&
        (n == 0 || TCOMP(r, image, static_cast<uint16_t>(n)) == 0))
      return 1;
  }
  return 0;
}

// The index path of SXSEARCH: table cursor t, record image R (the value at
// field f's place); n > 0 requires R's first n bytes too. Found: 1 with t
// stepped past the record. Not found: t stepped past the nearest record (the
// first one whose value is ordered above) with XCOMPRESULT 1, when there is
// one; a search that keeps its place puts the cursor back itself.
int16_t SearchIndex(RCB *t, const uint8_t *R, int16_t n, int16_t f, int16_t begin,
                    const SxViewContext &view, RD *ix) {
  RD *table = t->rd;
  // How the handle views the table: not at all (0), through this field's
  // index (2), through another one (1).
  RCB *const vc = view.cursor;
  const int mode = view.field == 0 || vc == nullptr ? 0 : (view.field == f ? 2 : 1);
  const int32_t s = RECNUMFORFIND(t, begin);
  const uint16_t w = FieldWidth(table, f);
  const uint8_t *value = R + FLDOFFSET(table, f - 1);

  RCB *S = ROPEN(ix);
  CursorGuard guard(S);
  const bool onDemand = ix->fileType == kFileSxTable;
  uint8_t *K = static_cast<uint8_t *>(GETM(ix->recSize));
  std::memcpy(K, value, w);
  int16_t klen = static_cast<int16_t>(w);
  if (onDemand) {
    // Start at record s among equal values.
    LOENCODE(K + w, s > 0 ? s : 1);
    klen = static_cast<int16_t>(w + 4);
  }
  PositionAtOrAbove(S, K, klen);

  // Mode 2 searches in the view's order from the view's current tuple.
  const uint8_t *ref = nullptr;
  if (mode == 2 && vc->rd == ix)
    ref = onDemand ? CurrentTuple(vc) : vc->savedKey;
  XCOMPRESULT = -1;
  bool first = true;
  int64_t left = RecordBound(ix);
  for (;;) {
    if (EXNOTLOWDISK()) break;
    const uint8_t *tup = nullptr;
    OnIndex([&] { tup = DPTNEXT(S); });
    if (tup == nullptr) break;
    if (--left < 0) KLERROR(KLERR_SX_CORRUPT);
    if (TCOMP(tup, value, w) != 0) {
      // No tuple with the value from here on: the nearest record (a search
      // that keeps its place puts the cursor back itself).
      if (first && LocateRecord(t, ix, tup)) {
        XCOMPRESULT = 1;
        DPTNEXT(t);
      }
      break;
    }
    first = false;
    if (!LocateRecord(t, ix, tup)) KLERROR(KLERR_SX_CORRUPT);
    bool accept;
    if (mode == 2 && ref != nullptr) {
      const int16_t cmp = RDICOMP(ix, tup, ref, static_cast<int16_t>(S->keySize));
      accept = begin == kBeginFirst || (begin == kBeginNext ? cmp > 0 : cmp >= 0);
    } else {
      accept = t->recNo >= s;
    }
    if (accept && n != 0) {
      const uint8_t *rec = PTNEXT(t);
      if (rec) PTPREV(t);
      accept = rec != nullptr && TCOMP(rec, R, static_cast<uint16_t>(n)) == 0;
    }
    if (!accept) continue;
    if (mode == 2 && onDemand && vc->rd == ix) {
      // The view follows the table cursor onto the tuple found.
      OnIndex([&] {
        if (XFIND(vc, tup, static_cast<int16_t>(vc->keySize), kBeginFirst))
          DPTPREV(vc);
      });
    }
    XCOMPRESULT = 0;
    DPTNEXT(t);
    return 1;
  }
  return 0;
}


// SXSEARCH: the index path when the field has a usable index, else a scan.
// An index found damaged on the way is let go as out of date (it is rebuilt
// when next needed) and the search is done by scanning instead.
int16_t SXSEARCH(RCB *t, const uint8_t *R, int16_t n, int16_t f, int16_t begin,
                 const SxViewContext &view) {
  RD *table = t->rd;
  if (f < 1 || f > static_cast<int16_t>(table->numFields)) KLERROR(KLERR_INVALID_FIELD_HANDLE);
  RD *ix = table->sxDisabled ? nullptr : GETSX(table, f, kSxKindAny);
  if (ix == nullptr) return ScanForValue(t, R, n, f, begin);
  const int32_t start = t->recNo;
  const int16_t code = KL_ERROR_CODE;
  int16_t found = 0;
  ExFrame frame;
  try {
    found = SearchIndex(t, R, n, f, begin, view, ix);
  } catch (const EngineRaise &) {
    if (KL_ERROR_CODE != KLERR_SX_CORRUPT || HW_ERROR_CODE != 0 || INT_ERROR_CODE != 0 ||
        ISAM_STATE != 1) {
      frame.pop();
      CHECKEX();
    }
    frame.popAndReset();
    KL_ERROR_CODE = code;
    if (INRDCHAIN(ix->fileName.c_str()) == ix) MarkStale(ix);
    // Back where the search started, for the begin codes that start there.
    if (start >= 1 && start <= static_cast<int64_t>(table->numRecs) + 1) HXDPT(t, start);
    return ScanForValue(t, R, n, f, begin);
  }
  return found;
}
}  // namespace

int16_t SXFIND(RCB *c, const uint8_t *image, int16_t len, int16_t field, int16_t begin,
               const SxViewContext &view) {
  if (field < 1 || field > static_cast<int16_t>(c->rd->numFields)) return 0;
  if (FLDOFFSET(c->rd, field) > len) return 0;  // the field must lie within the image
  return SXSEARCH(c, image, len, field, begin, view);
}

int16_t SXFINDRANGEFIELD(RCB *c, const uint8_t *value, int16_t field, int16_t begin,
                         const SxViewContext &view) {
  RD *rd = c->rd;
  if (field < 1 || field > static_cast<int16_t>(rd->numFields)) return 0;
  uint8_t *work = static_cast<uint8_t *>(GETM(rd->recSize));
  SETFIELD(work, value, rd, field);
  return SXSEARCH(c, work, 0, field, begin, view);
}

// ---- Views ---------------------------------------------------------------------------------

int16_t SYNCRCB(RCB *t, RCB *s, int16_t field) {
  (void)field;  // the index descriptor knows its field
  SaveViewKey(s);
  const uint8_t *tuple = CurrentTuple(s);
  // After the last tuple there is no record to stand on; the navigation
  // reports the end of the table before it gets here.
  if (tuple == nullptr) return 0;
  if (!LocateRecord(t, s->rd, tuple)) KLERROR(KLERR_SX_CORRUPT);
  return 1;
}

int16_t SXGOTO(RCB *t, RCB *s, int16_t field, int32_t recNo) {
  OnIndex([&] { HXDPT(s, recNo); });
  return SYNCRCB(t, s, field);
}

int16_t SXTOP(RCB *t, RCB *s, int16_t field) {
  OnIndex([&] { DTOFIRST(s); });
  return SYNCRCB(t, s, field);
}

int16_t SXBOTTOM(RCB *t, RCB *s, int16_t field) {
  OnIndex([&] {
    DTOLAST(s);
    DPTPREV(s);
  });
  return SYNCRCB(t, s, field);
}

int16_t SXPREV(RCB *t, RCB *s, int16_t field) {
  OnIndex([&] { DPTPREV(s); });
  return SYNCRCB(t, s, field);
}

int16_t SXNEXT(RCB *t, RCB *s, int16_t field) {
  OnIndex([&] { DPTNEXT(s); });
  return SYNCRCB(t, s, field);
}

RCB *OPENSXCURSOR(RCB *t, int16_t field) {
  RD *table = t->rd;
  char name[kMaxPathLen + 1];
  MAKESXNAME(name, table, field);
  if (name[0] == '\0') KLERROR(KLERR_INVALID_FIELD_HANDLE);
  int16_t status = kSxNotFound;
  RD *ix = nullptr;
  for (int attempt = 0;; ++attempt) {
    ix = RFINDSX(name, table, &status);
    if (status != kSxBusy) break;
    // Another program builds the index: wait for it.
    CHECKEX();
    if (attempt + 1 >= kSxWaitAttempts)
      KLERROR(REGFINDCODE == KLERR_FILE_LOCKED ? KLERR_FILE_LOCKED : KLERR_FILE_BUSY);
    SLEEPM(kSxWaitDelay);
  }
  if (status == kSxNotFound) KLERROR(KLERR_SX_NOT_FOUND);
  if (status == kSxBad) {
    const int16_t code = sxBadCode != 0 ? sxBadCode : static_cast<int16_t>(KLERR_SX_OUT_OF_DATE);
    if (ix != nullptr) SxForget(ix);
    KLERROR(code);
  }
  RCB *s = ROPEN(ix);
  if (!WithFrame([&] { OnIndex([&] { DTOFIRST(s); }); })) {
    RCLOSE(s);
    CHECKEX();
  }
  return s;
}

// ---- View cursors --------------------------------------------------------------------------

void SxViewAttach(uint16_t view, RCB *cursor) {
  SxViewRelease(view);
  viewCursors.push_back({view, cursor, cursor->rd});
}

RCB *SxViewCursor(uint16_t view, bool *stale) {
  *stale = false;
  for (const SxView &v : viewCursors) {
    if (v.view != view) continue;
    if (v.cursor == nullptr) *stale = true;
    return v.cursor;
  }
  return nullptr;
}

void SxViewRelease(uint16_t view) {
  for (size_t i = 0; i < viewCursors.size(); ++i) {
    if (viewCursors[i].view != view) continue;
    RCB *c = viewCursors[i].cursor;
    viewCursors.erase(viewCursors.begin() + static_cast<std::ptrdiff_t>(i));
    if (c) RCLOSE(c);
    return;
  }
}

void SxViewReleaseAll() {
  while (!viewCursors.empty()) SxViewRelease(viewCursors.back().view);
}

void SxDetach(const RD *ix) {
  for (SxView &v : viewCursors) {
    if (v.cursor != nullptr && v.rd == ix) {
      RCB *c = v.cursor;
      v.cursor = nullptr;
      RCLOSE(c);
    }
  }
}

void SxForget(RD *ix) {
  SxDetach(ix);
  RFORGET(ix);
}

void SxReleaseStale() {
  while (!staleIndexes.empty()) {
    RD *ix = staleIndexes.back();
    staleIndexes.pop_back();
    SxDetach(ix);
    // Any other cursor left on it goes too; closing one may close the next
    // (its index cursor), so the walk starts again after each close.
    for (bool closed = true; closed;) {
      closed = false;
      for (RCB *c = ISAMRCBCHAIN; c; c = c->nextRCB) {
        if (c->rd == ix) {
          RCLOSE(c);
          closed = true;
          break;
        }
      }
    }
    RFREE1(ix);
  }
}

int SxViewCount() { return static_cast<int>(viewCursors.size()); }

}  // namespace kl
