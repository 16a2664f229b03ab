// dispatch.cc - the dispatch slots and their dispatchers.
//
// A dispatcher calls the operation installed in its slot with its own
// arguments, or does the single-user thing while the slot is empty. The slots
// of the multi-user layer are filled by STUB_INIT_CUR, those of the secondary
// indexes by STUB_INIT_SX (engine session); the three transformation slots are
// never filled in this engine.
#include "engine/api/dispatch.h"

#include "engine/storage/os_layer.h"
#include "engine/storage/table_file.h"

namespace kl {

// Every slot starts null, and its null test is repeated on each call, so filling or clearing one
// takes effect at the very next call through its dispatcher. The results for an empty slot are not
// uniform: some dispatchers give 0, others 1, and a few do local work instead. A new dispatcher
// therefore needs its fallback chosen from how its callers read the result. A function installed
// here must match the slot's signature exactly, since arguments and result pass through unchanged.
int16_t (*PTR_SXFIND)(RCB *, const uint8_t *, int16_t, int16_t, int16_t) = nullptr;
int16_t (*PTR_SXFINDRANGEFIELD)(RCB *, const uint8_t *, int16_t, int16_t) = nullptr;
int16_t (*PTR_USEFULSX)(const RD *, int16_t) = nullptr;
int16_t (*PTR_SXGOTO)(RCB *, int16_t, int32_t) = nullptr;
int16_t (*PTR_SXTOP)(RCB *, int16_t) = nullptr;
int16_t (*PTR_SXBOTTOM)(RCB *, int16_t) = nullptr;
int16_t (*PTR_SXPREV)(RCB *, int16_t) = nullptr;
int16_t (*PTR_SXNEXT)(RCB *, int16_t) = nullptr;
int16_t (*PTR_SYNCRCB)(RCB *) = nullptr;
int16_t (*PTR_RCRYPT)(RD *, uint8_t *, int16_t) = nullptr;
int16_t (*PTR_AUXCRYPT)(RD *, int16_t) = nullptr;
int16_t (*PTR_INITIMAREA)(RCB *, int16_t *, int32_t *) = nullptr;
int16_t (*PTR_AREAOP)(AreaOpFn) = nullptr;
int16_t (*PTR_ADJIMAREAS)(int16_t, uint16_t, uint16_t, int32_t) = nullptr;
int16_t (*PTR_CHECKOBSOLETE)(RD *) = nullptr;
int16_t (*PTR_REGREL)(const char *, int16_t) = nullptr;
int16_t (*PTR_DEREGREL)(const char *, int16_t) = nullptr;
RD *(*PTR_REGFINDREL)(const char *, int16_t) = nullptr;
int16_t (*PTR_DEREGTBL)(const char *, int16_t) = nullptr;
int16_t (*PTR_NETDELREC)() = nullptr;
int16_t (*PTR_NETINSREC)() = nullptr;
int16_t (*PTR_NETPOSTMOD)() = nullptr;
int16_t (*PTR_LOCKCURRENT)() = nullptr;
int16_t (*PTR_KLLOGIN)(const char *, int16_t, const char *) = nullptr;
int16_t (*PTR_KLLOGOUT)(int16_t) = nullptr;
int16_t (*PTR_BEGLOCKSEQ)(const char *) = nullptr;
int16_t (*PTR_ENDLOCKSEQ)(const char *) = nullptr;
int16_t (*PTR_REGF)(const char *, int16_t) = nullptr;
int16_t (*PTR_DEREGF)(const char *, int16_t) = nullptr;
int16_t (*PTR_RMIMAREA)(const char *, int16_t) = nullptr;
int16_t (*PTR_ISSHARE)(const char *) = nullptr;
int16_t (*PTR_FILEDEREGALL)(int16_t) = nullptr;
int16_t (*PTR_FORCELOCKOPEN)(const char *) = nullptr;
int16_t (*PTR_NETHAPPEND)() = nullptr;
int16_t (*PTR_NETXAPPEND)() = nullptr;
int16_t (*PTR_NETINSERTRUN)() = nullptr;
int16_t (*PTR_SHARINGRD)(RD *) = nullptr;
int16_t (*PTR_SYNCREC)() = nullptr;
int16_t (*PTR_LCKTBLEXIT)() = nullptr;
int16_t (*PTR_LCKTBLFIND)() = nullptr;
int16_t (*PTR_CKNETPARAM)(char *, const char *, int16_t, const char *) = nullptr;

// With the slot empty the result is 0 and no error code is set here, so a caller cannot tell from
// KL_ERROR_CODE that no search took place.
int16_t STUB_SXFIND(RCB *c, const uint8_t *image, int16_t len, int16_t field, int16_t begin) {
  return PTR_SXFIND ? PTR_SXFIND(c, image, len, field, begin) : 0;
}
int16_t STUB_SXFINDRANGEFIELD(RCB *c, const uint8_t *value, int16_t field, int16_t begin) {
  return PTR_SXFINDRANGEFIELD ? PTR_SXFINDRANGEFIELD(c, value, field, begin) : 0;
}
int16_t STUB_USEFULSX(const RD *rd, int16_t len) {
  return PTR_USEFULSX ? PTR_USEFULSX(rd, len) : 0;
}
int16_t STUB_SXGOTO(RCB *ix, int16_t field, int32_t recNo) {
  return PTR_SXGOTO ? PTR_SXGOTO(ix, field, recNo) : 0;
}
int16_t STUB_SXTOP(RCB *ix, int16_t field) { return PTR_SXTOP ? PTR_SXTOP(ix, field) : 0; }
int16_t STUB_SXBOTTOM(RCB *ix, int16_t field) {
  return PTR_SXBOTTOM ? PTR_SXBOTTOM(ix, field) : 0;
}
int16_t STUB_SXPREV(RCB *ix, int16_t field) { return PTR_SXPREV ? PTR_SXPREV(ix, field) : 0; }
int16_t STUB_SXNEXT(RCB *ix, int16_t field) { return PTR_SXNEXT ? PTR_SXNEXT(ix, field) : 0; }
int16_t STUB_SYNCRCB(RCB *c) { return PTR_SYNCRCB ? PTR_SYNCRCB(c) : 0; }
// An empty slot leaves the block's bytes exactly as they were, for either value of encipher, and
// gives 0.
int16_t STUB_RCRYPT(RD *rd, uint8_t *block, int16_t encipher) {
  return PTR_RCRYPT ? PTR_RCRYPT(rd, block, encipher) : 0;
}
int16_t STUB_AUXCRYPT(RD *rd, int16_t encipher) {
  return PTR_AUXCRYPT ? PTR_AUXCRYPT(rd, encipher) : 0;
}
// The fallback stores 0 in *areaNo when that pointer is not null, but never touches *windowStart.
// A caller that reads windowStart afterwards must have set it before the call.
int16_t STUB_INITIMAREA(RCB *c, int16_t *areaNo, int32_t *windowStart) {
  if (PTR_INITIMAREA) return PTR_INITIMAREA(c, areaNo, windowStart);
  if (areaNo != nullptr) *areaNo = 0;
  return 0;
}
// The operation itself is handed on, so an empty slot does not skip it: SAREAOP receives the same
// op and its result is returned.
int16_t STUB_AREAOP(AreaOpFn op) { return PTR_AREAOP ? PTR_AREAOP(op) : SAREAOP(op); }
int16_t STUB_ADJIMAREAS(int16_t d, uint16_t blockA, uint16_t blockB, int32_t recNo) {
  return PTR_ADJIMAREAS ? PTR_ADJIMAREAS(d, blockA, blockB, recNo) : 0;
}
int16_t STUB_CHECKOBSOLETE(RD *rd) { return PTR_CHECKOBSOLETE ? PTR_CHECKOBSOLETE(rd) : 0; }
// The fallback is 1 because 0 means refusal: CheckRegistered turns a 0 into an error and leaves
// without checking the table. Returning 0 here would make KLTBLCHECK fail whenever the slot is
// empty.
int16_t STUB_REGREL(const char *table, int16_t kind) {
  return PTR_REGREL ? PTR_REGREL(table, kind) : 1;
}
int16_t STUB_DEREGREL(const char *table, int16_t kind) {
  return PTR_DEREGREL ? PTR_DEREGREL(table, kind) : 0;
}
// The fallback searches by table name alone; kind only matters to an installed function.
RD *STUB_REGFINDREL(const char *table, int16_t kind) {
  return PTR_REGFINDREL ? PTR_REGFINDREL(table, kind) : FNDREL(table);
}
// Gives 1 when empty, unlike STUB_DEREGREL, which gives 0, so the two results cannot be tested in
// the same way.
int16_t STUB_DEREGTBL(const char *table, int16_t kind) {
  return PTR_DEREGTBL ? PTR_DEREGTBL(table, kind) : 1;
}
int16_t STUB_LOCKCURRENT() { return PTR_LOCKCURRENT ? PTR_LOCKCURRENT() : 1; }
int16_t STUB_KLLOGIN(const char *dir, int16_t netType, const char *user) {
  return PTR_KLLOGIN ? PTR_KLLOGIN(dir, netType, user) : 1;
}
int16_t STUB_KLLOGOUT(int16_t flag) { return PTR_KLLOGOUT ? PTR_KLLOGOUT(flag) : 0; }
// The 0 from an empty slot is not a failure. CheckRegistered ignores this result and calls
// STUB_ENDLOCKSEQ with the same label on both its normal and its error path; a new caller should
// keep that pairing, or an installed lock sequence could stay open.
int16_t STUB_BEGLOCKSEQ(const char *label) { return PTR_BEGLOCKSEQ ? PTR_BEGLOCKSEQ(label) : 0; }
int16_t STUB_ENDLOCKSEQ(const char *label) { return PTR_ENDLOCKSEQ ? PTR_ENDLOCKSEQ(label) : 0; }
int16_t STUB_REGF(const char *file, int16_t kind) { return PTR_REGF ? PTR_REGF(file, kind) : 1; }
int16_t STUB_DEREGF(const char *file, int16_t kind) {
  return PTR_DEREGF ? PTR_DEREGF(file, kind) : 1;
}
int16_t STUB_RMIMAREA(const char *file, int16_t areaNo) {
  return PTR_RMIMAREA ? PTR_RMIMAREA(file, areaNo) : 0;
}
int16_t STUB_ISSHARE(const char *file) { return PTR_ISSHARE ? PTR_ISSHARE(file) : 0; }
int16_t STUB_FILEDEREGALL(int16_t flag) { return PTR_FILEDEREGALL ? PTR_FILEDEREGALL(flag) : 0; }
// CheckRegistered calls this between the begin and end of a lock sequence and ignores the result,
// so the fallback 0 lets the check go ahead without a lock file.
int16_t STUB_FORCELOCKOPEN(const char *file) {
  return PTR_FORCELOCKOPEN ? PTR_FORCELOCKOPEN(file) : 0;
}
int16_t STUB_NETHAPPEND() { return PTR_NETHAPPEND ? PTR_NETHAPPEND() : 0; }
int16_t STUB_NETXAPPEND() { return PTR_NETXAPPEND ? PTR_NETXAPPEND() : 0; }
int16_t STUB_NETINSERTRUN() { return PTR_NETINSERTRUN ? PTR_NETINSERTRUN() : 0; }
int16_t STUB_SHARINGRD(RD *rd) { return PTR_SHARINGRD ? PTR_SHARINGRD(rd) : 0; }
// The fallback is 1 here but 0 in STUB_SYNCRCB, despite the similar names.
int16_t STUB_SYNCREC() { return PTR_SYNCREC ? PTR_SYNCREC() : 1; }
int16_t STUB_LCKTBLEXIT() { return PTR_LCKTBLEXIT ? PTR_LCKTBLEXIT() : 0; }
int16_t STUB_LCKTBLFIND() { return PTR_LCKTBLFIND ? PTR_LCKTBLFIND() : 0; }
// When the slot is empty dirOut is not written, although the result is 1. A caller must not read
// dirOut on the strength of that 1 unless it filled the buffer beforehand.
int16_t STUB_CKNETPARAM(char *dirOut, const char *netDir, int16_t netType, const char *user) {
  return PTR_CKNETPARAM ? PTR_CKNETPARAM(dirOut, netDir, netType, user) : 1;
}

}  // namespace kl
