// journal.cc - the rollback journal beside each table (NAME.JNL).
//
// Layout (little-endian, appended to and never rewritten while it lives):
//   header   "KLJRNL01", u16 version 1, u16 n (name length), u32 writer's
//            process id, u64 writer's token (random, one per journal), the
//            table's file name (n bytes, last path component, "NAME.DB"),
//            u32 CRC-32 of the bytes before it.
//   entries  u32 magic "JENT", u8 kind, u8 file number, u16 0, u32 a, u32 n,
//            n bytes of payload, u32 CRC-32 of the token's 8 bytes and the
//            entry's bytes before it. Kind 1 declares file number k (the
//            files are numbered 0, 1, ... in the order of their
//            declarations): a = its length before the change (-1: it did not
//            exist), payload = its name (last path component). Kind 2 holds
//            the bytes that stood at offset a of file k before the change.
// Each byte range of a file is journalled once per unit change, the first
// time something is about to be written over it; ranges at or past the
// file's old length are never journalled (the truncation to the old length
// undoes them).
//
// Order of writing (full durability): entries appended, journal synced (its
// directory too, once, after its creation), only then the write in place.
// The commit: every file written is synced, the journal deleted, the
// directory synced. The fast level leaves the syncs out: a killed program
// loses nothing the page cache holds, a power loss may.
//
// The writer holds an exclusive open-file-description lock on byte 0 of its
// journal for as long as it has it open, so another program (or another open
// of this one) is refused that lock while the writer lives; the system
// releases it when the writer dies. A recoverer takes the same lock before
// it plays a journal back, so two recoverers never play one journal at once.
// A program never plays back a journal it holds open itself.
//
// Recovery: a header that is cut or fails its checksum is the trace of a
// journal that never became durable, so nothing was written in place under
// it: the journal is deleted. Otherwise the entries are read up to the first
// that is cut, fails its checksum or does not fit the files declared (an
// entry is durable before the write it protects, so a bad tail protects no
// write), their bytes are written back, each file is cut to its old length
// (a file that did not exist is deleted), the table's change sequence number
// is moved past every value it took, the files are synced and the journal
// deleted last: a recovery that is interrupted is played again whole.
// A journal that names another table is left alone (not ours to play).
#include "engine/storage/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/byte_order.h"
#include "engine/core/error_codes.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/core/platform.h"
#include "engine/storage/compare.h"
#include "engine/storage/names.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"

#include <unistd.h>

namespace kl {

int16_t DURABILITY = kDurabilityFull;

namespace {

constexpr char kMagic[8] = {'K', 'L', 'J', 'R', 'N', 'L', '0', '1'};
constexpr uint32_t kEntryMagic = 0x544E454Au;  // "JENT"
constexpr uint16_t kVersion = 1;
constexpr uint8_t kKindFile = 1;
constexpr uint8_t kKindData = 2;
constexpr size_t kEntryHead = 16;
constexpr int kMaxFiles = 255;

Platform *P() { return CurrentPlatform(); }

uint32_t Crc32(uint32_t crc, const uint8_t *p, size_t n) {
  static uint32_t table[256];
  static bool made = false;
  if (!made) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    made = true;
  }
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void Put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t Get64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint32_t EntryCrc(uint64_t token, const uint8_t *entry, size_t n) {
  uint8_t t[8];
  Put64(t, token);
  return Crc32(Crc32(0, t, 8), entry, n);
}

// The engine code of a failed host call (a negative errno).
int16_t CodeOf(int64_t neg) {
  const int e = static_cast<int>(-neg);
  if (e == ENOSPC || e == EDQUOT || e == EFBIG) return KLERR_DISK_FULL;
  if (e == EMFILE || e == ENFILE) return KLERR_NO_FILE_HANDLES;
  if (e == EIO || e == EROFS || e == ENXIO) {
    // Device failures go through the device-error handler, as every other
    // failed file call of the engine does.
    const int16_t s = FailStatus(e);
    return s > 0 ? s : int16_t{KLERR_HARDWARE};
  }
  return HW_ERROR_CODE != 0 ? HW_ERROR_CODE : int16_t{KLERR_HARDWARE};
}

// The last path component of a DOS or host name.
std::string LastPart(const std::string &name) {
  const size_t cut = name.find_last_of("\\/:");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

std::string DirPart(const std::string &name) {
  const size_t cut = name.find_last_of("\\/:");
  return cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
}

std::string JournalDosName(const std::string &fileName) {
  char out[kMaxPathLen + 1];
  CHGEXT(out, fileName.c_str(), "JNL");
  return out;
}

std::string TableFileName(const std::string &fileName) {
  char out[kMaxPathLen + 1];
  CHGEXT(out, fileName.c_str(), "DB");
  return LastPart(out);
}

std::string HostDir(const std::string &hostPath) {
  const size_t cut = hostPath.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? std::string("/") : hostPath.substr(0, cut);
}

// The host path of the journal of the unit of file name (a DOS name): in the
// directory of the table's file, the table's name in upper case with JNL.
// Every program makes the journal under that one name (as a new file gets
// an upper-case name), so it is looked for under it alone, without reading
// the directory at each open. 0 or -errno.
int JournalHostPath(const std::string &name, std::string *host) {
  char db[kMaxPathLen + 1];
  CHGEXT(db, name.c_str(), "DB");
  if (db[0] == '\0') return -ENAMETOOLONG;
  std::string table;
  const int rc = ResolveDosPath(db, false, &table);
  if (rc < 0) return rc;
  std::string base = LastPart(db);
  const size_t dot = base.find('.');
  if (dot != std::string::npos) base.resize(dot);
  for (char &c : base)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  *host = HostDir(table) + "/" + base + ".JNL";
  return 0;
}

int64_t ReadAll(int fd, uint8_t *buf, size_t n, int64_t offset) {
  size_t done = 0;
  while (done < n) {
    const int64_t got = P()->readAt(fd, buf + done, n - done, offset + static_cast<int64_t>(done));
    if (got < 0) return got;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

int64_t WriteAll(int fd, const uint8_t *buf, size_t n, int64_t offset) {
  size_t done = 0;
  while (done < n) {
    const int64_t put = P()->writeAt(fd, buf + done, n - done, offset + static_cast<int64_t>(done));
    if (put < 0) return put;
    if (put == 0) return -ENOSPC;
    done += static_cast<size_t>(put);
  }
  return static_cast<int64_t>(done);
}

// ---- The writer's side -----------------------------------------------------------------

struct JFile {
  std::string dosName;   // full DOS name the engine knows it by
  int fd = -1;           // host descriptor: originals are read and the commit syncs through it
  int64_t oldLength = 0; // -1: the file did not exist
  std::vector<std::pair<int64_t, int64_t>> saved;  // journalled ranges [begin, end), sorted
  bool written = false;  // written in place since the journal began
  bool synced = false;   // made durable since its last write
};

struct Journal {
  std::string dosName;   // NAME.JNL as a DOS name
  std::string hostPath;
  int fd = -1;
  uint64_t token = 0;
  int64_t end = 0;       // where the next entry goes
  std::vector<uint8_t> unwritten;  // the entries before end not written yet
  bool pending = false;  // entries appended since the last sync
  bool dirSynced = false;
  int16_t broken = 0;    // a failed append: nothing more goes in
  std::vector<JFile> files;
};

std::vector<std::unique_ptr<Journal>> journals;

// Host descriptors of the unit files, kept from one journal to the next so
// that a save does not resolve and open every file again. A descriptor is
// used again only while the name still leads to the file it was opened on
// (another program may have deleted and made an index file again).
struct OpenFile {
  std::string dosName;
  std::string host;
  int fd;
  uint64_t device, inode;
};
std::vector<OpenFile> openFiles;
// Journal host paths by journal DOS name.
std::vector<std::pair<std::string, std::string>> journalPaths;
// Units (by journal name) that may not commit in this session: a write of
// one of their files failed, or a file was let go with changes unsaved.
std::vector<std::string> tainted;

bool SameName(const std::string &a, const std::string &b) {
  return CAPEQUAL(a.c_str(), b.c_str()) != 0;
}

Journal *Find(const std::string &journalDos) {
  for (auto &j : journals)
    if (SameName(j->dosName, journalDos)) return j.get();
  return nullptr;
}

// The host descriptor of the file (DOS name), opened when none is kept; -errno.
int FileFd(const std::string &dosName) {
  HostFileInfo now;
  for (auto it = openFiles.begin(); it != openFiles.end(); ++it) {
    if (!SameName(it->dosName, dosName)) continue;
    if (P()->stat(it->host, &now) == 0 && now.device == it->device && now.inode == it->inode)
      return it->fd;
    P()->close(it->fd);
    openFiles.erase(it);
    break;
  }
  std::string host;
  int rc = ResolveDosPath(dosName.c_str(), false, &host);
  if (rc == 0) rc = P()->open(host, kOpenReadWrite);
  if (rc < 0) return rc;
  OpenFile f{dosName, host, rc, 0, 0};
  if (P()->fstat(rc, &now) == 0) {
    f.device = now.device;
    f.inode = now.inode;
    openFiles.push_back(f);
  }
  return rc;
}

bool Kept(int fd) {
  for (const OpenFile &f : openFiles)
    if (f.fd == fd) return true;
  return false;
}

// Closes the kept descriptors of the unit of journal dos (all: empty dos).
void ForgetFiles(const std::string &dos) {
  for (auto it = openFiles.begin(); it != openFiles.end();) {
    if (dos.empty() || SameName(JournalDosName(it->dosName), dos)) {
      P()->close(it->fd);
      it = openFiles.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(journalPaths, [&](const auto &p) { return dos.empty() || SameName(p.first, dos); });
}

void CloseJournal(Journal *j, bool remove) {
  for (JFile &f : j->files)
    if (f.fd >= 0 && !Kept(f.fd)) P()->close(f.fd);
  if (remove) P()->unlink(j->hostPath);
  if (j->fd >= 0) P()->close(j->fd);
  for (auto it = journals.begin(); it != journals.end(); ++it)
    if (it->get() == j) {
      journals.erase(it);
      break;
    }
}

// Entries are gathered in memory and written together when the journal is
// next made durable, which always comes before the write in place they
// protect.
int16_t Append(Journal *j, uint8_t kind, uint8_t file, uint32_t a, const uint8_t *payload,
               uint32_t n) {
  if (j->broken != 0) return j->broken;
  std::vector<uint8_t> &e = j->unwritten;
  const size_t at = e.size();
  e.resize(at + kEntryHead + n + 4);
  uint8_t *p = e.data() + at;
  std::memset(p, 0, kEntryHead);
  Put32(p, kEntryMagic);
  p[4] = kind;
  p[5] = file;
  Put32(p + 8, a);
  Put32(p + 12, n);
  if (n > 0) std::memcpy(p + kEntryHead, payload, n);
  Put32(p + kEntryHead + n, EntryCrc(j->token, p, kEntryHead + n));
  j->end += static_cast<int64_t>(kEntryHead + n + 4);
  j->pending = true;
  return 0;
}

int16_t SyncJournal(Journal *j) {
  if (j->broken != 0) return j->broken;
  if (!j->pending) return 0;
  if (!j->unwritten.empty()) {
    const int64_t from = j->end - static_cast<int64_t>(j->unwritten.size());
    const int64_t put = WriteAll(j->fd, j->unwritten.data(), j->unwritten.size(), from);
    if (put < 0) {
      j->broken = CodeOf(put);
      return j->broken;
    }
    j->unwritten.clear();
  }
  if (DURABILITY < kDurabilityFull) {
    j->pending = false;
    return 0;
  }
  int rc = P()->sync(j->fd);
  if (rc == 0 && !j->dirSynced) {
    rc = P()->syncDir(HostDir(j->hostPath));
    if (rc == 0) j->dirSynced = true;
  }
  if (rc < 0) {
    j->broken = CodeOf(rc);
    return j->broken;
  }
  j->pending = false;
  return 0;
}

// Takes the writer's lock on an open journal, without waiting for a writer
// that lives. A writer that was killed lets its locks go only as its exit
// closes its descriptors one by one: the table's lock file (or its hold) may
// be free a moment before the journal's lock is. So a refusal is asked again
// `tries` times, `ms` milliseconds apart, before the writer counts as alive.
// Recovery waits longest (about half a second, as a network file system may
// take that long to let a dead client's lock go): a dying writer's journal
// taken for a live one is not played back, and the change that follows would
// empty it. 0, or the host's refusal or error.
int LockJournal(int fd, int tries, unsigned ms) {
  int rc = P()->lock(fd, 0, 1, true);
  for (int i = 0; (rc == -EAGAIN || rc == -EACCES) && i < tries; ++i) {
    P()->delay(ms);
    rc = P()->lock(fd, 0, 1, true);
  }
  return rc;
}

// The journal of rd's unit, begun when there is none.
int16_t Open(const RD *rd, Journal **out) {
  *out = nullptr;
  const std::string dos = JournalDosName(rd->fileName);
  if (dos.empty()) return KLERR_INVALID_TABLE_NAME;
  if (Journal *j = Find(dos)) {
    *out = j;
    return j->broken;
  }
  auto j = std::make_unique<Journal>();
  j->dosName = dos;
  int rc = 0;
  for (const auto &[d, h] : journalPaths)
    if (SameName(d, dos)) j->hostPath = h;
  if (j->hostPath.empty()) {
    rc = JournalHostPath(rd->fileName, &j->hostPath);
    if (rc < 0) return CodeOf(rc);
    journalPaths.emplace_back(dos, j->hostPath);
  }
  rc = P()->open(j->hostPath, kOpenCreate);
  if (rc < 0) return CodeOf(rc);
  j->fd = rc;
  // Another live writer's journal of this unit: its change is not finished.
  rc = LockJournal(j->fd, 10, 5);
  if (rc != 0) {
    P()->close(j->fd);
    return rc == -EAGAIN || rc == -EACCES ? int16_t{KLERR_FILE_LOCKED} : CodeOf(rc);
  }
  // A file left there (another table's journal) is emptied. A new one is not
  // cut to 0: on some file systems that makes its close write it out.
  const int64_t had = P()->length(j->fd);
  rc = had > 0 ? P()->truncate(j->fd, 0) : had < 0 ? static_cast<int>(had) : 0;
  P()->fillUnpredictable(&j->token, sizeof j->token);
  const std::string table = TableFileName(rd->fileName);
  std::vector<uint8_t> h(24 + table.size() + 4);
  std::memcpy(h.data(), kMagic, 8);
  Put16(h.data() + 8, kVersion);
  Put16(h.data() + 10, static_cast<uint16_t>(table.size()));
  Put32(h.data() + 12, static_cast<uint32_t>(::getpid()));
  Put64(h.data() + 16, j->token);
  std::memcpy(h.data() + 24, table.data(), table.size());
  Put32(h.data() + 24 + table.size(), Crc32(0, h.data(), 24 + table.size()));
  if (rc < 0) {
    P()->close(j->fd);
    P()->unlink(j->hostPath);
    return CodeOf(rc);
  }
  j->unwritten = std::move(h);
  j->end = static_cast<int64_t>(j->unwritten.size());
  j->pending = true;
  journals.push_back(std::move(j));
  *out = journals.back().get();
  return 0;
}

// The journal's record of rd's file, declared (with its present length) when
// it has none. *f stays null for a file that is not journalled.
int16_t Declare(Journal *j, const RD *rd, JFile **f) {
  *f = nullptr;
  for (JFile &g : j->files)
    if (SameName(g.dosName, rd->fileName)) {
      *f = &g;
      return j->broken;
    }
  if (j->files.size() >= kMaxFiles) return KLERR_HARDWARE;
  JFile g;
  g.dosName = rd->fileName;
  const int rc = FileFd(rd->fileName);
  if (rc >= 0) {
    g.fd = rc;
    const int64_t len = P()->length(g.fd);
    if (len < 0) return CodeOf(len);
    g.oldLength = len;
  } else if (rc == -ENOENT) {
    g.oldLength = -1;
  } else {
    return CodeOf(rc);
  }
  const std::string name = LastPart(rd->fileName);
  const int16_t code =
      Append(j, kKindFile, static_cast<uint8_t>(j->files.size()), static_cast<uint32_t>(g.oldLength),
             reinterpret_cast<const uint8_t *>(name.data()), static_cast<uint32_t>(name.size()));
  if (code != 0) return code;
  j->files.push_back(std::move(g));
  *f = &j->files.back();
  return 0;
}

// Journals what stands in [begin, end) of f's file before the change, for the
// parts not journalled yet.
int16_t Capture(Journal *j, JFile *f, int64_t begin, int64_t end) {
  if (end > f->oldLength) end = f->oldLength;
  if (begin >= end) return 0;
  const uint8_t number = static_cast<uint8_t>(f - j->files.data());
  std::vector<std::pair<int64_t, int64_t>> missing;
  int64_t at = begin;
  for (const auto &[b, e] : f->saved) {
    if (e <= at) continue;
    if (b >= end) break;
    if (b > at) missing.emplace_back(at, b);
    at = e > at ? e : at;
    if (at >= end) break;
  }
  if (at < end) missing.emplace_back(at, end);
  std::vector<uint8_t> buf;
  for (const auto &[b, e] : missing) {
    buf.resize(static_cast<size_t>(e - b));
    const int64_t got = ReadAll(f->fd, buf.data(), buf.size(), b);
    if (got < 0) return CodeOf(got);
    if (static_cast<size_t>(got) < buf.size()) return KLERR_HARDWARE;  // shorter than it was
    const int16_t code = Append(j, kKindData, number, static_cast<uint32_t>(b), buf.data(),
                                static_cast<uint32_t>(buf.size()));
    if (code != 0) return code;
    f->saved.emplace_back(b, e);
  }
  if (!missing.empty()) {
    std::sort(f->saved.begin(), f->saved.end());
    std::vector<std::pair<int64_t, int64_t>> merged;
    for (const auto &r : f->saved) {
      if (!merged.empty() && r.first <= merged.back().second) {
        if (r.second > merged.back().second) merged.back().second = r.second;
      } else {
        merged.push_back(r);
      }
    }
    f->saved.swap(merged);
  }
  return 0;
}

bool Journalled(const RD *rd) { return DURABILITY > kDurabilityOff && !rd->createNew; }

// Every file of tableRd's unit: the table, its primary index, its
// secondary-index tables and their primary indexes.
std::vector<RD *> UnitFiles(RD *tableRd) {
  std::vector<RD *> out{tableRd};
  if (tableRd->indexRD) out.push_back(tableRd->indexRD);
  for (RD *r = ISAMRDCHAIN; r; r = r->nextRD)
    if (r != tableRd && ISSXOF(r, tableRd)) {
      out.push_back(r);
      if (r->indexRD) out.push_back(r->indexRD);
    }
  return out;
}

// Every descriptor in memory whose file belongs to the unit of journal dos.
std::vector<RD *> UnitOf(const std::string &dos) {
  std::vector<RD *> out;
  for (RD *r = ISAMRDCHAIN; r; r = r->nextRD) {
    if (!SameName(JournalDosName(r->fileName), dos)) continue;
    out.push_back(r);
    if (r->indexRD) out.push_back(r->indexRD);
  }
  return out;
}

// Journals the header and every dirty block in the buffer of each file of
// the unit that holds unsaved changes.
int16_t CaptureDirty(Journal *j, const std::vector<RD *> &unit) {
  for (RD *r : unit) {
    if (!(r->blocksDirty || r->hdrDirty) || r->writeError != 0 || r->fileHandle == -1 ||
        r->createNew)
      continue;
    JFile *f = nullptr;
    int16_t code = Declare(j, r, &f);
    if (code == 0) code = Capture(j, f, 0, r->hdrSize);
    if (r->blocksDirty && NUMSLOTS > 0) {
      for (uint16_t s = 0; code == 0 && s < NUMSLOTS; s = static_cast<uint16_t>(s + BSIZE[s])) {
        if (BRD[s] != r || !(BSTAT[s] & kSlotDirty)) continue;
        const int64_t pos = static_cast<int64_t>(BNUM[s] - 1u) * BLOCKSIZE(r) + r->hdrSize;
        code = Capture(j, f, pos, pos + BLOCKSIZE(r));
      }
    }
    if (code != 0) return code;
  }
  return 0;
}

// The end of a capture before a write to f: code is what the capture gave.
// The journal is synced, so the old bytes are safe before the file changes;
// a failure taints the unit, success marks f written since the last sync.
int16_t SyncBeforeWrite(RD *rd, Journal *j, JFile *f, int16_t code) {
  if (code == 0) code = SyncJournal(j);
  if (code != 0) {
    JournalTaint(rd, code);
    return code;
  }
  f->written = true;
  f->synced = false;
  return 0;
}

}  // namespace

void JournalStart() {
  // Nothing of an earlier session's units stays (its stop let them go).
  JournalAbandonAll();
  const char *v = std::getenv("KALINOR_DURABILITY");
  if (v == nullptr || v[0] == '\0') return;
  if (CAPEQUAL(v, "full") || std::strcmp(v, "2") == 0) DURABILITY = kDurabilityFull;
  if (CAPEQUAL(v, "fast") || std::strcmp(v, "1") == 0) DURABILITY = kDurabilityFast;
  if (CAPEQUAL(v, "off") || std::strcmp(v, "0") == 0) DURABILITY = kDurabilityOff;
}

void ResetJournalState() {
  JournalAbandonAll();
  DURABILITY = kDurabilityFull;
}

int16_t JournalBeforeWrite(RD *rd, uint32_t offset, uint32_t length) {
  if (!Journalled(rd)) return 0;
  Journal *j = Find(JournalDosName(rd->fileName));
  JFile *f = nullptr;
  if (j != nullptr) {
    for (JFile &g : j->files)
      if (SameName(g.dosName, rd->fileName)) f = &g;
    // Growth past what the journal knows needs no new entry.
    if (f != nullptr && !j->pending && j->broken == 0 &&
        static_cast<int64_t>(offset) >= f->oldLength) {
      f->written = true;
      f->synced = false;
      return 0;
    }
  }
  int16_t code = j ? j->broken : Open(rd, &j);
  if (code == 0 && f == nullptr) code = Declare(j, rd, &f);
  if (code == 0) code = Capture(j, f, offset, static_cast<int64_t>(offset) + length);
  // A sync is due: every block and header of the unit that is dirty now goes
  // to the journal with it, so their own write-backs and the save need none.
  if (code == 0 && j->pending) {
    // (Declaring other files may move the records: f is found again.)
    const size_t at = static_cast<size_t>(f - j->files.data());
    code = CaptureDirty(j, UnitOf(j->dosName));
    f = &j->files[at];
  }
  return SyncBeforeWrite(rd, j, f, code);
}

int16_t JournalBeforeCreate(RD *rd) {
  if (!Journalled(rd)) return 0;
  Journal *j = nullptr;
  int16_t code = Open(rd, &j);
  JFile *f = nullptr;
  if (code == 0) code = Declare(j, rd, &f);
  // A file of that name is replaced: all of it is journalled.
  if (code == 0 && f->oldLength > 0) code = Capture(j, f, 0, f->oldLength);
  return SyncBeforeWrite(rd, j, f, code);
}

int16_t JournalBeforeSave(RD *tableRd) {
  if (!Journalled(tableRd)) return 0;
  const std::vector<RD *> unit = UnitFiles(tableRd);
  bool any = false;
  for (RD *r : unit)
    if ((r->blocksDirty || r->hdrDirty) && r->writeError == 0 && r->fileHandle != -1) any = true;
  if (!any) return 0;
  Journal *j = nullptr;
  int16_t code = Open(tableRd, &j);
  if (code == 0) code = CaptureDirty(j, unit);
  if (code == 0) code = SyncJournal(j);
  if (code != 0) {
    JournalTaint(tableRd, code);
    // Nothing of the unit may be written now: its journal cannot protect it.
    for (RD *r : unit)
      if (r->writeError == 0) r->writeError = static_cast<uint8_t>(code);
    INT_ERROR_CODE = code;
  }
  return code;
}

int16_t JournalCommit(RD *rd) {
  const std::string dos = JournalDosName(rd->fileName);
  Journal *j = Find(dos);
  if (j == nullptr) return 0;
  for (RD *r : UnitOf(dos))
    if (r->blocksDirty || r->hdrDirty || r->writeError != 0) return 0;
  if (j->broken != 0) return 0;
  for (const std::string &t : tainted)
    if (SameName(t, dos)) return 0;
  int16_t code = 0;
  if (DURABILITY >= kDurabilityFull) {
    for (JFile &f : j->files) {
      if (!f.written || f.synced) continue;
      if (f.fd < 0) {
        const int rc = FileFd(f.dosName);
        if (rc == -ENOENT) continue;  // deleted since (an index let go)
        if (rc < 0) {
          code = CodeOf(rc);
          break;
        }
        f.fd = rc;
      }
      const int rc = P()->sync(f.fd);
      if (rc < 0) {
        code = CodeOf(rc);
        break;
      }
      f.synced = true;
    }
  }
  if (code == 0) {
    const int rc = P()->unlink(j->hostPath);
    if (rc < 0 && rc != -ENOENT) code = CodeOf(rc);
  }
  if (code == 0 && DURABILITY >= kDurabilityFull) {
    const int rc = P()->syncDir(HostDir(j->hostPath));
    if (rc < 0) code = CodeOf(rc);
  }
  if (code != 0) {
    // Not committed: the journal stays, so the next opener rolls the unit
    // back to its state before this save, which then counts as failed.
    j->broken = code;
    INT_ERROR_CODE = code;
    return code;
  }
  CloseJournal(j, false);
  return 0;
}

void JournalTaint(const RD *rd, int16_t code) { JournalTaintFile(rd->fileName, code); }

void JournalTaintFile(const std::string &fileName, int16_t code) {
  const std::string dos = JournalDosName(fileName);
  bool known = false;
  for (const std::string &t : tainted) known = known || SameName(t, dos);
  if (!known) tainted.push_back(dos);
  if (Journal *j = Find(dos))
    if (j->broken == 0) j->broken = code != 0 ? code : int16_t{KLERR_HARDWARE};
}

namespace {

void Untaint(const std::string &dos) {
  std::erase_if(tainted, [&](const std::string &t) { return SameName(t, dos); });
}

}  // namespace

// The table itself is let go: whatever its unit's journal holds is for the
// next opener, and a later open starts the unit afresh.
void JournalAbandon(const RD *rd) {
  const std::string dos = JournalDosName(rd->fileName);
  if (Journal *j = Find(dos)) CloseJournal(j, false);
  ForgetFiles(dos);
  Untaint(dos);
}

void JournalAbandonAll() {
  while (!journals.empty()) CloseJournal(journals.back().get(), false);
  ForgetFiles(std::string());
  tainted.clear();
}

void JournalDiscard(const RD *rd) {
  const std::string dos = JournalDosName(rd->fileName);
  if (Journal *j = Find(dos)) CloseJournal(j, true);
  ForgetFiles(dos);
  Untaint(dos);
}


// ---- Reading a journal -------------------------------------------------------------------

namespace {

struct Parsed {
  bool headerOk = false;
  std::string table;
  uint64_t token = 0;
  struct File {
    std::string name;
    int64_t oldLength;
  };
  std::vector<File> files;
  struct Data {
    uint8_t file;
    uint32_t offset;
    size_t at;  // payload position in the journal image
    uint32_t n;
  };
  std::vector<Data> data;
  bool cut = false;  // stopped at a bad or cut entry
};

bool NameOk(const std::string &s) {
  if (s.empty() || s.size() > 12) return false;
  for (char c : s)
    if (c == '\\' || c == '/' || c == ':' || c == '\0') return false;
  return true;
}

Parsed Parse(const std::vector<uint8_t> &img) {
  Parsed p;
  if (img.size() < 28 || std::memcmp(img.data(), kMagic, 8) != 0) return p;
  if (Get16(img.data() + 8) != kVersion) return p;
  const size_t n = Get16(img.data() + 10);
  if (img.size() < 28 + n) return p;
  if (GetU32(img.data() + 24 + n) != Crc32(0, img.data(), 24 + n)) return p;
  p.table.assign(reinterpret_cast<const char *>(img.data() + 24), n);
  if (!NameOk(p.table)) return p;
  p.token = Get64(img.data() + 16);
  p.headerOk = true;
  size_t at = 28 + n;
  while (at < img.size()) {
    if (img.size() - at < kEntryHead + 4) {
      p.cut = true;
      break;
    }
    const uint8_t *e = img.data() + at;
    const uint32_t len = GetU32(e + 12);
    if (GetU32(e) != kEntryMagic || len > img.size() - at - kEntryHead - 4) {
      p.cut = true;
      break;
    }
    if (GetU32(e + kEntryHead + len) != EntryCrc(p.token, e, kEntryHead + len)) {
      p.cut = true;
      break;
    }
    const uint8_t kind = e[4], file = e[5];
    const uint32_t a = GetU32(e + 8);
    if (kind == kKindFile) {
      std::string name(reinterpret_cast<const char *>(e + kEntryHead), len);
      const int64_t old = static_cast<int32_t>(a);
      if (file != p.files.size() || !NameOk(name) || old < -1) {
        p.cut = true;
        break;
      }
      p.files.push_back({name, old});
    } else if (kind == kKindData) {
      if (file >= p.files.size() || p.files[file].oldLength < 0 ||
          static_cast<int64_t>(a) + len > p.files[file].oldLength) {
        p.cut = true;
        break;
      }
      p.data.push_back({file, a, at + kEntryHead, len});
    } else {
      p.cut = true;
      break;
    }
    at += kEntryHead + len + 4;
  }
  return p;
}

int16_t ReadJournal(int fd, std::vector<uint8_t> *img) {
  const int64_t len = P()->length(fd);
  if (len < 0) return CodeOf(len);
  if (len > (int64_t{1} << 31)) return KLERR_HARDWARE;
  img->resize(static_cast<size_t>(len));
  const int64_t got = ReadAll(fd, img->data(), img->size(), 0);
  if (got < 0) return CodeOf(got);
  img->resize(static_cast<size_t>(got));
  return 0;
}

// Opens the journal beside the table and takes the writer's lock: 1 with *fd
// open and locked, 0 when there is none or its writer lives (*live), or a
// negative code.
int OpenDead(const std::string &jdos, std::string *host, int *fd, bool *live) {
  *fd = -1;
  *live = false;
  if (Find(jdos) != nullptr) {
    *live = true;
    return 0;
  }
  int rc = JournalHostPath(jdos, host);
  if (rc == -ENOENT || rc == -ENOTDIR) return 0;
  if (rc < 0) return -CodeOf(rc);
  rc = P()->open(*host, kOpenReadWrite);
  if (rc == -ENOENT) return 0;
  // A journal that may only be read (no write permission, a read-only
  // medium) cannot be played back here: it is left for the check to report,
  // and the table is opened as it stands.
  if (rc == -EACCES || rc == -EPERM || rc == -EROFS) return 0;
  if (rc < 0) return -CodeOf(rc);
  *fd = rc;
  rc = LockJournal(*fd, 25, 20);
  if (rc != 0) {
    P()->close(*fd);
    *fd = -1;
    if (rc != -EAGAIN && rc != -EACCES) return -CodeOf(rc);
    *live = true;
    return 0;
  }
  return 1;
}

uint32_t MovedOn(uint32_t before, uint32_t restored) {
  // Others may have seen every value from the restored one to the one on
  // disk before the playback (a change bumps it, its save again): go past
  // them all, and past the restored value + 2 in any case.
  uint32_t d = before - restored;
  if (d > 0x10000u) d = 0;
  if (d < 2) d = 2;
  return restored + d + 1u;
}

}  // namespace

int16_t JournalRecover(const char *tableName) {
  const std::string jdos = JournalDosName(tableName);
  if (jdos.empty()) return 0;
  std::string host;
  int fd = -1;
  bool live = false;
  int rc = OpenDead(jdos, &host, &fd, &live);
  if (rc <= 0) return static_cast<int16_t>(-rc);
  std::vector<uint8_t> img;
  int16_t code = ReadJournal(fd, &img);
  Parsed p;
  if (code == 0) p = Parse(img);
  if (code == 0 && p.headerOk && !SameName(p.table, LastPart(TableFileName(tableName)))) {
    P()->close(fd);  // another table's journal: not ours to play back
    return 0;
  }
  const bool full = DURABILITY >= kDurabilityFull;
  const std::string dosDir = DirPart(tableName);
  std::vector<int> fds(p.files.size(), -1);
  std::vector<bool> exists(p.files.size(), false);
  int tableFd = -1;
  uint8_t seqBefore[4] = {};
  bool haveSeq = false;
  if (code == 0 && p.headerOk) {
    for (size_t i = 0; code == 0 && i < p.files.size(); ++i) {
      std::string h;
      int r = ResolveDosPath((dosDir + p.files[i].name).c_str(), false, &h);
      if (r == 0) r = P()->open(h, kOpenReadWrite);
      if (r >= 0) {
        fds[i] = r;
        exists[i] = true;
      } else if (r != -ENOENT && r != -ENOTDIR) {
        code = CodeOf(r);
      }
    }
    // The files of a unit never shrink in a change, except one made again
    // (then all of its old bytes are in the journal): a journal that would
    // lengthen a file past its bytes and past its present length was never
    // written by a change, and is not played.
    std::vector<int64_t> covered(p.files.size(), 0);
    for (const Parsed::Data &d : p.data)
      covered[d.file] = std::max<int64_t>(covered[d.file], int64_t{d.offset} + d.n);
    for (size_t i = 0; code == 0 && p.headerOk && i < p.files.size(); ++i) {
      if (fds[i] < 0 || p.files[i].oldLength < 0) continue;
      const int64_t now = P()->length(fds[i]);
      if (now < 0) code = CodeOf(now);
      else if (p.files[i].oldLength > now && p.files[i].oldLength > covered[i]) p.headerOk = false;
    }
    if (!p.headerOk) p.data.clear(), p.files.clear();
    // The table's change number before the playback.
    std::string th;
    int r = ResolveDosPath(tableName, false, &th);
    if (code == 0 && r == 0) r = P()->open(th, kOpenReadWrite);
    if (code == 0 && r >= 0) {
      tableFd = r;
      haveSeq = ReadAll(tableFd, seqBefore, 4, kSeqNoOffset) == 4;
    }
    for (const Parsed::Data &d : p.data) {
      if (code != 0) break;
      if (fds[d.file] < 0) continue;  // deleted since: nothing to restore
      const int64_t put = WriteAll(fds[d.file], img.data() + d.at, d.n, d.offset);
      if (put < 0) code = CodeOf(put);
    }
    for (size_t i = 0; code == 0 && i < p.files.size(); ++i) {
      if (p.files[i].oldLength >= 0) {
        if (fds[i] < 0) continue;
        const int r2 = P()->truncate(fds[i], p.files[i].oldLength);
        if (r2 < 0) code = CodeOf(r2);
      } else if (exists[i]) {
        // Created by the change: it goes. (Its descriptor is closed first.)
        P()->close(fds[i]);
        fds[i] = -1;
        std::string h;
        int r2 = ResolveDosPath((dosDir + p.files[i].name).c_str(), false, &h);
        if (r2 == 0) r2 = P()->unlink(h);
        if (r2 < 0 && r2 != -ENOENT) code = CodeOf(r2);
      }
    }
    if (code == 0 && p.headerOk && tableFd >= 0 && haveSeq) {
      uint8_t restored[4];
      if (ReadAll(tableFd, restored, 4, kSeqNoOffset) == 4) {
        uint8_t moved[4];
        Put32(moved, MovedOn(GetU32(seqBefore), GetU32(restored)));
        const int64_t put = WriteAll(tableFd, moved, 4, kSeqNoOffset);
        if (put < 0) code = CodeOf(put);
      }
    }
    if (code == 0 && full) {
      for (int f : fds)
        if (code == 0 && f >= 0) {
          const int r2 = P()->sync(f);
          if (r2 < 0) code = CodeOf(r2);
        }
      if (code == 0 && tableFd >= 0) {
        const int r2 = P()->sync(tableFd);
        if (r2 < 0) code = CodeOf(r2);
      }
    }
  }
  for (int f : fds)
    if (f >= 0) P()->close(f);
  if (tableFd >= 0) P()->close(tableFd);
  if (code == 0) {
    // Played back, or a header that never became durable: the journal goes.
    const int r2 = P()->unlink(host);
    if (r2 < 0 && r2 != -ENOENT) code = CodeOf(r2);
    if (code == 0 && full) {
      const int r3 = P()->syncDir(HostDir(host));
      if (r3 < 0) code = CodeOf(r3);
    }
  }
  P()->close(fd);
  return code;
}

int16_t JournalInspect(const char *tableName, JournalReport *out) {
  *out = JournalReport();
  const std::string jdos = JournalDosName(tableName);
  if (jdos.empty()) return 0;
  std::string host;
  if (Find(jdos) != nullptr) {
    out->present = out->live = true;
    return 0;
  }
  int rc = JournalHostPath(jdos, &host);
  if (rc == -ENOENT || rc == -ENOTDIR) return 0;
  if (rc < 0) return CodeOf(rc);
  rc = P()->open(host, kOpenReadWrite);
  if (rc == -ENOENT) return 0;
  if (rc < 0) return CodeOf(rc);
  const int fd = rc;
  out->present = true;
  if (P()->lock(fd, 0, 1, true) != 0) {
    out->live = true;
    P()->close(fd);
    return 0;
  }
  std::vector<uint8_t> img;
  int16_t code = ReadJournal(fd, &img);
  P()->close(fd);  // the lock goes with it
  if (code != 0) return code;
  const Parsed p = Parse(img);
  out->badHeader = !p.headerOk;
  out->tableInHeader = p.table;
  out->foreign = p.headerOk && !SameName(p.table, LastPart(TableFileName(tableName)));
  out->files = static_cast<int>(p.files.size());
  out->entries = static_cast<int>(p.data.size());
  for (const Parsed::Data &d : p.data) out->bytes += d.n;
  for (const Parsed::File &f : p.files) {
    if (!out->detail.empty()) out->detail += ", ";
    out->detail += f.name + (f.oldLength < 0 ? " (deleted)" : " to " + std::to_string(f.oldLength) + " bytes");
  }
  return 0;
}

}  // namespace kl
