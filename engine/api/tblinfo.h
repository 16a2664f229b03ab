// tblinfo.h - table information queries: the helpers behind KLTBLNAME,
// KLFLDHANDLE, KLFLDNAME, KLFLDTYPE and the other exported queries.
#ifndef ENGINE_API_TBLINFO_H
#define ENGINE_API_TBLINFO_H

#include <cstdint>

#include "engine/api/engine_api.h"

namespace kl {

struct RD;

// None of these raises.
// 1 when fh is 1..the current table's number of fields, else 0 with
// KLERR_INVALID_FIELD_HANDLE.
int16_t ISVALIDFLDHNDL(FIELDHANDLE fh);
// Number of the first field of rd whose name equals `name` ignoring ASCII
// letter case, else 0 with KLERR_INVALID_FIELD_NAME.
FIELDHANDLE NUMFLD(const RD *rd, const char *name);
// Copies text and its terminator into buf when the text is shorter than size;
// else 0 with KLERR_BUFFER_TOO_SMALL, buf untouched.
int16_t BUFCOPY(char *buf, const char *text, int16_t size);

}  // namespace kl

#endif  // ENGINE_API_TBLINFO_H
