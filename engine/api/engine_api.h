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

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t TABLEHANDLE;   /* 1..MAXTABLES; secondary index: field << 8 | table */
typedef uint16_t RECORDHANDLE;  /* 1-based record-buffer handle */
typedef uint16_t FIELDHANDLE;   /* 1 for the first field */
typedef int16_t LOCKHANDLE;     /* 1..MAXLOCKS */
typedef int32_t RECORDNUMBER;   /* 1 for the first record, or a count */

/* The all-ones reference: "no sort order table" for KLSETDEFAULTS/KLGETDEFAULTS. */
#define KL_NO_SORT_TABLE ((const char *)~(uintptr_t)0)

/* Error codes with a message text (KLERRMSG gives the text). */
enum {
  KLERR_NONE = 0,
  KLERR_DRIVE_NOT_READY = 1,
  KLERR_DIR_NOT_FOUND = 2,
  KLERR_FILE_BUSY = 3,
  KLERR_FILE_LOCKED = 4,
  KLERR_FILE_NOT_FOUND = 5,
  KLERR_TABLE_CORRUPT = 6,
  KLERR_INDEX_CORRUPT = 7,
  KLERR_INDEX_OUT_OF_DATE = 8,
  KLERR_RECORD_LOCKED = 9,
  KLERR_SHARING_VIOLATION = 10,
  KLERR_SHARING_VIOLATION2 = 11,
  KLERR_NO_DIR_ACCESS = 12,
  KLERR_INDEX_SORT_DIFFERS = 13,
  KLERR_SINGLE_USER_SHARED_DIR = 14,
  KLERR_MULTIPLE_NET_FILES = 15,
  KLERR_PASSWORD_RIGHTS = 21,
  KLERR_WRITE_PROTECTED_TABLE = 22,
  KLERR_TYPE_MISMATCH = 30,
  KLERR_OUT_OF_RANGE = 31,
  KLERR_INVALID_ARGUMENT = 33,
  KLERR_NO_MEMORY = 40,
  KLERR_DISK_FULL = 41,
  KLERR_RECORD_DELETED = 50,
  KLERR_NO_FILE_HANDLES = 70,
  KLERR_NO_TABLE_HANDLES = 72,
  KLERR_INVALID_DATE = 73,
  KLERR_INVALID_FIELD_NAME = 74,
  KLERR_INVALID_FIELD_HANDLE = 75,
  KLERR_INVALID_TABLE_HANDLE = 76,
  KLERR_NOT_INITIALIZED = 78,
  KLERR_PREVIOUS_FATAL = 79,
  KLERR_STRUCTURES_DIFFER = 81,
  KLERR_ALREADY_INITIALIZED = 82,
  KLERR_TABLE_OPEN = 83,
  KLERR_NO_TEMP_NAMES = 86,
  KLERR_RECORD_NOT_FOUND = 89,
  KLERR_TABLE_INDEXED = 94,
  KLERR_TABLE_NOT_INDEXED = 95,
  KLERR_SX_OUT_OF_DATE = 96,
  KLERR_KEY_VIOLATION = 97,
  KLERR_NET_LOGIN = 98,
  KLERR_INVALID_TABLE_NAME = 99,
  KLERR_END_OF_TABLE = 101,
  KLERR_START_OF_TABLE = 102,
  KLERR_NO_RECORD_HANDLES = 103,
  KLERR_INVALID_RECORD_HANDLE = 104,
  KLERR_EMPTY_TABLE = 105,
  KLERR_INVALID_LOCK_CODE = 106,
  KLERR_NOT_NET_INITIALIZED = 107,
  KLERR_INVALID_FILE_NAME = 108,
  KLERR_INVALID_UNLOCK = 109,
  KLERR_INVALID_LOCK_HANDLE = 110,
  KLERR_TOO_MANY_LOCKS = 111,
  KLERR_INVALID_SORT_TABLE = 112,
  KLERR_INVALID_NET_TYPE = 113,
  KLERR_INVALID_DIRECTORY = 114,
  KLERR_TOO_MANY_PASSWORDS = 115,
  KLERR_INVALID_PASSWORD = 116,
  KLERR_BUFFER_TOO_SMALL = 117,
  KLERR_TABLE_BUSY = 118,
  KLERR_TABLE_LOCKED = 119,
  KLERR_TABLE_NOT_FOUND = 120,
  KLERR_SX_NOT_FOUND = 121,
  KLERR_SX_CORRUPT = 122,
  KLERR_SX_ALREADY_OPEN = 123,
  KLERR_DISK_WRITE_PROTECTED = 124,
  KLERR_RECORD_TOO_BIG = 125,
  KLERR_HARDWARE = 126,
  KLERR_NO_STACK = 127,
  KLERR_TABLE_FULL = 128,
  KLERR_NO_SWAP_SPACE = 129
};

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

#ifdef __cplusplus
}
#endif

#endif /* ENGINE_API_ENGINE_API_H */
