// journal.h - the rollback journal that makes every save of a table atomic.
//
// A table with its primary index and its secondary-index files is one unit.
// Before the first byte of one of the unit's files is written in place since
// the unit was last saved, the bytes about to be replaced and the files'
// lengths go to the journal beside the table (NAME.JNL) and are made durable.
// The save then writes in place, makes the files durable and deletes the
// journal: that deletion is the commit. Whoever opens the table next and
// finds a journal whose writer is gone plays it back, so the unit is as its
// last completed save left it. The layout and the recovery rules are in
// journal.cc.
#ifndef ENGINE_STORAGE_JOURNAL_H
#define ENGINE_STORAGE_JOURNAL_H

#include <cstdint>
#include <string>

namespace kl {

struct RD;

// Durability levels: what a commit promises.
constexpr int16_t kDurabilityOff = 0;   // no journal: a save interrupted may tear the unit
constexpr int16_t kDurabilityFast = 1;  // journal, no syncs: survives a killed program
constexpr int16_t kDurabilityFull = 2;  // journal and syncs: survives a power loss
extern int16_t DURABILITY;              // the level in force (full by default)
// Engine start: no journal of an earlier session is held; the level named by
// KALINOR_DURABILITY ("full", "fast", "off" or 2, 1, 0) when it is set, else
// the level stays as it was.
void JournalStart();
// Back to program-load state: no journal open, level full.
void ResetJournalState();

// ---- Hooks of the write path (engine codes: 0, or the code that stops it) ----
// Before bytes [offset, offset + length) of rd's file are written in place.
int16_t JournalBeforeWrite(RD *rd, uint32_t offset, uint32_t length);
// Before rd's file is created (a file of that name is then replaced).
int16_t JournalBeforeCreate(RD *rd);
// Before the save of tableRd's unit: journals every dirty block and header of
// the unit at once, so the save needs one sync of the journal.
int16_t JournalBeforeSave(RD *tableRd);
// After a save: when no file of rd's unit holds anything unsaved, makes the
// unit durable and deletes its journal. A failure leaves the journal (the
// next opener then rolls the unit back to its state before the save).
int16_t JournalCommit(RD *rd);
// A write to rd's file failed, or rd is let go with changes unsaved: the
// unit's journal is never committed (the next opener rolls the unit back).
void JournalTaint(const RD *rd, int16_t code);
void JournalTaintFile(const std::string &fileName, int16_t code);  // rd by its file name
// Closes the journal of rd's unit without deleting it: the unit is left
// unsaved (dropped without a save, or the engine stopped); the next opener
// plays it back. Never fails.
void JournalAbandon(const RD *rd);
void JournalAbandonAll();
// The unit's files are being deleted: its journal goes with them.
void JournalDiscard(const RD *rd);

// ---- Recovery ----------------------------------------------------------------------
// Before the table (full DOS name of its .DB file) is read: a journal left by
// a writer that is gone is played back (or deleted when its header is bad).
// A journal of this program or of a live writer, or naming another table, is
// left alone. 0, or the code of a failure to play it back.
int16_t JournalRecover(const char *tableName);

// What a journal beside the table would do, read only (for the check).
struct JournalReport {
  bool present = false;
  bool live = false;       // its writer still runs
  bool foreign = false;    // it names another table
  bool badHeader = false;  // it would be deleted, not played back
  std::string tableInHeader;
  int entries = 0;         // block and header images it would restore
  int64_t bytes = 0;
  int files = 0;
  std::string detail;      // the files and lengths it would restore
};
int16_t JournalInspect(const char *tableName, JournalReport *out);

}  // namespace kl

#endif  // ENGINE_STORAGE_JOURNAL_H
