// Fuzz target: a keyed table with its primary index and secondary index files
// (NAME.Xhh / NAME.Yhh), built from the input, is opened, checked, navigated
// and searched, in table order and through a view on every indexed field, and
// optionally changed and its indexes rebuilt. Damaged index files must give
// error codes, never a crash, a hang or a read outside a buffer.
//
// Input layout: one operations byte (bit 0: change records, through the views
// too, and save; bit 1: rebuild the first index, incremental when bit 2 is
// set; bit 3: delete a record through each view), then up to 8 file entries,
// each
//   kind (1 byte: 0 table file, 1 primary index, 2 .Xhh, 3 .Yhh; taken mod 4)
//   field (1 byte, the hh of an index file; 0 counts as 1)
//   length (2 bytes, little-endian; cut to what is left of the input)
//   the file's bytes.
// A later entry for the same file replaces an earlier one. fuzz/make_index_seeds
// writes seeds in this layout from real tables.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "engine/api/engine_api.h"
#include "engine/api/handles.h"
#include "engine/api/recbuf.h"
#include "engine/api/record_search.h"
#include "engine/core/errors.h"
#include "engine/index/search.h"
#include "engine/storage/field_types.h"
#include "engine/storage/table_file.h"

namespace {

std::string hostDir;  // temporary directory of this process
bool verbose = false;  // FUZZ_INDEX_VERBOSE set: the codes of the opens go to stderr
// FUZZ_INDEX_NO_VIEW_SEARCH / FUZZ_INDEX_NO_VIEW_CHANGES set: no field
// searches, or no updates and deletes, through the views (to look past a
// fault found there).
bool viewSearch = true;
bool viewChanges = true;
std::string dosName;  // the table's name as the engine sees it

void setUp() {
  char tmpl[] = "/tmp/fxXXXXXX";  // every name component has at most 8 characters
  if (mkdtemp(tmpl) == nullptr) std::abort();
  hostDir = tmpl;
  dosName = "c:" + hostDir + "/FX";
  for (char &c : dosName) {
    if (c == '/') c = '\\';
  }
}

void clearDir() {
  DIR *d = opendir(hostDir.c_str());
  if (d == nullptr) std::abort();
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    unlink((hostDir + "/" + e->d_name).c_str());
  }
  closedir(d);
}

void writeFile(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

// Runs work in an exception frame and a memory level, as an engine call does
// (the engine's search entry points have no exported call of their own).
template <class F>
void engineDo(F &&work) {
  kl::KL_ERROR_CODE = 0;
  kl::MemMark mark;
  if (!kl::WithFrame(work)) kl::EXVECTOR = 0;
}

// Searches handle h for the stored value of field f of the record in rh
// (through the field's index when it has one), and for the record's key
// image through the primary index.
void search(TABLEHANDLE h, RECORDHANDLE rh, int16_t f, int16_t nFields) {
  if (KLRECGET(h, rh) != 0 || f < 1 || f > nFields) return;
  // Each search checks the handle again: a search that stops the engine
  // (an internal error) frees its descriptors and cursors.
  auto one = [&](int16_t kind) {
    engineDo([&] {
      if (!kl::ISVALIDHANDLE(h)) return;
      const kl::RD *rd = kl::CURRRD;
      const uint8_t *rec = kl::RECPTR(rh);
      if (rd == nullptr || rec == nullptr) return;
      if (kind == 0) kl::FINDFIELD(rec + kl::FLDOFFSET(rd, f - 1), kl::kBeginFirst, f, 1);
      if (kind == 1) kl::FINDFIELD(rec + kl::FLDOFFSET(rd, f - 1), kl::kBeginNext, f, 0);
      if (kind == 2)
        kl::LOCATEVALUE(rec, static_cast<int16_t>(kl::KEYSIZE(rd)), kl::kBeginFirst, 0);
    });
  };
  for (int16_t kind = 0; kind < 3; ++kind) one(kind);
  KLRECGET(h, rh);
}

// Moves handle h around: ends, steps, record numbers.
void navigate(TABLEHANDLE h, RECORDHANDLE rh) {
  RECORDNUMBER n = 0;
  KLTBLNRECS(h, &n);
  // To each end, as a caller reads: every step that succeeds reaches
  // another record, so the steps never outnumber the records (a read that
  // did would never end). A large table is read for 3000 steps.
  if (KLRECFIRST(h) == 0) {
    for (RECORDNUMBER i = 0; i < 3000 && KLRECNEXT(h) == 0; ++i) {
      if (i >= n) __builtin_trap();
      KLRECGET(h, rh);
    }
  }
  if (KLRECLAST(h) == 0) {
    for (RECORDNUMBER i = 0; i < 3000 && KLRECPREV(h) == 0; ++i) {
      if (i >= n) __builtin_trap();
      KLRECGET(h, rh);
    }
  }
  const RECORDNUMBER probes[] = {1, 2, n / 2, n - 1, n, n + 1, 0, -1, 1000000};
  for (RECORDNUMBER r : probes) {
    if (KLRECGOTO(h, r) == 0) KLRECGET(h, rh);
  }
  RECORDNUMBER cur;
  KLRECNUM(h, &cur);
}

void check() {
  char name[300];
  std::snprintf(name, sizeof name, "%s", dosName.c_str());
  char report[400];
  int16_t problems = 0;
  const int16_t code = KLTBLCHECK(name, sizeof report, report, &problems);
  if (verbose) std::fprintf(stderr, "fuzz_index: check %d, %d problems\n%s", code, problems, report);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (hostDir.empty()) {
    setUp();
    verbose = std::getenv("FUZZ_INDEX_VERBOSE") != nullptr;
    viewSearch = std::getenv("FUZZ_INDEX_NO_VIEW_SEARCH") == nullptr;
    viewChanges = std::getenv("FUZZ_INDEX_NO_VIEW_CHANGES") == nullptr;
  }
  if (size < 1) return 0;
  const uint8_t ops = data[0];
  size_t at = 1;
  std::map<std::string, std::pair<const uint8_t *, size_t>> files;
  std::set<int16_t> fields;  // fields with an index file
  for (int i = 0; i < 8 && at + 4 <= size; ++i) {
    const int kind = data[at] % 4;
    const int field = data[at + 1] == 0 ? 1 : data[at + 1];
    size_t len = data[at + 2] | (static_cast<size_t>(data[at + 3]) << 8);
    at += 4;
    if (len > size - at) len = size - at;
    char ext[8];
    static const char *const kExt[] = {"DB", "KL", "X", "Y"};
    if (kind < 2) {
      std::snprintf(ext, sizeof ext, "%s", kExt[kind]);
    } else {
      std::snprintf(ext, sizeof ext, "%s%02X", kExt[kind], field);
      fields.insert(static_cast<int16_t>(field));
    }
    files[ext] = {data + at, len};
    at += len;
  }
  clearDir();
  for (const auto &[ext, bytes] : files) writeFile(hostDir + "/FX." + ext, bytes.first, bytes.second);

  KLSETDEFAULTS(8, 0, 0, 0, 0, nullptr);
  if (KLINIT() != 0) return 0;
  check();
  char name[300];
  std::snprintf(name, sizeof name, "%s", dosName.c_str());
  TABLEHANDLE th = 0;
  const int16_t opened = KLTBLOPEN(name, &th, 0, 0);
  if (verbose) std::fprintf(stderr, "fuzz_index: table %d\n", opened);
  if (opened == 0) {
    RECORDHANDLE rh = 0;
    KLRECBUFOPEN(th, &rh);
    int16_t nFields = 0;
    KLRECNFLDS(th, &nFields);
    navigate(th, rh);
    KLRECFIRST(th);
    for (int16_t f : fields) search(th, rh, f, nFields);
    for (int16_t f : fields) {
      TABLEHANDLE vh = 0;
      const int16_t viewed = KLTBLOPEN(name, &vh, f, 0);
      if (verbose) std::fprintf(stderr, "fuzz_index: view on field %d: %d\n", f, viewed);
      if (viewed != 0) continue;
      RECORDHANDLE vr = 0;
      if (KLRECBUFOPEN(vh, &vr) == 0) {
        navigate(vh, vr);
        KLRECGOTO(vh, 2);
        if (viewSearch) search(vh, vr, f, nFields);
        if (viewChanges && (ops & 1)) {
          // Changes through the view move its index cursor: a blank indexed
          // value moves the record to the front of the view.
          if (KLRECGOTO(vh, 1) == 0 && KLRECGET(vh, vr) == 0) KLRECUPDATE(vh, vr);
          if (KLRECGOTO(vh, 3) == 0 && KLRECGET(vh, vr) == 0 && KLFLDEMPTY(vr, f) == 0)
            KLRECUPDATE(vh, vr);
          navigate(vh, vr);
        }
        if (viewChanges && (ops & 8) && KLRECGOTO(vh, 2) == 0) {
          KLRECDELETE(vh);
          navigate(vh, vr);
        }
        KLRECBUFCLOSE(vr);
      }
      KLTBLCLOSE(vh);
    }
    if (ops & 1) {
      // Changes keep every incremental index in step (or mark it stale).
      if (KLRECGOTO(th, 2) == 0) KLRECDELETE(th);
      if (KLRECFIRST(th) == 0 && KLRECGET(th, rh) == 0) {
        KLPUTLONG(rh, 1, 123456);
        KLRECINSERT(th, rh);
        if (KLRECLAST(th) == 0) KLRECUPDATE(th, rh);
      }
      KLSAVE();
    }
    if ((ops & 2) && !fields.empty()) {
      const int16_t f = *fields.begin();
      KLINDEXCREATE(th, f, (ops >> 2) & 1);
      TABLEHANDLE vh = 0;
      if (KLTBLOPEN(name, &vh, f, 0) == 0) {
        RECORDHANDLE vr = 0;
        if (KLRECBUFOPEN(vh, &vr) == 0) {
          navigate(vh, vr);
          KLRECBUFCLOSE(vr);
        }
        KLTBLCLOSE(vh);
      }
      KLINDEXDELETE(th, f);
    }
    KLRECBUFCLOSE(rh);
    KLTBLCLOSE(th);
    if (ops & 3) check();
  }
  KLEXIT();
  return 0;
}
