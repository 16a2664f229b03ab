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

// 1 when name is a valid table name: under 63 characters, an optional drive
// letter, components of at most 8 letters, digits or name characters (no ".",
// no blank) separated by single "\" or "/"; else 0.
int16_t CHECKNAME(const char *name);
// Drive ("c:" or empty), directory (up to and including the last separator),
// file name (up to the first "." of the last component) and extension (the
// rest, dot included). Each buffer holds kMaxPathLen + 1 bytes.
void PARSEFILENAME(const char *name, char *drive, char *dir, char *file, char *ext);
// Joins the parts (which may lie in out) into out, cut to kMaxPathLen.
void MAKEFILENAME(char *out, const char *drive, const char *dir, const char *file, const char *ext);
// Full path of name into out (out may be name): lower-case drive letter, the
// drive's current directory before a relative directory; "." and ".." are
// kept as written. Returns 1, or 0 when name or the full path would not fit
// kMaxPathLen; raises KLERR_DRIVE_NOT_READY when a relative name's drive is not ready.
int16_t REALNAME(char *out, const char *name);
// The name with the extension of its last component replaced by ext; out is
// left empty when the result would not fit kMaxPathLen.
void CHGEXT(char *out, const char *name, const char *ext);
void CHGEXTDB(char *out, const char *name);  // CHGEXT with "DB"
// Cuts name at the last "." of its last component: 1, or 0 when there is none.
int16_t ZAPEXT(char *name);
// The extension of the last component without its dot ("" for none) into out
// (kMaxPathLen + 1 bytes).
void GETEXTNODOT(char *out, const char *name);
int16_t ISEXTEQUAL(const char *name, const char *ext);  // 1 when equal ignoring case
// 1 when name is empty, a bare drive, ends with a separator, or is an existing
// directory (then "\" is appended; the buffer holds kMaxPathLen + 1); else 0.
// Raises what REALNAME raises.
int16_t ISDIRNAME(char *name);
int16_t FINDFILE(const char *pattern);  // 1 when an ordinary file matches; never raises
// The table name of rd into out (kMaxPathLen + 1): its full file name without
// the extension, in lower case but for an upper-case first character.
void MKRNAME(char *out, const RD *rd);
// Deletes a file the engine made; raises kIntDeleteFailed when it cannot
// (raises what REALNAME raises).
void UNLINK2(const char *name);

}  // namespace kl

#endif  // ENGINE_STORAGE_NAMES_H
