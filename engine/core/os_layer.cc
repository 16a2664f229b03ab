// os_layer.cc - primitives and error-raising wrappers over the platform seam.
//
// Invariants:
//  1. Every host failure becomes a status in one place, FailStatus (through
//     DosError); no primitive maps an errno itself.
//  2. AVAILHANDLES changes only on a successful open or create (-1) and on a
//     close (+1) made here, so it always counts the engine's own descriptors.
//  3. Handles are slots 1..kMaxHandles of `slots`; a slot holds a host
//     descriptor or -1. 0 and -1 are never handles.
//  4. Device errors (EROFS, ENXIO/ENODEV/ENOMEDIUM, EIO) run the device-error
//     handler in force, which for an engine call is klHWHandler: the call
//     fails with the code in HW_ERROR_CODE and the program goes on.
//  5. Break signals arriving during an engine call are held back and raised
//     when the call ends; entering and leaving a call costs no system call.
//  6. A held file (see "Holds") has one descriptor of its own that carries
//     its lock; that descriptor is no handle and is not counted in
//     AVAILHANDLES. Reads and writes never look at holds: they cost what
//     they did.
#include "engine/core/os_layer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/errors.h"
#include "engine/core/platform.h"

namespace kl {

int16_t AVAILHANDLES = 0;
int16_t HWHANDLER = 1;
int16_t CBRKHANDLER = 0;
int16_t NETTYPE = 0;
int16_t FORCESHARE = 0;
void (*closeAllHook)() = nullptr;
HwHandlerFn OLDHWHANDLER = nullptr;

void ResetOsLayerState() {
  HWHANDLER = 1;
  NETTYPE = 0;
  FORCESHARE = 0;
  closeAllHook = nullptr;
}

namespace {

constexpr int kMaxHandles = 255;
// Sharing modes are held as a one-byte lock at this offset, which no engine
// file reaches (a table file stays below 256 MiB plus its header) and which
// still fits servers with 32-bit lock offsets.
constexpr int64_t kShareLockOffset = 0x40000000;

int slots[kMaxHandles + 1];  // [0] unused
// Handles opened for reading only (OSOPENTABLE's fallback); OSWRITE refuses them.
bool slotReadOnly[kMaxHandles + 1];
// The file position of each handle is kept here rather than in the host:
// OSSEEK only records it (origin 2 asks the host for the end of the file),
// and reads and writes transfer at it, so a block transfer costs one system
// call instead of two.
int64_t slotPos[kMaxHandles + 1];
bool slotsReady = false;
// DOS error numbers (what DosError gives and lastDosError keeps).
constexpr int16_t kDosInvalidFunction = 1;
constexpr int16_t kDosFileNotFound = 2;
constexpr int16_t kDosPathNotFound = 3;
constexpr int16_t kDosTooManyOpen = 4;
constexpr int16_t kDosAccessDenied = 5;
constexpr int16_t kDosBadHandle = 6;
constexpr int16_t kDosNoMemory = 8;
constexpr int16_t kDosInvalidAccess = 12;
constexpr int16_t kDosNoMoreFiles = 18;
constexpr int16_t kDosWriteProtect = 19;  // the device errors follow: 19 + device error
constexpr int16_t kDosNotReady = 21;
constexpr int16_t kDosGeneralFailure = 31;
constexpr int16_t kDosDiskFull = 39;
constexpr int16_t kDosFileExists = 80;

// Device error numbers, as the critical-error handler receives them.
constexpr int16_t kDeviceWriteProtect = 0;
constexpr int16_t kDeviceNotReady = 2;
constexpr int16_t kDeviceGeneralFailure = 12;

int16_t lastDosError = 0;

HwHandlerFn hwHandler = nullptr;  // the handler in force; the program has none on Linux
int hwDepth = 0;
bool hwInstalled = false;

Platform *P() { return CurrentPlatform(); }

void initSlots() {
  if (slotsReady) return;
  for (int &s : slots) s = -1;
  slotsReady = true;
}

int fdOf(int16_t h) {
  initSlots();
  if (h < 1 || h > kMaxHandles) return -1;
  return slots[h];
}

// ---- Read-ahead ----------------------------------------------------------------------
// A handle that reads on where its previous read ended gets a buffer of
// kReadAheadSize bytes: such a read, when the buffer does not hold its bytes,
// fills it with one host read from its own position, and later reads inside
// the buffer (wherever they start) are copies. Any other read is one host
// read of its own, as without the buffer, so random access costs what it did.
//
// Only while NETTYPE is 0. Without a network session no other program shares
// the engine's files (net type 33, FORCESHARE without a network, is for one
// program at a time and does no change detection either), and the swap buffer
// already keeps blocks of such files across calls without asking the disk
// again; bytes kept here for longer add no staleness the engine does not
// already accept. With a network running, another program may change a file
// between two reads, so every read goes to the host and the buffers are
// dropped.
//
// Coherence inside the process: every write, create or truncation, rename,
// unlink and close, through any handle, drops the data of every buffer (one
// counter step, writeGeneration, that makes each filled buffer stale). Two
// handles may name the same file under different paths or links, and the
// engine writes in bursts (a save) between long runs of reads, so comparing
// file identities would add a host call per open to spare refills that hardly
// ever happen. A buffer's memory goes with its handle's close (or OSEXIT).
//
// A failed fill is not used and records nothing (no DOS error, no device
// handler): the read then goes to the host as without the buffer and reports
// whatever that read reports. A fill short of the bytes asked for (the end of
// the file) hands over what it got, and the usual loop asks the host for the
// rest, so counts and codes at the end of a file are those of the plain read.
//
// A fill takes kReadAheadSize bytes, except after a write dropped the
// handle's buffer: then it takes kReadAheadFirst, and each fill that continues
// the run through its buffer twice the last, up to kReadAheadSize. A scan
// reads 64 KB per host call, and the first fill of a file (an index, whose
// upper blocks lie near its start) holds much of what later reads ask for,
// while a handle whose buffer a write drops after every read or two (a table
// written after every change) copies little it never uses.
//
// Memory: a buffer only for a handle that read sequentially, allocated on the
// heap outside the engine's memory budget (it is a cache that may be refused:
// a failed allocation means no read-ahead, never an engine error).
constexpr uint32_t kReadAheadSize = 64 * 1024;
constexpr uint32_t kReadAheadFirst = 8 * 1024;

struct ReadAhead {
  char *data = nullptr;     // kReadAheadSize bytes once allocated
  int64_t start = 0;        // file offset of data[0]
  uint32_t len = 0;         // bytes of data that hold the file's bytes
  uint64_t generation = 0;  // writeGeneration when filled; valid only while equal
  uint32_t window = 0;      // bytes asked for by the last fill
};
ReadAhead readAhead[kMaxHandles + 1];
int64_t lastReadEnd[kMaxHandles + 1];  // where the handle's previous read ended; -1: none
uint64_t writeGeneration = 1;

// Makes every buffer's data stale (their memory stays).
void dropAllReadAhead() { ++writeGeneration; }

void freeReadAhead(int16_t h) {
  delete[] readAhead[h].data;
  readAhead[h] = ReadAhead{};
  lastReadEnd[h] = -1;
}

// Copies what it can of count bytes at pos into buf from h's buffer, filling
// the buffer first when the read continues h's previous one. Returns the bytes
// copied; *atEnd when the host reported the end of the file right after them.
// 0 with *atEnd false: nothing served, the caller reads from the host.
uint16_t fromReadAhead(int16_t h, int fd, char *buf, uint16_t count, int64_t pos, bool *atEnd) {
  *atEnd = false;
  ReadAhead &ra = readAhead[h];
  const bool valid = ra.len > 0 && ra.generation == writeGeneration && pos >= ra.start;
  if (valid && pos + count <= ra.start + ra.len) {
    std::memcpy(buf, ra.data + (pos - ra.start), count);
    return count;
  }
  if (pos != lastReadEnd[h]) return 0;
  if (ra.data == nullptr) {
    ra.data = new (std::nothrow) char[kReadAheadSize];
    if (ra.data == nullptr) return 0;
  }
  if (valid && pos <= ra.start + ra.len) {
    ra.window = std::min(2 * ra.window, kReadAheadSize);  // the run goes on through the buffer
  } else {
    const bool dropped = ra.len > 0 && ra.generation != writeGeneration;
    ra.window = dropped ? kReadAheadFirst : kReadAheadSize;
  }
  const uint32_t want = std::max<uint32_t>(ra.window, count);
  ra.len = 0;
  int64_t n = P()->readAt(fd, ra.data, want, pos);
  if (n < 0) return 0;  // not used: the plain read reports
  ra.start = pos;
  ra.len = static_cast<uint32_t>(n);
  ra.generation = writeGeneration;
  if (n == 0) {
    *atEnd = true;
    return 0;
  }
  uint16_t m = n < count ? static_cast<uint16_t>(n) : count;
  std::memcpy(buf, ra.data, m);
  return m;
}

// ---- Block cache -----------------------------------------------------------------------
// Whole reads of up to kCachedReadMax bytes through a handle marked with
// OSCACHEBLOCKS (the blocks of index files) are kept here when the host
// reads the same bytes (same handle, position and count) for the second
// time, up to kBlockCacheBytes in all; a later read of them is a copy. A
// descent of an index reads its upper blocks again and again, and the swap
// buffer's round-robin hand lets them go long before they are asked for
// again; the bytes come from here then instead of the host. A pass through an
// index (a listing reads each of its blocks once) keeps nothing, and what the
// read-ahead serves is not counted as a host read.
//
// The same conditions as the read-ahead: only while NETTYPE is 0 (no other
// program may change the file), and every write, create or truncation,
// rename, unlink and close through any handle drops all of it (the
// writeGeneration step: a cache filled under an older generation is emptied
// before its next use), so a read gives what a host read would give.
// Only reads that the host served whole are kept: a read that fails or meets
// the end of the file records nothing and is made again next time, so its
// counts, codes and device errors are those of a plain read.
//
// Memory: one piece per block kept, on the heap outside the engine's memory
// budget (a failed allocation only means the block is not kept), and a note
// of at most kBlockCacheSeen blocks read once; once a bound is reached
// nothing more is kept or noted until a drop empties the cache. The blocks
// read again first are the upper levels of the indexes, which every descent
// passes, so those stay.
constexpr uint32_t kBlockCacheBytes = 1024 * 1024;
constexpr uint32_t kBlockCacheSeen = 4096;
constexpr uint16_t kCachedReadMax = 4096;

struct CachedBlock {
  char *data;    // null: read once, not kept
  uint16_t len;
};
bool cachesBlocks[kMaxHandles + 1];  // marked by OSCACHEBLOCKS until the close
std::unordered_map<uint64_t, CachedBlock> blockCache;
uint32_t blockCacheBytes = 0;
uint32_t blockCacheSeen = 0;
uint64_t blockCacheGeneration = 0;

uint64_t blockKey(int16_t h, int64_t pos) {
  return (static_cast<uint64_t>(static_cast<uint16_t>(h)) << 48) | static_cast<uint64_t>(pos);
}

void emptyBlockCache() {
  for (auto &entry : blockCache) delete[] entry.second.data;
  blockCache.clear();
  blockCacheBytes = 0;
  blockCacheSeen = 0;
}

// True when h's read of count bytes at pos may use the cache; the cache is
// emptied first when a write or close has happened since it was filled.
bool blockCacheApplies(int16_t h, uint16_t count) {
  if (!cachesBlocks[h] || count == 0 || count > kCachedReadMax) return false;
  if (blockCacheGeneration != writeGeneration) {
    emptyBlockCache();
    blockCacheGeneration = writeGeneration;
  }
  return true;
}

bool fromBlockCache(int16_t h, char *buf, uint16_t count, int64_t pos) {
  auto it = blockCache.find(blockKey(h, pos));
  if (it == blockCache.end() || it->second.data == nullptr || it->second.len != count) return false;
  std::memcpy(buf, it->second.data, count);
  return true;
}

// After the host read count bytes at pos whole: the first time notes it, the
// second keeps the bytes.
void keepBlock(int16_t h, const char *buf, uint16_t count, int64_t pos) {
  const uint64_t key = blockKey(h, pos);
  try {
    auto it = blockCache.find(key);
    if (it == blockCache.end()) {
      if (blockCacheSeen < kBlockCacheSeen) {
        blockCache.emplace(key, CachedBlock{nullptr, count});
        ++blockCacheSeen;
      }
      return;
    }
    CachedBlock &b = it->second;
    if (b.data != nullptr || blockCacheBytes + count > kBlockCacheBytes) return;
    b.data = new (std::nothrow) char[count];
    if (b.data == nullptr) return;
    std::memcpy(b.data, buf, count);
    b.len = count;
    blockCacheBytes += count;
  } catch (const std::bad_alloc &) {
  }
}

// The lock refusal of another program's open file description: a sharing
// conflict, which fails at once (never a wait).
bool refusedByAnother(int rc) { return rc == -EAGAIN || rc == -EACCES; }

// A host that cannot lock at all (a file system without lock support): a
// hold is then not to be had, and an open without a network does without it,
// as it did before holds existed.
bool cannotLock(int rc) {
  return rc == -ENOLCK || rc == -EINVAL || rc == -EOPNOTSUPP || rc == -ENOSYS;
}

// ---- Holds ------------------------------------------------------------------------
// A held file's lock lives on a descriptor of its own, the hold's, opened on
// the file beside the handle whose open took the hold; handles never carry
// it, so every handle is closed as before (and reports what its close
// reports), while the hold goes on as long as it is needed. Every handle open
// on a held file is a user of the hold; the hold ends, and its descriptor is
// closed, when it has neither users nor keeps (OSHOLDFILE). Handles of files
// not held are in no hold.
struct Hold {
  int32_t id = 0;
  uint64_t device = 0, inode = 0;
  int fd = -1;        // carries the lock
  int16_t users = 0;  // handles open on the file
  int16_t keeps = 0;  // OSHOLDFILE calls not yet released
};
std::vector<Hold> holds;
int32_t nextHoldId = 1;
int32_t slotHold[kMaxHandles + 1];  // the hold a handle uses, or 0
// The handle's own sharing lock (deny-none or deny-all with a network): 0
// none, 1 shared, 2 exclusive; and the host path and open flags it was opened
// with, for a hold that is to carry that lock on (OSHOLDFILE).
uint8_t slotLock[kMaxHandles + 1];
std::string slotHost[kMaxHandles + 1];
int slotFlags[kMaxHandles + 1];

Hold *holdById(int32_t id) {
  for (Hold &x : holds)
    if (x.id == id) return &x;
  return nullptr;
}

Hold *holdOf(const HostFileInfo &info) {
  for (Hold &x : holds)
    if (x.device == info.device && x.inode == info.inode) return &x;
  return nullptr;
}

// A hold nothing needs any more ends: its descriptor is closed (nothing was
// written through it, so its close has nothing to report).
void endHoldIfUnused(int32_t id) {
  for (size_t i = 0; i < holds.size(); ++i) {
    Hold &x = holds[i];
    if (x.id != id) continue;
    if (x.users > 0 || x.keeps > 0) return;
    if (x.fd >= 0) P()->close(x.fd);
    holds.erase(holds.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

// A new hold on the file of host path whose identity is info, taken through
// a descriptor of its own opened with flags (the handle's, without create):
// 0 with *id, KLERR_FILE_LOCKED when another program's lock refuses it, 1
// when the host cannot lock at all (no hold, and no failure), or the status.
int16_t takeHold(const std::string &host, int flags, const HostFileInfo &info, bool exclusive,
                 int32_t *id) {
  *id = 0;
  int fd = P()->open(host, flags & ~(kOpenCreate | kOpenExclusive));
  if (fd < 0) return FailStatus(-fd);
  HostFileInfo again;
  int rc = P()->fstat(fd, &again);
  if (rc == 0 && (again.device != info.device || again.inode != info.inode)) {
    // Another file took the name in between: it is being replaced.
    rc = -EAGAIN;
  } else if (rc == 0) {
    rc = P()->lock(fd, kShareLockOffset, 1, exclusive);
  }
  if (rc < 0) {
    P()->close(fd);
    if (refusedByAnother(rc)) {
      lastDosError = kDosAccessDenied;
      return KLERR_FILE_LOCKED;
    }
    return cannotLock(rc) ? int16_t{1} : FailStatus(-rc);
  }
  try {
    Hold x;
    x.id = nextHoldId;
    x.device = info.device;
    x.inode = info.inode;
    x.fd = fd;
    holds.push_back(x);
  } catch (const std::bad_alloc &) {
    P()->close(fd);
    lastDosError = kDosNoMemory;
    return KLERR_NO_MEMORY;
  }
  *id = nextHoldId;
  nextHoldId = nextHoldId == INT32_MAX ? 1 : nextHoldId + 1;
  return 0;
}

// Holds that only an ended session kept (a stop that could not release
// everything) end; handles still open keep theirs until they are closed.
void dropKeptHolds() {
  std::vector<int32_t> ids;
  for (Hold &x : holds) {
    x.keeps = 0;
    if (x.users == 0) ids.push_back(x.id);
  }
  for (int32_t id : ids) endHoldIfUnused(id);
}

// In a child made by fork(): the parent's holds are not the child's. Its
// copies of their descriptors are closed, so that a child that lives on does
// not keep the parent's files held after the parent has ended.
void forgetHoldsInChild() {
  for (Hold &x : holds)
    if (x.fd >= 0) P()->close(x.fd);
  for (int32_t &id : slotHold) id = 0;
  holds.clear();
}

// ---- File cache -------------------------------------------------------------------------
// The blocks of a table that has been changed for years are not in file
// order: a scan follows its chain from one place in the file to another, so
// the read-ahead (which serves reads that continue the one before) serves
// few of them and each block costs a host read of its own. Reads through a
// handle marked with OSCACHEFILE (the data files of tables) are served from
// here instead: the file is kept in aligned windows of kFileWindow bytes,
// each read from the host whole when a read the caches above do not serve
// asks again for bytes read before inside it (the same 1 KB of the window);
// later reads inside a window are copies. A pass that reads each block once
// (a listing, a lookup) keeps nothing and costs what it did; from the second
// scan on, a scattered scan costs about one host read per window, as a scan
// in file order does.
//
// The same conditions as the read-ahead: only while NETTYPE is 0 (with a
// network running nothing kept is used, and it is let go), and every write,
// create or truncation, rename, unlink and close through any handle drops all
// of it (the writeGeneration step), so a read gives what a host read would
// give. A window the host served short (the end of the file) serves only the
// bytes it holds; any other read, a failed fill among them (which records
// nothing), goes to the host as without the cache.
//
// Memory: at most kFileCacheBytes (64 MB) in windows, on the heap outside
// the engine's memory budget (a failed allocation only means the window is
// not kept); the window used longest ago goes first. Only files of at most
// kFileCacheBytes are kept (one length query per handle and drop), so a
// scan of a larger file does not push out what it is about to read again.
// The note of what was read once (a bit for each 1 KB of a window) holds at
// most kFileCacheSeen windows and starts again when full.
constexpr uint32_t kFileWindow = 64 * 1024;
constexpr uint64_t kFileCacheBytes = 64ull * 1024 * 1024;
constexpr size_t kFileCacheSeen = 16384;

struct FileWindow {
  char *data;    // kFileWindow bytes
  uint32_t len;  // bytes of data that hold the file's bytes
  std::list<uint64_t>::iterator use;
};
bool cachesFile[kMaxHandles + 1];     // marked by OSCACHEFILE until the close
int64_t fileLength[kMaxHandles + 1];  // the file's length under fileLengthGen
uint64_t fileLengthGen[kMaxHandles + 1];
std::unordered_map<uint64_t, FileWindow> fileCache;
std::list<uint64_t> fileCacheUse;                      // window keys, the one used last first
std::unordered_map<uint64_t, uint64_t> fileCacheSeen;  // window key: 1 KB pieces read
uint64_t fileCacheBytes = 0;
uint64_t fileCacheGeneration = 0;

void emptyFileCache() {
  for (auto &entry : fileCache) delete[] entry.second.data;
  fileCache.clear();
  fileCacheUse.clear();
  fileCacheSeen.clear();
  fileCacheBytes = 0;
}

// True when h's read of count bytes at pos lies inside one window of a
// marked handle; the cache is emptied first when a write or close has
// happened since it was filled.
bool fileCacheApplies(int16_t h, uint16_t count, int64_t pos) {
  if (!cachesFile[h] || count == 0) return false;
  if (pos / kFileWindow != (pos + count - 1) / kFileWindow) return false;
  if (fileCacheGeneration != writeGeneration) {
    emptyFileCache();
    fileCacheGeneration = writeGeneration;
  }
  return true;
}

uint64_t windowKey(int16_t h, int64_t pos) { return blockKey(h, pos / kFileWindow); }

// Serves the read from a window kept; false when none holds all its bytes.
bool fromFileCache(int16_t h, char *buf, uint16_t count, int64_t pos) {
  auto it = fileCache.find(windowKey(h, pos));
  if (it == fileCache.end()) return false;
  FileWindow &w = it->second;
  const int64_t at = pos % kFileWindow;
  if (at + count > w.len) return false;
  std::memcpy(buf, w.data + at, count);
  if (w.use != fileCacheUse.begin()) fileCacheUse.splice(fileCacheUse.begin(), fileCacheUse, w.use);
  return true;
}

// For a read no cache served: the first read of a piece of a window notes
// it, a second read of a piece noted reads the window and serves the read
// from it. True when served.
bool fillFileWindow(int16_t h, int fd, char *buf, uint16_t count, int64_t pos) {
  const uint64_t key = windowKey(h, pos);
  if (fileCache.count(key) != 0) return false;  // kept, short of these bytes: a plain read
  try {
    const uint64_t piece = uint64_t{1} << ((pos % kFileWindow) / 1024);
    uint64_t &seen = fileCacheSeen[key];
    if ((seen & piece) == 0) {
      seen |= piece;
      if (fileCacheSeen.size() > kFileCacheSeen) {
        fileCacheSeen.clear();
        fileCacheSeen[key] = piece;
      }
      return false;
    }
    if (fileLengthGen[h] != writeGeneration) {
      fileLength[h] = P()->length(fd);
      fileLengthGen[h] = writeGeneration;
    }
    if (fileLength[h] < 0 || static_cast<uint64_t>(fileLength[h]) > kFileCacheBytes) return false;
    while (fileCacheBytes + kFileWindow > kFileCacheBytes && !fileCacheUse.empty()) {
      auto last = fileCache.find(fileCacheUse.back());
      if (last != fileCache.end()) {
        delete[] last->second.data;
        fileCache.erase(last);
      }
      fileCacheUse.pop_back();
      fileCacheBytes -= kFileWindow;
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  char *data = new (std::nothrow) char[kFileWindow];
  if (data == nullptr) return false;
  const int64_t start = pos - pos % kFileWindow;
  const int64_t n = P()->readAt(fd, data, kFileWindow, start);
  if (n <= 0) {  // not used: the plain read reports
    delete[] data;
    return false;
  }
  // The window is kept only when both the list and the map take it.
  try {
    fileCacheUse.push_front(key);
  } catch (const std::bad_alloc &) {
    delete[] data;
    return false;
  }
  try {
    fileCache.emplace(key, FileWindow{data, static_cast<uint32_t>(n), fileCacheUse.begin()});
  } catch (const std::bad_alloc &) {
    fileCacheUse.pop_front();
    delete[] data;
    return false;
  }
  fileCacheBytes += kFileWindow;
  fileCacheSeen.erase(key);
  return fromFileCache(h, buf, count, pos);
}

int16_t newSlot(int fd) {
  initSlots();
  for (int16_t h = 1; h <= kMaxHandles; ++h) {
    if (slots[h] < 0) {
      slots[h] = fd;
      slotPos[h] = 0;
      slotReadOnly[h] = false;
      slotHold[h] = 0;
      slotLock[h] = 0;
      freeReadAhead(h);
      cachesBlocks[h] = false;
      cachesFile[h] = false;
      fileLengthGen[h] = 0;
      return h;
    }
  }
  return 0;
}

// Device error number as the critical-error handler sees it, or -1 when the
// failure is not a device failure.
int deviceErrorOf(int err) {
  switch (err) {
    case EROFS:
      return kDeviceWriteProtect;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
      return kDeviceNotReady;
    case EIO:
      return kDeviceGeneralFailure;
    default:
      return -1;
  }
}

// Runs the device-error handler for a device failure and records the DOS
// error number of the failure. Never raises.
void noteFailure(int err) {
  lastDosError = DosError(err);
  int dev = deviceErrorOf(err);
  if (dev >= 0 && hwHandler != nullptr) hwHandler(static_cast<int16_t>(dev));
}

int16_t trappedOr(int16_t fallback) { return HW_ERROR_CODE != 0 ? HW_ERROR_CODE : fallback; }

// ---- Break signals ----------------------------------------------------------------

constexpr int breakSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kBreakSignals = 3;
struct sigaction savedActions[kBreakSignals];
bool breakInstalled = false;
volatile sig_atomic_t callDepth = 0;
std::atomic<unsigned> pendingSignals{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "needed inside a signal handler");

int breakIndex(int sig) {
  for (int i = 0; i < kBreakSignals; ++i)
    if (breakSignals[i] == sig) return i;
  return -1;
}

void onBreakSignal(int sig, siginfo_t *info, void *ctx);

// Hands a break signal to what the program had installed before the engine.
void chainSignal(int i, int sig, siginfo_t *info, void *ctx) {
  const struct sigaction &old = savedActions[i];
  if (old.sa_flags & SA_SIGINFO) {
    if (old.sa_sigaction != nullptr) old.sa_sigaction(sig, info, ctx);
    return;
  }
  if (old.sa_handler == SIG_IGN) return;
  if (old.sa_handler == SIG_DFL) {
    // The default action of these signals ends the program: take it.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    // Still here (the signal is blocked elsewhere): keep deferring.
    struct sigaction ours;
    std::memset(&ours, 0, sizeof ours);
    ours.sa_sigaction = onBreakSignal;
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    sigaction(sig, &ours, nullptr);
    return;
  }
  old.sa_handler(sig);
}

void onBreakSignal(int sig, siginfo_t *info, void *ctx) {
  int savedErrno = errno;
  int i = breakIndex(sig);
  if (i >= 0) {
    if (callDepth > 0) {
      pendingSignals.fetch_or(1u << i);
    } else {
      chainSignal(i, sig, info, ctx);
    }
  }
  errno = savedErrno;
}

void installBreakHandlers() {
  if (breakInstalled) return;
  struct sigaction ours;
  std::memset(&ours, 0, sizeof ours);
  ours.sa_sigaction = onBreakSignal;
  ours.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  for (int s : breakSignals) sigaddset(&ours.sa_mask, s);
  for (int i = 0; i < kBreakSignals; ++i) sigaction(breakSignals[i], &ours, &savedActions[i]);
  breakInstalled = true;
}

void deliverPending() {
  unsigned pending = pendingSignals.exchange(0);
  for (int i = 0; i < kBreakSignals; ++i) {
    if (pending & (1u << i)) {
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      info.si_signo = breakSignals[i];
      info.si_code = SI_USER;
      chainSignal(i, breakSignals[i], &info, nullptr);
    }
  }
}

// ---- Opening -------------------------------------------------------------------------

// True for the host's refusals of an open for writing that an open for
// reading may not meet: no write permission (EACCES, EPERM) or a read-only
// medium (EROFS).
bool refusesWriting(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// One open of an existing file (or a create, with kOpenCreate in flags) with
// its sharing lock; no handle recovery. The handle goes to *h. With
// mayReadOnly a deny-none or compatibility-mode open that the host refuses for writing is made for
// reading only instead: the refusal is not a failure (no DOS error, no device
// handler), and the handle is marked read-only.
int16_t openOnce(int16_t *h, int16_t shareMode, const char *path, int flags, bool forCreate,
                 bool mayReadOnly = false) {
  std::string host;
  int rc = 0;
  // A name in a directory resolved exactly before is opened as it stands: a
  // file there is the one resolution would name (an exact match wins), and
  // the look it saves is a round trip on a network. Only when no file is
  // there does resolution decide, as always.
  int fd = -ENOENT;
  if (!forCreate && ExactHostPath(path, &host) == 1) fd = P()->open(host, flags);
  if (fd == -ENOENT || fd == -ENOTDIR) {
    rc = ResolveDosPath(path, forCreate, &host);
    if (rc < 0) return FailStatus(-rc);
    fd = P()->open(host, flags);
  }
  bool readOnly = false;
  const int16_t asked = static_cast<int16_t>(shareMode & 0x70);
  if (fd < 0 && mayReadOnly && refusesWriting(-fd) &&
      (asked == kShareDenyNone || asked == kShareCompat)) {
    // A hold taken below opens its own descriptor with these flags: for
    // reading too, so that it can be had (and is a shared one).
    flags = kOpenReadOnly;
    fd = P()->open(host, flags);
    readOnly = fd >= 0;
  }
  if (fd < 0) return FailStatus(-fd);
  // Without a network every open is in compatibility mode (the sharing bits
  // are dropped), which holds the file; with one, kShareCompat is.
  const bool compat = NETTYPE == 0 || (shareMode & 0x70) == 0;
  const int16_t sharing = compat ? int16_t{0} : static_cast<int16_t>(shareMode & 0x70);
  HostFileInfo info;
  int32_t hold = 0;
  if (compat || !holds.empty()) {
    rc = P()->fstat(fd, &info);
    if (rc < 0) {
      P()->close(fd);
      return FailStatus(-rc);
    }
    if (Hold *own = holdOf(info)) hold = own->id;
  }
  if (hold == 0 && compat) {
    // The file becomes this program's: exclusively, or shared through a
    // descriptor for reading only.
    int16_t st = takeHold(host, flags, info, !info.readOnlyDescriptor, &hold);
    if (st != 0 && st != 1) {
      P()->close(fd);
      return st;
    }
  } else if (hold == 0 && sharing != 0) {
    // Deny-none takes the reserved byte shared, every denying mode
    // exclusively; a refusal is a sharing conflict at once, never a wait.
    rc = P()->lock(fd, kShareLockOffset, 1, sharing != kShareDenyNone);
    if (rc < 0) {
      P()->close(fd);
      if (refusedByAnother(rc)) {
        lastDosError = kDosAccessDenied;
        return KLERR_FILE_LOCKED;
      }
      return FailStatus(-rc);
    }
  }
  int16_t slot = newSlot(fd);
  bool noted = slot != 0;
  if (noted && hold == 0 && sharing != 0) {
    slotLock[slot] = sharing == kShareDenyNone ? 1 : 2;
    slotFlags[slot] = flags;
    try {
      slotHost[slot] = host;
    } catch (const std::bad_alloc &) {
      noted = false;
    }
  }
  if (!noted) {
    if (slot != 0) slots[slot] = -1;
    P()->close(fd);
    if (Hold *x = holdById(hold); x != nullptr && x->users == 0) endHoldIfUnused(hold);
    lastDosError = slot == 0 ? kDosTooManyOpen : kDosNoMemory;
    return slot == 0 ? int16_t{KLERR_NO_FILE_HANDLES} : int16_t{KLERR_NO_MEMORY};
  }
  if (Hold *x = holdById(hold)) {
    // A file this program holds: the hold covers this handle.
    ++x->users;
    slotHold[slot] = hold;
  }
  slotReadOnly[slot] = readOnly;
  --AVAILHANDLES;
  *h = slot;
  return 0;
}

// Handle recovery before an open: with no handle left, close every table file.
// 0 when a handle is counted as free afterwards, else 70.
int16_t recoverHandles(bool always) {
  if (always || AVAILHANDLES == 0) {
    if (closeAllHook != nullptr) closeAllHook();
    if (AVAILHANDLES <= 0) {
      lastDosError = kDosTooManyOpen;
      return KLERR_NO_FILE_HANDLES;
    }
  }
  return 0;
}

// DOS file-name wildcard match over the 11-character blank-padded form of an
// 8.3 name: "*" fills the rest of its part with "?", "?" matches any character
// (also a missing one), letters compare without regard to case.
void expand83(const char *s, char out[11], bool pattern) {
  std::memset(out, ' ', 11);
  int i = 0;
  const char *p = s;
  for (; *p != '\0' && *p != '.'; ++p) {
    if (pattern && *p == '*') {
      for (; i < 8; ++i) out[i] = '?';
      while (*p != '\0' && *p != '.') ++p;
      break;
    }
    if (i < 8) out[i++] = *p;
  }
  if (*p == '.') ++p;
  i = 8;
  for (; *p != '\0'; ++p) {
    if (pattern && *p == '*') {
      for (; i < 11; ++i) out[i] = '?';
      break;
    }
    if (i < 11) out[i++] = *p;
  }
}

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool wildMatch(const char *pattern, const char *name) {
  char p[11], n[11];
  expand83(pattern, p, true);
  expand83(name, n, false);
  for (int i = 0; i < 11; ++i) {
    if (p[i] == '?') continue;
    if (upperAscii(p[i]) != upperAscii(n[i])) return false;
  }
  return true;
}

// A name DOS could show: not hidden, 1 to 8 characters, optionally one "."
// and 1 to 3 more, no character DOS forbids in names.
bool isShortName(const std::string &s) {
  if (s.empty() || s[0] == '.') return false;
  size_t dot = s.find('.');
  size_t base = dot == std::string::npos ? s.size() : dot;
  if (base < 1 || base > 8) return false;
  if (dot != std::string::npos) {
    size_t ext = s.size() - dot - 1;
    if (ext < 1 || ext > 3 || s.find('.', dot + 1) != std::string::npos) return false;
  }
  for (unsigned char c : s) {
    if (c == '.') continue;
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"*+,/:;<=>?[\\]|", c) != nullptr) return false;
  }
  return true;
}

struct FindImpl {
  std::vector<std::string> names;
  size_t next = 0;
};

void endFind(FindState *st) {
  delete static_cast<FindImpl *>(st->impl);
  st->impl = nullptr;
}

int16_t noMoreFiles(FindState *st) {
  endFind(st);
  st->name[0] = '\0';
  lastDosError = kDosNoMoreFiles;
  return trappedOr(-1);
}

}  // namespace

// ---- Error mapping ------------------------------------------------------------------

int16_t DosError(int err) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return kDosFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kDosPathNotFound;
    case EMFILE:
    case ENFILE:
      return kDosTooManyOpen;
    case EACCES:
    case EPERM:
    case EAGAIN:
    case EISDIR:
    case EBUSY:
    case ETXTBSY:
      return kDosAccessDenied;
    case EBADF:
      return kDosBadHandle;
    case ENOMEM:
      return kDosNoMemory;
    case EINVAL:
      return kDosWriteProtect;  // DOS reports a bad argument with the same number
    case EROFS:
      return kDosWriteProtect;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
      return kDosNotReady;
    case EIO:
      return kDosGeneralFailure;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kDosDiskFull;
    case EEXIST:
    case ENOTEMPTY:
      return kDosFileExists;
    default:
      return kDosInvalidFunction;
  }
}

int16_t FailStatus(int err) {
  noteFailure(err);
  // A device failure reaches the caller as the code the handler trapped; it
  // is checked first because DOS numbers device errors from 19 on, which
  // would otherwise read as "invalid argument".
  if (deviceErrorOf(err) >= 0) return trappedOr(-1);
  switch (lastDosError) {
    case kDosFileNotFound:
    case kDosPathNotFound:
      return KLERR_FILE_NOT_FOUND;
    case kDosTooManyOpen:
      return KLERR_NO_FILE_HANDLES;
    case kDosAccessDenied:
      return KLERR_FILE_LOCKED;
    case kDosBadHandle:
    case kDosInvalidAccess:
    case kDosWriteProtect:
      // A bad handle or argument is a fault of the engine itself.
      INTERNERR(lastDosError);
    default:
      return trappedOr(-1);
  }
}

void klHWHandler(int16_t deviceError) {
  int16_t code = deviceError == 0   ? KLERR_DISK_WRITE_PROTECTED
                 : deviceError == 2 ? KLERR_DRIVE_NOT_READY
                                    : KLERR_HARDWARE;
  HW_ERROR_CODE = code;
  SETKLERROR(code);
  INT_ERROR_CODE = code;
  // Returning makes the failed host call fail for the engine (OSHARDRETN -1):
  // no retry, no prompt, no abort.
}

int16_t OSHARDRETN(int16_t code) { return code; }

// ---- Start and stop -------------------------------------------------------------------

int16_t OSINIT(int16_t maxFiles) {
  initSlots();
  AVAILHANDLES = maxFiles < 20 ? maxFiles : 20;
  installBreakHandlers();
  dropKeptHolds();
  static bool forkHandler = false;
  if (!forkHandler) {
    pthread_atfork(nullptr, nullptr, &forgetHoldsInChild);
    forkHandler = true;
  }
  return 0;
}

void OSEXIT() {
  if (breakInstalled) {
    for (int i = 0; i < kBreakSignals; ++i) sigaction(breakSignals[i], &savedActions[i], nullptr);
    breakInstalled = false;
  }
  pendingSignals.store(0);
  callDepth = 0;
  for (int16_t h = 1; h <= kMaxHandles; ++h) freeReadAhead(h);
  emptyBlockCache();
  // The stop has released every hold it kept; what is left ends here.
  dropKeptHolds();
  emptyFileCache();
}

// ---- Memory ------------------------------------------------------------------------------

int16_t OSALLOC(uint32_t size, void **out) {
  *out = P()->allocate(size);
  return *out != nullptr ? 0 : KLERR_NO_MEMORY;
}

int16_t OSDEALLOC(void *p) {
  if (p != nullptr) P()->release(p);
  return 0;
}

int16_t OSSWAPALLOC(uint16_t count, uint16_t size, void **out) {
  size_t total = static_cast<size_t>(count) * size;
  *out = P()->allocate(total);
  if (*out == nullptr) return KLERR_NO_MEMORY;
  std::memset(*out, 0, total);
  return 0;
}

int16_t OSSWAPFREE(void *p) { return OSDEALLOC(p); }

// ---- Reading and writing -------------------------------------------------------------

int16_t OSREAD(int16_t h, void *buf, uint16_t count, uint16_t *nread) {
  *nread = 0;
  int fd = fdOf(h);
  if (fd < 0) return FailStatus(EBADF);
  uint16_t done = 0;
  bool atEnd = false;
  bool cached = false;
  if (NETTYPE != 0) {
    dropAllReadAhead();  // a network is running: no read may be served from memory
    if (fileCacheBytes != 0) emptyFileCache();
  } else if (count > 0) {
    cached = blockCacheApplies(h, count);
    const bool windows = fileCacheApplies(h, count, slotPos[h]);
    if ((cached && fromBlockCache(h, static_cast<char *>(buf), count, slotPos[h])) ||
        (windows && fromFileCache(h, static_cast<char *>(buf), count, slotPos[h]))) {
      slotPos[h] += count;
      lastReadEnd[h] = slotPos[h];
      *nread = count;
      return 0;
    }
    done = fromReadAhead(h, fd, static_cast<char *>(buf), count, slotPos[h], &atEnd);
    // What the read-ahead serves is part of a pass through the file (a
    // listing reads each leaf of an index once, near the one before): only
    // blocks the host reads on their own, the random reads of descents, are
    // kept.
    if (done > 0 || atEnd) cached = false;
    if (done == 0 && !atEnd && windows &&
        fillFileWindow(h, fd, static_cast<char *>(buf), count, slotPos[h])) {
      slotPos[h] += count;
      lastReadEnd[h] = slotPos[h];
      *nread = count;
      return 0;
    }
  }
  while (!atEnd && done < count) {
    int64_t n = P()->readAt(fd, static_cast<char *>(buf) + done, count - done, slotPos[h] + done);
    if (n < 0) {
      slotPos[h] += done;
      lastReadEnd[h] = -1;
      return FailStatus(static_cast<int>(-n));
    }
    if (n == 0) break;  // end of file
    done = static_cast<uint16_t>(done + n);
  }
  if (cached && done == count) keepBlock(h, static_cast<const char *>(buf), count, slotPos[h]);
  slotPos[h] += done;
  lastReadEnd[h] = slotPos[h];
  *nread = done;
  return 0;
}

void OSCACHEBLOCKS(int16_t h) {
  if (fdOf(h) >= 0) cachesBlocks[h] = true;
}

uint32_t BlockCacheBytes() { return blockCacheGeneration == writeGeneration ? blockCacheBytes : 0; }

void OSCACHEFILE(int16_t h) {
  if (fdOf(h) >= 0) cachesFile[h] = true;
}

uint64_t FileCacheBytes() { return fileCacheGeneration == writeGeneration ? fileCacheBytes : 0; }

int16_t OSREADEXACT(int16_t h, void *buf, uint16_t count) {
  uint16_t n = 0;
  int16_t st = OSREAD(h, buf, count, &n);
  if (st != 0) return st;
  return n == count ? 0 : -1;
}

// A full disk is no failure: the write stops short and the caller compares
// the count. A write of 0 bytes changes nothing (it never cuts the file).
int16_t OSWRITE(int16_t h, const void *buf, uint16_t count, uint16_t *nwritten) {
  *nwritten = 0;
  int fd = fdOf(h);
  if (fd < 0) return FailStatus(EBADF);
  if (slotReadOnly[h]) {
    // The engine never writes a file it could only read; should it try, the
    // write is refused as the file's protection, not as a device failure.
    lastDosError = kDosAccessDenied;
    return KLERR_WRITE_PROTECTED_TABLE;
  }
  if (count > 0) dropAllReadAhead();
  uint16_t done = 0;
  while (done < count) {
    int64_t n =
        P()->writeAt(fd, static_cast<const char *>(buf) + done, count - done, slotPos[h] + done);
    if (n == -ENOSPC || n == -EDQUOT || n == -EFBIG) {
      lastDosError = kDosDiskFull;
      break;
    }
    if (n < 0) {
      slotPos[h] += done;
      return FailStatus(static_cast<int>(-n));
    }
    if (n == 0) break;
    done = static_cast<uint16_t>(done + n);
  }
  slotPos[h] += done;
  *nwritten = done;
  return 0;
}

int16_t OSWRITEEXACT(int16_t h, const void *buf, uint16_t count) {
  uint16_t n = 0;
  int16_t st = OSWRITE(h, buf, count, &n);
  if (st != 0) return st;
  return n == count ? 0 : -1;
}

int16_t OSSEEK(int16_t h, int32_t offset, int16_t origin, int32_t *newPos) {
  int fd = fdOf(h);
  if (fd < 0) return FailStatus(EBADF);
  int64_t pos;
  if (origin == 0) {
    pos = offset;
  } else if (origin == 1) {
    pos = slotPos[h] + offset;
  } else if (origin == 2) {
    pos = P()->seek(fd, offset, SEEK_END);
    if (pos < 0) return FailStatus(static_cast<int>(-pos));
  } else {
    return FailStatus(EINVAL);
  }
  if (pos < 0) return FailStatus(EINVAL);  // before the start of the file
  if (pos > INT32_MAX) return FailStatus(EOVERFLOW);
  slotPos[h] = pos;
  *newPos = static_cast<int32_t>(pos);
  return 0;
}

int32_t OSFILELENGTH(int16_t h) {
  int fd = fdOf(h);
  if (fd < 0) {
    FailStatus(EBADF);
    return -1;
  }
  int64_t n = P()->length(fd);
  if (n < 0) {
    FailStatus(static_cast<int>(-n));
    return -1;
  }
  return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

// ---- Opening, creating, closing --------------------------------------------------------

namespace {

int16_t openExisting(int16_t *h, int16_t shareMode, const char *path, bool mayReadOnly) {
  *h = 0;
  for (;;) {
    int16_t st = recoverHandles(false);
    if (st != 0) return st;
    st = openOnce(h, shareMode, path, kOpenReadWrite, false, mayReadOnly);
    if (st != 70) return st;
    // The host ran out of descriptors: count none as free, which makes the
    // next round close every table file. When nothing was left to close the
    // round fails with 70.
    AVAILHANDLES = 0;
  }
}

}  // namespace

int16_t OSOPENRW(int16_t *h, int16_t shareMode, const char *path) {
  return openExisting(h, shareMode, path, false);
}

int16_t OSOPENTABLE(int16_t *h, int16_t shareMode, const char *path) {
  return openExisting(h, shareMode, path, true);
}

int16_t OSREADONLY(int16_t h) { return fdOf(h) >= 0 && slotReadOnly[h] ? 1 : 0; }

// Create (truncating), close, and open again like an existing file, so that a
// new file is shared exactly as an old one. A file another program holds is
// not truncated: a probe of the reserved byte refuses it (a shared probe with
// a network, so that deny-none opens of other programs do not stop it; an
// exclusive one in compatibility mode, which no other open tolerates). A file
// this program holds is its own to cut.
int16_t OSCREATE(const char *path, int16_t *h, int16_t shareMode) {
  *h = 0;
  int16_t st = recoverHandles(true);
  if (st != 0) return st;
  std::string host;
  int rc = ResolveDosPath(path, true, &host);
  if (rc < 0) return FailStatus(-rc);
  int fd = P()->open(host, kOpenCreate);
  if (fd < 0) return FailStatus(-fd);
  --AVAILHANDLES;
  dropAllReadAhead();  // the file is cut below, maybe under an open handle
  const bool compat = NETTYPE == 0 || (shareMode & 0x70) == 0;
  bool own = false;
  if (!holds.empty()) {
    HostFileInfo info;
    rc = P()->fstat(fd, &info);
    if (rc < 0) {
      P()->close(fd);
      ++AVAILHANDLES;
      return FailStatus(-rc);
    }
    own = holdOf(info) != nullptr;
  }
  if (!own) {
    rc = P()->lock(fd, kShareLockOffset, 1, compat);
    if (rc < 0 && !(compat && cannotLock(rc))) {
      P()->close(fd);
      ++AVAILHANDLES;
      if (refusedByAnother(rc)) {
        lastDosError = kDosAccessDenied;
        return KLERR_FILE_LOCKED;
      }
      return FailStatus(-rc);
    }
  }
  rc = P()->truncate(fd, 0);
  int rcClose = P()->close(fd);
  ++AVAILHANDLES;
  if (rc < 0) return FailStatus(-rc);
  if (rcClose < 0) return FailStatus(-rcClose);
  return OSOPENRW(h, shareMode, path);
}

int16_t OSCREATENEW(const char *path, int16_t *h, int16_t shareMode) {
  *h = 0;
  int16_t st = recoverHandles(false);
  if (st != 0) return st;
  std::string host;
  int rc = ResolveDosPath(path, true, &host);
  if (rc < 0) return FailStatus(-rc);
  // Resolution found any entry that differs only in letter case, so the
  // exclusive create below also refuses "Foo.db" when "FOO.DB" is asked for.
  int fd = P()->open(host, kOpenCreate | kOpenExclusive);
  if (fd < 0) return FailStatus(-fd);
  --AVAILHANDLES;
  dropAllReadAhead();
  rc = P()->close(fd);
  ++AVAILHANDLES;
  if (rc < 0) return FailStatus(-rc);
  return OSOPENRW(h, shareMode, path);
}

// The host descriptor is released whatever close() reports, so the handle is
// always freed and counted back. A hold the handle was in ends with its last
// user unless it is kept.
int16_t OSCLOSE(int16_t h) {
  int fd = fdOf(h);
  if (fd < 0) return FailStatus(EBADF);
  slots[h] = -1;
  ++AVAILHANDLES;
  freeReadAhead(h);
  cachesBlocks[h] = false;
  dropAllReadAhead();
  slotLock[h] = 0;
  slotHost[h].clear();
  int rc = P()->close(fd);
  if (Hold *x = holdById(slotHold[h])) {
    --x->users;
    endHoldIfUnused(x->id);
  }
  slotHold[h] = 0;
  return rc < 0 ? FailStatus(-rc) : 0;
}

// A handle's own deny-none lock is carried on by a shared hold beside it (two
// shared locks of one program do not conflict). A deny-all lock is not: no
// table file is opened deny-all.
int32_t OSHOLDFILE(int16_t h) {
  int fd = fdOf(h);
  if (fd < 0) return 0;
  if (Hold *x = holdById(slotHold[h])) {
    ++x->keeps;
    return x->id;
  }
  if (slotLock[h] != 1 || slotHost[h].empty()) return 0;
  HostFileInfo info;
  if (P()->fstat(fd, &info) < 0) return 0;
  int32_t id = 0;
  if (takeHold(slotHost[h], slotFlags[h], info, false, &id) != 0) return 0;
  Hold *x = holdById(id);
  x->keeps = 1;
  x->users = 1;
  slotHold[h] = id;
  return id;
}

void OSRELEASEFILE(int32_t hold) {
  if (hold == 0) return;
  Hold *x = holdById(hold);
  if (x == nullptr || x->keeps == 0) return;
  --x->keeps;
  endHoldIfUnused(hold);
}

int16_t OSHELDFILES() { return static_cast<int16_t>(holds.size()); }

int16_t OSRENAME(const char *oldPath, const char *newPath) {
  std::string from, to;
  int rc = ResolveDosPath(oldPath, false, &from);
  if (rc == 0) rc = ResolveDosPath(newPath, true, &to);
  dropAllReadAhead();
  if (rc == 0) rc = PlaceFile(from, to);
  return rc < 0 ? FailStatus(-rc) : 0;
}

int16_t OSUNLINK(const char *path) {
  std::string host;
  int rc = ResolveDosPath(path, false, &host);
  dropAllReadAhead();
  if (rc == 0) rc = P()->unlink(host);
  return rc < 0 ? FailStatus(-rc) : 0;
}

// ---- Byte-range locks -------------------------------------------------------------------
// Exclusive open-file-description locks that never wait (see the platform's
// lock()): a classic fcntl lock would vanish as soon as the process closed any
// other descriptor of the same file. Results are not mapped: 0 or 1.

int16_t OSLOCK(int16_t h, int32_t offset, int32_t length) {
  int fd = fdOf(h);
  if (fd < 0 || offset < 0 || length <= 0) {
    lastDosError = fd < 0 ? kDosBadHandle : kDosInvalidFunction;
    return 1;
  }
  int rc = P()->lock(fd, offset, length, true);
  if (rc < 0) {
    noteFailure(-rc);
    return 1;
  }
  return 0;
}

int16_t OSUNLOCK(int16_t h, int32_t offset, int32_t length) {
  int fd = fdOf(h);
  if (fd < 0 || offset < 0 || length <= 0) {
    lastDosError = fd < 0 ? kDosBadHandle : kDosInvalidFunction;
    return 1;
  }
  int rc = P()->unlock(fd, offset, length);
  if (rc < 0) {
    noteFailure(-rc);
    return 1;
  }
  return 0;
}

// ---- Directories and file status ------------------------------------------------------

int16_t OSDIRFIRST(const char *pattern, FindState *st) {
  endFind(st);
  st->name[0] = '\0';
  try {
    std::string dir, last;
    const char *p = pattern != nullptr ? pattern : "";
    const char *cut = p;
    for (const char *q = p; *q != '\0'; ++q)
      if (*q == '\\' || *q == '/' || (q == p + 1 && *q == ':')) cut = q + 1;
    dir.assign(p, static_cast<size_t>(cut - p));
    last = cut;
    if (dir.empty()) dir = ".";
    std::string host;
    int rc = ResolveDosPath(dir.c_str(), false, &host);
    std::vector<DirEntry> entries;
    if (rc == 0) rc = P()->listDir(host, &entries);
    if (rc < 0) return FailStatus(-rc);
    auto *impl = new FindImpl;
    for (const DirEntry &e : entries)
      if (e.isRegular && isShortName(e.name) && wildMatch(last.c_str(), e.name.c_str()))
        impl->names.push_back(e.name);
    st->impl = impl;
  } catch (const std::bad_alloc &) {
    endFind(st);
    return KLERR_NO_MEMORY;
  }
  return OSDIRNEXT(st);
}

int16_t OSDIRNEXT(FindState *st) {
  auto *impl = static_cast<FindImpl *>(st->impl);
  if (impl == nullptr || impl->next >= impl->names.size()) return noMoreFiles(st);
  const std::string &n = impl->names[impl->next++];
  std::memcpy(st->name, n.c_str(), n.size() + 1);  // at most 12 characters: isShortName
  return 0;
}

int16_t OSCURRFILE(FindState *st, char *dst) {
  std::memcpy(dst, st->name, std::strlen(st->name) + 1);
  return 0;
}

void OSDIREND(FindState *st) { endFind(st); }

int16_t OSFILESTAT(FileStatus *out, const char *path) {
  *out = FileStatus{};
  std::string host;
  HostFileInfo info;
  int rc = ResolveDosPath(path, false, &host);
  if (rc == 0) rc = P()->stat(host, &info);
  if (rc < 0) return FailStatus(-rc);
  out->isDirectory = info.isDirectory;
  out->size = info.size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(info.size);
  return 0;
}

int16_t OSISDOSDIR(const char *path) {
  std::string host;
  HostFileInfo info;
  int rc = ResolveDosPath(path, false, &host);
  if (rc == 0) rc = P()->stat(host, &info);
  if (rc < 0) {
    noteFailure(-rc);
    return 0;
  }
  return info.isDirectory ? 1 : 0;
}

// ---- Drives, time, numbers ----------------------------------------------------------------

// Interrupts are always enabled for a Linux process, so nothing is needed
// before the wait.
void OSDELAY(uint16_t milliseconds) { P()->delay(milliseconds); }

int16_t OSGETCURDIR(int16_t drive, char *buf) {
  buf[0] = '\0';
  std::string cur;
  int rc;
  try {
    rc = DosCurrentDir(drive, &cur);
  } catch (const std::bad_alloc &) {
    rc = -ENOMEM;
  }
  if (rc < 0) {
    noteFailure(-rc);
    return -1;
  }
  if (cur.size() > static_cast<size_t>(kMaxPathLen)) {
    lastDosError = kDosPathNotFound;
    return -1;
  }
  std::memcpy(buf, cur.c_str(), cur.size() + 1);
  return 0;
}

int16_t OSGETDISK() { return kCurrentDrive - 1; }

// Eight unpredictable characters, no extension (the caller adds one), not
// present in the current directory in any letter case, also not with ".DB".
// The name is not reserved on disk: a reservation would be left behind by a
// temporary table that is discarded before its first write.
int16_t OSTMPNAM(char *buf) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[8];
    P()->fillUnpredictable(bytes, sizeof bytes);
    char name[13];
    for (int i = 0; i < 8; ++i) name[i] = alphabet[bytes[i] % 36];
    name[8] = '\0';
    char withExt[13];
    std::memcpy(withExt, name, 8);
    std::memcpy(withExt + 8, ".DB", 4);
    bool taken = false;
    for (const char *candidate : {static_cast<const char *>(name), static_cast<const char *>(withExt)}) {
      std::string host;
      HostFileInfo info;
      int rc = ResolveDosPath(candidate, false, &host);
      if (rc < 0) return FailStatus(-rc);
      rc = P()->stat(host, &info);
      if (rc == 0 || rc != -ENOENT) taken = true;
    }
    if (!taken) {
      std::memcpy(buf, name, 9);
      return 0;
    }
  }
  lastDosError = kDosFileExists;
  return -1;
}

int16_t OSMAJOR() { return 5; }
int16_t OSDOSERRNO() { return lastDosError; }
int16_t OSRAND() { return static_cast<int16_t>(P()->random() & 0x7FFF); }

// More than limit bytes between the caller's frame and the low end of this
// thread's stack, and the frame inside the stack. The bounds are cached per
// thread, so the check makes no system call.
int16_t OSCKSTK(uint16_t limit) {
  uintptr_t low = 0, high = 0;
  ThreadStackBounds(&low, &high);
  if (low == 0 && high == 0) return 1;  // unknown bounds: nothing to measure
  auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return sp > low + limit && sp < high ? 1 : 0;
}

// ---- Handlers ----------------------------------------------------------------------------
// Both brackets nest (the engine start and each call use them); only the
// outermost pair acts.

void OSSAVEHWHANDLER() {
  if (hwDepth++ == 0 && HWHANDLER != 0) {
    OLDHWHANDLER = hwHandler;
    hwHandler = klHWHandler;
    hwInstalled = true;
  }
}

void OSRESTOREHWHANDLER() {
  if (hwDepth == 0) return;
  if (--hwDepth == 0 && hwInstalled) {
    hwHandler = OLDHWHANDLER;
    hwInstalled = false;
  }
}

// Break checking is off for a call while callDepth is nonzero: the handler
// installed by OSINIT then only notes the signal. No system call here.
void OSSAVECBRKHANDLER() {
  CBRKHANDLER = breakInstalled ? 1 : 0;
  callDepth = callDepth + 1;
}

void OSRESTORECBRKHANDLER() {
  if (callDepth == 0) return;
  callDepth = callDepth - 1;
  if (callDepth == 0 && pendingSignals.load() != 0) deliverPending();
}

// ---- Error-raising wrappers ---------------------------------------------------------------

// Raises a primitive's failure status. A status of -1 (a failure the error
// mapping gives no engine code, with no device error trapped) is raised as
// 126 "General hardware error", so a call never returns -1 as its code.
[[noreturn]] static void RaiseStatus(int16_t st) { KLERROR(st < 0 ? int16_t{KLERR_HARDWARE} : st); }

void *MALLOC1(uint32_t size) {
  void *p = nullptr;
  if (OSALLOC(size, &p) != 0) KLERROR(KLERR_NO_MEMORY);
  return p;
}

// The product is taken in 32 bits: a 16-bit product could wrap and hand out
// a block smaller than the caller then fills.
void *CALLOC1(uint16_t count, uint16_t size) {
  uint32_t total = static_cast<uint32_t>(count) * size;
  void *p = MALLOC1(total);
  std::memset(p, 0, total);
  return p;
}

int16_t FREE1(void *p) {
  int16_t st = OSDEALLOC(p);
  if (st != 0) RaiseStatus(st);
  return 0;
}

void FREE1ANDNULL(void **p) {
  FREE1(*p);
  *p = nullptr;
}

int16_t OPEN1(const char *path, int16_t mode) {
  int16_t h = 0;
  int16_t st = OSOPENRW(&h, mode, path);
  if (st != 0) RaiseStatus(st);
  return h;
}

int16_t OPENTABLE1(const char *path, int16_t mode) {
  int16_t h = 0;
  int16_t st = OSOPENTABLE(&h, mode, path);
  if (st != 0) RaiseStatus(st);
  return h;
}

int16_t CREAT1(const char *path, int16_t) {
  int16_t h = 0;
  int16_t st = OSCREATE(path, &h);
  if (st != 0) RaiseStatus(st);
  return h;
}

void CLOSE1(int16_t h) {
  int16_t st = OSCLOSE(h);
  if (st != 0) RaiseStatus(st);
}

uint16_t READ1(int16_t h, void *buf, uint16_t count) {
  uint16_t n = 0;
  int16_t st = OSREAD(h, buf, count, &n);
  if (st != 0) RaiseStatus(st);
  return n;
}

int32_t READNC(int16_t h, void *buf, uint16_t count) {
  uint16_t n = 0;
  return OSREAD(h, buf, count, &n) == 0 ? n : -1;
}

uint16_t WRITE1(int16_t h, const void *buf, uint16_t count) {
  uint16_t n = 0;
  int16_t st = OSWRITE(h, buf, count, &n);
  if (st != 0) RaiseStatus(st);
  return n;
}

uint16_t WRITENC(int16_t h, const void *buf, uint16_t count) {
  uint16_t n = 0;
  return OSWRITE(h, buf, count, &n) == 0 ? n : 0;
}

uint16_t APPEND1(int16_t h, const void *buf, uint16_t count) { return WRITE1(h, buf, count); }

int32_t LSEEK1(int16_t h, int32_t offset, int16_t origin) {
  int32_t pos = 0;
  int16_t st = OSSEEK(h, offset, origin, &pos);
  if (st != 0) RaiseStatus(st);
  return pos;
}

int32_t LSEEKNC(int16_t h, int32_t offset, int16_t origin) {
  int32_t pos = 0;
  return OSSEEK(h, offset, origin, &pos) == 0 ? pos : -1;
}

void RENAME1(const char *oldName, const char *newName) {
  if (OSRENAME(oldName, newName) != 0) INTERNERR(kIntRenameFailed);
}

int16_t RANDOM() { return OSRAND(); }
void SLEEPM(uint16_t milliseconds) { OSDELAY(milliseconds); }

// The probe may trap "drive not ready"; that is the answer here, not a fault
// that leaves files in doubt, so INT_ERROR_CODE is cleared again.
int16_t DRIVEREADY(int16_t drive) {
  char buf[kMaxPathLen + 1];
  int16_t ok = OSGETCURDIR(drive, buf) == 0 ? 1 : 0;
  INT_ERROR_CODE = 0;
  return ok;
}

int16_t REQMEM(uint16_t kilobytes) {
  if (OSMEMREQ(static_cast<int32_t>(kilobytes) * 1024)) return 1;
  return SETKLERROR(KLERR_NO_MEMORY);
}

// An error raised inside op ends it with result 0; the code stays in
// KL_ERROR_CODE, the temporary memory of op is freed and the raise is
// considered handled here.
int16_t SAREAOP(int16_t (*op)(void *ctx), void *ctx) {
  ExFrame frame;
  MARKM();
  try {
    int16_t result = op(ctx);
    POPM();
    frame.pop();
    return result;
  } catch (const EngineRaise &) {
    POPM();
    frame.popAndReset();
    RESETEX(EX_ERROR);
    return 0;
  }
}

}  // namespace kl
