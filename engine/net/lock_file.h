// lock_file.h - lock files (NAME.LCK beside each shared table, KALINOR.LCK
// per directory): their format, the exclusive open with its wait rule, the
// write-back, lock sequences and the entry primitives.
//
// The byte layout and the invariants are documented at the top of
// lock_file.cc.
#ifndef ENGINE_NET_LOCK_FILE_H
#define ENGINE_NET_LOCK_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/net/net_file.h"

namespace kl {

// ---- Layout ----
constexpr uint32_t LCK_HDRSIZE = 94;
constexpr uint32_t LCK_DELETING = 0;      // 1 while the file is being removed
constexpr uint32_t LCK_SOFTLOCK = 1;      // 0 none, 1 held, 2 held and wanted
constexpr uint32_t LCK_CHANGED = 2;       // zero in the file; the image's changed flag
constexpr uint32_t LCK_VERSION = 3;       // 2
constexpr uint32_t LCK_COUNT = 4;         // number of entries
constexpr uint32_t LCK_BYTES = 6;         // total size of the entries
constexpr uint32_t LCK_AREACOUNTER = 10;  // last image-area number handed out
constexpr uint32_t LCK_NETDIR = 12;       // 66 bytes: control directory of the creator
constexpr uint32_t LCK_NETDIRSIZE = 66;
constexpr uint32_t LCK_RESERVED = 78;  // 15 bytes, zeroed at every write-back
// Entry, common part.
constexpr uint32_t ENT_SIZE = 0;
constexpr uint32_t ENT_TYPE = 2;
constexpr uint32_t ENT_MASK = 3;
constexpr uint32_t ENT_SESSION = 4;
constexpr uint32_t ENT_USER = 6;  // 16 bytes
constexpr uint32_t ENT_DATA = 22;
constexpr uint8_t ENT_REG = 0;      // file registration, 28 bytes
constexpr uint8_t ENT_RECLOCK = 1;  // record lock, 30 bytes
constexpr uint8_t ENT_AREA = 2;     // image area, 246 bytes
constexpr uint16_t ENT_REGSIZE = 28;
constexpr uint16_t ENT_RECLOCKSIZE = 30;
constexpr uint16_t ENT_AREASIZE = 246;

// ---- State ----
extern char BADNETDIR[256];  // control directory found in a lock file that did not match
extern int16_t INREGDIR;     // set while the directory pseudo-file is registered
extern int16_t NETACCESS;    // set while a dead-owner check holds the control file

// The lock-sequence state: one instance is current; the directory
// registration and work on a second file's lock file put it aside and bring it
// back afterwards.
struct LockSeqState {
  int16_t depth = 0;           // R: nesting of BEGLOCKSEQ
  NetFile file;                // the open lock file
  std::string path;            // its DOS path
  std::vector<uint8_t> image;  // header and entries (header byte 2: changed)
  uint32_t cursor = 0;         // offset of the cursor's entry
  bool started = false;        // LCKNEXT already returned the cursor's entry
  int16_t netAccess = 0;       // NETACCESS of the state put aside
};

// Puts the current state aside (the current becomes empty) and back.
LockSeqState LCKSAVESTATE();
void LCKRESTORESTATE(LockSeqState &&saved);

int16_t BEGLOCKSEQ(const char *label);
// Closes a sequence; at the outermost level writes back and closes the open
// lock file. Returns the write-back's code (0 or an engine code); 219 when no
// sequence is open.
int16_t ENDLOCKSEQ(const char *label);
int16_t ISLOCKSEQ();
void NOLOCKSEQ();

// out (kMaxPathLen + 1 bytes) = full path of file with extension LCK.
void LCKFILENAME(char *out, const char *file);
// Opens lock file `path` deny-all; readMode 1 reads the header, 2 the whole
// file. 0, or an engine code (1, 2, 12, 15, 40) with nothing open; internal
// errors 225, 226 and 227 are raised.
int16_t LCKOPENFILE(const char *path, bool mustExist, int readMode);
bool LCKISOPEN();
bool LCKISPATH(const char *lckPath);  // the open lock file is this one (letter case ignored)
const char *LCKOPENPATH();
uint8_t *LCKIMAGE();  // header of the open lock file's image
// Cursor to the first entry.
void LCKFIRST();
uint8_t *LCKNEXT();
// Appends a zeroed entry with its size, SESSION and CURRUSERNAME; the cursor
// is on it. Null when the file would overflow its 16-bit counts.
uint8_t *LCKADD(uint16_t size);
void LCKDELETE();
// Ends an operation: outside a sequence (and without a soft lock in the
// image) writes back and closes. Returns the write-back's code.
int16_t LCKRELEASE();
void NETACCESSEND();
// For an entry that conflicts: 1 when its owner is dead (its entries from
// here on are gone and the cursor is back at the entry's place), else 0.
int16_t OWNERGONE(uint8_t *entry);

// Closes every open lock file without writing and ends every sequence; the
// control-file hold of a dead-owner check is dropped too (after a raised
// error, at the end of a call, at logout).
void LCKABANDON();
// After fork() in the child: forget the parent's lock file.
void LCKFORKCHILD();

// Runs op() (returning 0 or a code) on the lock file of `file` (a full path)
// and ends the operation: LCKRELEASE and NETACCESSEND unless release is
// false. The lock file open in the current sequence is used when it is this
// file's; with none open it is opened (created unless mustExist); when
// another file's is open, this one is worked on in a state of its own, let go
// before the sequence's state comes back, so entries never land in another
// file's lock file. Returns op's code, or the open's or write-back's.
template <class F>
int16_t LCKWITH(const char *file, bool mustExist, F &&op, bool release = true);

// Stored form of NETDIR in a lock file header (at most 65 characters).
std::string LCKNETDIRFORM(const char *netDir);

// ---- LCKWITH ----
template <class F>
int16_t LCKWITH(const char *file, bool mustExist, F &&op, bool release) {
  char lck[256];
  LCKFILENAME(lck, file);
  const bool separate = LCKISOPEN() && !LCKISPATH(lck);
  LockSeqState saved;
  if (separate) saved = LCKSAVESTATE();
  struct Restore {
    bool separate;
    LockSeqState *saved;
    bool done = false;
    ~Restore() {
      if (done) return;
      // Raised: this operation's file is let go unwritten; the sequence's own
      // file stays for its owner to end.
      if (separate || ISLOCKSEQ() == 0) LCKABANDON();
      if (separate) LCKRESTORESTATE(std::move(*saved));
    }
  } restore{separate, &saved};
  int16_t result = 0;
  if (!LCKISOPEN()) result = LCKOPENFILE(lck, mustExist, 2);
  if (result == 0) {
    LCKFIRST();
    result = op();
    if (release || separate) {
      const int16_t wb = LCKRELEASE();
      if (wb != 0) result = wb;
      NETACCESSEND();
    }
  }
  restore.done = true;
  if (separate) LCKRESTORESTATE(std::move(saved));
  return result;
}

}  // namespace kl

#endif  // ENGINE_NET_LOCK_FILE_H
