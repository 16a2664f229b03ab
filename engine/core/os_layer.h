// os_layer.h - the only place where the engine reaches the host system.
//
// Two layers:
//  - primitives (OS...) never raise: they return 0 or a status (an engine code
//    after error mapping) and deliver results through out-parameters;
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

// Sharing modes of OSOPENRW.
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
// Stores 124 / 1 / 126 in HW_ERROR_CODE, KL_ERROR_CODE and INT_ERROR_CODE; the
// failed call then returns that code. Never stops the program.
void klHWHandler(int16_t deviceError);
int16_t OSHARDRETN(int16_t code);  // the handler's way back: the call fails with code

// Error mapping, the one place where host errors become engine statuses:
// DosError gives the DOS error number of an errno (ENOENT 2, ENOTDIR 3,
// EMFILE/ENFILE 4, EACCES/EPERM/EAGAIN 5, EBADF 6, EINVAL 19, ...), FailStatus
// records it for OSDOSERRNO, runs the device-error handler for a device
// failure and returns the status: 2/3 -> 5, 4 -> 70, 5 -> 4, 6/12/19 ->
// INTERNERR with that number, otherwise HW_ERROR_CODE if set, else -1.
int16_t DosError(int err);
int16_t FailStatus(int err);

// ---- Primitives --------------------------------------------------------------
int16_t OSINIT(int16_t maxFiles);  // engine start: handle budget, break deferral
void OSEXIT();                     // engine stop: restores what OSINIT installed
int16_t OSMEMREQ(int32_t bytes);  // 1 when more than bytes are free, else 0
int16_t OSALLOC(uint32_t size, void **out);  // 0, or 40 with *out null
int16_t OSDEALLOC(void *p);
int16_t OSSWAPALLOC(uint16_t count, uint16_t size, void **out);  // zeroed; 0 or 40
int16_t OSSWAPFREE(void *p);

int16_t OSREAD(int16_t h, void *buf, uint16_t count, uint16_t *nread);
int16_t OSREADEXACT(int16_t h, void *buf, uint16_t count);  // 0, -1 short, or status
int16_t OSWRITE(int16_t h, const void *buf, uint16_t count, uint16_t *nwritten);
int16_t OSWRITEEXACT(int16_t h, const void *buf, uint16_t count);
int16_t OSSEEK(int16_t h, int32_t offset, int16_t origin, int32_t *newPos);  // origin 0/1/2
int16_t OSCREATE(const char *path, int16_t *h);
int16_t OSCREATENEW(const char *path, int16_t *h);  // -1 when it exists
int16_t OSOPENRW(int16_t *h, int16_t shareMode, const char *path);
int16_t OSCLOSE(int16_t h);
int16_t OSRENAME(const char *oldPath, const char *newPath);
int16_t OSUNLINK(const char *path);
int16_t OSLOCK(int16_t h, int32_t offset, int32_t length);    // 0, nonzero when refused
int16_t OSUNLOCK(int16_t h, int32_t offset, int32_t length);  // 0 or nonzero

// Directory search over ordinary files; the pattern's last part may hold ? and *.
struct FindState {
  void *impl = nullptr;  // owned by the OS layer; freed by OSDIREND or the last OSDIRNEXT
  char name[13] = {};    // current match, at most 8.3
};
int16_t OSDIRFIRST(const char *pattern, FindState *st);  // 0 when one was found
int16_t OSDIRNEXT(FindState *st);                        // 0 when one was found
int16_t OSCURRFILE(FindState *st, char *dst);            // copies the name; always 0
void OSDIREND(FindState *st);                            // releases the search

struct FileStatus {
  bool isDirectory = false;
  int32_t size = 0;
};
int16_t OSFILESTAT(FileStatus *out, const char *path);
int16_t OSISDOSDIR(const char *path);  // nonzero when the path is an existing directory
void OSDELAY(uint16_t milliseconds);
int32_t OSFILELENGTH(int16_t h);
// Current directory of a drive (0 = current drive, 1 = A, 2 = B, 3 = C, ...),
// without drive and leading "\"; buf holds at least kMaxPathLen + 1 bytes.
// 0 on success, -1 on failure (drive not ready or not mapped).
int16_t OSGETCURDIR(int16_t drive, char *buf);
int16_t OSGETDISK();             // current drive, 0 = A
int16_t OSTMPNAM(char *buf);     // a fresh 8.3 file name in the current directory; 0 or status
int16_t OSMAJOR();
int16_t OSDOSERRNO();            // DOS error number of the last failed call (not mapped)
int16_t OSRAND();                // 0..32767
int16_t OSCKSTK(uint16_t limit);  // 1 when more than limit bytes of stack remain
void OSSAVEHWHANDLER();
void OSRESTOREHWHANDLER();
void OSSAVECBRKHANDLER();
void OSRESTORECBRKHANDLER();

// ---- Error-raising wrappers ------------------------------------------------------
void *MALLOC1(uint32_t size);                  // raises 40
void *CALLOC1(uint16_t count, uint16_t size);  // zero-filled; raises 40
int16_t FREE1(void *p);
void FREE1ANDNULL(void **p);
int16_t OPEN1(const char *path, int16_t mode = 0);      // deny-none open; raises
int16_t CREAT1(const char *path, int16_t attrib = 0);   // create/truncate; raises
void CLOSE1(int16_t h);
uint16_t READ1(int16_t h, void *buf, uint16_t count);   // may be short; raises on failure
int32_t READNC(int16_t h, void *buf, uint16_t count);   // count or -1
uint16_t WRITE1(int16_t h, const void *buf, uint16_t count);
uint16_t WRITENC(int16_t h, const void *buf, uint16_t count);  // 0 on failure
uint16_t APPEND1(int16_t h, const void *buf, uint16_t count);
int32_t LSEEK1(int16_t h, int32_t offset, int16_t origin);
int32_t LSEEKNC(int16_t h, int32_t offset, int16_t origin);  // position or -1
void RENAME1(const char *oldName, const char *newName);  // internal error 218
int16_t RANDOM();
void SLEEPM(uint16_t milliseconds);
int16_t DRIVEREADY(int16_t drive);  // drive 0 = current, 1 = A, ...; clears INT_ERROR_CODE
int16_t REQMEM(uint16_t kilobytes); // 1, or SETKLERROR(KLERR_NO_MEMORY)
// Runs op inside its own exception frame and memory mark; op's result, or 0
// when an engine error was raised inside it.
int16_t SAREAOP(int16_t (*op)(void *ctx), void *ctx);

}  // namespace kl

#endif  // ENGINE_CORE_OS_LAYER_H
