// names.h - table and file names: validation, splitting, joining, full paths
// and extensions.
//
// Buffers for full names hold at least kMaxPathLen + 1 bytes (os_layer.h).
// Extensions belong to the last path component only: a "." inside a directory
// name is never taken for the start of an extension.
#ifndef ENGINE_STORAGE_NAMES_H
#define ENGINE_STORAGE_NAMES_H

#include <cstdint>

namespace kl {

struct RD;

extern const char FILEDELIMS[];  // "\\/"
extern const char DBE[];         // "DB"

int16_t CHECKNAME(const char *name);
// Drive ("c:" or empty), directory (up to and including the last separator),
// file name (up to the first "." of the last component) and extension (the
// rest, dot included). Each buffer holds kMaxPathLen + 1 bytes.
void PARSEFILENAME(const char *name, char *drive, char *dir, char *file, char *ext);
void MAKEFILENAME(char *out, const char *drive, const char *dir, const char *file, const char *ext);
// Full path of name into out (out may be name). Returns 1, or 0 when the full
// path would not fit kMaxPathLen; raises 1 when a relative name's drive is not ready.
int16_t REALNAME(char *out, const char *name);
// The name with the extension of its last component replaced by ext; out is
// left empty when the result would not fit kMaxPathLen.
void CHGEXT(char *out, const char *name, const char *ext);
void CHGEXTDB(char *out, const char *name);
int16_t ZAPEXT(char *name);
void GETEXTNODOT(char *out, const char *name);  // out holds kMaxPathLen + 1 bytes
int16_t ISEXTEQUAL(const char *name, const char *ext);
int16_t ISDIRNAME(char *name);  // may append "\" to name (buffer of kMaxPathLen + 1)
int16_t FINDFILE(const char *pattern);
void MKRNAME(char *out, const RD *rd);
void UNLINK2(const char *name);  // internal error 217 on failure

}  // namespace kl

#endif  // ENGINE_STORAGE_NAMES_H
