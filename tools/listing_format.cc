// listing_format.cc - the record formatter of the listing programs.
#include "tools/listing_format.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kl::tools {

// ---- Values ----------------------------------------------------------------------

// Most values in a table have few digits: when 1 <= |v| < 1000000 and
// v * 10^(5 - e) (e = digits before the point - 1) is a whole number k, the
// correctly rounded six significant digits are those of k, so they are
// written directly; everything else (small, large, zero, NaN, infinite, more
// digits) goes through std::to_chars.
size_t FormatG(double v, char *buf) {
  // Indexed by 5 - e, the power that moves six significant digits in front of the point.
  static const double kPow10[] = {1, 10, 100, 1000, 10000, 100000};
  const double x = v < 0 ? -v : v;
  if (x >= 1.0 && x < 1000000.0) {
    const int e = x >= 100000 ? 5 : x >= 10000 ? 4 : x >= 1000 ? 3 : x >= 100 ? 2 : x >= 10 ? 1 : 0;
    const double scaled = x * kPow10[5 - e];
    // The range test comes first, so the cast to long is only made on a value that fits and k has
    // exactly six digits. For 1234.56, e is 3 and scaled is 123456. 3.14159265 gives 314159.265,
    // which is not whole, and goes to std::to_chars.
    if (scaled >= 100000.0 && scaled < 1000000.0 &&
        scaled == static_cast<double>(static_cast<long>(scaled))) {
      long k = static_cast<long>(scaled);
      char digits[6];
      for (int i = 5; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + k % 10);
        k /= 10;
      }
      char *p = buf;
      if (v < 0) *p++ = '-';
      for (int i = 0; i <= e; ++i) *p++ = digits[i];
      int last = 5;
      while (last > e && digits[last] == '0') --last;
      // Trailing zeros are dropped, but not past the units digit. 2.5 becomes 250000 and keeps
      // "25", written "2.5"; 120 becomes 120000 and stops at e = 2, so no point is written.
      if (last > e) {
        *p++ = '.';
        for (int i = e + 1; i <= last; ++i) *p++ = digits[i];
      }
      return static_cast<size_t>(p - buf);
    }
  }
  // Neither path writes a terminator; callers must use the returned length.
  return static_cast<size_t>(std::to_chars(buf, buf + 64, v, std::chars_format::general, 6).ptr -
                             buf);
}

// The name's length is the lower limit for the types with a reader, so a header name is not wider
// than its column. Type "A8" with the name "Name" gives 8; "D" with "DeliveredOnDate" gives 15.
int16_t ColumnWidth(const char *name, const char *type) {
  const int16_t len = static_cast<int16_t>(std::strlen(name));
  auto at_least = [len](int16_t floor) { return len > floor ? len : floor; };
  switch (type[0]) {
    case '$':
    case 'D':
    case 'N':
      return at_least(10);
    case 'A':
      return at_least(static_cast<int16_t>(std::atoi(type + 1)));
    case 'S':
      return at_least(5);
    default:
      return 0;
  }
}

// ---- Writer ----------------------------------------------------------------------

void ListingWriter::Emit(const char *s, size_t n) {
  if (n == 0) return;
  if (text_ != nullptr)
    text_->append(s, n);
  else if (file_ != nullptr)
    std::fwrite(s, 1, n, file_);
}

// For a stdio target this only moves the bytes into the stream's own buffer, without fflush. Text
// printed directly to the same stream while bytes are pending comes out ahead of them.
void ListingWriter::Flush() {
  Emit(pending_, len_);
  len_ = 0;
}

void ListingWriter::Put(const char *s, size_t n) {
  // Written as a subtraction so that a huge n cannot overflow the sum; len_ does not exceed the
  // buffer size. A piece larger than the whole buffer is handed on directly, after the flush that
  // keeps the order.
  if (n > sizeof pending_ - len_) {
    Flush();
    if (n > sizeof pending_) {
      Emit(s, n);
      return;
    }
  }
  std::memcpy(pending_ + len_, s, n);
  len_ += n;
}

void ListingWriter::PutStr(const char *s) { Put(s, std::strlen(s)); }

// The width is a minimum, as in printf: longer text is written whole, and a width of 0 adds
// nothing.
void ListingWriter::PutPadded(const char *s, size_t n, int width, bool left_justify) {
  static const char kBlanks[] = "                                ";
  size_t pad = width > 0 && static_cast<size_t>(width) > n ? static_cast<size_t>(width) - n : 0;
  if (left_justify) Put(s, n);
  while (pad > 0) {
    // Wide alpha columns can need more blanks than the literal holds, so they are written in
    // pieces. The -1 leaves out its terminator.
    const size_t k = pad < sizeof kBlanks - 1 ? pad : sizeof kBlanks - 1;
    Put(kBlanks, k);
    pad -= k;
  }
  if (!left_justify) Put(s, n);
}

void ListingWriter::PutText(const char *s, int width, bool left_justify) {
  PutPadded(s, std::strlen(s), width, left_justify);
}

void ListingWriter::PutInt(long v, int width, bool left_justify) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  PutPadded(buf, static_cast<size_t>(res.ptr - buf), width, left_justify);
}

void ListingWriter::PutDouble(double v, int width, bool left_justify) {
  char buf[64];
  PutPadded(buf, FormatG(v, buf), width, left_justify);
}

// ---- Records ---------------------------------------------------------------------

void RecordFormatter::ReadFields(TABLEHANDLE table) {
  int16_t n_fields = 0;
  Check(KLRECNFLDS(table, &n_fields));
  // Sized from the field count, so a table with any number of fields lists
  // all of them.
  fields_.assign(n_fields > 0 ? static_cast<size_t>(n_fields) : 0, ListedField{});
  for (size_t i = 0; i < fields_.size(); ++i) {
    ListedField &f = fields_[i];
    // Engine field numbers start at 1, while fields_ starts at 0. PutRecord uses the same shift,
    // so the two loops must stay in step.
    const FIELDHANDLE fh = static_cast<FIELDHANDLE>(i + 1);
    Check(KLFLDNAME(table, fh, kNameSize, f.name.data()));
    Check(KLFLDTYPE(table, fh, kNameSize, f.type.data()));
    // The width depends on both strings and has to be computed after both calls.
    f.width = ColumnWidth(f.name.data(), f.type.data());
  }
}

void RecordFormatter::PutHeader() {
  for (const ListedField &f : fields_) {  // "%-*s  "
    out_->PutText(f.name.data(), f.width, true);
    out_->Put("  ", 2);
  }
  out_->PutChar('\n');
}

// Resets and fills only the member that belongs to the type. PutRecord reuses one FieldValue for
// all fields of a record, so without the reset a failed read would show the value of an earlier
// field of the same type.
void RecordFormatter::ReadField(RECORDHANDLE rec, FIELDHANDLE f, char type, FieldValue *value) {
  switch (type) {
    case '$':
    case 'N':
      value->number = 0;
      Check(KLGETDOUB(rec, f, &value->number));
      break;
    case 'A':
      value->text[0] = '\0';
      Check(KLGETALPHA(rec, f, kAlphaSize, value->text));
      break;
    case 'D': {
      int32_t date = 0;
      value->month = value->day = value->year = 0;
      Check(KLGETDATE(rec, f, &date));
      Check(KLDATEDECODE(date, &value->month, &value->day, &value->year));
      break;
    }
    case 'S':
      value->short_value = 0;
      Check(KLGETSHORT(rec, f, &value->short_value));
      break;
    default:
      break;
  }
}

void RecordFormatter::PutName(const char *name) {
  // A stored field name has at most 25 characters, kNameSize less the terminator, so the colons
  // line up.
  out_->PutText(name, 25, true);
  out_->Put(": ", 2);
}

void RecordFormatter::BeginRecord(RECORDNUMBER counter) {
  // PutRecord calls this for both layouts; in columns the counter is not shown.
  if (layout_ != Layout::kFieldLines) return;
  PutName("Record #");  // "%-25s: %d\n"
  out_->PutInt(counter, 0, false);
  out_->PutChar('\n');
}

void RecordFormatter::PutField(const ListedField &field, const FieldValue &value) {
  const char type = field.type[0];
  if (layout_ == Layout::kColumns) {
    const int width = field.width;
    switch (type) {
      case '$':
      case 'N':  // "%*g  "
        out_->PutDouble(value.number, width, false);
        break;
      case 'A':  // "%-*s  "
        out_->PutText(value.text, width, true);
        break;
      case 'D':  // "%-02d/%-02d/%-04d  ": the "0" flags have no effect next to "-"
        // The column width is not used for dates: the parts add up to 10, as in "3 /7 /1994".
        // Under a longer name the columns that follow move left.
        out_->PutInt(value.month, 2, true);
        out_->PutChar('/');
        out_->PutInt(value.day, 2, true);
        out_->PutChar('/');
        out_->PutInt(value.year, 4, true);
        break;
      case 'S':  // "%*d  "
        out_->PutInt(value.short_value, width, false);
        break;
      default:
        out_->Put("unknown\t", 8);
        // The tab stands in for the two blanks that end the other fields.
        return;
    }
    out_->Put("  ", 2);
    return;
  }
  switch (type) {
    case '$':
    case 'N':  // "%-25s: %g\n"
      PutName(field.name.data());
      out_->PutDouble(value.number, 0, false);
      break;
    case 'A':  // "%-25s: %s\n"
      PutName(field.name.data());
      out_->PutStr(value.text);
      break;
    case 'D':  // "%-25s: %d/%d/%d\n"
      PutName(field.name.data());
      out_->PutInt(value.month, 0, false);
      out_->PutChar('/');
      out_->PutInt(value.day, 0, false);
      out_->PutChar('/');
      out_->PutInt(value.year, 0, false);
      break;
    case 'S':  // "%-25s: %d\n"
      PutName(field.name.data());
      out_->PutInt(value.short_value, 0, false);
      break;
    default:
      out_->Put("unknown\n", 8);
      // The text already ends its line, so the common newline below is skipped.
      return;
  }
  out_->PutChar('\n');
}

void RecordFormatter::PutRecord(RECORDHANDLE rec, RECORDNUMBER counter) {
  BeginRecord(counter);
  FieldValue value;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const ListedField &f = fields_[i];
    ReadField(rec, static_cast<FIELDHANDLE>(i + 1), f.type[0], &value);
    PutField(f, value);
  }
  // In columns this newline ends the row; in field lines, where each field has ended its own line,
  // it makes the empty line between records.
  EndRecord();
}

void ClearScreen() {
  // Moves the cursor home, then erases the display. Output to a pipe or file stays free of the
  // sequence.
  if (isatty(STDOUT_FILENO)) fputs("\033[H\033[2J", stdout);
}

int16_t StartEngine() {
  int16_t rc = KLNETINIT("c:\\apps\\kalinor3", 1, "demoprog");
  if (rc != 0) printf("%s\n", KLERRMSG(rc));
  return rc;
}

// The result is argv[1] itself or the static buffer, so it stays valid after the return and the
// next prompt overwrites a typed name.
char *TableName(int argc, char **argv, const char *intro) {
  constexpr size_t kMaxTyped = 40;  // longest table name accepted at the prompt
  static char typed[256];
  if (argc > 1) return argv[1];
  fputs(intro, stdout);
  printf("Enter table name: ");
  // Both programs give stdout a large full buffer, so without this the prompt would not appear
  // while scanf waits.
  fflush(stdout);
  // Skips leading white space and stops at the next, so "  all.db  more words" gives "all.db". The
  // 255 leaves room for the terminator. At end of input the name is empty and is returned like any
  // other.
  if (scanf("%255s", typed) != 1) typed[0] = '\0';
  // The buffer is larger than the limit so that a name that is too long can still be shown in the
  // message, up to 255 characters.
  if (strlen(typed) > kMaxTyped) {
    printf("Cannot open table %s\n", typed);
    return nullptr;
  }
  return typed;
}

}  // namespace kl::tools
