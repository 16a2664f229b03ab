// net_session.cc - login, logout, the control-file mutex and dead sessions.
//
// Control file KALINOR.NET, in the network control directory, 8076 bytes,
// little-endian:
//
//   offset  size  meaning
//   0       2     format marker, always 2
//   2       2     session counter: the last session number handed out (unsigned)
//   4       2     slots in use: one more than the highest slot in use at the
//                 last login (a larger value read from the file counts as 150)
//   6       4     reserved, zero
//   10      5100  150 user slots of 34 bytes; slot i at 10 + 34 i:
//                   0   16  user name, zero-terminated (at most 15 characters)
//                   16  2   session number of the owner; 0 = free
//                   18  16  bit set of the owner's name entries (entry j is
//                           bit j mod 8 of byte j div 8)
//   5110    150   slot lock bytes: byte 5110 + i is locked by the owner of slot i
//                 for the life of its session (contents unused, zero)
//   5260    2816  128 name entries of 22 bytes (free when the first byte is 0):
//                   0   7   session number in decimal, right-aligned in blanks
//                   7   5   "-001" and a zero byte
//                   12  8   zero
//                   20  2   1
//
// Byte-range locks (one byte each, open-file-description locks, never waiting):
// byte 0 is the control-file mutex, held for every read-modify-write of the
// file; byte 5110 + i is slot i's lock byte.
//
// Invariants:
//  1. Every read and rewrite of the file happens with the mutex held; the
//     mutex is taken at most once at a time by this program (holds nest in
//     memory, the lock is taken by the outermost NFBEGIN only, because
//     re-locking a byte one's own open file holds succeeds silently).
//  2. A logged-in program holds its slot's lock byte from the end of its login
//     until its logout, through its one open descriptor of the file; the
//     kernel drops it when the program ends, however it ends.
//  3. A slot with a session number whose lock byte another program can lock
//     belongs to a dead session. This program never tests its own slot (the
//     lock would succeed on its own description).
//  4. Session numbers of live slots are distinct: the login skips numbers that
//     a slot in use still holds, also after the counter restarted.
//  5. A new control file appears complete: it is written under another name
//     and moved into place without replacing an existing one.
#include "engine/net/net_session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/byte_order.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/core/platform.h"
#include "engine/net/net_detect.h"
#include "engine/net/net_file.h"

namespace kl {

char NETDIR[256] = "";
char CURRUSERNAME[16] = "";
uint16_t SESSION = 0;
int16_t OURNETSLOT = -1;
uint8_t *NF = nullptr;
uint8_t NFDIRTY = 0;
int16_t NUMUSERS = 0;
std::vector<uint16_t> USERSESSION;
uint16_t MAXSESSION = 0;
uint16_t NETTIMEOUT = 300;
uint32_t NETWAITLIMIT = 600000;

namespace {

constexpr uint32_t kMaxDelay = 2000;
constexpr int kLoginMutexTries = 25;
constexpr int kMutexTries = 10000;
constexpr int kOpenAttempts = 100;

NetFile controlFile;           // open for the whole session
std::vector<uint8_t> nfImage;  // backs NF
int nfDepth = 0;               // nesting of NFBEGIN

uint8_t *Slot(uint8_t *img, uint32_t i) { return img + NF_SLOTS + NF_SLOTSIZE * i; }
uint32_t SlotsInUse(const uint8_t *img) {
  uint32_t n = Get16(img + NF_INUSE);
  return n > NF_MAXSLOTS ? NF_MAXSLOTS : n;  // the file comes from outside
}

void TakeSnapshot(uint8_t *img) {
  USERSESSION.clear();
  MAXSESSION = 0;
  const uint32_t n = SlotsInUse(img);
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t s = Get16(Slot(img, i) + SLOT_SESSION);
    if (s == 0) continue;
    USERSESSION.push_back(s);
    if (s > MAXSESSION) MAXSESSION = s;
  }
  NUMUSERS = static_cast<int16_t>(USERSESSION.size());
}

// Takes the mutex within `tries` tries and the wait limit; 98 when it cannot.
void TakeMutex(int tries) {
  NetWait wait;
  for (int t = 0;; ++t) {
    int rc = controlFile.lockByte(NF_MUTEX);
    if (rc == 0) return;
    if (rc != -EAGAIN) KLERROR(NetFailCode(-rc, KLERR_NET_LOGIN, KLERR_NET_LOGIN));
    if (t + 1 >= tries || wait.expired()) KLERROR(KLERR_NET_LOGIN);
    wait.sleep();
  }
}

void ReleaseMutex() {
  if (controlFile.unlockByte(NF_MUTEX) != 0) KLERROR(KLERR_NET_LOGIN);
}

// Reads [offset, offset + size) of the file into the image; 98 when short.
void ReadPart(uint32_t offset, uint32_t size) {
  int64_t n = controlFile.readAt(nfImage.data() + offset, size, offset);
  if (n != static_cast<int64_t>(size))
    KLERROR(n < 0 ? NetFailCode(static_cast<int>(-n), KLERR_NET_LOGIN, KLERR_NET_LOGIN)
                  : int16_t{KLERR_NET_LOGIN});
}

void WritePart(uint32_t offset, uint32_t size) {
  int64_t n = controlFile.writeAt(nfImage.data() + offset, size, offset);
  if (n != static_cast<int64_t>(size))
    KLERROR(n < 0 ? NetFailCode(static_cast<int>(-n), KLERR_NET_LOGIN, KLERR_NET_LOGIN)
                  : int16_t{KLERR_NET_LOGIN});
}

// Releases the mutex if an error is raised while the login holds it.
struct LoginMutex {
  bool held = false;
  ~LoginMutex() {
    if (held) controlFile.unlockByte(NF_MUTEX);
    NF = nullptr;
  }
};

void ReadWaitLimit() {
  if (const char *v = std::getenv("KALINOR_NET_WAIT_MS")) {
    char *end = nullptr;
    unsigned long ms = std::strtoul(v, &end, 10);
    if (end != v && *end == '\0' && ms > 0 && ms <= 86400000UL)
      NETWAITLIMIT = static_cast<uint32_t>(ms);
  }
}

// The user name from the network: at most 14 characters, cut at ":" (3Com)
// or "@" (VINES), trailing blanks gone, "Engine" when nothing is left.
void NetworkUserName(int16_t kind) {
  char buf[128] = {0};
  NAMENET[kind - 1](buf);
  buf[14] = '\0';
  if (kind == 2) {
    if (char *c = std::strchr(buf, ':')) *c = '\0';
  } else if (kind == 7) {
    if (char *c = std::strchr(buf, '@')) *c = '\0';
  }
  size_t len = std::strlen(buf);
  while (len > 0 && buf[len - 1] == ' ') buf[--len] = '\0';
  std::strcpy(CURRUSERNAME, len > 0 ? buf : "Engine");
}

// Opens the control file, creating it complete when it is missing. Returns
// with the file open.
void OpenControlFile(const std::string &dosName) {
  // A program that has just created the file holds it alone for a moment,
  // until it has shared it. A refused open waits before the next attempt:
  // asked again at once, the attempts of programs logging in together could
  // all fall in that moment and end in 98 on a file that is fine.
  NetWait wait;
  bool heldAlone = false;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (heldAlone) {
      if (wait.expired()) break;
      wait.sleep();
    }
    std::string host;
    int rc = NetHostPath(dosName.c_str(), true, &host);
    if (rc == 0) rc = controlFile.open(host, Share::DenyNone);
    if (rc == 0) return;
    heldAlone = rc == -EAGAIN;
    if (rc != -ENOENT && rc != -EAGAIN) {
      const int16_t code = NetFailCode(-rc, KLERR_NET_LOGIN, 0);
      if (HW_ERROR_CODE != 0 || code != 0) KLERROR(HW_ERROR_CODE != 0 ? HW_ERROR_CODE : code);
      continue;
    }
    if (rc == -ENOENT) {
      std::vector<uint8_t> fresh(NF_SIZE, 0);
      Put16(fresh.data() + NF_MARKER, 2);
      rc = CreateComplete(host, fresh.data(), fresh.size(), Share::DenyNone, &controlFile);
      if (rc == 0) return;
      if (rc == -ENOENT || rc == -ENOTDIR) KLERROR(KLERR_NET_LOGIN);  // no such directory
      if (rc != -EEXIST && rc != -EAGAIN) {
        const int16_t code = NetFailCode(-rc, KLERR_NET_LOGIN, KLERR_NET_LOGIN);
        KLERROR(HW_ERROR_CODE != 0 ? HW_ERROR_CODE : code);
      }
    }
  }
  KLERROR(KLERR_NET_LOGIN);
}

}  // namespace

// ---- Waits ---------------------------------------------------------------------

void NetWait::sleep() {
  if (delay_ == 0) delay_ = NETTIMEOUT;
  uint8_t r = 0;
  CurrentPlatform()->fillUnpredictable(&r, 1);
  const uint32_t jitter = r % (NETTIMEOUT / 10 + 1);
  OSDELAY(static_cast<uint16_t>(delay_ + jitter));
  waited_ += delay_ + jitter;
  delay_ = delay_ + NETTIMEOUT > kMaxDelay ? kMaxDelay : delay_ + NETTIMEOUT;
}

bool NetWait::expired() const { return waited_ >= NETWAITLIMIT; }

// ---- Login and logout -------------------------------------------------------------

bool NETLOGGEDIN() { return controlFile.isOpen(); }

int16_t KLLOGIN(const char *dir, int16_t kind, const char *userName) {
  // dir may be the caller's copy of NETDIR itself: take it first.
  std::string d = dir != nullptr ? dir : "";
  if (!d.empty() && d.back() != '\\' && d.back() != '/') d += '\\';
  if (d.size() >= sizeof NETDIR) d.clear();
  std::strcpy(NETDIR, d.c_str());
  NETTYPE = kind;
  SESSION = 0;
  OURNETSLOT = -1;
  NETDETECTRESET();
  ReadWaitLimit();
  if (kind != 0) {
    if (kind < 1 || kind > 7 || NETDIR[0] == '\0' || OSMAJOR() == 2 || !ISNET[kind - 1]()) {
      NETTYPE = 0;
      KLERROR(KLERR_NET_LOGIN);
    }
  }
  if (NETTYPE == 0) {
    NETDIR[0] = '\0';
    return 1;
  }
  CURRUSERNAME[0] = '\0';
  if (userName != nullptr) {
    std::strncpy(CURRUSERNAME, userName, sizeof CURRUSERNAME - 1);
    CURRUSERNAME[sizeof CURRUSERNAME - 1] = '\0';
  }
  if (CURRUSERNAME[0] == '\0') NetworkUserName(kind);
  if (kind != 1) SETRETRYCOUNT();
  const int16_t disks = NUMDRIVES();
  DRIVECSHARED = disks >= 1 && SHAREDDRIVE("C:") ? 1 : 0;
  DRIVEDSHARED = disks >= 2 && SHAREDDRIVE("D:") ? 1 : 0;

  nfImage.assign(NF_SIZE, 0);
  OpenControlFile(std::string(NETDIR) + "KALINOR.NET");
  LoginMutex mutex;
  TakeMutex(kLoginMutexTries);
  mutex.held = true;
  NF = nfImage.data();
  ReadPart(0, NF_HEADPART);
  ReadPart(NF_NAMES, NF_SIZE - NF_NAMES);
  if (Get16(NF + NF_MARKER) != 2) KLERROR(KLERR_NET_LOGIN);
  bool dirty = false;
  uint32_t count = SlotsInUse(NF);
  if (Get16(NF + NF_INUSE) != count) {
    Put16(NF + NF_INUSE, static_cast<uint16_t>(count));
    dirty = true;
  }

  // Reclaim the slots of dead sessions.
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t *slot = Slot(NF, i);
    if (Get16(slot + SLOT_SESSION) == 0) continue;
    if (controlFile.lockByte(NF_LOCKBYTES + i) == 0) {
      std::memset(slot, 0, NF_SLOTSIZE);
      controlFile.unlockByte(NF_LOCKBYTES + i);
      dirty = true;
    }
  }
  (void)dirty;

  // Choose a slot: the first free one, else one past the last in use.
  int32_t chosen = -1, last = -1;
  for (uint32_t i = 0; i < count; ++i) {
    if (Get16(Slot(NF, i) + SLOT_SESSION) != 0)
      last = static_cast<int32_t>(i);
    else if (chosen < 0)
      chosen = static_cast<int32_t>(i);
  }
  if (last < 0) {
    chosen = 0;
    last = 0;
  } else if (chosen < 0) {
    if (count >= NF_MAXSLOTS) KLERROR(KLERR_NET_LOGIN);
    chosen = last + 1;
  }
  count = static_cast<uint32_t>((chosen > last ? chosen : last) + 1);
  Put16(NF + NF_INUSE, static_cast<uint16_t>(count));

  // A session number no slot in use holds (after the counter restarted, older
  // sessions may still hold small numbers).
  uint16_t counter = Get16(NF + NF_COUNTER);
  if (chosen == 0 && counter >= 0x8000) counter = 0;
  for (;;) {
    ++counter;
    if (counter == 0) KLERROR(KLERR_NET_LOGIN);
    bool taken = false;
    for (uint32_t i = 0; i < count && !taken; ++i)
      taken = static_cast<int32_t>(i) != chosen && Get16(Slot(NF, i) + SLOT_SESSION) == counter;
    if (!taken) break;
  }
  Put16(NF + NF_COUNTER, counter);
  uint8_t *slot = Slot(NF, static_cast<uint32_t>(chosen));
  std::memset(slot, 0, NF_SLOTSIZE);
  Put16(slot + SLOT_SESSION, counter);

  // A name entry: free every entry no live slot claims, take the first free.
  uint8_t used[16] = {0};
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *s = Slot(NF, i);
    if (Get16(s + SLOT_SESSION) == 0) continue;
    for (int b = 0; b < 16; ++b) used[b] |= s[SLOT_NAMESET + b];
  }
  int32_t entry = -1;
  for (uint32_t j = 0; j < NF_MAXNAMES; ++j) {
    uint8_t *e = NF + NF_NAMES + NF_NAMESIZE * j;
    if (!(used[j / 8] >> (j % 8) & 1)) std::memset(e, 0, NF_NAMESIZE);
    if (entry < 0 && e[0] == 0) entry = static_cast<int32_t>(j);
  }
  if (entry < 0) KLERROR(KLERR_NET_LOGIN);
  uint8_t *e = NF + NF_NAMES + NF_NAMESIZE * static_cast<uint32_t>(entry);
  char num[16];
  std::snprintf(num, sizeof num, "%7d", static_cast<int16_t>(counter));
  std::memcpy(e, num, 7);
  std::memcpy(e + 7, "-001", 5);
  Put16(e + 20, 1);
  slot[SLOT_NAMESET + entry / 8] |= static_cast<uint8_t>(1u << (entry % 8));
  std::memcpy(slot + SLOT_NAME, CURRUSERNAME, std::strlen(CURRUSERNAME));
  slot[15] = 0;

  if (controlFile.lockByte(NF_LOCKBYTES + static_cast<uint32_t>(chosen)) != 0)
    KLERROR(KLERR_NET_LOGIN);
  SESSION = counter;
  OURNETSLOT = static_cast<int16_t>(chosen);
  TakeSnapshot(NF);
  WritePart(0, NF_HEADPART);
  WritePart(NF_NAMES, NF_SIZE - NF_NAMES);
  mutex.held = false;
  ReleaseMutex();
  nfImage.clear();
  return 1;
}

int16_t KLLOGOUT(int16_t flag) {
  if (flag == 0 && controlFile.isOpen() && OURNETSLOT >= 0) {
    const int16_t saved = KL_ERROR_CODE;
    const bool done = WithFrame([] {
      NFBEGIN();
      Put16(Slot(NF, static_cast<uint32_t>(OURNETSLOT)) + SLOT_SESSION, 0);
      NFDIRTY = 1;
      if (controlFile.unlockByte(NF_LOCKBYTES + static_cast<uint32_t>(OURNETSLOT)) != 0)
        KLERROR(KLERR_NET_LOGIN);
      NFEND();
    });
    if (!done) {
      RESETEX(EX_ERROR);
      NFABANDON();
    }
    KL_ERROR_CODE = saved;
  }
  NFABANDON();
  controlFile.close();
  nfImage.clear();
  nfImage.shrink_to_fit();
  USERSESSION.clear();
  USERSESSION.shrink_to_fit();
  NUMUSERS = 0;
  MAXSESSION = 0;
  SESSION = 0;
  OURNETSLOT = -1;
  NETDETECTRESET();
  return 0;
}

// ---- Mutex and dead sessions -----------------------------------------------------

void NFBEGIN() {
  if (nfDepth > 0) {
    ++nfDepth;
    return;
  }
  if (!controlFile.isOpen()) KLERROR(KLERR_NET_LOGIN);
  nfImage.assign(NF_HEADPART, 0);
  TakeMutex(kMutexTries);
  nfDepth = 1;
  NF = nfImage.data();
  NFDIRTY = 0;
  const bool ok = WithFrame([] { ReadPart(0, NF_HEADPART); });
  if (!ok) {
    NFABANDON();
    CHECKEX();
  }
}

void NFEND() {
  if (nfDepth == 0) return;
  if (--nfDepth > 0) return;
  const bool ok = WithFrame([] {
    if (NFDIRTY) WritePart(0, NF_HEADPART);
  });
  NFDIRTY = 0;
  NF = nullptr;
  nfImage.clear();
  if (controlFile.unlockByte(NF_MUTEX) != 0 && ok) KLERROR(KLERR_NET_LOGIN);
  if (!ok) CHECKEX();
}

int16_t NFHELD() { return static_cast<int16_t>(nfDepth); }

void NFABANDON() {
  if (nfDepth > 0 && controlFile.isOpen()) controlFile.unlockByte(NF_MUTEX);
  nfDepth = 0;
  NF = nullptr;
  NFDIRTY = 0;
  nfImage.clear();
}

int16_t SESSIONDEAD(uint16_t s) {
  if (NF == nullptr) KLERROR(KLERR_NET_LOGIN);
  if (s == SESSION && s != 0) return 0;
  const uint32_t count = SlotsInUse(NF);
  int16_t dead = 1;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t *slot = Slot(NF, i);
    if (Get16(slot + SLOT_SESSION) != s) continue;
    if (static_cast<int16_t>(i) == OURNETSLOT) {
      dead = 0;
      break;
    }
    if (controlFile.lockByte(NF_LOCKBYTES + i) != 0) {
      dead = 0;
    } else {
      std::memset(slot, 0, NF_SLOTSIZE);
      NFDIRTY = 1;
      if (controlFile.unlockByte(NF_LOCKBYTES + i) != 0) KLERROR(KLERR_NET_LOGIN);
    }
    break;
  }
  TakeSnapshot(NF);
  return dead;
}

bool SNAPSHOTDEAD(uint16_t s) {
  if (s == SESSION || s >= MAXSESSION) return false;
  for (uint16_t u : USERSESSION)
    if (u == s) return false;
  return true;
}

bool SNAPSHOTLISTS(uint16_t s) {
  if (s == SESSION) return true;
  for (uint16_t u : USERSESSION)
    if (u == s) return true;
  return false;
}

void NETSESSIONFORKCHILD() {
  // The child shares the parent's open file description: closing its own
  // descriptor leaves the parent's locks in place, and keeps the child from
  // holding the parent's slot alive after the parent ends.
  if (controlFile.isOpen()) CurrentPlatform()->close(controlFile.release());
  nfDepth = 0;
  NF = nullptr;
  NFDIRTY = 0;
  nfImage.clear();
  USERSESSION.clear();
  NUMUSERS = 0;
  MAXSESSION = 0;
  SESSION = 0;
  OURNETSLOT = -1;
  NETTYPE = 0;
}

}  // namespace kl
