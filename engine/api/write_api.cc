// write_api.cc - the exported write functions: KLTBLCREATE, the KLPUT...
// functions and KLFLDEMPTY, KLRECINSERT, KLRECAPPEND, KLRECUPDATE,
// KLRECDELETE and KLTBLAPPEND.
//
// Every function runs in the call frame and clears its outputs first. The
// record changes go through the change dispatchers (STUB_NETINSREC,
// STUB_NETDELREC, STUB_NETPOSTMOD), so that a private table and a shared one
// take one path: empty slots run the single-user operations, filled ones the
// multi-user versions. The handle's save mode is honoured by the operations
// (RSAVEAREA). A write-protected table refuses every change with 22.
//
// Decisions of this interface (the operations below it do not fix them):
//  - After a refused change (97, 105, 89) the handle's current record is the
//    one it was before the call; a failed search for the key does not move it.
//  - A change stopped half-way by an error (a failed read or write, no
//    memory, a table that filled up in the middle of a split) stops the
//    engine without writing anything more, so the files keep what the last
//    save wrote (StopWritesAfterFailedChange); so does an internal error,
//    whose tear-down would otherwise write the half-made change back. A
//    table found full before a record moved just refuses the change (128).
//  - Putting values: a text longer than its alpha field is refused (31), not
//    cut; a double that is not a finite number is refused (31); a day number
//    that names no date KLDATEDECODE could give back is refused (73); long
//    fields (type 4, "N" of width 4) take short, long and whole doubles.
//  - A new table: 1 to 255 fields, field names of 1 to 25 characters without
//    control characters and unique regardless of case (74), types of the six
//    kinds the engine reads (33 for any other), 0 to nFields key fields (31).
//    A record over 1350 bytes for a keyed table gives 125, over 4050 bytes
//    for an unkeyed one 31. An existing table is replaced only when asked
//    (33 otherwise), never while a handle has it open (83).
#include "engine/api/write_api.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/api/fields.h"
#include "engine/api/handles.h"
#include "engine/api/recbuf.h"
#include "engine/api/record_search.h"
#include "engine/api/session.h"
#include "engine/core/dispatch.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/index/primary_index.h"
#include "engine/index/record_ops.h"
#include "engine/index/swap_need.h"
#include "engine/storage/compare.h"
#include "engine/storage/cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/names.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"

namespace kl {

namespace {

// Registration kind of exclusive work on a table.
constexpr int16_t kRegExclusive = 1;
// Largest records a new table may have (the descriptor's limits).
constexpr uint32_t kMaxKeyedRecord = 1350;
constexpr uint32_t kMaxUnkeyedRecord = 4050;

// The handle check for writing: a valid handle on a table that is not
// write-protected, by its header or because one of the files a change would
// write could only be opened for reading.
bool CheckWritable(TABLEHANDLE h) {
  if (!ISVALIDHANDLE(h)) return false;
  if (CURRRD->writeProtected != 0 || ReadOnlyFiles(CURRRD)) {
    SETKLERROR(KLERR_WRITE_PROTECTED_TABLE);
    return false;
  }
  return true;
}

void Mark(RD *rd, uint8_t code) {
  if (rd == nullptr) return;
  if (rd->writeError == 0) rd->writeError = code;
  if (rd->indexRD != nullptr && rd->indexRD->writeError == 0) rd->indexRD->writeError = code;
}

using ChangeFn = int16_t (*)();

// Where a cursor stands: its block, the offset in it and its record number.
struct Place {
  uint16_t block = 0;
  ptrdiff_t offset = 0;
  int32_t recNo = 0;
};

Place PlaceOf(const RCB *c) {
  Place p;
  if (c == nullptr || c->blockBuf == nullptr) return p;
  p.block = BLOCKNUM(c);
  p.offset = c->curTup - c->firstTup;
  p.recNo = c->recNo;
  return p;
}

// A refused change changed nothing: the cursor goes back where it stood, so
// the handle keeps its current record (also on a table whose keys are
// damaged, where a search by its saved key would not find it again).
void BackTo(RCB *c, const Place &p) {
  if (c == nullptr || p.block == 0) return;
  GETBLOCK(c, p.block, 0);
  c->curTup = c->firstTup + p.offset;
  c->recNo = p.recNo;
}

// The shape of a table and its primary index: what every insertion or
// deletion changes before anything else. A full table (128) is raised when a
// block is asked for, before any record moved; when this is still as it was,
// the change stopped before it began.
struct Shape {
  int32_t numRecs[2];
  uint16_t usedBlocks[2], fileBlocks[2], freeBlock[2];
  uint8_t levels;
  bool operator==(const Shape &) const = default;
};

Shape ShapeOf(const RD *rd) {
  Shape s{};
  const RD *parts[2] = {rd, rd->indexRD};
  for (int i = 0; i < 2; ++i) {
    if (parts[i] == nullptr) continue;
    s.numRecs[i] = parts[i]->numRecs;
    s.usedBlocks[i] = parts[i]->usedBlocks;
    s.fileBlocks[i] = parts[i]->fileBlocks;
    s.freeBlock[i] = parts[i]->freeBlock;
  }
  s.levels = rd->indexRD != nullptr ? rd->indexRD->indexLevels : 0;
  return s;
}

// While a change runs, an internal error tears the engine down before the
// change can be caught (INTERR runs the tear-down at once), and the
// tear-down writes every changed table back. The table of the change is
// then half-made: the tear-down hook refuses its writes first.
RD *CHANGING = nullptr;
TeardownFn OUTERTEARDOWN = nullptr;

int16_t TeardownDuringChange(int16_t flag) {
  if (CHANGING != nullptr) {
    StopWritesAfterFailedChange(CHANGING, INT_ERROR_CODE != 0 ? INT_ERROR_CODE : KL_ERROR_CODE);
    CHANGING = nullptr;
  }
  return OUTERTEARDOWN != nullptr ? OUTERTEARDOWN(flag) : 0;
}

class ChangeGuard {
 public:
  explicit ChangeGuard(RD *rd) {
    CHANGING = rd;
    OUTERTEARDOWN = teardownHook;
    teardownHook = TeardownDuringChange;
  }
  ~ChangeGuard() {
    teardownHook = OUTERTEARDOWN;
    CHANGING = nullptr;
  }
  ChangeGuard(const ChangeGuard &) = delete;
  ChangeGuard &operator=(const ChangeGuard &) = delete;
};

// Runs one change through its dispatcher on the current handle.
void RunChange(ChangeFn dispatcher) {
  // A descent made during the change may be noted while blocks are still
  // being rewritten; a KLRECGOTO after the change descends afresh.
  struct ForgetDescent {
    ~ForgetDescent() { ForgetRecordDescent(); }
  } forgetDescent;
  FillChangeTarget();
  // The current record by its saved key; from here on it has one.
  MCURSORRESTORE();
  if (CURRRD->numRecs > 0) CURSORSAVE();
  const Place table = PlaceOf(CURRRCB);
  const Place view = PlaceOf(CURRSXRCB);
  const Shape shape = ShapeOf(CURRRD);
  int16_t done = 0;
  {
    ChangeGuard guard(CURRRD);
    ExFrame frame;
    try {
      done = dispatcher();
    } catch (const EngineRaise &) {
      frame.pop();
      // An internal error has already torn the engine down: nothing of the
      // table is left to look at.
      if (ISAM_STATE != 1) {
        CHECKEX();
        return;
      }
      const bool notBegun =
          KL_ERROR_CODE == KLERR_TABLE_FULL && INT_ERROR_CODE == 0 && ShapeOf(CURRRD) == shape;
      if (notBegun) {
        const int16_t code = KL_ERROR_CODE;
        BackTo(CURRRCB, table);
        BackTo(CURRSXRCB, view);
        KL_ERROR_CODE = code;
      } else {
        StopWritesAfterFailedChange(CURRRD, KL_ERROR_CODE);
      }
      CHECKEX();
    } catch (const std::bad_alloc &) {
      frame.pop();
      SETKLERROR(KLERR_NO_MEMORY);
      if (ISAM_STATE == 1) StopWritesAfterFailedChange(CURRRD, KLERR_NO_MEMORY);
      return;
    }
  }
  if (!done) {
    const int16_t code = KL_ERROR_CODE;
    BackTo(CURRRCB, table);
    BackTo(CURRSXRCB, view);
    SETKLERROR(code);
  }
}

int16_t ChangeCall(TABLEHANDLE h, RECORDHANDLE rh, bool withRecord, int16_t append,
                   ChangeFn dispatcher) {
  return KlCall([&] {
    if (!CheckWritable(h)) return;
    if (withRecord && !REC_TBL_MATCH(h, rh)) return;
    _RECPTR = withRecord ? RECPTR(rh) : nullptr;
    _APPENDP = append;
    struct Reset {
      ~Reset() {
        _RECPTR = nullptr;
        _APPENDP = 0;
      }
    } reset;
    RunChange(dispatcher);
  });
}

// ---- Appending a table ---------------------------------------------------------

// The source of the append in progress; the target is the change target.
RD *APPENDSOURCE = nullptr;

// The append as a change of the current handle: through the append
// dispatchers, which save a shared table under its lock file themselves; a
// private one is saved as its handle's save mode asks.
int16_t AppendChange() {
  if (!APPENDTABLE(CHANGETARGET.rd, APPENDSOURCE)) return 0;
  if (CHANGETARGET.imAreaNo == 0) RSAVEAREA();
  return 1;
}

// ---- Field values --------------------------------------------------------------

// Long fields: short and long values, and doubles that are whole numbers
// within the long range (the blank reading excluded).
int16_t EncodeLong(uint8_t *field, const void *value, int16_t kind) {
  int32_t v;
  if (kind == kValueShort) {
    v = *static_cast<const int16_t *>(value);
  } else if (kind == kValueLong) {
    v = *static_cast<const int32_t *>(value);
  } else if (kind == kValueDouble) {
    const double d = *static_cast<const double *>(value);
    v = DOUBTOLONG(d);
    if (static_cast<double>(v) != d) return SETKLERROR(KLERR_OUT_OF_RANGE);
  } else {
    return SETKLERROR(KLERR_TYPE_MISMATCH);
  }
  LOENCODE(field, v);
  return 1;
}

int16_t PutField(RECORDHANDLE rh, FIELDHANDLE fh, const void *value, int16_t kind) {
  return KlCall([&] {
    if (!CHKFLDVALPARM(rh, fh, kind == kValueBlank ? kValueAny : kind)) return;
    const uint16_t packed = FIELDTYPE(CURRRD, fh);
    const uint16_t width = PREC(packed);
    uint8_t *field = RECGET(rh, static_cast<int16_t>(fh));
    if (kind == kValueAlpha) {
      if (value == nullptr) {
        SETKLERROR(KLERR_INVALID_ARGUMENT);
        return;
      }
      if (std::strlen(static_cast<const char *>(value)) > width) {
        SETKLERROR(KLERR_OUT_OF_RANGE);
        return;
      }
    } else if (kind == kValueDouble) {
      if (!std::isfinite(*static_cast<const double *>(value))) {
        SETKLERROR(KLERR_OUT_OF_RANGE);
        return;
      }
    } else if (kind == kValueDate) {
      static const int32_t lastDay = DATOLO(12, 31, 32767);
      const int32_t d = *static_cast<const int32_t *>(value);
      if (d < 1 || d > lastDay) {
        SETKLERROR(KLERR_INVALID_DATE);
        return;
      }
    }
    if (GENTYPE(packed) == kTypeLong && kind != kValueBlank) {
      if (width < 4) {
        SETKLERROR(KLERR_TYPE_MISMATCH);
        return;
      }
      EncodeLong(field, value, kind);
      return;
    }
    ENCODEVALFORFIELD(field, packed, value, kind, width);
  });
}

// ---- Creating tables -------------------------------------------------------------

bool ValidType(uint16_t packed) {
  const uint8_t code = GENTYPE(packed);
  const uint8_t width = PREC(packed);
  switch (code) {
    case kTypeAlpha:
      return width >= 1;
    case kTypeDate:
    case kTypeLong:
      return width == 4;
    case kTypeShort:
      return width == 2;
    case kTypeCurrency:
    case kTypeNumber:
      return width == 8;
    default:
      return false;
  }
}

bool ValidFieldName(const char *name) {
  if (name == nullptr) return false;
  const size_t len = std::strlen(name);
  if (len < 1 || len > static_cast<size_t>(kMaxFieldNameLen)) return false;
  for (size_t i = 0; i < len; ++i)
    if (static_cast<uint8_t>(name[i]) < 0x20) return false;
  return true;
}

// Checks the field list; sets the code and returns false when it is bad.
bool CheckFields(int16_t nFields, const char *const *names, const uint16_t *types,
                 int16_t nKeyFields) {
  if (nFields < 1 || nFields > kMaxFields) return SETKLERROR(KLERR_OUT_OF_RANGE);
  if (names == nullptr || types == nullptr) return SETKLERROR(KLERR_INVALID_ARGUMENT);
  if (nKeyFields < 0 || nKeyFields > nFields) return SETKLERROR(KLERR_OUT_OF_RANGE);
  uint32_t recSize = 0;
  for (int16_t i = 0; i < nFields; ++i) {
    if (!ValidFieldName(names[i])) return SETKLERROR(KLERR_INVALID_FIELD_NAME);
    for (int16_t j = 0; j < i; ++j)
      if (CAPEQUAL(names[i], names[j])) return SETKLERROR(KLERR_INVALID_FIELD_NAME);
    if (!ValidType(types[i])) return SETKLERROR(KLERR_INVALID_ARGUMENT);
    recSize += PREC(types[i]);
  }
  if (nKeyFields > 0 && recSize > kMaxKeyedRecord) return SETKLERROR(KLERR_RECORD_TOO_BIG);
  if (recSize > kMaxUnkeyedRecord) return SETKLERROR(KLERR_OUT_OF_RANGE);
  return true;
}

bool OpenByHandle(const char *fullName) {
  for (int16_t i = 0; i < MAXTABLES; ++i) {
    const TableEntry &e = FHNDLLIST[i];
    if (e.rd != nullptr && e.fileName != nullptr && CAPEQUAL(e.fileName, fullName)) return true;
  }
  return false;
}

// Deletes the files matching a pattern ("...\NAME.X??").
void UnlinkMatching(const char *fullName, const char *ext) {
  char pattern[kMaxPathLen + 1];
  CHGEXT(pattern, fullName, ext);
  char dir[kMaxPathLen + 1];
  std::strcpy(dir, pattern);
  char *slash = std::strrchr(dir, '\\');
  if (slash == nullptr) return;
  slash[1] = '\0';
  std::vector<std::string> found;
  FindState st;
  for (int16_t rc = OSDIRFIRST(pattern, &st); rc == 0; rc = OSDIRNEXT(&st)) {
    char name[13];
    OSCURRFILE(&st, name);
    found.push_back(std::string(dir) + name);
  }
  OSDIREND(&st);
  for (const std::string &f : found) OSUNLINK(f.c_str());
}

// Throws away what is known of the old table of this name: its descriptor
// and those of its secondary indexes (a later save would write them back),
// its primary index and its index files.
// 1 when the existing table fullName may only be read (its descriptor says
// so, or its file opens for reading only): replacing it would change it.
int16_t ReadOnlyTable(const char *fullName) {
  if (const RD *rd = INRDCHAIN(fullName)) return ReadOnlyFiles(rd);
  int16_t h = 0;
  if (OSOPENTABLE(&h, FileShareMode(fullName), fullName) != 0) return 0;
  const int16_t readOnly = OSREADONLY(h);
  OSCLOSE(h);
  return readOnly;
}

void DropOldTable(const char *fullName) {
  if (RD *old = INRDCHAIN(fullName)) {
    for (RD *r = ISAMRDCHAIN; r != nullptr;) {
      RD *next = r->nextRD;
      if (ISSXOF(r, old)) {
        RKILL(r);
        next = ISAMRDCHAIN;  // the chain changed; start again
      }
      r = next;
    }
    RKILL(old);
  }
  char kl[kMaxPathLen + 1];
  CHGEXT(kl, fullName, "KL");
  OSUNLINK(kl);
  UnlinkMatching(fullName, "X??");
  UnlinkMatching(fullName, "Y??");
}

void CreateTable(const char *tblName, int16_t nFields, const char *const *names,
                 const uint16_t *types, int16_t nKeyFields, int16_t replace) {
  if (tblName == nullptr) {
    SETKLERROR(KLERR_INVALID_TABLE_NAME);
    return;
  }
  if (std::strlen(tblName) > static_cast<size_t>(kMaxPathLen)) {
    SETKLERROR(KLERR_INVALID_TABLE_NAME);
    return;
  }
  // A pattern names no one table: it could match another table's files.
  if (std::strpbrk(tblName, "*?") != nullptr) {
    SETKLERROR(KLERR_INVALID_TABLE_NAME);
    return;
  }
  char name[kMaxPathLen + 1];
  std::strcpy(name, tblName);
  ZAPEXT(name);
  char fullName[kMaxPathLen + 1];
  if (!VALTBLNAME(name, fullName)) return;
  if (!CheckFields(nFields, names, types, nKeyFields)) return;
  if (OpenByHandle(fullName)) {
    SETKLERROR(KLERR_TABLE_OPEN);
    return;
  }
  if (!CKDRIVEREADY(fullName)) return;
  // Exclusive for the time of the creation: refused while another program
  // has the table open (only a shared directory can tell).
  if (!STUB_REGREL(fullName, kRegExclusive)) {
    SETKLERROR(REGFINDCODE != 0 ? REGFINDCODE : int16_t{KLERR_FILE_BUSY});
    return;
  }
  RD *rd = nullptr;
  int16_t old = 0;  // the table file being replaced, open for the time of the creation
  const bool made = WithFrame([&] {
    if (FINDFILE(fullName) || ISONCHAIN(fullName)) {
      if (!replace) KLERROR(KLERR_INVALID_ARGUMENT);
      if (ReadOnlyTable(fullName)) KLERROR(KLERR_WRITE_PROTECTED_TABLE);
    }
    // A table another program has open (holds, or uses through lock files
    // while this one holds it apart) keeps its files: the old table file is
    // opened the way the table is used, which that program's hold refuses,
    // before any of its files goes.
    if (FINDFILE(fullName)) {
      const int16_t status = OSOPENRW(&old, FileShareMode(fullName), fullName);
      if (status == KLERR_FILE_LOCKED) KLERROR(status);
      if (status != 0) old = 0;
    }
    DropOldTable(fullName);
    std::vector<const char *> all{fullName};
    for (int16_t i = 0; i < nFields; ++i) all.push_back(names[i]);
    rd = RKCREATE(nKeyFields > 0 ? kFileKeyed : kFileUnkeyed, all.data(),
                  static_cast<uint16_t>(nFields), types, static_cast<uint16_t>(nKeyFields));
    FitSwapBuffer(rd);  // the buffer holds what the new table can pin at once
    RCLOSE(ROPEN(rd));  // block 1, the only (empty) block
    RSAVE(rd);
    // Written whole: the new table is not kept in memory, nor held, until
    // it is opened.
    RFORGET(rd);
    rd = nullptr;
  });
  if (old != 0) WithFrame([&] { CLOSE1(old); });
  if (!made) {
    const int16_t code = KL_ERROR_CODE != 0 ? KL_ERROR_CODE : HW_ERROR_CODE;
    EXVECTOR = 0;
    // What was made of the new files goes again.
    if (rd != nullptr) WithFrame([&] { RKILL(rd); });
    EXVECTOR = 0;
    SETKLERROR(code != 0 ? code : int16_t{KLERR_HARDWARE});
  }
  const int16_t code = KL_ERROR_CODE;
  WithFrame([&] { STUB_DEREGREL(fullName, kRegExclusive); });
  EXVECTOR = 0;
  KL_ERROR_CODE = code;
}

}  // namespace

void FillChangeTarget() {
  ChangeTarget &t = CHANGETARGET;
  t.rd = CURRRD;
  t.rcb = CURRRCB;
  t.sxField = CURRSXFLD;
  t.sxRcb = CURRSXRCB;
  t.saveMode = CURRTBUF->saveMode;
  t.imAreaNo = CURRTBUF->imAreaNo;
  t.cursorSave = MCURSORSAVE;
  t.cursorRestore = MCURSORRESTORE;
  t.adjSxRcb = ADJSXRCB;
  t.adjRcb = ADJRCB;
}

void StopWritesAfterFailedChange(RD *rd, int16_t code) {
  if (code == 0) code = HW_ERROR_CODE != 0 ? HW_ERROR_CODE : int16_t{KLERR_HARDWARE};
  const uint8_t mark =
      static_cast<uint8_t>(code > 0 && code < 256 ? code : int16_t{KLERR_HARDWARE});
  Mark(rd, mark);
  for (RD *r = ISAMRDCHAIN; r != nullptr; r = r->nextRD)
    if (ISSXOF(r, rd)) Mark(r, mark);
  if (INT_ERROR_CODE == 0) INT_ERROR_CODE = code;
}

}  // namespace kl

using namespace kl;

int16_t KLTBLCREATE(const char *tblName, int16_t nFields, const char *const *fldNames,
                    const uint16_t *fldTypes, int16_t nKeyFields, int16_t replace) {
  return KlCall([&] { CreateTable(tblName, nFields, fldNames, fldTypes, nKeyFields, replace); });
}

int16_t KLPUTSHORT(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, int16_t value) {
  return PutField(recHandle, fldHandle, &value, kValueShort);
}

int16_t KLPUTLONG(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, int32_t value) {
  return PutField(recHandle, fldHandle, &value, kValueLong);
}

int16_t KLPUTDOUB(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, double value) {
  return PutField(recHandle, fldHandle, &value, kValueDouble);
}

int16_t KLPUTALPHA(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, const char *value) {
  return PutField(recHandle, fldHandle, value, kValueAlpha);
}

int16_t KLPUTDATE(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, int32_t date) {
  return PutField(recHandle, fldHandle, &date, kValueDate);
}

int16_t KLFLDEMPTY(RECORDHANDLE recHandle, FIELDHANDLE fldHandle) {
  return PutField(recHandle, fldHandle, nullptr, kValueBlank);
}

int16_t KLRECINSERT(TABLEHANDLE tblHandle, RECORDHANDLE recHandle) {
  return ChangeCall(tblHandle, recHandle, true, 0, STUB_NETINSREC);
}

int16_t KLRECAPPEND(TABLEHANDLE tblHandle, RECORDHANDLE recHandle) {
  return ChangeCall(tblHandle, recHandle, true, 1, STUB_NETINSREC);
}

int16_t KLRECUPDATE(TABLEHANDLE tblHandle, RECORDHANDLE recHandle) {
  return ChangeCall(tblHandle, recHandle, true, 0, STUB_NETPOSTMOD);
}

int16_t KLTBLAPPEND(TABLEHANDLE srcHandle, TABLEHANDLE destHandle, RECORDNUMBER *nSkipped) {
  if (nSkipped != nullptr) *nSkipped = 0;
  const int16_t code = KlCall([&] {
    if (!ISVALIDHANDLE(srcHandle)) return;
    RD *source = CURRRD;
    if (!CheckWritable(destHandle)) return;
    if (nSkipped == nullptr) {
      SETKLERROR(KLERR_INVALID_ARGUMENT);
      return;
    }
    if (!APPENDCHECK(CURRRD, source)) return;
    APPENDSOURCE = source;
    struct Reset {
      ~Reset() { APPENDSOURCE = nullptr; }
    } reset;
    _RECPTR = nullptr;
    RunChange(AppendChange);
    if (KL_ERROR_CODE == 0) *nSkipped = APPENDSKIPPED;
  });
  // A code that came at the end of the call (a latched write error) is a
  // failure too.
  if (code != 0 && nSkipped != nullptr) *nSkipped = 0;
  return code;
}

int16_t KLRECDELETE(TABLEHANDLE tblHandle) {
  return ChangeCall(tblHandle, 0, false, 0, STUB_NETDELREC);
}
