// durability_api.cc - KLSETDURABILITY and KLGETDURABILITY: what a save
// promises (engine/storage/journal.h).
//
// Decisions of this interface:
//  - The level may be set before the start or while the engine runs; it
//    applies from the next write. At each start the environment variable
//    KALINOR_DURABILITY, when set, replaces it, so a program's users can
//    choose without the program's help.
//  - After a fatal error both calls give 79, as every call does until the
//    next start.
#include "engine/api/engine_api.h"
#include "engine/core/errors.h"
#include "engine/storage/journal.h"

using namespace kl;

int16_t KLSETDURABILITY(int16_t level) {
  KL_ERROR_CODE = 0;
  if (ISAM_STATE == 2) return SETKLERROR(KLERR_PREVIOUS_FATAL), KL_ERROR_CODE;
  if (level < kDurabilityOff || level > kDurabilityFull)
    return SETKLERROR(KLERR_INVALID_ARGUMENT), KL_ERROR_CODE;
  DURABILITY = level;
  return 0;
}

int16_t KLGETDURABILITY(int16_t *level) {
  KL_ERROR_CODE = 0;
  if (level != nullptr) *level = 0;
  if (ISAM_STATE == 2) return SETKLERROR(KLERR_PREVIOUS_FATAL), KL_ERROR_CODE;
  if (level == nullptr) return SETKLERROR(KLERR_INVALID_ARGUMENT), KL_ERROR_CODE;
  *level = DURABILITY;
  return 0;
}
