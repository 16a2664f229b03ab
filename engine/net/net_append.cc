// net_append.cc - bulk appends into tables that other programs may share.
//
// Invariants:
//  1. A shared destination is changed only inside one lock sequence with its
//     lock file held, from the obsolescence check to the save: no other
//     program changes it, locks its records or moves image areas in between,
//     and what another program next sees is the saved append.
//  2. Nothing of the destination is written before the change is announced
//     (CHANGED). Up to then a failure is a refusal: the code is set, the call
//     returns 0, the engine goes on. After it, failures are raised, as the
//     single-user appends raise them (the write API then stops the engine, so
//     no half-made append is written).
//  3. At most one table lock file is held at a time: a shared source is read
//     whole under its own lock file (in a sequence of its own) before the
//     destination's is taken.
//  4. The incremental secondary indexes of a keyed destination follow every
//     record (XADD keeps those on the descriptor chain in step, the set a save
//     marks valid); under the lock file their headers are the ones on disk.
#include "engine/net/net_append.h"

#include <cstring>
#include <new>
#include <vector>

#include "engine/core/dispatch.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/index/primary_index.h"
#include "engine/index/record_ops.h"
#include "engine/index/search.h"
#include "engine/index/secondary_index.h"
#include "engine/net/area_ops.h"
#include "engine/net/change_detection.h"
#include "engine/net/change_sequence.h"
#include "engine/net/image_areas.h"
#include "engine/net/lock_file.h"
#include "engine/net/net_record_ops.h"
#include "engine/net/registration.h"
#include "engine/storage/compare.h"
#include "engine/storage/cursor.h"
#include "engine/storage/names.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"

namespace kl {

int16_t NEWFLG = 0;
RD *KVIOLRCB = nullptr;
int16_t AREIMAREAS = 0;

namespace {

// The source records, read through a cursor of their own (SR) or from a
// copy taken under the source's lock file. Seek(n): the next record is n.
class Source {
 public:
  ~Source() {
    RCLOSE(SR);
    SR = nullptr;
  }
  void OpenCursor(RD *rd) {
    SR = ROPEN(rd);
    DTOFIRST(SR);
    count_ = rd->numRecs;
  }
  // The whole source, in chain order. False with 40 when there is no room.
  bool Copy(RD *rd) {
    recSize_ = rd->recSize;
    RCB *c = ROPEN(rd);
    struct Closer {
      RCB *c;
      ~Closer() { RCLOSE(c); }
    } closer{c};
    DTOFIRST(c);
    try {
      while (const uint8_t *t = DPTNEXT(c)) copy_.insert(copy_.end(), t, t + recSize_);
    } catch (const std::bad_alloc &) {
      std::vector<uint8_t>().swap(copy_);
      return SETKLERROR(KLERR_NO_MEMORY);
    }
    copied_ = true;
    count_ = static_cast<int32_t>(copy_.size() / recSize_);
    return true;
  }
  int32_t Count() const { return count_; }
  void Seek(int32_t n) {
    if (copied_)
      next_ = n - 1;
    else
      DPT(SR, n);
  }
  const uint8_t *Next() {
    if (!copied_) return DPTNEXT(SR);
    if (next_ < 0 || next_ >= count_) return nullptr;
    return copy_.data() + static_cast<size_t>(next_++) * recSize_;
  }

 private:
  bool copied_ = false;
  std::vector<uint8_t> copy_;
  uint16_t recSize_ = 0;
  int32_t count_ = 0;
  int32_t next_ = 0;
};

// The append in progress, as NETINSERTRUN (which takes only a count) needs
// it.
struct Append {
  Source *source = nullptr;
  char name[kMaxPathLen + 1] = {};  // the destination's table file
  int16_t ownArea = 0;              // the current handle's image area, left to it
};
Append APPEND;

// The destination as the current handle sees it, when the current handle is
// on it.
struct Dest {
  NetHandleView v;
  bool handle = false;  // v describes a handle on the destination
  bool shared = false;
  char name[kMaxPathLen + 1] = {};
};

void Describe(RD *dest, Dest *d) {
  CHGEXTDB(d->name, dest->fileName.c_str());
  d->handle = NETHANDLEVIEW != nullptr && NETHANDLEVIEW(&d->v) && d->v.rd == dest &&
              d->v.rcb != nullptr && d->v.areaNo != nullptr && d->v.windowStart != nullptr;
  // A handle on a table that was shared when it was opened has an image area.
  d->shared = d->handle ? *d->v.areaNo != 0 : ISSHARE(d->name) != 0;
}

bool SourceShared(const RD *source) {
  char name[kMaxPathLen + 1];
  CHGEXTDB(name, source->fileName.c_str());
  return ISSHARE(name) != 0;
}


// Reads a shared source whole with its lock file held, after its
// obsolescence check (invariant 3).
bool CopyShared(RD *source, Source *s) {
  char name[kMaxPathLen + 1];
  CHGEXTDB(name, source->fileName.c_str());
  return InChangeSequence("AppendSource", [&](bool *) -> int16_t {
           FORCELOCKOPEN(name);
           CHECKOBSOLETE(source);
           return s->Copy(source) ? 1 : 0;
         }) != 0;
}

// With the lock file held: the obsolescence check (and the handle's cursor
// brought back in step when it flushed), and every incremental index of a
// keyed destination on the chain, judged on headers read under the lock file.
void BringIntoStep(RD *dest, const Dest &d) {
  FORCELOCKOPEN(d.name);
  if (FamilyOutOfStep(dest)) dest->seqNo ^= 1;  // forces the flush below
  CHECKOBSOLETE(dest);
  if (d.handle && d.v.rcb->flushed) {
    const int16_t s = SYNCTBL(d.v, d.v.rcb->recNo);
    if (s != 0 && s != 3 && ISINDEXED(dest) && dest->numRecs > 0 && d.v.cursorRestore != nullptr)
      d.v.cursorRestore();
  }
}

// Announces the change (invariant 2); from here on files may be written.
void Announce(RD *dest, const Dest &d, bool *writing) {
  if (d.shared) FORCELOCKOPEN(d.name);
  *writing = true;
  if (NETCHANGEPHASE != nullptr) NETCHANGEPHASE(1);
  CHANGED(dest);
}

// After the append: the handle's cursor back on its record (by its saved key
// when the destination is keyed; records only went in behind an unkeyed
// one's) and its own image area centred on it, its window on the new record
// numbers; then the save, still under the lock file.
void Finish(RD *dest, const Dest &d) {
  if (d.handle) {
    if (ISINDEXED(dest) && dest->numRecs > 0 && d.v.cursorRestore != nullptr) {
      d.v.cursorRestore();
      if (d.v.cursorSave != nullptr) d.v.cursorSave();
    }
    if (d.shared) {
      uint8_t area[IMAREA_SIZE];
      const uint16_t own = static_cast<uint16_t>(*d.v.areaNo);
      if (int16_t c = RDIMAREA(d.name, own, area)) KLERROR(c);
      EnsureBlock(d.v.rcb);
      CENTREAREA(area, d.v.rcb);
      if (int16_t c = WRIMAREA(d.name, own, area)) KLERROR(c);
      std::memcpy(d.v.windowStart, area + IMA_WSTART, sizeof(int32_t));
    }
  }
  if (!d.shared) return;
  if (CHANGETARGET.rd == dest)
    RSAVEAREA();
  else
    RSAVENOCLOSE(dest);
}

// The bulk append order of XAPPEND over the source: for each block-sized
// part, a run of the minimum block fill, then (after the first run of the
// next part) a run of the rest of the block capacity.
void BulkOrder(RD *dest, Source *s) {
  const int32_t cap = TCAPACITY(dest);
  const int32_t m = MINTCAPACITY(dest);
  const int32_t n = s->Count();
  const int32_t k = cap > 0 ? n / cap : 0;
  s->Seek(1);
  if (k >= 2) {
    STUB_NETINSERTRUN(m);
    for (int32_t i = 1; i <= k - 1; ++i) {
      s->Seek(cap * i + 1);
      STUB_NETINSERTRUN(m);
      s->Seek(m + cap * (i - 1) + 1);
      STUB_NETINSERTRUN(cap - m);
    }
    s->Seek(m + cap * (k - 1) + 1);
  }
  STUB_NETINSERTRUN(n);
}

// The append cursors and state, let go on every way out.
struct AppendState {
  ~AppendState() {
    if (DR != nullptr) RCLOSESX(DR);
    RCLOSE(DR);
    DR = nullptr;
    CTUPLE = nullptr;
    APPEND = Append{};
    NEWFLG = 0;
    KVIOLRCB = nullptr;
    AREIMAREAS = 0;
  }
};

}  // namespace

int16_t NETINSERTRUN(int32_t n) {
  Source *s = APPEND.source;
  if (s == nullptr || DR == nullptr) return 0;
  for (int32_t j = 0; j < n; ++j) {
    const uint8_t *t = s->Next();
    if (t == nullptr) break;
    // Contention is never asked for in this engine (the soft locks are
    // empty), so AREIMAREAS stays as the append found it.
    if (FINDKEY(DR, t)) {
      if (AREIMAREAS) {
        if (ISREGRECLOCK(APPEND.name, DR->recNo)) {
          ++APPENDSKIPPED;
          continue;
        }
        _ADJIMAREAS(APPEND.ownArea, DR, 0, 0, 0, DR->recNo);
      }
      // The key is taken: XADD replaces the stored record, its incremental
      // indexes following (SXCHANGE).
      XADD(DR, t, CTUPLE);
    } else {
      XADD(DR, t, CTUPLE);
      if (AREIMAREAS) {
        if (!FINDKEY(DR, t)) KLERROR(KLERR_INDEX_CORRUPT);  // inserted, yet not found by key
        _ADJIMAREAS(APPEND.ownArea, DR, +1, 0, 0, DR->recNo - 1);
      }
    }
  }
  return 1;
}

namespace {

// The source's records where the append reads them: a shared source copied
// whole under its own lock file (invariant 3), a private one through a cursor.
bool OpenSource(RD *source, bool shared, Source *s) {
  if (shared) return CopyShared(source, s);
  s->OpenCursor(source);
  return true;
}

// Runs change() as the append of the destination d: on a shared table in one
// lock sequence, brought in step, refused when another session forbids
// writing, announced before change() writes anything, and saved (Finish)
// before the lock file goes; on a private table at once.
template <class F>
int16_t RunAppend(RD *dest, const Dest &d, F &&change) {
  auto body = [&](bool *writing) -> int16_t {
    AppendState state;
    if (d.shared) {
      BringIntoStep(dest, d);
      // May this session write at all (no other session forbids it)?
      if (!REGRECLOCK(d.name, 0))
        return SETKLERROR(REGFINDCODE != 0 ? REGFINDCODE : int16_t{KLERR_FILE_BUSY});
    }
    Announce(dest, d, writing);
    change();
    Finish(dest, d);
    return 1;
  };
  if (!d.shared) {
    bool writing = false;
    return body(&writing);
  }
  return InChangeSequence("Append", body);
}

}  // namespace

int16_t NETXAPPEND(RD *dest, RD *source, int16_t newFlag, RD *keyViolations) {
  if (!APPENDCHECK(dest, source)) return 0;
  if (!ISINDEXED(dest) || dest->indexRD == nullptr) return NETHAPPEND(dest, source);
  Dest d;
  Describe(dest, &d);
  const bool sourceShared = SourceShared(source);
  if (!d.shared && !sourceShared) {
    XAPPEND(dest, source, newFlag, keyViolations);
    return 1;
  }
  MemMark mark;
  Source s;
  if (!OpenSource(source, sourceShared, &s)) return 0;
  NEWFLG = newFlag;
  KVIOLRCB = keyViolations;
  return RunAppend(dest, d, [&] {
    AREIMAREAS = d.shared ? HASIMAREA(d.name) : 0;
    APPEND.source = &s;
    std::strcpy(APPEND.name, d.name);
    APPEND.ownArea = d.handle ? *d.v.areaNo : 0;
    DR = ROPEN(dest);
    TOFIRST(DR);
    ROPENSX(DR);
    CTUPLE = static_cast<uint8_t *>(GETM(DR->indexRCB->recSize));
    BulkOrder(dest, &s);
    RCLOSESX(DR);
    RCLOSE(DR);
    DR = nullptr;
  });
}

int16_t NETHAPPEND(RD *dest, RD *source) {
  if (!APPENDCHECK(dest, source)) return 0;
  Dest d;
  Describe(dest, &d);
  const bool sourceShared = SourceShared(source);
  if (!d.shared && !sourceShared) {
    HAPPEND(dest, source);
    return 1;
  }
  Source s;
  if (!OpenSource(source, sourceShared, &s)) return 0;
  // Records appended after the last one move no other record: no image area
  // and no record lock changes.
  return RunAppend(dest, d, [&] {
    DR = ROPEN(dest);
    TOLAST(DR);
    s.Seek(1);
    while (const uint8_t *t = s.Next()) PUTNEXT(DR, t);
    RCLOSE(DR);
    DR = nullptr;
  });
}

}  // namespace kl
