// search.h - record search by key image and by field value, and repositioning
// a cursor on its record by its saved key.
#ifndef ENGINE_STORAGE_SEARCH_H
#define ENGINE_STORAGE_SEARCH_H

#include <cstdint>

namespace kl {

struct RCB;

constexpr int16_t BEGIN_CURRENT = 0;
constexpr int16_t BEGIN_FIRST = 1;
constexpr int16_t BEGIN_NEXT = 2;

extern int16_t BEGINCODE;
extern const uint8_t *VALUE;
extern int16_t FIELDNO;
extern int16_t SIZE;
extern int16_t SRCHSAVEPOS;
extern int16_t XCOMPRESULT;

int16_t FINDFIELD(const uint8_t *value, int16_t beginCode, int16_t field, int16_t savePos);
int16_t LOCATEVALUE(const uint8_t *image, int16_t size, int16_t beginCode, int16_t savePos);
int16_t FINDKEY(RCB *c, const uint8_t *key);
int16_t FINDKEYN(RCB *c, const uint8_t *key);
int16_t XFIND(RCB *c, const uint8_t *image, int16_t n, int16_t beginCode);
uint16_t FINDFBLK(RCB *c, const uint8_t *image);
int32_t RECNUMFORFIND(RCB *c, int16_t beginCode);
int16_t SRCHKEYIMAGE(RCB *c, const uint8_t *image, int16_t n, int16_t beginCode, int16_t savePos);
void SXCURSORINIT(RCB *c);
void SXCURSOREXIT(RCB *c);
void SXCURSORSAVE(RCB *c);
void SXCURSORRESTORE(RCB *c);
void ADJSXRCB();
void ADJRCB();

}  // namespace kl

#endif  // ENGINE_STORAGE_SEARCH_H
