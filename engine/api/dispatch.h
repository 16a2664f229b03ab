// dispatch.h - the dispatch table: 41 operation slots through which the
// storage core reaches the multi-user, secondary-index and block/header
// transformation operations. Each slot is called only through its dispatcher
// (STUB_ followed by the operation's name), which does the single-user thing
// while the slot is empty.
#ifndef ENGINE_API_DISPATCH_H
#define ENGINE_API_DISPATCH_H

#include <cstdint>

namespace kl {

// The header passes RD and RCB by pointer only, so naming them is enough; code that reads their
// members needs the full definitions.
struct RD;
struct RCB;

using AreaOpFn = int16_t (*)();

// Secondary-index slots (filled by STUB_INIT_SX).
extern int16_t (*PTR_SXFIND)(RCB *c, const uint8_t *image, int16_t len, int16_t field, int16_t begin);
// No length travels with value, unlike the image and len pair of PTR_SXFIND, so the pointer alone
// does not say how many bytes may be read.
extern int16_t (*PTR_SXFINDRANGEFIELD)(RCB *c, const uint8_t *value, int16_t field, int16_t begin);
extern int16_t (*PTR_USEFULSX)(const RD *rd, int16_t len);
extern int16_t (*PTR_SXGOTO)(RCB *ix, int16_t field, int32_t recNo);
extern int16_t (*PTR_SXTOP)(RCB *ix, int16_t field);
extern int16_t (*PTR_SXBOTTOM)(RCB *ix, int16_t field);
extern int16_t (*PTR_SXPREV)(RCB *ix, int16_t field);
extern int16_t (*PTR_SXNEXT)(RCB *ix, int16_t field);
// Never filled in this engine.
extern int16_t (*PTR_SYNCRCB)(RCB *c);
// As this slot stays empty, calling it directly would go through a null function pointer, which is
// undefined behaviour; callers use STUB_RCRYPT.
extern int16_t (*PTR_RCRYPT)(RD *rd, uint8_t *block, int16_t encipher);
extern int16_t (*PTR_AUXCRYPT)(RD *rd, int16_t encipher);
// Multi-user slots (filled by STUB_INIT_CUR, emptied by STUB_NULL_CUR).
extern int16_t (*PTR_INITIMAREA)(RCB *c, int16_t *areaNo, int32_t *windowStart);
// An AreaOpFn takes no arguments, so whatever op works on must be set up in shared state before
// the call, and only its 16-bit result comes back.
extern int16_t (*PTR_AREAOP)(AreaOpFn op);
extern int16_t (*PTR_ADJIMAREAS)(int16_t d, uint16_t blockA, uint16_t blockB, int32_t recNo);
extern int16_t (*PTR_CHECKOBSOLETE)(RD *rd);
extern int16_t (*PTR_REGREL)(const char *table, int16_t kind);
extern int16_t (*PTR_DEREGREL)(const char *table, int16_t kind);
// The one slot that yields a descriptor pointer instead of a 16-bit value, so its result cannot be
// handled like the others.
extern RD *(*PTR_REGFINDREL)(const char *table, int16_t kind);
extern int16_t (*PTR_DEREGTBL)(const char *table, int16_t kind);
extern int16_t (*PTR_NETDELREC)();
extern int16_t (*PTR_NETINSREC)();
extern int16_t (*PTR_NETPOSTMOD)();
extern int16_t (*PTR_LOCKCURRENT)();
extern int16_t (*PTR_KLLOGIN)(const char *dir, int16_t netType, const char *user);
extern int16_t (*PTR_KLLOGOUT)(int16_t flag);
extern int16_t (*PTR_BEGLOCKSEQ)(const char *label);
extern int16_t (*PTR_ENDLOCKSEQ)(const char *label);
extern int16_t (*PTR_REGF)(const char *file, int16_t kind);
extern int16_t (*PTR_DEREGF)(const char *file, int16_t kind);
extern int16_t (*PTR_RMIMAREA)(const char *file, int16_t areaNo);
extern int16_t (*PTR_ISSHARE)(const char *file);
extern int16_t (*PTR_FILEDEREGALL)(int16_t flag);
extern int16_t (*PTR_FORCELOCKOPEN)(const char *file);
extern int16_t (*PTR_NETHAPPEND)();
extern int16_t (*PTR_NETXAPPEND)();
extern int16_t (*PTR_NETINSERTRUN)();
extern int16_t (*PTR_SHARINGRD)(RD *rd);
extern int16_t (*PTR_SYNCREC)();
extern int16_t (*PTR_LCKTBLEXIT)();
extern int16_t (*PTR_LCKTBLFIND)();
extern int16_t (*PTR_CKNETPARAM)(char *dirOut, const char *netDir, int16_t netType, const char *user);

// The slots are process-wide, so filling them redirects the multi-user dispatchers for every open
// table at once. A switch between two related calls would send the first to the single-user action
// and the second to the multi-user one.
void STUB_INIT_CUR();
// Leaves the secondary-index slots as they are: afterwards STUB_REGF takes its single-user action
// again, while STUB_SXFIND still reaches whatever STUB_INIT_SX put in its slot.
void STUB_NULL_CUR();
void STUB_INIT_SX();

// Each dispatcher repeats its slot's parameter list, so a signature change must be made in both. A
// definition whose parameters differ from these only adds an overload, and callers of the declared
// one then fail at link time.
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
int16_t STUB_AREAOP(AreaOpFn op);
int16_t STUB_ADJIMAREAS(int16_t d, uint16_t blockA, uint16_t blockB, int32_t recNo);
int16_t STUB_CHECKOBSOLETE(RD *rd);
int16_t STUB_REGREL(const char *table, int16_t kind);
int16_t STUB_DEREGREL(const char *table, int16_t kind);
RD *STUB_REGFINDREL(const char *table, int16_t kind);
int16_t STUB_DEREGTBL(const char *table, int16_t kind);
// Their empty-slot action is the single-user DELREC, INSREC and POSTMOD: they
// are defined together with the record insert and delete operations.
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
// With no parameters, this and the other argument-free dispatchers depend on the caller having
// made the right table and record current first.
int16_t STUB_NETHAPPEND();
int16_t STUB_NETXAPPEND();
int16_t STUB_NETINSERTRUN();
int16_t STUB_SHARINGRD(RD *rd);
int16_t STUB_SYNCREC();
int16_t STUB_LCKTBLEXIT();
int16_t STUB_LCKTBLFIND();
// dirOut comes without a size, so the caller must provide room for the longest directory text that
// can be written there.
int16_t STUB_CKNETPARAM(char *dirOut, const char *netDir, int16_t netType, const char *user);

}  // namespace kl

#endif  // ENGINE_API_DISPATCH_H
