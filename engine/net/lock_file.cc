// lock_file.cc - lock files: format, exclusive open, write-back, sequences.
//
// A lock file (NAME.LCK beside table NAME.DB; KALINOR.LCK for a directory)
// is a 94-byte header followed by entries packed end to end, little-endian.
// Bytes past header + entry bytes are left-over and ignored.
//
//   offset  size  meaning
//   0       1     deleting flag: 1 while the file is being removed
//   1       1     soft-lock state: 0 none, 1 held, 2 held and wanted
//   2       1     zero in the file (the memory image's changed flag)
//   3       1     format version, 2
//   4       2     number of entries
//   6       2     total size of the entries in bytes
//   8       2     reserved, zero
//   10      2     image-area counter: the last image-area number handed out
//   12      66    control directory (NETDIR) of the creator, zero-terminated:
//                 NETDIR itself when it has at most 65 characters, else its
//                 first 48 characters, "#" and 16 hex digits of the FNV-1a
//                 hash of the whole upper-cased NETDIR (65 characters)
//   78      15    reserved, zeroed at every write-back
//   93      1     reserved, zero
//
// Entry, common part (22 bytes), then the part of its type:
//
//   offset  size  meaning
//   0       2     entry size in bytes, this field included
//   2       1     type: 0 file registration, 1 record lock, 2 image area
//   3       1     type 0: compatibility mask of the registration; else 0
//   4       2     session number of the owner
//   6       16    user name of the owner, zero-terminated
//   22      ...   type 0 (28 bytes): extension of the registered file without
//                   the dot, zero-terminated, at most 5 characters
//                 type 1 (30 bytes): 32-bit record number, 4 bytes zero
//                 type 2 (246 bytes): 16-bit image-area number, 222 bytes of
//                   image-area contents
//
// Invariants:
//  1. A program reads or changes a lock file only while it holds it deny-all
//     (an exclusive lock on the sharing byte of its open file description);
//     so a test-and-append is atomic. At most one table lock file is open per
//     state, plus the directory lock file (or a second table's) in a state of
//     its own for the length of one operation.
//  2. The control-file mutex is only taken while a lock file is held: lock
//     file first, control file second, never the other way round.
//  3. A new lock file appears complete: its header is written under another
//     name, held deny-all from its creation, and moved into place without
//     replacing an existing file. A killed creator leaves at most a
//     temporary file, which the next creator removes.
//  4. A file is deleted by writing it with the deleting flag, unlinking it
//     while still holding it, then closing it. So a holder of a flagged file
//     that is still linked at its path knows that its deleter died before the
//     unlink, and deletes it itself.
//  5. Everything read is checked before use (entry sizes, counts, totals,
//     terminators): a bad file is refused with 12 and left unchanged.
//  6. A write-back reserves the file's new length first, so a full disk fails
//     before any byte changes; every failure reaches the caller as a code.
//  7. An entry is removed as dead only when the control file confirms it
//     (SESSIONDEAD under the mutex); the snapshot alone is only a hint.
#include "engine/net/lock_file.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/core/byte_order.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/core/platform.h"
#include "engine/net/net_session.h"
#include "engine/storage/names.h"

namespace kl {

char BADNETDIR[256] = "";
int16_t INREGDIR = 0;
int16_t NETACCESS = 0;

namespace {

constexpr int kOpenAttempts = 30000;
constexpr int kAccessAttempts = 5;
constexpr int kUnlinkAttempts = 50;
constexpr uint32_t kSpare = 362;  // memory asked for beyond the file, as on DOS

LockSeqState LS;

uint32_t EntriesEnd() { return LCK_HDRSIZE + Get16(LS.image.data() + LCK_BYTES); }

bool Terminated(const uint8_t *p, size_t n) { return std::memchr(p, 0, n) != nullptr; }

// Checks the whole image read from a file (invariant 5).
bool ImageSound(const std::vector<uint8_t> &img) {
  if (img.size() < LCK_HDRSIZE) return false;
  const uint32_t count = Get16(img.data() + LCK_COUNT);
  const uint32_t end = LCK_HDRSIZE + Get16(img.data() + LCK_BYTES);
  if (end > img.size()) return false;
  if (!Terminated(img.data() + LCK_NETDIR, LCK_NETDIRSIZE)) return false;
  uint32_t pos = LCK_HDRSIZE;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos + ENT_DATA > end) return false;
    const uint8_t *e = img.data() + pos;
    const uint32_t size = Get16(e + ENT_SIZE);
    if (size < ENT_DATA || pos + size > end) return false;
    switch (e[ENT_TYPE]) {
      case ENT_REG:
        if (size != ENT_REGSIZE || !Terminated(e + ENT_DATA, ENT_REGSIZE - ENT_DATA)) return false;
        break;
      case ENT_RECLOCK:
        if (size != ENT_RECLOCKSIZE) return false;
        break;
      case ENT_AREA:
        if (size != ENT_AREASIZE) return false;
        break;
      default:
        break;  // a kind this engine does not know: kept as it is
    }
    if (!Terminated(e + ENT_USER, 16)) return false;
    pos += size;
  }
  return pos == end;
}

uint64_t Fnv1a(const std::string &s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

void CloseState(LockSeqState &st) {
  st.file.close();
  st.path.clear();
  st.image.clear();
  st.image.shrink_to_fit();
  st.cursor = 0;
  st.started = false;
}

// The header of a new lock file: no entries, the control directory's form.
std::vector<uint8_t> FreshImage(const std::string &netDirForm) {
  std::vector<uint8_t> fresh(LCK_HDRSIZE, 0);
  fresh[LCK_VERSION] = 2;
  std::memcpy(fresh.data() + LCK_NETDIR, netDirForm.c_str(), netDirForm.size());
  return fresh;
}

// Stops an open attempt with a code: nothing stays open.
int16_t Stop(int16_t code) {
  CloseState(LS);
  return code;
}

// A lock file on a read-only medium can be neither made nor written, so the
// directory's tables cannot be shared: "No access to directory" at once, as
// for a directory that refuses new files. It is not a device failure (the
// medium works, and the tables themselves open for reading when they are
// not shared), so no device handler runs and nothing stops the engine.
int16_t ReadOnlyMedium() { return KLERR_NO_DIR_ACCESS; }

bool DirectoryMissing(const char *dosPath) {
  char drive[kMaxPathLen + 1], dir[kMaxPathLen + 1], file[kMaxPathLen + 1], ext[kMaxPathLen + 1];
  PARSEFILENAME(dosPath, drive, dir, file, ext);
  std::string d = std::string(drive) + dir;
  if (d.empty()) return false;
  std::string host;
  int rc = ResolveDosPath(d.c_str(), false, &host);
  if (rc < 0) return rc == -ENOENT || rc == -ENOTDIR;
  HostFileInfo info;
  rc = CurrentPlatform()->stat(host, &info);
  return rc < 0 ? (rc == -ENOENT || rc == -ENOTDIR) : !info.isDirectory;
}

// Removes the dead sessions' entries before a write-back. Every owner the
// snapshot does not list is asked of the control file under its mutex (the
// hold of a dead-owner check in progress is reused: holds nest). That covers
// the sessions the snapshot takes for dead (a hint only: after a restart of
// the counter live sessions look dead too) and those that logged in after
// it, which the snapshot could never judge; each confirmation retakes the
// snapshot, so a live session is asked about once.
void Purge() {
  if (!NETLOGGEDIN()) return;
  bool suspects = false;
  for (uint32_t pos = LCK_HDRSIZE; pos < EntriesEnd(); pos += Get16(LS.image.data() + pos))
    if (!SNAPSHOTLISTS(Get16(LS.image.data() + pos + ENT_SESSION))) suspects = true;
  if (!suspects) return;
  const int16_t code = KL_ERROR_CODE;
  const bool ok = WithFrame([] {
    NFBEGIN();
    struct End {
      ~End() { NFEND(); }
    } end;
    uint32_t pos = LCK_HDRSIZE;
    while (pos < EntriesEnd()) {
      const uint16_t s = Get16(LS.image.data() + pos + ENT_SESSION);
      if (!SNAPSHOTLISTS(s) && SESSIONDEAD(s)) {
        LS.cursor = pos;
        LS.started = true;
        LCKDELETE();
        continue;
      }
      pos += Get16(LS.image.data() + pos);
    }
  });
  // A purge that could not consult the control file leaves the entries for
  // the next write-back.
  if (!ok) RESETEX(EX_ERROR);
  KL_ERROR_CODE = code;
}

// Writes the open lock file back (if changed), closes it, deletes it when it
// has no entries left. Returns 0 or the failure's code.
int16_t WriteBack() {
  if (!LS.file.isOpen()) return 0;
  int16_t code = 0;
  if (LS.image.size() > LCK_HDRSIZE || Get16(LS.image.data() + LCK_BYTES) == 0) {
    Purge();
    uint8_t *h = LS.image.data();
    std::memset(h + LCK_RESERVED, 0, 15);
    if (h[LCK_CHANGED]) {
      const bool empty = Get16(h + LCK_COUNT) == 0;
      if (empty) h[LCK_DELETING] = 1;
      h[LCK_CHANGED] = 0;
      const uint32_t len = EntriesEnd();
      int rc = LS.file.reserve(len);
      if (rc == 0) {
        int64_t n = LS.file.writeAt(h, len, 0);
        if (n < 0) rc = static_cast<int>(n);
      }
      if (rc < 0) {
        code = NetFailCode(-rc, KLERR_NO_DIR_ACCESS, KLERR_NO_DIR_ACCESS);
      } else if (empty) {
        int urc = -1;
        for (int i = 0; i < kUnlinkAttempts && urc != 0; ++i) {
          urc = CurrentPlatform()->unlink(LS.file.hostPath());
          if (urc == -ENOENT) urc = 0;
        }
        // An empty file that cannot be removed stays, readable, without its
        // flag.
        if (urc != 0) {
          const uint8_t zero = 0;
          LS.file.writeAt(&zero, 1, LCK_DELETING);
        }
        // The last user of the file leaves no creator's leftovers behind.
        CleanStaleTemps(LS.file.hostPath());
      }
    }
  }
  CloseState(LS);
  return code;
}

}  // namespace

// ---- State ---------------------------------------------------------------------

LockSeqState LCKSAVESTATE() {
  LockSeqState saved = std::move(LS);
  saved.netAccess = NETACCESS;
  LS = LockSeqState{};
  NETACCESS = 0;
  return saved;
}

void LCKRESTORESTATE(LockSeqState &&saved) {
  CloseState(LS);
  NETACCESS = saved.netAccess;
  LS = std::move(saved);
  LS.netAccess = 0;
}

std::string LCKNETDIRFORM(const char *netDir) {
  std::string d = netDir != nullptr ? netDir : "";
  if (d.size() < LCK_NETDIRSIZE) return d;
  std::string upper = d;
  for (char &c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(Fnv1a(upper)));
  return d.substr(0, 48) + "#" + hex;
}

// ---- Sequences -------------------------------------------------------------------

int16_t BEGLOCKSEQ(const char *) {
  ++LS.depth;
  return 0;
}

int16_t ENDLOCKSEQ(const char *) {
  if (LS.depth == 0) {
    // The stop after an internal error has ended every sequence; the
    // brackets still open then end theirs on the way out. That is no new
    // error, and reporting it would hide the one that stopped the engine.
    if (ISAM_STATE == 2) return 0;
    INTERNERR(kIntLockSeqUnderflow);
  }
  if (--LS.depth > 0) return 0;
  return WriteBack();
}

int16_t ISLOCKSEQ() { return LS.depth; }

void NOLOCKSEQ() {
  if (LS.depth != 0) INTERNFERR(kIntLockSeqOpen, LS.path.c_str());
}

// ---- Opening ---------------------------------------------------------------------

void LCKFILENAME(char *out, const char *file) {
  char full[kMaxPathLen + 1];
  if (!REALNAME(full, file)) {
    out[0] = '\0';
    return;
  }
  CHGEXT(out, full, "LCK");
}

bool LCKISOPEN() { return LS.file.isOpen(); }
bool LCKISPATH(const char *lckPath) { return strcasecmp(LS.path.c_str(), lckPath) == 0; }
const char *LCKOPENPATH() { return LS.path.c_str(); }
uint8_t *LCKIMAGE() { return LS.file.isOpen() ? LS.image.data() : nullptr; }

int16_t LCKOPENFILE(const char *path, bool mustExist, int readMode) {
  if (LS.file.isOpen()) INTERNFERR(kIntLockFileOpen, path);
  LS.path = path;
  const std::string own = LCKNETDIRFORM(NETDIR);
  NetWait wait;
  int refusals = 0;  // permission refusals (never another program's hold)
  bool literal = true;  // the first try opens the name as it stands, when it can
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    std::string host;
    int rc = 0;
    // A file at the literal path of a name in a directory resolved exactly
    // is the one resolution would give (an exact match wins): opening it
    // straight saves a look, a round trip on a network. When it is not there
    // the name is resolved as always.
    const bool direct = literal && ExactHostPath(path, &host) == 1;
    literal = false;
    if (!direct) rc = NetHostPath(path, true, &host);
    if (rc < 0) {
      if (rc == -ENOENT || rc == -ENOTDIR) return Stop(KLERR_DIR_NOT_FOUND);
      return Stop(NetFailCode(-rc, KLERR_NO_DIR_ACCESS, KLERR_NO_DIR_ACCESS));
    }
    rc = LS.file.open(host, Share::DenyAll);
    if (direct && (rc == -ENOENT || rc == -ENOTDIR)) {
      --attempt;  // not an attempt: the name is resolved now
      continue;
    }
    if (rc == 0) {
      if (readMode == 0) return 0;
      // One read of a whole small file gives its length too (a read that
      // stops short of the buffer met the end of the file); a file that fills
      // the buffer is measured, then read. The buffer stays below a FUSE
      // mount's largest single read. Every call is a round trip on a network.
      constexpr size_t kFirstRead = 65536;
      int64_t len = -1;
      if (readMode == 2) {
        LS.image.resize(kFirstRead);
        const int64_t got = LS.file.readOnce(LS.image.data(), kFirstRead, 0);
        if (got < 0) return Stop(NetFailCode(static_cast<int>(-got), 12, 12));
        if (got < static_cast<int64_t>(kFirstRead)) len = got;
      }
      if (len < 0) len = LS.file.length();
      if (len < 0) return Stop(NetFailCode(static_cast<int>(-len), 12, 12));
      if (len == 0) {
        // No header at all: its creator (a program of another build, which
        // writes the file in place) ended before it wrote one. Held deny-all,
        // the file has no writer now, so it becomes a new lock file, as a
        // missing one would. A header cut short stays refused below.
        std::vector<uint8_t> fresh = FreshImage(own);
        const int64_t n = LS.file.writeAt(fresh.data(), fresh.size(), 0);
        if (n < 0) {
          LS.file.truncate(0);  // left as it was found
          return Stop(NetFailCode(static_cast<int>(-n), 12, 12));
        }
        LS.image = std::move(fresh);
        LS.image[LCK_CHANGED] = 1;  // goes again at release when no entry is added
        LS.cursor = LCK_HDRSIZE;
        LS.started = false;
        return 0;
      }
      const uint64_t size = readMode == 1 ? LCK_HDRSIZE : static_cast<uint64_t>(len);
      if (size > 65535 + LCK_HDRSIZE + 65536) return Stop(KLERR_NO_DIR_ACCESS);
      if (!OSMEMREQ(static_cast<int32_t>(size + kSpare))) return Stop(KLERR_NO_MEMORY);
      int64_t n = static_cast<int64_t>(size);
      if (readMode == 2 && len < static_cast<int64_t>(kFirstRead)) {
        LS.image.resize(size);  // read already
      } else {
        LS.image.assign(size, 0);
        n = LS.file.readAt(LS.image.data(), size, 0);
      }
      if (n < 0) return Stop(NetFailCode(static_cast<int>(-n), 12, 12));
      if (n < static_cast<int64_t>(LCK_HDRSIZE)) return Stop(KLERR_NO_DIR_ACCESS);
      LS.image.resize(static_cast<size_t>(n));
      uint8_t *h = LS.image.data();
      if (h[LCK_VERSION] != 2) {
        CloseState(LS);
        INTERNFERR(kIntLockFileVersion, path);
      }
      if (readMode == 2 && !ImageSound(LS.image)) return Stop(KLERR_NO_DIR_ACCESS);
      if (!Terminated(h + LCK_NETDIR, LCK_NETDIRSIZE)) return Stop(KLERR_NO_DIR_ACCESS);
      const char *stored = reinterpret_cast<const char *>(h + LCK_NETDIR);
      if (strcasecmp(stored, own.c_str()) != 0) {
        std::snprintf(BADNETDIR, sizeof BADNETDIR, "%s", stored);
        return Stop(KLERR_MULTIPLE_NET_FILES);
      }
      if (h[LCK_DELETING]) {
        // Invariant 4: a flagged file still linked here lost its deleter.
        const int linked = LS.file.stillLinked();
        if (linked == 1) {
          int urc = CurrentPlatform()->unlink(host);
          if (urc != 0 && urc != -ENOENT) {
            // It cannot go: take it as the empty file it is.
            h[LCK_DELETING] = 0;
            const uint8_t zero = 0;
            LS.file.writeAt(&zero, 1, LCK_DELETING);
            Put16(h + LCK_COUNT, 0);
            Put16(h + LCK_BYTES, 0);
            LS.image.resize(LCK_HDRSIZE);
            h = LS.image.data();
            h[LCK_CHANGED] = 0;
            LS.cursor = LCK_HDRSIZE;
            LS.started = false;
            return 0;
          }
        }
        LS.file.close();
        LS.image.clear();
        if (linked >= 0) continue;  // retry at once: the file at the path is another one
      } else if (readMode == 2 && h[LCK_SOFTLOCK] != 0) {
        if (h[LCK_SOFTLOCK] == 1) {
          h[LCK_SOFTLOCK] = 2;
          if (LS.file.writeAt(h, LCK_HDRSIZE, 0) != LCK_HDRSIZE) return Stop(KLERR_NO_DIR_ACCESS);
        }
        LS.file.close();
        LS.image.clear();
      } else {
        if (readMode == 2) LS.image.resize(EntriesEnd());
        LS.image[LCK_CHANGED] = 0;
        LS.cursor = LCK_HDRSIZE;
        LS.started = false;
        return 0;
      }
    } else if (rc == -ENOENT) {
      if (DirectoryMissing(path)) return Stop(KLERR_DIR_NOT_FOUND);
      if (mustExist) {
        CloseState(LS);
        INTERNFERR(kIntLockFileMissing, path);
      }
      if (!OSMEMREQ(LCK_HDRSIZE + kSpare)) return Stop(KLERR_NO_MEMORY);
      std::vector<uint8_t> fresh = FreshImage(own);
      rc = CreateComplete(host, fresh.data(), fresh.size(), Share::DenyAll, &LS.file);
      if (rc == 0) {
        LS.image = std::move(fresh);
        LS.image[LCK_CHANGED] = 1;  // a new file with no entry goes again at release
        LS.cursor = LCK_HDRSIZE;
        LS.started = false;
        return 0;
      }
      if (rc == -EEXIST || rc == -EAGAIN) continue;  // another program was first: open its file
      if (rc == -EROFS) return Stop(ReadOnlyMedium());
      if (rc == -EACCES || rc == -EPERM) {
        if (INREGDIR && ++refusals >= kAccessAttempts) return Stop(KLERR_NO_DIR_ACCESS);
      } else if (rc == -EMFILE || rc == -ENFILE) {
        if (closeAllHook != nullptr) closeAllHook();
      } else if (rc == -ENOENT || rc == -ENOTDIR) {
        return Stop(KLERR_DIR_NOT_FOUND);
      } else {
        return Stop(NetFailCode(-rc, KLERR_NO_DIR_ACCESS, KLERR_NO_DIR_ACCESS));
      }
    } else if (rc == -EAGAIN) {
      // Another program holds the file: plain contention, which waits.
    } else if (rc == -EROFS) {
      return Stop(ReadOnlyMedium());
    } else if (rc == -EACCES || rc == -EPERM) {
      if (INREGDIR && ++refusals >= kAccessAttempts) return Stop(KLERR_NO_DIR_ACCESS);
    } else if (rc == -EMFILE || rc == -ENFILE) {
      if (closeAllHook != nullptr) closeAllHook();
    } else if (rc == -ENOTDIR) {
      return Stop(KLERR_DIR_NOT_FOUND);
    } else {
      // Not a wait: a read-only file system, an I/O error, a drive gone.
      return Stop(NetFailCode(-rc, KLERR_NO_DIR_ACCESS, KLERR_NO_DIR_ACCESS));
    }
    if (wait.expired()) break;
    wait.sleep();
  }
  return Stop(KLERR_NO_DIR_ACCESS);
}

// ---- Entries ---------------------------------------------------------------------

void LCKFIRST() {
  LS.cursor = LCK_HDRSIZE;
  LS.started = false;
}

uint8_t *LCKNEXT() {
  if (!LS.file.isOpen()) return nullptr;
  const uint32_t end = EntriesEnd();
  if (LS.started && LS.cursor < end) LS.cursor += Get16(LS.image.data() + LS.cursor);
  LS.started = true;
  return LS.cursor < end ? LS.image.data() + LS.cursor : nullptr;
}

uint8_t *LCKADD(uint16_t size) {
  if (!LS.file.isOpen()) return nullptr;
  uint8_t *h = LS.image.data();
  const uint32_t count = Get16(h + LCK_COUNT);
  const uint32_t bytes = Get16(h + LCK_BYTES);
  if (count + 1 > 0xFFFF || bytes + size > 0xFFFF) return nullptr;
  const uint32_t at = EntriesEnd();
  LS.image.resize(at + size, 0);
  h = LS.image.data();
  uint8_t *e = h + at;
  Put16(e + ENT_SIZE, size);
  Put16(e + ENT_SESSION, SESSION);
  std::memcpy(e + ENT_USER, CURRUSERNAME, std::strlen(CURRUSERNAME));  // at most 15
  Put16(h + LCK_COUNT, static_cast<uint16_t>(count + 1));
  Put16(h + LCK_BYTES, static_cast<uint16_t>(bytes + size));
  h[LCK_CHANGED] = 1;
  LS.cursor = at;
  LS.started = true;
  return e;
}

void LCKDELETE() {
  if (!LS.file.isOpen()) return;
  const uint32_t end = EntriesEnd();
  if (LS.cursor >= end) return;
  uint8_t *h = LS.image.data();
  const uint16_t size = Get16(h + LS.cursor);
  LS.image.erase(LS.image.begin() + LS.cursor, LS.image.begin() + LS.cursor + size);
  h = LS.image.data();
  Put16(h + LCK_COUNT, static_cast<uint16_t>(Get16(h + LCK_COUNT) - 1));
  Put16(h + LCK_BYTES, static_cast<uint16_t>(Get16(h + LCK_BYTES) - size));
  h[LCK_CHANGED] = 1;
  LS.started = false;  // the next LCKNEXT returns the entry that followed
}

int16_t LCKRELEASE() {
  if (!LS.file.isOpen() || LS.depth != 0) return 0;
  if (LS.image.size() >= LCK_HDRSIZE && LS.image[LCK_SOFTLOCK] != 0) return 0;
  return WriteBack();
}

void NETACCESSEND() {
  if (!NETACCESS) return;
  NETACCESS = 0;
  NFEND();
}

int16_t OWNERGONE(uint8_t *entry) {
  const uint16_t s = Get16(entry + ENT_SESSION);
  if (s == SESSION || !NETLOGGEDIN()) return 0;
  // Always asked of the control file: a session that logged in after the
  // counter restarted looks dead to the snapshot while it is alive.
  if (!NETACCESS) {
    NFBEGIN();
    NETACCESS = 1;
  }
  if (!SESSIONDEAD(s)) return 0;
  const uint32_t at = static_cast<uint32_t>(entry - LS.image.data());
  LS.cursor = at;
  while (LS.cursor < EntriesEnd()) {
    if (Get16(LS.image.data() + LS.cursor + ENT_SESSION) == s) {
      LCKDELETE();
    } else {
      LS.cursor += Get16(LS.image.data() + LS.cursor);
    }
  }
  LS.cursor = at;
  LS.started = false;
  return 1;
}

void LCKABANDON() {
  CloseState(LS);
  LS.depth = 0;
  if (NETACCESS) {
    NETACCESS = 0;
    NFABANDON();
  }
  INREGDIR = 0;
}

void LCKFORKCHILD() {
  if (LS.file.isOpen()) CurrentPlatform()->close(LS.file.release());
  LS = LockSeqState{};
  NETACCESS = 0;
  INREGDIR = 0;
}

}  // namespace kl
