// registration.cc - file registrations and their conflict rules.
//
// Each registered file has one record in this program's registration table:
// its full path, 13 counters (how often it is registered in each kind) and a
// mask, the AND of the compatibility masks of the kinds held, or 255 for a
// private file (in memory only). A shared file's record is mirrored by this
// session's type-0 entry in the file's lock file, with the same mask; every
// table file in use is also registered as the pseudo-file KALINOR.DIR of its
// directory (kind 2), whose lock file is KALINOR.LCK.
//
// Invariants:
//  1. A record exists exactly while one of its counters is above 0.
//  2. A shared record's mask equals the mask of this session's entry for the
//     file (when another program removed the entry after judging this session
//     dead, the next change of mask puts it back).
//  3. A refused registration leaves the table and the lock file as they were,
//     except that entries of dead sessions met on the way are gone.
//  4. Work on a lock file other than the one open in the current sequence (the
//     directory's, or that of a temporary table made while a table's lock file
//     is held) runs in a state of its own and releases that file before the
//     sequence's state comes back; entries never land in another file's lock
//     file.
#include "engine/net/registration.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/byte_order.h"
#include "engine/core/dispatch.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/net/change_detection.h"
#include "engine/net/lock_file.h"
#include "engine/net/net_detect.h"
#include "engine/net/net_session.h"
#include "engine/storage/names.h"
#include "engine/storage/table_file.h"

namespace kl {

const uint8_t NETBITOFREG[NUMREGKINDS] = {0x08, 0x08, 0x40, 0x20, 0x04, 0x10, 0x40,
                                          0x20, 0x10, 0x02, 0x40, 0x20, 0x10};
const uint8_t NETCMPOFREG[NUMREGKINDS] = {0x00, 0x00, 0x77, 0x67, 0x66, 0x53, 0x77,
                                          0x67, 0x53, 0x76, 0x67, 0x67, 0x53};
const int16_t USERREGLIST[4] = {0, 6, 7, 8};
char REGUNAME[16] = "";
int16_t REGNUSERS = 0;

namespace {

constexpr uint8_t kMaxCount = 250;  // a counter above this may not grow
constexpr int16_t kDirKind = 2;

struct RegRecord {
  std::string path;  // empty: free
  uint8_t counts[NUMREGKINDS] = {};
  uint8_t mask = 0;
};

std::vector<RegRecord> regTable;  // created at the first registration
size_t regTableSize = 15;

bool FullPath(char *out, const char *file) {
  if (file == nullptr || !REALNAME(out, file)) {
    out[0] = '\0';
    return false;
  }
  return true;
}

RegRecord *FindReg(const char *full) {
  for (RegRecord &r : regTable)
    if (!r.path.empty() && strcasecmp(r.path.c_str(), full) == 0) return &r;
  return nullptr;
}

bool ExtEqual(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

std::string ExtOf(const char *full) {
  char ext[kMaxPathLen + 1];
  GETEXTNODOT(ext, full);
  return ext;
}

bool IsDirPseudo(const char *full) { return ExtEqual(ExtOf(full).c_str(), "DIR"); }

// The conflict of a request of kind k on a file with extension x against one
// entry: 0, 3 or 4.
int16_t Conflict(const uint8_t *e, int16_t k, const char *x) {
  if (Get16(e + ENT_SESSION) == SESSION) return 0;
  const uint8_t bit = NETBITOFREG[k];
  switch (e[ENT_TYPE]) {
    case ENT_REG: {
      const char *y = reinterpret_cast<const char *>(e + ENT_DATA);
      const uint8_t f = e[ENT_MASK];
      const bool same = ExtEqual(x, y);
      if (ExtEqual(x, DBE)) {
        if (same) return (bit & f) == 0 ? (f == 0 ? 4 : 3) : 0;
        return (bit & 0x06) != 0 && f == 0 ? 3 : 0;
      }
      if (k == 2) return same && f == 0 ? 4 : 0;
      if (same) return f == 0 ? 4 : 3;
      if (ExtEqual(y, DBE)) return (f & 0x01) == 0 ? 3 : 0;
      return 0;
    }
    case ENT_RECLOCK:
      return (bit & 0x24) != 0 ? 3 : 0;
    default:
      return 0;
  }
}

// Fills REGUNAME and REGNUSERS from the conflicting entry (at the cursor) and
// every later entry that conflicts with the same request.
void ConflictReport(uint8_t *first, int16_t k, const char *x) {
  const char *name = reinterpret_cast<const char *>(first + ENT_USER);
  std::strncpy(REGUNAME, name[0] != '\0' ? name : "[Unknown]", sizeof REGUNAME - 1);
  REGUNAME[sizeof REGUNAME - 1] = '\0';
  std::vector<uint16_t> owners;
  for (uint8_t *e = first; e != nullptr; e = LCKNEXT()) {
    if (!Conflict(e, k, x)) continue;
    const uint16_t s = Get16(e + ENT_SESSION);
    bool seen = false;
    for (uint16_t o : owners) seen = seen || o == s;
    if (!seen && owners.size() < 150) owners.push_back(s);
  }
  REGNUSERS = static_cast<int16_t>(owners.size());
}

// Scans the open lock file for a conflict with kind k; entries of dead owners
// in the way are removed. skipOwn leaves this session's own entry for the
// file out. 0 or the conflict's code (the report filled in).
int16_t ScanConflicts(int16_t k, const char *x) {
  LCKFIRST();
  for (uint8_t *e = LCKNEXT(); e != nullptr; e = LCKNEXT()) {
    const int16_t c = Conflict(e, k, x);
    if (c == 0) continue;
    if (OWNERGONE(e)) continue;
    ConflictReport(e, k, x);
    return c;
  }
  return 0;
}

// This session's entry for a file with extension x in the open lock file.
uint8_t *OwnEntry(const char *x) {
  LCKFIRST();
  for (uint8_t *e = LCKNEXT(); e != nullptr; e = LCKNEXT())
    if (e[ENT_TYPE] == ENT_REG && Get16(e + ENT_SESSION) == SESSION &&
        ExtEqual(reinterpret_cast<const char *>(e + ENT_DATA), x))
      return e;
  return nullptr;
}

uint8_t *AddRegEntry(uint8_t mask, const char *x) {
  uint8_t *e = LCKADD(ENT_REGSIZE);
  if (e == nullptr) return nullptr;
  e[ENT_TYPE] = ENT_REG;
  e[ENT_MASK] = mask;
  std::strncpy(reinterpret_cast<char *>(e + ENT_DATA), x, 5);
  return e;
}

// Registers (or drops) the directory pseudo-file of `full` in kind 2, with
// the lock-sequence state put aside. 0 or the code (3 becomes 10, 4 11).
int16_t DirRegistration(const char *full, bool reg) {
  if (IsDirPseudo(full)) return 0;
  char drive[kMaxPathLen + 1], dir[kMaxPathLen + 1], file[kMaxPathLen + 1], ext[kMaxPathLen + 1];
  PARSEFILENAME(full, drive, dir, file, ext);
  char pseudo[kMaxPathLen + 1];
  MAKEFILENAME(pseudo, drive, dir, "KALINOR", ".DIR");
  LockSeqState saved = LCKSAVESTATE();
  INREGDIR = 1;
  struct Restore {
    LockSeqState *saved;
    ~Restore() {
      INREGDIR = 0;
      LCKRESTORESTATE(std::move(*saved));
    }
  } restore{&saved};
  int16_t code = 0;
  if (reg) {
    if (!REGF(pseudo, kDirKind)) code = REGFINDCODE;
  } else {
    DEREGF(pseudo, kDirKind);
  }
  if (code == 3) code = KLERR_SHARING_VIOLATION;
  if (code == 4) code = KLERR_SHARING_VIOLATION2;
  return code;
}

RegRecord *FreeRecord() {
  if (regTable.empty()) regTable.resize(regTableSize);
  for (RegRecord &r : regTable)
    if (r.path.empty()) return &r;
  return nullptr;
}

uint8_t MaskOfCounts(const RegRecord &r) {
  uint8_t m = 0xFF;
  for (int i = 0; i < NUMREGKINDS; ++i)
    if (r.counts[i] > 0) m &= NETCMPOFREG[i];
  return m;
}

// Sets this session's entry for the file to `mask`, putting it back when
// another program removed it.
int16_t SetOwnMask(const char *x, uint8_t mask) {
  if (uint8_t *e = OwnEntry(x)) {
    if (e[ENT_MASK] != mask) {
      e[ENT_MASK] = mask;
      LCKIMAGE()[LCK_CHANGED] = 1;
    }
    return 0;
  }
  return AddRegEntry(mask, x) != nullptr ? 0 : int16_t{KLERR_NO_DIR_ACCESS};
}

bool ValidKind(int16_t k) { return k >= 0 && k < NUMREGKINDS; }

// Runs f() in a frame of its own and clears what it raised: clean-up after
// an error, where the first error is the one reported.
template <class F>
void Quietly(F &&f) {
  const int16_t code = KL_ERROR_CODE;
  if (!WithFrame(f)) RESETEX(EX_ERROR);
  KL_ERROR_CODE = code;
}

// After a body raised: runs the clean-up, then raises the same error again.
// Once an internal error stopped the engine there is nothing to clean up.
template <class F>
[[noreturn]] void Reraise(F &&cleanup) {
  if (ISAM_STATE != 1) {
    LCKABANDON();
    CHECKEX();
    INTERNERR(kIntNoFrame);
  }
  const int16_t code = KL_ERROR_CODE != 0   ? KL_ERROR_CODE
                       : HW_ERROR_CODE != 0 ? HW_ERROR_CODE
                                            : int16_t{KLERR_HARDWARE};
  RESETEX(EX_ERROR);
  cleanup();
  KLERROR(code);
}

}  // namespace

void SETREGTABLESIZE(int16_t maxTables) {
  size_t n = maxTables > 0 ? 3u * static_cast<size_t>(maxTables) : 0;
  regTableSize = n < 15 ? 15 : n;
}

int16_t USERREG(int16_t kind) {
  for (int16_t k : USERREGLIST)
    if (k == kind) return 1;
  return 0;
}

int16_t ISSHAREPHYS(const char *file) {
  char full[kMaxPathLen + 1];
  if (!FullPath(full, file)) return 1;
  return ISPRIVPATH(full) ? 0 : 1;
}

int16_t ISSHARE(const char *file) { return (NETTYPE != 0 || FORCESHARE) && ISSHAREPHYS(file); }

int16_t REGF(const char *file, int16_t k) {
  if (!ValidKind(k)) INTERNERR(kIntNotRegistered);
  char full[kMaxPathLen + 1];
  if (!FullPath(full, file)) {
    REGFINDCODE = KLERR_INVALID_TABLE_NAME;
    return 0;
  }
  const std::string x = ExtOf(full);
  if (RegRecord *r = FindReg(full)) {
    if (r->counts[k] > kMaxCount) INTERNFERR(kIntRegistrationCount, full);
    ++r->counts[k];
    int16_t result = 0;
    const uint8_t want = static_cast<uint8_t>(r->mask & NETCMPOFREG[k]);
    if (r->mask != REG_PRIVATE && want != r->mask) {
      result = LCKWITH(full, true, [&]() -> int16_t {
        // Every entry but this session's own (own entries never conflict).
        const int16_t c = ScanConflicts(k, x.c_str());
        return c != 0 ? c : SetOwnMask(x.c_str(), want);
      });
      if (result == 0) r->mask = want;
    }
    REGFINDCODE = result;
    if (result != 0) --r->counts[k];
    return result == 0 ? 1 : 0;
  }

  const int16_t dirCode = DirRegistration(full, true);
  if (dirCode != 0) {
    REGFINDCODE = dirCode;
    return 0;
  }
  int16_t result = 0;
  uint8_t mask = REG_PRIVATE;
  if (ISSHAREPHYS(full)) {
    mask = NETCMPOFREG[k];
    if (NETTYPE == 0 && !FORCESHARE) {
      result = KLERR_SINGLE_USER_SHARED_DIR;
    } else {
      result = LCKWITH(full, false, [&]() -> int16_t {
        const int16_t c = ScanConflicts(k, x.c_str());
        if (c != 0) return c;
        return AddRegEntry(mask, x.c_str()) != nullptr ? 0 : int16_t{KLERR_NO_DIR_ACCESS};
      });
    }
  }
  if (result != 0) {
    const int16_t code = result;
    DirRegistration(full, false);
    REGFINDCODE = code;
    return 0;
  }
  RegRecord *r = FreeRecord();
  if (r == nullptr) INTERNFERR(kIntRegistrationsFull, full);
  *r = RegRecord{};
  r->path = full;
  r->counts[k] = 1;
  r->mask = mask;
  REGFINDCODE = 0;
  return 1;
}

int16_t DEREGF(const char *file, int16_t k) {
  char full[kMaxPathLen + 1];
  FullPath(full, file);
  RegRecord *r = ValidKind(k) ? FindReg(full) : nullptr;
  if (r == nullptr || r->counts[k] == 0) INTERNFERR(kIntNotRegistered, full);
  --r->counts[k];
  const std::string x = ExtOf(full);
  int16_t code = 0;
  bool any = false;
  for (uint8_t c : r->counts) any = any || c > 0;
  if (!any) {
    const bool shared = r->mask != REG_PRIVATE;
    *r = RegRecord{};  // the record goes whatever the files say
    const int16_t dirCode = DirRegistration(full, false);
    if (shared) {
      code = LCKWITH(full, true, [&]() -> int16_t {
        if (OwnEntry(x.c_str()) != nullptr) LCKDELETE();
        // With the table's last registration no handle of this program is
        // left on it, so neither is a lock list: a record lock of this
        // session still in the file is one whose release failed (the close
        // goes on after such a failure). It would keep the record locked for
        // the rest of the session, and nothing later would find it.
        if (ExtEqual(x.c_str(), DBE)) {
          LCKFIRST();
          for (uint8_t *e = LCKNEXT(); e != nullptr; e = LCKNEXT())
            if (e[ENT_TYPE] == ENT_RECLOCK && Get16(e + ENT_SESSION) == SESSION) LCKDELETE();
        }
        return 0;
      });
    }
    if (code == 0) code = dirCode;
  } else if (r->mask != REG_PRIVATE && r->counts[k] == 0) {
    const uint8_t mask = MaskOfCounts(*r);
    r->mask = mask;
    code = LCKWITH(full, true, [&]() -> int16_t { return SetOwnMask(x.c_str(), mask); });
  }
  // A write-back that failed is reported, never passed off as success.
  if (code != 0) KLERROR(code);
  return 1;
}

int16_t REGCOUNT(const char *file, int16_t k) {
  char full[kMaxPathLen + 1];
  if (!FullPath(full, file)) return 0;
  const RegRecord *r = FindReg(full);
  if (r == nullptr) return 0;
  if (ValidKind(k)) return r->counts[k];
  int16_t n = 0;
  for (int16_t i = 0; i < NUMREGKINDS; ++i) {
    if (k == -1 || (k == -2 && !USERREG(i)) || (k == -3 && USERREG(i))) n += r->counts[i];
  }
  return n;
}

int16_t REGMASK(const char *file) {
  char full[kMaxPathLen + 1];
  if (!FullPath(full, file)) return -1;
  const RegRecord *r = FindReg(full);
  return r != nullptr ? r->mask : -1;
}

int16_t ISREGSHARED(const char *file) {
  const int16_t m = REGMASK(file);
  return m >= 0 && m != REG_PRIVATE ? 1 : 0;
}

int16_t OTHERSCANWRITE(const char *file) {
  const int16_t m = REGMASK(file);
  return m >= 0 && m != REG_PRIVATE && (m & 0x10) != 0 ? 1 : 0;
}

int16_t FILEDEREGALL(int16_t flag) {
  int16_t firstError = 0;
  while (ISLOCKSEQ() > 0) {
    const int16_t c = ENDLOCKSEQ("deregall");
    if (firstError == 0) firstError = c;
  }
  for (size_t i = 0; i < regTable.size(); ++i) {
    if (regTable[i].path.empty() || IsDirPseudo(regTable[i].path.c_str())) continue;
    const std::string path = regTable[i].path;
    const bool shared = regTable[i].mask != REG_PRIVATE;
    BEGLOCKSEQ("deregall");
    const bool ok = WithFrame([&] {
      for (int16_t j = 0; j < NUMREGKINDS; ++j) {
        if (!USERREG(j) && flag != 1) continue;
        while (REGCOUNT(path.c_str(), j) > 0) DEREGF(path.c_str(), j);
      }
      if (flag == 1 && shared) {
        char lck[kMaxPathLen + 1];
        CHGEXT(lck, path.c_str(), "LCK");
        if (!LCKISOPEN()) {
          const int16_t c = LCKOPENFILE(lck, false, 2);
          if (c != 0) KLERROR(c);
        }
        for (uint8_t type : {ENT_RECLOCK, ENT_AREA}) {
          LCKFIRST();
          for (uint8_t *e = LCKNEXT(); e != nullptr; e = LCKNEXT())
            if (e[ENT_TYPE] == type && Get16(e + ENT_SESSION) == SESSION) LCKDELETE();
        }
      }
    });
    if (!ok) {
      if (firstError == 0) firstError = KL_ERROR_CODE;
      RESETEX(EX_ERROR);
      LCKABANDON();
      BEGLOCKSEQ("deregall");
    }
    const int16_t c = ENDLOCKSEQ("deregall");
    if (firstError == 0) firstError = c;
  }
  if (flag == 1) {
    regTable.clear();
    regTable.shrink_to_fit();
  }
  if (firstError != 0) KLERROR(firstError);
  return 0;
}

int16_t FORCELOCKOPEN(const char *file) {
  char full[kMaxPathLen + 1];
  if (!FullPath(full, file)) return 0;
  const RegRecord *r = FindReg(full);
  if (r == nullptr || r->mask == REG_PRIVATE || ISLOCKSEQ() == 0) return 0;
  char lck[kMaxPathLen + 1];
  CHGEXT(lck, full, "LCK");
  if (LCKISOPEN()) {
    if (strcasecmp(LCKOPENPATH(), lck) == 0) return 0;
    INTERNFERR(kIntLockFileOpen, lck);
  }
  // A lock file that cannot be opened (a device failure, a wait that ran out,
  // damage) fails the call with the open's own code: none of these is a
  // fault of the engine that should stop it. A file that must exist and does
  // not is still internal error 226.
  const int16_t code = LCKOPENFILE(lck, true, 2);
  if (code != 0) KLERROR(code);
  return 0;
}

int16_t REGFI(const char *file, int16_t kind) {
  BEGLOCKSEQ("regrel");
  int16_t ok = 0;
  const bool done = WithFrame([&] {
    char full[kMaxPathLen + 1];
    if (FullPath(full, file)) {
      // A safe point to flush a table another program changed (no block read
      // is in progress): the check itself, not the slot a block read reaches.
      if (RD *rd = INRDCHAIN(full)) CHECKOBSOLETE(rd);
    }
    ok = REGF(file, kind);
  });
  if (!done) Reraise([] { Quietly([] { ENDLOCKSEQ("regrel"); }); });
  int16_t wb = 0;
  if (!WithFrame([&] { wb = ENDLOCKSEQ("regrel"); })) {
    wb = KL_ERROR_CODE != 0 ? KL_ERROR_CODE : int16_t{KLERR_NO_DIR_ACCESS};
    RESETEX(EX_ERROR);
    LCKABANDON();
  }
  if (wb != 0) {
    // The entry never reached the file: the registration does not stand.
    if (ok) Quietly([&] { DEREGF(file, kind); });
    REGFINDCODE = wb;
    ok = 0;
  }
  return ok;
}

int16_t REGREL(const char *table, int16_t kind) {
  char name[kMaxPathLen + 1];
  CHGEXTDB(name, table);
  return REGFI(name, kind);
}

int16_t DEREGFI(const char *file, int16_t kind) { return DEREGF(file, kind); }

int16_t DEREGREL(const char *table, int16_t kind) {
  char name[kMaxPathLen + 1];
  CHGEXTDB(name, table);
  return DEREGF(name, kind);
}

RD *REGFINDREL(const char *table, int16_t kind) {
  char name[kMaxPathLen + 1];
  CHGEXTDB(name, table);
  BEGLOCKSEQ("regfindrel");
  RD *rd = nullptr;
  bool registered = false;
  int16_t code = 0;
  const bool done = WithFrame([&] {
    registered = REGREL(table, kind) != 0;
    if (!registered) {
      code = REGFINDCODE != 0 ? REGFINDCODE : int16_t{KLERR_NO_DIR_ACCESS};
      return;
    }
    // The header is read while the table's lock file is held.
    rd = FNDREL(table);
    if (rd == nullptr) code = REGFINDCODE != 0 ? REGFINDCODE : int16_t{KLERR_TABLE_NOT_FOUND};
  });
  if (!done) {
    Reraise([&] {
      Quietly([] { ENDLOCKSEQ("regfindrel"); });
      if (registered) Quietly([&] { DEREGTBL(name, kind); });
    });
  }
  int16_t wb = 0;
  if (!WithFrame([&] { wb = ENDLOCKSEQ("regfindrel"); })) {
    wb = KL_ERROR_CODE != 0 ? KL_ERROR_CODE : int16_t{KLERR_NO_DIR_ACCESS};
    RESETEX(EX_ERROR);
    LCKABANDON();
  }
  const int16_t failure = code != 0 ? code : wb;
  if (failure == 0) return rd;
  if (registered) Quietly([&] { DEREGTBL(name, kind); });
  REGFINDCODE = failure;
  return nullptr;
}

int16_t DEREGTBL(const char *table, int16_t kind) {
  char full[kMaxPathLen + 1];
  CHGEXTDB(full, table);
  if (!REALNAME(full, full)) return 1;
  RD *rd = INRDCHAIN(full);
  if (rd != nullptr && REGCOUNT(full, -1) == 1) RFORGET(rd);
  DEREGF(full, kind);
  return 1;
}

int16_t SHARINGRD(RD *rd) {
  if (rd == nullptr) return 0;
  char name[kMaxPathLen + 1];
  CHGEXTDB(name, rd->fileName.c_str());
  return REGCOUNT(name, -1) > 0 && ISREGSHARED(name) && REGCOUNT(name, 0) == 0 ? 1 : 0;
}

}  // namespace kl
