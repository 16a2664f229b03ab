// Fuzz target: a shared directory whose control file KALINOR.NET and lock
// files T.LCK and KALINOR.LCK come from the input, as files written by other
// programs (maybe of other builds, maybe damaged) would. One program logs in,
// opens the table, locks, changes and lets go of a record, closes and logs
// out. Any code is an answer; a crash, a hang or a sanitizer report is a
// failure, and so is a file the engine changed (or made and left behind)
// into one it then refuses: each such file is tried alone with fresh
// companions, and its login and open must succeed.
//
// The input layout is in net_fixture.h. Waits take no time (quick_platform.h),
// so a wait for a file that looks held ends at once.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/net_fixture.h"
#include "fuzz/quick_platform.h"

namespace {

using fuzznet::kFiles;
using fuzznet::kNumFiles;

std::string tableBytes;  // T.DB as made at start
std::string scratch;     // the scratch directory, current while an input runs
char home[4096];         // the fuzzer's own current directory (its corpus paths)

void SetUp() {
  char tmpl[] = "/tmp/fznetXXXXXX";
  if (getcwd(home, sizeof home) == nullptr || mkdtemp(tmpl) == nullptr) std::abort();
  scratch = tmpl;
  if (chdir(tmpl) != 0 || fuzznet::MakeTable() != 0) std::abort();
  bool exists = false;
  tableBytes = fuzznet::ReadAll("N/T.DB", &exists);
  if (!exists || chdir(home) != 0) std::abort();
}

void Put(const char *path, const std::string *bytes) {
  if (bytes == nullptr) {
    unlink(path);
    return;
  }
  FILE *f = std::fopen(path, "wb");
  if (f == nullptr) std::abort();
  if (!bytes->empty() && std::fwrite(bytes->data(), 1, bytes->size(), f) != bytes->size())
    std::abort();
  std::fclose(f);
}

void Exit() {
  if (KLEXIT() == KLERR_PREVIOUS_FATAL) KLEXIT();
}

// One program's session; returns the codes of the login and the first open.
void Session(uint8_t ops, int16_t *login, int16_t *open) {
  *open = -1;
  *login = KLNETINIT(fuzznet::kNetDir, 37, "fz");
  if (*login != 0) {
    Exit();
    return;
  }
  char name[16];
  std::snprintf(name, sizeof name, "%s", fuzznet::kTable);
  TABLEHANDLE t = 0, t2 = 0;
  *open = KLTBLOPEN(name, &t, 0, 0);
  if (*open == 0) {
    RECORDHANDLE r = 0;
    if (ops & fuzznet::kOpTwice) KLTBLOPEN(name, &t2, 0, 0);
    if (KLRECBUFOPEN(t, &r) == 0 && (ops & (fuzznet::kOpLock | fuzznet::kOpChange))) {
      LOCKHANDLE l = 0;
      if (KLRECFIRST(t) == 0 && KLRECLOCK(t, &l) == 0) {
        if ((ops & fuzznet::kOpChange) && KLRECGET(t, r) == 0 && KLPUTLONG(r, 1, 77) == 0)
          KLRECUPDATE(t, r);
        int16_t locked = 0;
        if (t2 != 0) KLRECLOCKED(t2, &locked);
        KLRECUNLOCK(t, l);
      }
    }
    if ((ops & fuzznet::kOpInsert) && r != 0 && KLPUTLONG(r, 1, 9) == 0) KLRECINSERT(t, r);
    if (t2 != 0) KLTBLCLOSE(t2);
    KLTBLCLOSE(t);
  }
  Exit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (tableBytes.empty()) SetUp();
  if (size < 1) return 0;
  const uint8_t ops = data[0];
  size_t at = 1;
  std::string before[kNumFiles];
  bool present[kNumFiles] = {};
  for (int i = 0; i < kNumFiles; ++i) {
    if (at + 2 > size) break;
    const uint16_t len = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
    at += 2;
    if (len == fuzznet::kAbsent) continue;
    const size_t n = len < size - at ? len : size - at;
    before[i].assign(reinterpret_cast<const char *>(data + at), n);
    present[i] = true;
    at += n;
  }

  if (chdir(scratch.c_str()) != 0) std::abort();
  fuzznet::QuickPlatform quick;
  Put("N/T.DB", &tableBytes);
  for (int i = 0; i < kNumFiles; ++i) Put(kFiles[i], present[i] ? &before[i] : nullptr);
  int16_t login = 0, open = 0;
  Session(ops, &login, &open);

  // Every file the engine changed or left behind must be one it reads.
  std::string after[kNumFiles];
  bool left[kNumFiles] = {};
  for (int i = 0; i < kNumFiles; ++i) after[i] = fuzznet::ReadAll(kFiles[i], &left[i]);
  for (int i = 0; i < kNumFiles; ++i) {
    if (!left[i] || (present[i] && after[i] == before[i])) continue;
    if (i > 0 && after[i].empty()) continue;  // an empty lock file is taken as new
    Put("N/T.DB", &tableBytes);
    for (int j = 0; j < kNumFiles; ++j) Put(kFiles[j], j == i ? &after[i] : nullptr);
    int16_t login2 = 0, open2 = 0;
    Session(0, &login2, &open2);
    if (login2 != 0 || open2 != 0) {
      std::fprintf(stderr,
                   "fuzz_net: %s was %s by the engine (login %d, open %d) and then refused: "
                   "login %d, open %d\n",
                   kFiles[i], present[i] ? "changed" : "made", login, open, login2, open2);
      std::abort();
    }
  }
  if (chdir(home) != 0) std::abort();
  return 0;
}
