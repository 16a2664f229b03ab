// net_session.h - the network session: login and logout through the control
// file KALINOR.NET, session numbers, user slots, the control-file mutex and
// the test for dead sessions.
//
// The control file's layout is documented at the top of net_session.cc.
#ifndef ENGINE_NET_NET_SESSION_H
#define ENGINE_NET_NET_SESSION_H

#include <cstdint>
#include <vector>

namespace kl {

// ---- Control file layout (little-endian) ----
constexpr uint32_t NF_SIZE = 8076;      // whole file
constexpr uint32_t NF_HEADPART = 5110;  // marker, counters and slots: what NFBEGIN reads
constexpr uint32_t NF_MARKER = 0;       // format marker, always 2
constexpr uint32_t NF_COUNTER = 2;      // last session number handed out
constexpr uint32_t NF_INUSE = 4;        // slots in use (at most NF_MAXSLOTS)
constexpr uint32_t NF_SLOTS = 10;       // user slots
constexpr uint32_t NF_SLOTSIZE = 34;
constexpr uint32_t NF_MAXSLOTS = 150;
constexpr uint32_t NF_LOCKBYTES = 5110;  // lock byte of slot i at NF_LOCKBYTES + i
constexpr uint32_t NF_NAMES = 5260;      // name entries
constexpr uint32_t NF_NAMESIZE = 22;
constexpr uint32_t NF_MAXNAMES = 128;
constexpr uint32_t NF_MUTEX = 0;  // the control-file mutex is a lock on this byte
// Within a slot.
constexpr uint32_t SLOT_NAME = 0;      // 16 bytes, zero-terminated
constexpr uint32_t SLOT_SESSION = 16;  // 0 = free
constexpr uint32_t SLOT_NAMESET = 18;  // 16-byte bit set of the slot's name entries

// ---- Session state ----
// The network control directory, a full DOS path ending in "\"; empty without
// a network.
extern char NETDIR[256];
extern char CURRUSERNAME[16];
extern uint16_t SESSION;    // 0 without a network
extern int16_t OURNETSLOT;  // -1 = none
extern uint8_t *NF;         // control file image while held (NFBEGIN / login), else null
extern uint8_t NFDIRTY;
// Session snapshot: the sessions of the slots in use when it was taken.
extern int16_t NUMUSERS;
extern std::vector<uint16_t> USERSESSION;
extern uint16_t MAXSESSION;
extern uint16_t NETTIMEOUT;  // base step of every network wait, ms
// Longest any single network wait lasts (ms, as asked of the delay routine);
// 10 minutes unless the environment variable KALINOR_NET_WAIT_MS says
// otherwise when the engine logs in.
extern uint32_t NETWAITLIMIT;

// Login (raises 98, or a pending device error) and logout (never fails).
int16_t KLLOGIN(const char *dir, int16_t kind, const char *userName);
int16_t KLLOGOUT(int16_t flag);
// Whether the control file is open (a session with a network is logged in).
bool NETLOGGEDIN();

// The control-file mutex with the first NF_HEADPART bytes in NF. Holds nest:
// only the outermost NFBEGIN takes the mutex and reads, only the outermost
// NFEND writes a dirty image back and releases it. Raise 98.
void NFBEGIN();
void NFEND();
int16_t NFHELD();  // nesting depth
// Drops every hold without writing (after a raised error).
void NFABANDON();
// Between NFBEGIN and NFEND: 1 when session s is dead (its slot is cleared),
// 0 when alive; retakes the snapshot. This program's own session is alive.
int16_t SESSIONDEAD(uint16_t s);
// From the snapshot alone: s is below MAXSESSION and in no slot. Only a hint:
// sessions that logged in after a restart of the counter look dead too.
bool SNAPSHOTDEAD(uint16_t s);
// s is this program's session or one the snapshot lists.
bool SNAPSHOTLISTS(uint16_t s);

// The wait rule of every network loop: first delay NETTIMEOUT, then 300 ms
// longer each time, never above 2000 ms, with a little jitter so that
// programs started together do not stay in step; gives up once NETWAITLIMIT
// has been waited.
class NetWait {
 public:
  void sleep();
  bool expired() const;
  uint64_t waited() const { return waited_; }

 private:
  uint32_t delay_ = 0;
  uint64_t waited_ = 0;
};

// After fork() in the child: let go of the parent's control file without
// touching its locks, and forget the session.
void NETSESSIONFORKCHILD();

}  // namespace kl

#endif  // ENGINE_NET_NET_SESSION_H
