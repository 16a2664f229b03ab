// info.cc - kltool info: what a table's files say about it. The headers are
// read through the engine's table-file layer (the exported calls spell long
// and number fields alike and say nothing of blocks and versions); lock
// files are read as bytes, without taking them, so nothing is changed.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "engine/api/session.h"
#include "engine/core/byte_order.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/core/platform.h"
#include "engine/index/secondary_index.h"
#include "engine/storage/journal.h"
#include "engine/storage/table_file.h"
#include "tools/kltool/common.h"
#include "tools/kltool/kltool.h"

namespace kl::kltool {

namespace {

using Json = nlohmann::ordered_json;

// Owns both halves of an open header: the RD's memory and the file handle stored in it. The handle
// is copied out first because rd must not be read once FreeRd has released it; a handle of 0 or
// below is not closed.
struct RdCloser {
  void operator()(RD *rd) const {
    if (rd == nullptr) return;
    const int16_t h = rd->fileHandle;
    FreeRd(rd);
    if (h > 0) OSCLOSE(h);
  }
};
using RdPtr = std::unique_ptr<RD, RdCloser>;

// A file another program holds (it has the table open, sharing it through
// lock files) cannot be opened here, where the engine runs single-user. Its
// header is then read as bytes, without any lock, into a temporary file of
// the same length (sparse past the header) that the table-file layer reads
// instead. Empty when the file cannot be read.
std::string HeaderSnapshot(const std::string &dosName) {
  // On success the caller gets the name of a temporary file and must unlink it; each failure path
  // returns an empty string and leaves no file behind.
  std::string host;
  if (ResolveDosPath(dosName.c_str(), false, &host) != 0) return std::string();
  const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  struct stat st;
  uint8_t fixed[kFixedHeaderSize];
  std::vector<uint8_t> header;
  // Two reads are needed because the header's length is itself stored in the fixed part. A file
  // shorter than the fixed part leaves the vector empty, which is the failure signal tested after
  // the close.
  if (fstat(fd, &st) == 0 &&
      pread(fd, fixed, sizeof fixed, 0) == static_cast<ssize_t>(sizeof fixed)) {
    // The 16-bit length at offset 2 is raised to at least kFixedHeaderSize, so a stored 0 still
    // yields a complete fixed part; the most it can ask for is 65535 bytes.
    header.resize(std::max<size_t>(Get16(fixed + 2), kFixedHeaderSize));
    if (pread(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
      header.clear();
  }
  close(fd);
  if (header.empty()) return std::string();
  // mkstemp replaces the X's in this array, so it must be writable, and afterwards it holds the
  // name of the file created.
  char tmpl[] = "/tmp/kltoolXXXXXX";
  const int out = mkstemp(tmpl);
  if (out < 0) return std::string();
  // Extending the copy to the original length makes the bytes past the header read as zeros, so
  // the layer above sees the same file size without the data being copied.
  const bool ok = write(out, header.data(), header.size()) == static_cast<ssize_t>(header.size()) &&
                  ftruncate(out, st.st_size) == 0;
  close(out);
  if (!ok) {
    unlink(tmpl);
    return std::string();
  }
  return tmpl;
}

// Reads the header of the DOS file name; null when the file is missing or
// cannot be read (*code says why: 5 missing, 6 damaged header, ...). Inside
// an engine call.
RdPtr ReadHeader(const std::string &name, int16_t *code) {
  *code = 0;
  int16_t h = 0;
  int16_t st = OSOPENTABLE(&h, kShareDenyNone, name.c_str());
  std::string snapshot;
  // Only a locked file takes this detour. If no snapshot can be made, st keeps the lock error and
  // that is what the caller is told.
  if (st == KLERR_FILE_LOCKED) {
    snapshot = HeaderSnapshot(name);
    if (!snapshot.empty()) {
      // The snapshot's name is a host path while this call takes DOS names, hence the drive
      // prefix: /tmp/kltoolAb12Cd is opened as c:/tmp/kltoolAb12Cd. The unlink follows whether or
      // not the open worked, so the temporary name never outlives this block.
      st = OSOPENTABLE(&h, kShareDenyNone, ("c:" + snapshot).c_str());
      unlink(snapshot.c_str());  // gone with the handle
    }
  }
  if (st != 0) {
    *code = st == -1 ? int16_t{KLERR_FILE_NOT_FOUND} : st;
    return nullptr;
  }
  int16_t err = 0;
  // A failing read raises through the call; the handle goes with the
  // engine's stop.
  RD *rd = READRD(h, name.c_str(), &err);
  // No RD means nothing has taken over the handle yet, so it is closed here by hand; after a
  // successful read RdCloser does it.
  if (rd == nullptr) {
    OSCLOSE(h);
    *code = err;
    return nullptr;
  }
  return RdPtr(rd);
}

const char *TypeName(uint8_t fileType) {
  switch (fileType) {
    case kFileKeyed:
      return "keyed table";
    case kFilePrimaryIndex:
      return "primary index";
    case kFileUnkeyed:
      return "unkeyed table";
    case kFileSxTable:
      return "secondary index (on demand)";
    case kFileSxPrimaryIndex:
      return "secondary index's primary index";
    case kFileSxIncremental:
      return "secondary index (incremental)";
  }
  return "unknown";
}

// The low byte of the packed value is the type code and the high byte the width, which is spelled
// for code 1 only: 0x1401 gives code 1 and width 20, so "A20", while 0x0803 gives just "S". An
// unlisted code such as 9 comes out as "?9".
std::string FieldSpelling(uint16_t packed) {
  const int code = packed & 0xFF, width = packed >> 8;
  switch (code) {
    case 1:
      return fmt::format("A{}", width);
    case 2:
      return "D";
    case 3:
      return "S";
    case 4:
      return "L";
    case 5:
      return "$";
    case 6:
      return "N";
  }
  return fmt::format("?{}", code);
}

Json Blocks(const RD *rd) {
  Json b;
  b["size"] = rd->blockKB * 1024;
  b["used"] = rd->usedBlocks;
  // The counts come straight from the header, so the difference is held at 0 when it claims more
  // used than allocated blocks: 10 allocated and 7 used give 3 free, 7 and 10 give 0.
  b["free"] = rd->fileBlocks >= rd->usedBlocks ? rd->fileBlocks - rd->usedBlocks : 0;
  b["allocated"] = rd->fileBlocks;
  return b;
}

// The entries of a lock file, read as they stand; null when there is none.
Json LockFile(const std::string &host) {
  std::ifstream in(host, std::ios::binary);
  if (!in) return nullptr;
  // The whole file is taken into memory at once, so the bounds checks below hold even if another
  // program changes the file meanwhile.
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json j;
  j["file"] = host;
  constexpr size_t kHeader = 94;
  // The length test has to come first, since b[3] and the header fields below would otherwise be
  // read past the end. The early result has no "entries" key, which PrintText allows for.
  if (b.size() < kHeader || b[3] != 2) {
    j["readable"] = false;
    return j;
  }
  const uint16_t count = Get16(&b[4]);
  // One byte longer than what is copied and zero-filled, so the string ends even when all 66 bytes
  // are in use; user and ext below are built the same way.
  char dir[67] = "";
  std::memcpy(dir, &b[12], 66);
  j["readable"] = true;
  j["being_deleted"] = b[0] != 0;
  j["control_directory"] = dir;
  Json entries = Json::array();
  size_t at = kHeader;
  // The count is the file's own claim, so the loop also requires that the 22 fixed bytes of an
  // entry are present before reading them.
  for (uint16_t i = 0; i < count && at + 22 <= b.size(); ++i) {
    const uint16_t size = Get16(&b[at]);
    // Entries vary in length and each gives its own size: one of 30 bytes at 94 puts the next at
    // 124. A size below 22 would overlap the fixed part, and 0 would never advance. Entries read
    // before a bad one are still reported.
    if (size < 22 || at + size > b.size()) {
      j["readable"] = false;
      break;
    }
    Json e;
    char user[17] = "";
    std::memcpy(user, &b[at + 6], 16);
    e["session"] = Get16(&b[at + 4]);
    e["user"] = user;
    switch (b[at + 2]) {
      case 0: {
        char ext[6] = "";
        // The size check above keeps size - 22 from going negative. An entry of 25 bytes gives 3
        // characters, one of exactly 22 gives an empty string.
        std::memcpy(ext, &b[at + 22], std::min<size_t>(5, size - 22));
        e["kind"] = "registration";
        e["file"] = ext;
        break;
      }
      case 1:
        e["kind"] = "record lock";
        // The record number takes four bytes after the fixed part, so a shorter entry goes without
        // the key and is printed without a record.
        if (size >= 26) e["record"] = Get32(&b[at + 22]);
        break;
      case 2:
        e["kind"] = "image area";
        break;
      default:
        e["kind"] = "unknown";
    }
    entries.push_back(e);
    at += size;
  }
  j["entries"] = entries;
  return j;
}

// Prints from the same Json that the JSON output dumps, so a key renamed or dropped in Info must
// be changed here too. The object is const and a lookup cannot create a missing key, which is why
// optional keys are tested with contains first.
void PrintText(const Json &j) {
  fmt::print("table     {}\n", j["table"].get<std::string>());
  fmt::print("type      {}\n", j["type"].get<std::string>());
  fmt::print("records   {}\n", j["records"].get<int64_t>());
  fmt::print("record    {} bytes\n", j["record_size"].get<int>());
  const Json &b = j["blocks"];
  fmt::print("blocks    {} bytes each, {} used, {} free\n", b["size"].get<int>(),
             b["used"].get<int>(), b["free"].get<int>());
  fmt::print("version   change {}, sequence number {}\n", j["change_version"].get<int>(),
             j["sequence_number"].get<int64_t>());
  fmt::print("fields    {} ({} in the key)\n", j["fields"].size(), j["key_fields"].get<int>());
  for (const Json &f : j["fields"]) {
    std::string line =
        fmt::format("  {:>3} {:<25} {:<4}{}", f["number"].get<int>(), f["name"].get<std::string>(),
                    f["type"].get<std::string>(), f["key"].get<bool>() ? " key" : "");
    // The type column is padded to four characters, which leaves blanks at the end of a line for a
    // field outside the key.
    line.erase(line.find_last_not_of(' ') + 1);
    fmt::print("{}\n", line);
  }
  if (j.contains("primary_index")) {
    const Json &p = j["primary_index"];
    if (p.contains("error"))
      fmt::print("primary index: {}\n", p["error"].get<std::string>());
    else
      fmt::print("primary index: {} entries, {} levels, {} blocks used\n",
                 p["entries"].get<int64_t>(), p["levels"].get<int>(),
                 p["blocks"]["used"].get<int>());
  }
  // "why" exists only for an index that is not valid; the conditional evaluates just one branch,
  // so it is never looked up for a valid one.
  for (const Json &s : j["secondary_indexes"])
    fmt::print("secondary index on field {} ({}): {}{}\n", s["field"].get<int>(),
               s["name"].get<std::string>(), s["kind"].get<std::string>(),
               s["valid"].get<bool>() ? ", valid" : ", not valid: " + s["why"].get<std::string>());
  for (const Json &l : j["lock_files"]) {
    fmt::print("lock file {}{}\n", l["file"].get<std::string>(),
               l["readable"].get<bool>() ? "" : " (unreadable)");
    if (!l.contains("entries")) continue;
    for (const Json &e : l["entries"]) {
      std::string what = e["kind"].get<std::string>();
      if (e.contains("file")) what += " of " + e["file"].get<std::string>();
      if (e.contains("record")) what += fmt::format(" of record {}", e["record"].get<int64_t>());
      fmt::print("  session {} ({}): {}\n", e["session"].get<int>(), e["user"].get<std::string>(),
                 what);
    }
  }
  // Null stands for no journal. Otherwise the object holds either "error" or "words", never both.
  if (!j["journal"].is_null()) {
    const Json &jn = j["journal"];
    fmt::print("journal   {}: {}\n", jn["file"].get<std::string>(),
               jn.contains("error") ? "cannot be read: " + jn["error"].get<std::string>()
                                    : jn["words"].get<std::string>());
  }
  for (const Json &w : j["warnings"]) fmt::print("warning: {}\n", w.get<std::string>());
}

}  // namespace

int Info(const InfoOptions &o) {
  EngineSession engine;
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
  // An ordered object: keys are dumped in the order they are assigned below, so moving an
  // assignment changes the JSON output.
  Json j;
  int16_t openCode = 0;
  // Failure can arrive in two ways: openCode is set when the table's header cannot be read and the
  // lambda returns early, while an error raised inside an engine call comes back as code. Both are
  // checked before anything is printed.
  code = KlCall([&] {
    RdPtr table = ReadHeader(base + ".DB", &openCode);
    if (!table) return;
    j["table"] = HostPath(base, "DB");
    j["type"] = TypeName(table->fileType);
    j["records"] = table->numRecs;
    j["record_size"] = table->recSize;
    j["blocks"] = Blocks(table.get());
    j["change_version"] = table->changeVersion;
    j["sequence_number"] = table->seqNo;
    j["key_fields"] = table->keyFields;
    j["write_protected"] = table->writeProtected != 0;
    Json fields = Json::array();
    // Field numbers start at 1 and the key fields lead, so with keyFields 2 exactly fields 1 and 2
    // are marked.
    for (int i = 1; i <= table->numFields; ++i)
      fields.push_back({{"number", i},
                        {"name", FIELDNAME(table.get(), i)},
                        {"type", FieldSpelling(FIELDTYPE(table.get(), i))},
                        {"key", i <= table->keyFields}});
    j["fields"] = fields;
    Json warnings = Json::array();
    // A table without a key gets no "primary_index" at all. A missing or unreadable index is
    // recorded as an error inside it, and the rest of the table is still described.
    if (table->keyFields > 0) {
      int16_t c = 0;
      RdPtr index = ReadHeader(base + ".KL", &c);
      Json p;
      if (index) {
        p["entries"] = index->numRecs;
        p["levels"] = index->indexLevels;
        p["blocks"] = Blocks(index.get());
      } else if (c == KLERR_FILE_NOT_FOUND) {
        p["error"] = "missing";
        warnings.push_back(
            "the table's header names key fields but its primary index file is missing: the engine "
            "opens it as unkeyed, and its next save makes that permanent");
      } else {
        p["error"] = std::string("unreadable: ") + KLERRMSG(c);
      }
      j["primary_index"] = p;
    }
    Json sx = Json::array();
    // Each field is probed by the file name its index would have; an empty name or a missing file
    // means there is nothing to list, while a file that fails to read is listed as unreadable.
    for (int f = 1; f <= table->numFields; ++f) {
      char name[kMaxPathLen + 1];
      MAKESXNAME(name, table.get(), static_cast<int16_t>(f));
      if (name[0] == '\0') continue;
      int16_t c = 0;
      RdPtr ix = ReadHeader(name, &c);
      if (!ix && c == KLERR_FILE_NOT_FOUND) continue;
      Json s;
      s["field"] = f;
      s["name"] = FIELDNAME(table.get(), f);
      if (!ix) {
        s["kind"] = "unreadable";
        s["valid"] = false;
        s["why"] = KLERRMSG(c);
      } else {
        s["kind"] = ix->fileType == kFileSxIncremental ? "incremental" : "on demand";
        // The index's own primary index (Y in place of X) goes with it.
        std::string yName = name;
        // The third character from the end is the first letter of the extension, so a name ending
        // in X05 becomes one ending in Y05.
        yName[yName.size() - 3] = 'Y';
        int16_t yc = 0;
        RdPtr yIndex = ReadHeader(yName, &yc);
        // Only lent for the validity check: yIndex stays the owner. It is destroyed before ix, so
        // the pointer must be cleared again below or ix would be left holding a freed RD.
        ix->indexRD = yIndex.get();
        const int16_t valid = yIndex ? ISVALIDSX(ix.get(), table.get()) : 0;
        // ISVALIDSX did not run in this case, so the reason is set by hand; otherwise the next
        // lines would read a value left from an earlier index.
        if (!yIndex) sxBadCode = KLERR_SX_CORRUPT;
        ix->indexRD = nullptr;
        s["valid"] = valid != 0;
        if (valid == 0) s["why"] = sxBadCode == KLERR_SX_OUT_OF_DATE ? "out of date" : "damaged";
      }
      sx.push_back(s);
    }
    j["secondary_indexes"] = sx;
    Json locks = Json::array();
    // Two lock files can matter: the table's own, and KALINOR.LCK in the same directory. Cutting
    // after the last separator turns c:\data\orders into c:\data\KALINOR.
    for (const std::string &lck :
         {HostPath(base, "LCK"),
          HostPath(base.substr(0, base.find_last_of("\\/") + 1) + "KALINOR", "LCK")}) {
      Json l = LockFile(lck);
      if (!l.is_null()) locks.push_back(l);
    }
    j["lock_files"] = locks;
    // A journal left beside the table: read and described, never played
    // back (the inspection takes the writer's lock for a moment to see
    // whether its writer lives, and writes nothing).
    JournalReport jr;
    const int16_t jc = JournalInspect((base + ".DB").c_str(), &jr);
    Json jn = nullptr;
    // An inspection that failed is reported even though jr then tells nothing; only a clean result
    // with no journal leaves jn null.
    if (jc != 0 || jr.present) {
      jn = Json::object();
      jn["file"] = HostPath(base, "JNL");
      if (jc != 0) {
        jn["error"] = KLERRMSG(jc);
      } else {
        jn["live_writer"] = jr.live;
        // The order of the tests decides: a live writer outranks a foreign table name, and that
        // outranks a bad header. The warning below is added only when all three are false, the
        // "played back" case.
        jn["next_open"] = jr.live        ? "left alone while its writer runs"
                          : jr.foreign   ? "left alone (it names another table)"
                          : jr.badHeader ? "deleted"
                                         : "played back";
        // A foreign journal still gets its details here, since its header is readable and the
        // table it names is worth showing.
        if (!jr.live && !jr.badHeader) {
          jn["table_named"] = jr.tableInHeader;
          jn["images"] = jr.entries;
          jn["bytes"] = jr.bytes;
          jn["files"] = jr.files;
          jn["restores"] = jr.detail;
        }
        jn["words"] = JournalWords(jr);
      }
      if (jc == 0 && !jr.live && !jr.foreign && !jr.badHeader)
        warnings.push_back(
            "the files are not as the last completed save left them until the journal is played "
            "back (kltool recover, or the next open of the table)");
    }
    j["journal"] = jn;
    j["warnings"] = warnings;
  });
  // openCode goes first because it is the more specific reason. Whatever was gathered in j by then
  // is dropped, so a failure never prints a partial report.
  if (openCode != 0 || code != 0) {
    Error(fmt::format("cannot read table {}", o.table), openCode != 0 ? openCode : code);
    return kExitCannotOpen;
  }
  if (o.json)
    fmt::print("{}\n", j.dump(2));
  else
    PrintText(j);
  return kExitOk;
}

}  // namespace kl::kltool
