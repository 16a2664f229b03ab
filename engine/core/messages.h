// messages.h - the message text of every error code.
#ifndef ENGINE_CORE_MESSAGES_H
#define ENGINE_CORE_MESSAGES_H

#include <stdint.h>

#include "engine/core/error_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Message text of a code; works in any engine state and never fails: a code
// without a text gives "Undefined errorcode". Codes 200 to 250 share one
// internal-error buffer, rewritten by the next such call.
const char *KLERRMSG(int16_t code);

#ifdef __cplusplus
}
#endif

#endif  // ENGINE_CORE_MESSAGES_H
