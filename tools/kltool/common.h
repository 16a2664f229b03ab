// common.h - pieces the kltool subcommands share: code pages, dates as day
// numbers, field types, the engine's start and stop, errors and progress.
#ifndef TOOLS_KLTOOL_COMMON_H
#define TOOLS_KLTOOL_COMMON_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/api/engine_api.h"
#include "engine/storage/journal.h"

namespace kl::kltool {

// Prints "kltool: <what>" on standard error (with the engine's message when
// code is not 0).
void Error(const std::string &what, int16_t code = 0);

// A single-byte DOS code page, learnt from iconv once: every byte's UTF-8
// text, and back.
class CodePage {
 public:
  // False (with *why) when iconv does not know the name or the code page is
  // not one byte per character.
  bool Open(const std::string &name, std::string *why);
  const std::string &name() const { return name_; }
  // Appends the UTF-8 text of the code-page text s.
  void AppendUtf8(std::string_view s, std::string *out) const;
  std::string ToUtf8(std::string_view s) const {
    std::string out;
    AppendUtf8(s, &out);
    return out;
  }
  // The code-page text of UTF-8 text s into *out; false when s is not UTF-8
  // or holds a character the code page lacks (*why says which).
  bool FromUtf8(std::string_view s, std::string *out, std::string *why) const;

 private:
  std::string name_;
  std::string utf8_[256];
  std::unordered_map<uint32_t, uint8_t> back_;
  bool ascii_identity_ = true;
};

// Day numbers: 1 January of year 1 is day 1 (proleptic Gregorian calendar).
// Every date from 0001-01-01 to 32767-12-31 converts both ways; years below
// 100 are the years they say.
int32_t DayNumber(int year, int month, int day);
void CivilDate(int32_t dayNumber, int *year, int *month, int *day);
// "YYYY-MM-DD" (years past 9999 with five digits).
std::string IsoDate(int32_t dayNumber);
// Parses "YYYY-MM-DD" (4 or 5 digit year 1..32767); false for anything else.
bool ParseIsoDate(std::string_view s, int32_t *dayNumber);

// Field types as the tool spells them: the type strings of the engine plus
// 'L' for the long type (stored type string "N").
enum class Type : char {
  kAlpha = 'A',
  kNumber = 'N',
  kCurrency = '$',
  kShort = 'S',
  kDate = 'D',
  kLong = 'L'
};

struct Field {
  std::string name;
  Type type = Type::kAlpha;
  int width = 0;  // alpha: 1..255
  uint16_t Packed() const;
  std::string Spelling() const;  // "A20", "N", "$", "S", "D", "L"
};

// The fields of an open table, through the exported calls (a probe put into
// a spare record buffer tells a long field from a number field).
bool ReadFields(TABLEHANDLE t, std::vector<Field> *fields, int16_t *keyFields);

// The engine for the life of the object, KLEXIT at its end: single-user
// (KLINIT), or with netDir a network session in that control directory that
// shares the tables' directories by force (net type 37), so that tables
// other programs have open can be read and changed alongside them.
class EngineSession {
 public:
  explicit EngineSession(const std::string &netDir = std::string());
  ~EngineSession();
  EngineSession(const EngineSession &) = delete;
  EngineSession &operator=(const EngineSession &) = delete;
  int16_t code() const { return code_; }
  int16_t Exit();

 private:
  int16_t code_ = 0;
  bool running_ = false;
};

// A progress bar on standard error, shown only when it is a terminal.
class Progress {
 public:
  Progress(const char *what, int64_t total);
  ~Progress();
  void Step(int64_t done) {
    if (shown_ && (done - last_ >= step_ || done == total_)) Draw(done);
  }

 private:
  void Draw(int64_t done);
  const char *what_;
  int64_t total_;
  int64_t step_ = 1;
  int64_t last_ = 0;
  bool shown_ = false;
};

// The host path of a DOS-style table name with extension ext ("DB", "KL",
// ...), and the DOS full name (drive, directory and the name's last part
// upper-cased) without extension. Needs the engine running. False with the
// engine's code when the name is not a valid table name.
bool TablePaths(const std::string &table, std::string *dosBase, int16_t *code);
std::string HostPath(const std::string &dosBase, const char *ext);

// A journal left beside a table (NAME.JNL), in words: what the next open of
// the table does with it ("plays back ...", "deletes it", ...), from the
// engine's read-only inspection. Empty when there is none.
std::string JournalWords(const JournalReport &j);

}  // namespace kl::kltool

#endif  // TOOLS_KLTOOL_COMMON_H
