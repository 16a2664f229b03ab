// cli.cc - kltool's command line: subcommands, options and --help.
#include <CLI/CLI.hpp>

#include "tools/kltool/kltool.h"

namespace kl::kltool {

namespace {

// The numbers are plain text here while the code returns the kExit constants, so a changed
// constant needs the same change in this string.
constexpr char kExitCodes[] =
    "Exit status: 0 done (check: the table is sound), 1 check found problems, "
    "2 a table, file or the engine failed, 3 bad input data, schema or option values, "
    "4 recover: the journal was not played back (its writer still runs, or it names another "
    "table), 64 bad command line.";

// Shared by check, export, import and recover, the subcommands that take --netdir. The 37 repeats
// kForceShare in EngineSession's constructor and has to follow it.
constexpr char kNetDirHelp[] =
    "Control directory: share the table with the programs that use it (log in there, net type 37)";

}  // namespace

// Binds the options to plain structs, parses once, then hands the struct of the chosen subcommand
// to its function and returns that function's exit status. The options refer to these locals, so
// the structs must stay alive until app.parse is done.
int Main(int argc, char **argv) {
  CLI::App app{"kltool - inspect, check, export, import and recover tables", "kltool"};
  app.footer(kExitCodes);
  app.require_subcommand(1);

  InfoOptions info;
  CLI::App *infoCmd = app.add_subcommand(
      "info", "Fields, counts, blocks, indexes, lock files and a journal left behind of a table");
  infoCmd->add_option("TABLE", info.table, "Table name (without extension)")->required();
  infoCmd->add_flag("--json", info.json, "Print the same as JSON");

  CheckOptions check;
  CLI::App *checkCmd = app.add_subcommand("check", "Check a table and its indexes (read-only)");
  checkCmd->add_option("TABLE", check.table, "Table name")->required();
  checkCmd->add_option("--netdir", check.netDir, kNetDirHelp);

  ExportOptions exp;
  std::vector<std::string> order;
  CLI::App *exportCmd = app.add_subcommand(
      "export", "Write a table's records as CSV, TSV, JSON, JSON lines or SQLite");
  exportCmd->add_option("TABLE", exp.table, "Table name")->required();
  // capture_default_str copies the value exp.format has at this point into the help text, so a
  // default has to be set before this call.
  exportCmd->add_option("--format,-f", exp.format, "csv, tsv, json, jsonl or sqlite")
      ->capture_default_str();
  exportCmd->add_option("--output,-o", exp.output,
                        "Output file (standard output when left out; needed for sqlite)");
  // Takes one or two words: "--order key" fills order with one, "--order index Name" with two.
  // CLI11 only counts them; whether the second word fits the first is checked after the parse.
  exportCmd
      ->add_option("--order", order,
                   "key | index FIELD | file (default: key order when keyed, else file order)")
      ->expected(1, 2);
  exportCmd->add_option("--encoding", exp.encoding, "Code page of the table's alpha text")
      ->capture_default_str();
  exportCmd->add_option("--netdir", exp.netDir, kNetDirHelp);

  ImportOptions imp;
  CLI::App *importCmd =
      app.add_subcommand("import", "Create or fill a table from CSV, TSV or JSON lines");
  importCmd->add_option("TABLE", imp.table, "Table name")->required();
  importCmd->add_option("--from", imp.from, "Input file")->required();
  importCmd->add_option("--format,-f", imp.format,
                        "csv, tsv or jsonl (default: from the file's extension)");
  importCmd->add_option("--schema", imp.schema,
                        "Fields, e.g. 'Name:A20,Qty:S,Price:$,Day:D,Count:L,Weight:N'");
  importCmd->add_option("--key", imp.key, "Number of leading key fields (default 0: unkeyed)");
  importCmd->add_flag("--append", imp.append, "Add the rows to an existing table");
  importCmd->add_flag("--replace", imp.replace, "Replace an existing table");
  importCmd->add_option("--index", imp.indexes,
                        "Field to give an incremental secondary index (repeatable)");
  importCmd->add_option("--encoding", imp.encoding, "Code page for the alpha text")
      ->capture_default_str();
  importCmd->add_option("--netdir", imp.netDir, kNetDirHelp);

  SessionsOptions ses;
  CLI::App *sessionsCmd =
      app.add_subcommand("sessions", "User slots of a control directory's KALINOR.NET");
  sessionsCmd->add_option("NETDIR", ses.netDir, "Control directory")->required();
  sessionsCmd->add_flag("--reclaim", ses.reclaim,
                        "Free the slots of dead sessions, as a login would");
  sessionsCmd->add_flag("--json", ses.json, "Print as JSON");

  RecoverOptions rec;
  CLI::App *recoverCmd = app.add_subcommand(
      "recover", "Play back the journal a dead writer left beside a table, as its next open would");
  recoverCmd->add_option("TABLE", rec.table, "Table name")->required();
  recoverCmd->add_option("--netdir", rec.netDir, kNetDirHelp);

  for (CLI::App *sub : {infoCmd, checkCmd, exportCmd, importCmd, sessionsCmd, recoverCmd})
    sub->footer(kExitCodes);
  // CallForHelp and CallForAllHelp derive from ParseError, so their handlers must come first;
  // otherwise --help would end with kExitUsage. For them app.exit prints the help and gives 0. For
  // a real error it prints the message, and its own number is dropped in favour of kExitUsage.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    app.exit(e);
    return kExitUsage;
  }
  // A subcommand converts to true when it was given on the command line. require_subcommand(1)
  // makes the parse fail unless exactly one was, so just one of these branches is taken.
  if (*infoCmd) return Info(info);
  if (*checkCmd) return Check(check);
  if (*exportCmd) {
    // Without --order, exp.order keeps its default. Only "index" takes a second word: "--order
    // index Qty" gives order "index" and indexField "Qty", while "--order key Qty" ends with
    // kExitUsage. An unknown single word passes here and is refused by Export with kExitBadInput.
    if (!order.empty()) {
      exp.order = order[0];
      if (exp.order == "index") {
        if (order.size() != 2) {
          fprintf(stderr, "kltool: --order index needs a FIELD\n");
          return kExitUsage;
        }
        exp.indexField = order[1];
      } else if (order.size() != 1) {
        fprintf(stderr, "kltool: --order %s takes no FIELD\n", exp.order.c_str());
        return kExitUsage;
      }
    }
    return Export(exp);
  }
  if (*importCmd) return Import(imp);
  if (*sessionsCmd) return Sessions(ses);
  if (*recoverCmd) return Recover(rec);
  return kExitUsage;
}

}  // namespace kl::kltool
