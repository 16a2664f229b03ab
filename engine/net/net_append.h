// net_append.h - appending every record of one table to another when either
// may be shared with other programs, as the append dispatchers
// (STUB_NETHAPPEND, STUB_NETXAPPEND, STUB_NETINSERTRUN) reach it in a
// networked session.
//
// A shared destination changes in one lock sequence with its lock file held
// from the first check to the save: it is brought in step (obsolescence check,
// the current handle's cursor synchronised), refused when another session
// forbids writing (3), the change is announced (CHANGED) before any block is
// written, the records go in, the table is saved and only then the lock file
// is let go. A shared source is first read whole under its own lock file (a
// program holds one table lock file at a time), so the append copies one
// consistent state of it even while another program changes it.
//
// Keyed destination: the records go in the bulk append order of XAPPEND; a
// record whose key is taken replaces the stored record, except that a stored
// record locked by any session (this one included) is kept and the source
// record skipped (counted in APPENDSKIPPED). Every other session's image
// area hears of each replacement (d = 0) and insertion (d = +1, which also
// moves the record locks behind it); the current handle's own area is
// re-centred on its cursor afterwards.
//
// Each returns 1 when the records were appended, else 0 with the code set
// (33 a table appended to itself, 81 tables of different fields, 3 another
// session forbids writing, 40 no memory for the source's copy, the lock-file
// open codes); a refusal changes nothing and is not raised. Errors after the
// change was announced are raised, as the single-user appends raise them.
// With neither table shared they are the single-user HAPPEND and XAPPEND.
#ifndef ENGINE_NET_NET_APPEND_H
#define ENGINE_NET_NET_APPEND_H

#include <cstdint>

namespace kl {

struct RD;

int16_t NETHAPPEND(RD *dest, RD *source);
int16_t NETXAPPEND(RD *dest, RD *source, int16_t newFlag, RD *keyViolations);
// One run of NETXAPPEND: up to n records from the source's position.
int16_t NETINSERTRUN(int32_t n);

// The new-flag and key-violation descriptor of the append in progress; kept
// for its duration, used by no step of this engine.
extern int16_t NEWFLG;
extern RD *KVIOLRCB;
// Nonzero while the keyed append in progress must tell image areas and
// record locks of its changes (the destination has image areas).
extern int16_t AREIMAREAS;

}  // namespace kl

#endif  // ENGINE_NET_NET_APPEND_H
