// lock_lists.h - table lock lists: lock handles 1..MAXLOCKS of one table in
// this program, shared by every handle open on the table, turned into record
// locks (the record number on a private table; on a shared one the lock's
// ordinal among this session's record locks in the lock file).
//
// All of these work on the current table handle (NETHANDLEVIEW).
#ifndef ENGINE_NET_LOCK_LISTS_H
#define ENGINE_NET_LOCK_LISTS_H

#include <cstdint>

namespace kl {

extern int16_t SEQNUM;  // the ordinal GOTOLCK goes to on a shared table
extern int32_t RECNUM;  // the record number it goes to on a private one

int16_t LCKTBLFIND();
int16_t LCKTBLEXIT();
int16_t ADDLCK(int16_t *lockHandle);
int16_t DELLCK(int16_t lockHandle);
int16_t GOTOLCK(int16_t lockHandle);
int16_t CHECKLCK();
int16_t GETLCKHNDL(int16_t ordinal);
int16_t FORCEADDLCK(int16_t lockHandle);
int16_t SIMLCKTBLOURLCK(int32_t r);
int16_t SIMFORCEADDLCK(int16_t lockHandle);
void SIMLCKTBLRECADJ(int32_t r, bool insertion);
// The record-lock steps run through the area bracket.
int16_t RECLOCK(void *ctx);
int16_t NETGOTOLOCK(void *ctx);

}  // namespace kl

#endif  // ENGINE_NET_LOCK_LISTS_H
