// net_record_ops.h - the multi-user versions of the record changes: insert,
// delete and change of the current record of a table handle, as the change
// dispatchers (STUB_NETINSREC, STUB_NETDELREC, STUB_NETPOSTMOD) reach them in
// a networked session.
//
// They work on the change target (CHANGETARGET, _RECPTR, _APPENDP) that the
// API layer fills before each change, and wrap the single-user operations of
// record_ops.h: inside one lock sequence with the table's lock file held they
// bring the table and the cursor in step with other programs, refuse a record
// another session has locked, announce the change (CHANGED: the sequence
// number on disk goes up before anything else is written), make it (the
// image areas and record locks of every session follow) and save it. A
// handle on a private table (no image area) keeps its locks in the table lock
// list and changes at once.
//
// Each returns 1 when the change was made (and saved, on a shared table),
// else 0 with the code set: 50 the record was deleted by another program (or
// the table became empty), 9 another session holds the record, 3 another
// session does not let others write, 97 key violation, 105 no current record,
// the lock-file open codes. A refusal, also one from a lock file that cannot
// be opened, is never raised: it changes nothing and the engine goes on.
// Errors after the change was announced are raised, as the single-user
// operations raise them.
#ifndef ENGINE_NET_NET_RECORD_OPS_H
#define ENGINE_NET_NET_RECORD_OPS_H

#include <cstdint>

namespace kl {

int16_t NETINSREC();
int16_t NETDELREC();
int16_t NETPOSTMOD();

// For tests that kill programs: called with 1 when a change has been
// announced (files may be written from here on) and with 0 when its lock
// sequence has ended (saved, or given up). Null: nothing is called.
extern void (*NETCHANGEPHASE)(int16_t writing);

}  // namespace kl

#endif  // ENGINE_NET_NET_RECORD_OPS_H
