// check.cc - kltool check: the engine's integrity check (KLTBLCHECK), each
// finding in words. The check reads the files as they are and changes none.
#include <fmt/core.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/api/session.h"
#include "engine/index/integrity.h"
#include "tools/kltool/common.h"
#include "tools/kltool/kltool.h"

namespace kl::kltool {

namespace {

const char *Kind(int code) {
  switch (code) {
    case KLERR_TABLE_CORRUPT:
      return "table damaged";
    case KLERR_INDEX_CORRUPT:
      return "primary index damaged";
    case KLERR_INDEX_OUT_OF_DATE:
      return "primary index out of date";
    case KLERR_INDEX_SORT_DIFFERS:
      return "primary index made under another sort order";
    case KLERR_FILE_NOT_FOUND:
      return "primary index file missing";
    case KLERR_SX_CORRUPT:
      return "secondary index damaged";
    case KLERR_SX_OUT_OF_DATE:
      return "secondary index out of date (rebuilt when next used)";
  }
  return "problem";
}

}  // namespace

int Check(const CheckOptions &o) {
  EngineSession engine(o.netDir);
  if (engine.code() != 0) {
    Error("cannot start the engine", engine.code());
    return kExitCannotOpen;
  }
  // The engine keeps its first findings; the largest report holds them all.
  std::vector<char> report(32767);
  int16_t problems = 0;
  std::string name = o.table;
  const int16_t code =
      KLTBLCHECK(name.c_str(), static_cast<int16_t>(report.size()), report.data(), &problems);
  if (code != 0) {
    Error(fmt::format("cannot check table {}", o.table), code);
    return kExitCannotOpen;
  }
  // Findings "<code> <text>" one a line. An out-of-date secondary index is
  // no damage: the engine rebuilds it when it is next used.
  int listed = 0, damage = 0;
  std::string text(report.data());
  // A journal left beside the table comes first, as "6 NAME.JNL: ...".
  std::string base;
  int16_t c = 0;
  const bool named = TablePaths(o.table, &base, &c);
  const std::string journalLine = std::to_string(KLERR_TABLE_CORRUPT) + " " +
                                  base.substr(base.find_last_of("\\/:") + 1) + ".JNL: ";
  const bool journal = named && text.rfind(journalLine, 0) == 0;
  // The exported check keeps its first findings only; for the others the
  // engine's check runs once more here with room for all of them. That check
  // leaves the journal out: its line is kept from the first.
  if (problems > 0 && text.size() > 0) {
    int lines = 0;
    for (char ch : text) lines += ch == '\n' ? 1 : 0;
    if (problems > lines) {
      CheckReport all;
      if (named && KlCall([&] { CheckTable((base + ".DB").c_str(), &all, problems); }) == 0 &&
          static_cast<int>(all.findings.size()) + (journal ? 1 : 0) > lines) {
        text = journal ? text.substr(0, text.find('\n') + 1) : std::string();
        for (const Finding &f : all.findings) text += std::to_string(f.code) + " " + f.text + "\n";
      }
    }
  }
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    const size_t sp = line.find(' ');
    const int c = std::atoi(line.substr(0, sp).c_str());
    const bool journalHere = journal && listed == 0;
    fmt::print("{}: {}\n", journalHere ? "journal left behind" : Kind(c),
               sp == std::string::npos ? "" : line.substr(sp + 1));
    ++listed;
    if (c != KLERR_SX_OUT_OF_DATE) ++damage;
  }
  if (problems > listed) {
    fmt::print("... and {} more problems (the engine lists the first {})\n", problems - listed,
               listed);
    damage += problems - listed;
  }
  if (problems == 0) {
    fmt::print("{}: sound\n", o.table);
  } else {
    fmt::print("{}: {} problem{} found{}\n", o.table, problems, problems == 1 ? "" : "s",
               damage == 0 ? " (no damage)" : "");
  }
  if (journal) {
    // Only a journal of this table's is played back; the check never does.
    JournalReport jr;
    if (KlCall([&] { c = JournalInspect((base + ".DB").c_str(), &jr); }) == 0 && c == 0 &&
        jr.present && !jr.live && !jr.foreign)
      fmt::print(
          "{}: \"kltool recover {}\" does now what the next open of the table does with "
          "the journal\n",
          o.table, o.table);
  }
  return damage == 0 ? kExitOk : kExitUnsound;
}

}  // namespace kl::kltool
