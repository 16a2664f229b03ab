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
  // Whether the unit's files are as in snap (the change number of T.DB aside,
  // which a recovery moves on).
  bool FilesAre(const std::map<std::string, std::string> &snap, bool seqNoToo = false) {
    for (const char *f : kUnitFiles) {
      std::string now = ReadFileBytes(dir.hostFile(f)), then = snap.at(f);
      if (!seqNoToo && std::string(f) == "T.DB" && now.size() > 0x4D && then.size() > 0x4D) {
        now.replace(0x49, 4, 4, '\0');
        then.replace(0x49, 4, 4, '\0');
      }
      if (now != then) return false;
    }
    return true;
  }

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

// ---- Journals that must not be played back wrongly -------------------------------

// The entries of a journal image, as its layout gives them: where each
// starts, its kind, file number, offset (or old length) and payload size.
struct Entry {
  size_t at;
  uint8_t kind, file;
  uint32_t a, n;
};
std::vector<Entry> EntriesOf(const std::string &img, size_t *headerSize) {
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(img[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(img[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(img[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(img[at + 3])) << 24;
  };
  const size_t nameLen = static_cast<uint8_t>(img[10]) | static_cast<uint8_t>(img[11]) << 8;
  *headerSize = 28 + nameLen;
  std::vector<Entry> out;
  for (size_t at = *headerSize; at + 20 <= img.size();) {
    Entry e{at, static_cast<uint8_t>(img[at + 4]), static_cast<uint8_t>(img[at + 5]), u32(at + 8),
            u32(at + 12)};
    out.push_back(e);
    at += 20 + e.n;
  }
  return out;
}

class JournalDamageTest : public JournalTest {
 protected:
  // Files as the last save left them (saved) and as a program killed in the
  // middle of a change leaves them (crashed: blocks written back early, the
  // journal holding what they replaced).
  void SetUp() override {
    JournalTest::SetUp();
    MakeBase(Workload::kBase, &base);
    saved = Snapshot();
    Restart(8);
    TABLEHANDLE h = Open("T");
    RECORDHANDLE r = 0;
    ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
    // Changes until the swap buffer has written blocks back early to make
    // room (it holds what one change can pin, not the whole table).
    for (int32_t id = 1000; id < 5000 && !std::filesystem::exists(dir.hostFile("T.JNL")); ++id)
      ASSERT_EQ(Put(h, r, id, Row{id % 13, NameOf(id, 9)}), 0);
    crashed = Snapshot();
    ASSERT_TRUE(crashed.count("T.JNL")) << "no block went back early";
    ASSERT_NE(crashed["T.DB"], saved["T.DB"]);
    KLEXIT();
    ResetEngineState();
    ASSERT_EQ(KLINIT(), 0);
  }
  Rows base;
  std::map<std::string, std::string> saved, crashed;
};

TEST_F(JournalDamageTest, AnIntactJournalIsReportedThenPlayedBackByTheFirstOpen) {
  Restore(crashed);
  std::string report;
  EXPECT_GT(Problems(&report), 0);
  EXPECT_EQ(report.rfind("6 T.JNL: a save did not finish; opening the table plays back", 0), 0)
      << report;
  EXPECT_TRUE(FilesAre(crashed, true)) << "the check changed a file";
  EXPECT_TRUE(JournalThere());
  int16_t code = 0;
  EXPECT_EQ(Read(&code), base);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(JournalThere());
  EXPECT_TRUE(FilesAre(saved));
  EXPECT_EQ(Problems(), 0);
  // The change number moved on: others drop what they hold of the table.
  EXPECT_NE(ReadFileBytes(dir.hostFile("T.DB")).substr(0x49, 4), saved["T.DB"].substr(0x49, 4));
}

TEST_F(JournalDamageTest, DamagedCutForeignAndLiveJournalsAreNeverPlayedBackWrongly) {
  size_t hs = 0;
  const std::string img = crashed.at("T.JNL");
  const std::vector<Entry> entries = EntriesOf(img, &hs);
  ASSERT_GE(entries.size(), 4u);
  std::vector<std::string> fileNames;  // by file number, from the declarations
  const Entry *firstData = nullptr;
  for (const Entry &e : entries) {
    if (e.kind == 1) fileNames.push_back(img.substr(e.at + 16, e.n));
    if (e.kind == 2 && firstData == nullptr) firstData = &e;
  }
  const Entry &last = entries.back();
  ASSERT_EQ(last.kind, 2);
  ASSERT_NE(firstData, &last);
  const std::string lastFile = fileNames.at(last.file);
  // The journal of a table U (another table's journal put beside T).
  std::string foreign = img;
  {
    // Same layout, another name of the same length, the header's CRC redone.
    foreign[24] = 'U';
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < hs - 4; ++i) {
      crc ^= static_cast<uint8_t>(foreign[i]);
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    crc = ~crc;
    for (int i = 0; i < 4; ++i) foreign[hs - 4 + i] = static_cast<char>(crc >> (8 * i));
  }
  enum class Then { Deleted, PrefixPlayed, LeftAlone };
  struct Case {
    const char *what;
    std::string journal;
    Then then;
  };
  std::string badHeader = img, badEntry = img;
  badHeader[25] ^= 0x20;                     // a byte of the table's name
  badEntry[last.at + 16 + last.n / 2] ^= 1;  // a byte of the last block image
  const Case cases[] = {
      {"wrong header checksum", badHeader, Then::Deleted},
      {"cut in the header", img.substr(0, hs - 2), Then::Deleted},
      {"empty", std::string(), Then::Deleted},
      {"cut in the last entry", img.substr(0, last.at + 16 + last.n / 2), Then::PrefixPlayed},
      {"wrong checksum in the last entry", badEntry, Then::PrefixPlayed},
      {"another table's journal", foreign, Then::LeftAlone},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    Restore(crashed);
    WriteFileBytes(dir.hostFile("T.JNL"), c.journal);
    std::string report;
    Problems(&report);
    EXPECT_EQ(report.rfind("6 T.JNL: ", 0), 0) << report;
    TABLEHANDLE h = Open("T");
    if (h != 0) KLTBLCLOSE(h);
    switch (c.then) {
      case Then::Deleted:
        // Never durable, so never protecting a write: deleted, not played.
        EXPECT_FALSE(JournalThere());
        EXPECT_TRUE(FilesAre(crashed, true));
        break;
      case Then::LeftAlone:
        EXPECT_TRUE(JournalThere());
        EXPECT_EQ(ReadFileBytes(dir.hostFile("T.JNL")), c.journal);
        EXPECT_TRUE(FilesAre(crashed, true));
        EXPECT_NE(report.find("another table (U.DB)"), std::string::npos) << report;
        break;
      case Then::PrefixPlayed: {
        // Every entry before the bad one is played back; the bad one's block
        // keeps what stood there.
        EXPECT_FALSE(JournalThere());
        const std::string now = ReadFileBytes(dir.hostFile(lastFile));
        const std::string was = crashed.at(lastFile);
        ASSERT_GE(now.size(), last.a + last.n);
        EXPECT_EQ(now.substr(last.a, last.n), was.substr(last.a, last.n));
        const Entry &first = *firstData;
        const std::string firstFile = fileNames.at(first.file);
        EXPECT_EQ(ReadFileBytes(dir.hostFile(firstFile)).substr(first.a, first.n),
                  img.substr(first.at + 16, first.n));
        break;
      }
    }
  }
}

TEST_F(JournalDamageTest, ALiveWritersJournalIsLeftUntilItsWriterIsGone) {
  Restore(crashed);
  // Another open file description holding the writer's lock, as the program
  // that writes the journal does while it lives.
  const int fd = HoldFirstByte(dir.hostFile("T.JNL"));
  ASSERT_GE(fd, 0);
  TABLEHANDLE h = Open("T");
  if (h != 0) KLTBLCLOSE(h);
  EXPECT_TRUE(JournalThere());
  EXPECT_TRUE(FilesAre(crashed, true));
  std::string report;
  Problems(&report);
  EXPECT_EQ(report.find("T.JNL"), std::string::npos) << "a change under way is no problem";
  ::close(fd);  // the writer is gone
  Restart();    // (this program still knows the table as it read it)
  int16_t code = 0;
  EXPECT_EQ(Read(&code), base);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(JournalThere());
  EXPECT_TRUE(FilesAre(saved));
}

// ---- Changes stopped half-way ------------------------------------------------------------

// A disk that fills up during a change, after an earlier save, from each
// write on in turn: the change fails with 41, and the next start finds the
// table as the save left it. Where the first write that fails is the
// journal's own, nothing of the unit was touched.
TEST_F(JournalTest, ADiskThatFillsUpInAChangeLeavesTheTableAsLastSaved) {
  Rows rows;
  MakeBase(Workload::kBase, &rows);
  Restart(8);
  TABLEHANDLE h = Open("T");
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
  for (int32_t id = 500; id < 530; ++id) {
    const Row row{id % 7, NameOf(id, 4)};
    ASSERT_EQ(Put(h, r, id, row), 0);
    rows[id] = row;
  }
  ASSERT_EQ(KLSAVE(), 0);
  ASSERT_EQ(KLTBLCLOSE(h), 0);
  const auto saved = Snapshot();
  int rounds = 0, full = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("disk full from write " + std::to_string(k));
    ASSERT_LT(k, 2000);
    Restore(saved);
    Restart(8);
    bool filled = false;
    int16_t failed = 0;
    {
      FaultPlatform fp;
      fp.failNth(FaultPlatform::Op::Write, k, ENOSPC, -1);
      h = Open("T");
      ASSERT_NE(h, 0);
      ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
      for (int32_t id = 2000; id < 2080 && failed == 0; ++id) failed = Put(h, r, id, Row{id % 5, NameOf(id, 5)});
      if (failed == 0) failed = KLTBLCLOSE(h);
      filled = fp.calls(FaultPlatform::Op::Write) >= k;
      KLEXIT();
    }
    ++rounds;
    if (!filled) {
      EXPECT_EQ(failed, 0);
      break;
    }
    EXPECT_EQ(failed, KLERR_DISK_FULL);
    full += failed == KLERR_DISK_FULL;
    Restart();
    int16_t code = 0;
    EXPECT_EQ(Read(&code), rows);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Problems(), 0);
    EXPECT_FALSE(JournalThere());
    EXPECT_TRUE(FilesAre(saved));
    if (HasFailure()) break;
  }
  std::printf("full disk: %d rounds, %d changes stopped with 41\n", rounds, full);
  EXPECT_GT(full, 10);
}

// An error that stops the engine in the middle of a change (a block write
// that fails: the engine stops without writing more; once a swap buffer too
// small for the blocks an insertion pins, 129, which it now grows to avoid),
// after an earlier save and after blocks of the change went back early to
// make room: the next start finds the table as the save left it.
TEST_F(JournalTest, AChangeStoppedHalfWayLeavesTheTableAsLastSaved) {
  // 4-KB data blocks of three records, 1-KB index blocks, an index on Val.
  const char *names[] = {"Key", "Val", "P1", "P2", "P3"};
  const uint16_t types[] = {KLTYPE_ALPHA(255), KLTYPE_LONG, KLTYPE_ALPHA(255), KLTYPE_ALPHA(255),
                            KLTYPE_ALPHA(255)};
  ASSERT_EQ(KLTBLCREATE("BIG", 5, names, types, 1, 1), 0);
  TABLEHANDLE h = Open("BIG");
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
  auto put = [&](int i) {
    KLPUTALPHA(r, 1, ("k" + std::to_string(1000 + i)).c_str());
    KLPUTLONG(r, 2, (i * 7) % 11);
    return KLRECINSERT(h, r);
  };
  for (int i = 0; i < 60; i += 4) ASSERT_EQ(put(i), 0);
  ASSERT_EQ(KLINDEXCREATE(h, 2, 1), 0);
  ASSERT_EQ(KLTBLCLOSE(h), 0);
  std::map<std::string, std::string> saved;
  for (const char *f : {"BIG.DB", "BIG.KL", "BIG.X02", "BIG.Y02"}) saved[f] = ReadFileBytes(dir.hostFile(f));
  Restart(8);
  h = Open("BIG");
  ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
  int16_t rc = 0;
  int i = 1;
  for (; i < 4000 && rc == 0 && !std::filesystem::exists(dir.hostFile("BIG.JNL")); i += 2) rc = put(i);
  ASSERT_EQ(rc, 0);
  {
    // The next block written back fails: the change stops half-way.
    FaultPlatform fp;
    fp.failNth(FaultPlatform::Op::Write, 1, EIO, -1);
    for (; i < 8000 && rc == 0; i += 2) rc = put(i);
  }
  EXPECT_NE(rc, 0);
  EXPECT_EQ(KLRECGET(h, r), KLERR_PREVIOUS_FATAL) << "the engine did not stop";
  EXPECT_TRUE(std::filesystem::exists(dir.hostFile("BIG.JNL"))) << "nothing went back early";
  bool changed = false;
  for (const auto &[f, bytes] : saved) changed |= ReadFileBytes(dir.hostFile(f)) != bytes;
  EXPECT_TRUE(changed) << "nothing went back early";
  Restart();
  TABLEHANDLE again = Open("BIG", &rc);
  EXPECT_EQ(rc, 0);
  RECORDNUMBER n = 0;
  EXPECT_EQ(KLTBLNRECS(again, &n), 0);
  EXPECT_EQ(n, 15);
  KLTBLCLOSE(again);
  EXPECT_FALSE(std::filesystem::exists(dir.hostFile("BIG.JNL")));
  for (const auto &[f, bytes] : saved) {
    std::string got = ReadFileBytes(dir.hostFile(f)), want = bytes;
    if (f == "BIG.DB") {
      got.replace(0x49, 4, 4, '\0');
      want.replace(0x49, 4, 4, '\0');
    }
    EXPECT_EQ(got, want) << f;
  }
  char report[512] = {};
  int16_t problems = -1;
  ASSERT_EQ(KLTBLCHECK("BIG", sizeof report, report, &problems), 0);
  EXPECT_EQ(problems, 0) << report;
}

// The level: set by the call (before the start or while running), replaced
// at each start by KALINOR_DURABILITY when it is set; bad arguments refused.
TEST_F(JournalTest, TheDurabilityLevelComesFromTheCallAndTheEnvironment) {
  int16_t level = -1;
  ASSERT_EQ(KLGETDURABILITY(&level), 0);
  EXPECT_EQ(level, 2);  // full by default
  EXPECT_EQ(KLSETDURABILITY(3), KLERR_INVALID_ARGUMENT);
  EXPECT_EQ(KLSETDURABILITY(-1), KLERR_INVALID_ARGUMENT);
  EXPECT_EQ(KLGETDURABILITY(nullptr), KLERR_INVALID_ARGUMENT);
  ASSERT_EQ(KLSETDURABILITY(1), 0);
  ASSERT_EQ(KLGETDURABILITY(&level), 0);
  EXPECT_EQ(level, 1);
  KLEXIT();
  ASSERT_EQ(KLSETDURABILITY(0), 0);  // before the start: kept for it
  ASSERT_EQ(KLINIT(), 0);
  ASSERT_EQ(KLGETDURABILITY(&level), 0);
  EXPECT_EQ(level, 0);
  for (const auto &[text, want] : {std::pair<const char *, int16_t>{"full", 2}, {"FAST", 1},
                                   {"off", 0}, {"2", 2}, {"1", 1}}) {
    KLEXIT();
    setenv("KALINOR_DURABILITY", text, 1);
    ASSERT_EQ(KLINIT(), 0);
    unsetenv("KALINOR_DURABILITY");
    ASSERT_EQ(KLGETDURABILITY(&level), 0);
    EXPECT_EQ(level, want) << text;
  }
  // With no journal (off) a save writes none; with one, a save leaves none.
  for (int16_t l : {0, 1, 2}) {
    ASSERT_EQ(KLSETDURABILITY(l), 0);
    Rows rows;
    MakeBase(10, &rows);  // (made again each time)
    EXPECT_FALSE(JournalThere()) << l;
    int16_t code = 0;
    EXPECT_EQ(Read(&code), rows) << l;
  }
}

}  // namespace
}  // namespace kl::testing
