// errors.h - error codes, raising and catching, temporary memory levels.
//
// An error deep inside the engine is raised with KLERROR (or INTERNERR for an
// internal error): the code is stored, an exception bit is marked pending and
// CHECKEX throws EngineRaise. Every routine that must survive an error below it
// owns an ExFrame (one entry of the 10-deep frame stack) and catches
// EngineRaise inside the frame's lifetime. After a catch it asks POLLEX what is
// pending and either handles it or passes it on with CHECKEX (which throws
// again, to the next outer frame, because the exception is still pending).
//
// Only code that owns an ExFrame catches EngineRaise. Exported functions catch
// everything (std::bad_alloc becomes code 40) and return an error code.
//
// Temporary memory (GETM) lives in levels opened by MARKM and freed as a whole
// by POPM/POPMALL; the call frame closes every level when a call is left, so a
// raise never leaks temporary memory.
#ifndef ENGINE_CORE_ERRORS_H
#define ENGINE_CORE_ERRORS_H

#include <cstddef>
#include <cstdint>

#include "engine/core/error_codes.h"

namespace kl {

// ---- Error variables (engine-wide) ----------------------------------------
extern int16_t KL_ERROR_CODE;   // current error code; 0 = none
extern int16_t HW_ERROR_CODE;   // trapped device error / internal error; wins at call exit
extern int16_t INT_ERROR_CODE;  // error that leaves files in doubt; stops the engine at call exit

// Engine state: 0 not started, 1 running, 2 stopped by a fatal error.
extern int16_t ISAM_STATE;

// The tear-down that INTERR runs (EXITISAMSTATE with its flag). Installed by
// the engine session at every start; null while no engine was started (and in
// low-level unit tests).
using TeardownFn = int16_t (*)(int16_t flag);
extern TeardownFn teardownHook;

// ---- Internal errors ---------------------------------------------------------
// Internal error numbers (200 to 250): faults of the engine itself or of files
// in doubt. Raising one stops the engine (state 2); KLERRMSG shows the number.
constexpr int16_t kIntRecordTooBig = 200;       // a record or header too large to create
constexpr int16_t kIntUnwrittenBlock = 203;     // write-back met an earlier block not in the buffer
constexpr int16_t kIntNoCursor = 216;           // a cursor operation without a cursor or block
constexpr int16_t kIntDeleteFailed = 217;       // deleting a file the engine made failed
constexpr int16_t kIntRenameFailed = 218;       // changing a file's name failed
constexpr int16_t kIntLockSeqUnderflow = 219;   // a lock sequence ended that was not begun
constexpr int16_t kIntForceLockOpen = 220;      // a lock file to force open could not be opened
constexpr int16_t kIntLockSeqOpen = 221;        // a lock sequence is open where none may be
constexpr int16_t kIntNotRegistered = 223;      // a registration taken out that was not made
constexpr int16_t kIntRegistrationsFull = 224;  // no free entry in the registration table
constexpr int16_t kIntLockFileOpen = 225;       // a second lock file opened inside a sequence
constexpr int16_t kIntLockFileMissing = 226;    // a lock file that must exist does not
constexpr int16_t kIntLockFileVersion = 227;    // a lock file of another version
constexpr int16_t kIntLockFileStuck = 228;      // an empty lock file could not be deleted
constexpr int16_t kIntRegistrationCount = 229;  // a registration counted more than 250 times
constexpr int16_t kIntNoImageArea = 230;        // an image area that is not in the lock file
constexpr int16_t kIntNoRecordLock = 231;       // releasing a record lock that is not there
constexpr int16_t kIntNoFrame = 232;            // an error raised with no exception frame
constexpr int16_t kIntFrameStack = 234;         // exception frame stack over- or underflow
constexpr int16_t kIntOutsideWindow = 236;      // a cursor outside its image-area window

// Puts every variable of this module back to its value at program load (error
// codes, engine state, exception state, the tear-down hook). For the engine
// stop and tests; no engine call may be running.
void ResetErrorState();

// ---- Error routines --------------------------------------------------------
int16_t SETKLERROR(int16_t code);  // sets KL_ERROR_CODE, returns 0; never raises
int16_t CLRKLERROR();              // clears KL_ERROR_CODE and REGFINDCODE, returns 0
// Sets KL_ERROR_CODE to code, marks EX_ERROR pending and raises EngineRaise
// (after kIntNoFrame when no frame is open).
[[noreturn]] void KLERROR(int16_t code);
// Puts code in KL_ERROR_CODE and HW_ERROR_CODE and, unless the engine is
// already stopped, sets state 2 and runs teardownHook(1). Never raises: an
// error inside the tear-down ends it early.
void INTERR(int16_t code);
// INTERR(code), then marks EX_INTERNAL pending and raises EngineRaise.
[[noreturn]] void INTERNERR(int16_t code);
// As INTERNERR; first keeps fileName (cut to 255 characters) for InternalErrorFile.
[[noreturn]] void INTERNFERR(int16_t code, const char *fileName);
// The file name kept by the last INTERNFERR, for diagnosis ("" if none).
const char *InternalErrorFile();

// REGFINDCODE: engine code of the last failed table lookup or registration.
extern int16_t REGFINDCODE;

// ---- Exception frames --------------------------------------------------------
// Thrown by CHECKEX; carries nothing: what happened is in EXVECTOR and the
// error variables.
struct EngineRaise {};

constexpr int kMaxExFrames = 10;
extern uint16_t EXVECTOR;  // pending exceptions, bit n for exception n
extern int16_t STACKX;     // frames in use

// Exception numbers.
constexpr int16_t EX_CHANGED = 1;   // table changed by another user: redo on fresh data
constexpr int16_t EX_LOWDISK = 4;   // low disk (raised by nothing in this engine)
constexpr int16_t EX_INTERNAL = 6;  // internal error; the engine is already stopped
constexpr int16_t EX_ERROR = 7;     // an error whose code is in KL_ERROR_CODE

void EXINIT();  // no exception pending, no frame in use
void PUSHEX();  // opens a frame; raises kIntFrameStack with kMaxExFrames in use
void POPEX();   // closes a frame; raises kIntFrameStack with none in use
void SETEX(int16_t n);    // marks exception n pending (n outside 0..15: nothing)
void RESETEX(int16_t n);  // clears exception n (n outside 0..15: nothing)
// The lowest pending exception among 1 to 5, else 0 (EX_INTERNAL and
// EX_ERROR are never reported here).
int16_t POLLEX();
int16_t EXNOTLOWDISK();  // POLLEX(), but 0 for EX_LOWDISK
// Nothing when no exception is pending; else raises EngineRaise (after INTERR
// with kIntNoFrame when no frame is open). The exception stays pending.
void CHECKEX();
// Clears the exception POLLEX reports, then POPEX. EX_ERROR and EX_INTERNAL
// stay pending (POLLEX does not report them).
void POPANDRESETCURREX();

// One exception frame for the lifetime of the object. The destructor pops the
// frame unless pop() or popAndReset() already did, so a frame is popped exactly
// once on every way out, also while an EngineRaise unwinds through it.
class ExFrame {
 public:
  ExFrame() { PUSHEX(); }
  ~ExFrame();
  ExFrame(const ExFrame &) = delete;
  ExFrame &operator=(const ExFrame &) = delete;
  void pop();          // POPEX now
  // The raise caught here is handled: POPANDRESETCURREX, and the error
  // exception (7) is cleared too, which POLLEX does not report, so a later
  // CHECKEX of the same call does not raise it again. Its code stays set.
  void popAndReset();
 private:
  bool popped_ = false;
};

// Runs work() inside a frame of its own. Returns true when it completed, false
// when an engine error was raised inside it; the exception then stays pending
// and the frame is already popped, so the caller may clean up and CHECKEX().
template <class F>
bool WithFrame(F &&work) {
  ExFrame frame;
  try {
    work();
    return true;
  } catch (const EngineRaise &) {
    frame.pop();
    return false;
  }
}

// ---- Temporary memory levels -----------------------------------------------
extern int16_t ACTMEMPTR;  // current level, -1 when none is open
void MARKM();  // opens a level (past the sixth, blocks go to the sixth level's chain)
// size zero-filled bytes of the current level (level 0 is opened when none
// is), 8-byte aligned; null for size 0. Raises KLERR_NO_MEMORY.
void *GETM(uint16_t size);
void POPM();     // frees the current level's blocks and closes it; nothing when none is open
void POPMALL();  // closes every level
// For tests: total size of each block of the current level's chain, in order;
// returns the number of blocks (writes at most max entries).
int MemLevelBlocks(uint32_t *sizes, int max);

// RAII memory mark: MARKM now, POPM at scope exit.
class MemMark {
 public:
  MemMark() { MARKM(); }
  ~MemMark() { POPM(); }
  MemMark(const MemMark &) = delete;
  MemMark &operator=(const MemMark &) = delete;
};

// ---- Resource checks ---------------------------------------------------------
// 1 when more than bytes of stack are left, else 0 with KLERR_NO_STACK set.
int16_t CKSTACK(uint16_t bytes);
// 1 when more than bytes + 512 bytes of memory are free, else 0 with
// KLERR_NO_MEMORY set.
int16_t CKMEM(uint16_t bytes);

}  // namespace kl

#endif  // ENGINE_CORE_ERRORS_H
