// names.cc - table and file names: validation, splitting, joining, full paths
// and extensions.
//
// Two rules keep derived names honest on a host with deep directories:
//  - an extension is looked for only in the last path component, so a "." in
//    a directory name never decides where a name is cut or changed;
//  - a name is never silently shortened into another path: REALNAME answers 0
//    when the full path would not fit kMaxPathLen, and CHGEXT leaves an empty
//    name (which opens nothing) when the changed name would not fit.
#include "engine/storage/names.h"

#include <cstring>

#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/storage/compare.h"
#include "engine/storage/table_file.h"

namespace kl {

const char FILEDELIMS[] = "\\/";
const char DBE[] = "DB";

namespace {

// Characters a table name may hold besides ASCII letters and digits.
const char kNameChars[] = "*?$#&@!%()-{}'`_^~";

bool isSep(char c) { return c == '\\' || c == '/'; }

// Index of the first character of the last path component.
size_t lastComponent(const char *name) {
  size_t start = 0;
  for (size_t i = 0; name[i] != '\0'; ++i)
    if (isSep(name[i]) || (i == 1 && name[1] == ':')) start = i + 1;
  return start;
}

// Copies at most kMaxPathLen characters of [s, s + n) and terminates.
void copyPart(char *dst, const char *s, size_t n) {
  if (n > static_cast<size_t>(kMaxPathLen)) n = kMaxPathLen;
  std::memmove(dst, s, n);
  dst[n] = '\0';
}

}  // namespace

int16_t CHECKNAME(const char *name) {
  if (std::strlen(name) >= 63) return 0;
  const char *p = name;
  if (p[0] != '\0' && p[1] == ':') {
    if (!ISALPHA1(static_cast<uint8_t>(p[0]))) return 0;
    p += 2;
  }
  int inComponent = 0;
  bool afterSep = false;
  for (; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (isSep(*p)) {
      if (afterSep) return 0;  // "\\" or "//"
      afterSep = true;
      inComponent = 0;
      continue;
    }
    afterSep = false;
    if (c == ' ' || c == '.') return 0;
    if (++inComponent > 8) return 0;
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && std::strchr(kNameChars, c) == nullptr) return 0;
  }
  return 1;
}

// Each part buffer holds kMaxPathLen + 1 bytes. A part is cut only when the
// name itself is longer than kMaxPathLen, which REALNAME refuses anyway.
void PARSEFILENAME(const char *name, char *drive, char *dir, char *file, char *ext) {
  size_t pos = 0;
  if (name[0] != '\0' && name[1] == ':') {
    copyPart(drive, name, 2);
    pos = 2;
  } else {
    drive[0] = '\0';
  }
  size_t last = lastComponent(name);
  if (last < pos) last = pos;
  copyPart(dir, name + pos, last - pos);
  const char *rest = name + last;
  const char *dot = std::strchr(rest, '.');
  size_t fileLen = dot != nullptr ? static_cast<size_t>(dot - rest) : std::strlen(rest);
  copyPart(file, rest, fileLen);
  copyPart(ext, rest + fileLen, std::strlen(rest + fileLen));
}

void MAKEFILENAME(char *out, const char *drive, const char *dir, const char *file,
                  const char *ext) {
  // The parts may live in out itself: join in a local buffer first.
  char buf[4 * (kMaxPathLen + 1)];
  size_t n = 0;
  for (const char *part : {drive, dir, file, ext}) {
    size_t len = std::strlen(part);
    std::memcpy(buf + n, part, len);
    n += len;
  }
  buf[n] = '\0';
  copyPart(out, buf, n);
}

int16_t REALNAME(char *out, const char *name) {
  if (std::strlen(name) > static_cast<size_t>(kMaxPathLen)) return 0;
  char drive[kMaxPathLen + 1], dir[kMaxPathLen + 1], file[kMaxPathLen + 1], ext[kMaxPathLen + 1];
  PARSEFILENAME(name, drive, dir, file, ext);

  int16_t driveNo = 0;  // the current drive
  if (drive[0] == '\0') {
    drive[0] = static_cast<char>('a' + OSGETDISK());
    drive[1] = ':';
    drive[2] = '\0';
  } else {
    drive[0] = static_cast<char>(TOLOWER1(static_cast<uint8_t>(drive[0])));
    // A character that is no letter names no drive: 99 is never mapped.
    driveNo = drive[0] >= 'a' && drive[0] <= 'z' ? static_cast<int16_t>(drive[0] - 'a' + 1) : 99;
  }

  char fullDir[2 * (kMaxPathLen + 2)];
  if (!isSep(dir[0])) {
    if (!DRIVEREADY(driveNo)) KLERROR(KLERR_DRIVE_NOT_READY);
    char cur[kMaxPathLen + 1];
    if (OSGETCURDIR(driveNo, cur) != 0) KLERROR(KLERR_DRIVE_NOT_READY);
    fullDir[0] = '\0';
    if (cur[0] != '\0') {
      std::strcat(fullDir, "\\");
      std::strcat(fullDir, cur);
    }
    std::strcat(fullDir, "\\");
    std::strcat(fullDir, dir);
  } else {
    std::strcpy(fullDir, dir);
  }
  if (std::strlen(drive) + std::strlen(fullDir) + std::strlen(file) + std::strlen(ext) >
      static_cast<size_t>(kMaxPathLen))
    return 0;
  MAKEFILENAME(out, drive, fullDir, file, ext);
  return 1;
}

void CHGEXT(char *out, const char *name, const char *ext) {
  size_t start = lastComponent(name);
  const char *dot = std::strchr(name + start, '.');
  size_t keep = dot != nullptr ? static_cast<size_t>(dot - name) : std::strlen(name);
  size_t extLen = std::strlen(ext);
  if (keep + 1 + extLen > static_cast<size_t>(kMaxPathLen)) {
    out[0] = '\0';
    return;
  }
  char buf[kMaxPathLen + 1];
  std::memcpy(buf, name, keep);
  buf[keep] = '.';
  std::memcpy(buf + keep + 1, ext, extLen + 1);
  std::memcpy(out, buf, keep + extLen + 2);
}

void CHGEXTDB(char *out, const char *name) { CHGEXT(out, name, DBE); }

int16_t ZAPEXT(char *name) {
  char *dot = std::strrchr(name + lastComponent(name), '.');
  if (dot == nullptr) return 0;
  *dot = '\0';
  return 1;
}

// out holds kMaxPathLen + 1 bytes.
void GETEXTNODOT(char *out, const char *name) {
  const char *dot = std::strchr(name + lastComponent(name), '.');
  if (dot == nullptr) {
    out[0] = '\0';
    return;
  }
  copyPart(out, dot + 1, std::strlen(dot + 1));
}

// The whole extension is compared: for the 8.3 names the engine makes this is
// the comparison of at most 3 characters, and a longer host extension never
// passes for a shorter one.
int16_t ISEXTEQUAL(const char *name, const char *ext) {
  char own[kMaxPathLen + 1];
  GETEXTNODOT(own, name);
  const char *a = own;
  const char *b = ext;
  for (;; ++a, ++b) {
    if (TOUPPER1(static_cast<uint8_t>(*a)) != TOUPPER1(static_cast<uint8_t>(*b))) return 0;
    if (*a == '\0') return 1;
  }
}

// A trailing "/" counts like a trailing "\": both are separators, and testing
// the disk for "dir/" would only lead to "dir/\".
int16_t ISDIRNAME(char *name) {
  size_t len = std::strlen(name);
  if (len == 0) return 1;
  if (len == 2 && name[1] == ':') return 1;
  if (isSep(name[len - 1])) return 1;
  char full[kMaxPathLen + 1];
  if (!REALNAME(full, name)) return 0;
  if (!OSISDOSDIR(full)) return 0;
  if (len + 1 > static_cast<size_t>(kMaxPathLen)) return 0;
  name[len] = '\\';
  name[len + 1] = '\0';
  return 1;
}

int16_t FINDFILE(const char *pattern) {
  FindState st;
  int16_t found = OSDIRFIRST(pattern, &st) == 0 ? 1 : 0;
  OSDIREND(&st);
  return found;
}

// out holds kMaxPathLen + 1 bytes.
void MKRNAME(char *out, const RD *rd) {
  const std::string &src = rd->fileName;
  copyPart(out, src.c_str(), src.size());
  for (char *p = out; *p != '\0'; ++p) *p = static_cast<char>(TOLOWER1(static_cast<uint8_t>(*p)));
  if (out[0] != '\0') out[0] = static_cast<char>(TOUPPER1(static_cast<uint8_t>(out[0])));
  ZAPEXT(out);
}

// Deletes a file the engine made (a temporary table); the name is resolved
// like any other, and a failure is internal error 217.
void UNLINK2(const char *name) {
  char full[kMaxPathLen + 1];
  if (!REALNAME(full, name) || OSUNLINK(full) != 0) INTERNERR(kIntDeleteFailed);
}

}  // namespace kl
