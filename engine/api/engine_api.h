/*
 * engine_api.h - the exported interface of the table engine.
 *
 * Every function returns a 16-bit error code, 0 for success (KLERRMSG returns
 * a message text instead). Output arguments are cleared before any test, so
 * after a failure an output holds 0 (a null reference, the empty text in a
 * text buffer), whatever it held before; a text buffer whose size is below 1
 * is never written. The few arguments that a failed call leaves otherwise are
 * named next to their functions. Message texts are owned by the engine.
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

/* Start, stop and defaults.
 * The swap size of KLSETDEFAULTS (8 to 256 KB) is the size the block buffer
 * starts with; KLGETDEFAULTS gives that size back. KLTBLOPEN, KLTBLCREATE,
 * a view's open and KLINDEXCREATE first grow the buffer, when it must, to
 * what the tables in use can pin at once (see the README), so no change runs
 * out of room for its blocks (129); they give 40 when the memory for that
 * cannot be had, and the engine goes on.
 *
 * KLNETINIT makes the control file when it is missing, and KLTBLOPEN the lock
 * files, as new files that never replace one another program made at the
 * same moment: by a rename that refuses to replace, or on a file system
 * without it (a FUSE mount) by a hard link. A file system with neither gives
 * 98 at KLNETINIT when the control file must be made, and 12 at the
 * KLTBLOPEN that must make a lock file. */
int16_t KLINIT(void);
int16_t KLNETINIT(const char *netDir, int16_t netType, const char *userName);
int16_t KLEXIT(void);
int16_t KLSETDEFAULTS(int16_t swapSize, int16_t maxTables, int16_t maxRecBufs,
                      int16_t maxLocks, int16_t maxFiles, const char *sortTable);
/* The defaults KLSETDEFAULTS set; *sortTable is KL_NO_SORT_TABLE when none is
 * set. Works in any engine state. 33 when an output is null: the others are
 * cleared (*sortTable null). */
int16_t KLGETDEFAULTS(int16_t *swapSize, int16_t *maxTables, int16_t *maxRecBufs,
                      int16_t *maxLocks, int16_t *maxFiles, const char **sortTable);
int16_t KLSETHWHANDLER(int16_t on);
/* Message text of a code; works in any engine state. */
const char *KLERRMSG(int16_t code);

/* Tables. KLTBLOPEN gives a handle on the table (indexField 0) or a view on
 * the secondary index of field indexField; *tblHandle is 0 whenever the code
 * is not 0. tblName is cut at its last "." in the caller's memory, so that a
 * name given with an extension comes back without it, also after a failure.
 *
 * Read-only tables: when a table's files (.DB, .KL, secondary indexes) may
 * only be read (no write permission, or a read-only medium) KLTBLOPEN opens
 * them for reading. The table then reads as any other (also through the
 * views of its valid indexes, and KLTBLCHECK checks it), but is
 * write-protected: every change gives 22 (KLRECINSERT, KLRECAPPEND,
 * KLRECUPDATE, KLRECDELETE, KLTBLAPPEND into it, KLINDEXCREATE,
 * KLINDEXDELETE, KLTBLCREATE replacing it), nothing is ever written to its
 * files, and nothing stops the engine. An index that is out of date cannot
 * be rebuilt there: its view gives 96. In a shared directory (a network, or
 * net type 37) the open needs lock files beside the table: a directory that
 * refuses new files (no write permission, a read-only medium) gives 12 "No
 * access to directory" and the engine goes on.
 *
 * Held tables: A table without lock files (KLINIT, net type 1, a private
 * directory of a network session) is held by the program that has it open,
 * from its KLTBLOPEN to its last KLTBLCLOSE (or KLEXIT): another program's
 * KLTBLOPEN of it, single-user or sharing the directory (net type 37), gives
 * 4 "File is locked ", as does a KLTBLOPEN without lock files of a table that
 * a program sharing it has open. The holder itself may open it through any
 * number of handles and views. */
int16_t KLTBLOPEN(char *tblName, TABLEHANDLE *tblHandle, int16_t indexField, int16_t saveEveryChange);
int16_t KLTBLCLOSE(TABLEHANDLE tblHandle);
int16_t KLSAVE(void);
/* *exists: 1 when the table exists, also when another program holds it so
 * that it cannot be read now; 0 when it does not (code 0: a missing table is
 * no error), and 0 after every failure (99 invalid name, a name with an
 * extension among them; 33 exists null). */
int16_t KLTBLEXIST(const char *tblName, int16_t *exists);
/* Information on an open handle (table or view): the full path without
 * extension, the record count, the field count, the key field count, a
 * field's number by name (letter case ignored; 74 none), a field's type
 * string ("A25", "D", "S", "N", "$") and name (75 bad field handle). A text
 * that does not fit bufSize with its terminator gives 117. On a table that
 * other programs share, KLTBLNRECS and KLRECNUM answer for the table as it is
 * now: they first bring the handle in step with other programs' changes, as
 * KLRECGET does (one 4-byte read when nothing changed). KLRECNUM gives the
 * current record's number (105 empty table). Errors: 76 invalid handle, 96 a
 * stale view, 33 a null output, name or buffer. */
int16_t KLTBLNAME(TABLEHANDLE tblHandle, int16_t bufSize, char *buf);
int16_t KLTBLNRECS(TABLEHANDLE tblHandle, RECORDNUMBER *nRecs);
int16_t KLRECNFLDS(TABLEHANDLE tblHandle, int16_t *nFields);
int16_t KLKEYNFLDS(TABLEHANDLE tblHandle, int16_t *nKeyFields);
int16_t KLFLDHANDLE(TABLEHANDLE tblHandle, const char *fldName, FIELDHANDLE *fldHandle);
int16_t KLFLDTYPE(TABLEHANDLE tblHandle, FIELDHANDLE fldHandle, int16_t bufSize, char *buf);
int16_t KLFLDNAME(TABLEHANDLE tblHandle, FIELDHANDLE fldHandle, int16_t bufSize, char *buf);
/* Files created from now on get blocks fit for tables of up to maxSize MB
 * (64, 128 or 256; else 31). */
int16_t KLTBLMAXSIZE(int16_t maxSize);
int16_t KLRECNUM(TABLEHANDLE tblHandle, RECORDNUMBER *recNum);

/* Record buffers and navigation. KLRECBUFOPEN gives a buffer for the records
 * of the handle's table (*recHandle 0 on a failure: 103 none left). KLRECGET
 * copies the current record into the buffer; after a failure (50 another
 * program deleted it, 105 empty table, 104 a buffer of another table) the
 * buffer keeps what it held. KLRECNEXT and KLRECPREV give 101 and 102 at the
 * ends of the table; a step that finds no record before the record count is
 * reached (a damaged table, or the index a view steps through) gives 6 (122
 * in a view), so a read to either end always ends. */
int16_t KLRECBUFOPEN(TABLEHANDLE tblHandle, RECORDHANDLE *recHandle);
int16_t KLRECBUFCLOSE(RECORDHANDLE recHandle);
int16_t KLRECBUFEMPTY(RECORDHANDLE recHandle);
int16_t KLRECGET(TABLEHANDLE tblHandle, RECORDHANDLE recHandle);
int16_t KLRECGOTO(TABLEHANDLE tblHandle, RECORDNUMBER recNum);
int16_t KLRECFIRST(TABLEHANDLE tblHandle);
int16_t KLRECLAST(TABLEHANDLE tblHandle);
int16_t KLRECNEXT(TABLEHANDLE tblHandle);
int16_t KLRECPREV(TABLEHANDLE tblHandle);

/* ---- Searches -------------------------------------------------------------
 * The searches take the values to look for from a record buffer of the
 * handle's table (filled with KLRECBUFEMPTY and the KLPUT... functions; a
 * blank field looks for blank values) and compare stored values exactly (an
 * alpha value with the sort order table of KLSETDEFAULTS, when one is set).
 * Found: code 0, and the record found is the handle's current record (read it
 * with KLRECGET). Not found: 89 "Record was not found", and the current
 * record is the one it was. They run in the call frame; on a table that other
 * programs share they first bring the handle in step with their changes, as
 * KLRECGET does, so they find what the table holds now.
 *
 * KLRECFIND on a table handle finds the record whose first nFields fields
 * equal the buffer's: on a keyed table nFields is 1..the key field count and
 * the search is one descent of the primary index (with fewer than all key
 * fields, the first such record in key order); on an unkeyed table nFields is
 * 1..the field count and the search scans from the first record. On a view
 * (KLTBLOPEN with a field) nFields must be 1: it finds the first record, in
 * the view's order, whose indexed field holds the buffer's value of that
 * field, through the index.
 *
 * KLRECNEAR is KLRECFIND for keyed tables and views that, when no record
 * matches, makes the first record ordered above the values current instead
 * (in key order, on a view in the view's order): *exact is 1 when the record
 * matches, 0 when it is the nearest one above. 89 when every record is
 * ordered below the values (or the table is empty); 95 on an unkeyed table,
 * which has no order to be near in.
 *
 * KLFLDFIND finds the first record whose field fldHandle holds the value of
 * that field in the buffer, starting where beginCode says: KL_FROM_FIRST the
 * first record, KL_FROM_CURRENT the current record (it is found itself when
 * it holds the value), KL_FROM_NEXT the record after it (so repeated calls
 * visit every match). It uses the primary index for the first key field, else
 * a valid secondary index of the field, else it scans the records. The order
 * is the record order, on a view searching its indexed field the view's
 * order. On a shared table whose current record another program deleted,
 * KL_FROM_CURRENT and KL_FROM_NEXT start at the record that took its place.
 *
 * Errors: 76 invalid table handle, 96 a stale view, 104 invalid record handle
 * or a buffer of another table, 33 nFields out of range (or not 1 on a view),
 * beginCode not one of the three, exact null, a view of an on-demand index
 * (search its table handle instead: KLFLDFIND uses the index too), 75
 * invalid field handle, 105 empty table (KLFLDFIND from the current or next
 * record), 6, 7 or 122 for damaged table or index files. After a failure
 * *exact is 0. */
#define KL_FROM_CURRENT ((int16_t)0)
#define KL_FROM_FIRST ((int16_t)1)
#define KL_FROM_NEXT ((int16_t)2)
int16_t KLRECFIND(TABLEHANDLE tblHandle, RECORDHANDLE recHandle, int16_t nFields);
int16_t KLRECNEAR(TABLEHANDLE tblHandle, RECORDHANDLE recHandle, int16_t nFields, int16_t *exact);
int16_t KLFLDFIND(TABLEHANDLE tblHandle, RECORDHANDLE recHandle, FIELDHANDLE fldHandle,
                  int16_t beginCode);

/* ---- Writing: creating tables, putting values, changing records ---------
 * Every function below runs in the call frame, returns a 16-bit code and
 * clears its outputs first. Record changes go through the engine's change
 * slots, so a private table and a table shared with other programs take the
 * same calls. A table opened with saveEveryChange != 0 is written to disk
 * after every change; otherwise changes stay in memory until KLSAVE,
 * KLTBLCLOSE or KLEXIT. A write-protected table refuses every change (22).
 *
 * Packed field types: the type code in the low byte, the width in bytes in
 * the high byte (KLTYPE_ALPHA(25) is an alpha field of 25 characters). An
 * alpha field holds 1 to 255 characters: KLTYPE_ALPHA of another width gives
 * the alpha type of width 0, which KLTBLCREATE refuses (33), never a field of
 * another width. The macro evaluates width twice.
 */
#define KLTYPE_ALPHA(width) \
  ((uint16_t)((unsigned)(width) - 1u < 255u ? 1u | (unsigned)(width) << 8 : 1u))
#define KLTYPE_DATE ((uint16_t)0x0402)     /* day number, "D" */
#define KLTYPE_SHORT ((uint16_t)0x0203)    /* 16-bit integer, "S" */
#define KLTYPE_LONG ((uint16_t)0x0404)     /* 32-bit integer, "N" */
#define KLTYPE_CURRENCY ((uint16_t)0x0805) /* double, "$" */
#define KLTYPE_NUMBER ((uint16_t)0x0806)   /* double, "N" */

/* KLTBLCREATE makes the table tblName (an extension, if given, is ignored):
 * nFields fields (1..255) named fldNames[0..nFields-1] (1 to 25 characters,
 * no control characters, unique regardless of case) with the packed types
 * fldTypes[0..nFields-1]; the first nKeyFields fields (0 = unkeyed) form the
 * primary key. The table is written at once, empty, with its primary index
 * when keyed. An existing table of that name (with its index files) is
 * replaced only when replace != 0, and never while a handle has it open.
 * Errors: 99 invalid name, 31 field count or key field count out of range,
 * 33 null arrays, an unknown packed type, or the table exists and replace
 * is 0, 74 bad or repeated field name, 125 keyed record over 1350 bytes,
 * 31 unkeyed record over 4050 bytes, 83 the table is open, 22 the table to
 * replace may only be read (see KLTBLOPEN), 4 another program has it open
 * (3 or 4 on shared directories), disk errors (41, 124, 126...). */
int16_t KLTBLCREATE(const char *tblName, int16_t nFields, const char *const *fldNames,
                    const uint16_t *fldTypes, int16_t nKeyFields, int16_t replace);

/* Putting a value into field fldHandle of a record buffer (KLRECBUFOPEN);
 * the table is not touched until KLRECINSERT, KLRECAPPEND or KLRECUPDATE.
 * KLPUTSHORT, KLPUTLONG and KLPUTDOUB fit short (S), long (N, width 4),
 * currency ($) and number (N) fields; a value that does not fit the field
 * exactly gives 31 (a double into a short or long field must be a whole
 * number in range; a double must be finite). KLPUTALPHA copies a text into an
 * alpha field (trailing blanks are not stored; a text longer than the field
 * gives 31). KLPUTDATE stores a day number (KLDATEENCODE) into a date field
 * (73 for a number that names no date). KLFLDEMPTY makes any field blank.
 * Storing the blank reading of a type (-32768 short, -2147483648 long) makes
 * the field blank. Errors: 104 invalid record handle, 75 invalid field
 * handle, 30 the field's type takes no such value, 33 null text; the buffer
 * is unchanged after an error. */
int16_t KLPUTSHORT(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, int16_t value);
int16_t KLPUTLONG(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, int32_t value);
int16_t KLPUTDOUB(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, double value);
int16_t KLPUTALPHA(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, const char *value);
int16_t KLPUTDATE(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, int32_t date);
int16_t KLFLDEMPTY(RECORDHANDLE recHandle, FIELDHANDLE fldHandle);

/* Record changes on table handle tblHandle with the record in buffer
 * recHandle (a buffer of the same table).
 * KLRECINSERT inserts the record: on a keyed table at its key, on an unkeyed
 * one before the current record. KLRECAPPEND is the same, except that on an
 * unkeyed table the record goes after the last one. The new record becomes
 * the current record.
 * KLRECUPDATE replaces the current record with the buffer's; a changed key
 * moves the record to its new place, and it stays the current record.
 * KLRECDELETE deletes the current record; the record after it (the new last
 * record when the last one went) becomes the current record.
 * Errors: 76 invalid table handle, 104 invalid record handle or a buffer of
 * another table, 22 write-protected table, 97 key violation (a record with
 * that key exists; nothing changes), 105 no current record (empty table),
 * 89 the current record cannot be found, 128 table full (no block left for
 * the record). After a refused change the current record is the one it was.
 * An error that stops a change half-way (a disk error, no memory, a table
 * that fills up in the middle of a block split) also stops the engine, which
 * then writes nothing more: the files keep what the last save wrote, and
 * every call gives 79 until the engine is started again. */
int16_t KLRECINSERT(TABLEHANDLE tblHandle, RECORDHANDLE recHandle);
int16_t KLRECAPPEND(TABLEHANDLE tblHandle, RECORDHANDLE recHandle);
int16_t KLRECUPDATE(TABLEHANDLE tblHandle, RECORDHANDLE recHandle);
int16_t KLRECDELETE(TABLEHANDLE tblHandle);

/* Appending a table: KLTBLAPPEND adds every record of the table of srcHandle
 * to the table of destHandle (either may be a view handle; the tables are
 * meant). The two tables must have the same fields (names may differ; the
 * types and their order must agree). An unkeyed destination gets the
 * records after its last one, in the source's order. A keyed destination
 * takes each at its key; a source record whose key the destination already
 * has replaces the stored record (of two source records with one key, the
 * one added last stays; records are added in block-sized runs that fill the
 * destination's blocks well, not strictly in source order). On a shared
 * destination a stored record that any session holds locked (KLRECLOCK, this
 * program's locks included) is kept and the source record left out;
 * *nSkipped receives the number left out (0 on a private table). The
 * incremental secondary indexes of the destination follow. The destination
 * handle keeps its current record; other handles on the destination find
 * theirs again, and other programs' handles on a shared one see the records
 * move as after other changes. The destination is saved as its handle's save
 * mode asks, a shared one at once under its lock file; a shared source is
 * read whole first, as one state of it, under its own lock file.
 * Errors: 76 invalid table handle, 22 write-protected destination, 33
 * nSkipped null or the two handles on the same table, 81 tables of different
 * fields, 3 another program does not let others write the destination, 40
 * no memory for the copy of a shared source, the codes of KLTBLOPEN (12 ...)
 * when a lock file cannot be had; nothing changes then. 128 table full and
 * disk errors stop the engine as a stopped record change does (above).
 * *nSkipped is 0 after every failure. */
int16_t KLTBLAPPEND(TABLEHANDLE srcHandle, TABLEHANDLE destHandle, RECORDNUMBER *nSkipped);

/* Field values and dates. The KLGET... functions read field fldHandle of the
 * record in a buffer: KLGETSHORT, KLGETLONG and KLGETDOUB from short, long,
 * currency and number fields, KLGETDATE from date fields, KLGETALPHA from
 * alpha fields (into buf, which must hold the text and its terminator: else
 * 117). A blank field reads as -32768 (short), -2147483648 (long, date), the
 * double whose bytes are all 0xFF, or the empty text; KLFLDBLANK sets
 * *isBlank to 1 for a blank field of any type. KLDATEENCODE gives the day
 * number of a date (a year 0..99 is taken as 1900..1999; 73 no such date),
 * KLDATEDECODE the date of a day number (73 for one below 1 or after
 * 31 December 32767). Errors: 104 invalid record handle, 75 invalid field
 * handle, 30 the field's type gives no such value, 31 a value that does not
 * fit the result exactly (40000 or 2.5 as a short), 33 a null output. After
 * every failure, 31 included, the result holds 0 (buf the empty text). */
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

/* ---- Integrity check -----------------------------------------------------
 * KLTBLCHECK checks the table tblName (an extension, if given, is ignored)
 * and every index file beside it, as they are on disk: the header, the block
 * chains (links both ways, no loops, record boundaries, counts, the free
 * list), for a keyed table the key order of the records and the primary
 * index tree (entry order, lowest keys, counts, levels), and each secondary
 * index against the records. *problems receives the number of problems found
 * (0: the table checks clean); report receives the first of them, one line
 * each, "<code> <text>\n", as many whole lines as fit in bufSize - 1 bytes,
 * zero-terminated (report may be null when bufSize is 0). The code says what
 * kind of problem it is: 6 table damaged, 7 primary index damaged, 8 or 13
 * primary index out of date, 5 primary index file missing, 122 secondary
 * index damaged, 96 secondary index out of date (or being rebuilt by another
 * program); the text names the file and the block or record. Out-of-date
 * indexes are no damage: the engine refuses them at open (8, 13) or rebuilds
 * them when next needed (96).
 * The call gives 0 whenever the check ran, whatever it found. Errors: 33
 * problems null, bufSize below 0, or report null with bufSize above 0; 99
 * invalid name; 120 no such table; 83 this program holds unsaved changes of
 * the table (KLSAVE first); 4 another program holds the table (has it open
 * without lock files), 3 or 4 another program holds it exclusively on a
 * shared directory; disk errors. After a failure *problems is 0 and report
 * holds the empty text. The check changes no file. A journal left beside
 * the table by a save that did not finish (NAME.JNL, see below) is a problem
 * line of its own, first, with code 6, saying what opening the table would
 * do with it; the check never plays it back. */
int16_t KLTBLCHECK(const char *tblName, int16_t bufSize, char *report, int16_t *problems);

/* ---- Durability of saves -------------------------------------------------
 * A table with its primary index and its secondary index files is one unit,
 * and every save of it is atomic: before the first write over the unit's
 * files since its last save (a save, or a block the swap buffer writes back
 * early), what is about to be replaced and the files' lengths go to a
 * journal beside the table (NAME.JNL); the save deletes the journal when it
 * is done. After a crash, the next program that opens the table (or takes
 * its lock file on a shared directory) plays the journal back, so the unit
 * is as its last completed save left it, or as the interrupted save would
 * have left it. Several tables saved by one KLSAVE are each atomic on their
 * own, not together.
 * Levels: 2 full (the default): the journal, the files and the directory
 * are synced at each commit point, so a save survives a power loss; 1 fast:
 * the same journal without syncs, which survives a program killed at any
 * moment but not a power loss; 0 off: no journal, a save interrupted may
 * leave the unit torn.
 * KLSETDURABILITY sets the level, before the start or while the engine runs
 * (from the next write on); at each start the environment variable
 * KALINOR_DURABILITY ("full", "fast", "off", or 2, 1, 0), when it is set,
 * replaces it. KLGETDURABILITY sets *level to the level in force.
 * Errors: 33 a level outside 0..2 or level null; 79 after a fatal error. */
int16_t KLSETDURABILITY(int16_t level);
int16_t KLGETDURABILITY(int16_t *level);

/* ---- Record locks --------------------------------------------------------
 * Locks on records of a table, for programs that share tables (started with
 * KLNETINIT). A lock handle (1..the lock limit of KLSETDEFAULTS, 32 by
 * default) names one lock in the table's lock list, which every handle open
 * on the same table shares: a lock taken through one handle is seen, moved to
 * and let go through any other. On a shared table a lock is kept in the
 * table's lock file, so other programs see it: while it is held, their
 * KLRECUPDATE and KLRECDELETE of that record give 9 and their KLRECLOCK of it
 * gives 9. This program's own change of a record it locked keeps the lock
 * (a changed key takes the lock along to the record's new place; a deletion
 * lets it go). On a private table the locks are this program's alone. Closing
 * the last handle on a table lets go of all its locks; so does KLEXIT, and a
 * program that dies loses its locks to the next program that meets them.
 *
 * KLRECLOCK locks the handle's current record: *lockHandle receives the new
 * lock handle. KLRECUNLOCK lets go of the lock lockHandle. KLRECLOCKED sets
 * *isLocked to 1 when the current record is locked: on a shared table by any
 * program, this one included (or when another program does not let others
 * write the table), on a private table through this program's list.
 * KLTBLNLOCKS gives the number of locks in the table's list. KLRECGOTOLOCK
 * makes the record of lock lockHandle the handle's current record.
 * Errors: 107 the engine was started with KLINIT, 76 invalid table handle, 96
 * a stale view, 33 null output, 105 empty table (KLRECLOCK, KLRECLOCKED), 9
 * record already locked (by another program, or on a private table already in
 * the list), 3 another program does not let others write, 111 too many locks
 * on the table, 110 invalid lock handle (outside 1..the limit, or no lock
 * under it), 109 the lock's entry is no longer in the lock file (another
 * program judged this one dead and removed it; the handle stays in the
 * list), 50 the record was deleted by another program, and the lock-file
 * codes of KLTBLOPEN (12 ...) when the lock file cannot be had. After a
 * failure *lockHandle, *isLocked and *nLocks are 0.
 */
int16_t KLRECLOCK(TABLEHANDLE tblHandle, LOCKHANDLE *lockHandle);
int16_t KLRECUNLOCK(TABLEHANDLE tblHandle, LOCKHANDLE lockHandle);
int16_t KLRECLOCKED(TABLEHANDLE tblHandle, int16_t *isLocked);
int16_t KLTBLNLOCKS(TABLEHANDLE tblHandle, int16_t *nLocks);
int16_t KLRECGOTOLOCK(TABLEHANDLE tblHandle, LOCKHANDLE lockHandle);

#ifdef __cplusplus
}
#endif

#endif /* ENGINE_API_ENGINE_API_H */
