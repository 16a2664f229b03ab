// recbuf.h - record buffers and the record operations behind navigation.
#ifndef ENGINE_API_RECBUF_H
#define ENGINE_API_RECBUF_H

#include <cstdint>

#include "engine/api/engine_api.h"

namespace kl {

struct RCB;

extern uint8_t **RECBUFPTRS;     // MAXRECBUFS buffers; null when free
extern TABLEHANDLE *RECBUFTBLS;  // table handle of each buffer

void RLISTINIT();
void RLISTEXIT();
int16_t RECOPEN(TABLEHANDLE h, RECORDHANDLE *rh);
void RECCLOSE(RECORDHANDLE rh);
void RECCLR(RECORDHANDLE rh);
int16_t ISVALIDRECHANDLE(RECORDHANDLE rh);
int16_t REC_TBL_MATCH(TABLEHANDLE h, RECORDHANDLE rh);
uint8_t *RECPTR(RECORDHANDLE rh);
uint8_t *RECGET(RECORDHANDLE rh, int16_t field);
void RECPUT(RECORDHANDLE rh, const uint8_t *value, int16_t field);
TABLEHANDLE RECTBL(RECORDHANDLE rh);
void RECTBLCLOSE(TABLEHANDLE h);
// Record operations run through the area bracket (STUB_AREAOP). GETREC's
// context is the record buffer to copy into, GOTOREC's the record number
// (RECORDNUMBER); the others take none.
int16_t GETREC(void *ctx);
int16_t GOTOREC(void *ctx);
int16_t FIRSTREC(void *ctx);
int16_t LASTREC(void *ctx);
int16_t NEXTREC(void *ctx);
int16_t PREVREC(void *ctx);
void HXBOTTOM(RCB *c);

}  // namespace kl

#endif  // ENGINE_API_RECBUF_H
