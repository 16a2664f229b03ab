// image_areas.cc - record locks and image areas in lock files.
//
// Image area contents, 222 bytes at offset 24 of a type-2 entry (the entry's
// offset 22 holds the area's 16-bit number), little-endian:
//
//   offset  size  meaning
//   0       4     record number of the owner's cursor when the area was last
//                 centred (unkeyed tables; 0 for keyed ones)
//   4       2     the data block that holds that record (unkeyed tables)
//   6       2     byte offset of the record from its block's first record
//   8       4     window start w = max(1, record number - 24)
//   12      192   48 signed 32-bit shifts: slot i is the record that was
//                 number w + i when the area was centred; it is now number
//                 w + i + shift[i]
//   204     6     modified set: bit i (bit i mod 8 of byte i div 8) set when
//                 another program changed the record of slot i
//   210     6     deleted set, same order: another program deleted it
//   216     4     tracked record number (0 = none); kept for other programs
//   220     1     tracked record modified
//   221     1     tracked record deleted
//
// Invariants:
//  1. Image-area numbers are unique within a lock file: a new area takes the
//     header's counter plus 1, skipping 0 and every number an area of the
//     file still carries (so also after the counter wrapped).
//  2. Every open handle of a shared table owns exactly one area, from its
//     open to its close (or until its session is found dead).
#include "engine/net/image_areas.h"

#include <strings.h>

#include <cstring>

#include "engine/core/byte_order.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/net/area_ops.h"
#include "engine/net/lock_file.h"
#include "engine/net/net_session.h"
#include "engine/net/registration.h"
#include "engine/storage/cursor.h"
#include "engine/storage/names.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"

namespace kl {

namespace {

bool Full(char *out, const char *file) { return file != nullptr && REALNAME(out, file); }

// The record-lock conflict of a request on record r with one entry: 0, 9 or 3.
int16_t RecConflict(const uint8_t *e, int32_t r) {
  if (e[ENT_TYPE] == ENT_RECLOCK) return Get32(e + ENT_DATA) == r ? KLERR_RECORD_LOCKED : 0;
  if (e[ENT_TYPE] == ENT_REG && Get16(e + ENT_SESSION) != SESSION) {
    const bool db = strcasecmp(reinterpret_cast<const char *>(e + ENT_DATA), DBE) == 0;
    if (db && (e[ENT_MASK] & 0x10) == 0) return KLERR_FILE_BUSY;
  }
  return 0;
}

// REGRECLOCK (place 1) and ISREGRECLOCK (place 0): 1 when free.
int16_t RecLockTest(const char *file, int32_t r, bool place) {
  char full[kMaxPathLen + 1];
  if (!Full(full, file)) return 0;
  int16_t ok = 0;
  const int16_t code = LCKWITH(full, true, [&]() -> int16_t {
    REGFINDCODE = 0;
    for (uint8_t *e = LCKNEXT(); e != nullptr; e = LCKNEXT()) {
      const int16_t c = RecConflict(e, r);
      REGFINDCODE = c;
      if (c == 0) continue;
      if (OWNERGONE(e)) {
        REGFINDCODE = 0;
        continue;
      }
      // The report names the first conflicting owner and counts them all.
      const char *name = reinterpret_cast<const char *>(e + ENT_USER);
      std::strncpy(REGUNAME, name[0] != '\0' ? name : "[Unknown]", sizeof REGUNAME - 1);
      int16_t users = 0;
      uint16_t seen[150];
      for (uint8_t *f = e; f != nullptr; f = LCKNEXT()) {
        if (!RecConflict(f, r)) continue;
        const uint16_t s = Get16(f + ENT_SESSION);
        bool known = false;
        for (int16_t i = 0; i < users; ++i) known = known || seen[i] == s;
        if (!known && users < 150) seen[users++] = s;
      }
      REGNUSERS = users;
      REGFINDCODE = c;
      return 0;
    }
    ok = 1;
    if (r != 0 && place) {
      uint8_t *n = LCKADD(ENT_RECLOCKSIZE);
      if (n == nullptr) return KLERR_NO_DIR_ACCESS;
      n[ENT_TYPE] = ENT_RECLOCK;
      Put32(n + ENT_DATA, r);
    }
    return 0;
  });
  if (code != 0) {
    REGFINDCODE = code;
    return 0;
  }
  return ok;
}

// The type-2 entry with that number in the attached lock file, or null.
uint8_t *FindArea(uint16_t number) {
  LCKFIRST();
  for (uint8_t *e = LCKNEXT(); e != nullptr; e = LCKNEXT())
    if (e[ENT_TYPE] == ENT_AREA && Get16(e + ENT_DATA) == number) return e;
  return nullptr;
}

uint8_t *NthArea(int16_t n) {
  LCKFIRST();
  int16_t i = 0;
  for (uint8_t *e = LCKNEXT(); e != nullptr; e = LCKNEXT())
    if (e[ENT_TYPE] == ENT_AREA && i++ == n) return e;
  return nullptr;
}

void MarkChanged() { LCKIMAGE()[LCK_CHANGED] = 1; }

// Raises a failed write-back or open: never passed off as success.
int16_t Checked(int16_t code) {
  if (code != 0) KLERROR(code);
  return 0;
}

}  // namespace

int16_t REGRECLOCK(const char *file, int32_t r) { return RecLockTest(file, r, true); }
int16_t ISREGRECLOCK(const char *file, int32_t r) { return RecLockTest(file, r, false) ? 0 : 1; }

int32_t REGFINDLOCK(const char *file, int16_t n, int16_t remove, int16_t release) {
  char full[kMaxPathLen + 1];
  if (!Full(full, file)) return 0;
  int32_t found = 0;
  Checked(LCKWITH(
      full, true,
      [&]() -> int16_t {
        int16_t i = 0;
        for (uint8_t *e = LCKNEXT(); e != nullptr; e = LCKNEXT()) {
          if (e[ENT_TYPE] != ENT_RECLOCK || Get16(e + ENT_SESSION) != SESSION) continue;
          if (++i != n) continue;
          found = Get32(e + ENT_DATA);
          if (remove) LCKDELETE();
          break;
        }
        return 0;
      },
      release != 0));
  return found;
}

int16_t ISOURRECLOCK(const char *file, int32_t r) {
  char full[kMaxPathLen + 1];
  if (!Full(full, file)) return 0;
  int16_t pos = 0;
  Checked(LCKWITH(full, true, [&]() -> int16_t {
    int16_t i = 0;
    for (uint8_t *e = LCKNEXT(); e != nullptr; e = LCKNEXT()) {
      if (e[ENT_TYPE] != ENT_RECLOCK || Get16(e + ENT_SESSION) != SESSION) continue;
      ++i;
      if (Get32(e + ENT_DATA) == r) {
        pos = i;
        break;
      }
    }
    return 0;
  }));
  return pos;
}

int16_t DEREGRECLOCK(const char *file, int32_t r) {
  char full[kMaxPathLen + 1];
  if (!Full(full, file)) return 1;
  bool found = false;
  Checked(LCKWITH(full, true, [&]() -> int16_t {
    for (uint8_t *e = LCKNEXT(); e != nullptr; e = LCKNEXT()) {
      if (e[ENT_TYPE] == ENT_RECLOCK && Get32(e + ENT_DATA) == r) {
        LCKDELETE();
        found = true;
        break;
      }
    }
    return 0;
  }));
  if (!found) INTERNFERR(kIntNoRecordLock, full);
  return 1;
}

int16_t SKEWRECLOCK(const char *file, int32_t r, int16_t d) {
  char full[kMaxPathLen + 1];
  if (!Full(full, file)) return 1;
  Checked(LCKWITH(full, true, [&]() -> int16_t {
    bool any = false;
    for (uint8_t *e = LCKNEXT(); e != nullptr; e = LCKNEXT()) {
      if (e[ENT_TYPE] != ENT_RECLOCK) continue;
      const int32_t v = Get32(e + ENT_DATA);
      if (v > r) {
        Put32(e + ENT_DATA,
              static_cast<int32_t>(static_cast<uint32_t>(v) + static_cast<uint32_t>(d)));
        any = true;
      }
    }
    if (any) MarkChanged();
    return 0;
  }));
  return 1;
}

uint16_t CRIMAREA(const char *file, const uint8_t *contents) {
  char full[kMaxPathLen + 1];
  if (!Full(full, file)) return 0;
  uint16_t number = 0;
  Checked(LCKWITH(full, true, [&]() -> int16_t {
    uint16_t counter = Get16(LCKIMAGE() + LCK_AREACOUNTER);
    // Invariant 1: the next number no area of the file carries (at most
    // 65535 areas fit, so one is always free).
    for (;;) {
      ++counter;
      if (counter == 0) continue;
      if (FindArea(counter) == nullptr) break;
    }
    uint8_t *e = LCKADD(ENT_AREASIZE);
    if (e == nullptr) return KLERR_NO_DIR_ACCESS;
    e[ENT_TYPE] = ENT_AREA;
    Put16(e + ENT_DATA, counter);
    std::memcpy(e + IMAREA_OFFSET, contents, IMAREA_SIZE);
    Put16(LCKIMAGE() + LCK_AREACOUNTER, counter);
    number = counter;
    return 0;
  }));
  return number;
}

int16_t RDIMAREA(const char *file, uint16_t number, uint8_t *dst) {
  char full[kMaxPathLen + 1];
  if (!Full(full, file)) return 0;
  bool found = false;
  const int16_t code = LCKWITH(full, true, [&]() -> int16_t {
    if (uint8_t *e = FindArea(number)) {
      std::memcpy(dst, e + IMAREA_OFFSET, IMAREA_SIZE);
      found = true;
    }
    return 0;
  });
  if (code == 0 && !found) INTERNFERR(kIntNoImageArea, full);
  return code;
}

int16_t WRIMAREA(const char *file, uint16_t number, const uint8_t *src) {
  char full[kMaxPathLen + 1];
  if (!Full(full, file)) return 0;
  bool found = false;
  const int16_t code = LCKWITH(full, true, [&]() -> int16_t {
    if (uint8_t *e = FindArea(number)) {
      std::memcpy(e + IMAREA_OFFSET, src, IMAREA_SIZE);
      MarkChanged();
      found = true;
    }
    return 0;
  });
  if (code == 0 && !found) INTERNFERR(kIntNoImageArea, full);
  return code;
}

int16_t RMIMAREA(const char *file, int16_t number) {
  char full[kMaxPathLen + 1];
  if (!Full(full, file)) return 0;
  bool found = false;
  const int16_t code = LCKWITH(full, true, [&]() -> int16_t {
    if (FindArea(static_cast<uint16_t>(number)) != nullptr) {
      LCKDELETE();
      found = true;
    }
    return 0;
  });
  if (code == 0 && !found) INTERNFERR(kIntNoImageArea, full);
  return Checked(code);
}

uint16_t RDNTHIMAREA(const char *file, int16_t n, uint8_t *dst) {
  char full[kMaxPathLen + 1];
  if (!Full(full, file)) return 0;
  uint16_t number = 0;
  Checked(LCKWITH(full, true, [&]() -> int16_t {
    if (uint8_t *e = NthArea(n)) {
      if (dst != nullptr) std::memcpy(dst, e + IMAREA_OFFSET, IMAREA_SIZE);
      number = Get16(e + ENT_DATA);
    }
    return 0;
  }));
  return number;
}

int16_t WRNTHIMAREA(const char *file, int16_t n, const uint8_t *src) {
  char full[kMaxPathLen + 1];
  if (!Full(full, file)) return 0;
  return LCKWITH(full, true, [&]() -> int16_t {
    if (uint8_t *e = NthArea(n)) {
      std::memcpy(e + IMAREA_OFFSET, src, IMAREA_SIZE);
      MarkChanged();
    }
    return 0;
  });
}

int16_t HASIMAREA(const char *file) { return RDNTHIMAREA(file, 0, nullptr) != 0 ? 1 : 0; }

void CENTREAREA(uint8_t *area, const RCB *c) {
  std::memset(area, 0, IMA_TRACKED);
  const int32_t rec = c->recNo;
  if (c->rd != nullptr && !ISINDEXED(c->rd)) {
    Put32(area + IMA_RECNO, rec);
    Put16(area + IMA_BLOCK, BLOCKNUM(c));
    const uint16_t off = c->curTup != nullptr && c->firstTup != nullptr && c->curTup >= c->firstTup
                             ? static_cast<uint16_t>(c->curTup - c->firstTup)
                             : 0;
    Put16(area + IMA_OFFSET, off);
  }
  Put32(area + IMA_WSTART, rec - 24 > 1 ? rec - 24 : 1);
}

namespace {
// Set by the first image area made for a handle of this program and never
// cleared: a hint that only lets the area bracket skip its handle lookup
// while no handle can have an area.
bool anyImageAreaMade = false;
}  // namespace

bool AnyImageAreaMade() { return anyImageAreaMade; }

int16_t INITIMAREA(RCB *c, int16_t *areaNo, int32_t *windowStart) {
  *areaNo = 0;
  if (c == nullptr || c->rd == nullptr) return 0;
  AREAFORGETCURSOR(c);
  char name[kMaxPathLen + 1];
  CHGEXTDB(name, c->rd->fileName.c_str());
  if (!ISSHARE(name)) return 0;
  uint8_t area[IMAREA_SIZE] = {0};
  CENTREAREA(area, c);
  *areaNo = static_cast<int16_t>(CRIMAREA(name, area));
  if (*areaNo != 0) anyImageAreaMade = true;
  *windowStart = 1;
  return 1;
}

}  // namespace kl
