// session.h - the engine's life cycle, start-up defaults, state checks and the
// call frame every exported function runs in.
#ifndef ENGINE_API_SESSION_H
#define ENGINE_API_SESSION_H

#include <cstdint>
#include <new>

#include "engine/core/errors.h"

namespace kl {

// Start-up defaults (read at each start) and the active limits.
extern int16_t DEFSWAPSIZE;
extern int16_t DEFMAXTABLES;
extern int16_t DEFMAXRECBUFS;
extern int16_t DEFMAXLOCKS;
extern int16_t DEFMAXFILES;
extern const char *DEFSORTTABLE;  // null: the built-in order
extern int16_t DEFHWHANDLER;
extern int16_t MAXTABLES;
extern int16_t MAXRECBUFS;
extern int16_t MAXLOCKS;
// The network directory (made absolute for net types 2 to 8) and user name.
extern char NETDIR[256];
extern char netUser[16];

// State checks; none raises. ISVALKLSTATE clears the three error codes, then
// gives 1 while the engine runs, else 0 with KLERR_NOT_INITIALIZED or
// KLERR_PREVIOUS_FATAL. ISVALINITSTATE: 1 when a start may begin, else 0 with
// KLERR_ALREADY_INITIALIZED. ISVALNETSTATE: 1 after a networked start, else 0
// with KLERR_NOT_NET_INITIALIZED.
int16_t ISVALKLSTATE();
int16_t ISVALINITSTATE();
int16_t ISVALNETSTATE();
// 1 when text is null or holds at most maxLen characters, else 0 with
// KLERR_INVALID_ARGUMENT.
int16_t CKSTRINGLEN(const char *text, int16_t maxLen);

// Starts the engine: OS layer, network parameters, memory check, sort order,
// login, handle and buffer lists, swap buffer; state 1. Returns the error code
// (0 started); a failed start has undone its set-up and leaves the engine not
// started. Never raises.
int16_t INITISAMSTATE(int16_t maxFiles, const char *sortTable, const char *netDir,
                      int16_t netKind, const char *userName, int16_t swapSize);
// Releases everything the session holds (record buffers, tables saved and
// closed, descriptors, swap buffer, registrations, login, sort order), each
// step in a frame of its own; a running engine is then stopped (state 0).
// Returns the first step's error code, else KL_ERROR_CODE. Never raises.
int16_t EXITISAMSTATE(int16_t flag);
// Checks a start's network parameters: net type 1..8 (KLERR_INVALID_NET_TYPE),
// user name of at most 15 characters (KLERR_INVALID_ARGUMENT), directory under
// 79 characters and, for types 2..8, an existing one, made a full path into
// dirOut (kMaxPathLen + 1 bytes; else KLERR_INVALID_DIRECTORY). 1, or 0 with
// the code set; raises what REALNAME raises.
int16_t CKNETPARAM(char *dirOut, const char *netDir, int16_t netType, const char *userName);

// The call frame. INITKLIF pushes the call's exception frame, opens memory
// level 0, installs the device-error handler and holds off break signals, then
// checks state, stack and memory: 1 to go on, else 0 with the code set
// (raises kIntFrameStack when no frame is left). EXITKLIF undoes all of it
// (the outermost one also lets go of the call's lock files and clears every
// pending exception), stops the engine when INT_ERROR_CODE is set, and
// returns the code the exported function returns (HW_ERROR_CODE when set); it
// never raises.
int16_t INITKLIF();
int16_t EXITKLIF();

// Runs work() between enter() and leave() and returns leave()'s code: errors
// raised below end the work; std::bad_alloc becomes KLERR_NO_MEMORY, any
// other exception KLERR_HARDWARE. Never throws.
template <int16_t (*Enter)(), int16_t (*Leave)(), class F>
int16_t RunInFrame(F &&work) noexcept {
  try {
    if (Enter()) {
      try {
        work();
      } catch (const EngineRaise &) {
      } catch (const std::bad_alloc &) {
        KL_ERROR_CODE = KLERR_NO_MEMORY;
      }
    }
  } catch (const EngineRaise &) {
  } catch (const std::bad_alloc &) {
    KL_ERROR_CODE = KLERR_NO_MEMORY;
  } catch (...) {
    KL_ERROR_CODE = KLERR_HARDWARE;
  }
  return Leave();
}

// Runs work() in the call frame and returns the call's error code.
template <class F>
int16_t KlCall(F &&work) noexcept {
  return RunInFrame<INITKLIF, EXITKLIF>(work);
}

// The light path of the call frame, for exported calls that open no file,
// take no lock and no temporary memory (the field functions on the buffer of
// a table handle: they read the buffer and the descriptor in memory). It
// checks what INITKLIF checks, in the same order and with the same codes, and
// keeps the call's exception frame; it leaves out what guards file work only
// (see session.cc). LeaveLightFrame returns the code as EXITKLIF does and
// takes the full way out when anything is left to undo. Neither raises.
int16_t EnterLightFrame();
int16_t LeaveLightFrame();

// KlCall in the light frame.
template <class F>
int16_t KlLightCall(F &&work) noexcept {
  return RunInFrame<EnterLightFrame, LeaveLightFrame>(work);
}

// For tests: put every engine-wide variable of this module back to its value
// at program load (defaults included). The engine must not be running.
void ResetSessionDefaults();
// For tests and embedders that start over: every module's reset (errors,
// OS layer flags and hooks, storage chains, session defaults). The engine
// must not be running.
void ResetEngineState();

}  // namespace kl

#endif  // ENGINE_API_SESSION_H
