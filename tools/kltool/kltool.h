// kltool.h - the library behind the kltool program: inspect, check, export
// and import tables, list the sessions of a control directory, and play back
// the journal a dead writer left beside a table.
//
// Every subcommand is a function that takes its options and returns the
// program's exit status; messages go to standard error, results to the
// output the options name (standard output by default).
#ifndef TOOLS_KLTOOL_KLTOOL_H
#define TOOLS_KLTOOL_KLTOOL_H

#include <string>
#include <vector>

namespace kl::kltool {

// Exit statuses of every subcommand.
constexpr int kExitOk = 0;          // done; check: the table is sound
constexpr int kExitUnsound = 1;     // check: problems found
constexpr int kExitCannotOpen = 2;  // the table, a file or the engine failed
constexpr int kExitBadInput = 3;    // bad data, schema or option values
constexpr int kExitNotPlayed = 4;   // recover: the journal is another's (a live writer's,
                                    // another table's)
constexpr int kExitUsage = 64;      // unknown option, missing argument

struct InfoOptions {
  std::string table;
  bool json = false;
};
int Info(const InfoOptions &o);

struct CheckOptions {
  std::string table;
  std::string netDir;  // share the table with the programs of this control directory
};
int Check(const CheckOptions &o);

struct ExportOptions {
  std::string table;
  std::string format = "csv";  // csv, tsv, json, jsonl, sqlite
  std::string output;          // empty: standard output (not for sqlite)
  std::string order;           // empty (key or file order), "key", "index", "file"
  std::string indexField;      // with order "index"
  std::string encoding = "IBM437";
  std::string netDir;
};
int Export(const ExportOptions &o);

struct ImportOptions {
  std::string table;
  std::string from;
  std::string format;  // csv, tsv, jsonl; empty: from the file's extension
  std::string schema;  // "Name:A20,Qty:S,..."; empty: inferred
  int key = 0;         // leading key fields
  bool append = false;
  bool replace = false;
  std::vector<std::string> indexes;  // fields to give incremental indexes
  std::string encoding = "IBM437";
  std::string netDir;
};
int Import(const ImportOptions &o);

struct SessionsOptions {
  std::string netDir;
  bool reclaim = false;
  bool json = false;
};
int Sessions(const SessionsOptions &o);

struct RecoverOptions {
  std::string table;
  std::string netDir;
};
int Recover(const RecoverOptions &o);

// The whole program: parses argv and runs the subcommand.
int Main(int argc, char **argv);

}  // namespace kl::kltool

#endif  // TOOLS_KLTOOL_KLTOOL_H
