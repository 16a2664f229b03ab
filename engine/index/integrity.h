// integrity.h - the integrity check of a table and every index file beside
// it: block chains, counts, key order, the primary index tree and each
// secondary index against the data.
//
// The check reads the files itself (headers through READRD, blocks with the
// OS layer into buffers of its own) and trusts none of their bytes: damage is
// reported as findings, never followed. It leaves the swap buffer, the
// descriptor chain and the files untouched, so it sees what is on disk: a
// table this program changed without saving is not what the check reads.
// What is checked, and the finding codes, are listed in integrity.cc.
#ifndef ENGINE_INDEX_INTEGRITY_H
#define ENGINE_INDEX_INTEGRITY_H

#include <cstdint>
#include <string>
#include <vector>

namespace kl {

// One problem found. code is the engine code of the problem's kind:
// KLERR_TABLE_CORRUPT (6) for the table file, KLERR_INDEX_CORRUPT (7) for its
// primary index, KLERR_SX_CORRUPT (122) for a secondary index, the out-of-date
// codes KLERR_INDEX_OUT_OF_DATE (8), KLERR_INDEX_SORT_DIFFERS (13) and
// KLERR_SX_OUT_OF_DATE (96), and KLERR_FILE_NOT_FOUND (5) for a keyed table
// without its primary index file. block and record locate it (0 = none);
// text says what is wrong in one line, starting with the file's name.
struct Finding {
  int16_t code = 0;
  uint16_t block = 0;
  int32_t record = 0;
  std::string text;
};

struct CheckReport {
  std::vector<Finding> findings;  // the first problems found, in the order found
  int32_t problems = 0;           // every problem found (findings holds at most the limit)
  int32_t outOfDate = 0;          // of them, out-of-date indexes (8, 13, 96): no damage
  // Damage: problems that are not out-of-date indexes.
  int32_t damage() const { return problems - outOfDate; }
};

// 1 for the codes of an out-of-date index (8, 13, 96), which the engine
// refuses or rebuilds when it is next needed; 0 for damage.
int16_t IsOutOfDateCode(int16_t code);

// Findings kept by default.
constexpr int kCheckFindingsLimit = 32;

// Checks the table file fullName (a full path with its extension, as
// VALTBLNAME gives it) with its primary index and its secondary indexes, and
// fills *report. Returns 0 when the check ran (whatever it found), or
// KLERR_TABLE_NOT_FOUND when the table file cannot be opened. Raises the OS
// status of a failing read and KLERR_NO_MEMORY; needs a memory level and an
// exception frame (an engine call) and the sort order the tables were made
// under. limit caps report->findings (at least 1).
int16_t CheckTable(const char *fullName, CheckReport *report, int limit = kCheckFindingsLimit);

}  // namespace kl

#endif  // ENGINE_INDEX_INTEGRITY_H
