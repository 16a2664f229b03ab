// listing_format.h - the record formatter of the listing programs TABSHOW and
// TABSHOW2: it learns a table's fields through the exported API, reads the
// fields of a record buffer and writes them in one of the two layouts.
//
// The listing is the programs' whole work, so values are formatted without
// printf: every piece writes exactly what the printf conversion named beside
// it writes ("%g" as std::to_chars with precision 6 gives it, which is what
// printf gives, "-nan" and "inf" included).
//
// Layouts:
//   kColumns (TABSHOW2): a header line of the field names, then one line per
//     record; every field is padded to its column width and followed by two
//     blanks; a field of an unknown type is "unknown\t".
//   kFieldLines (TABSHOW): per record a "Record #" line with the counter, one
//     "name: value" line per field (name left-justified in 25), an empty line;
//     a field of an unknown type is "unknown\n".
#ifndef TOOLS_LISTING_FORMAT_H
#define TOOLS_LISTING_FORMAT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/engine_api.h"

namespace kl::tools {

constexpr int kNameSize = 26;    // field name or type string with terminator
constexpr int kAlphaSize = 512;  // buffer for one alpha value

// Writes "%g" of v into buf (at least 64 bytes); returns the length.
size_t FormatG(double v, char *buf);

// Output collected in a buffer and handed on a block at a time, to a stdio
// stream or appended to a string. Flush() hands on what is pending; the
// destructor flushes.
class ListingWriter {
 public:
  explicit ListingWriter(FILE *out) : file_(out) {}
  explicit ListingWriter(std::string *out) : text_(out) {}
  ~ListingWriter() { Flush(); }
  ListingWriter(const ListingWriter &) = delete;
  ListingWriter &operator=(const ListingWriter &) = delete;

  void Flush();
  void Put(const char *s, size_t n);
  void PutChar(char c) {
    if (len_ == sizeof pending_) Flush();
    pending_[len_++] = c;
  }
  void PutStr(const char *s);
  void PutText(const char *s, int width, bool left_justify);  // "%*s", "%-*s"
  void PutInt(long v, int width, bool left_justify);          // "%*d", "%-*d"
  void PutDouble(double v, int width, bool left_justify);     // "%*g", "%-*g"

 private:
  void PutPadded(const char *s, size_t n, int width, bool left_justify);
  void Emit(const char *s, size_t n);

  FILE *file_ = nullptr;
  std::string *text_ = nullptr;
  char pending_[1 << 16];
  size_t len_ = 0;
};

enum class Layout { kColumns, kFieldLines };

// One field of the listed table, as KLFLDNAME and KLFLDTYPE give it.
struct ListedField {
  std::array<char, kNameSize> name{};
  std::array<char, kNameSize> type{};  // "A<n>", "N", "$", "D", "S", ...
  int16_t width = 0;                   // column width; 0 for a type without one
};

// Column width of a field in the columns layout, from the first character of
// its type string and the length L of its name: "$", "D", "N": L, at least 10;
// "A": L or the length after the "A", whichever is larger; "S": L, at least 5;
// anything else 0.
int16_t ColumnWidth(const char *name, const char *type);

// The value one field of a record reads as; which member is used follows the
// first character of the field's type string. A read starts from 0 (or the
// empty string), so a failed read shows that.
struct FieldValue {
  FieldValue() { text[0] = '\0'; }  // only the terminator: the rest is never read
  double number = 0;                    // "$", "N": KLGETDOUB
  int16_t short_value = 0;              // "S": KLGETSHORT
  int16_t month = 0, day = 0, year = 0;  // "D": KLGETDATE, then KLDATEDECODE
  char text[kAlphaSize];                 // "A": KLGETALPHA
};

class RecordFormatter {
 public:
  // Result codes of the engine calls are handed to check when it is set;
  // without it they are not looked at.
  using ResultCheck = void (*)(int16_t code);

  RecordFormatter(Layout layout, ListingWriter *out, ResultCheck check = nullptr)
      : layout_(layout), out_(out), check_(check) {}

  // KLRECNFLDS, then KLFLDNAME and KLFLDTYPE of every field in order (buffer
  // size 26). A failed field count lists no fields.
  void ReadFields(TABLEHANDLE table);
  void SetFields(std::vector<ListedField> fields) { fields_ = std::move(fields); }
  const std::vector<ListedField> &fields() const { return fields_; }

  // Columns layout: "%-*s  " with each field's width and name, then "\n".
  void PutHeader();
  // Reads every field of buffer rec and writes the record; counter is the
  // number shown on the "Record #" line of the field-lines layout.
  void PutRecord(RECORDHANDLE rec, RECORDNUMBER counter);

  // The pieces PutRecord is made of, for callers that have the values.
  void BeginRecord(RECORDNUMBER counter);
  void PutField(const ListedField &field, const FieldValue &value);
  void EndRecord() { out_->PutChar('\n'); }

 private:
  int16_t Check(int16_t code) {
    if (check_ != nullptr) check_(code);
    return code;
  }
  // Reads field number f (of type string type) of buffer rec into value.
  void ReadField(RECORDHANDLE rec, FIELDHANDLE f, char type, FieldValue *value);
  void PutName(const char *name);  // "%-25s: "

  Layout layout_;
  ListingWriter *out_;
  ResultCheck check_;
  std::vector<ListedField> fields_;
};

// What both listing programs do before the listing.
//
// Clears the screen when standard output is a terminal.
void ClearScreen();
// Starts the engine with net type 1 as user "demoprog"; prints the engine's
// message when it cannot be started.
int16_t StartEngine();
// The table name: the first argument, or else one typed at the prompt after
// the intro text is shown. A typed name longer than 40 characters is refused
// with "Cannot open table <name>" and nullptr.
char *TableName(int argc, char **argv, const char *intro);

}  // namespace kl::tools

#endif  // TOOLS_LISTING_FORMAT_H
