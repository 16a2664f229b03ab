// recbuf.h - record buffers and the record operations behind navigation.
#ifndef ENGINE_API_RECBUF_H
#define ENGINE_API_RECBUF_H

#include <cstdint>

#include "engine/api/engine_api.h"

namespace kl {

struct RCB;

extern uint8_t **RECBUFPTRS;     // MAXRECBUFS buffers; null when free
extern TABLEHANDLE *RECBUFTBLS;  // table handle of each buffer
extern RECORDNUMBER _RECNUM;     // record number for GOTOREC
extern uint8_t *_RECPTR;         // destination buffer for GETREC / record of a change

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
int16_t GETREC();
int16_t GOTOREC();
int16_t FIRSTREC();
int16_t LASTREC();
int16_t NEXTREC();
int16_t PREVREC();
void HXBOTTOM(RCB *c);

}  // namespace kl

#endif  // ENGINE_API_RECBUF_H
