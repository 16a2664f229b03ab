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
  int16_t (*PTR_NETHAPPEND)() = nullptr;
  int16_t (*PTR_NETXAPPEND)() = nullptr;
  int16_t (*PTR_NETINSERTRUN)() = nullptr;
  int16_t (*PTR_SHARINGRD)(RD *rd) = nullptr;
  int16_t (*PTR_SYNCREC)() = nullptr;
  int16_t (*PTR_LCKTBLEXIT)() = nullptr;
  int16_t (*PTR_LCKTBLFIND)() = nullptr;
  int16_t (*PTR_CKNETPARAM)(char *dirOut, const char *netDir, int16_t netType,
                            const char *user) = nullptr;
};
extern NetOps NET_OPS;

// Fill and empty the tables (engine session).
void STUB_INIT_CUR();
void STUB_NULL_CUR();
void STUB_INIT_SX();

// Dispatchers. The empty-slot action of each is given beside it.
int16_t STUB_SXFIND(RCB *c, const uint8_t *image, int16_t len, int16_t field, int16_t begin);
int16_t STUB_SXFINDRANGEFIELD(RCB *c, const uint8_t *value, int16_t field, int16_t begin);
int16_t STUB_USEFULSX(const RD *rd, int16_t len);
int16_t STUB_SXGOTO(RCB *ix, int16_t field, int32_t recNo);
int16_t STUB_SXTOP(RCB *ix, int16_t field);
int16_t STUB_SXBOTTOM(RCB *ix, int16_t field);
int16_t STUB_SXPREV(RCB *ix, int16_t field);
int16_t STUB_SXNEXT(RCB *ix, int16_t field);
int16_t STUB_SYNCRCB(RCB *c);
int16_t STUB_RCRYPT(RD *rd, uint8_t *block, int16_t encipher);
int16_t STUB_AUXCRYPT(RD *rd, int16_t encipher);
int16_t STUB_INITIMAREA(RCB *c, int16_t *areaNo, int32_t *windowStart);
int16_t STUB_AREAOP(AreaOpFn op, void *ctx);
int16_t STUB_ADJIMAREAS(int16_t d, uint16_t blockA, uint16_t blockB, int32_t recNo);
int16_t STUB_CHECKOBSOLETE(RD *rd);
int16_t STUB_REGREL(const char *table, int16_t kind);
int16_t STUB_DEREGREL(const char *table, int16_t kind);
RD *STUB_REGFINDREL(const char *table, int16_t kind);
int16_t STUB_DEREGTBL(const char *table, int16_t kind);
int16_t STUB_NETDELREC();
int16_t STUB_NETINSREC();
int16_t STUB_NETPOSTMOD();
int16_t STUB_LOCKCURRENT();
int16_t STUB_KLLOGIN(const char *dir, int16_t netType, const char *user);
int16_t STUB_KLLOGOUT(int16_t flag);
int16_t STUB_BEGLOCKSEQ(const char *label);
int16_t STUB_ENDLOCKSEQ(const char *label);
int16_t STUB_REGF(const char *file, int16_t kind);
int16_t STUB_DEREGF(const char *file, int16_t kind);
int16_t STUB_RMIMAREA(const char *file, int16_t areaNo);
int16_t STUB_ISSHARE(const char *file);
int16_t STUB_FILEDEREGALL(int16_t flag);
int16_t STUB_FORCELOCKOPEN(const char *file);
int16_t STUB_NETHAPPEND();
int16_t STUB_NETXAPPEND();
int16_t STUB_NETINSERTRUN();
int16_t STUB_SHARINGRD(RD *rd);
int16_t STUB_SYNCREC();
int16_t STUB_LCKTBLEXIT();
int16_t STUB_LCKTBLFIND();
int16_t STUB_CKNETPARAM(char *dirOut, const char *netDir, int16_t netType, const char *user);

}  // namespace kl

#endif  // ENGINE_CORE_DISPATCH_H
