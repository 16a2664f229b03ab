// net_fixture.h - what fuzz_net and make_net_seeds share: the scratch layout
// (a directory "N" under the current directory holds the control file, the
// table "T" and the lock files, and is named "N\" as the control directory,
// so the lock files a seed records name it the same way in every run), the
// table, and the layout of an input.
//
// Input layout: byte 0 = operations (kOp... bits); then, for each of the
// files of kFiles in order, a 2-byte little-endian length (kAbsent: no such
// file) and that many bytes of the file (cut short by the end of the input).
#ifndef FUZZ_NET_FIXTURE_H
#define FUZZ_NET_FIXTURE_H

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/api/engine_api.h"
#include "engine/storage/field_types.h"

namespace fuzznet {

constexpr const char *kNetDir = "N\\";
constexpr const char *kTable = "N\\T";
constexpr const char *kFiles[] = {"N/KALINOR.NET", "N/T.LCK", "N/KALINOR.LCK"};
constexpr int kNumFiles = 3;
constexpr uint16_t kAbsent = 0xFFFF;

constexpr uint8_t kOpLock = 1;    // lock the first record, then let it go
constexpr uint8_t kOpChange = 2;  // change the record under its lock
constexpr uint8_t kOpTwice = 4;   // a second handle on the table
constexpr uint8_t kOpInsert = 8;  // insert a record

inline std::string ReadAll(const std::string &path, bool *exists) {
  std::string s;
  FILE *f = std::fopen(path.c_str(), "rb");
  *exists = f != nullptr;
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Makes N\T (unkeyed: a long and an alpha field, three records) with the
// engine started single-user; 0 or the first failing code.
inline int16_t MakeTable() {
  mkdir("N", 0777);
  int16_t rc = KLINIT();
  if (rc != 0) return rc;
  const char *names[] = {"Id", "Name"};
  const uint16_t types[] = {kl::MKTYPE(kl::kTypeLong, 4), kl::MKTYPE(kl::kTypeAlpha, 8)};
  rc = KLTBLCREATE(kTable, 2, names, types, 0, 1);
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
  char name[16];
  std::snprintf(name, sizeof name, "%s", kTable);
  if (rc == 0) rc = KLTBLOPEN(name, &t, 0, 0);
  if (rc == 0) rc = KLRECBUFOPEN(t, &r);
  for (int i = 1; i <= 3 && rc == 0; ++i) {
    rc = KLPUTLONG(r, 1, i);
    if (rc == 0) rc = KLPUTALPHA(r, 2, "rec");
    if (rc == 0) rc = KLRECAPPEND(t, r);
  }
  const int16_t end = KLEXIT();
  return rc != 0 ? rc : end;
}

}  // namespace fuzznet

#endif  // FUZZ_NET_FIXTURE_H
