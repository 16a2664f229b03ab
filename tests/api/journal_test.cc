// journal_test.cc - crash-safe saves: the rollback journal beside each table.
//
// The crash sweeps stop the machine (the fault backend) at the nth write,
// truncate or sync of a workload that changes a keyed table with an
// incremental secondary index through a small swap buffer (so blocks are
// written back early, between saves) and saves it twice; a fresh engine then
// opens the table, which must check clean and hold the records of the last
// save that returned, or of the save the crash interrupted.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/api/engine_api.h"
#include "engine/api/session.h"
#include "tests/api/api_env.h"
#include "tests/support/fault_platform.h"
#include "tests/support/test_env.h"

namespace kl::testing {
namespace {

constexpr FIELDHANDLE kId = 1, kName = 2, kVal = 3;
const char *const kUnitFiles[] = {"T.DB", "T.KL", "T.X03", "T.Y03"};

struct Row {
  int32_t val = 0;
  std::string name;
  bool operator==(const Row &) const = default;
};
using Rows = std::map<int32_t, Row>;  // by Id

std::string NameOf(int32_t id, int round) {
  return "n" + std::to_string(id) + "r" + std::to_string(round) + "-padding";
}

class JournalTest : public ApiEnv {
 protected:
  // T: keyed on Id, an incremental index on Val, n records, saved.
  void MakeBase(int n, Rows *rows) {
    const char *names[] = {"Id", "Name", "Val"};
    const uint16_t types[] = {KLTYPE_LONG, KLTYPE_ALPHA(40), KLTYPE_LONG};
    char t[] = "T";
    ASSERT_EQ(KLTBLCREATE(t, 3, names, types, 1, 1), 0);
    TABLEHANDLE h = Open("T");
    ASSERT_NE(h, 0);
    RECORDHANDLE r = 0;
    ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
    for (int32_t id = 1; id <= n; ++id) {
      const Row row{(id * 37) % 101, NameOf(id, 0)};
      ASSERT_EQ(Put(h, r, id, row), 0);
      (*rows)[id] = row;
    }
    ASSERT_EQ(KLINDEXCREATE(h, kVal, 1), 0);
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }

  static int16_t Put(TABLEHANDLE h, RECORDHANDLE r, int32_t id, const Row &row) {
    KLRECBUFEMPTY(r);
    KLPUTLONG(r, kId, id);
    KLPUTALPHA(r, kName, row.name.c_str());
    KLPUTLONG(r, kVal, row.val);
    return KLRECINSERT(h, r);
  }

  // The records of T as a fresh open reads them; *code is the first failure.
  static Rows Read(int16_t *code) {
    Rows out;
    *code = 0;
    TABLEHANDLE h = Open("T", code);
    if (*code != 0) return out;
    RECORDHANDLE r = 0;
    *code = KLRECBUFOPEN(h, &r);
    for (int16_t c = *code == 0 ? KLRECFIRST(h) : 1; c == 0; c = KLRECNEXT(h)) {
      int32_t id = 0;
      Row row;
      char text[41] = {};
      if ((*code = KLRECGET(h, r)) != 0) break;
      KLGETLONG(r, kId, &id);
      KLGETALPHA(r, kName, sizeof text, text);
      KLGETLONG(r, kVal, &row.val);
      row.name = text;
      out[id] = row;
    }
    // The secondary index must agree with the records: every record once, in
    // Val order.
    char t[] = "T";
    TABLEHANDLE v = 0;
    if (*code == 0 && (*code = KLTBLOPEN(t, &v, kVal, 0)) == 0) {
      RECORDHANDLE rv = 0;
      KLRECBUFOPEN(v, &rv);
      size_t seen = 0;
      int32_t last = -1;
      for (int16_t c = KLRECFIRST(v); c == 0; c = KLRECNEXT(v)) {
        int32_t val = 0;
        KLRECGET(v, rv);
        KLGETLONG(rv, kVal, &val);
        EXPECT_GE(val, last);
        last = val;
        ++seen;
      }
      EXPECT_EQ(seen, out.size());
      KLTBLCLOSE(v);
    }
    KLTBLCLOSE(h);
    return out;
  }

  // Problems KLTBLCHECK finds in T; *text gets the report.
  static int16_t Problems(std::string *text = nullptr) {
    char report[2048] = {};
    int16_t problems = -1;
    EXPECT_EQ(KLTBLCHECK("T", sizeof report, report, &problems), 0);
    if (text != nullptr) *text = report;
    return problems;
  }

  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> files;
    for (const char *f : kUnitFiles) files[f] = ReadFileBytes(dir.hostFile(f));
    if (std::filesystem::exists(dir.hostFile("T.JNL")))
      files["T.JNL"] = ReadFileBytes(dir.hostFile("T.JNL"));
    return files;
  }
  void Restore(const std::map<std::string, std::string> &files) {
    std::remove(dir.hostFile("T.JNL").c_str());
    for (const auto &[f, bytes] : files) WriteFileBytes(dir.hostFile(f), bytes);
  }
  bool JournalThere() { return std::filesystem::exists(dir.hostFile("T.JNL")); }

  static void Restart(int16_t swapSize = 32) {
    KLEXIT();
    ResetEngineState();
    ASSERT_EQ(KLSETDEFAULTS(swapSize, 0, 0, 0, 0, nullptr), 0);
    ASSERT_EQ(KLINIT(), 0);
  }
};

// The workload of the sweeps, in two saves. Phase 1: inserts, updates that
// move records in the index, deletes, then KLSAVE; phase 2: more inserts,
// then KLTBLCLOSE. stop() tells when the machine has stopped; the model of
// each phase's saved state goes to states[1], states[2].
struct Workload {
  static constexpr int kBase = 120;
  template <class Stop>
  static int Run(const Rows &base, Stop &&stop, std::vector<Rows> *states) {
    Rows m = base;
    states->assign(1, base);
    int saved = 0;
    TABLEHANDLE h = 0;
    char t[] = "T";
    if (KLTBLOPEN(t, &h, 0, 0) != 0) return saved;
    RECORDHANDLE r = 0;
    KLRECBUFOPEN(h, &r);
    auto put = [&](int32_t id, int round) {
      const Row row{(id * 53 + round) % 89, NameOf(id, round)};
      KLRECBUFEMPTY(r);
      KLPUTLONG(r, kId, id);
      KLPUTALPHA(r, kName, row.name.c_str());
      KLPUTLONG(r, kVal, row.val);
      if (KLRECINSERT(h, r) == 0) m[id] = row;
    };
    for (int32_t id = kBase + 1; id <= kBase + 60 && !stop(); ++id) put(id, 1);
    for (RECORDNUMBER n = 3; n <= 150 && !stop(); n += 6) {
      // A new Val (and name) for the record: it moves in the index.
      if (KLRECGOTO(h, n) != 0 || KLRECGET(h, r) != 0) continue;
      int32_t at = 0;
      KLGETLONG(r, kId, &at);
      const Row row{(at * 11) % 97 + 200, NameOf(at, 2)};
      KLPUTALPHA(r, kName, row.name.c_str());
      KLPUTLONG(r, kVal, row.val);
      if (KLRECUPDATE(h, r) == 0) m[at] = row;
    }
    for (RECORDNUMBER n = 10; n <= 100 && !stop(); n += 9) {
      if (KLRECGOTO(h, n) != 0 || KLRECGET(h, r) != 0) continue;
      int32_t at = 0;
      KLGETLONG(r, kId, &at);
      if (KLRECDELETE(h) == 0) m.erase(at);
    }
    states->push_back(m);
    if (stop()) return saved;
    if (KLSAVE() == 0 && !stop()) saved = 1;
    for (int32_t id = kBase + 61; id <= kBase + 100 && !stop(); ++id) put(id, 3);
    states->push_back(m);
    if (stop()) return saved;
    if (KLTBLCLOSE(h) == 0 && !stop()) saved = 2;
    return saved;
  }
};

struct SweepCase {
  const char *label;
  int16_t level;
  bool powerLoss;
};

class CrashSweep : public JournalTest, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(CrashSweep, EveryWriteTruncateAndSyncOfTwoSaves) {
  const SweepCase sc = GetParam();
  Rows base;
  MakeBase(Workload::kBase, &base);
  Restart();
  const auto files = Snapshot();
  int rounds = 0, afterFirst = 0, torn = 0, outOfDate = 0, asBefore = 0, asAfter = 0, journals = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("stop at mutation " + std::to_string(n));
    ASSERT_LT(n, 20000);
    Restore(files);
    Restart(8);  // the smallest buffer: blocks go back early between saves
    ASSERT_EQ(KLSETDURABILITY(sc.level), 0);
    std::vector<Rows> states;
    int saved = 0;
    bool crashed = false;
    {
      FaultPlatform fp;
      fp.crashAtMutation(n, sc.powerLoss);
      saved = Workload::Run(base, [&] { return fp.crashed(); }, &states);
      crashed = fp.crashed();
      KLEXIT();  // the stopped machine keeps none of it
    }
    ++rounds;
    afterFirst += saved == 1;
    journals += JournalThere();
    Restart();
    int16_t code = 0;
    const Rows disk = Read(&code);
    ASSERT_EQ(code, 0);
    EXPECT_FALSE(JournalThere());
    std::string report;
    const int16_t problems = Problems(&report);
    if (problems != 0) {
      (report.rfind("8 ", 0) == 0 || report.rfind("96 ", 0) == 0 ? outOfDate : torn) += 1;
      ADD_FAILURE() << report;
    }
    // As the last save that returned left it, or as the next would have.
    const bool before = disk == states[saved];
    const bool after = saved + 1 < static_cast<int>(states.size()) && disk == states[saved + 1];
    EXPECT_TRUE(before || after) << "saved " << saved << ", " << disk.size() << " records";
    (before ? asBefore : asAfter) += 1;
    if (!crashed) {
      EXPECT_EQ(saved, 2);
      break;
    }
    if (HasFailure()) break;
  }
  std::printf(
      "crash sweep (%s): %d rounds (%d after the first save), %d journals left to recover; as "
      "the last completed save %d, as the interrupted save %d; torn %d, out of date %d\n",
      sc.label, rounds, afterFirst, journals, asBefore, asAfter, torn, outOfDate);
  RecordProperty("rounds", rounds);
  RecordProperty("torn", torn);
  RecordProperty("out_of_date", outOfDate);
  EXPECT_GT(rounds, 50);
  EXPECT_GT(journals, 10);
  EXPECT_GT(afterFirst, 10);
}

INSTANTIATE_TEST_SUITE_P(Levels, CrashSweep,
                         ::testing::Values(SweepCase{"full, killed", 2, false},
                                           SweepCase{"full, power lost", 2, true},
                                           SweepCase{"fast, killed", 1, false}),
                         [](const ::testing::TestParamInfo<SweepCase> &i) {
                           return std::string(i.param.level == 2 ? "Full" : "Fast") +
                                  (i.param.powerLoss ? "PowerLost" : "Killed");
                         });

}  // namespace
}  // namespace kl::testing
