// Stress: several programs insert, update, delete and read one shared keyed
// table with two incremental secondary indexes through the exported API, with
// record locks, while one of them is killed (SIGKILL) now and then and
// started again. Afterwards no change a program saw confirmed (the call gave
// 0, its save done) is lost or made twice, the locked increments of the
// shared counters add up, the integrity check is clean and a fresh program
// opens the table and both views.
//
// The CI run is small (STRESS_PROGRAMS, STRESS_OPS and STRESS_KILL_EVERY set
// a longer one; the figures are printed). A kill lands wherever the victim
// is, in the middle of a change or of its save too: the next program that
// takes the table's lock file plays back the journal the victim left. The
// driver stops the victim (SIGSTOP) first and counts the kills that met a
// change (the engine's change hook).
#include <fcntl.h>
#include <sys/mman.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "engine/core/errors.h"
#include "engine/net/net_record_ops.h"
#include "engine/net/registration.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

constexpr int16_t kId = 1, kVal = 2, kName = 3;
constexpr int kCounters = 4;  // Ids 1..4, shared by everyone
constexpr int kMaxPrograms = 16;

// A sanitizer build runs the engine several times slower: the CI run is
// shortened there.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultOps = 400;
#else
constexpr int kDefaultOps = 2000;
#endif

int EnvInt(const char *name, int fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Per program slot, in memory shared with the driver.
struct Slot {
  volatile int32_t ops = 0;      // operations done by the current incarnation
  volatile int32_t writing = 0;  // 1 between a change's announcement and its end
  volatile int32_t errors = 0;   // unexpected codes, over all incarnations
  volatile int32_t done = 0;     // the incarnation finished its operations
  volatile int32_t lastError = 0;
  volatile int32_t viewRetries = 0;  // view opens that found the index a step behind
};
struct Shared {
  Slot slots[kMaxPrograms];
  volatile int32_t stop = 0;  // set by the driver: every program ends
};
Shared *SHM = nullptr;
int MYSLOT = 0;

void Phase(int16_t writing) { SHM->slots[MYSLOT].writing = writing; }

// Finds again after other programs' changes got in the way (a search by
// bisection meets records moving under it).
int16_t Find(TABLEHANDLE t, RECORDHANDLE r, int32_t key) {
  int16_t c = 0;
  for (int i = 0; i < 20; ++i) {
    c = FindByKey(t, r, kId, key);
    if (c == 0) return 0;
  }
  return c;
}

std::string NameOf(int32_t v) { return "n" + std::to_string((int64_t{v} * 7919) % 100003); }

// One incarnation of a program: `ops` operations, its log in logPath.
[[noreturn]] void Worker(const std::string &netDir, int slot, int inc, const std::string &logPath,
                         unsigned seed) {
  static FaultPlatform *fp = new FaultPlatform();
  fp->virtualDelays();
  MYSLOT = slot;
  Slot &me = SHM->slots[slot];
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  auto Log = [&](const std::string &line) {
    const std::string l = line + "\n";
    if (write(log, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(3);
  };
  const std::string user = "w" + std::to_string(slot) + "-" + std::to_string(inc);
  auto Error = [&](const char *what, int code) {
    // Every lock a program asks for is on one of its own records or on a
    // counter (asked again while another program holds it): a refusal as
    // locked is a record lock left in the lock file that no lock list knows.
    me.errors = me.errors + 1;
    me.lastError = code;
    Log(std::string("X ") + what + " " + std::to_string(code) +
        (code == KLERR_RECORD_LOCKED ? std::string(" held by ") + REGUNAME : std::string()));
  };
  if (int16_t c = KLNETINIT(netDir.c_str(), 37, user.c_str())) {
    Error("start", c);
    _exit(2);
  }
  NETCHANGEPHASE = &Phase;
  std::string name = "S";
  TABLEHANDLE t = 0, view = 0;
  RECORDHANDLE r = 0, vr = 0;
  int16_t c = KLTBLOPEN(name.data(), &t, 0, 0);
  if (c == 0) c = KLRECBUFOPEN(t, &r);
  // A view opened while another program saves the table can find its
  // index a step behind (96): again, as a program would.
  for (int tries = 0; c == 0 && tries < 50; ++tries) {
    c = KLTBLOPEN(name.data(), &view, kVal, 0);
    if (c != KLERR_SX_OUT_OF_DATE) break;
    me.viewRetries = me.viewRetries + 1;
    c = 0;
    usleep(1000);
  }
  if (c == 0 && view == 0) c = KLERR_SX_OUT_OF_DATE;  // out of date for good
  if (c == 0) c = KLRECBUFOPEN(view, &vr);
  if (c != 0) {
    Error("open", c);
    _exit(2);
  }
  std::mt19937 rng(seed);
  std::map<int32_t, int32_t> mine;  // confirmed records of this incarnation
  int32_t next = 1000000 + (slot * 1000 + inc) * 10000;
  auto Put = [&](int32_t id, int32_t v) {
    KLRECBUFEMPTY(r);
    KLPUTLONG(r, kId, id);
    KLPUTLONG(r, kVal, v);
    KLPUTALPHA(r, kName, NameOf(v).c_str());
    KLPUTSHORT(r, 4, static_cast<int16_t>(slot));
  };
  while (!SHM->stop) {
    const int dice = static_cast<int>(rng() % 100);
    const int32_t v = static_cast<int32_t>(rng() % 1000000);
    if (dice < 35 || mine.empty()) {
      const int32_t id = next++;
      Put(id, v);
      Log("P I " + std::to_string(id) + " " + std::to_string(v));
      c = KLRECINSERT(t, r);
      if (c == 0) {
        Log("C");
        mine[id] = v;
      } else {
        Log("F " + std::to_string(c));
        Error("insert", c);
      }
    } else if (dice < 70) {
      // Update or delete one of its records, under a lock.
      auto it = mine.begin();
      std::advance(it, rng() % mine.size());
      const int32_t id = it->first;
      const bool del = dice >= 58;
      LOCKHANDLE h = 0;
      c = Find(t, r, id);
      if (c == 0) c = KLRECLOCK(t, &h);
      int32_t seen = 0;
      if (c == 0) c = KLRECGET(t, r);
      if (c == 0) KLGETLONG(r, kVal, &seen);
      if (c != 0) {
        Error(del ? "find-for-delete" : "find-for-update", c);
      } else if (seen != it->second) {
        Error("stale-value", seen);
      }
      if (c == 0) {
        if (del) {
          Log("P D " + std::to_string(id));
          c = KLRECDELETE(t);
          if (c == 0) mine.erase(id);
        } else {
          Log("P U " + std::to_string(id) + " " + std::to_string(v));
          Put(id, v);
          c = KLRECUPDATE(t, r);
          if (c == 0) mine[id] = v;
        }
        Log(c == 0 ? "C" : "F " + std::to_string(c));
        if (c != 0) Error(del ? "delete" : "update", c);
        if (!del && h != 0 && (c = KLRECUNLOCK(t, h)) != 0) Error("unlock", c);
      } else if (h != 0) {
        KLRECUNLOCK(t, h);
      }
    } else if (dice < 85) {
      // A locked increment of a shared counter.
      const int32_t id = 1 + static_cast<int32_t>(rng() % kCounters);
      LOCKHANDLE h = 0;
      for (int tries = 0; tries < 200; ++tries) {
        c = Find(t, r, id);
        if (c == 0) c = KLRECLOCK(t, &h);
        if (c != KLERR_RECORD_LOCKED) break;
        usleep(200);
      }
      int32_t n = 0;
      if (c == 0) c = KLRECGET(t, r);
      if (c == 0) c = KLGETLONG(r, kVal, &n);
      if (c == 0) {
        KLPUTLONG(r, kVal, n + 1);
        KLPUTALPHA(r, kName, NameOf(n + 1).c_str());
        Log("P B " + std::to_string(id));
        c = KLRECUPDATE(t, r);
        Log(c == 0 ? "C" : "F " + std::to_string(c));
        if (c != 0) Error("bump", c);
      } else {
        Error("bump-lock", c);
      }
      if (h != 0 && (c = KLRECUNLOCK(t, h)) != 0) Error("unlock", c);
    } else {
      // Read: a few records of the view in Val order, and one own record.
      int32_t last = -1;
      c = KLRECGOTO(view, 1 + static_cast<int32_t>(rng() % 20));
      for (int k = 0; c == 0 && k < 5; ++k) {
        c = KLRECGET(view, vr);
        int32_t val = 0;
        if (c == 0) KLGETLONG(vr, kVal, &val);
        // (no order test here: another program may change a value between
        // the move and the read, and the read gives the record as it is now)
        (void)last;
        last = val;
        if (c == 0) c = KLRECNEXT(view);
      }
      if (c != 0 && c != KLERR_END_OF_TABLE && c != KLERR_RECORD_DELETED && c != KLERR_OUT_OF_RANGE)
        Error("view-read", c);
      if (!mine.empty()) {
        auto it = mine.begin();
        std::advance(it, rng() % mine.size());
        int32_t seen = 0;
        c = Find(t, r, it->first);
        if (c == 0) KLGETLONG(r, kVal, &seen);
        if (c != 0) Error("read", c);
        if (c == 0 && seen != it->second) Error("read-value", seen);
      }
    }
    me.ops = me.ops + 1;
  }
  me.done = 1;
  c = KLEXIT();
  if (c != 0) Error("exit", c);
  _exit(0);
}

// What the logs say.
struct Expected {
  std::map<int32_t, int32_t> sure;             // Id -> Val, confirmed last
  std::map<int32_t, std::set<int32_t>> maybe;  // Id -> values it may hold (-1: absent)
  int64_t bumps = 0, bumpsInDoubt = 0;
  int confirmed = 0;
};

void ReadLog(const std::string &path, Expected *e) {
  std::ifstream in(path);
  std::string line, pending;
  auto Settle = [&](bool ok) {
    std::istringstream p(pending);
    char P, op;
    int32_t id = 0, v = 0;
    p >> P >> op >> id >> v;
    if (op == 'B') {
      if (ok) ++e->bumps;
      return;
    }
    if (!ok) return;
    ++e->confirmed;
    if (op == 'D')
      e->sure.erase(id);
    else
      e->sure[id] = v;
  };
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == 'X') continue;
    if (line[0] == 'P') {
      pending = line;
    } else if (!pending.empty()) {
      Settle(line[0] == 'C');
      pending.clear();
    }
  }
  if (pending.empty()) return;
  // Killed during this change: either outcome.
  std::istringstream p(pending);
  char P, op;
  int32_t id = 0, v = 0;
  p >> P >> op >> id >> v;
  if (op == 'B') {
    ++e->bumpsInDoubt;
    return;
  }
  std::set<int32_t> &m = e->maybe[id];
  auto it = e->sure.find(id);
  m.insert(it != e->sure.end() ? it->second : -1);
  m.insert(op == 'D' ? -1 : v);
  e->sure.erase(id);
}

class StressTest : public NetTest {};

TEST_F(StressTest, ProgramsKilledWhileChangingOneSharedTableLoseNothingConfirmed) {
  const int programs = std::min(EnvInt("STRESS_PROGRAMS", 4), kMaxPrograms);
  const int ops = EnvInt("STRESS_OPS", kDefaultOps);       // per program
  const int killEvery = EnvInt("STRESS_KILL_EVERY", 30);  // operations of all programs

  // The table: keyed on Id, incremental indexes on Val and Name, counters 1..4.
  {
    ASSERT_EQ(KLINIT(), 0);
    const char *names[] = {"Id", "Val", "Name", "Slot"};
    const uint16_t types[] = {KLTYPE_LONG, KLTYPE_LONG, KLTYPE_ALPHA(12), KLTYPE_SHORT};
    ASSERT_EQ(KLTBLCREATE("S", 4, names, types, 1, 1), 0);
    std::string name = "S";
    TABLEHANDLE t = 0;
    RECORDHANDLE r = 0;
    ASSERT_EQ(KLTBLOPEN(name.data(), &t, 0, 0), 0);
    ASSERT_EQ(KLRECBUFOPEN(t, &r), 0);
    for (int32_t i = 1; i <= kCounters; ++i) {
      KLRECBUFEMPTY(r);
      KLPUTLONG(r, kId, i);
      KLPUTLONG(r, kVal, 0);
      KLPUTALPHA(r, kName, NameOf(0).c_str());
      ASSERT_EQ(KLRECINSERT(t, r), 0);
    }
    ASSERT_EQ(KLINDEXCREATE(t, kVal, 1), 0);
    ASSERT_EQ(KLINDEXCREATE(t, kName, 1), 0);
    ASSERT_EQ(KLEXIT(), 0);
  }

  void *mem =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  SHM = new (mem) Shared();
  struct Unmap {
    void *m;
    ~Unmap() { munmap(m, sizeof(Shared)); }
  } unmap{mem};

  std::vector<pid_t> pid(programs, 0);
  std::vector<int> inc(programs, 0);
  std::vector<std::string> logs;
  std::mt19937 rng(12345);
  auto Spawn = [&](int s) {
    SHM->slots[s].ops = 0;
    SHM->slots[s].writing = 0;
    SHM->slots[s].done = 0;
    const std::string path =
        dir.hostFile("log-" + std::to_string(s) + "-" + std::to_string(inc[s]) + ".txt");
    logs.push_back(path);
    const unsigned seed = static_cast<unsigned>(s * 7777 + inc[s] * 31 + 1);
    const pid_t p = fork();
    if (p == 0) Worker(netDir(), s, inc[s], path, seed);
    pid[s] = p;
  };
  // The programs wait for each other as long as the engine's default allows
  // (a limit an earlier test of this process set stays for its logins).
  setenv("KALINOR_NET_WAIT_MS", "600000", 1);
  struct Unset {
    ~Unset() { unsetenv("KALINOR_NET_WAIT_MS"); }
  } unset;
  for (int s = 0; s < programs; ++s) Spawn(s);

  const auto begin = std::chrono::steady_clock::now();
  const int64_t target = static_cast<int64_t>(programs) * ops;
  int64_t opsDone = 0, lastKillAt = 0;
  int kills = 0, killsInChange = 0, badExits = 0;
  auto Ended = [&](int s, int st) {
    opsDone += SHM->slots[s].ops;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++badExits;
    pid[s] = 0;
  };
  for (;;) {
    int64_t now = opsDone;
    for (int s = 0; s < programs; ++s) now += pid[s] > 0 ? SHM->slots[s].ops : 0;
    if (now >= target) break;
    if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(600) || badExits > 100) {
      ADD_FAILURE() << "no progress: " << now << " operations, " << badExits
                    << " programs that could not go on";
      break;
    }
    // A program that ended by itself (it should not): counted, started again.
    for (int s = 0; s < programs; ++s) {
      int st = 0;
      if (pid[s] > 0 && waitpid(pid[s], &st, WNOHANG) == pid[s]) {
        Ended(s, st);
        ++inc[s];
        Spawn(s);
      }
    }
    if (now - lastKillAt >= killEvery) {
      const int s = static_cast<int>(rng() % programs);
      int st = 0;
      kill(pid[s], SIGSTOP);
      if (waitpid(pid[s], &st, WUNTRACED) != pid[s]) continue;
      if (!WIFSTOPPED(st)) {
        Ended(s, st);
      } else {
        killsInChange += SHM->slots[s].writing != 0;
        kill(pid[s], SIGKILL);
        waitpid(pid[s], &st, 0);
        opsDone += SHM->slots[s].ops;
        pid[s] = 0;
        ++kills;
      }
      lastKillAt = now;
      ++inc[s];
      Spawn(s);
    }
    usleep(500);
  }
  SHM->stop = 1;
  for (int s = 0; s < programs; ++s) {
    int st = 0;
    if (pid[s] > 0 && waitpid(pid[s], &st, 0) == pid[s]) Ended(s, st);
  }
  int workerErrors = 0, viewRetries = 0;
  for (int s = 0; s < programs; ++s) {
    viewRetries += SHM->slots[s].viewRetries;
    workerErrors += SHM->slots[s].errors;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

  // What the logs expect.
  Expected e;
  for (const std::string &l : logs) ReadLog(l, &e);

  // A fresh program: everything opens, the check is clean, the data agrees.
  ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "checker"), 0);
  std::string name = "S";
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
  ASSERT_EQ(KLTBLOPEN(name.data(), &t, 0, 0), 0);
  ASSERT_EQ(KLRECBUFOPEN(t, &r), 0);
  std::map<int32_t, int32_t> seen;
  int32_t prev = 0;
  int duplicates = 0, records = 0;
  int64_t counterSum = 0;
  for (int16_t c = KLRECFIRST(t); c == 0; c = KLRECNEXT(t)) {
    int32_t id = 0, v = 0;
    ASSERT_EQ(KLRECGET(t, r), 0);
    KLGETLONG(r, kId, &id);
    KLGETLONG(r, kVal, &v);
    ++records;
    if (id <= prev) ++duplicates;
    prev = id;
    if (id <= kCounters)
      counterSum += v;
    else
      seen[id] = v;
  }
  int lost = 0, wrong = 0, extra = 0;
  for (const auto &[id, v] : e.sure) {
    auto it = seen.find(id);
    if (it == seen.end())
      ++lost;
    else if (it->second != v)
      ++wrong;
  }
  for (const auto &[id, v] : seen) {
    if (e.sure.count(id) != 0) continue;
    auto m = e.maybe.find(id);
    if (m == e.maybe.end() || m->second.count(v) == 0) ++extra;
  }
  for (const auto &[id, m] : e.maybe)
    if (seen.count(id) == 0 && m.count(-1) == 0) ++lost;
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(extra, 0);
  EXPECT_GE(counterSum, e.bumps);
  EXPECT_LE(counterSum, e.bumps + e.bumpsInDoubt);

  // Both views open and hold every record, in their order.
  for (int16_t field : {kVal, kName}) {
    TABLEHANDLE v = 0;
    const int16_t opened = KLTBLOPEN(name.data(), &v, field, 0);
    EXPECT_EQ(opened, 0) << "view on field " << field;
    if (opened != 0) continue;
    RECORDHANDLE vr = 0;
    EXPECT_EQ(KLRECBUFOPEN(v, &vr), 0);
    int n = 0, disorder = 0;
    std::string prevValue;
    for (int16_t c = KLRECFIRST(v); c == 0; c = KLRECNEXT(v), ++n) {
      EXPECT_EQ(KLRECGET(v, vr), 0);
      std::string value;
      if (field == kVal) {
        int32_t x = 0;
        KLGETLONG(vr, kVal, &x);
        char b[16];
        std::snprintf(b, sizeof b, "%010ld", static_cast<long>(x) + 1000000000L);
        value = b;
      } else {
        char b[16] = {};
        KLGETALPHA(vr, kName, sizeof b, b);
        value = b;
      }
      if (n > 0 && value < prevValue) ++disorder;
      prevValue = value;
    }
    EXPECT_EQ(n, records) << field;
    EXPECT_EQ(disorder, 0) << field;
    EXPECT_EQ(KLTBLCLOSE(v), 0);
  }
  ASSERT_EQ(KLTBLCLOSE(t), 0);
  int16_t problems = -1;
  char report[512] = {};
  ASSERT_EQ(KLTBLCHECK("S", sizeof report, report, &problems), 0);
  EXPECT_EQ(problems, 0) << report;
  if (problems != 0) std::printf("integrity report: %s", report);
  EXPECT_EQ(KLEXIT(), 0);
  EXPECT_EQ(badExits, 0);
  std::string xs;
  for (const std::string &l : logs) {
    std::ifstream in(l);
    std::string line;
    while (std::getline(in, line) && xs.size() < 2000)
      if (!line.empty() && line[0] == 'X') xs += l.substr(l.rfind('/') + 1) + ": " + line + "\n";
  }
  EXPECT_EQ(workerErrors, 0) << xs;

  const int64_t allOps = opsDone;
  std::printf(
      "stress: %d programs, %lld operations in %.1f s (%.0f ops/s), %d kills (%d inside a "
      "change), %d confirmed changes, %lld confirmed increments "
      "(+%lld in doubt), %d records checked, integrity problems %d, %d view opens again after 96\n",
      programs, static_cast<long long>(allOps), seconds, allOps / (seconds > 0 ? seconds : 1),
      kills, killsInChange, e.confirmed, static_cast<long long>(e.bumps),
      static_cast<long long>(e.bumpsInDoubt), records, problems, viewRetries);
}

}  // namespace
}  // namespace kl::testing
