// dispatch.cc - the three dispatch tables and their dispatchers.
//
// A dispatcher calls the operation installed in its slot with its own
// arguments, or does the single-user thing while the slot is empty. The
// dispatchers whose single-user action lives in a higher layer are defined
// there: STUB_REGFINDREL with the descriptor chain (table_file.cc), and
// STUB_NETDELREC, STUB_NETINSREC and STUB_NETPOSTMOD with the record insert
// and delete operations.
#include "engine/core/dispatch.h"

#include "engine/core/os_layer.h"

namespace kl {

// Routes the storage core's calls through three global tables of function pointers, each slot
// tested anew on every call. The slots start as null by constant initialization, so a dispatcher
// can be called before any session has filled a table. With an empty slot the functions here
// return a fixed 0 or 1, except that STUB_INITIMAREA also writes an output and STUB_AREAOP still
// runs the operation it was handed. The tables have no locking and a slot is read twice, for the
// test and for the call, so they must be filled or emptied while no dispatcher is running.
SxOps SX_OPS;
TransformOps XFORM_OPS;
NetOps NET_OPS;

// The result alone does not tell an empty slot from an installed search that returned 0.
int16_t STUB_SXFIND(RCB *c, const uint8_t *image, int16_t len, int16_t field, int16_t begin) {
  return SX_OPS.PTR_SXFIND ? SX_OPS.PTR_SXFIND(c, image, len, field, begin) : 0;
}
int16_t STUB_SXFINDRANGEFIELD(RCB *c, const uint8_t *value, int16_t field, int16_t begin) {
  return SX_OPS.PTR_SXFINDRANGEFIELD ? SX_OPS.PTR_SXFINDRANGEFIELD(c, value, field, begin) : 0;
}
int16_t STUB_USEFULSX(const RD *rd, int16_t len) {
  return SX_OPS.PTR_USEFULSX ? SX_OPS.PTR_USEFULSX(rd, len) : 0;
}
int16_t STUB_SXGOTO(RCB *ix, int16_t field, int32_t recNo) {
  return SX_OPS.PTR_SXGOTO ? SX_OPS.PTR_SXGOTO(ix, field, recNo) : 0;
}
int16_t STUB_SXTOP(RCB *ix, int16_t field) {
  return SX_OPS.PTR_SXTOP ? SX_OPS.PTR_SXTOP(ix, field) : 0;
}
int16_t STUB_SXBOTTOM(RCB *ix, int16_t field) {
  return SX_OPS.PTR_SXBOTTOM ? SX_OPS.PTR_SXBOTTOM(ix, field) : 0;
}
int16_t STUB_SXPREV(RCB *ix, int16_t field) {
  return SX_OPS.PTR_SXPREV ? SX_OPS.PTR_SXPREV(ix, field) : 0;
}
int16_t STUB_SXNEXT(RCB *ix, int16_t field) {
  return SX_OPS.PTR_SXNEXT ? SX_OPS.PTR_SXNEXT(ix, field) : 0;
}
int16_t STUB_SYNCRCB(RCB *c) { return XFORM_OPS.PTR_SYNCRCB ? XFORM_OPS.PTR_SYNCRCB(c) : 0; }
// With the slot empty, the block keeps its bytes whichever direction encipher asks for, and 0
// reports no error.
int16_t STUB_RCRYPT(RD *rd, uint8_t *block, int16_t encipher) {
  return XFORM_OPS.PTR_RCRYPT ? XFORM_OPS.PTR_RCRYPT(rd, block, encipher) : 0;
}
int16_t STUB_AUXCRYPT(RD *rd, int16_t encipher) {
  return XFORM_OPS.PTR_AUXCRYPT ? XFORM_OPS.PTR_AUXCRYPT(rd, encipher) : 0;
}
// A null areaNo is accepted while the slot is empty. Since windowStart is not written then, a
// caller must set it beforehand or ignore it when the area number comes back 0.
int16_t STUB_INITIMAREA(RCB *c, int16_t *areaNo, int32_t *windowStart) {
  if (NET_OPS.PTR_INITIMAREA) return NET_OPS.PTR_INITIMAREA(c, areaNo, windowStart);
  if (areaNo != nullptr) *areaNo = 0;
  return 0;
}
// The fallback must run op, not just return a constant, because the caller's work is inside it:
// ctx would otherwise come back without results. An op returning 5 gives 5 here.
int16_t STUB_AREAOP(AreaOpFn op, void *ctx) {
  return NET_OPS.PTR_AREAOP ? NET_OPS.PTR_AREAOP(op, ctx) : SAREAOP(op, ctx);
}
int16_t STUB_ADJIMAREAS(int16_t d, uint16_t blockA, uint16_t blockB, int32_t recNo) {
  return NET_OPS.PTR_ADJIMAREAS ? NET_OPS.PTR_ADJIMAREAS(d, blockA, blockB, recNo) : 0;
}
int16_t STUB_CHECKOBSOLETE(RD *rd) {
  return NET_OPS.PTR_CHECKOBSOLETE ? NET_OPS.PTR_CHECKOBSOLETE(rd) : 0;
}
int16_t STUB_REGREL(const char *table, int16_t kind) {
  return NET_OPS.PTR_REGREL ? NET_OPS.PTR_REGREL(table, kind) : 1;
}
// The fallback is 0 although STUB_REGREL gives 1, and STUB_DEREGTBL and STUB_DEREGF give 1 as
// well. Keep each value as it is, since callers cannot apply one success test to all of them.
int16_t STUB_DEREGREL(const char *table, int16_t kind) {
  return NET_OPS.PTR_DEREGREL ? NET_OPS.PTR_DEREGREL(table, kind) : 0;
}
int16_t STUB_DEREGTBL(const char *table, int16_t kind) {
  return NET_OPS.PTR_DEREGTBL ? NET_OPS.PTR_DEREGTBL(table, kind) : 1;
}
int16_t STUB_LOCKCURRENT() { return NET_OPS.PTR_LOCKCURRENT ? NET_OPS.PTR_LOCKCURRENT() : 1; }
int16_t STUB_KLLOGIN(const char *dir, int16_t netType, const char *user) {
  return NET_OPS.PTR_KLLOGIN ? NET_OPS.PTR_KLLOGIN(dir, netType, user) : 1;
}
int16_t STUB_KLLOGOUT(int16_t flag) {
  return NET_OPS.PTR_KLLOGOUT ? NET_OPS.PTR_KLLOGOUT(flag) : 0;
}
// The label is not looked at while the slot is empty, so begin and end need no matching in
// single-user mode.
int16_t STUB_BEGLOCKSEQ(const char *label) {
  return NET_OPS.PTR_BEGLOCKSEQ ? NET_OPS.PTR_BEGLOCKSEQ(label) : 0;
}
int16_t STUB_ENDLOCKSEQ(const char *label) {
  return NET_OPS.PTR_ENDLOCKSEQ ? NET_OPS.PTR_ENDLOCKSEQ(label) : 0;
}
int16_t STUB_REGF(const char *file, int16_t kind) {
  return NET_OPS.PTR_REGF ? NET_OPS.PTR_REGF(file, kind) : 1;
}
int16_t STUB_DEREGF(const char *file, int16_t kind) {
  return NET_OPS.PTR_DEREGF ? NET_OPS.PTR_DEREGF(file, kind) : 1;
}
int16_t STUB_RMIMAREA(const char *file, int16_t areaNo) {
  return NET_OPS.PTR_RMIMAREA ? NET_OPS.PTR_RMIMAREA(file, areaNo) : 0;
}
int16_t STUB_ISSHARE(const char *file) {
  return NET_OPS.PTR_ISSHARE ? NET_OPS.PTR_ISSHARE(file) : 0;
}
int16_t STUB_FILEDEREGALL(int16_t flag) {
  return NET_OPS.PTR_FILEDEREGALL ? NET_OPS.PTR_FILEDEREGALL(flag) : 0;
}
int16_t STUB_FORCELOCKOPEN(const char *file) {
  return NET_OPS.PTR_FORCELOCKOPEN ? NET_OPS.PTR_FORCELOCKOPEN(file) : 0;
}
int16_t STUB_NETINSERTRUN(int32_t n) {
  return NET_OPS.PTR_NETINSERTRUN ? NET_OPS.PTR_NETINSERTRUN(n) : 0;
}
int16_t STUB_SHARINGRD(RD *rd) { return NET_OPS.PTR_SHARINGRD ? NET_OPS.PTR_SHARINGRD(rd) : 0; }
// Here 1 means the buffer can be used as it stands; a fallback of 0 would report a record that is
// not current.
int16_t STUB_SYNCREC() { return NET_OPS.PTR_SYNCREC ? NET_OPS.PTR_SYNCREC() : 1; }
int16_t STUB_LCKTBLEXIT() { return NET_OPS.PTR_LCKTBLEXIT ? NET_OPS.PTR_LCKTBLEXIT() : 0; }
int16_t STUB_LCKTBLFIND() { return NET_OPS.PTR_LCKTBLFIND ? NET_OPS.PTR_LCKTBLFIND() : 0; }
// Acceptance does not mean dirOut holds a directory: with the slot empty, it keeps whatever the
// caller put there, so it must be initialized before being read.
int16_t STUB_CKNETPARAM(char *dirOut, const char *netDir, int16_t netType, const char *user) {
  return NET_OPS.PTR_CKNETPARAM ? NET_OPS.PTR_CKNETPARAM(dirOut, netDir, netType, user) : 1;
}

}  // namespace kl
