// Fuzz target: a journal (NAME.JNL) built from the input lies beside a sound
// keyed table with an incremental secondary index; the table is checked,
// opened (which plays the journal back or deletes it), read through, closed
// and checked again. A damaged journal must be refused or deleted, never
// crash or hang the engine, and a journal whose header fails its checksum
// (or that names another table) must never change a byte of the table's
// files: the target aborts when it does.
//
// Input layout: the journal file's bytes (see engine/storage/journal.cc).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/engine_api.h"

namespace {

std::string hostDir;  // temporary directory of this process
std::string dosName;  // the table's name as the engine sees it
const char *const kFiles[] = {"FZ.DB", "FZ.KL", "FZ.X02", "FZ.Y02"};
std::vector<std::string> original;  // the files' bytes, in kFiles order

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string &path, const void *data, size_t size) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

void setUp() {
  char tmpl[] = "/tmp/fjXXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  hostDir = tmpl;
  dosName = "c:" + hostDir + "/FZ";
  for (char &c : dosName)
    if (c == '/') c = '\\';
  // The table: keyed on Id, 40 records, an incremental index on Val.
  const char *names[] = {"Id", "Val", "Name"};
  const uint16_t types[] = {KLTYPE_LONG, KLTYPE_LONG, KLTYPE_ALPHA(30)};
  std::vector<char> name(dosName.begin(), dosName.end());
  name.push_back('\0');
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
  if (KLINIT() != 0 || KLTBLCREATE(name.data(), 3, names, types, 1, 1) != 0 ||
      KLTBLOPEN(name.data(), &t, 0, 0) != 0 || KLRECBUFOPEN(t, &r) != 0)
    std::abort();
  for (int32_t i = 1; i <= 40; ++i) {
    KLRECBUFEMPTY(r);
    KLPUTLONG(r, 1, i);
    KLPUTLONG(r, 2, (i * 7) % 13);
    KLPUTALPHA(r, 3, ("name " + std::to_string(i)).c_str());
    if (KLRECINSERT(t, r) != 0) std::abort();
  }
  if (KLINDEXCREATE(t, 2, 1) != 0 || KLTBLCLOSE(t) != 0 || KLEXIT() != 0) std::abort();
  for (const char *f : kFiles) original.push_back(readFile(hostDir + "/" + f));
}

uint32_t crc32(const uint8_t *p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

// 1 when the journal's header holds and names this table, 0 when it fails
// its checksum (or is cut), 2 when it names another table.
int headerState(const uint8_t *d, size_t size) {
  if (size < 28 || std::memcmp(d, "KLJRNL01", 8) != 0 || (d[8] | d[9] << 8) != 1) return 0;
  const size_t n = d[10] | d[11] << 8;
  if (size < 28 + n) return 0;
  const uint32_t stored = d[24 + n] | d[25 + n] << 8 | d[26 + n] << 16 |
                          static_cast<uint32_t>(d[27 + n]) << 24;
  if (stored != crc32(d, 24 + n)) return 0;
  const std::string table(reinterpret_cast<const char *>(d + 24), n);
  return strcasecmp(table.c_str(), "FZ.DB") == 0 ? 1 : 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (hostDir.empty()) setUp();
  for (size_t i = 0; i < original.size(); ++i)
    writeFile(hostDir + "/" + kFiles[i], original[i].data(), original[i].size());
  const std::string journal = hostDir + "/FZ.JNL";
  writeFile(journal, data, size);
  const int state = headerState(data, size);

  KLSETDEFAULTS(8, 0, 0, 0, 0, nullptr);
  KLSETDURABILITY(1);  // syncs would only slow the run down
  if (KLINIT() != 0) return 0;
  std::vector<char> name(dosName.begin(), dosName.end());
  name.push_back('\0');
  char report[1024];
  int16_t problems = 0;
  KLTBLCHECK(name.data(), sizeof report, report, &problems);
  TABLEHANDLE th = 0;
  if (KLTBLOPEN(name.data(), &th, 0, 0) == 0) {
    RECORDHANDLE rh = 0;
    KLRECBUFOPEN(th, &rh);
    int n = 0;
    for (int16_t c = KLRECFIRST(th); c == 0 && n < 5000; c = KLRECNEXT(th), ++n) KLRECGET(th, rh);
    KLTBLCLOSE(th);
  }
  TABLEHANDLE view = 0;
  if (KLTBLOPEN(name.data(), &view, 2, 0) == 0) KLTBLCLOSE(view);
  KLTBLCHECK(name.data(), sizeof report, report, &problems);
  KLEXIT();

  if (state != 1) {
    // Never played back: the files are as they were.
    for (size_t i = 0; i < original.size(); ++i)
      if (readFile(hostDir + "/" + kFiles[i]) != original[i]) std::abort();
    const bool left = access(journal.c_str(), F_OK) == 0;
    if (state == 0 && left) std::abort();   // a bad header is deleted
    if (state == 2 && !left) std::abort();  // another table's is left alone
  }
  unlink(journal.c_str());
  return 0;
}
