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

int16_t ISVALKLSTATE();
int16_t ISVALINITSTATE();
int16_t ISVALNETSTATE();
int16_t CKSTRINGLEN(const char *text, int16_t maxLen);

int16_t INITISAMSTATE(int16_t maxFiles, const char *sortTable, const char *netDir,
                      int16_t netKind, const char *userName, int16_t swapSize);
int16_t EXITISAMSTATE(int16_t flag);
int16_t CKNETPARAM(char *dirOut, const char *netDir, int16_t netType, const char *userName);

// The call frame. INITKLIF pushes the call's exception frame, opens memory
// level 0, installs the device-error handler and holds off break signals, then
// checks state, stack and memory; EXITKLIF undoes all of it and returns the
// code the exported function returns.
int16_t INITKLIF();
int16_t EXITKLIF();

// Runs work() in the call frame and returns the call's error code. Errors
// raised below end the work; std::bad_alloc becomes code 40.
template <class F>
int16_t KlCall(F &&work) noexcept {
  try {
    if (INITKLIF()) {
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
  return EXITKLIF();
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
