// export.cc - kltool export: a table's records as CSV, TSV, JSON, JSON lines
// or an SQLite database, one record at a time (memory does not grow with the
// table). Values go by type: numbers as numbers, dates as YYYY-MM-DD, blanks
// as empty cells (CSV, TSV) or null, alpha text transcoded to UTF-8.
#include <fmt/core.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/kltool/common.h"
#include "tools/kltool/kltool.h"

namespace kl::kltool {

namespace {

using Json = nlohmann::ordered_json;

// One field's value in a form both writers understand. Only the member that belongs to kind
// counts: the cells are reused from record to record, so the others may still hold values of an
// earlier one.
struct Cell {
  enum Kind { kBlank, kInt, kDouble, kText, kDate } kind = kBlank;
  int64_t i = 0;
  double d = 0;
  int32_t day = 0;
  std::string text;  // UTF-8
};

// A blank number has all eight bytes 0xFF. As a double that is a NaN, which compares unequal even
// to itself, so the bytes are compared instead. A NaN with other bits does not count as blank.
bool IsBlankDouble(double v) {
  uint8_t b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  for (uint8_t x : b)
    if (x != 0xFF) return false;
  return true;
}

// Reads every field of the record in r into cells.
bool ReadRecord(RECORDHANDLE r, const std::vector<Field> &fields, const CodePage &cp,
                std::vector<Cell> *cells, int16_t *code) {
  // Room for the longest alpha field, 255 characters, and its end mark.
  char buf[512];
  for (size_t k = 0; k < fields.size(); ++k) {
    Cell &c = (*cells)[k];
    const auto f = static_cast<FIELDHANDLE>(k + 1);
    int16_t rc = 0;
    switch (fields[k].type) {
      case Type::kAlpha:
        rc = KLGETALPHA(r, f, sizeof buf, buf);
        // The engine's blank marks become kBlank here, so the writers need not know them: an empty
        // string for alpha, the smallest value of the type for short, long and date, and all bits
        // set for number and currency.
        c.kind = buf[0] == '\0' ? Cell::kBlank : Cell::kText;
        if (c.kind == Cell::kText) {
          c.text.clear();
          cp.AppendUtf8(buf, &c.text);
        }
        break;
      case Type::kShort: {
        int16_t v = 0;
        rc = KLGETSHORT(r, f, &v);
        c.kind = v == INT16_MIN ? Cell::kBlank : Cell::kInt;
        c.i = v;
        break;
      }
      case Type::kLong: {
        int32_t v = 0;
        rc = KLGETLONG(r, f, &v);
        c.kind = v == INT32_MIN ? Cell::kBlank : Cell::kInt;
        c.i = v;
        break;
      }
      case Type::kNumber:
      case Type::kCurrency:
        rc = KLGETDOUB(r, f, &c.d);
        c.kind = IsBlankDouble(c.d) ? Cell::kBlank : Cell::kDouble;
        break;
      case Type::kDate:
        rc = KLGETDATE(r, f, &c.day);
        c.kind = c.day == INT32_MIN ? Cell::kBlank : Cell::kDate;
        break;
    }
    // Tested after the switch for every type. The cell may already have been changed, but the
    // caller gives up on false and does not write the row.
    if (rc != 0) {
      *code = rc;
      return false;
    }
  }
  return true;
}

// Writes the same text as IsoDate, straight into the buffer and without a temporary string. Year
// 12024 gets a fifth digit in front; year 33 becomes "0033". The longest text, "32767-12-31", has
// 11 characters and fits b.
void AppendDate(int32_t day, fmt::memory_buffer *out) {
  int y, m, d;
  CivilDate(day, &y, &m, &d);
  char b[16];
  int n = 0;
  if (y > 9999) b[n++] = static_cast<char>('0' + y / 10000);
  b[n++] = static_cast<char>('0' + y / 1000 % 10);
  b[n++] = static_cast<char>('0' + y / 100 % 10);
  b[n++] = static_cast<char>('0' + y / 10 % 10);
  b[n++] = static_cast<char>('0' + y % 10);
  b[n++] = '-';
  b[n++] = static_cast<char>('0' + m / 10);
  b[n++] = static_cast<char>('0' + m % 10);
  b[n++] = '-';
  b[n++] = static_cast<char>('0' + d / 10);
  b[n++] = static_cast<char>('0' + d % 10);
  out->append(b, b + n);
}

// The shortest text that reads back as the same number.
template <class T>
void AppendNumber(T v, fmt::memory_buffer *out) {
  char b[64];
  // to_chars ignores the locale, so the decimal sign is a point whatever the user's settings; a
  // decimal comma would break the CSV columns.
  const auto r = std::to_chars(b, b + sizeof b, v);
  out->append(b, r.ptr);
}

// What Export needs of an output format: Begin once, Row for each record in order, End once after
// the last. Each returns false on failure, and Export then reads error and abandons the output.
// The virtual destructor is needed because Export deletes the writers through this base.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual bool Begin(const std::vector<Field> &fields, const std::string &tableName,
                     int keyFields) = 0;
  virtual bool Row(const std::vector<Cell> &cells) = 0;
  virtual bool End() = 0;
  std::string error;
};

// Text formats, written through one large stdio buffer.
class TextWriter : public Writer {
 public:
  TextWriter(FILE *out, const std::string &format)
      : out_(out),
        format_(format),
        csv_(format == "csv"),
        jsonish_(format == "json" || format == "jsonl") {}
  bool Begin(const std::vector<Field> &fields, const std::string &, int) override {
    // The names are kept for all formats, since the JSON rows use them as keys. CSV and TSV write
    // them as a header line; JSON lines has nothing to write before the first record.
    for (const Field &f : fields) names_.push_back(f.name);
    if (format_ == "csv" || format_ == "tsv") {
      for (size_t k = 0; k < names_.size(); ++k) {
        if (k > 0) buf_.push_back(Sep());
        PutText(names_[k]);
      }
      EndLine();
    } else if (format_ == "json") {
      buf_.push_back('[');
    }
    return Flush();
  }
  bool Row(const std::vector<Cell> &cells) override {
    if (jsonish_) {
      // Json is the ordered variant, so the keys stay in field order; the plain nlohmann::json
      // would sort them by name.
      Json o = Json::object();
      for (size_t k = 0; k < cells.size(); ++k) {
        const Cell &c = cells[k];
        Json &v = o[names_[k]];
        switch (c.kind) {
          case Cell::kBlank:
            v = nullptr;
            break;
          case Cell::kInt:
            v = c.i;
            break;
          case Cell::kDouble:
            v = c.d;
            break;
          case Cell::kText:
            v = c.text;
            break;
          case Cell::kDate:
            v = IsoDate(c.day);
            break;
        }
      }
      // The separator goes before a record, not after it, so no comma follows the last one. Two
      // records give "[", newline, first, comma, newline, second, and End adds newline and "]". An
      // empty table gives "[]".
      if (format_ == "json") {
        buf_.append(std::string_view(rows_ == 0 ? "\n" : ",\n"));
      }
      // The replace handler puts U+FFFD in place of invalid UTF-8; the default one would throw out
      // of the export.
      const std::string s = o.dump(-1, ' ', false, Json::error_handler_t::replace);
      buf_.append(s);
      if (format_ == "jsonl") buf_.push_back('\n');
    } else {
      for (size_t k = 0; k < cells.size(); ++k) {
        // Written before a blank cell as well, so the columns stay in line: the cells 1, blank, 3
        // become "1,,3" in CSV.
        if (k > 0) buf_.push_back(Sep());
        const Cell &c = cells[k];
        switch (c.kind) {
          case Cell::kBlank:
            break;
          case Cell::kInt:
            AppendNumber(c.i, &buf_);
            break;
          case Cell::kDouble:
            AppendNumber(c.d, &buf_);
            break;
          case Cell::kText:
            PutText(c.text);
            break;
          case Cell::kDate:
            AppendDate(c.day, &buf_);
            break;
        }
      }
      EndLine();
    }
    ++rows_;
    // Rows collect in buf_ until it holds 65,536 bytes; only then does Flush run and can a write
    // error show.
    return buf_.size() < (1 << 16) || Flush();
  }
  bool End() override {
    if (format_ == "json") buf_.append(std::string_view(rows_ == 0 ? "]\n" : "\n]\n"));
    // fwrite may leave text in stdio's own buffer, so fflush is needed to learn whether it could
    // be written. The FILE stays open; Export closes it.
    return Flush() && fflush(out_) == 0;
  }

 private:
  char Sep() const { return csv_ ? ',' : '\t'; }
  void EndLine() {
    if (csv_)
      buf_.append(std::string_view("\r\n"));
    else
      buf_.push_back('\n');
  }
  // CSV quotes a value holding a comma, a quote or a line break (RFC 4180);
  // TSV has no quoting and writes tab, line breaks and backslash as escapes.
  void PutText(const std::string &s) {
    if (csv_) {
      bool plain = true;
      for (char ch : s)
        if (ch == ',' || ch == '"' || ch == '\r' || ch == '\n') {
          plain = false;
          break;
        }
      if (plain) {
        buf_.append(s);
        return;
      }
      // Quotes inside the value are doubled: say "hi" is written as "say ""hi""".
      buf_.push_back('"');
      for (char ch : s) {
        if (ch == '"') buf_.push_back('"');
        buf_.push_back(ch);
      }
      buf_.push_back('"');
      return;
    }
    // The backslash is escaped too, so that a reader can tell a tab, written as \t, from a
    // backslash followed by the letter t, written as \\t.
    for (char ch : s) {
      switch (ch) {
        case '\t':
          buf_.append(std::string_view("\\t"));
          break;
        case '\n':
          buf_.append(std::string_view("\\n"));
          break;
        case '\r':
          buf_.append(std::string_view("\\r"));
          break;
        case '\\':
          buf_.append(std::string_view("\\\\"));
          break;
        default:
          buf_.push_back(ch);
      }
    }
  }
  bool Flush() {
    if (buf_.size() > 0 && fwrite(buf_.data(), 1, buf_.size(), out_) != buf_.size()) {
      error = std::strerror(errno);
      return false;
    }
    buf_.clear();
    return true;
  }

  FILE *out_;
  std::string format_;
  bool csv_, jsonish_;
  std::vector<std::string> names_;
  fmt::memory_buffer buf_;
  int64_t rows_ = 0;
};

// Makes an SQL identifier of a table or field name. Without the quotes a name with a space or one
// that is an SQL keyword would break the statements; a quote inside the name is doubled.
std::string Quoted(const std::string &name) {
  std::string q = "\"";
  for (char ch : name) {
    if (ch == '"') q += '"';
    q += ch;
  }
  return q + "\"";
}

// One table of typed columns, the key as primary key, filled in one
// transaction.
class SqliteWriter : public Writer {
 public:
  explicit SqliteWriter(std::string path) : path_(std::move(path)) {}
  ~SqliteWriter() override {
    // The statement has to go first: sqlite3_close refuses to close a connection that still has an
    // open statement.
    if (insert_ != nullptr) sqlite3_finalize(insert_);
    if (db_ != nullptr) sqlite3_close(db_);
  }
  bool Begin(const std::vector<Field> &fields, const std::string &tableName,
             int keyFields) override {
    // SQLite usually hands out a connection even when the open fails. Fail reads the message from
    // it, and the destructor closes it.
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      return Fail();
    // Both statements grow side by side, one column and one "?" per field. Fields Name (alpha) and
    // Qty (short) with one key field give CREATE TABLE "T" ("Name" TEXT, "Qty" INTEGER, PRIMARY
    // KEY ("Name")) and INSERT INTO "T" VALUES (?, ?). Dates stay TEXT, as Row binds them in ISO
    // form.
    std::string create = "CREATE TABLE " + Quoted(tableName) + " (";
    std::string insert = "INSERT INTO " + Quoted(tableName) + " VALUES (";
    for (size_t k = 0; k < fields.size(); ++k) {
      const char *type = "TEXT";
      switch (fields[k].type) {
        case Type::kShort:
        case Type::kLong:
          type = "INTEGER";
          break;
        case Type::kNumber:
        case Type::kCurrency:
          type = "REAL";
          break;
        default:
          break;
      }
      create += (k > 0 ? ", " : "") + Quoted(fields[k].name) + " " + type;
      insert += k > 0 ? ", ?" : "?";
    }
    // The key is made of the first keyFields fields. An unkeyed table has 0 and gets no primary
    // key.
    if (keyFields > 0) {
      create += ", PRIMARY KEY (";
      for (int k = 0; k < keyFields; ++k) create += (k > 0 ? ", " : "") + Quoted(fields[k].name);
      create += ")";
    }
    create += ")";
    insert += ")";
    // The order matters: the journal mode cannot be switched off inside a transaction, and the
    // INSERT can be prepared only once its table exists. With the journal off there is no rollback
    // to rely on, so after a failure Export deletes the file.
    return Exec("PRAGMA journal_mode = OFF") && Exec("PRAGMA synchronous = OFF") && Exec("BEGIN") &&
           Exec(create.c_str()) &&
           (sqlite3_prepare_v2(db_, insert.c_str(), -1, &insert_, nullptr) == SQLITE_OK || Fail());
  }
  bool Row(const std::vector<Cell> &cells) override {
    // Parameters count from 1. Every cell is bound, blanks as NULL, because sqlite3_reset keeps
    // the old bindings and a skipped one would repeat the value of the row before.
    for (size_t k = 0; k < cells.size(); ++k) {
      const Cell &c = cells[k];
      const int at = static_cast<int>(k + 1);
      switch (c.kind) {
        case Cell::kBlank:
          sqlite3_bind_null(insert_, at);
          break;
        case Cell::kInt:
          sqlite3_bind_int64(insert_, at, c.i);
          break;
        case Cell::kDouble:
          sqlite3_bind_double(insert_, at, c.d);
          break;
        case Cell::kText:
          sqlite3_bind_text(insert_, at, c.text.data(), static_cast<int>(c.text.size()),
                            SQLITE_TRANSIENT);
          break;
        case Cell::kDate: {
          const std::string d = IsoDate(c.day);
          // SQLITE_TRANSIENT makes SQLite take its own copy; d is gone at the end of this block,
          // before sqlite3_step runs.
          sqlite3_bind_text(insert_, at, d.data(), static_cast<int>(d.size()), SQLITE_TRANSIENT);
          break;
        }
      }
    }
    if (sqlite3_step(insert_) != SQLITE_DONE) return Fail();
    sqlite3_reset(insert_);
    return true;
  }
  bool End() override { return Exec("COMMIT"); }

 private:
  bool Exec(const char *sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK || Fail();
  }
  // Returns false in every case, so that callers can write "|| Fail()". db_ is null when SQLite
  // could not even allocate the connection.
  bool Fail() {
    error = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open the database";
    return false;
  }
  std::string path_;
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *insert_ = nullptr;
};

std::string BaseName(const std::string &dosBase) {
  // "C:\DATA\ORDERS" gives "ORDERS"; a name without drive or directory comes back whole.
  const size_t at = dosBase.find_last_of("\\/:");
  return at == std::string::npos ? dosBase : dosBase.substr(at + 1);
}

}  // namespace

// Checks the options, opens the table and settles the order before it touches the output, so a
// wrong argument leaves an existing output file as it was. After that, one record at a time goes
// from the engine through ReadRecord into the writer, and a failure removes the unfinished file.
int Export(const ExportOptions &o) {
  static const char *const kFormats[] = {"csv", "tsv", "json", "jsonl", "sqlite"};
  if (std::find(std::begin(kFormats), std::end(kFormats), o.format) == std::end(kFormats)) {
    Error(fmt::format("unknown format \"{}\" (csv, tsv, json, jsonl or sqlite)", o.format));
    return kExitBadInput;
  }
  if (o.format == "sqlite" && o.output.empty()) {
    Error("the sqlite format needs --output FILE");
    return kExitUsage;
  }
  CodePage cp;
  std::string why;
  if (!cp.Open(o.encoding, &why)) {
    Error(why);
    return kExitBadInput;
  }
  EngineSession engine(o.netDir);
  if (engine.code() != 0) {
    Error("cannot start the engine", engine.code());
    return kExitCannotOpen;
  }
  std::string name = o.table;
  TABLEHANDLE t = 0;
  int16_t rc = KLTBLOPEN(name.data(), &t, 0, 0);
  if (rc != 0) {
    Error(fmt::format("cannot open table {}", o.table), rc);
    return kExitCannotOpen;
  }
  std::vector<Field> fields;
  int16_t keyFields = 0;
  if (!ReadFields(t, &fields, &keyFields)) {
    Error(fmt::format("cannot read the fields of {}", o.table));
    return kExitCannotOpen;
  }
  // The handle whose order the records come in.
  TABLEHANDLE order = t;
  if (o.order == "key" && keyFields == 0) {
    Error(fmt::format("table {} is unkeyed: it has no key order (use --order file)", o.table));
    return kExitBadInput;
  }
  if (o.order == "index") {
    FIELDHANDLE f = 0;
    rc = KLFLDHANDLE(t, o.indexField.c_str(), &f);
    if (rc != 0) {
      Error(fmt::format("table {} has no field \"{}\"", o.table, o.indexField), rc);
      return kExitBadInput;
    }
    // The first open was given a writable pointer to name, so it is filled again from the option.
    name = o.table;
    rc = KLTBLOPEN(name.data(), &order, static_cast<int16_t>(f), 0);
    if (rc != 0) {
      Error(fmt::format("no usable index on field {} of {}", o.indexField, o.table), rc);
      return kExitBadInput;
    }
  } else if (!o.order.empty() && o.order != "key" && o.order != "file") {
    Error(fmt::format("unknown order \"{}\" (key, index FIELD or file)", o.order));
    return kExitBadInput;
  }
  // Field names in UTF-8.
  for (Field &f : fields) f.name = cp.ToUtf8(f.name);

  std::string dosBase;
  int16_t code = 0;
  TablePaths(o.table, &dosBase, &code);
  std::unique_ptr<Writer> writer;
  FILE *out = stdout;
  if (o.format == "sqlite") {
    // An old file is removed first; otherwise SQLite would open it as a database, and CREATE TABLE
    // would fail on a table already there.
    unlink(o.output.c_str());
    writer = std::make_unique<SqliteWriter>(o.output);
  } else {
    if (!o.output.empty()) {
      out = fopen(o.output.c_str(), "wb");
      if (out == nullptr) {
        Error(fmt::format("cannot write {}: {}", o.output, std::strerror(errno)));
        return kExitCannotOpen;
      }
    }
    writer = std::make_unique<TextWriter>(out, o.format);
  }
  // The common way out once output has begun. The writer goes first, so that SQLite has closed its
  // database before the file is deleted. Callers build the message from writer->error before this
  // runs, so the reset does not lose it.
  auto fail = [&](const std::string &what, int16_t c) {
    Error(what, c);
    writer.reset();
    if (out != stdout) fclose(out);
    if (!o.output.empty()) unlink(o.output.c_str());
    return kExitCannotOpen;
  };
  if (!writer->Begin(fields, BaseName(dosBase), keyFields))
    return fail("cannot write: " + writer->error, 0);

  RECORDHANDLE r = 0;
  RECORDNUMBER n = 0;
  if ((rc = KLRECBUFOPEN(t, &r)) != 0 || (rc = KLTBLNRECS(order, &n)) != 0)
    return fail(fmt::format("cannot read table {}", o.table), rc);
  std::vector<Cell> cells(fields.size());
  Progress progress("export", n);
  // The count is taken once, before the loop. KLRECGET runs only if the move worked, and the first
  // record or move that fails ends the export rather than being skipped. With no records the loop
  // is passed over, and Begin and End still give a complete, empty output.
  for (RECORDNUMBER i = 1; i <= n; ++i) {
    rc = i == 1 ? KLRECFIRST(order) : KLRECNEXT(order);
    if (rc == 0) rc = KLRECGET(order, r);
    if (rc != 0) return fail(fmt::format("cannot read record {} of {}", i, o.table), rc);
    if (!ReadRecord(r, fields, cp, &cells, &rc))
      return fail(fmt::format("cannot read record {} of {}", i, o.table), rc);
    if (!writer->Row(cells)) return fail("cannot write: " + writer->error, 0);
    progress.Step(i);
  }
  if (!writer->End()) return fail("cannot write: " + writer->error, 0);
  writer.reset();
  // fclose can report a write error that showed up late, so its result counts and the file is
  // deleted. For SQLite out is still stdout and nothing is closed here; the reset above has closed
  // the database.
  if (out != stdout && fclose(out) != 0) {
    Error(fmt::format("cannot write {}: {}", o.output, std::strerror(errno)));
    unlink(o.output.c_str());
    return kExitCannotOpen;
  }
  return kExitOk;
}

}  // namespace kl::kltool
