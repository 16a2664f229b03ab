// check_api.cc - KLTBLCHECK: the integrity check of a table and its index
// files (engine/index/integrity.h), exported.
//
// Decisions of this interface:
//  - The check reads the files. A table this program has changed without
//    saving would be checked in a state half on disk and half in memory, so
//    it is refused with 83 (save it first, KLSAVE); a table open without
//    unsaved changes is checked as it stands.
//  - A table shared with other programs is registered (kind 2, as an open
//    registers it) and checked while its lock file is held, so that no other
//    program's save runs in the middle of the check.
//  - A journal left beside the table (a save that did not finish) is a
//    problem line of its own (code 6, first), saying what opening the table
//    would do with it; the check never plays it back. The journal of a
//    program that still runs is no problem: its change is under way.
//  - A damaged table is not a failure of the call: the call gives 0 and the
//    findings come in *problems and the report, one line per finding
//    ("<code> <text>\n"), as many whole lines as fit in bufSize - 1 bytes.
#include <cstring>
#include <string>

#include "engine/api/engine_api.h"
#include "engine/api/handles.h"
#include "engine/api/session.h"
#include "engine/core/dispatch.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/index/integrity.h"
#include "engine/storage/journal.h"
#include "engine/storage/names.h"
#include "engine/storage/table_file.h"

namespace kl {

namespace {

// Registration kind of a table being read, as an open registers it.
constexpr int16_t kRegKindRead = 2;

bool Dirty(const RD *rd) { return rd != nullptr && (rd->blocksDirty != 0 || rd->hdrDirty != 0); }

// 1 when this program holds changes of the table (or of one of its index
// files) that are not on disk yet.
bool HasUnsavedChanges(const char *fullName) {
  const RD *rd = INRDCHAIN(fullName);
  if (rd == nullptr) return false;
  if (Dirty(rd) || Dirty(rd->indexRD)) return true;
  for (const RD *r = ISAMRDCHAIN; r != nullptr; r = r->nextRD)
    if (ISSXOF(r, rd) && (Dirty(r) || Dirty(r->indexRD))) return true;
  return false;
}

// Writes the findings, one whole line each, into report (size bytes).
void FormatReport(const CheckReport &r, char *report, int16_t size) {
  if (report == nullptr || size < 1) return;
  size_t used = 0;
  const size_t room = static_cast<size_t>(size) - 1;
  for (const Finding &f : r.findings) {
    const std::string line = std::to_string(f.code) + " " + f.text + "\n";
    if (used + line.size() > room) break;
    std::memcpy(report + used, line.data(), line.size());
    used += line.size();
  }
  report[used] = '\0';
}

// The journal beside the table, as a finding put first.
void ReportJournal(const char *fullName, CheckReport *r) {
  JournalReport j;
  const int16_t code = JournalInspect(fullName, &j);
  if (code != 0) KLERROR(code);
  if (!j.present || j.live) return;
  char jname[kMaxPathLen + 1];
  CHGEXT(jname, fullName, "JNL");
  const char *base = jname;
  for (const char *p = jname; *p; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
  Finding f;
  f.code = KLERR_TABLE_CORRUPT;
  if (j.badHeader) {
    f.text = std::string(base) +
             ": journal of a save that never wrote in place (header damaged or cut); opening "
             "the table deletes it";
  } else if (j.foreign) {
    f.text = std::string(base) + ": journal of another table (" + j.tableInHeader +
             "); never played back";
  } else {
    f.text = std::string(base) + ": a save did not finish; opening the table plays back " +
             std::to_string(j.entries) + " block and header images (" + std::to_string(j.bytes) +
             " bytes) and restores " + j.detail;
  }
  r->findings.insert(r->findings.begin(), f);
  if (r->findings.size() > static_cast<size_t>(kCheckFindingsLimit)) r->findings.pop_back();
  ++r->problems;
}

// The check with the table registered and its lock file held; both are let
// go whatever happens.
int16_t CheckRegistered(const char *fullName, CheckReport *r) {
  if (!STUB_REGREL(fullName, kRegKindRead)) {
    if (KL_ERROR_CODE == 0) SETKLERROR(REGFINDCODE != 0 ? REGFINDCODE : int16_t{KLERR_FILE_BUSY});
    return 0;
  }
  int16_t rc = 0;
  const bool done = WithFrame([&] {
    STUB_BEGLOCKSEQ("tblcheck");
    const bool checked = WithFrame([&] {
      STUB_FORCELOCKOPEN(fullName);
      rc = CheckTable(fullName, r);
      if (rc == 0) ReportJournal(fullName, r);
    });
    const int16_t code = KL_ERROR_CODE;
    if (!checked) {
      WithFrame([&] { STUB_ENDLOCKSEQ("tblcheck"); });
      KL_ERROR_CODE = code;
      CHECKEX();
    }
    STUB_ENDLOCKSEQ("tblcheck");
  });
  const int16_t code = KL_ERROR_CODE;
  WithFrame([&] { STUB_DEREGTBL(fullName, kRegKindRead); });
  KL_ERROR_CODE = code;
  if (!done) CHECKEX();
  return rc;
}

}  // namespace

}  // namespace kl

using namespace kl;

int16_t KLTBLCHECK(const char *tblName, int16_t bufSize, char *report, int16_t *problems) {
  if (problems != nullptr) *problems = 0;
  if (report != nullptr && bufSize >= 1) report[0] = '\0';
  const int16_t code = KlCall([&] {
    if (problems == nullptr || bufSize < 0 || (bufSize > 0 && report == nullptr)) {
      SETKLERROR(KLERR_INVALID_ARGUMENT);
      return;
    }
    // The name as KLTBLOPEN takes it: an extension is ignored.
    if (tblName == nullptr || std::strlen(tblName) > static_cast<size_t>(kMaxPathLen)) {
      SETKLERROR(KLERR_INVALID_TABLE_NAME);
      return;
    }
    char name[kMaxPathLen + 1];
    std::strcpy(name, tblName);
    ZAPEXT(name);
    char fullName[kMaxPathLen + 1];
    if (!VALTBLNAME(name, fullName) || !CKDRIVEREADY(fullName)) return;
    if (HasUnsavedChanges(fullName)) {
      SETKLERROR(KLERR_TABLE_OPEN);
      return;
    }
    CheckReport r;
    const int16_t rc = CheckRegistered(fullName, &r);
    if (KL_ERROR_CODE != 0) return;
    if (rc != 0) {
      SETKLERROR(rc);
      return;
    }
    FormatReport(r, report, bufSize);
    *problems = static_cast<int16_t>(r.problems > INT16_MAX ? INT16_MAX : r.problems);
  });
  if (code != 0) {
    // A code that came at the end of the call is a failure too.
    if (problems != nullptr) *problems = 0;
    if (report != nullptr && bufSize >= 1) report[0] = '\0';
  }
  return code;
}
