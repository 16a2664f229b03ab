// dispatch.h - the dispatch table: 41 operation slots through which the
// storage core reaches the multi-user, secondary-index and block/header
// transformation operations, grouped like a file-system switch into three
// tables of function pointers. A slot is called only through its dispatcher
// (STUB_ followed by the operation's name), which does the single-user thing
// while the slot is empty; emptying a table (`NET_OPS = {}`) therefore turns
// the engine back into its single-user self.
//
// Who fills what: the engine session fills NET_OPS at a networked start
// (STUB_INIT_CUR) and empties it at a single-user start (STUB_NULL_CUR), and
// fills SX_OPS at every start (STUB_INIT_SX). XFORM_OPS is never filled.
#ifndef ENGINE_CORE_DISPATCH_H
#define ENGINE_CORE_DISPATCH_H

#include <cstdint>

namespace kl {

struct RD;
struct RCB;

// An operation run inside the area bracket: ctx carries its arguments and
// results (an area operation has no other way to receive them).
using AreaOpFn = int16_t (*)(void *ctx);

// Secondary-index operations.
struct SxOps {
  int16_t (*PTR_SXFIND)(RCB *c, const uint8_t *image, int16_t len, int16_t field,
                        int16_t begin) = nullptr;
  int16_t (*PTR_SXFINDRANGEFIELD)(RCB *c, const uint8_t *value, int16_t field,
                                  int16_t begin) = nullptr;
  int16_t (*PTR_USEFULSX)(const RD *rd, int16_t len) = nullptr;
  int16_t (*PTR_SXGOTO)(RCB *ix, int16_t field, int32_t recNo) = nullptr;
  int16_t (*PTR_SXTOP)(RCB *ix, int16_t field) = nullptr;
  int16_t (*PTR_SXBOTTOM)(RCB *ix, int16_t field) = nullptr;
  int16_t (*PTR_SXPREV)(RCB *ix, int16_t field) = nullptr;
  int16_t (*PTR_SXNEXT)(RCB *ix, int16_t field) = nullptr;
};
extern SxOps SX_OPS;

// Block and header transformations (a password-protected table's
// enciphering); never filled in this engine.
struct TransformOps {
  int16_t (*PTR_SYNCRCB)(RCB *c) = nullptr;
  int16_t (*PTR_RCRYPT)(RD *rd, uint8_t *block, int16_t encipher) = nullptr;
  int16_t (*PTR_AUXCRYPT)(RD *rd, int16_t encipher) = nullptr;
};
extern TransformOps XFORM_OPS;

// Multi-user operations.
struct NetOps {
  int16_t (*PTR_INITIMAREA)(RCB *c, int16_t *areaNo, int32_t *windowStart) = nullptr;
  int16_t (*PTR_AREAOP)(AreaOpFn op, void *ctx) = nullptr;
  int16_t (*PTR_ADJIMAREAS)(int16_t d, uint16_t blockA, uint16_t blockB, int32_t recNo) = nullptr;
  int16_t (*PTR_CHECKOBSOLETE)(RD *rd) = nullptr;
  int16_t (*PTR_REGREL)(const char *table, int16_t kind) = nullptr;
  int16_t (*PTR_DEREGREL)(const char *table, int16_t kind) = nullptr;
  RD *(*PTR_REGFINDREL)(const char *table, int16_t kind) = nullptr;
  int16_t (*PTR_DEREGTBL)(const char *table, int16_t kind) = nullptr;
  int16_t (*PTR_NETDELREC)() = nullptr;
  int16_t (*PTR_NETINSREC)() = nullptr;
  int16_t (*PTR_NETPOSTMOD)() = nullptr;
  int16_t (*PTR_LOCKCURRENT)() = nullptr;
  int16_t (*PTR_KLLOGIN)(const char *dir, int16_t netType, const char *user) = nullptr;
  int16_t (*PTR_KLLOGOUT)(int16_t flag) = nullptr;
  int16_t (*PTR_BEGLOCKSEQ)(const char *label) = nullptr;
  int16_t (*PTR_ENDLOCKSEQ)(const char *label) = nullptr;
  int16_t (*PTR_REGF)(const char *file, int16_t kind) = nullptr;
  int16_t (*PTR_DEREGF)(const char *file, int16_t kind) = nullptr;
  int16_t (*PTR_RMIMAREA)(const char *file, int16_t areaNo) = nullptr;
  int16_t (*PTR_ISSHARE)(const char *file) = nullptr;
  int16_t (*PTR_FILEDEREGALL)(int16_t flag) = nullptr;
  int16_t (*PTR_FORCELOCKOPEN)(const char *file) = nullptr;
  int16_t (*PTR_NETHAPPEND)(RD *dest, RD *source) = nullptr;
  int16_t (*PTR_NETXAPPEND)(RD *dest, RD *source, int16_t newFlag, RD *keyViolations) = nullptr;
  int16_t (*PTR_NETINSERTRUN)(int32_t n) = nullptr;
  int16_t (*PTR_SHARINGRD)(RD *rd) = nullptr;
  int16_t (*PTR_SYNCREC)() = nullptr;
  int16_t (*PTR_LCKTBLEXIT)() = nullptr;
  int16_t (*PTR_LCKTBLFIND)() = nullptr;
  int16_t (*PTR_CKNETPARAM)(char *dirOut, const char *netDir, int16_t netType,
                            const char *user) = nullptr;
};
extern NetOps NET_OPS;

// Fill and empty the tables (engine session); none of them raises.
void STUB_INIT_CUR();  // installs the multi-user operations that exist; ISVALNETSTATE passes
void STUB_NULL_CUR();  // empties NET_OPS: every multi-user dispatcher acts single-user
void STUB_INIT_SX();   // installs the secondary-index operations

// Dispatchers. Each calls its slot with its own arguments and returns (and
// raises) what the operation does; with the slot empty it does the single-user
// thing given above it, which raises nothing unless said.
// Secondary indexes; empty: 0 (no useful index, nothing found, cursor not moved).
int16_t STUB_SXFIND(RCB *c, const uint8_t *image, int16_t len, int16_t field, int16_t begin);
int16_t STUB_SXFINDRANGEFIELD(RCB *c, const uint8_t *value, int16_t field, int16_t begin);
int16_t STUB_USEFULSX(const RD *rd, int16_t len);
int16_t STUB_SXGOTO(RCB *ix, int16_t field, int32_t recNo);
int16_t STUB_SXTOP(RCB *ix, int16_t field);
int16_t STUB_SXBOTTOM(RCB *ix, int16_t field);
int16_t STUB_SXPREV(RCB *ix, int16_t field);
int16_t STUB_SXNEXT(RCB *ix, int16_t field);
// Transformations; empty: 0, the cursor, block or header left as it is.
int16_t STUB_SYNCRCB(RCB *c);
int16_t STUB_RCRYPT(RD *rd, uint8_t *block, int16_t encipher);
int16_t STUB_AUXCRYPT(RD *rd, int16_t encipher);
// Empty: *areaNo = 0 (no image area; *windowStart untouched), returns 0.
int16_t STUB_INITIMAREA(RCB *c, int16_t *areaNo, int32_t *windowStart);
// Empty: SAREAOP(op, ctx): op's result, or 0 when op raised (its code stays set).
int16_t STUB_AREAOP(AreaOpFn op, void *ctx);
// Empty: 0 (no image area to adjust; the table is not changed by another program).
int16_t STUB_ADJIMAREAS(int16_t d, uint16_t blockA, uint16_t blockB, int32_t recNo);
int16_t STUB_CHECKOBSOLETE(RD *rd);
// Empty: REGREL 1 (registered), DEREGREL 0.
int16_t STUB_REGREL(const char *table, int16_t kind);
int16_t STUB_DEREGREL(const char *table, int16_t kind);
// Empty: FNDREL(table) (table_file.cc): the descriptor on the chain, or read
// from its file and linked; null with REGFINDCODE set when it cannot be had.
// Raises the OS status of a failing read.
RD *STUB_REGFINDREL(const char *table, int16_t kind);
// Empty: 1 (the registration is let go).
int16_t STUB_DEREGTBL(const char *table, int16_t kind);
// Empty: the single-user record delete, insert and change follow-up, defined
// with the record operations.
int16_t STUB_NETDELREC();
int16_t STUB_NETINSREC();
int16_t STUB_NETPOSTMOD();
// Empty: 1 (the current record counts as locked).
int16_t STUB_LOCKCURRENT();
// Empty: KLLOGIN 1 (logged in), KLLOGOUT 0.
int16_t STUB_KLLOGIN(const char *dir, int16_t netType, const char *user);
int16_t STUB_KLLOGOUT(int16_t flag);
// Empty: 0 (no lock sequence to begin or end).
int16_t STUB_BEGLOCKSEQ(const char *label);
int16_t STUB_ENDLOCKSEQ(const char *label);
// Empty: 1 (the file counts as registered / let go).
int16_t STUB_REGF(const char *file, int16_t kind);
int16_t STUB_DEREGF(const char *file, int16_t kind);
// Empty: 0. ISSHARE and SHARINGRD: 0 = not shared, so nothing is written for
// other programs (CHANGED writes no sequence number).
int16_t STUB_RMIMAREA(const char *file, int16_t areaNo);
int16_t STUB_ISSHARE(const char *file);
int16_t STUB_FILEDEREGALL(int16_t flag);
int16_t STUB_FORCELOCKOPEN(const char *file);
// Empty: the single-user HAPPEND / XAPPEND, then 1 (defined with the record
// operations); filled: 1 appended, 0 refused with the code set.
int16_t STUB_NETHAPPEND(RD *dest, RD *source);
int16_t STUB_NETXAPPEND(RD *dest, RD *source, int16_t newFlag, RD *keyViolations);
// Empty: 0 (no run added).
int16_t STUB_NETINSERTRUN(int32_t n);
int16_t STUB_SHARINGRD(RD *rd);
// Empty: 1 (the record in the buffer is current).
int16_t STUB_SYNCREC();
// Empty: 0 (no table locks to take back or find).
int16_t STUB_LCKTBLEXIT();
int16_t STUB_LCKTBLFIND();
// Empty: 1 (parameters accepted) with dirOut left untouched.
int16_t STUB_CKNETPARAM(char *dirOut, const char *netDir, int16_t netType, const char *user);

}  // namespace kl

#endif  // ENGINE_CORE_DISPATCH_H
