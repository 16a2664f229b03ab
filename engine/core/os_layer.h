// os_layer.h - the only place where the engine reaches the host system.
//
// Two layers:
//  - primitives (OS...) return 0 or a status (an engine code after error
//    mapping, or -1 for a failure without one) and deliver results through
//    out-parameters; they raise only an internal error, for a bad handle or
//    argument (the engine's own fault, see FailStatus);
//  - wrappers (MALLOC1, OPEN1, READ1, ...) raise the status through KLERROR;
//    the ...NC variants return -1 or 0 instead.
// The primitives reach the host through the platform seam (platform.h), so
// tests can inject faults beneath them.
//
// File handles are small positive 16-bit numbers owned by this layer; 0 and -1
// are never handles (a descriptor uses 0 for "closed" and -1 for "not created").
// Paths are DOS paths ("c:\dir\NAME.DB", "\" or "/" separators), mapped onto
// host paths by the platform layer with case-insensitive resolution.
#ifndef ENGINE_CORE_OS_LAYER_H
#define ENGINE_CORE_OS_LAYER_H

#include <cstdint>

#include "engine/core/platform.h"

namespace kl {

// ---- Globals -------------------------------------------------------------------
extern int16_t AVAILHANDLES;  // file handles the engine may still open
extern int16_t HWHANDLER;     // nonzero: trap device errors during each engine call
extern int16_t CBRKHANDLER;   // break checking was on (and is held off) for this call
// Set by the engine start: the network kind in use (0 = none) and whether
// every drive counts as shared. The sharing bits of an open are dropped while
// NETTYPE is 0.
extern int16_t NETTYPE;
extern int16_t FORCESHARE;
// Puts the session flags of this module (HWHANDLER, NETTYPE, FORCESHARE) and
// the handle-recovery hook back to their values at program load. The open
// file handles are OSEXIT's.
void ResetOsLayerState();

// Sharing modes of OSOPENRW. Compatibility mode, which every open has while
// NETTYPE is 0, makes the file this program's (see "Holds" below).
constexpr int16_t kShareCompat = 0;
constexpr int16_t kShareDenyNone = 64;
constexpr int16_t kShareDenyAll = 16;

// Longest full path kept in memory (plus terminator).
constexpr int kMaxPathLen = 255;

// Handle recovery closes every table file through this hook (CLOSEALL of the
// descriptor chain, registered by the table-file module when it is linked).
extern void (*closeAllHook)();

// Device-error handling. A device failure (write-protected medium, drive not
// ready, general failure) runs the handler in force with the device error
// number (0 write-protected, 2 not ready, others general). Between
// OSSAVEHWHANDLER and OSRESTOREHWHANDLER, while HWHANDLER is nonzero, that is
// klHWHandler; OLDHWHANDLER keeps the one it replaced.
using HwHandlerFn = void (*)(int16_t deviceError);
extern HwHandlerFn OLDHWHANDLER;
// Stores KLERR_DISK_WRITE_PROTECTED / KLERR_DRIVE_NOT_READY / KLERR_HARDWARE
// in HW_ERROR_CODE, KL_ERROR_CODE and INT_ERROR_CODE; the failed call then
// returns that code. Never raises, never stops the program.
void klHWHandler(int16_t deviceError);
int16_t OSHARDRETN(int16_t code);  // the handler's way back: the call fails with code

// Error mapping, the one place where host errors become engine statuses:
// DosError gives the DOS error number of an errno (ENOENT 2, ENOTDIR 3,
// EMFILE/ENFILE 4, EACCES/EPERM/EAGAIN 5, EBADF 6, EINVAL 19, ...), FailStatus
// records it for OSDOSERRNO, runs the device-error handler for a device
// failure and returns the status: 2/3 -> KLERR_FILE_NOT_FOUND, 4 ->
// KLERR_NO_FILE_HANDLES, 5 -> KLERR_FILE_LOCKED; 6/12/19 raise INTERNERR with
// that number; otherwise HW_ERROR_CODE if set, else -1.
int16_t DosError(int err);
int16_t FailStatus(int err);

// ---- Primitives --------------------------------------------------------------
// OSREAD, OSWRITE, OSSEEK, OSFILELENGTH and OSCLOSE raise internal error 6
// (bad handle) when h is not open; every other failure is returned.
int16_t OSINIT(int16_t maxFiles);  // engine start: budget min(maxFiles, 20), break deferral; 0
void OSEXIT();                     // engine stop: restores what OSINIT installed
// 1 when more than bytes are free (or bytes < 0), else 0. Inline: every call
// frame asks it, the field functions on every call.
inline int16_t OSMEMREQ(int32_t bytes) {
  if (bytes < 0) return 1;
  return CurrentPlatform()->freeMemory() > static_cast<uint64_t>(bytes) ? 1 : 0;
}
int16_t OSALLOC(uint32_t size, void **out);  // 0, or KLERR_NO_MEMORY with *out null
int16_t OSDEALLOC(void *p);                  // null is allowed; always 0
int16_t OSSWAPALLOC(uint16_t count, uint16_t size, void **out);  // zeroed; 0 or KLERR_NO_MEMORY
int16_t OSSWAPFREE(void *p);                                     // as OSDEALLOC

// Reads up to count bytes at h's position into buf and advances it; *nread
// (short only at the end of the file). 0 or the status.
int16_t OSREAD(int16_t h, void *buf, uint16_t count, uint16_t *nread);
int16_t OSREADEXACT(int16_t h, void *buf, uint16_t count);  // 0, -1 short, or status
// Marks h, until its close, as a handle whose whole reads of up to 4 KB (the
// blocks of an index file) may be kept in memory and served again, while no
// network runs; any write, truncation, rename, unlink or close through any
// handle drops what is kept. Never fails (a handle not open is ignored).
void OSCACHEBLOCKS(int16_t h);
// Bytes the block cache holds now (for tests and measurements).
uint32_t BlockCacheBytes();
// Marks h, until its close, as a handle whose file (the data file of a table,
// up to 64 MB) may be kept in memory in 64 KB windows, each read from the
// host whole when bytes read before inside it are asked again, while no
// network runs; the same drops as OSCACHEBLOCKS. Never fails (a handle not
// open is ignored).
void OSCACHEFILE(int16_t h);
// Bytes the file cache holds now (for tests and measurements).
uint64_t FileCacheBytes();
// Writes count bytes at h's position and advances it; a full disk stops the
// write short without a status (*nwritten tells). 0 or the status.
int16_t OSWRITE(int16_t h, const void *buf, uint16_t count, uint16_t *nwritten);
int16_t OSWRITEEXACT(int16_t h, const void *buf, uint16_t count);  // 0, -1 short, or status
// Sets h's position (origin 0 start, 1 current, 2 end) into *newPos; a bad
// origin or a position before the start raises internal error 19, one past
// 2 GB gives -1.
int16_t OSSEEK(int16_t h, int32_t offset, int16_t origin, int32_t *newPos);
// Creates or truncates path (after closing every table file to free a handle)
// and opens it with the sharing mode into *h. A file another program holds is
// not truncated: 0, KLERR_FILE_LOCKED when another program holds it deny-all
// or in compatibility mode (or, for a create in compatibility mode, has it
// open at all), or the status.
int16_t OSCREATE(const char *path, int16_t *h, int16_t shareMode = kShareDenyNone);
// Creates path only when no entry of that name exists (in any letter case) and
// opens it with the sharing mode into *h. 0, -1 when it exists, or the status.
int16_t OSCREATENEW(const char *path, int16_t *h, int16_t shareMode = kShareDenyNone);
// Opens an existing file read-write with the sharing mode (kShareDenyNone or
// kShareDenyAll, both compatibility mode while NETTYPE is 0; kShareCompat)
// into *h, closing every table file through closeAllHook when no handle is
// left. 0; KLERR_FILE_NOT_FOUND, KLERR_FILE_LOCKED (sharing conflict or
// access denied), KLERR_NO_FILE_HANDLES, the trapped device code, or -1.
int16_t OSOPENRW(int16_t *h, int16_t shareMode, const char *path);
// OSOPENRW for table and index files: when the host refuses the file for
// writing (no write permission, EACCES/EPERM, or a read-only medium, EROFS)
// and the mode is deny-none, the file is opened for reading only instead.
// That refusal is no failure: no DOS error is recorded and no device handler
// runs, so a table on a write-protected medium never stops the engine. The
// statuses are OSOPENRW's (those of the open for reading, when it was made).
int16_t OSOPENTABLE(int16_t *h, int16_t shareMode, const char *path);
// 1 when h was opened for reading only (by OSOPENTABLE), else 0. A write
// through such a handle is refused with KLERR_WRITE_PROTECTED_TABLE.
int16_t OSREADONLY(int16_t h);
int16_t OSCLOSE(int16_t h);  // frees h whatever the host reports; 0 or the status

// ---- Holds -------------------------------------------------------------------------
// A compatibility-mode open makes the file this program's while it has it
// open: an exclusive lock on the reserved byte (a shared one through a
// descriptor opened for reading only), so another program's open of it in
// any mode, and its create over it, gives KLERR_FILE_LOCKED, and this
// program's open is refused while another program has the file open under a
// sharing mode. The held files are known by their identity (device, inode);
// this program's own further opens and creates of a file it holds take no
// sharing lock of their own (two descriptors' locks would conflict even in
// one program) and keep the hold until the last of them is closed.
//
// OSHOLDFILE keeps the sharing lock of open handle h (its hold, or its
// deny-none lock) in force after h is closed, until OSRELEASEFILE: a save and
// handle recovery close table files and open them again later, and the file
// must not be free for another program in between. Returns the hold to
// release, or 0 when h carries no such lock (nothing to keep). Never fails.
int32_t OSHOLDFILE(int16_t h);
void OSRELEASEFILE(int32_t hold);  // 0 is allowed; never fails
int16_t OSHELDFILES();             // files this program holds now (for tests)
int16_t OSRENAME(const char *oldPath, const char *newPath);  // never replaces; 0 or status
int16_t OSUNLINK(const char *path);                          // 0 or the status
// Exclusive byte-range lock that never waits, and its release: 0, or 1 when
// refused or failed (never raises; OSDOSERRNO tells why).
int16_t OSLOCK(int16_t h, int32_t offset, int32_t length);
int16_t OSUNLOCK(int16_t h, int32_t offset, int32_t length);

// Directory search over ordinary files; the pattern's last part may hold ? and *.
struct FindState {
  void *impl = nullptr;  // owned by the OS layer; freed by OSDIREND or the last OSDIRNEXT
  char name[13] = {};    // current match, at most 8.3
};
// Start a search (ending any earlier one in st) and step it: 0 with st->name
// set when one was found; else the search is released and the result is -1
// at the end (or the trapped device code), the status when the directory
// cannot be read, KLERR_NO_MEMORY.
int16_t OSDIRFIRST(const char *pattern, FindState *st);
int16_t OSDIRNEXT(FindState *st);
int16_t OSCURRFILE(FindState *st, char *dst);  // copies the name (13 bytes); always 0
void OSDIREND(FindState *st);                  // releases the search; never fails

struct FileStatus {
  bool isDirectory = false;
  int32_t size = 0;
};
int16_t OSFILESTAT(FileStatus *out, const char *path);  // 0 or status; size capped at 2 GB - 1
// 1 when the path is an existing directory, else 0 (a failure is only noted).
int16_t OSISDOSDIR(const char *path);
void OSDELAY(uint16_t milliseconds);
int32_t OSFILELENGTH(int16_t h);  // bytes (capped at 2 GB - 1), or -1 on failure
// Current directory of a drive (0 = current drive, 1 = A, 2 = B, 3 = C, ...),
// without drive and leading "\"; buf holds at least kMaxPathLen + 1 bytes.
// 0 on success, -1 on failure (drive not ready or not mapped).
int16_t OSGETCURDIR(int16_t drive, char *buf);
int16_t OSGETDISK();             // current drive, 0 = A
// Eight unpredictable characters (no extension) into buf (9 bytes), naming
// nothing in the current directory, alone or with ".DB". 0; -1 after 100
// names that were taken; the status of a path that cannot be resolved.
int16_t OSTMPNAM(char *buf);
int16_t OSMAJOR();               // 5
int16_t OSDOSERRNO();            // DOS error number of the last failed call (not mapped)
int16_t OSRAND();                // 0..32767
int16_t OSCKSTK(uint16_t limit);  // 1 when more than limit bytes of stack remain (or unknown)
// Nesting brackets, only the outermost pair acts, never fail: install
// klHWHandler (when HWHANDLER is set) and hold break signals back for an
// engine call; the restores deliver held signals when the last bracket closes.
void OSSAVEHWHANDLER();
void OSRESTOREHWHANDLER();
void OSSAVECBRKHANDLER();
void OSRESTORECBRKHANDLER();

// ---- Error-raising wrappers ------------------------------------------------------
// A wrapper raises its primitive's status through KLERROR, a status of -1 as
// KLERR_HARDWARE; the ...NC variants raise nothing but internal errors.
void *MALLOC1(uint32_t size);                  // not zeroed; raises KLERR_NO_MEMORY
void *CALLOC1(uint16_t count, uint16_t size);  // zero-filled; raises KLERR_NO_MEMORY
int16_t FREE1(void *p);                        // null allowed; returns 0
void FREE1ANDNULL(void **p);                   // FREE1(*p), then *p = null
int16_t OPEN1(const char *path, int16_t mode = kShareDenyNone);  // OSOPENRW; the handle
int16_t OPENTABLE1(const char *path, int16_t mode);  // OSOPENTABLE (maybe read-only); the handle
int16_t CREAT1(const char *path, int16_t attrib = 0);   // deny-none create/truncate; the handle
void CLOSE1(int16_t h);
uint16_t READ1(int16_t h, void *buf, uint16_t count);   // bytes read, short at the end
int32_t READNC(int16_t h, void *buf, uint16_t count);   // bytes read, or -1
uint16_t WRITE1(int16_t h, const void *buf, uint16_t count);   // bytes written, short when full
uint16_t WRITENC(int16_t h, const void *buf, uint16_t count);  // bytes written, 0 on failure
uint16_t APPEND1(int16_t h, const void *buf, uint16_t count);  // as WRITE1
int32_t LSEEK1(int16_t h, int32_t offset, int16_t origin);     // the new position
int32_t LSEEKNC(int16_t h, int32_t offset, int16_t origin);    // the new position, or -1
void RENAME1(const char *oldName, const char *newName);  // raises kIntRenameFailed on failure
int16_t RANDOM();                 // OSRAND()
void SLEEPM(uint16_t milliseconds);  // OSDELAY
int16_t DRIVEREADY(int16_t drive);  // drive 0 = current, 1 = A, ...; clears INT_ERROR_CODE
int16_t REQMEM(uint16_t kilobytes); // 1, or SETKLERROR(KLERR_NO_MEMORY)
// Runs op inside its own exception frame and memory mark; op's result, or 0
// when an engine error was raised inside it: the raise ends here, its code
// stays in KL_ERROR_CODE and EX_ERROR is cleared (EX_INTERNAL stays pending).
int16_t SAREAOP(int16_t (*op)(void *ctx), void *ctx);

}  // namespace kl

#endif  // ENGINE_CORE_OS_LAYER_H
