// TABSHOW2 - lists one table: a header line with the field names, then one
// line per record with the fields in padded columns.
//
// Usage: TABSHOW2 [table]. Without a table name on the command line the
// program asks for one. Exit status: 0 after the listing, 1 when the table
// cannot be opened, the engine's code when the engine cannot be started.
// The formatting is tools/listing_format's, shared with TABSHOW.
#include <stdio.h>
#include <stdlib.h>

#include "engine/api/engine_api.h"
#include "tools/listing_format.h"

namespace {

using kl::tools::Layout;
using kl::tools::ListingWriter;
using kl::tools::RecordFormatter;

constexpr size_t kOutBufSize = 1 << 20;

// Results of calls after the table is open are looked at but not shown; a
// failed call does not stop the listing.
void Check(int16_t rc) {
  if (rc != 0) (void)KLERRMSG(rc);
}

TABLEHANDLE tableHandle;
RECORDHANDLE recHandle;
RECORDNUMBER nRecs;
ListingWriter out(stdout);
RecordFormatter formatter(Layout::kColumns, &out, Check);  // holds the fields and their widths

constexpr char kIntro[] =
    "\nThis is a program that reads from a Kalinor table,\n"
    "and prints the data to the screen, each record on a \n"
    "separate line.\n\n";

void OpenTable(char *name) {
  if (KLTBLOPEN(name, &tableHandle, 0, 0) != 0) {
    printf("Cannot open table %s\n", name);
    exit(1);
  }
  Check(KLRECBUFOPEN(tableHandle, &recHandle));
}

void GetTableStructure() {
  Check(KLTBLNRECS(tableHandle, &nRecs));
  formatter.ReadFields(tableHandle);
}

void PrintTableHeader() { formatter.PutHeader(); }

void PrintTableRecord(RECORDNUMBER n) { formatter.PutRecord(recHandle, n); }

void PrintTable() {
  // A 32-bit counter: tables of more than 32,767 records are listed whole.
  for (RECORDNUMBER n = 0; n < nRecs; ++n) {
    Check(KLRECGOTO(tableHandle, n + 1));
    Check(KLRECGET(tableHandle, recHandle));
    PrintTableRecord(n);
  }
  out.Flush();
}

void CloseTable() {
  Check(KLRECBUFCLOSE(recHandle));
  Check(KLTBLCLOSE(tableHandle));
}

void Terminate() { Check(KLEXIT()); }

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
  PrintTableHeader();
  PrintTable();
  CloseTable();
  Terminate();
  return 0;
}
