// recover.cc - kltool recover: plays back the journal a dead writer left
// beside a table, as the next open of the table would, and says what it
// restored. The journal is described first (read-only), then the table is
// opened and closed through the exported calls, whose open plays it back
// (under the table's lock file when the directory is shared), and the
// journal is looked for once more to tell whether it went.
#include <fmt/core.h>

#include <string>

#include "engine/api/session.h"
#include "tools/kltool/common.h"
#include "tools/kltool/kltool.h"

namespace kl::kltool {

namespace {

int16_t Inspect(const std::string &base, JournalReport *jr) {
  int16_t code = 0;
  const int16_t call = KlCall([&] { code = JournalInspect((base + ".DB").c_str(), jr); });
  return call != 0 ? call : code;
}

}  // namespace

int Recover(const RecoverOptions &o) {
  EngineSession engine(o.netDir);
  if (engine.code() != 0) {
    Error("cannot start the engine", engine.code());
    return kExitCannotOpen;
  }
  std::string base;
  int16_t code = 0;
  if (!TablePaths(o.table, &base, &code)) {
    Error(fmt::format("\"{}\" is not a table name", o.table), code);
    return kExitCannotOpen;
  }
  const std::string jnl = base.substr(base.find_last_of("\\/:") + 1) + ".JNL";
  JournalReport before;
  if ((code = Inspect(base, &before)) != 0) {
    Error(fmt::format("cannot read the journal {} of table {}", jnl, o.table), code);
    return kExitCannotOpen;
  }
  if (!before.present) {
    fmt::print("{}: no journal left behind, nothing to recover\n", o.table);
    return kExitOk;
  }
  if (before.live) {
    Error(
        fmt::format("{}: {} belongs to a program that still runs (a save under way); not "
                    "played back",
                    o.table, jnl));
    return kExitNotPlayed;
  }
  if (before.foreign) {
    Error(fmt::format("{}: {} is the journal of another table ({}); not played back", o.table, jnl,
                      before.tableInHeader));
    return kExitNotPlayed;
  }
  // The open plays the journal back before it reads the table; a table
  // that then fails to open (damaged, held by another program) has had its
  // journal played all the same, which the second look tells.
  std::string name = o.table;
  TABLEHANDLE t = 0;
  const int16_t openCode = KLTBLOPEN(name.data(), &t, 0, 0);
  RECORDNUMBER records = 0;
  if (openCode == 0) {
    KLTBLNRECS(t, &records);
    KLTBLCLOSE(t);
  }
  JournalReport after;
  if ((code = Inspect(base, &after)) != 0) {
    Error(fmt::format("cannot read the journal {} of table {}", jnl, o.table), code);
    return kExitCannotOpen;
  }
  if (after.present) {
    if (openCode != 0)
      Error(fmt::format("cannot open table {}; {} is not played back", o.table, jnl), openCode);
    else
      Error(fmt::format("{}: {} is still there (it may only be read); not played back", o.table,
                        jnl));
    return kExitCannotOpen;
  }
  if (before.badHeader) {
    fmt::print(
        "{}: deleted {}, the journal of a save that never wrote in place (its header "
        "damaged or cut); nothing to restore\n",
        o.table, jnl);
  } else {
    fmt::print("{}: played back {}: {} block and header image{} ({} bytes){}\n", o.table, jnl,
               before.entries, before.entries == 1 ? "" : "s", before.bytes,
               before.detail.empty() ? "" : "; restored " + before.detail);
  }
  if (openCode != 0) {
    Error(fmt::format("cannot open table {} after the playback", o.table), openCode);
    return kExitCannotOpen;
  }
  fmt::print("{}: as its last completed save left it, {} record{}\n", o.table, records,
             records == 1 ? "" : "s");
  return kExitOk;
}

}  // namespace kl::kltool
