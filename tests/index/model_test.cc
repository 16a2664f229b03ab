// The write path against a model, through several handles at once: a handle
// on a keyed table and two views on incremental indexes of it (a table opens
// once per index field, so views are the other handles there can be) insert,
// change and delete records in a seeded random order. After every step each
// handle's record and record number, the counts and the table and index
// contents are checked against a std::map; after every save the files are
// checked on disk and each saved secondary index is compared, tuple for
// tuple, with one built afresh from the saved table. The same workload runs
// under countdown fault injection: the k-th host call fails, for every k.
//
// Records are 208 bytes (a 200-byte key), four to a data block; entries of
// the primary indexes are four to a block and index tuples five, so a few
// dozen records make trees of several levels that split and merge all the
// time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/api/engine_api.h"
#include "engine/api/handles.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/index/integrity.h"
#include "engine/index/secondary_index.h"
#include "engine/storage/cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"
#include "tests/api/api_env.h"
#include "tests/support/fault_platform.h"

namespace kl::testing {
namespace {

constexpr FIELDHANDLE kKey = 1, kVal = 2, kAlt = 3;
constexpr int kKeyWidth = 200;
// Handle 0 is on the table itself, 1 and 2 are views on the incremental
// indexes of Val and Alt. (A second handle on the table itself is refused
// with 83.)
constexpr int kHandles = 3;
constexpr FIELDHANDLE kFieldOf[kHandles] = {0, kVal, kAlt};

std::string KeyText(int k) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%05d", k);
  return buf;
}

// A record as the model holds it.
struct Rec {
  std::string key;
  int32_t val = 0;
  int32_t alt = 0;
  bool operator==(const Rec &o) const { return key == o.key && val == o.val && alt == o.alt; }
};
std::ostream &operator<<(std::ostream &os, const Rec &r) {
  return os << "{" << r.key << ", " << r.val << ", " << r.alt << "}";
}

struct Values {
  int32_t val, alt;
  bool operator==(const Values &o) const { return val == o.val && alt == o.alt; }
};
using Model = std::map<std::string, Values>;

// The order of handle i: by key, or by the view's field, then by key.
bool Before(int i, const Rec &a, const Rec &b) {
  const int32_t x = i == 1 ? a.val : a.alt, y = i == 1 ? b.val : b.alt;
  if (i == 0 || x == y) return a.key < b.key;
  return x < y;
}
std::vector<Rec> OrderOf(int i, const Model &m) {
  std::vector<Rec> out;
  for (const auto &[k, v] : m) out.push_back({k, v.val, v.alt});
  if (i != 0)
    std::sort(out.begin(), out.end(), [i](const Rec &a, const Rec &b) { return Before(i, a, b); });
  return out;
}

// The tuples of a file's data chain, read from its bytes (header fields
// and block layout of the table file format).
std::vector<std::string> ChainOnDisk(const std::string &bytes) {
  auto u16 = [&](size_t off) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[off]) |
                                 (static_cast<uint8_t>(bytes[off + 1]) << 8));
  };
  std::vector<std::string> out;
  if (bytes.size() < 0x58) return out;
  const uint16_t recSize = u16(0x00), hdrSize = u16(0x02), fileBlocks = u16(0x0C);
  const size_t block = static_cast<size_t>(static_cast<uint8_t>(bytes[0x05])) * 1024;
  int guard = 0;
  for (uint16_t b = u16(0x0E); b != 0 && guard++ <= fileBlocks;) {
    const size_t at = hdrSize + (b - 1u) * block;
    if (at + block > bytes.size()) {
      out.push_back("block beyond the file");
      break;
    }
    const int16_t last = static_cast<int16_t>(u16(at + 4));
    for (int off = 0; off <= last; off += recSize)
      out.push_back(bytes.substr(at + 6 + off, recSize));
    if (b == u16(0x10)) break;
    b = u16(at);
  }
  return out;
}

// Thrown by the workload to end a run: an injected failure was met, or a
// mismatch was reported already.
struct Stop {};

// One run of the workload. In a faulting run every engine call may meet the
// injected failure; the first call that gives it ends the run.
class Workload {
 public:
  // Keys are drawn from `keys` values: few make key violations and records
  // that go from the ends of the orders common, many let the table grow.
  Workload(const TempDir &dir, unsigned seed, bool faulting, int keys = 400)
      : dir_(dir), rng_(seed), seed_(seed), faulting_(faulting), keys_(keys) {}

  Model model;
  Model saved;  // the model as of the last save
  // Faulting runs: the call that failed, and the kind of step it was in.
  std::string failedStep;
  enum class Kind { None, Open, Move, Change, Save, Close } failedIn = Kind::None;
  int16_t failedCode = 0;
  int saves = 0;
  int maxLevels = 0;
  int pastTheEnd = 0;  // handles whose record went from the end of their order

  // The base table with its incremental indexes on Val and Alt, saved.
  static void MakeBase(int records, unsigned seed, Model *out) {
    const char *names[] = {"Key", "Val", "Alt"};
    const uint16_t types[] = {KLTYPE_ALPHA(kKeyWidth), KLTYPE_LONG, KLTYPE_LONG};
    ASSERT_EQ(KLTBLCREATE("T", 3, names, types, 1, 1), 0);
    char name[] = "T";
    TABLEHANDLE h = 0;
    ASSERT_EQ(KLTBLOPEN(name, &h, 0, 0), 0);
    RECORDHANDLE r = 0;
    ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
    std::mt19937 rng(seed);
    out->clear();
    while (static_cast<int>(out->size()) < records) {
      const Rec rec = RandomRec(rng);
      if (out->count(rec.key)) continue;
      Fill(r, rec);
      ASSERT_EQ(KLRECINSERT(h, r), 0);
      (*out)[rec.key] = {rec.val, rec.alt};
    }
    ASSERT_EQ(KLINDEXCREATE(h, kVal, 1), 0);
    ASSERT_EQ(KLINDEXCREATE(h, kAlt, 1), 0);
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }

  // Opens the table handle and the two views, and puts each on a record.
  void Open(const Model &start) {
    model = saved = start;
    failedIn = Kind::Open;
    for (int i = 0; i < kHandles; ++i) {
      char name[] = "T";
      Call(KLTBLOPEN(name, &h_[i], kFieldOf[i], 0), 0, "open");
      Call(KLRECBUFOPEN(h_[i], &r_[i]), 0, "buffer");
    }
    for (int i = 0; i < kHandles; ++i) Goto(i, 1 + static_cast<int>(rng_() % model.size()));
  }

  // One random step through a random handle, then the checks of every step.
  void Step(int n) {
    step_ = n;
    const int i = static_cast<int>(rng_() % kHandles);
    const int op = static_cast<int>(rng_() % 20);
    const int size = static_cast<int>(model.size());
    const Rec fresh = RandomRec(rng_, keys_);
    if (op < 4) {
      Begin("move", Kind::Move);
      const int how = static_cast<int>(rng_() % 4);
      const int at = Index(i, Resolve(i));
      if (how == 0 && at + 1 < size) {
        Call(KLRECNEXT(h_[i]), 0, "next");
        pos_[i] = Order(i)[at + 1];
      } else if (how == 1 && at > 0) {
        Call(KLRECPREV(h_[i]), 0, "prev");
        pos_[i] = Order(i)[at - 1];
      } else {
        Goto(i, 1 + static_cast<int>(rng_() % size));
      }
    } else if (op < 10) {
      Begin("insert", Kind::Change);
      Fill(r_[i], fresh);
      const bool taken = model.count(fresh.key) != 0;
      Call(KLRECINSERT(h_[i], r_[i]), taken ? KLERR_KEY_VIOLATION : 0, "insert");
      // Refused (97), the handle keeps its record.
      if (!taken) {
        Put(fresh);
        pos_[i] = fresh;
      }
    } else if (op < 13 && size > 4) {
      Begin("delete", Kind::Change);
      const Rec gone = Resolve(i);
      const std::vector<Rec> order = Order(i);
      const int at = Index(i, gone);
      Call(KLRECDELETE(h_[i]), 0, "delete");
      model.erase(gone.key);
      // The handle stands on the record that followed, or on the new last.
      pos_[i] = at + 1 < static_cast<int>(order.size()) ? order[at + 1] : order[at - 1];
    } else if (op < 17) {
      Begin("change of values", Kind::Change);
      Rec rec = Resolve(i);
      rec.val = fresh.val;
      if (op & 1) rec.alt = fresh.alt;
      Fill(r_[i], rec);
      Call(KLRECUPDATE(h_[i], r_[i]), 0, "update");
      Put(rec);
      pos_[i] = rec;
    } else if (op < 19) {
      Begin("change of key", Kind::Change);
      const Rec old = Resolve(i);
      const bool taken = fresh.key != old.key && model.count(fresh.key) != 0;
      Fill(r_[i], fresh);
      Call(KLRECUPDATE(h_[i], r_[i]), taken ? KLERR_KEY_VIOLATION : 0, "update");
      // Refused, the handle stays on its record.
      if (!taken) {
        model.erase(old.key);
        Put(fresh);
        pos_[i] = fresh;
      }
    } else {
      Begin("save", Kind::Save);
      Call(KLSAVE(), 0, "save");
      saved = model;
      ++saves;
      if (!faulting_) AfterSave();
    }
    Begin(what_, Kind::Move);
    CheckEveryStep();
  }

  // A save on its own (the faulting runs save at fixed steps).
  void Save(int n) {
    step_ = n;
    Begin("save", Kind::Save);
    Call(KLSAVE(), 0, "save");
    saved = model;
    ++saves;
  }

  // The last save (as a program makes before it stops) and the closes.
  void Finish() {
    step_ = -1;
    Begin("final save", Kind::Save);
    Call(KLSAVE(), 0, "save");
    saved = model;
    ++saves;
    Begin("closes", Kind::Close);
    for (int i = kHandles - 1; i >= 0; --i) Call(KLTBLCLOSE(h_[i]), 0, "close");
    if (!faulting_) AfterSave();
  }

  // Every record through each handle, by record number, against the model.
  void CheckOrders() {
    for (int i = 0; i < kHandles; ++i) {
      std::vector<Rec> all;
      for (RECORDNUMBER n = 1; n <= static_cast<RECORDNUMBER>(model.size()); ++n) {
        Call(KLRECGOTO(h_[i], n), 0, "goto");
        all.push_back(Current(i));
      }
      EXPECT_EQ(all, Order(i)) << Where() << ", handle " << i;
      if (::testing::Test::HasFailure()) throw Stop{};
      // Back onto its record.
      Goto(i, 1 + Index(i, pos_[i]));
    }
  }

  // The code an EIO of a host call reaches the caller as: the device error
  // the engine's handler trapped, 126. (Not 6, 7 or 122: a read that fails
  // is not damage.)
  static bool Injected(int16_t code) { return code == KLERR_HARDWARE; }

  std::string Where() const { return "step " + std::to_string(step_) + " (" + what_ + ")"; }

 private:
  static Rec RandomRec(std::mt19937 &rng, int keys = 400) {
    Rec rec;
    rec.key = KeyText(static_cast<int>(rng() % static_cast<unsigned>(keys)));
    rec.val = static_cast<int32_t>(rng() % 40);
    rec.alt = static_cast<int32_t>(rng() % 7) - 3;
    return rec;
  }
  static void Fill(RECORDHANDLE r, const Rec &rec) {
    ASSERT_EQ(KLRECBUFEMPTY(r), 0);
    ASSERT_EQ(KLPUTALPHA(r, kKey, rec.key.c_str()), 0);
    ASSERT_EQ(KLPUTLONG(r, kVal, rec.val), 0);
    ASSERT_EQ(KLPUTLONG(r, kAlt, rec.alt), 0);
  }
  void Put(const Rec &rec) { model[rec.key] = {rec.val, rec.alt}; }
  void Begin(const char *what, Kind kind) {
    what_ = what;
    failedIn = kind;
  }
  void Begin(const std::string &what, Kind kind) {
    what_ = what;
    failedIn = kind;
  }

  // An engine call's code: what the model expects, or in a faulting run the
  // injected failure, which ends the run. Anything else is a failure.
  void Call(int16_t rc, int16_t expected, const char *call) {
    if (rc == expected) return;
    if (faulting_ && Injected(rc)) {
      failedStep = Where() + ", " + call;
      failedCode = rc;
      throw Stop{};
    }
    ADD_FAILURE() << Where() << ": " << call << " gave " << rc << ", expected " << expected;
    throw Stop{};
  }

  std::vector<Rec> Order(int i) const { return OrderOf(i, model); }
  int Index(int i, const Rec &rec) const {
    const std::vector<Rec> order = Order(i);
    for (size_t j = 0; j < order.size(); ++j)
      if (order[j].key == rec.key) return static_cast<int>(j);
    return -1;
  }

  // The record handle i stands on: its saved record if that is still there
  // (for a view: with the same value of its field), else the first one after
  // it in the handle's order; none when nothing follows (the handle's record
  // was the last and went through another handle).
  std::optional<Rec> Find(int i) const {
    for (const Rec &rec : Order(i))
      if (!Before(i, rec, pos_[i])) return rec;
    return std::nullopt;
  }
  // The same for a handle that is known to stand on a record.
  Rec Resolve(int i) const {
    const std::optional<Rec> rec = Find(i);
    if (!rec) {
      ADD_FAILURE() << Where() << ": handle " << i << " stands on no record";
      throw Stop{};
    }
    return *rec;
  }

  void Goto(int i, int n) {
    Call(KLRECGOTO(h_[i], n), 0, "goto");
    pos_[i] = Order(i)[n - 1];
  }

  Rec Current(int i) {
    Call(KLRECGET(h_[i], r_[i]), 0, "get");
    Rec rec;
    char text[kKeyWidth + 1] = {0};
    Call(KLGETALPHA(r_[i], kKey, sizeof text, text), 0, "get alpha");
    Call(KLGETLONG(r_[i], kVal, &rec.val), 0, "get long");
    Call(KLGETLONG(r_[i], kAlt, &rec.alt), 0, "get long");
    rec.key = text;
    return rec;
  }

  void CheckEveryStep() {
    for (int i = 0; i < kHandles; ++i) {
      if (!Find(i)) {
        // Nothing to read: 89, and the handle stays after the last record
        // until it moves.
        Call(KLRECGET(h_[i], r_[i]), KLERR_RECORD_NOT_FOUND, "get");
        ++pastTheEnd;
        Goto(i, 1 + static_cast<int>(rng_() % model.size()));
      }
      const Rec want = Resolve(i);
      const Rec got = Current(i);
      if (!(got == want)) {
        ADD_FAILURE() << Where() << ": handle " << i << " stands on " << got << ", expected "
                      << want;
        throw Stop{};
      }
      pos_[i] = got;
      // Its record number is the record's place in the handle's order.
      RECORDNUMBER at = -1;
      Call(KLRECNUM(h_[i], &at), 0, "record number");
      if (at != Index(i, got) + 1) {
        ADD_FAILURE() << Where() << ": handle " << i << " on record number " << at << ", expected "
                      << Index(i, got) + 1;
        throw Stop{};
      }
      RECORDNUMBER n = -1;
      Call(KLTBLNRECS(h_[i], &n), 0, "count");
      if (n != static_cast<RECORDNUMBER>(model.size())) {
        ADD_FAILURE() << Where() << ": handle " << i << " counts " << n << ", expected "
                      << model.size();
        throw Stop{};
      }
    }
    if (!faulting_) CheckInMemory();
  }

  // The data chains of the table and of both index tables, as the swap
  // buffer holds them, against the model: the records in key order, each
  // index's tuples (value, key) in its order, one for every record.
  void CheckInMemory() {
    RD *rd = RDOFHANDLE(BASEHANDLE(h_[0]));
    const int16_t code = EngineDo([&] {
      for (int i = 0; i < kHandles; ++i) {
        RD *file = rd;
        if (i != 0) {
          char name[kMaxPathLen + 1];
          MAKESXNAME(name, rd, kFieldOf[i]);
          file = INRDCHAIN(name);
          ASSERT_NE(file, nullptr)
              << Where() << ": the index of field " << kFieldOf[i] << " was let go";
        }
        std::vector<Rec> got;
        RCB *c = ROPEN(file);
        int guard = 0;
        for (uint16_t b = file->firstBlock; b != 0 && guard++ <= file->fileBlocks;) {
          GETBLOCK(c, b, 0);
          for (uint8_t *t = c->firstTup; t <= c->lastTup; t += c->recSize) {
            const uint8_t *key = i == 0 ? t : t + 4;
            const char *k = reinterpret_cast<const char *>(key);
            Rec rec{std::string(k, strnlen(k, kKeyWidth)), 0, 0};
            if (i == 0) {
              rec.val = LODECODE(t + kKeyWidth);
              rec.alt = LODECODE(t + kKeyWidth + 4);
            } else {
              // The index holds only its field: take the other from the model.
              const auto it = model.find(rec.key);
              const Values v = it != model.end() ? it->second : Values{0, 0};
              (i == 1 ? rec.val : rec.alt) = LODECODE(t);
              (i == 1 ? rec.alt : rec.val) = i == 1 ? v.alt : v.val;
            }
            got.push_back(rec);
          }
          if (b == file->lastBlock) break;
          b = BlockNext(c->blockBuf);
        }
        RCLOSE(c);
        EXPECT_EQ(got, Order(i)) << Where() << ", file of handle " << i;
        EXPECT_EQ(file->numRecs, static_cast<int32_t>(model.size())) << Where();
      }
      maxLevels = std::max<int>(maxLevels, rd->indexRD->indexLevels);
    });
    EXPECT_EQ(code, 0) << Where();
    if (::testing::Test::HasFailure()) throw Stop{};
  }

  // After a save the files on disk pass the integrity check, and each saved
  // index holds exactly the tuples of an index built afresh from the saved
  // table (in a copy of it, in a directory of its own): a tuple that was
  // never added, never taken out or added twice shows as a difference.
  void AfterSave() {
    CheckReport report;
    const std::string path = dir_.dosFile("T.DB");
    const int16_t code = EngineDo([&] { EXPECT_EQ(CheckTable(path.c_str(), &report), 0); });
    EXPECT_EQ(code, 0) << Where();
    EXPECT_EQ(report.problems, 0) << Where() << ": "
                                  << (report.findings.empty() ? "" : report.findings[0].text);
    const std::string copy = "S" + std::to_string(seed_) + "N" + std::to_string(saves);
    const std::string hostCopy = dir_.hostFile(copy);
    ASSERT_EQ(::mkdir(hostCopy.c_str(), 0755), 0);
    for (const char *ext : {".DB", ".KL"})
      WriteFileBytes(hostCopy + "/T" + ext, ReadFileBytes(dir_.hostFile(std::string("T") + ext)));
    std::string copyName = copy + "/T";
    TABLEHANDLE c = 0;
    ASSERT_EQ(KLTBLOPEN(copyName.data(), &c, 0, 0), 0) << Where();
    ASSERT_EQ(KLINDEXCREATE(c, kVal, 1), 0) << Where();
    ASSERT_EQ(KLINDEXCREATE(c, kAlt, 1), 0) << Where();
    ASSERT_EQ(KLTBLCLOSE(c), 0) << Where();
    for (const char *ext : {".X02", ".X03"}) {
      const std::vector<std::string> fresh = ChainOnDisk(ReadFileBytes(hostCopy + "/T" + ext));
      const std::vector<std::string> kept =
          ChainOnDisk(ReadFileBytes(dir_.hostFile(std::string("T") + ext)));
      EXPECT_EQ(fresh.size(), model.size()) << Where() << ext;
      EXPECT_TRUE(kept == fresh) << Where() << ext << ": the saved index has " << kept.size()
                                 << " tuples, a fresh build " << fresh.size();
    }
    if (::testing::Test::HasFailure()) throw Stop{};
  }

  const TempDir &dir_;
  std::mt19937 rng_;
  unsigned seed_;
  bool faulting_;
  int keys_;
  TABLEHANDLE h_[kHandles] = {};
  RECORDHANDLE r_[kHandles] = {};
  Rec pos_[kHandles];  // the record each handle was last seen on
  int step_ = 0;
  std::string what_ = "open";
};

class ModelTest : public ApiEnv {};

// Seeded random inserts, changes of values and of keys, deletions, moves
// and saves through the table handle and two views, checked after every
// step and every save.
TEST_F(ModelTest, SeveralHandlesAgainstAModel) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const bool few = seed % 2 == 1;
    Model base;
    Workload::MakeBase(40, seed, &base);
    Workload w(dir, seed, false, few ? 150 : 1000);
    try {
      w.Open(base);
      for (int step = 1; step <= 800; ++step) {
        w.Step(step);
        if (step % 100 == 0) w.CheckOrders();
      }
      w.CheckOrders();
      w.Finish();
    } catch (const Stop &) {
    }
    ASSERT_FALSE(HasFailure());
    EXPECT_GE(w.saves, 20);
    EXPECT_GE(w.maxLevels, few ? 3 : 4);
    std::printf(
        "seed %u: %zu records at the end, %d saves, up to %d index levels, %d times a handle's "
        "record went from the end of its order\n",
        seed, w.model.size(), w.saves, w.maxLevels, w.pastTheEnd);
    // A fresh engine reads back what the model holds.
    ASSERT_EQ(KLEXIT(), 0);
    ASSERT_EQ(KLINIT(), 0);
    const TABLEHANDLE h = Open("T");
    ASSERT_NE(h, 0);
    RECORDNUMBER n = 0;
    ASSERT_EQ(KLTBLNRECS(h, &n), 0);
    EXPECT_EQ(n, static_cast<RECORDNUMBER>(w.model.size()));
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }
}

// A view stands on the last record of its order, and another handle moves
// that record elsewhere in the view's order (a new value) or deletes it:
// nothing follows the view's saved place, so the view reads nothing (89), as
// a table handle does, and refuses changes (105), until it moves. (The view
// once read the record its table cursor had been left on instead.)
TEST_F(ModelTest, AViewWhoseRecordWentFromTheEndReadsNothing) {
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "deleted" : "moved");
    const char *names[] = {"Key", "Val", "Alt"};
    const uint16_t types[] = {KLTYPE_ALPHA(kKeyWidth), KLTYPE_LONG, KLTYPE_LONG};
    ASSERT_EQ(KLTBLCREATE("T", 3, names, types, 1, 1), 0);
    const TABLEHANDLE h = Open("T");
    RECORDHANDLE r = 0;
    ASSERT_EQ(KLRECBUFOPEN(h, &r), 0);
    for (int i = 1; i <= 30; ++i) {
      ASSERT_EQ(KLRECBUFEMPTY(r), 0);
      ASSERT_EQ(KLPUTALPHA(r, kKey, KeyText(i).c_str()), 0);
      ASSERT_EQ(KLPUTLONG(r, kVal, 100 - i), 0);  // the view reads the table backwards
      ASSERT_EQ(KLRECINSERT(h, r), 0);
    }
    ASSERT_EQ(KLINDEXCREATE(h, kVal, 1), 0);
    char name[] = "T";
    TABLEHANDLE v = 0;
    ASSERT_EQ(KLTBLOPEN(name, &v, kVal, 0), 0);
    RECORDHANDLE rv = 0;
    ASSERT_EQ(KLRECBUFOPEN(v, &rv), 0);
    auto keyOf = [](RECORDHANDLE b) {
      char text[kKeyWidth + 1] = {0};
      EXPECT_EQ(KLGETALPHA(b, kKey, sizeof text, text), 0);
      return std::string(text);
    };
    ASSERT_EQ(KLRECLAST(v), 0);
    ASSERT_EQ(KLRECGET(v, rv), 0);
    ASSERT_EQ(keyOf(rv), KeyText(1));
    ASSERT_EQ(KLRECGOTO(h, 1), 0);
    if (remove) {
      ASSERT_EQ(KLRECDELETE(h), 0);
    } else {
      ASSERT_EQ(KLRECGET(h, r), 0);
      ASSERT_EQ(KLPUTLONG(r, kVal, 50), 0);
      ASSERT_EQ(KLRECUPDATE(h, r), 0);
    }
    const RECORDNUMBER left = remove ? 29 : 30;
    EXPECT_EQ(KLRECGET(v, rv), KLERR_RECORD_NOT_FOUND);
    EXPECT_EQ(KLRECDELETE(v), KLERR_EMPTY_TABLE);
    RECORDNUMBER n = 0;
    ASSERT_EQ(KLTBLNRECS(h, &n), 0);
    EXPECT_EQ(n, left);
    // Moved, it reads the new last record of its order.
    ASSERT_EQ(KLRECLAST(v), 0);
    ASSERT_EQ(KLRECGET(v, rv), 0);
    EXPECT_EQ(keyOf(rv), KeyText(2));
    ASSERT_EQ(KLTBLCLOSE(v), 0);
    ASSERT_EQ(KLTBLCLOSE(h), 0);
  }
}

// The records of T as a fresh engine reads them, in key order; *code is the
// open's.
std::vector<Rec> ReadBack(int16_t *code) {
  char name[] = "T";
  TABLEHANDLE h = 0;
  *code = KLTBLOPEN(name, &h, 0, 0);
  std::vector<Rec> out;
  if (*code != 0) return out;
  RECORDHANDLE r = 0;
  EXPECT_EQ(KLRECBUFOPEN(h, &r), 0);
  RECORDNUMBER n = 0;
  EXPECT_EQ(KLTBLNRECS(h, &n), 0);
  for (RECORDNUMBER i = 1; i <= n; ++i) {
    Rec rec;
    char text[kKeyWidth + 1] = {0};
    if (KLRECGOTO(h, i) != 0 || KLRECGET(h, r) != 0) {
      *code = -1;
      break;
    }
    KLGETALPHA(r, kKey, sizeof text, text);
    KLGETLONG(r, kVal, &rec.val);
    KLGETLONG(r, kAlt, &rec.alt);
    rec.key = text;
    out.push_back(rec);
  }
  EXPECT_EQ(KLTBLCLOSE(h), 0);
  return out;
}

// The workload under countdown fault injection: the k-th host call (any
// file or directory call) fails with EIO, for k = 1, 2, ... until a run goes
// through. Every call gives what the model expects or the injected failure
// (126), which ends the run; a failure in a move, a change or a save stops
// the engine, one in an open or in the closes after the last save may leave
// it running. Afterwards the files pass the integrity check and hold the
// table as last saved or as it was when the call failed (as last saved when
// a change failed), except
// where a failure inside a save stopped the save order (blocks, then the
// table header, then each index's blocks and header) half-way: there an
// index may be found out of date (8, 96), or the table torn between blocks
// written and a header not; those rounds are counted.
TEST_F(ModelTest, CountdownFaultsThroughSeveralHandles) {
  // A swap buffer that holds every block of the run, so that nothing is
  // written between saves.
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLSETDEFAULTS(128, 0, 0, 0, 0, nullptr), 0);
  ASSERT_EQ(KLINIT(), 0);
  int rounds = 0, wentOn = 0, outOfDate8 = 0, outOfDate96 = 0, torn = 0, asSaved = 0, asNow = 0;
  std::map<int, int> codes;
  // Two workloads: one that grows the table, one with many key violations.
  for (unsigned seed : {7u, 8u}) {
    Model base;
    Workload::MakeBase(24, seed, &base);
    ASSERT_EQ(KLEXIT(), 0);
    const char *const exts[] = {".DB", ".KL", ".X02", ".Y02", ".X03", ".Y03"};
    std::map<std::string, std::string> files;
    for (const char *ext : exts) files[ext] = ReadFileBytes(dir.hostFile(std::string("T") + ext));
    constexpr int kSteps = 24;
    for (int k = 1;; ++k) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", failing call " + std::to_string(k));
      ASSERT_LT(k, 20000);
      ++rounds;
      KLEXIT();
      for (const auto &[ext, bytes] : files) WriteFileBytes(dir.hostFile("T" + ext), bytes);
      std::remove(dir.hostFile("T.JNL").c_str());  // the journal of the round before
      ResetEngineState();
      ASSERT_EQ(KLSETDEFAULTS(128, 0, 0, 0, 0, nullptr), 0);
      ASSERT_EQ(KLINIT(), 0);
      Workload w(dir, seed, true, seed == 7 ? 1000 : 60);
      bool fired = false;
      {
        FaultPlatform fp;
        fp.failNth(FaultPlatform::Op::Any, k, EIO);
        try {
          w.Open(base);
          for (int step = 1; step <= kSteps; ++step) {
            w.Step(step);
            if (step % 8 == 0) w.Save(step);
          }
          w.Finish();
        } catch (const Stop &) {
        }
        fired = fp.calls(FaultPlatform::Op::Any) >= k;
      }
      ASSERT_FALSE(HasFailure());
      if (w.failedCode != 0) {
        ++codes[w.failedCode];
        // A failure that may have left files in doubt (in a move, a change or a
        // save) stops the engine: every call gives 79 until the next start. A
        // failed open or close of a saved table leaves nothing in doubt, and the
        // engine may go on.
        const bool inDoubt = w.failedIn == Workload::Kind::Move ||
                             w.failedIn == Workload::Kind::Change ||
                             w.failedIn == Workload::Kind::Save;
        RECORDNUMBER n = 0;
        if (inDoubt || ISAM_STATE != 1) {
          EXPECT_NE(ISAM_STATE, 1) << w.failedStep;
          EXPECT_EQ(KLTBLNRECS(1, &n), KLERR_PREVIOUS_FATAL) << w.failedStep;
        } else {
          EXPECT_EQ(KLSAVE(), 0) << w.failedStep;
          ++wentOn;
        }
      } else {
        EXPECT_EQ(ISAM_STATE, 1);
      }
      KLEXIT();
      ResetEngineState();
      ASSERT_EQ(KLSETDEFAULTS(128, 0, 0, 0, 0, nullptr), 0);
      ASSERT_EQ(KLINIT(), 0);
      {
        // The first open plays back the journal of a save that failed.
        char name[] = "T";
        TABLEHANDLE t = 0;
        if (KLTBLOPEN(name, &t, 0, 0) == 0) EXPECT_EQ(KLTBLCLOSE(t), 0);
        EXPECT_FALSE(std::filesystem::exists(dir.hostFile("T.JNL"))) << w.failedStep;
      }
      CheckReport report;
      const std::string path = dir.dosFile("T.DB");
      ASSERT_EQ(EngineDo([&] { ASSERT_EQ(CheckTable(path.c_str(), &report), 0); }), 0);
      const bool inSave = w.failedIn == Workload::Kind::Save;
      if (report.damage() > 0) {
        // Blocks written under a header that was not: only a save that
        // stopped half-way leaves that.
        EXPECT_TRUE(w.failedCode != 0 && inSave) << w.failedStep << ": " << report.findings[0].text;
        ++torn;
      } else {
        bool primary = false, secondary = false;
        for (const Finding &f : report.findings) {
          EXPECT_TRUE(w.failedCode != 0 && inSave) << w.failedStep << ": " << f.text;
          (f.code == KLERR_INDEX_OUT_OF_DATE ? primary : secondary) = true;
        }
        outOfDate8 += primary;
        outOfDate96 += secondary && !primary;
        int16_t code = 0;
        const std::vector<Rec> disk = ReadBack(&code);
        if (code == 0) {
          const bool saved = disk == OrderOf(0, w.saved), now = disk == OrderOf(0, w.model);
          EXPECT_TRUE(saved || now) << w.failedStep << ": " << disk.size() << " records";
          // A change that failed is never saved half-made or whole: the
          // table of the change is written no more.
          if (w.failedIn == Workload::Kind::Change) {
            EXPECT_TRUE(saved) << w.failedStep;
          }
          if (w.failedCode == 0) {
            EXPECT_TRUE(now);
          }
          (saved ? asSaved : asNow) += 1;
        } else {
          EXPECT_EQ(code, KLERR_INDEX_OUT_OF_DATE) << w.failedStep;
        }
      }
      ASSERT_FALSE(HasFailure());
      if (!fired) break;
    }
  }
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLSETDEFAULTS(32, 0, 0, 0, 0, nullptr), 0);
  ASSERT_EQ(KLINIT(), 0);
  std::printf(
      "countdown: %d rounds; the engine went on after %d failures; afterwards the table as last "
      "saved %d, as when the call failed %d; primary index out of date (8) %d, a secondary index "
      "out of date (96) %d, torn %d\n",
      rounds, wentOn, asSaved, asNow, outOfDate8, outOfDate96, torn);
  for (const auto &[code, n] : codes) std::printf("  failures with code %d: %d rounds\n", code, n);
  RecordProperty("rounds", rounds);
  RecordProperty("went_on", wentOn);
  RecordProperty("out_of_date_8", outOfDate8);
  RecordProperty("out_of_date_96", outOfDate96);
  RecordProperty("torn", torn);
  EXPECT_GT(rounds, 100);
  // The journal rolls every failed save back whole.
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(outOfDate8, 0);
  EXPECT_EQ(outOfDate96, 0);
}

}  // namespace
}  // namespace kl::testing
