// kl_sqlite.cc - a loadable SQLite extension that shows tables of this engine
// as virtual tables, through the exported API only:
//
//   create virtual table T using kltable('PATH' [, 'index=FIELD']
//       [, 'encoding=cp437'] [, 'net=5,dir=DIR,user=NAME']);
//
// Columns are the table's fields (alpha as text, short and long as integer,
// number and currency as real, dates as ISO "YYYY-MM-DD" text); a blank field
// is NULL; the rowid is the record number. Equality and ranges on the first
// key field go through the primary index (KLRECFIND/KLRECNEAR), on the field
// named by 'index=' through a view on its secondary index, and rowid lookups
// through KLRECGOTO; everything else is a scan.
//
// The engine allows one handle per table (and per view) in a program, so all
// virtual tables and cursors over one file share one engine handle; each
// cursor keeps its own position (a record number) and moves the handle there
// before it reads.
#include <sqlite3ext.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/engine_api.h"

SQLITE_EXTENSION_INIT1

namespace {

// ---- The engine, started on first use -------------------------------------

int gEngineUsers = 0;  // open virtual tables

// The handle limit is the engine's largest: each table and each view a
// connection declares takes one.
constexpr int16_t kMaxTables = 64;
constexpr int16_t kMaxRecBufs = 128;
constexpr int16_t kMaxLocks = 128;

struct NetOptions {
  int16_t type = 0;  // 0: single-user
  std::string dir, user;
};

int16_t StartEngine(const NetOptions &net) {
  if (gEngineUsers > 0) return 0;
  int16_t code = KLSETDEFAULTS(0, kMaxTables, kMaxRecBufs, kMaxLocks, 0, nullptr);
  if (code != 0) return code;
  if (net.type == 0) return KLINIT();
  return KLNETINIT(net.dir.empty() ? nullptr : net.dir.c_str(), net.type,
                   net.user.empty() ? nullptr : net.user.c_str());
}

// ---- Shared engine handles --------------------------------------------------

// One field of a record as the API reads and writes it, for putting a
// record back.
struct RawField {
  bool blank = true;
  int32_t i = 0;  // short, long, date
  double d = 0;
  std::string s;  // alpha, as stored (no code page conversion)
};
using RawRecord = std::vector<RawField>;

// A change this program made to a table in the current transaction, in order:
// an insertion (the record now at `to`), a deletion (the record that was at
// `from`, kept in `before`) or an update (the record at `from` now at `to`,
// with its old values in `before`).
struct Change {
  enum Kind { kInsert, kDelete, kUpdate } kind;
  RECORDNUMBER from = 0, to = 0;
  RawRecord before;
  LOCKHANDLE lock = 0;  // shared tables: the lock taken on the record
};

struct Shared {
  std::string key;
  TABLEHANDLE handle = 0;
  int refs = 0;
  // The transaction: the virtual tables over this file that take part, the
  // changes so far, where each savepoint began in them, and the record
  // numbers handed to SQLite with the count of changes made by then (record
  // numbers shift with every insertion and deletion, so a row SQLite names
  // later is found again through the changes made since).
  int txUsers = 0;
  std::vector<Change> changes;
  std::map<int, size_t> savepoints;
  std::map<sqlite3_int64, size_t> handedOut;
  std::vector<LOCKHANDLE> locks;  // record locks held until the end
  // The cursor whose record the handle stands on (null after any other
  // move), and that record: its next record is one step away.
  // A view's handle moves its table's handle too: both keep this in the
  // table's entry (base).
  const void *owner = nullptr;
  const Shared *ownerSrc = nullptr;
  RECORDNUMBER ownerPos = 0;
  Shared *base = this;
};
std::map<std::string, Shared *> gShared;

std::string HandleKey(const std::string &path, int16_t field) {
  std::string k;
  for (char c : path) k += c == '\\' ? '/' : static_cast<char>(std::toupper((unsigned char)c));
  return k + "#" + std::to_string(field);
}

// The engine handle on path (a view on field when field > 0), opened on
// first use; null with *code set on failure.
Shared *Acquire(const std::string &path, int16_t field, int16_t *code) {
  *code = 0;
  const std::string key = HandleKey(path, field);
  auto it = gShared.find(key);
  if (it != gShared.end()) {
    ++it->second->refs;
    return it->second;
  }
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  TABLEHANDLE h = 0;
  *code = KLTBLOPEN(name.data(), &h, field, 0);
  if (*code != 0) return nullptr;
  Shared *s = new Shared;
  s->key = key;
  s->handle = h;
  s->refs = 1;
  gShared[key] = s;
  return s;
}

void Release(Shared *s) {
  if (s == nullptr || --s->refs > 0) return;
  KLTBLCLOSE(s->handle);
  gShared.erase(s->key);
  delete s;
}

// ---- Field kinds and values -------------------------------------------------

enum class Kind { kAlpha, kShort, kLong, kDouble, kDate };

struct Column {
  std::string name;
  Kind kind;
  int width = 0;  // alpha
};

// A field value as SQLite sees it.
struct Val {
  int type = SQLITE_NULL;  // SQLITE_NULL, SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT
  sqlite3_int64 i = 0;
  double d = 0;
  std::string s;
};

const uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

void PutUtf8(std::string *out, unsigned cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | cp >> 6);
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xE0 | cp >> 12);
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string FromCp437(const char *text) {
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
    PutUtf8(&out, *p < 0x80 ? *p : kCp437High[*p - 0x80]);
  return out;
}

// UTF-8 to code page 437; false for a character it does not have.
bool ToCp437(const std::string &in, std::string *out) {
  out->clear();
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    unsigned cp;
    int n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < in.size()) {
      cp = (c & 0x1F) << 6 | (in[i + 1] & 0x3F);
      n = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < in.size()) {
      cp = (c & 0x0F) << 12 | (in[i + 1] & 0x3F) << 6 | (in[i + 2] & 0x3F);
      n = 3;
    } else
      return false;
    i += n;
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
      continue;
    }
    int found = -1;
    for (int k = 0; k < 128; ++k)
      if (kCp437High[k] == cp) found = k;
    if (found < 0) return false;
    *out += static_cast<char>(0x80 + found);
  }
  return true;
}

// ---- Virtual table and cursor -----------------------------------------------

struct VTab {
  sqlite3_vtab base{};
  std::string path;
  Shared *table = nullptr;  // the table handle
  Shared *view = nullptr;   // the view of 'index=', or null
  int16_t viewField = 0;
  int16_t keyFields = 0;
  bool cp437 = false;
  std::vector<Column> cols;
  RECORDHANDLE scratch = 0;  // buffer of the table handle for searches and writes
};

// Plans (idxNum): bit 0 rowid equality, bit 1 / 2 lower / upper bound on the
// first key field, bit 3 / 4 the same on the view's field (idxStr says which
// for EXPLAIN QUERY PLAN); the constraint values come in argv in that bit order.
enum : int {
  kRowidEq = 1,
  kKeyLow = 2,
  kKeyHigh = 4,
  kViewLow = 8,
  kViewHigh = 16,
  kViewOrder = 32,  // the whole view, for an order by its field
};

struct Cursor {
  sqlite3_vtab_cursor base{};
  Shared *src = nullptr;  // the handle this cursor moves: table or view
  RECORDHANDLE rec = 0;   // a buffer of src
  RECORDNUMBER pos = 0;   // current record in src's order
  RECORDNUMBER nRecs = 0;
  bool eof = true;
  bool single = false;     // a rowid lookup: one row
  int16_t boundField = 0;  // field of the upper bound, 0 none
  bool equal = false;      // an equality found by the index: stop at another value
  Val high;                // the upper bound (rows above it end the scan)
  bool loaded = false;     // rec holds record pos
};

VTab *Vt(sqlite3_vtab_cursor *c) { return reinterpret_cast<VTab *>(c->pVtab); }

int SetError(sqlite3_vtab *vt, int16_t code) {
  sqlite3_free(vt->zErrMsg);
  vt->zErrMsg = sqlite3_mprintf("%s (engine code %d)", KLERRMSG(code), code);
  return SQLITE_ERROR;
}

// Reads field f (1-based) of buffer r as a Val.
int16_t ReadField(const VTab *vt, RECORDHANDLE r, int f, Val *v) {
  // One call a field: each getter gives a blank field its blank reading
  // (the empty text, -32768, -2147483648, the double of all 0xFF bytes), a
  // reading that no stored value has.
  v->type = SQLITE_NULL;
  const FIELDHANDLE fh = static_cast<FIELDHANDLE>(f);
  int16_t code = 0;
  switch (vt->cols[f - 1].kind) {
    case Kind::kAlpha: {
      char buf[256];
      code = KLGETALPHA(r, fh, sizeof buf, buf);
      if (code == 0 && buf[0] != '\0') {
        v->type = SQLITE_TEXT;
        v->s = vt->cp437 ? FromCp437(buf) : std::string(buf);
      }
      break;
    }
    case Kind::kShort: {
      int16_t x = 0;
      code = KLGETSHORT(r, fh, &x);
      if (code == 0 && x != INT16_MIN) {
        v->type = SQLITE_INTEGER;
        v->i = x;
      }
      break;
    }
    case Kind::kLong: {
      int32_t x = 0;
      code = KLGETLONG(r, fh, &x);
      if (code == 0 && x != INT32_MIN) {
        v->type = SQLITE_INTEGER;
        v->i = x;
      }
      break;
    }
    case Kind::kDouble: {
      double x = 0;
      code = KLGETDOUB(r, fh, &x);
      if (code == 0 && !std::isnan(x)) {
        v->type = SQLITE_FLOAT;
        v->d = x;
      }
      break;
    }
    case Kind::kDate: {
      int32_t day = 0;
      int16_t m = 0, d = 0, y = 0;
      code = KLGETDATE(r, fh, &day);
      if (code != 0 || day == INT32_MIN) break;
      code = KLDATEDECODE(day, &m, &d, &y);
      if (code == 0) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
        v->type = SQLITE_TEXT;
        v->s = buf;
      }
      break;
    }
  }
  return code;
}

// Parses an ISO date "YYYY-MM-DD" into a day number.
bool ParseDate(const std::string &s, int32_t *day) {
  int y, m, d;
  char tail;
  if (std::sscanf(s.c_str(), "%d-%d-%d%c", &y, &m, &d, &tail) != 3 || y < 100 || y > 32767)
    return false;
  return KLDATEENCODE(static_cast<int16_t>(m), static_cast<int16_t>(d), static_cast<int16_t>(y),
                      day) == 0;
}

// Puts an SQLite value into field f of buffer r. 0 when it was stored; 31 or
// 30 from the engine when it does not fit; -1 when it cannot be this field's
// value at all (text in a number field, a malformed date).
int16_t PutField(const VTab *vt, RECORDHANDLE r, int f, sqlite3_value *v) {
  const FIELDHANDLE fh = static_cast<FIELDHANDLE>(f);
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) return KLFLDEMPTY(r, fh);
  const Column &c = vt->cols[f - 1];
  switch (c.kind) {
    case Kind::kAlpha: {
      std::string s = reinterpret_cast<const char *>(sqlite3_value_text(v));
      if (vt->cp437) {
        std::string t;
        if (!ToCp437(s, &t)) return -1;
        s = t;
      }
      if (s.find('\0') != std::string::npos) return -1;
      return KLPUTALPHA(r, fh, s.c_str());
    }
    case Kind::kShort:
    case Kind::kLong:
    case Kind::kDouble: {
      if (type == SQLITE_INTEGER) {
        const sqlite3_int64 x = sqlite3_value_int64(v);
        if (c.kind == Kind::kDouble) return KLPUTDOUB(r, fh, static_cast<double>(x));
        if (x < INT32_MIN || x > INT32_MAX) return 31;
        return c.kind == Kind::kShort
                   ? (x < INT16_MIN || x > INT16_MAX ? int16_t{31}
                                                     : KLPUTSHORT(r, fh, static_cast<int16_t>(x)))
                   : KLPUTLONG(r, fh, static_cast<int32_t>(x));
      }
      if (type == SQLITE_FLOAT) return KLPUTDOUB(r, fh, sqlite3_value_double(v));
      return -1;
    }
    case Kind::kDate: {
      int32_t day = 0;
      if (type != SQLITE_TEXT ||
          !ParseDate(reinterpret_cast<const char *>(sqlite3_value_text(v)), &day))
        return -1;
      return KLPUTDATE(r, fh, day);
    }
  }
  return -1;
}

// Compares a row's value with a bound: < 0, 0, > 0. A NULL row value is
// below every bound (blanks come first in the indexes).
int Compare(const Val &a, const Val &b) {
  if (a.type == SQLITE_NULL) return -1;
  if (a.type == SQLITE_TEXT || b.type == SQLITE_TEXT) {
    if (a.type != b.type) return a.type == SQLITE_TEXT ? 1 : -1;
    return a.s.compare(b.s);
  }
  const double x = a.type == SQLITE_INTEGER ? static_cast<double>(a.i) : a.d;
  const double y = b.type == SQLITE_INTEGER ? static_cast<double>(b.i) : b.d;
  return x < y ? -1 : (x > y ? 1 : 0);
}

Val FromSqlite(sqlite3_value *v) {
  Val r;
  r.type = sqlite3_value_type(v);
  if (r.type == SQLITE_INTEGER)
    r.i = sqlite3_value_int64(v);
  else if (r.type == SQLITE_FLOAT)
    r.d = sqlite3_value_double(v);
  else if (r.type != SQLITE_NULL) {
    r.type = SQLITE_TEXT;
    r.s = reinterpret_cast<const char *>(sqlite3_value_text(v));
  }
  return r;
}

// ---- Connect / disconnect ---------------------------------------------------

std::string Unquote(const char *arg) {
  std::string s = arg;
  while (!s.empty() && (s.front() == ' ')) s.erase(0, 1);
  while (!s.empty() && (s.back() == ' ')) s.pop_back();
  if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front()) {
    const char q = s.front();
    s = s.substr(1, s.size() - 2);
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      out += s[i];
      if (s[i] == q && i + 1 < s.size() && s[i + 1] == q) ++i;
    }
    s = out;
  }
  return s;
}

std::string QuoteIdent(const std::string &s) {
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

void FreeVTab(VTab *vt) {
  // A message of a method whose errors SQLite does not take (a rollback's).
  sqlite3_free(vt->base.zErrMsg);
  if (vt->scratch != 0) KLRECBUFCLOSE(vt->scratch);
  Release(vt->view);
  Release(vt->table);
  delete vt;
}

int Connect(sqlite3 *db, void *, int argc, const char *const *argv, sqlite3_vtab **out,
            char **err) {
  *out = nullptr;
  if (argc < 4) {
    *err = sqlite3_mprintf(
        "kltable: usage: kltable('PATH' [, 'index=FIELD'] [, 'encoding=cp437'] "
        "[, 'net=N,dir=DIR,user=NAME'])");
    return SQLITE_ERROR;
  }
  auto vt = std::make_unique<VTab>();
  vt->path = Unquote(argv[3]);
  std::string indexName;
  NetOptions net;
  for (int i = 4; i < argc; ++i) {
    const std::string opt = Unquote(argv[i]);
    if (opt.rfind("index=", 0) == 0) {
      indexName = opt.substr(6);
    } else if (opt == "encoding=cp437") {
      vt->cp437 = true;
    } else if (opt.rfind("net=", 0) == 0) {
      size_t p = 0;
      while (p <= opt.size()) {
        size_t e = opt.find(',', p);
        if (e == std::string::npos) e = opt.size();
        const std::string kv = opt.substr(p, e - p);
        if (kv.rfind("net=", 0) == 0)
          net.type = static_cast<int16_t>(std::atoi(kv.c_str() + 4));
        else if (kv.rfind("dir=", 0) == 0)
          net.dir = kv.substr(4);
        else if (kv.rfind("user=", 0) == 0)
          net.user = kv.substr(5);
        p = e + 1;
      }
    } else {
      *err = sqlite3_mprintf("kltable: unknown option '%s'", opt.c_str());
      return SQLITE_ERROR;
    }
  }
  int16_t code = StartEngine(net);
  if (code != 0) {
    *err = sqlite3_mprintf("kltable: %s (engine code %d)", KLERRMSG(code), code);
    return SQLITE_ERROR;
  }
  ++gEngineUsers;
  auto fail = [&](int16_t c, const std::string &what) {
    *err = c != 0
               ? sqlite3_mprintf("kltable: %s: %s (engine code %d)", what.c_str(), KLERRMSG(c), c)
               : sqlite3_mprintf("kltable: %s", what.c_str());
    FreeVTab(vt.release());
    if (--gEngineUsers == 0) KLEXIT();
    return SQLITE_ERROR;
  };
  vt->table = Acquire(vt->path, 0, &code);
  if (vt->table == nullptr) return fail(code, vt->path);
  const TABLEHANDLE h = vt->table->handle;
  int16_t nFields = 0;
  if ((code = KLRECNFLDS(h, &nFields)) != 0 || (code = KLKEYNFLDS(h, &vt->keyFields)) != 0 ||
      (code = KLRECBUFOPEN(h, &vt->scratch)) != 0)
    return fail(code, vt->path);
  std::string sql = "create table x(";
  for (int f = 1; f <= nFields; ++f) {
    char name[64] = "", type[16] = "";
    if ((code = KLFLDNAME(h, static_cast<FIELDHANDLE>(f), sizeof name, name)) != 0 ||
        (code = KLFLDTYPE(h, static_cast<FIELDHANDLE>(f), sizeof type, type)) != 0)
      return fail(code, vt->path);
    Column c;
    c.name = name;
    const char *sqlType = "integer";
    if (type[0] == 'A') {
      c.kind = Kind::kAlpha;
      c.width = std::atoi(type + 1);
      sqlType = "text";
    } else if (type[0] == 'D') {
      c.kind = Kind::kDate;
      sqlType = "text";
    } else if (type[0] == 'S') {
      c.kind = Kind::kShort;
    } else if (type[0] == '$') {
      c.kind = Kind::kDouble;
      sqlType = "real";
    } else {
      // "N" is a long or a number: only a number takes a fraction.
      KLRECBUFEMPTY(vt->scratch);
      const bool number = KLPUTDOUB(vt->scratch, static_cast<FIELDHANDLE>(f), 0.5) == 0;
      c.kind = number ? Kind::kDouble : Kind::kLong;
      sqlType = number ? "real" : "integer";
    }
    sql += (f > 1 ? ", " : "") + QuoteIdent(c.name) + " " + sqlType;
    vt->cols.push_back(c);
  }
  sql += ")";
  KLRECBUFEMPTY(vt->scratch);
  if (!indexName.empty()) {
    FIELDHANDLE fh = 0;
    if ((code = KLFLDHANDLE(h, indexName.c_str(), &fh)) != 0) return fail(code, indexName);
    vt->view = Acquire(vt->path, static_cast<int16_t>(fh), &code);
    if (vt->view == nullptr) return fail(code, vt->path + " index " + indexName);
    vt->view->base = vt->table;
    vt->viewField = static_cast<int16_t>(fh);
    // Only views of incremental indexes take searches: a probe tells.
    RECORDHANDLE probe = 0;
    int16_t exact = 0;
    if ((code = KLRECBUFOPEN(vt->view->handle, &probe)) != 0) return fail(code, indexName);
    code = KLRECNEAR(vt->view->handle, probe, 1, &exact);
    KLRECBUFCLOSE(probe);
    if (code == 33) return fail(0, "index=" + indexName + " needs an incremental index");
    if (code != 0 && code != 89) return fail(code, vt->path + " index " + indexName);
  }
  const int rc = sqlite3_declare_vtab(db, sql.c_str());
  if (rc != SQLITE_OK) return fail(0, "cannot declare the columns");
  *out = &vt.release()->base;
  return SQLITE_OK;
}

int Disconnect(sqlite3_vtab *base) {
  FreeVTab(reinterpret_cast<VTab *>(base));
  if (--gEngineUsers == 0) KLEXIT();
  return SQLITE_OK;
}

// ---- Planning ---------------------------------------------------------------

int BestIndex(sqlite3_vtab *base, sqlite3_index_info *info) {
  VTab *vt = reinterpret_cast<VTab *>(base);
  RECORDNUMBER n = 0;
  KLTBLNRECS(vt->table->handle, &n);
  const double rows = n > 0 ? static_cast<double>(n) : 1.0;
  // The constraints each plan uses: [0] rowid, [1] key low, [2] key high,
  // [3] view low, [4] view high.
  int use[5] = {-1, -1, -1, -1, -1};
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto &c = info->aConstraint[i];
    if (!c.usable) continue;
    const int op = c.op;
    const bool eq = op == SQLITE_INDEX_CONSTRAINT_EQ;
    const bool low = eq || op == SQLITE_INDEX_CONSTRAINT_GT || op == SQLITE_INDEX_CONSTRAINT_GE;
    const bool high = eq || op == SQLITE_INDEX_CONSTRAINT_LT || op == SQLITE_INDEX_CONSTRAINT_LE;
    if (c.iColumn == -1 && eq) use[0] = i;
    int base2 = -1;
    if (vt->keyFields > 0 && c.iColumn == 0)
      base2 = 1;
    else if (vt->viewField > 0 && c.iColumn == vt->viewField - 1)
      base2 = 3;
    if (base2 < 0) continue;
    // Text in another collation than the engine's byte order is SQLite's to
    // compare; so is a range over code page 437 text, whose order in the
    // index is not the order of the UTF-8 texts SQLite compares.
    const Column &col = vt->cols[c.iColumn];
    if (col.kind == Kind::kAlpha || col.kind == Kind::kDate) {
      const char *coll = sqlite3_vtab_collation(info, i);
      if (coll != nullptr && sqlite3_stricmp(coll, "BINARY") != 0) continue;
      if (col.kind == Kind::kAlpha && vt->cp437 && !eq) continue;
    }
    if (low && (use[base2] < 0 || eq)) use[base2] = i;
    if (high && (use[base2 + 1] < 0 || eq)) use[base2 + 1] = i;
  }
  int plan = 0;
  double cost = rows;
  double est = rows;
  int orderCol = -2;  // the column the plan delivers in order; -1 rowid
  if (use[0] >= 0) {
    plan = kRowidEq;
    cost = 1;
    est = 1;
  } else if (use[1] >= 0 || use[2] >= 0) {
    plan = (use[1] >= 0 ? kKeyLow : 0) | (use[2] >= 0 ? kKeyHigh : 0);
    const bool eq = use[1] >= 0 && use[1] == use[2];
    est = eq ? (vt->keyFields == 1 ? 1 : 10) : rows / (plan == (kKeyLow | kKeyHigh) ? 8 : 3);
    cost = 10 + est;
    orderCol = 0;
  } else if (use[3] >= 0 || use[4] >= 0) {
    plan = (use[3] >= 0 ? kViewLow : 0) | (use[4] >= 0 ? kViewHigh : 0);
    const bool eq = use[3] >= 0 && use[3] == use[4];
    est = eq ? 10 : rows / (plan == (kViewLow | kViewHigh) ? 8 : 3);
    cost = 20 + 2 * est;
    orderCol = vt->viewField - 1;
  } else if (vt->viewField > 0 && info->nOrderBy == 1 && !info->aOrderBy[0].desc &&
             info->aOrderBy[0].iColumn == vt->viewField - 1 &&
             !(vt->cp437 && vt->cols[vt->viewField - 1].kind == Kind::kAlpha)) {
    plan = kViewOrder;  // read in the order asked for: no sort
    cost = rows * 1.5;
    orderCol = vt->viewField - 1;
  } else {
    orderCol = vt->keyFields > 0 ? 0 : -1;  // a scan goes in key (or record) order
  }
  if (use[0] >= 0 && use[0] == use[1]) use[1] = -1;
  int argIndex = 1;
  const int slots[5] = {0, 1, 2, 3, 4};
  const int bits[5] = {kRowidEq, kKeyLow, kKeyHigh, kViewLow, kViewHigh};
  int given[16];
  int nGiven = 0;
  for (int s : slots) {
    if (!(plan & bits[s]) || use[s] < 0) continue;
    // An equality used as both bounds is handed over once.
    bool dup = false;
    for (int k = 0; k < nGiven; ++k) dup = dup || given[k] == use[s];
    if (dup) continue;
    given[nGiven++] = use[s];
    info->aConstraintUsage[use[s]].argvIndex = argIndex++;
  }
  // A scan in key order, or record order (the rowid) on an unkeyed table.
  if (orderCol >= 0 && vt->cp437 && vt->cols[orderCol].kind == Kind::kAlpha) orderCol = -2;
  if (info->nOrderBy == 1 && !info->aOrderBy[0].desc && orderCol != -2 &&
      (info->aOrderBy[0].iColumn == orderCol || (plan == 0 && info->aOrderBy[0].iColumn == -1)))
    info->orderByConsumed = 1;
  // What EXPLAIN QUERY PLAN shows.
  const char *how = "scan";
  std::string on;
  if (plan == kRowidEq) {
    how = "record number";
  } else if (plan & (kKeyLow | kKeyHigh)) {
    how = "primary index";
    on = vt->cols[0].name;
  } else if (plan & (kViewLow | kViewHigh | kViewOrder)) {
    how = "secondary index";
    on = vt->cols[vt->viewField - 1].name;
  }
  info->idxStr =
      on.empty() ? sqlite3_mprintf("%s", how) : sqlite3_mprintf("%s on %s", how, on.c_str());
  info->needToFreeIdxStr = 1;
  info->idxNum = plan;
  info->estimatedCost = cost;
  info->estimatedRows = static_cast<sqlite3_int64>(est < 1 ? 1 : est);
  if (plan == kRowidEq) info->idxFlags = SQLITE_INDEX_SCAN_UNIQUE;
  return SQLITE_OK;
}

// ---- Cursors ----------------------------------------------------------------

int Open(sqlite3_vtab *base, sqlite3_vtab_cursor **out) {
  auto *c = new Cursor;
  *out = &c->base;
  (void)base;
  return SQLITE_OK;
}

int Close(sqlite3_vtab_cursor *base) {
  Cursor *c = reinterpret_cast<Cursor *>(base);
  if (c->src != nullptr && c->src->base->owner == c) c->src->base->owner = nullptr;
  if (c->rec != 0) KLRECBUFCLOSE(c->rec);
  delete c;
  return SQLITE_OK;
}

// Reads record c->pos of the cursor's handle into its buffer.
int Load(Cursor *c) {
  if (c->loaded) return SQLITE_OK;
  Shared *s = c->src;
  Shared *b = s->base;
  // A scan steps to the next record; any other read goes to its number.
  const bool next = b->owner == c && b->ownerSrc == s && b->ownerPos == c->pos - 1;
  int16_t code = next ? KLRECNEXT(s->handle) : KLRECGOTO(s->handle, c->pos);
  if (code == 0) code = KLRECGET(s->handle, c->rec);
  b->owner = nullptr;
  if (code != 0) return SetError(c->base.pVtab, code);
  b->owner = c;
  b->ownerSrc = s;
  b->ownerPos = c->pos;
  c->loaded = true;
  return SQLITE_OK;
}

// Ends the scan at a row above the upper bound.
int CheckBound(Cursor *c) {
  if (c->eof || c->boundField == 0) return SQLITE_OK;
  const int rc = Load(c);
  if (rc != SQLITE_OK) return rc;
  Val v;
  const int16_t code = ReadField(Vt(&c->base), c->rec, c->boundField, &v);
  if (code != 0) return SetError(c->base.pVtab, code);
  if (c->equal ? v.type == SQLITE_NULL || Compare(v, c->high) != 0
               : v.type != SQLITE_NULL && Compare(v, c->high) > 0)
    c->eof = true;
  return SQLITE_OK;
}

int Filter(sqlite3_vtab_cursor *base, int plan, const char *, int argc, sqlite3_value **argv) {
  Cursor *c = reinterpret_cast<Cursor *>(base);
  VTab *vt = Vt(base);
  const bool onView = (plan & (kViewLow | kViewHigh | kViewOrder)) != 0;
  Shared *src = onView ? vt->view : vt->table;
  if (c->src != src && c->rec != 0) {
    KLRECBUFCLOSE(c->rec);
    c->rec = 0;
  }
  c->src = src;
  int16_t code = 0;
  if (c->rec == 0 && (code = KLRECBUFOPEN(src->handle, &c->rec)) != 0)
    return SetError(base->pVtab, code);
  c->eof = false;
  c->single = false;
  c->loaded = false;
  c->boundField = 0;
  c->equal = false;
  if ((code = KLTBLNRECS(src->handle, &c->nRecs)) != 0) return SetError(base->pVtab, code);
  c->pos = 1;
  int arg = 0;
  if (plan & kRowidEq) {
    const Val v = FromSqlite(argv[arg++]);
    c->single = true;
    if (v.type != SQLITE_INTEGER || v.i < 1 || v.i > c->nRecs)
      c->eof = true;
    else
      c->pos = static_cast<RECORDNUMBER>(v.i);
    return SQLITE_OK;
  }
  const int lowBit = onView ? kViewLow : kKeyLow, highBit = onView ? kViewHigh : kKeyHigh;
  const int16_t field = onView ? vt->viewField : 1;
  sqlite3_value *low = (plan & lowBit) ? argv[arg++] : nullptr;
  sqlite3_value *high = (plan & highBit) ? (arg < argc ? argv[arg++] : low) : nullptr;
  if (high != nullptr && sqlite3_value_type(high) == SQLITE_NULL) {
    c->eof = true;  // nothing compares with NULL
    return SQLITE_OK;
  }
  if (high != nullptr) {
    c->high = FromSqlite(high);
    c->boundField = field;
  }
  if (low != nullptr) {
    if (sqlite3_value_type(low) == SQLITE_NULL) {
      c->eof = true;
      return SQLITE_OK;
    }
    KLRECBUFEMPTY(c->rec);
    code = PutField(vt, c->rec, field, low);
    if (code == 0) {
      int16_t exact = 0;
      src->base->owner = nullptr;
      code = KLRECNEAR(src->handle, c->rec, 1, &exact);
      if (code == 89) {
        c->eof = true;
        return SQLITE_OK;
      }
      if (code != 0) return SetError(base->pVtab, code);
      if ((code = KLRECNUM(src->handle, &c->pos)) != 0) return SetError(base->pVtab, code);
      c->equal = high == low;
    }
    // A value the field cannot hold (a fraction for a long, text for a
    // number): the scan starts at the first record and SQLite filters.
  }
  if (c->nRecs == 0 || c->pos > c->nRecs) c->eof = true;
  return CheckBound(c);
}

int Next(sqlite3_vtab_cursor *base) {
  Cursor *c = reinterpret_cast<Cursor *>(base);
  c->loaded = false;
  if (c->single || ++c->pos > c->nRecs) {
    c->eof = true;
    return SQLITE_OK;
  }
  return CheckBound(c);
}

int Eof(sqlite3_vtab_cursor *base) { return reinterpret_cast<Cursor *>(base)->eof; }

int ColumnValue(sqlite3_vtab_cursor *base, sqlite3_context *ctx, int i) {
  Cursor *c = reinterpret_cast<Cursor *>(base);
  const int rc = Load(c);
  if (rc != SQLITE_OK) return rc;
  Val v;
  const int16_t code = ReadField(Vt(base), c->rec, i + 1, &v);
  if (code != 0) return SetError(base->pVtab, code);
  switch (v.type) {
    case SQLITE_INTEGER:
      sqlite3_result_int64(ctx, v.i);
      break;
    case SQLITE_FLOAT:
      sqlite3_result_double(ctx, v.d);
      break;
    case SQLITE_TEXT:
      sqlite3_result_text(ctx, v.s.c_str(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
      break;
    default:
      sqlite3_result_null(ctx);
  }
  return SQLITE_OK;
}

int RowidOf(Cursor *c, sqlite3_int64 *rowid);

int Rowid(sqlite3_vtab_cursor *base, sqlite3_int64 *rowid) {
  Cursor *c = reinterpret_cast<Cursor *>(base);
  const int rc = RowidOf(c, rowid);
  Shared *t = Vt(base)->table;
  if (rc == SQLITE_OK && t->txUsers > 0) t->handedOut[*rowid] = t->changes.size();
  return rc;
}

int RowidOf(Cursor *c, sqlite3_int64 *rowid) {
  sqlite3_vtab_cursor *base = &c->base;
  VTab *vt = Vt(base);
  if (c->src == vt->table) {
    *rowid = c->pos;
    return SQLITE_OK;
  }
  // A view's row: its record number in the table, found by its key.
  int rc = Load(c);
  if (rc != SQLITE_OK) return rc;
  KLRECBUFEMPTY(vt->scratch);
  // The key fields are copied over by value into a buffer of the table.
  for (int f = 1; f <= vt->keyFields; ++f) {
    Val v;
    int16_t code = ReadField(vt, c->rec, f, &v);
    if (code != 0) return SetError(base->pVtab, code);
    const FIELDHANDLE fh = static_cast<FIELDHANDLE>(f);
    const Column &col = vt->cols[f - 1];
    if (v.type == SQLITE_NULL)
      code = KLFLDEMPTY(vt->scratch, fh);
    else if (col.kind == Kind::kAlpha) {
      char buf[256];
      code = KLGETALPHA(c->rec, fh, sizeof buf, buf);
      if (code == 0) code = KLPUTALPHA(vt->scratch, fh, buf);
    } else if (col.kind == Kind::kDate) {
      int32_t d = 0;
      code = KLGETDATE(c->rec, fh, &d);
      if (code == 0) code = KLPUTDATE(vt->scratch, fh, d);
    } else if (col.kind == Kind::kDouble) {
      code = KLPUTDOUB(vt->scratch, fh, v.d);
    } else {
      code = KLPUTLONG(vt->scratch, fh, static_cast<int32_t>(v.i));
    }
    if (code != 0) return SetError(base->pVtab, code);
  }
  RECORDNUMBER n = 0;
  vt->table->owner = nullptr;
  int16_t code = KLRECFIND(vt->table->handle, vt->scratch, vt->keyFields);
  if (code == 0) code = KLRECNUM(vt->table->handle, &n);
  if (code != 0) return SetError(base->pVtab, code);
  *rowid = n;
  return SQLITE_OK;
}

// ---- Writing ----------------------------------------------------------------

int16_t ReadRaw(const VTab *vt, RECORDHANDLE r, RawRecord *out) {
  out->assign(vt->cols.size(), RawField{});
  for (size_t k = 0; k < vt->cols.size(); ++k) {
    const FIELDHANDLE f = static_cast<FIELDHANDLE>(k + 1);
    RawField &v = (*out)[k];
    int16_t blank = 0;
    int16_t code = KLFLDBLANK(r, f, &blank);
    if (code != 0) return code;
    v.blank = blank != 0;
    if (v.blank) continue;
    switch (vt->cols[k].kind) {
      case Kind::kAlpha: {
        char buf[256];
        code = KLGETALPHA(r, f, sizeof buf, buf);
        v.s = buf;
        break;
      }
      case Kind::kDate:
        code = KLGETDATE(r, f, &v.i);
        break;
      case Kind::kDouble:
        code = KLGETDOUB(r, f, &v.d);
        break;
      default:
        code = KLGETLONG(r, f, &v.i);
    }
    if (code != 0) return code;
  }
  return 0;
}

int16_t WriteRaw(const VTab *vt, RECORDHANDLE r, const RawRecord &rec) {
  int16_t code = KLRECBUFEMPTY(r);
  for (size_t k = 0; code == 0 && k < rec.size(); ++k) {
    const FIELDHANDLE f = static_cast<FIELDHANDLE>(k + 1);
    const RawField &v = rec[k];
    if (v.blank) continue;
    switch (vt->cols[k].kind) {
      case Kind::kAlpha:
        code = KLPUTALPHA(r, f, v.s.c_str());
        break;
      case Kind::kDate:
        code = KLPUTDATE(r, f, v.i);
        break;
      case Kind::kDouble:
        code = KLPUTDOUB(r, f, v.d);
        break;
      case Kind::kShort:
        code = KLPUTSHORT(r, f, static_cast<int16_t>(v.i));
        break;
      case Kind::kLong:
        code = KLPUTLONG(r, f, v.i);
        break;
    }
  }
  return code;
}

// The record number now of a row SQLite was given as rowid: moved through
// the changes made since it was handed out. 0 when this transaction deleted
// that record.
RECORDNUMBER Follow(const Shared *t, sqlite3_int64 rowid) {
  auto it = t->handedOut.find(rowid);
  if (it == t->handedOut.end() || rowid < 1 || rowid > INT32_MAX)
    return static_cast<RECORDNUMBER>(rowid);
  RECORDNUMBER n = static_cast<RECORDNUMBER>(rowid);
  for (size_t k = it->second; k < t->changes.size(); ++k) {
    const Change &c = t->changes[k];
    if (c.kind == Change::kUpdate && n == c.from) {
      n = c.to;
      continue;
    }
    if (c.kind != Change::kInsert) {  // the record at from went away
      if (n == c.from) return 0;
      if (n > c.from) --n;
    }
    if (c.kind != Change::kDelete && n >= c.to) ++n;  // one came in at to
  }
  return n;
}

int WriteError(VTab *vt, const char *what) {
  sqlite3_free(vt->base.zErrMsg);
  vt->base.zErrMsg = sqlite3_mprintf("kltable: %s", what);
  return SQLITE_ERROR;
}

// Fills the scratch buffer from the column values of an insert or update.
int FillScratch(VTab *vt, int argc, sqlite3_value **argv) {
  int16_t code = KLRECBUFEMPTY(vt->scratch);
  if (code != 0) return SetError(&vt->base, code);
  for (int k = 0; k + 2 < argc && k < static_cast<int>(vt->cols.size()); ++k) {
    code = PutField(vt, vt->scratch, k + 1, argv[k + 2]);
    if (code == -1) {
      const std::string what = "a value of another type for " + vt->cols[k].name;
      return WriteError(vt, what.c_str());
    }
    if (code != 0) return SetError(&vt->base, code);
  }
  return SQLITE_OK;
}

// On a table that other programs share, the records this transaction
// changes stay locked until it ends, so that undoing a change cannot meet
// another program's change of the same record. 107 (no network) and a
// private table need no lock.
int16_t LockCurrent(Shared *t, LOCKHANDLE *lock) {
  *lock = 0;
  int16_t locked = 0;
  int16_t code = KLRECLOCKED(t->handle, &locked);
  if (code == 107) return 0;
  if (code != 0) return code;
  if (locked) {
    // Ours already, or another program's: KLRECLOCK tells.
    for (LOCKHANDLE h : t->locks) {
      RECORDNUMBER here = 0, there = 0;
      KLRECNUM(t->handle, &here);
      if (KLRECGOTOLOCK(t->handle, h) == 0 && KLRECNUM(t->handle, &there) == 0 && there == here)
        return 0;
      KLRECGOTO(t->handle, here);
    }
  }
  code = KLRECLOCK(t->handle, lock);
  if (code == 0) t->locks.push_back(*lock);
  return code;
}

int Update(sqlite3_vtab *base, int argc, sqlite3_value **argv, sqlite3_int64 *rowid) {
  VTab *vt = reinterpret_cast<VTab *>(base);
  Shared *t = vt->table;
  const TABLEHANDLE h = t->handle;
  int16_t code = 0;
  Change ch{};
  t->owner = nullptr;
  if (argc > 1 && sqlite3_value_type(argv[0]) == SQLITE_NULL) {  // insert
    if (sqlite3_value_type(argv[1]) != SQLITE_NULL)
      return WriteError(vt, "the rowid is the record number: it cannot be given");
    int rc = FillScratch(vt, argc, argv);
    if (rc != SQLITE_OK) return rc;
    code = vt->keyFields > 0 ? KLRECINSERT(h, vt->scratch) : KLRECAPPEND(h, vt->scratch);
    RECORDNUMBER n = 0;
    if (code == 0) code = KLRECNUM(h, &n);
    if (code == 0) code = LockCurrent(t, &ch.lock);
    if (code != 0 && n == 0) return SetError(base, code);
    ch.kind = Change::kInsert;
    ch.to = n;
    t->changes.push_back(ch);
    if (code != 0) return SetError(base, code);  // in the log: the rollback undoes it
    *rowid = n;
    return SQLITE_OK;
  }
  const RECORDNUMBER at = Follow(t, sqlite3_value_int64(argv[0]));
  if (at == 0) return SQLITE_OK;  // already deleted by this statement
  if ((code = KLRECGOTO(h, at)) != 0 || (code = LockCurrent(t, &ch.lock)) != 0 ||
      (code = KLRECGET(h, vt->scratch)) != 0 || (code = ReadRaw(vt, vt->scratch, &ch.before)) != 0)
    return SetError(base, code);
  ch.from = at;
  if (argc == 1) {  // delete
    if ((code = KLRECDELETE(h)) != 0) return SetError(base, code);
    ch.kind = Change::kDelete;
    if (ch.lock != 0) t->locks.pop_back();  // a deletion lets go of its lock
    t->changes.push_back(ch);
    return SQLITE_OK;
  }
  if (sqlite3_value_int64(argv[1]) != sqlite3_value_int64(argv[0]))
    return WriteError(vt, "the rowid is the record number: it cannot be changed");
  int rc = FillScratch(vt, argc, argv);
  if (rc != SQLITE_OK) return rc;
  if ((code = KLRECUPDATE(h, vt->scratch)) != 0) return SetError(base, code);
  ch.kind = Change::kUpdate;
  code = KLRECNUM(h, &ch.to);
  t->changes.push_back(ch);
  return code != 0 ? SetError(base, code) : SQLITE_OK;
}

// Undoes the changes after the first `keep`, last first, by the inverse
// changes. The table then holds what it held before them.
int16_t Undo(VTab *vt, size_t keep) {
  Shared *t = vt->table;
  const TABLEHANDLE h = t->handle;
  int16_t first = 0;
  t->owner = nullptr;
  while (t->changes.size() > keep) {
    Change c = t->changes.back();
    t->changes.pop_back();
    int16_t code = 0;
    switch (c.kind) {
      case Change::kInsert:
        code = KLRECGOTO(h, c.to);
        if (code == 0) code = KLRECDELETE(h);
        break;
      case Change::kDelete: {
        RECORDNUMBER n = 0;
        code = WriteRaw(vt, vt->scratch, c.before);
        if (code == 0) code = KLTBLNRECS(h, &n);
        if (code == 0 && vt->keyFields > 0)
          code = KLRECINSERT(h, vt->scratch);
        else if (code == 0 && c.from > n)
          code = KLRECAPPEND(h, vt->scratch);
        else if (code == 0) {
          code = KLRECGOTO(h, c.from);
          if (code == 0) code = KLRECINSERT(h, vt->scratch);
        }
        break;
      }
      case Change::kUpdate:
        code = WriteRaw(vt, vt->scratch, c.before);
        if (code == 0) code = KLRECGOTO(h, c.to);
        if (code == 0) code = KLRECUPDATE(h, vt->scratch);
        break;
    }
    if (first == 0) first = code;
  }
  return first;
}

// The end of a transaction: its locks go, its bookkeeping is cleared.
void EndTransaction(Shared *t) {
  for (LOCKHANDLE l : t->locks) KLRECUNLOCK(t->handle, l);
  t->locks.clear();
  t->changes.clear();
  t->savepoints.clear();
  t->handedOut.clear();
}

int Begin(sqlite3_vtab *base) {
  Shared *t = reinterpret_cast<VTab *>(base)->table;
  if (t->txUsers++ == 0) EndTransaction(t);
  return SQLITE_OK;
}

int Sync(sqlite3_vtab *base) {
  // The changes reach the disk: one save of every changed table.
  const int16_t code = KLSAVE();
  return code != 0 ? SetError(base, code) : SQLITE_OK;
}

int Commit(sqlite3_vtab *base) {
  Shared *t = reinterpret_cast<VTab *>(base)->table;
  if (t->txUsers > 0 && --t->txUsers == 0) EndTransaction(t);
  return SQLITE_OK;
}

int Rollback(sqlite3_vtab *base) {
  VTab *vt = reinterpret_cast<VTab *>(base);
  Shared *t = vt->table;
  int16_t code = Undo(vt, 0);
  if (code == 0) code = KLSAVE();
  if (t->txUsers > 0 && --t->txUsers == 0) EndTransaction(t);
  return code != 0 ? SetError(base, code) : SQLITE_OK;
}

int Savepoint(sqlite3_vtab *base, int n) {
  Shared *t = reinterpret_cast<VTab *>(base)->table;
  t->savepoints.emplace(n, t->changes.size());
  return SQLITE_OK;
}

int ReleaseSavepoint(sqlite3_vtab *base, int n) {
  Shared *t = reinterpret_cast<VTab *>(base)->table;
  t->savepoints.erase(t->savepoints.lower_bound(n), t->savepoints.end());
  return SQLITE_OK;
}

int RollbackTo(sqlite3_vtab *base, int n) {
  VTab *vt = reinterpret_cast<VTab *>(base);
  Shared *t = vt->table;
  auto it = t->savepoints.find(n);
  if (it == t->savepoints.end()) return SQLITE_OK;
  const int16_t code = Undo(vt, it->second);
  t->savepoints.erase(t->savepoints.upper_bound(n), t->savepoints.end());
  return code != 0 ? SetError(base, code) : SQLITE_OK;
}

sqlite3_module gModule = {
    /* iVersion */ 2,
    /* xCreate */ Connect,
    /* xConnect */ Connect,
    /* xBestIndex */ BestIndex,
    /* xDisconnect */ Disconnect,
    /* xDestroy */ Disconnect,
    /* xOpen */ Open,
    /* xClose */ Close,
    /* xFilter */ Filter,
    /* xNext */ Next,
    /* xEof */ Eof,
    /* xColumn */ ColumnValue,
    /* xRowid */ Rowid,
    /* xUpdate */ Update,
    /* xBegin */ Begin,
    /* xSync */ Sync,
    /* xCommit */ Commit,
    /* xRollback */ Rollback,
    /* xFindFunction */ nullptr,
    /* xRename */ nullptr,
    /* xSavepoint */ Savepoint,
    /* xRelease */ ReleaseSavepoint,
    /* xRollbackTo */ RollbackTo,
    /* xShadowName */ nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int sqlite3_klsqlite_init(
    sqlite3 *db, char **, const sqlite3_api_routines *api) {
  SQLITE_EXTENSION_INIT2(api);
  return sqlite3_create_module(db, "kltable", &gModule, nullptr);
}
