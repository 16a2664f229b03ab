// torn_table_test.cc - reading a table that a save without the journal left
// torn never hangs.
//
// With durability off (KLSETDURABILITY(0)) nothing protects a save: a machine
// that stops at the nth write leaves some blocks written in place and headers
// old, chains that lead into blocks of another shape, counts that disagree,
// index entries that point at the wrong blocks. The sweeps stop the machine
// at every write, truncate and sync of a workload in turn (or fill the disk
// from every write on), then a fresh program runs every read path over what
// is left: records first to last and last to first, every record number,
// searches by key, near key and field, the view through the secondary index,
// the check. Each read must end, with its answer or with a damage code; the
// reader runs in a child process under an alarm, so a loop that spins fails
// the test instead of stalling the run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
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

// Codes a read of a damaged table may give besides its plain answers: the
// damage codes, an index out of date, and the ends of the table.
const std::set<int16_t> kReadCodes = {
    0, KLERR_TABLE_CORRUPT, KLERR_INDEX_CORRUPT, 8, 13, 89, 96, 101, 102, 105, 122};

class TornTableTest : public ApiEnv {
 protected:
  // T: keyed on Id, with an incremental index on Val, or unkeyed; n
  // records, saved.
  void MakeBase(int n, bool keyed = true) {
    const char *names[] = {"Id", "Name", "Val"};
    const uint16_t types[] = {KLTYPE_LONG, KLTYPE_ALPHA(40), KLTYPE_LONG};
    char t[] = "T";
    ASSERT_EQ(KLTBLCREATE(t, 3, names, types, keyed ? 1 : 0, 1), 0);
    TABLEHANDLE h = Open("T");
    ASSERT_NE(h, 0);
    RECORDHANDLE r = 0;
    ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
    for (int32_t id = 1; id <= n; ++id) ASSERT_EQ(Put(h, r, id, (id * 37) % 101, 0), 0);
    if (keyed) {
      ASSERT_EQ(KLINDEXCREATE(h, kVal, 1), 0);
    }
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }

  static int16_t Put(TABLEHANDLE h, RECORDHANDLE r, int32_t id, int32_t val, int round) {
    const std::string name = "n" + std::to_string(id) + "r" + std::to_string(round) + "-padding";
    KLRECBUFEMPTY(r);
    KLPUTLONG(r, kId, id);
    KLPUTALPHA(r, kName, name.c_str());
    KLPUTLONG(r, kVal, val);
    return KLRECINSERT(h, r);
  }

  // Inserts that split blocks, updates that move records in the index,
  // deletes that merge blocks, a save, more inserts, and the close's save.
  // stop() tells when the machine has stopped.
  template <class Stop>
  static void Workload(Stop &&stop) {
    TABLEHANDLE h = 0;
    char t[] = "T";
    if (KLTBLOPEN(t, &h, 0, 0) != 0) return;
    RECORDHANDLE r = 0;
    KLRECBUFOPEN(h, &r);
    for (int32_t id = 121; id <= 180 && !stop(); ++id) Put(h, r, id, (id * 53) % 89, 1);
    for (RECORDNUMBER n = 3; n <= 150 && !stop(); n += 6) {
      if (KLRECGOTO(h, n) != 0 || KLRECGET(h, r) != 0) continue;
      int32_t at = 0;
      KLGETLONG(r, kId, &at);
      KLPUTLONG(r, kVal, (at * 11) % 97 + 200);
      KLRECUPDATE(h, r);
    }
    for (RECORDNUMBER n = 10; n <= 100 && !stop(); n += 3) {
      if (KLRECGOTO(h, n) != 0) continue;
      KLRECDELETE(h);
    }
    if (stop()) return;
    KLSAVE();
    for (int32_t id = 500; id <= 560 && !stop(); ++id) Put(h, r, id, id % 7, 3);
    if (stop()) return;
    KLTBLCLOSE(h);
  }

  static void Restart(int16_t swapSize = 32) {
    KLEXIT();
    ResetEngineState();
    ASSERT_EQ(KLSETDEFAULTS(swapSize, 0, 0, 0, 0, nullptr), 0);
    ASSERT_EQ(KLINIT(), 0);
  }

  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> files;
    for (const char *f : kUnitFiles)
      if (FileExists(dir.hostFile(f))) files[f] = ReadFileBytes(dir.hostFile(f));
    return files;
  }
  void Restore(const std::map<std::string, std::string> &files) {
    std::remove(dir.hostFile("T.JNL").c_str());
    for (const auto &[f, bytes] : files) WriteFileBytes(dir.hostFile(f), bytes);
  }

  // Every read path over T, in a fresh engine. Returns the first code no
  // read of a damaged table should give (0 when there is none); *seen gets
  // every code met.
  static int16_t ReadEverything(std::set<int16_t> *seen) {
    int16_t odd = 0;
    auto note = [&](int16_t code) {
      seen->insert(code);
      if (odd == 0 && kReadCodes.count(code) == 0) odd = code;
      return code;
    };
    const bool keyed = std::filesystem::exists("T.KL");
    char t[] = "T";
    TABLEHANDLE h = 0;
    if (note(KLTBLOPEN(t, &h, 0, 0)) != 0) {
      char report[256] = {};
      int16_t problems = 0;
      note(KLTBLCHECK("T", sizeof report, report, &problems));
      return odd;
    }
    RECORDHANDLE r = 0;
    note(KLRECBUFOPEN(h, &r));
    // Each loop stops at its first failure; the number of records read
    // cannot pass the count the header gives, which the navigation checks.
    for (int16_t c = note(KLRECFIRST(h)); c == 0; c = note(KLRECNEXT(h))) note(KLRECGET(h, r));
    for (int16_t c = note(KLRECLAST(h)); c == 0; c = note(KLRECPREV(h))) note(KLRECGET(h, r));
    RECORDNUMBER n = 0;
    note(KLTBLNRECS(h, &n));
    for (RECORDNUMBER i = 1; i <= n && i <= 1000; ++i)
      if (note(KLRECGOTO(h, i)) == 0) note(KLRECGET(h, r));
    // Every match of a value, each search starting after the last match, as
    // a caller visits them: the matches cannot outnumber the records.
    for (const FIELDHANDLE f : {kId, kName, kVal}) {
      KLRECBUFEMPTY(r);
      KLPUTLONG(r, kId, 60);
      KLPUTALPHA(r, kName, "n60r0-padding");
      KLPUTLONG(r, kVal, 7);
      RECORDNUMBER matches = 0;
      for (int16_t c = note(KLFLDFIND(h, r, f, KL_FROM_FIRST)); c == 0;
           c = note(KLFLDFIND(h, r, f, KL_FROM_NEXT)))
        if (++matches > n + 1) {
          if (odd == 0) odd = -1;
          break;
        }
    }
    // Searches for keys that are there, were there, and never were.
    for (int32_t id : {1, 5, 60, 119, 121, 150, 180, 500, 530, 560, 999}) {
      KLRECBUFEMPTY(r);
      KLPUTLONG(r, kId, id);
      note(KLRECFIND(h, r, 1));
      int16_t exact = 0;
      KLPUTLONG(r, kId, id);
      if (keyed) note(KLRECNEAR(h, r, 1, &exact));
      KLPUTLONG(r, kId, id);
      note(KLFLDFIND(h, r, kId, KL_FROM_FIRST));
      KLPUTLONG(r, kVal, id % 101);
      note(KLFLDFIND(h, r, kVal, KL_FROM_FIRST));
      note(KLFLDFIND(h, r, kVal, KL_FROM_NEXT));
      KLPUTALPHA(r, kName, "n5r0-padding");
      note(KLFLDFIND(h, r, kName, KL_FROM_FIRST));
    }
    // The view through the index on Val, both ways, and a search in it.
    TABLEHANDLE v = 0;
    if (keyed && note(KLTBLOPEN(t, &v, kVal, 0)) == 0) {
      RECORDHANDLE rv = 0;
      note(KLRECBUFOPEN(v, &rv));
      for (int16_t c = note(KLRECFIRST(v)); c == 0; c = note(KLRECNEXT(v))) note(KLRECGET(v, rv));
      for (int16_t c = note(KLRECLAST(v)); c == 0; c = note(KLRECPREV(v))) note(KLRECGET(v, rv));
      RECORDNUMBER nv = 0;
      note(KLTBLNRECS(v, &nv));
      for (RECORDNUMBER i = 1; i <= nv && i <= 1000; i += 7)
        if (note(KLRECGOTO(v, i)) == 0) note(KLRECGET(v, rv));
      for (int32_t val : {0, 3, 50, 100, 250}) {
        KLRECBUFEMPTY(rv);
        KLPUTLONG(rv, kVal, val);
        int16_t exact = 0;
        note(KLRECNEAR(v, rv, 1, &exact));
        note(KLRECFIND(v, rv, 1));
      }
      KLTBLCLOSE(v);
    }
    KLTBLCLOSE(h);
    char report[256] = {};
    int16_t problems = 0;
    note(KLTBLCHECK("T", sizeof report, report, &problems));
    return odd;
  }

  // Runs ReadEverything in a child process with a fresh engine, under an
  // alarm. Returns "" when it ended with no odd code, else what went wrong;
  // *seen gets the codes met.
  static std::string ReadInChild(std::set<int16_t> *seen) {
    int up[2];
    if (pipe(up) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
      close(up[0]);
      alarm(20);
      KLEXIT();
      ResetEngineState();
      std::set<int16_t> codes;
      int16_t odd = 1;
      {
        // Waits (for a journal's lock a dying writer may still hold) run in
        // virtual time.
        FaultPlatform fp;
        fp.virtualDelays();
        if (KLINIT() == 0) odd = ReadEverything(&codes);
        KLEXIT();
      }
      std::string out = std::to_string(odd);
      for (int16_t c : codes) out += " " + std::to_string(c);
      if (write(up[1], out.data(), out.size()) < 0) _exit(3);
      _exit(0);
    }
    close(up[1]);
    std::string got;
    char buf[512];
    for (ssize_t k; (k = read(up[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(k));
    close(up[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
      return WTERMSIG(status) == SIGALRM
                 ? "the reads hang"
                 : "the reader died of signal " + std::to_string(WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the reader failed";
    int odd = -1, pos = 0;
    if (std::sscanf(got.c_str(), "%d%n", &odd, &pos) != 1) return "no answer from the reader";
    for (int code; std::sscanf(got.c_str() + pos, "%d%n", &code, &pos) == 1;) {
      seen->insert(static_cast<int16_t>(code));
      got.erase(0, static_cast<size_t>(pos));
      pos = 0;
    }
    if (odd == -1) return "the matches of a search never end";
    if (odd != 0) return "a read gave " + std::to_string(odd);
    return "";
  }

  static std::string Codes(const std::set<int16_t> &codes) {
    std::string s;
    for (int16_t c : codes) s += " " + std::to_string(c);
    return s;
  }
};

class TornTableSweep : public TornTableTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TornTableSweep, EveryReadEndsAfterASaveWithoutJournalStoppedAtEachWrite) {
  const bool keyed = GetParam();
  MakeBase(120, keyed);
  Restart();
  const auto files = Snapshot();
  int rounds = 0, damaged = 0;
  std::set<int16_t> all;
  // The program killed, and the power lost (what was not synced is undone).
  for (const bool powerLoss : {false, true})
    for (int n = 1;; ++n) {
      SCOPED_TRACE("stop at mutation " + std::to_string(n) + (powerLoss ? ", power lost" : ""));
      ASSERT_LT(n, 20000);
      Restore(files);
      Restart(8);  // a small buffer: blocks go back early between saves
      ASSERT_EQ(KLSETDURABILITY(0), 0);
      bool crashed = false;
      {
        FaultPlatform fp;
        fp.crashAtMutation(n, powerLoss);
        Workload([&] { return fp.crashed(); });
        crashed = fp.crashed();
        KLEXIT();
      }
      ++rounds;
      std::set<int16_t> seen;
      const std::string wrong = ReadInChild(&seen);
      EXPECT_EQ(wrong, "") << "codes met:" << Codes(seen);
      damaged += seen.count(KLERR_TABLE_CORRUPT) + seen.count(KLERR_INDEX_CORRUPT) > 0;
      all.insert(seen.begin(), seen.end());
      if (!crashed || HasFailure()) break;
    }
  std::printf("torn %s tables: %d rounds, %d with damage met; codes:%s\n",
              keyed ? "keyed" : "unkeyed", rounds, damaged, Codes(all).c_str());
  EXPECT_GT(rounds, keyed ? 100 : 20);
  EXPECT_GT(damaged, 5);
}

INSTANTIATE_TEST_SUITE_P(Tables, TornTableSweep, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "Keyed" : "Unkeyed");
                         });

TEST_F(TornTableTest, EveryReadEndsAfterTheDiskFilledUpWithoutJournal) {
  MakeBase(120);
  Restart();
  const auto files = Snapshot();
  int rounds = 0;
  std::set<int16_t> all;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("disk full from write " + std::to_string(k));
    ASSERT_LT(k, 20000);
    Restore(files);
    Restart(8);
    ASSERT_EQ(KLSETDURABILITY(0), 0);
    bool filled = false;
    {
      FaultPlatform fp;
      fp.failNth(FaultPlatform::Op::Write, k, ENOSPC, -1);
      Workload([&] { return false; });
      filled = fp.calls(FaultPlatform::Op::Write) >= k;
      KLEXIT();
    }
    ++rounds;
    std::set<int16_t> seen;
    const std::string wrong = ReadInChild(&seen);
    EXPECT_EQ(wrong, "") << "codes met:" << Codes(seen);
    all.insert(seen.begin(), seen.end());
    if (!filled || HasFailure()) break;
  }
  std::printf("full disk without journal: %d rounds; codes:%s\n", rounds, Codes(all).c_str());
  EXPECT_GT(rounds, 20);
}

// A table opened while another program's journal is live: that program
// stopped in the middle of a save (its blocks half written over the table)
// but still holds its journal, so the reader leaves the journal alone and
// reads the table as it stands.
TEST_F(TornTableTest, EveryReadEndsBesideAnotherProgramsLiveJournal) {
  MakeBase(120);
  Restart();
  const auto files = Snapshot();
  int rounds = 0, live = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("stop at mutation " + std::to_string(n));
    ASSERT_LT(n, 20000);
    Restore(files);
    Restart(8);
    ASSERT_EQ(KLSETDURABILITY(1), 0);
    bool crashed = false;
    {
      FaultPlatform fp;
      fp.crashAtMutation(n);
      Workload([&] { return fp.crashed(); });
      crashed = fp.crashed();
      KLEXIT();
    }
    ++rounds;
    // The writer's lock on its journal, held by this program while the
    // reader runs (an open file description of its own).
    int fd = -1;
    if (std::filesystem::exists(dir.hostFile("T.JNL"))) {
      fd = HoldFirstByte(dir.hostFile("T.JNL"));
      ASSERT_GE(fd, 0);
      ++live;
    }
    std::set<int16_t> seen;
    std::string wrong = ReadInChild(&seen);
    if (fd >= 0) ::close(fd);
    // A search that finds the secondary index damaged lets it go, which
    // changes the unit; while the other program's journal is live nothing of
    // the unit may be written, so the reader's save stops its engine (4, then
    // 79). That ends the reads too.
    if (wrong == "a read gave 4" || wrong == "a read gave 79") wrong.clear();
    EXPECT_EQ(wrong, "") << "codes met:" << Codes(seen);
    if (!crashed || HasFailure()) break;
  }
  std::printf("beside a live journal: %d rounds, %d with a journal\n", rounds, live);
  EXPECT_GT(live, 10);
}

// An unkeyed table whose header names a leading key field (a damaged byte;
// temporary tables are made so too) and whose records share their first
// field: it is read by position, to the end and back, each record once.
TEST_F(TornTableTest, AnUnkeyedTableWithKeyFieldsInItsHeaderIsReadToItsEnd) {
  const char *names[] = {"Id", "Name", "Val"};
  const uint16_t types[] = {KLTYPE_LONG, KLTYPE_ALPHA(40), KLTYPE_LONG};
  ASSERT_EQ(KLTBLCREATE("U", 3, names, types, 0, 1), 0);
  TABLEHANDLE h = Open("U");
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
  constexpr int kRecords = 300;  // several blocks
  for (int i = 1; i <= kRecords; ++i) {
    KLRECBUFEMPTY(r);
    KLPUTLONG(r, kId, i / 3);  // three records of each Id
    KLPUTLONG(r, kVal, i);
    ASSERT_EQ(KLRECAPPEND(h, r), 0);
  }
  ASSERT_EQ(KLTBLCLOSE(h), 0);
  Restart();
  std::string db = ReadFileBytes(dir.hostFile("U.DB"));
  ASSERT_EQ(db[0x23], 0);
  db[0x23] = 1;  // keyFields
  WriteFileBytes(dir.hostFile("U.DB"), db);
  h = Open("U");
  ASSERT_NE(h, 0);
  ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
  std::vector<int32_t> forward, backward;
  int16_t code = KLRECFIRST(h);
  for (; code == 0 && forward.size() <= kRecords; code = KLRECNEXT(h)) {
    int32_t v = 0;
    ASSERT_EQ(KLRECGET(h, r), 0);
    KLGETLONG(r, kVal, &v);
    forward.push_back(v);
  }
  EXPECT_EQ(code, KLERR_END_OF_TABLE);
  code = KLRECLAST(h);
  for (; code == 0 && backward.size() <= kRecords; code = KLRECPREV(h)) {
    int32_t v = 0;
    ASSERT_EQ(KLRECGET(h, r), 0);
    KLGETLONG(r, kVal, &v);
    backward.insert(backward.begin(), v);
  }
  EXPECT_EQ(code, KLERR_START_OF_TABLE);
  std::vector<int32_t> all;
  for (int i = 1; i <= kRecords; ++i) all.push_back(i);
  EXPECT_EQ(forward, all);
  EXPECT_EQ(backward, all);
  KLTBLCLOSE(h);
}

}  // namespace
}  // namespace kl::testing
