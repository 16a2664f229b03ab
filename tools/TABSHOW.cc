// TABSHOW - lists one table: for every record a "Record #" line with the
// record's counter, then one line per field with its name and value, then an
// empty line.
//
// Usage: TABSHOW [table]. Without a table name on the command line the
// program asks for one. Exit status: 0 after the listing, 1 when the table
// cannot be opened, the engine's code when the engine cannot be started.
// Results of engine calls after the table is open are not looked at. The
// formatting is tools/listing_format's, shared with TABSHOW2.
#include <stdio.h>
#include <stdlib.h>

#include "engine/api/engine_api.h"
#include "tools/listing_format.h"

namespace {

using kl::tools::Layout;
using kl::tools::ListingWriter;
using kl::tools::RecordFormatter;

constexpr size_t kOutBufSize = 1 << 20;

TABLEHANDLE tableHandle;
RECORDHANDLE recHandle;
RECORDNUMBER nRecs;
ListingWriter out(stdout);
RecordFormatter formatter(Layout::kFieldLines, &out);  // holds the field names and types

constexpr char kIntro[] =
    "\nThis is a program that reads from a Kalinor table,\n"
    "and prints the data to the screen, each field on a \n"
    "separate line.\n\n";

void OpenTable(char *name) {
  if (KLTBLOPEN(name, &tableHandle, 0, 0) != 0) {
    printf("Cannot open table %s\n", name);
    exit(1);
  }
  KLRECBUFOPEN(tableHandle, &recHandle);
}

void GetTableStructure() {
  KLTBLNRECS(tableHandle, &nRecs);
  formatter.ReadFields(tableHandle);
}

// The first record is shown as record 0.
void PrintTableRecord(RECORDNUMBER n) { formatter.PutRecord(recHandle, n); }

void PrintTable() {
  // A 32-bit counter: tables of more than 32,767 records are listed whole.
  for (RECORDNUMBER n = 0; n < nRecs; ++n) {
    KLRECGOTO(tableHandle, n + 1);
    KLRECGET(tableHandle, recHandle);
    PrintTableRecord(n);
  }
  out.Flush();
}

void CloseTable() {
  KLRECBUFCLOSE(recHandle);
  KLTBLCLOSE(tableHandle);
}

void Terminate() { KLEXIT(); }

}  // namespace

int main(int argc, char **argv) {
  static char outBuf[kOutBufSize];
  setvbuf(stdout, outBuf, _IOFBF, sizeof outBuf);
  kl::tools::ClearScreen();
  int16_t rc = kl::tools::StartEngine();
  if (rc != 0) return rc;
  char *name = kl::tools::TableName(argc, argv, kIntro);
  if (name == nullptr) return 1;
  OpenTable(name);
  GetTableStructure();
  PrintTable();
  CloseTable();
  Terminate();
  return 0;
}
