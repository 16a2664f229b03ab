// import.cc - kltool import: fills a table from CSV, TSV or JSON lines.
//
// The whole input is read and every row checked (types, ranges, widths, code
// page, repeated keys) before the first write, so bad input changes nothing.
// The rows then go in through the exported write calls and one KLSAVE. A
// new table that fails half-way is deleted again.
#include <csv.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tools/kltool/common.h"
#include "tools/kltool/kltool.h"

namespace kl::kltool {

namespace {

using Json = nlohmann::ordered_json;

// The limit is checked by ValidName against the name after conversion to the code page, so it
// counts code-page bytes, not UTF-8 bytes.
constexpr int kMaxNameLen = 25;
// Field numbers also name files: DeleteTableFiles and TableExtensions write them as two hex
// digits, and 255 (FF) is the last that fits.
constexpr int kMaxFields = 255;
// Failure keeps this many messages plus one closing line, so a size above kMaxErrors tells a loop
// that errors are already being dropped and it may stop.
constexpr int kMaxErrors = 20;

// A cell as read: its text in the arena, and what kind of value it was.
enum class Kind : uint8_t { kText, kNull, kString, kNumber, kBool };
// Cells hold offsets, not pointers, because the arena grows and may move while the input is read.
// A CSV or TSV cell is kText, whose type is still open; JSON cells carry the kind the JSON gave
// them, which Convert and Infer respect.
struct CellRef {
  uint32_t row = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint16_t column = 0;  // the column it belongs to
  Kind kind = Kind::kNull;
};

// The input: column names and rows of cells, each row with its line.
struct Input {
  std::vector<std::string> columns;
  std::string arena;
  // Row i owns the cells from cellStart[i] up to, but not including, cellStart[i + 1]. Each reader
  // pushes the opening 0 itself and EndRow adds one entry per row, so two rows of three cells give
  // 0, 3, 6.
  std::vector<uint64_t> cellStart;  // first cell of row i; one more entry at the end
  std::vector<CellRef> cells;
  std::vector<uint32_t> lines;
  std::string_view Text(const CellRef &c) const {
    return std::string_view(arena).substr(c.offset, c.size);
  }
  size_t Rows() const { return lines.size(); }
};

struct Failure {
  std::vector<std::string> messages;
  void Add(uint32_t line, const std::string &what) {
    if (messages.size() < kMaxErrors)
      messages.push_back(line > 0 ? fmt::format("line {}: {}", line, what) : what);
    else if (messages.size() == kMaxErrors)
      messages.push_back("... (more errors not shown)");
  }
  bool Any() const { return !messages.empty(); }
};

// The row number is the count of rows finished so far, so a row's cells must all be added before
// its EndRow call. The text is copied into the arena, which lets Import drop the raw input after
// reading.
void AddCell(Input *in, std::string_view text, Kind kind, uint32_t column) {
  CellRef c;
  c.row = static_cast<uint32_t>(in->lines.size());
  c.offset = static_cast<uint32_t>(in->arena.size());
  c.size = static_cast<uint32_t>(text.size());
  c.kind = kind;
  c.column = static_cast<uint16_t>(column);
  in->arena.append(text);
  in->cells.push_back(c);
}

// Closes the row whose cells were just added: its line goes into lines and the end of its cells
// into cellStart. The two must grow together, or Rows() and cellStart no longer match.
void EndRow(Input *in, uint32_t line) {
  in->lines.push_back(line);
  in->cellStart.push_back(in->cells.size());
}

// ---- Readers -----------------------------------------------------------------

struct CsvState {
  Input *in = nullptr;
  uint32_t line = 1;
  bool header = true;
  uint32_t column = 0;
  size_t lines = 0;  // lines in the input, for reserving room
  std::vector<std::string> headerCells;
};

// Called by libcsv for each field. With CSV_EMPTY_IS_NULL an empty unquoted field comes as a null
// pointer and a quoted "" as an empty string; the first is stored as kNull, the second as an empty
// kText, and Convert makes both blank.
void CsvField(void *s, size_t n, void *data) {
  auto *st = static_cast<CsvState *>(data);
  std::string_view v(s != nullptr ? static_cast<const char *>(s) : "", s != nullptr ? n : 0);
  if (st->header)
    st->headerCells.emplace_back(v);
  else
    AddCell(st->in, v, s != nullptr ? Kind::kText : Kind::kNull, st->column);
  ++st->column;
}

// Called by libcsv at the end of each row. The first row gives the column names and, with them,
// the cell count to reserve for: 1,000 lines of 8 columns reserve 8,000 cells. The figure is only
// an estimate, as a quoted value may span lines.
void CsvRow(int, void *data) {
  auto *st = static_cast<CsvState *>(data);
  if (st->header) {
    st->in->columns = st->headerCells;
    st->header = false;
    st->in->cells.reserve(st->lines * st->headerCells.size());
    st->in->lines.reserve(st->lines);
    st->in->cellStart.reserve(st->lines + 1);
  } else {
    EndRow(st->in, st->line);
  }
  st->column = 0;
}

// libcsv strips spaces and tabs around unquoted fields by default; answering that no character is
// a space turns this off.
int NoSpace(unsigned char) { return 0; }

bool ReadCsv(const std::string &data, Input *in, Failure *fail) {
  csv_parser p;
  if (csv_init(&p, CSV_STRICT | CSV_STRICT_FINI | CSV_EMPTY_IS_NULL) != 0) {
    fail->Add(0, "cannot start the CSV reader");
    return false;
  }
  csv_set_space_func(&p, NoSpace);  // blanks belong to the values
  CsvState st;
  st.in = in;
  // One is added for a last line that has no line feed.
  st.lines = static_cast<size_t>(std::count(data.begin(), data.end(), '\n')) + 1;
  in->cellStart.push_back(0);
  // Fed a line at a time, so that a row ends on the line being counted.
  for (size_t at = 0; at < data.size();) {
    size_t nl = data.find('\n', at);
    const size_t end = nl == std::string::npos ? data.size() : nl + 1;
    // libcsv returns how many bytes it took, and fewer than were given means an error. The parser
    // keeps its state between calls, so a quoted value may run on over several chunks; such a row
    // is reported with the line it ends on.
    if (csv_parse(&p, data.data() + at, end - at, CsvField, CsvRow, &st) != end - at) {
      fail->Add(st.line, fmt::format("bad CSV: {}", csv_strerror(csv_error(&p))));
      csv_free(&p);
      return false;
    }
    at = end;
    ++st.line;
  }
  // The loop counts one past the last line it fed. Stepping back makes a last row without a line
  // feed, which csv_fini delivers, carry its own line number.
  --st.line;
  // Flushes a last row that has no line feed. With CSV_STRICT_FINI, input that ends inside an open
  // quote is an error here and not a shortened value.
  if (csv_fini(&p, CsvField, CsvRow, &st) != 0) {
    fail->Add(st.line, fmt::format("bad CSV: {}", csv_strerror(csv_error(&p))));
    csv_free(&p);
    return false;
  }
  csv_free(&p);
  if (st.header) fail->Add(1, "no header row of field names");
  return !fail->Any();
}

// TSV: no quoting; \t, \n, \r and \\ stand for tab, line feed, carriage
// return and backslash.
bool Unescape(std::string_view s, std::string *out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out->push_back(s[i]);
      continue;
    }
    // Steps on to the character after the backslash; a backslash at the very end has none, so the
    // cell is refused.
    if (++i == s.size()) return false;
    switch (s[i]) {
      case 't':
        out->push_back('\t');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case '\\':
        out->push_back('\\');
        break;
      default:
        return false;
    }
  }
  return true;
}

// A tab or line feed found in the raw text is a separator, because one inside a value must be
// written as an escape. The line is therefore split first and each piece unescaped after. A bad
// escape ends its row early, but the failure it records stops the import before the short row is
// used.
bool ReadTsv(const std::string &data, Input *in, Failure *fail) {
  in->cellStart.push_back(0);
  uint32_t line = 0;
  std::string value;
  bool header = true;
  for (size_t at = 0; at < data.size();) {
    size_t nl = data.find('\n', at);
    const size_t end = nl == std::string::npos ? data.size() : nl;
    std::string_view l(data.data() + at, end - at);
    // With no final line feed this lands one past the end, which the loop condition takes as
    // finished.
    at = end + 1;
    ++line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // Blank lines between rows are skipped but still counted, so later line numbers stay right. An
    // empty first line is not skipped: it is the header, with one empty name.
    if (l.empty() && !header) continue;
    uint32_t column = 0;
    for (size_t s = 0;;) {
      const size_t tab = l.find('\t', s);
      const std::string_view cell = l.substr(s, tab == std::string_view::npos ? l.npos : tab - s);
      if (!Unescape(cell, &value)) {
        fail->Add(line, "a backslash that is not one of \\t, \\n, \\r, \\\\");
        break;
      }
      if (header)
        in->columns.push_back(value);
      else
        AddCell(in, value, cell.empty() ? Kind::kNull : Kind::kText, column);
      ++column;
      if (tab == std::string_view::npos) break;
      s = tab + 1;
    }
    if (header)
      header = false;
    else
      EndRow(in, line);
  }
  if (header) fail->Add(1, "no header row of field names");
  return !fail->Any();
}

// JSON lines: one object a line; the columns are the member names in the
// order they first appear.
bool ReadJsonl(const std::string &data, Input *in, Failure *fail) {
  in->cellStart.push_back(0);
  uint32_t line = 0;
  for (size_t at = 0; at < data.size();) {
    size_t nl = data.find('\n', at);
    const size_t end = nl == std::string::npos ? data.size() : nl;
    std::string_view l(data.data() + at, end - at);
    at = end + 1;
    ++line;
    // Lines of nothing but blanks are skipped without making a row, though they count for the line
    // numbers.
    if (l.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    // The last argument turns exceptions off, so bad text comes back as a discarded value that the
    // next test catches.
    Json o = Json::parse(l.begin(), l.end(), nullptr, false);
    if (o.is_discarded() || !o.is_object()) {
      fail->Add(line, o.is_discarded() ? "bad JSON" : "not a JSON object");
      // Bad lines are passed over to find further errors; reading stops once the message list is
      // full.
      if (fail->messages.size() > kMaxErrors) return false;
      continue;
    }
    for (auto it = o.begin(); it != o.end(); ++it) {
      // Finds the member among the columns seen so far and adds it at the end if it is new. After
      // {"a":1} and {"b":2,"a":3} the columns are a, b, and the second row's cells have columns 1
      // and 0. Cells of a JSON row are thus neither complete nor in column order, and must be
      // placed by their column.
      uint32_t column = 0;
      while (column < in->columns.size() && in->columns[column] != it.key()) ++column;
      if (column == in->columns.size()) {
        if (column >= kMaxFields) {
          fail->Add(line, fmt::format("more than {} different member names", kMaxFields));
          return false;
        }
        in->columns.push_back(it.key());
      }
      const Json &v = it.value();
      if (v.is_null())
        AddCell(in, "", Kind::kNull, column);
      else if (v.is_string())
        AddCell(in, v.get_ref<const std::string &>(), Kind::kString, column);
      else if (v.is_number())
        AddCell(in, v.dump(), Kind::kNumber, column);
      else if (v.is_boolean())
        AddCell(in, v.dump(), Kind::kBool, column);
      else {
        fail->Add(line,
                  fmt::format("field \"{}\": an array or object is no field value", it.key()));
      }
    }
    EndRow(in, line);
  }
  return !fail->Any();
}

// ---- Values -----------------------------------------------------------------------

// A checked value; an alpha value's code-page text lies in the texts arena at
// offset i (len bytes and a terminator).
struct Value {
  // Holds the value itself for short, long and date fields, and the text offset for alpha fields.
  int64_t i = 0;
  double d = 0;
  uint32_t len = 0;
  // Starts as true, so a field that no cell of the row names stays blank without further work.
  bool blank = true;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text must be used up, so "12x" and "1.0" are refused, as is a number too big for 64
// bits. The plus sign is removed by hand because std::from_chars does not accept one.
bool ParseInt(std::string_view s, int64_t *v) {
  s = Trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// 0 a number, 1 not a number, 2 out of range.
int ParseDouble(std::string_view s, double *v) {
  s = Trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 1;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v, std::chars_format::general);
  if (r.ptr != s.data() + s.size()) return 1;
  // std::from_chars gives the same error for too large and too small, so strtod is asked which it
  // was: "1e999" comes back as HUGE_VAL and gives 2, while "1e-999" gives the value 0.
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow to a tiny value is fine; overflow is not.
    return std::fabs(std::strtod(std::string(s).c_str(), nullptr)) == HUGE_VAL ? 2 : (*v = 0, 0);
  }
  if (r.ec != std::errc()) return 1;
  // std::from_chars also reads "inf" and "nan", which are turned down here as not being numbers.
  return std::isfinite(*v) ? 0 : 1;
}

const char *TypeWords(Type t) {
  switch (t) {
    case Type::kAlpha:
      return "alpha";
    case Type::kNumber:
      return "number";
    case Type::kCurrency:
      return "currency";
    case Type::kShort:
      return "short";
    case Type::kDate:
      return "date";
    case Type::kLong:
      return "long";
  }
  return "";
}

// Converts the cell into a value of field f; false with *why.
bool Convert(const Input &in, const CellRef &c, const Field &f, const CodePage &cp, Value *v,
             std::string *texts, std::string *scratch, std::string *why) {
  // Set before the early returns, so an empty cell of whatever kind leaves a blank value. The
  // caller owns texts and scratch: texts gathers the alpha text of all rows, scratch is a buffer
  // reused from cell to cell.
  v->blank = true;
  const std::string_view s = in.Text(c);
  if (c.kind == Kind::kNull || (s.empty() && c.kind != Kind::kString)) return true;
  if (c.kind == Kind::kString && s.empty()) return true;
  // true and false are refused for each field type, alpha too, and are not stored as words.
  if (c.kind == Kind::kBool) {
    *why = fmt::format("{} is no {} value", s, TypeWords(f.type));
    return false;
  }
  v->blank = false;
  switch (f.type) {
    case Type::kAlpha: {
      if (!cp.FromUtf8(s, scratch, why)) return false;
      // The converted text is measured, not the UTF-8: "é" takes two bytes in UTF-8 but may take
      // one in the code page.
      if (scratch->size() > static_cast<size_t>(f.width)) {
        *why = fmt::format("\"{}\" is longer than the field's {} characters", s, f.width);
        return false;
      }
      // An offset is kept because texts may move as it grows. The terminator is needed later, when
      // KLPUTALPHA is given only a pointer.
      v->i = static_cast<int64_t>(texts->size());
      v->len = static_cast<uint32_t>(scratch->size());
      texts->append(*scratch);
      texts->push_back('\0');
      return true;
    }
    case Type::kShort:
    case Type::kLong: {
      if (!ParseInt(s, &v->i)) {
        *why = fmt::format("\"{}\" is not a whole number", s);
        return false;
      }
      // The lowest value of each type is its blank reading, so it is no value.
      const int64_t limit = f.type == Type::kShort ? 32767 : 2147483647;
      // A short field thus takes -32767 to 32767, and "-32768" is refused.
      if (v->i < -limit || v->i > limit) {
        *why = fmt::format("{} is out of range for a {} field (-{} to {})", s, TypeWords(f.type),
                           limit, limit);
        return false;
      }
      return true;
    }
    case Type::kNumber:
    case Type::kCurrency: {
      const int r = ParseDouble(s, &v->d);
      if (r != 0) {
        *why = r == 2 ? fmt::format("{} is out of range for a {} field", s, TypeWords(f.type))
                      : fmt::format("\"{}\" is not a number", s);
        return false;
      }
      return true;
    }
    case Type::kDate: {
      int32_t day = 0;
      if (!ParseIsoDate(Trim(s), &day)) {
        *why = fmt::format("\"{}\" is not a date YYYY-MM-DD of the years 1 to 32767", s);
        return false;
      }
      v->i = day;
      return true;
    }
  }
  return false;
}

// The highest byte goes first, so that comparing two strings byte by byte gives the same order as
// comparing the numbers.
void AppendBigEndian(uint64_t u, std::string *key) {
  for (int shift = 56; shift >= 0; shift -= 8) key->push_back(static_cast<char>(u >> shift));
}

// Bytes that are equal when two key values are equal to the engine, and that
// order as the values do (so keys that come in rising order are distinct
// without a look-up). text is an alpha value's code-page text.
void AppendKey(const Value &v, const Field &f, std::string_view text, std::string *key) {
  // The first byte sets blanks apart from values and sorts them ahead: a blank long differs from
  // 0, although both have i == 0.
  key->push_back(v.blank ? '\0' : '\1');
  if (v.blank) return;
  if (f.type == Type::kAlpha) {
    // Trailing blanks are not stored; the text holds no zero byte.
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    key->append(text);
    // The zero byte ends the text, so in a key of two alpha fields "a","bc" and "ab","c" stay
    // different, and a text sorts before a longer one that begins with it.
    key->push_back('\0');
  } else if (f.type == Type::kNumber || f.type == Type::kCurrency) {
    uint64_t u;
    std::memcpy(&u, &v.d, sizeof u);
    // Raw IEEE bits of negative numbers order backwards, so all bits are inverted for them, while
    // for the others only the sign bit is flipped. The first digits become 3FFF for -2.0, 400F for
    // -1.0 and BFF0 for 1.0, which rise as the numbers do.
    AppendBigEndian(u >> 63 != 0 ? ~u : u ^ (uint64_t{1} << 63), key);
  } else {
    // Flipping the sign bit moves negative numbers below the others when read as unsigned: -1
    // becomes 7FFFFFFFFFFFFFFF and 0 becomes 8000000000000000.
    AppendBigEndian(static_cast<uint64_t>(v.i) ^ (uint64_t{1} << 63), key);
  }
}

// ---- Schema and inference -----------------------------------------------------

bool ParseType(std::string_view t, Field *f) {
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  if (t.empty()) return false;
  const char c = static_cast<char>(toupper(static_cast<unsigned char>(t[0])));
  if (c == 'A') {
    std::string_view w = Trim(t.substr(1));
    int width = 0;
    auto r = std::from_chars(w.data(), w.data() + w.size(), width);
    // The whole rest must be a number from 1 to 255, so "A", "A0", "A256" and "A10x" are all
    // refused, while "a 10" passes.
    if (w.empty() || r.ec != std::errc() || r.ptr != w.data() + w.size() || width < 1 ||
        width > 255)
      return false;
    f->type = Type::kAlpha;
    f->width = width;
    return true;
  }
  if (t.size() != 1 || std::strchr("N$SDL", c) == nullptr) return false;
  // The letter is cast straight to Type, so this holds only while the enumerators have these
  // letters as their values.
  f->type = static_cast<Type>(c);
  return true;
}

// Expects the name already in the code page, since its length and bytes are judged as the table
// will hold them.
bool ValidName(const std::string &name, std::string *why) {
  if (name.empty()) {
    *why = "a field name is empty";
    return false;
  }
  if (name.size() > static_cast<size_t>(kMaxNameLen)) {
    *why = fmt::format("field name \"{}\" is longer than {} characters", name, kMaxNameLen);
    return false;
  }
  for (char ch : name)
    if (static_cast<unsigned char>(ch) < 32 || ch == 127) {
      *why = fmt::format("field name \"{}\" holds a control character", name);
      return false;
    }
  return true;
}

bool ParseSchema(const std::string &schema, const CodePage &cp, std::vector<Field> *fields,
                 Failure *fail) {
  size_t n = 0;
  // The test is <= so that a trailing comma still yields a last, empty part: "A:N," is reported as
  // having a second field without a type.
  for (size_t at = 0; at <= schema.size();) {
    size_t comma = schema.find(',', at);
    if (comma == std::string::npos) comma = schema.size();
    const std::string part = schema.substr(at, comma - at);
    at = comma + 1;
    ++n;
    // The last colon splits name from type, so a name may hold colons itself: "a:b:N" is field
    // "a:b" of type N. A comma can't be part of a name.
    const size_t colon = part.rfind(':');
    if (colon == std::string::npos) {
      fail->Add(0, fmt::format("schema field {} \"{}\": no \":TYPE\"", n, part));
      continue;
    }
    Field f;
    std::string why;
    // Trim returns a view into the temporary from substr, which lives only to the end of this
    // statement; the copy into a std::string must stay in the same statement.
    f.name = std::string(Trim(part.substr(0, colon)));
    if (!ParseType(std::string_view(part).substr(colon + 1), &f)) {
      fail->Add(
          0, fmt::format("schema field {} \"{}\": bad type \"{}\" (A1..A255, N, $, S, D or L)", n,
                         f.name, part.substr(colon + 1)));
      continue;
    }
    std::string cpName;
    if (!cp.FromUtf8(f.name, &cpName, &why) || !ValidName(cpName, &why)) {
      fail->Add(0, fmt::format("schema field {}: {}", n, why));
      continue;
    }
    f.name = cpName;
    fields->push_back(f);
  }
  return !fail->Any();
}

// The narrowest type every value of column k fits.
Field Infer(const Input &in, uint32_t k, const CodePage &cp, Failure *fail) {
  // Each flag starts true and is cleared by the first value that does not fit. The width is
  // tracked all along, because the column falls back to alpha if no other type is left.
  bool allInt = true, allNum = true, allDate = true, any = false;
  size_t width = 1;
  std::string text, why;
  for (size_t i = 0; i < in.cells.size(); ++i) {
    if (in.cells[i].column != k) continue;
    const CellRef &c = in.cells[i];
    const std::string_view s = in.Text(c);
    // Blanks say nothing about the type. A column of nothing but blanks leaves any false and ends
    // as alpha of width 1.
    if (c.kind == Kind::kNull || s.empty()) continue;
    any = true;
    const uint32_t line = in.lines[c.row];
    if (c.kind == Kind::kBool) {
      fail->Add(line, fmt::format("field \"{}\": {} is no field value", in.columns[k], s));
      continue;
    }
    if (!cp.FromUtf8(s, &text, &why)) {
      fail->Add(line, fmt::format("field \"{}\": {}", in.columns[k], why));
      continue;
    }
    width = std::max(width, text.size());
    int64_t iv;
    double dv;
    int32_t day;
    const bool str = c.kind == Kind::kString;
    // The bounds match those of Convert for a long field, so a column inferred as long also
    // converts. A JSON string never counts as a number, which keeps "00123" as text; the same
    // digits in CSV do count.
    if (allInt && (str || !ParseInt(s, &iv) || iv < -2147483647 || iv > 2147483647)) allInt = false;
    if (allNum && (str || ParseDouble(s, &dv) != 0)) allNum = false;
    if (allDate && !ParseIsoDate(s, &day)) allDate = false;
  }
  Field f;
  f.name = in.columns[k];
  // The order matters, since whole numbers pass the number test too. A column of 1 and 3000000000
  // is beyond long and becomes number; one of 1 and 2.5 does as well.
  if (any && allInt) {
    f.type = Type::kLong;
  } else if (any && allNum) {
    f.type = Type::kNumber;
  } else if (any && allDate) {
    f.type = Type::kDate;
  } else {
    f.type = Type::kAlpha;
    if (width > 255) {
      fail->Add(
          0,
          fmt::format("field \"{}\": values of up to {} characters do not fit an alpha field (255)",
                      in.columns[k], width));
      // Cut back only so that a usable field is returned; the failure just added stops the import.
      width = 255;
    }
    f.width = static_cast<int>(width);
  }
  return f;
}

bool ReadFile(const std::string &path, std::string *data, std::string *why) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *why = std::strerror(errno);
    return false;
  }
  data->clear();
  char buf[1 << 16];
  // The size only serves to reserve room. Input that cannot seek, such as a pipe, skips this and
  // is read by the loop all the same.
  if (fseek(f, 0, SEEK_END) == 0) {
    const long size = ftell(f);
    if (size > 0) data->reserve(static_cast<size_t>(size));
    rewind(f);
  }
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) data->append(buf, n);
  const bool ok = ferror(f) == 0;
  // Taken before fclose, which may change errno.
  if (!ok) *why = std::strerror(errno);
  fclose(f);
  // A byte-order mark (spreadsheets write one) is no part of the header.
  if (data->compare(0, 3, "\xEF\xBB\xBF") == 0) data->erase(0, 3);
  return ok;
}

// Returns the exit code so that callers can print and leave in one statement.
int PrintFailure(const Failure &f, const std::string &from) {
  for (const std::string &m : f.messages) fmt::print(stderr, "kltool: {}: {}\n", from, m);
  return kExitBadInput;
}

// Deletes every file of a table that a failed import made.
void DeleteTableFiles(const std::string &dosBase) {
  for (const char *ext : {"DB", "KL"}) {
    const std::string p = HostPath(dosBase, ext);
    if (!p.empty()) unlink(p.c_str());
  }
  static const char kHex[] = "0123456789ABCDEF";
  for (int f = 1; f <= kMaxFields; ++f)
    for (char x : {'X', 'Y'}) {
      // The extension is X or Y and the field number in hex: field 26 gives X1A and Y1A. All 255
      // numbers are tried because the table's fields need not be known here.
      const char ext[4] = {x, kHex[f >> 4], kHex[f & 15], '\0'};
      const std::string p = HostPath(dosBase, ext);
      if (!p.empty() && access(p.c_str(), F_OK) == 0) unlink(p.c_str());
    }
}

// Field names are compared without regard to case wherever this file matches them: schema against
// table, header against fields, and index names.
bool SameName(const std::string &a, const std::string &b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// A table name beside table (in the directory it was named with) that no
// table has, for a table the import makes on the side.
std::string SideName(const std::string &table, unsigned seed) {
  // Named as the table was named: a full name may not be a valid table name
  // when a directory above has a dot in its name.
  const size_t cut = table.find_last_of("\\/:");
  const std::string dir = cut == std::string::npos ? std::string() : table.substr(0, cut + 1);
  for (unsigned n = seed;; ++n) {
    // KLT and five hex digits make eight characters, the longest base name DOS allows. The seed is
    // cut to 20 bits, so counting on wraps from KLTFFFFF to KLT00000.
    const std::string name = dir + fmt::format("KLT{:05X}", n & 0xFFFFF);
    int16_t there = 0;
    // A failed look-up also ends the search, which would otherwise go round without end; the
    // create that follows then reports the trouble. The name is only found free, not reserved.
    if (KLTBLEXIST(name.c_str(), &there) != 0 || there == 0) return name;
  }
}

// The files of a table (DOS base names without extension): the table file
// last, so that the table appears whole when it appears.
std::vector<std::string> TableExtensions(const std::string &dosBase) {
  std::vector<std::string> exts;
  static const char kHex[] = "0123456789ABCDEF";
  for (int f = 1; f <= kMaxFields; ++f)
    for (char x : {'X', 'Y'}) {
      const std::string ext = {x, kHex[f >> 4], kHex[f & 15]};
      const std::string p = HostPath(dosBase, ext.c_str());
      if (!p.empty() && access(p.c_str(), F_OK) == 0) exts.push_back(ext);
    }
  // These two are listed without a look at the disk; MoveTable passes over a file that is not
  // there.
  exts.push_back("KL");
  exts.push_back("DB");
  return exts;
}

// Moves a finished table to its name, never over a file there: false (with
// every file back where it was) when one of its names is taken.
bool MoveTable(const std::string &fromBase, const std::string &toBase, std::string *why) {
  std::vector<std::pair<std::string, std::string>> moved;
  for (const std::string &ext : TableExtensions(fromBase)) {
    const std::string from = HostPath(fromBase, ext.c_str()), to = HostPath(toBase, ext.c_str());
    if (access(from.c_str(), F_OK) != 0) continue;
    if (to.empty() ||
        renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      *why = fmt::format("cannot move {} to {}: {}", from, to, std::strerror(errno));
      // Undone in reverse order, after the message has taken errno. The caller counts on all files
      // being back under fromBase when it deletes them.
      for (auto it = moved.rbegin(); it != moved.rend(); ++it)
        rename(it->second.c_str(), it->first.c_str());
      return false;
    }
    moved.emplace_back(from, to);
  }
  return true;
}

}  // namespace

// Works in phases, each ending with a test of fail: options, reading, fields, column matching,
// conversion, keys, then writing. Later phases lean on earlier ones, for example on every column
// having a field, so the tests must stay between them. Up to the first KLTBLCREATE no table is
// changed.
int Import(const ImportOptions &o) {
  std::string format = o.format;
  if (format.empty()) {
    const size_t dot = o.from.rfind('.');
    format = dot == std::string::npos ? "csv" : o.from.substr(dot + 1);
    for (char &ch : format) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    // An ending that is not known is read as CSV, so the error below can only come from a format
    // that was given outright.
    if (format != "tsv" && format != "jsonl") format = "csv";
  }
  if (format != "csv" && format != "tsv" && format != "jsonl") {
    Error(fmt::format("unknown import format \"{}\" (csv, tsv or jsonl)", format));
    return kExitBadInput;
  }
  if (o.append && o.replace) {
    Error("--append and --replace exclude each other");
    return kExitUsage;
  }
  CodePage cp;
  std::string why;
  if (!cp.Open(o.encoding, &why)) {
    Error(why);
    return kExitBadInput;
  }
  std::string data;
  if (!ReadFile(o.from, &data, &why)) {
    Error(fmt::format("cannot read {}: {}", o.from, why));
    return kExitCannotOpen;
  }
  Failure fail;
  Input in;
  in.arena.reserve(data.size());
  const bool read = format == "csv"   ? ReadCsv(data, &in, &fail)
                    : format == "tsv" ? ReadTsv(data, &in, &fail)
                                      : ReadJsonl(data, &in, &fail);
  // Swapping with an empty string gives the memory back, which clear() need not do. The cells have
  // their own copies in the arena.
  std::string().swap(data);
  if (!read) return PrintFailure(fail, o.from);

  EngineSession engine(o.netDir);
  if (engine.code() != 0) {
    Error("cannot start the engine", engine.code());
    return kExitCannotOpen;
  }
  std::string dosBase;
  int16_t rc = 0;
  if (!TablePaths(o.table, &dosBase, &rc)) {
    Error(fmt::format("\"{}\" is not a table name", o.table), rc);
    return kExitBadInput;
  }
  int16_t exists = 0;
  if ((rc = KLTBLEXIST(o.table.c_str(), &exists)) != 0) {
    Error(fmt::format("cannot look for table {}", o.table), rc);
    return kExitCannotOpen;
  }
  if (exists != 0 && !o.append && !o.replace) {
    Error(fmt::format("table {} exists: give --append to add to it or --replace to replace it",
                      o.table));
    return kExitBadInput;
  }
  if (exists == 0 && o.append) {
    Error(fmt::format("table {} does not exist to append to", o.table));
    return kExitBadInput;
  }

  // The fields: the existing table's, the schema's, or inferred.
  std::vector<Field> fields;
  int keyFields = o.key;
  TABLEHANDLE t = 0;
  std::string name = o.table;
  if (o.append) {
    // KLTBLOPEN takes a char pointer that is not const, which is why it gets the local copy and
    // not o.table.
    if ((rc = KLTBLOPEN(name.data(), &t, 0, 0)) != 0) {
      Error(fmt::format("cannot open table {}", o.table), rc);
      return kExitCannotOpen;
    }
    int16_t k = 0;
    if (!ReadFields(t, &fields, &k)) {
      Error(fmt::format("cannot read the fields of {}", o.table));
      return kExitCannotOpen;
    }
    // When appending, the table decides the key and o.key is not used.
    keyFields = k;
    if (!o.schema.empty()) {
      std::vector<Field> given;
      if (!ParseSchema(o.schema, cp, &given, &fail)) return PrintFailure(fail, "--schema");
      // A schema given with --append is only a check: count, order, names and types must all match
      // the table, and the table's own fields are used.
      bool same = given.size() == fields.size();
      for (size_t i = 0; same && i < given.size(); ++i)
        same =
            SameName(given[i].name, fields[i].name) && given[i].Spelling() == fields[i].Spelling();
      if (!same) {
        Error(fmt::format("the schema is not the fields of table {}", o.table));
        return kExitBadInput;
      }
    }
  } else if (!o.schema.empty()) {
    if (!ParseSchema(o.schema, cp, &fields, &fail)) return PrintFailure(fail, "--schema");
  } else {
    for (uint32_t k = 0; k < in.columns.size(); ++k) fields.push_back(Infer(in, k, cp, &fail));
    if (fail.Any()) return PrintFailure(fail, o.from);
    // Infer leaves the names in UTF-8, while those from a schema or a table are in the code page
    // already; after this loop the three sources are alike.
    for (Field &f : fields) {
      std::string cpName;
      if (!cp.FromUtf8(f.name, &cpName, &why))
        fail.Add(1, fmt::format("field name \"{}\": {}", f.name, why));
      f.name = cpName;
    }
  }
  if (fields.empty() || fields.size() > static_cast<size_t>(kMaxFields)) {
    Error(fmt::format("{} fields: a table has 1 to {}", fields.size(), kMaxFields));
    return kExitBadInput;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!ValidName(fields[i].name, &why)) fail.Add(o.schema.empty() ? 1 : 0, why);
    for (size_t j = 0; j < i; ++j)
      if (SameName(fields[i].name, fields[j].name))
        fail.Add(o.schema.empty() ? 1 : 0,
                 fmt::format("field name \"{}\" appears twice", fields[i].name));
  }
  // The key is made of the first keyFields fields, so it can't be longer than the field list; 0
  // means a table without a key.
  if (keyFields < 0 || keyFields > static_cast<int>(fields.size()))
    fail.Add(0, fmt::format("--key {}: the table has {} fields", keyFields, fields.size()));
  for (const std::string &ix : o.indexes) {
    bool found = false;
    for (const Field &f : fields) found = found || SameName(f.name, ix);
    if (!found) fail.Add(0, fmt::format("--index {}: no such field", ix));
    if (keyFields == 0)
      fail.Add(0, fmt::format("--index {}: only a keyed table has secondary indexes", ix));
  }
  if (fail.Any()) return PrintFailure(fail, o.from);

  // Columns of the input to fields, by name.
  std::vector<int> fieldOf(in.columns.size(), -1);
  for (size_t c = 0; c < in.columns.size(); ++c) {
    std::string cpName;
    cp.FromUtf8(in.columns[c], &cpName, &why);
    for (size_t f = 0; f < fields.size(); ++f)
      if (SameName(cpName, fields[f].name)) fieldOf[c] = static_cast<int>(f);
    if (fieldOf[c] < 0) {
      // JSON lines: the line where the member first appears.
      uint32_t line = 1;
      if (format == "jsonl")
        for (const CellRef &cell : in.cells)
          if (cell.column == c) {
            line = in.lines[cell.row];
            break;
          }
      fail.Add(line, fmt::format("\"{}\" is no field of the table", in.columns[c]));
    }
    // Two columns can differ as text and still meet in one field, such as "Name" and "NAME"; the
    // later one would overwrite the earlier one's value.
    for (size_t d = 0; d < c; ++d)
      if (fieldOf[d] == fieldOf[c] && fieldOf[c] >= 0)
        fail.Add(1, fmt::format("\"{}\" is named twice in the header", in.columns[c]));
  }
  if (fail.Any()) return PrintFailure(fail, o.from);

  // Every row converted and checked before anything is written.
  const size_t nf = fields.size();
  // One flat array: field f of a row is at row * nf + f, so with 4 fields, row 2 field 1 is entry
  // 9.
  std::vector<Value> values(in.Rows() * nf);
  std::string texts, scratch;
  std::unordered_set<std::string> keys;
  std::string key, lastKey;
  // Needed besides lastKey, to tell an append to an empty table from one with records.
  bool tableHasKeys = false;
  if (o.append && keyFields > 0) {
    // The keys the table has already.
    RECORDHANDLE r = 0;
    RECORDNUMBER n = 0;
    KLRECBUFOPEN(t, &r);
    KLTBLNRECS(t, &n);
    for (RECORDNUMBER i = 1; i <= n; ++i) {
      if ((i == 1 ? KLRECFIRST(t) : KLRECNEXT(t)) != 0 || KLRECGET(t, r) != 0) break;
      key.clear();
      for (int k = 0; k < keyFields; ++k) {
        Value v;
        const auto fh = static_cast<FIELDHANDLE>(k + 1);
        int16_t blank = 0;
        KLFLDBLANK(r, fh, &blank);
        v.blank = blank != 0;
        // Starts empty because it is handed to AppendKey for each type; its 512 bytes hold the
        // widest alpha value, 255 and a terminator.
        char buf[512] = "";
        if (!v.blank) {
          int16_t s;
          int32_t l;
          switch (fields[k].type) {
            case Type::kAlpha:
              KLGETALPHA(r, fh, sizeof buf, buf);
              break;
            case Type::kShort:
              KLGETSHORT(r, fh, &s);
              v.i = s;
              break;
            case Type::kLong:
              KLGETLONG(r, fh, &l);
              v.i = l;
              break;
            case Type::kDate:
              KLGETDATE(r, fh, &l);
              v.i = l;
              break;
            default:
              KLGETDOUB(r, fh, &v.d);
          }
        }
        // Must build the key just as keyOf does below, or a record and an equal row would not be
        // seen as the same.
        AppendKey(v, fields[k], buf, &key);
      }
      keys.insert(key);
      // After the loop this is the key of the last record read, which the rising test takes as its
      // starting point.
      lastKey = key;
      tableHasKeys = true;
    }
    KLRECBUFCLOSE(r);
  }
  for (size_t row = 0; row < in.Rows(); ++row) {
    const uint32_t line = in.lines[row];
    const size_t first = in.cellStart[row], last = in.cellStart[row + 1];
    // CSV and TSV rows must have as many values as the header, even if the last are blank.
    // Skipping the others also keeps a surplus cell's column from indexing past fieldOf. JSON rows
    // may leave members out.
    if (format != "jsonl" && last - first != in.columns.size()) {
      fail.Add(line,
               fmt::format("{} values, the header names {}", last - first, in.columns.size()));
      continue;
    }
    Value *rowValues = &values[row * nf];
    for (size_t i = first; i < last; ++i) {
      const int f = fieldOf[in.cells[i].column];
      if (!Convert(in, in.cells[i], fields[f], cp, &rowValues[f], &texts, &scratch, &why))
        fail.Add(line, fmt::format("field \"{}\": {}", cp.ToUtf8(fields[f].name), why));
    }
    if (fail.messages.size() > kMaxErrors) break;
  }
  if (fail.Any()) return PrintFailure(fail, o.from);
  // Repeated keys, among the rows and with the table's records. Rows whose
  // keys rise past the table's last one are distinct without a look-up.
  auto keyOf = [&](size_t row, std::string *out) {
    out->clear();
    const Value *v = &values[row * nf];
    for (int k = 0; k < keyFields; ++k)
      AppendKey(v[k], fields[k], std::string_view(texts.data() + v[k].i, v[k].blank ? 0 : v[k].len),
                out);
  };
  bool rising = keyFields > 0;
  {
    std::string prev = lastKey;
    bool first = !tableHasKeys;
    for (size_t row = 0; rising && row < in.Rows(); ++row) {
      keyOf(row, &key);
      // The test is strictly greater, so a repeated key also ends the run. std::string compares
      // bytes as unsigned, which the key encoding needs. With 10 as the table's last key, rows 11,
      // 12, 15 pass here; 11, 15, 12 go to the set below.
      rising = first || key > prev;
      first = false;
      // Swapping hands the buffers back and forth, so no key is copied.
      prev.swap(key);
    }
  }
  if (keyFields > 0 && !rising) {
    for (size_t row = 0; row < in.Rows(); ++row) {
      keyOf(row, &key);
      // The set already holds the table's keys, so one insert finds both kinds of repeat: with 10
      // in the table and rows 12, 11, 12, the third row is reported.
      if (!keys.insert(key).second)
        fail.Add(in.lines[row], "a record with this key is there already");
      if (fail.messages.size() > kMaxErrors) break;
    }
  }
  if (fail.Any()) return PrintFailure(fail, o.from);
  std::unordered_set<std::string>().swap(keys);

  // Writing. A new table is made under a name of its own beside the target
  // and moved to its name when it is complete, so that a killed import
  // leaves no table (only files named KLTnnnnn). A table to replace is
  // replaced in place.
  bool created = false;
  std::string createdBase = dosBase;
  std::string buildName = o.table;
  const bool onTheSide = !o.append && exists == 0;
  if (onTheSide) {
    // The seed differs from the staging table's below in its low 20 bits, so the two searches
    // start at different names.
    buildName = SideName(o.table, static_cast<unsigned>(getpid()) ^ 0x5A5A5u);
    TablePaths(buildName, &createdBase, &rc);
  }
  if (!o.append) {
    // Blocks big enough for the rows: a keyed table's blocks fill to about
    // half as records go in at their keys.
    size_t recSize = 0;
    // For types other than alpha the high byte of the packed type is taken as the size in bytes.
    for (const Field &f : fields) recSize += f.type == Type::kAlpha ? f.width : (f.Packed() >> 8);
    // A million rows of 100 bytes come to about 201 million bytes with a key and 111 million
    // without, which choose 256 and 128 below.
    const double bytes =
        static_cast<double>(in.Rows()) * recSize * (keyFields > 0 ? 2.0 : 1.1) + (1 << 20);
    const int16_t maxSize = bytes <= 64.0 * (1 << 20) ? 64 : bytes <= 128.0 * (1 << 20) ? 128 : 256;
    KLTBLMAXSIZE(maxSize);
    std::vector<const char *> names;
    std::vector<uint16_t> types;
    for (const Field &f : fields) {
      // These pointers lead into the strings of fields, which must not change before the create
      // call returns.
      names.push_back(f.name.c_str());
      types.push_back(f.Packed());
    }
    rc = KLTBLCREATE(buildName.c_str(), static_cast<int16_t>(nf), names.data(), types.data(),
                     static_cast<int16_t>(keyFields), o.replace ? 1 : 0);
    if (rc != 0) {
      Error(fmt::format("cannot create table {}", o.table), rc);
      return kExitCannotOpen;
    }
    created = true;
    name = buildName;
    if ((rc = KLTBLOPEN(name.data(), &t, 0, 0)) != 0) {
      Error(fmt::format("cannot open table {}", o.table), rc);
      DeleteTableFiles(createdBase);
      return kExitCannotOpen;
    }
  }
  auto failWrite = [&](const std::string &what, int16_t code) {
    Error(what, code);
    // Nothing more may reach the files: the engine is left without a save.
    if (created) DeleteTableFiles(createdBase);
    fflush(stderr);
    // Leaves without running destructors, so the engine session gets no chance to write what it
    // holds; stderr is flushed by hand for the same reason. The return below is never reached and
    // only gives the lambda a type, so that callers can write return failWrite(...).
    _exit(kExitCannotOpen);
    return kExitCannotOpen;
  };
  // Rows for a keyed table go first into an unkeyed staging table beside it,
  // and from there in one KLTBLAPPEND, which adds them in block-sized runs:
  // much faster than finding each row's place in turn.
  TABLEHANDLE fill = t;
  std::string stageBase;
  if (keyFields > 0) {
    stageBase = SideName(o.table, static_cast<unsigned>(getpid()));
    std::vector<const char *> names;
    std::vector<uint16_t> types;
    for (const Field &f : fields) {
      names.push_back(f.name.c_str());
      types.push_back(f.Packed());
    }
    std::string stage = stageBase;
    int16_t stageCode = 0;
    // From here on stageBase is the DOS base name used to delete the files, while stage keeps the
    // name the table calls use.
    TablePaths(stageBase, &stageBase, &stageCode);
    if ((rc = KLTBLCREATE(stage.c_str(), static_cast<int16_t>(nf), names.data(), types.data(), 0,
                          0)) != 0)
      return failWrite("cannot make a staging table", rc);
    if ((rc = KLTBLOPEN(stage.data(), &fill, 0, 0)) != 0) {
      DeleteTableFiles(stageBase);
      return failWrite("cannot open the staging table", rc);
    }
  }
  RECORDHANDLE r = 0;
  if ((rc = KLRECBUFOPEN(fill, &r)) != 0) return failWrite("cannot open a record buffer", rc);
  Progress progress("import", static_cast<int64_t>(in.Rows()));
  for (size_t row = 0; row < in.Rows(); ++row) {
    const Value *v = &values[row * nf];
    for (size_t k = 0; k < nf; ++k) {
      const auto fh = static_cast<FIELDHANDLE>(k + 1);
      // One record buffer serves all rows, so blanks are set too; otherwise a value of the row
      // before could be left in the field.
      if (v[k].blank) {
        rc = KLFLDEMPTY(r, fh);
      } else {
        switch (fields[k].type) {
          case Type::kAlpha:
            // The pointer is good because texts no longer grows once the rows are converted.
            rc = KLPUTALPHA(r, fh, texts.data() + v[k].i);
            break;
          case Type::kShort:
            // Nothing is lost in narrowing, as Convert has held short values to -32767 to 32767
            // and long ones to their own limit.
            rc = KLPUTSHORT(r, fh, static_cast<int16_t>(v[k].i));
            break;
          case Type::kLong:
            rc = KLPUTLONG(r, fh, static_cast<int32_t>(v[k].i));
            break;
          case Type::kDate:
            rc = KLPUTDATE(r, fh, static_cast<int32_t>(v[k].i));
            break;
          default:
            rc = KLPUTDOUB(r, fh, v[k].d);
        }
      }
      if (rc != 0)
        return failWrite(
            fmt::format("line {}: field \"{}\"", in.lines[row], cp.ToUtf8(fields[k].name)), rc);
    }
    if ((rc = KLRECAPPEND(fill, r)) != 0)
      return failWrite(fmt::format("line {}", in.lines[row]), rc);
    progress.Step(static_cast<int64_t>(row + 1));
  }
  if (fill != t) {
    RECORDNUMBER skipped = 0;
    KLRECBUFCLOSE(r);
    rc = KLTBLAPPEND(fill, t, &skipped);
    // The staging table is closed before its files go, and both happen before rc is tested, so
    // they are done whether or not the append worked.
    KLTBLCLOSE(fill);
    DeleteTableFiles(stageBase);
    if (rc != 0) return failWrite(fmt::format("cannot add the rows to table {}", o.table), rc);
    // The first buffer belonged to the staging table; a new one on t lets the close at the end
    // serve both ways of filling.
    if ((rc = KLRECBUFOPEN(t, &r)) != 0) return failWrite("cannot open a record buffer", rc);
  }
  // Saved before the indexes are made, so when an index fails on an append the new rows are
  // already kept.
  if ((rc = KLSAVE()) != 0) return failWrite(fmt::format("cannot save table {}", o.table), rc);
  for (const std::string &ix : o.indexes) {
    FIELDHANDLE f = 0;
    if ((rc = KLFLDHANDLE(t, ix.c_str(), &f)) != 0 || (rc = KLINDEXCREATE(t, f, 1)) != 0) {
      Error(fmt::format("cannot make the index on field {}", ix), rc);
      // A table made in this run is removed when one of its indexes fails; a table appended to
      // stays, with its rows.
      if (created) return failWrite("the new table is removed", 0);
      return kExitBadInput;
    }
  }
  KLRECBUFCLOSE(r);
  // The table is closed and the engine ended before the files are renamed, so the move finds them
  // finished.
  if ((rc = KLTBLCLOSE(t)) != 0 || (rc = engine.Exit()) != 0)
    return failWrite(fmt::format("cannot save table {}", o.table), rc);
  if (onTheSide && !MoveTable(createdBase, dosBase, &why)) {
    Error(why);
    // MoveTable has put the files back under their side name, so this removes them all and leaves
    // whatever holds the target name alone.
    DeleteTableFiles(createdBase);
    return kExitCannotOpen;
  }
  return kExitOk;
}

}  // namespace kl::kltool
