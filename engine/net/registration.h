// registration.h - registering files in lock kinds: in this program's memory
// for private files, in the file's lock file and its directory's
// KALINOR.LCK for shared ones, with the conflict rules between kinds.
#ifndef ENGINE_NET_REGISTRATION_H
#define ENGINE_NET_REGISTRATION_H

#include <cstdint>

namespace kl {

struct RD;

constexpr int NUMREGKINDS = 13;
extern const uint8_t NETBITOFREG[NUMREGKINDS];  // what a holder of kind k does
extern const uint8_t NETCMPOFREG[NUMREGKINDS];  // what a holder of kind k tolerates
extern const int16_t USERREGLIST[4];            // the user kinds: 0, 6, 7, 8
constexpr uint8_t REG_PRIVATE = 255;            // mask of a file registered in memory only

extern char REGUNAME[16];  // owner of the first conflicting entry, or "[Unknown]"
extern int16_t REGNUSERS;  // distinct owners of conflicting entries

// Size of the registration table: 3 table handles' worth, at least 15.
void SETREGTABLESIZE(int16_t maxTables);

int16_t REGF(const char *file, int16_t kind);    // 1, or 0 with REGFINDCODE
int16_t DEREGF(const char *file, int16_t kind);  // 1; raises a write-back failure
int16_t REGCOUNT(const char *file, int16_t k);
int16_t USERREG(int16_t kind);
int16_t OTHERSCANWRITE(const char *file);
int16_t ISREGSHARED(const char *file);
int16_t ISSHAREPHYS(const char *file);
int16_t ISSHARE(const char *file);
int16_t FILEDEREGALL(int16_t flag);
int16_t FORCELOCKOPEN(const char *file);
int16_t REGREL(const char *table, int16_t kind);
int16_t REGFI(const char *file, int16_t kind);
int16_t DEREGREL(const char *table, int16_t kind);
int16_t DEREGFI(const char *file, int16_t kind);
RD *REGFINDREL(const char *table, int16_t kind);
int16_t DEREGTBL(const char *table, int16_t kind);
int16_t SHARINGRD(RD *rd);

// The mask this program holds on a registered file (REG_PRIVATE for a
// private one), or -1 when the file is not registered. For tests.
int16_t REGMASK(const char *file);

}  // namespace kl

#endif  // ENGINE_NET_REGISTRATION_H
