/*
 * engine_api.h - the exported interface of the table engine.
 *
 * Every function returns a 16-bit error code, 0 for success (KLERRMSG returns
 * a message text instead). Output arguments are cleared before any test, so an
 * output holds 0 after a failure. Message texts are owned by the engine.
 *
 * The engine is one per process, single-threaded and not re-entrant: call it
 * from one thread only, and never from a signal handler.
 */
#ifndef ENGINE_API_ENGINE_API_H
#define ENGINE_API_ENGINE_API_H

#include <stdint.h>

#include "engine/core/error_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Start, stop and defaults. */
int16_t KLINIT(void);
int16_t KLNETINIT(const char *netDir, int16_t netType, const char *userName);
int16_t KLEXIT(void);
int16_t KLSETDEFAULTS(int16_t swapSize, int16_t maxTables, int16_t maxRecBufs,
                      int16_t maxLocks, int16_t maxFiles, const char *sortTable);
int16_t KLGETDEFAULTS(int16_t *swapSize, int16_t *maxTables, int16_t *maxRecBufs,
                      int16_t *maxLocks, int16_t *maxFiles, const char **sortTable);
int16_t KLSETHWHANDLER(int16_t on);
/* Message text of a code; works in any engine state. */
const char *KLERRMSG(int16_t code);

/* Tables. */
int16_t KLTBLOPEN(char *tblName, TABLEHANDLE *tblHandle, int16_t indexField, int16_t saveEveryChange);
int16_t KLTBLCLOSE(TABLEHANDLE tblHandle);
int16_t KLSAVE(void);
int16_t KLTBLEXIST(const char *tblName, int16_t *exists);
int16_t KLTBLNAME(TABLEHANDLE tblHandle, int16_t bufSize, char *buf);
int16_t KLTBLNRECS(TABLEHANDLE tblHandle, RECORDNUMBER *nRecs);
int16_t KLRECNFLDS(TABLEHANDLE tblHandle, int16_t *nFields);
int16_t KLKEYNFLDS(TABLEHANDLE tblHandle, int16_t *nKeyFields);
int16_t KLFLDHANDLE(TABLEHANDLE tblHandle, const char *fldName, FIELDHANDLE *fldHandle);
int16_t KLFLDTYPE(TABLEHANDLE tblHandle, FIELDHANDLE fldHandle, int16_t bufSize, char *buf);
int16_t KLFLDNAME(TABLEHANDLE tblHandle, FIELDHANDLE fldHandle, int16_t bufSize, char *buf);
int16_t KLTBLMAXSIZE(int16_t maxSize);
int16_t KLRECNUM(TABLEHANDLE tblHandle, RECORDNUMBER *recNum);

/* Record buffers and navigation. */
int16_t KLRECBUFOPEN(TABLEHANDLE tblHandle, RECORDHANDLE *recHandle);
int16_t KLRECBUFCLOSE(RECORDHANDLE recHandle);
int16_t KLRECBUFEMPTY(RECORDHANDLE recHandle);
int16_t KLRECGET(TABLEHANDLE tblHandle, RECORDHANDLE recHandle);
int16_t KLRECGOTO(TABLEHANDLE tblHandle, RECORDNUMBER recNum);
int16_t KLRECFIRST(TABLEHANDLE tblHandle);
int16_t KLRECLAST(TABLEHANDLE tblHandle);
int16_t KLRECNEXT(TABLEHANDLE tblHandle);
int16_t KLRECPREV(TABLEHANDLE tblHandle);

/* Field values and dates. */
int16_t KLGETSHORT(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, int16_t *value);
int16_t KLGETLONG(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, int32_t *value);
int16_t KLGETDOUB(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, double *value);
int16_t KLGETALPHA(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, int16_t bufSize, char *buf);
int16_t KLGETDATE(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, int32_t *value);
int16_t KLFLDBLANK(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, int16_t *isBlank);
int16_t KLDATEENCODE(int16_t month, int16_t day, int16_t year, int32_t *date);
int16_t KLDATEDECODE(int32_t date, int16_t *month, int16_t *day, int16_t *year);

/* ---- Secondary indexes ---------------------------------------------------
 * A secondary index orders a keyed table by one field. Once it exists,
 * KLTBLOPEN(name, &h, field, save) opens a view: a handle that the record
 * functions move in the order of that field (equal values in key order for an
 * incremental index, in record order for an on-demand one).
 *
 * KLINDEXCREATE builds the index of field fldHandle (1..255) of the table of
 * table handle tblHandle, replacing any old index of that field. incremental
 * 1: kept in step with every change of the table, so views on it stay usable;
 * incremental 0: maintained on demand, out of date after any change (views
 * then give 96 until the index is created again). Open views on an index
 * that is rebuilt or deleted go stale: they give 96, also when closed, and
 * the engine's stop closes them.
 * Errors: 76 invalid handle or a view handle, 95 unkeyed table, 75 bad field,
 * 33 incremental not 0 or 1, 22 write-protected table, 123 the handle has a
 * view on the field, 125 index entry too big for an index (field width plus
 * key size, or plus 8 for on demand, over 1350 bytes).
 *
 * KLINDEXDELETE deletes the index files of the field (success when there are
 * none); the same handle and field errors apply.
 */
int16_t KLINDEXCREATE(TABLEHANDLE tblHandle, FIELDHANDLE fldHandle, int16_t incremental);
int16_t KLINDEXDELETE(TABLEHANDLE tblHandle, FIELDHANDLE fldHandle);

#ifdef __cplusplus
}
#endif

#endif /* ENGINE_API_ENGINE_API_H */
