// native.cc - the compiled half of the Python package `tableengine`.
//
// Every engine call here is an exported call of engine/api/engine_api.h (the
// read, search and write API); nothing reaches the engine's insides. The
// Python half (tableengine/__init__.py) holds the module lock around every
// call into this module, so the engine, which is single-threaded, never sees
// two calls at once; the interpreter lock stays held during engine calls.
//
// What is done here rather than in Python is what runs once per record or per
// value: rows are built as tuples (or as instances of the table's row class, a
// tuple subclass) a batch per call, and values are checked against their
// field before they are put into a record buffer.
#include <Python.h>
#include <datetime.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/engine_api.h"

namespace py = pybind11;

namespace {

// Field kinds as the package spells them.
enum class Kind : char {
  kAlpha = 'A',
  kShort = 'S',
  kLong = 'L',
  kNumber = 'N',
  kCurrency = '$',
  kDate = 'D'
};

// Day numbers of the engine are proleptic Gregorian ordinals, 1 January of
// year 1 being day 1: the same numbering as datetime.date.toordinal(). The
// dates Python can hold are days 1 to 3652059 (31 December 9999).
constexpr int32_t kMaxPythonDay = 3652059;
constexpr int16_t kBlankShort = INT16_MIN;
constexpr int32_t kBlankLong = INT32_MIN;

// tableengine._make_error(code, message, context). A plain reference, kept
// for the life of the process: it must not be let go after the interpreter
// has ended.
PyObject *errorFactory = nullptr;

[[noreturn]] void raiseEngine(int16_t code, const std::string &context) {
  py::object err = py::reinterpret_borrow<py::object>(errorFactory)(code, KLERRMSG(code), context);
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
  throw py::error_already_set();
}

void check(int16_t code, const std::string &context) {
  if (code != 0) raiseEngine(code, context);
}

// Civil date of a day number (days from 1 January of year 1 = 1).
void civilFromDay(int32_t day, int &y, int &m, int &d) {
  // Shift to days since 0000-03-01 (the algorithm's era start).
  int64_t z = static_cast<int64_t>(day) + 305;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t yy = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2 ? 1 : 0));
}

int32_t dayFromCivil(int y, int m, int d) {
  int64_t yy = y - (m <= 2 ? 1 : 0);
  int64_t era = yy / 400;
  int64_t yoe = yy - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int32_t>(era * 146097 + doe - 305);
}

// A table or view handle with its record buffer and field list.
class Handle {
 public:
  Handle(std::string name, int16_t indexField, bool saveEveryChange, const std::string &encoding,
         const std::string &errors, py::object currency)
      : encoding_(encoding), errors_(errors), currency_(std::move(currency)) {
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    TABLEHANDLE th = 0;
    int16_t openCode;
    {
      // An open on a shared directory may wait for another program's lock
      // file: other threads run meanwhile (the module lock keeps them out of
      // the engine).
      py::gil_scoped_release release;
      openCode = KLTBLOPEN(buf.data(), &th, indexField, saveEveryChange ? 1 : 0);
    }
    check(openCode, name);
    th_ = th;
    int16_t code = KLRECBUFOPEN(th_, &rh_);
    if (code != 0) {
      KLTBLCLOSE(th_);
      th_ = 0;
      raiseEngine(code, name);
    }
    try {
      readFields();
      buildDecoder();
    } catch (...) {
      close();
      throw;
    }
  }
  ~Handle() = default;

  void close() {
    if (th_ == 0) return;
    KLRECBUFCLOSE(rh_);
    int16_t code = KLTBLCLOSE(th_);
    th_ = 0;
    rh_ = 0;
    check(code, path_);
  }
  // After the engine stopped (KLEXIT, a fork): the handles are gone already.
  void forget() {
    th_ = 0;
    rh_ = 0;
  }
  bool isOpen() const { return th_ != 0; }

  std::string path() const { return path_; }
  // (name, type, width) per field, and the key field count.
  py::list fields() const {
    py::list out;
    for (size_t i = 0; i < kinds_.size(); ++i) {
      std::string type(1, static_cast<char>(kinds_[i]));
      if (kinds_[i] == Kind::kAlpha) type += std::to_string(widths_[i]);
      out.append(py::make_tuple(names_[i], type, widths_[i]));
    }
    return out;
  }
  int keyFields() const { return nKey_; }
  void setRowType(py::object rowType) { rowType_ = std::move(rowType); }

  int32_t count() {
    RECORDNUMBER n = 0;
    check(KLTBLNRECS(live(), &n), path_);
    return n;
  }
  int32_t current() {
    RECORDNUMBER n = 0;
    check(KLRECNUM(live(), &n), path_);
    return n;
  }

  // Records start..start+count-1 (1-based), as rows.
  py::list fetch(int32_t start, int32_t count) {
    py::list out(0);
    if (count <= 0) return out;
    check(KLRECGOTO(live(), start), path_);
    for (int32_t i = 0; i < count; ++i) {
      if (i > 0) {
        int16_t code = KLRECNEXT(th_);
        if (code == 101) break;  // the table shrank under us (another program)
        check(code, path_);
      }
      check(KLRECGET(th_, rh_), path_);
      py::object row = makeRow(start + i);
      if (PyList_Append(out.ptr(), row.ptr()) != 0) throw py::error_already_set();
    }
    return out;
  }

  // The current record as a row.
  py::object currentRow() {
    check(KLRECGET(live(), rh_), path_);
    return makeRow(0);
  }

  // Columns of records start..start+count-1: per field a bytes object of
  // native int16/int32/float64 values and a bytes mask (1 = blank) for the
  // numeric kinds, a list of values for text and dates.
  py::list columns(int32_t start, int32_t count) {
    size_t nf = kinds_.size();
    std::vector<std::string> data(nf), masks(nf);
    std::vector<py::list> lists(nf);
    for (size_t f = 0; f < nf; ++f) lists[f] = py::list(0);
    if (count > 0) {
      check(KLRECGOTO(live(), start), path_);
      for (int32_t i = 0; i < count; ++i) {
        if (i > 0) {
          int16_t code = KLRECNEXT(th_);
          if (code == 101) break;
          check(code, path_);
        }
        check(KLRECGET(th_, rh_), path_);
        for (size_t f = 0; f < nf; ++f) {
          FIELDHANDLE fh = static_cast<FIELDHANDLE>(f + 1);
          switch (kinds_[f]) {
            case Kind::kShort: {
              int16_t v = 0;
              checkField(KLGETSHORT(rh_, fh, &v), f);
              masks[f].push_back(v == kBlankShort ? 1 : 0);
              if (v == kBlankShort) v = 0;
              data[f].append(reinterpret_cast<const char *>(&v), sizeof v);
              break;
            }
            case Kind::kLong: {
              int32_t v = 0;
              checkField(KLGETLONG(rh_, fh, &v), f);
              masks[f].push_back(v == kBlankLong ? 1 : 0);
              if (v == kBlankLong) v = 0;
              data[f].append(reinterpret_cast<const char *>(&v), sizeof v);
              break;
            }
            case Kind::kNumber:
            case Kind::kCurrency: {
              double v = 0;
              checkField(KLGETDOUB(rh_, fh, &v), f);
              if (isBlankDouble(v)) v = std::nan("");
              data[f].append(reinterpret_cast<const char *>(&v), sizeof v);
              break;
            }
            default: {
              py::object v = readValue(f, start + i, /*decimalCurrency=*/false);
              if (PyList_Append(lists[f].ptr(), v.ptr()) != 0) throw py::error_already_set();
            }
          }
        }
      }
    }
    py::list out;
    for (size_t f = 0; f < nf; ++f) {
      switch (kinds_[f]) {
        case Kind::kShort:
        case Kind::kLong:
          out.append(py::make_tuple(py::bytes(data[f]), py::bytes(masks[f])));
          break;
        case Kind::kNumber:
        case Kind::kCurrency:
          out.append(py::bytes(data[f]));
          break;
        default:
          out.append(lists[f]);
      }
    }
    return out;
  }

  // ---- Searches ----
  // The first record whose leading fields hold values (a table), or whose
  // indexed field holds values[0] (a view); nearest: or the first above.
  // None when there is none.
  py::object find(const py::sequence &values, bool nearest) {
    live();
    size_t n = values.size();
    if (n == 0 || n > kinds_.size())
      throw py::value_error("find needs 1 to " + std::to_string(kinds_.size()) + " values");
    check(KLRECBUFEMPTY(rh_), path_);
    if (indexField_ != 0) {
      if (n != 1) throw py::value_error("a view's find takes one value, of its field");
      putValue(static_cast<size_t>(indexField_ - 1), values[0]);
    } else {
      for (size_t i = 0; i < n; ++i) putValue(i, values[i]);
    }
    int16_t code;
    if (nearest) {
      int16_t exact = 0;
      code = KLRECNEAR(th_, rh_, static_cast<int16_t>(n), &exact);
    } else {
      code = KLRECFIND(th_, rh_, static_cast<int16_t>(n));
    }
    if (code == 89) return py::none();
    check(code, path_);
    return currentRow();
  }

  // Up to limit rows after record after (0: from the first) whose field
  // `field` (0-based) holds value and whose other fields in `others`
  // ((field, value) pairs) read equal to theirs. Returns (rows, last record
  // number searched, done).
  py::tuple where(size_t field, const py::object &value, const py::list &others, int32_t after,
                  int32_t limit) {
    live();
    check(KLRECBUFEMPTY(rh_), path_);
    putValue(field, value);
    std::vector<std::pair<size_t, py::object>> extra;
    for (py::handle o : others) {
      auto pair = o.cast<py::tuple>();
      extra.emplace_back(pair[0].cast<size_t>(), normalise(pair[1]));
    }
    FIELDHANDLE fh = static_cast<FIELDHANDLE>(field + 1);
    int16_t begin = KL_FROM_FIRST;
    if (after > 0) {
      check(KLRECGOTO(th_, after), path_);
      begin = KL_FROM_NEXT;
    }
    py::list rows(0);
    int32_t last = after;
    while (static_cast<int32_t>(rows.size()) < limit) {
      int16_t code = KLFLDFIND(th_, rh_, fh, begin);
      if (code == 89) return py::make_tuple(rows, last, true);
      check(code, path_);
      begin = KL_FROM_NEXT;
      RECORDNUMBER at = 0;
      check(KLRECNUM(th_, &at), path_);
      last = at;
      // The search value stays in rh_; the record is read into a second
      // buffer so that the next search still has it.
      check(KLRECGET(th_, readBuf()), path_);
      bool match = true;
      std::swap(rh_, rh2_);
      try {
        for (auto &[f, v] : extra) {
          py::object got = readValue(f, at, false);
          int eq = PyObject_RichCompareBool(got.ptr(), v.ptr(), Py_EQ);
          if (eq < 0) throw py::error_already_set();
          if (!eq) {
            match = false;
            break;
          }
        }
        if (match) {
          py::object row = makeRow(at);
          if (PyList_Append(rows.ptr(), row.ptr()) != 0) throw py::error_already_set();
        }
      } catch (...) {
        std::swap(rh_, rh2_);
        throw;
      }
      std::swap(rh_, rh2_);
    }
    return py::make_tuple(rows, last, false);
  }

  // ---- Changes ----
  void insert(const py::object &row) {
    live();
    fill(row, /*fromCurrent=*/false);
    check(KLRECAPPEND(th_, rh_), path_);
  }
  void update(int32_t recNo, const py::object &row) {
    live();
    if (recNo > 0) check(KLRECGOTO(th_, recNo), path_);
    fill(row, /*fromCurrent=*/true);
    check(KLRECUPDATE(th_, rh_), path_);
  }
  void remove(int32_t recNo) {
    live();
    if (recNo > 0) check(KLRECGOTO(th_, recNo), path_);
    check(KLRECDELETE(th_), path_);
  }
  int16_t lock(int32_t recNo) {
    live();
    if (recNo > 0) check(KLRECGOTO(th_, recNo), path_);
    LOCKHANDLE lh = 0;
    check(KLRECLOCK(th_, &lh), path_);
    return lh;
  }
  void unlock(int16_t lockHandle) { check(KLRECUNLOCK(live(), lockHandle), path_); }
  bool locked(int32_t recNo) {
    live();
    if (recNo > 0) check(KLRECGOTO(th_, recNo), path_);
    int16_t is = 0;
    check(KLRECLOCKED(th_, &is), path_);
    return is != 0;
  }
  void createIndex(int field, bool incremental) {
    check(KLINDEXCREATE(live(), static_cast<FIELDHANDLE>(field), incremental ? 1 : 0), path_);
  }
  void dropIndex(int field) {
    check(KLINDEXDELETE(live(), static_cast<FIELDHANDLE>(field)), path_);
  }

 private:
  TABLEHANDLE live() {
    if (th_ == 0) throw py::value_error("the table is closed");
    return th_;
  }

  RECORDHANDLE readBuf() {
    if (rh2_ == 0) check(KLRECBUFOPEN(th_, &rh2_), path_);
    return rh2_;
  }

  void readFields() {
    char buf[300];
    check(KLTBLNAME(th_, sizeof buf, buf), "");
    path_ = buf;
    int16_t nf = 0, nk = 0;
    check(KLRECNFLDS(th_, &nf), path_);
    check(KLKEYNFLDS(th_, &nk), path_);
    nKey_ = nk;
    for (int16_t f = 1; f <= nf; ++f) {
      char name[64], type[16];
      FIELDHANDLE fh = static_cast<FIELDHANDLE>(f);
      check(KLFLDNAME(th_, fh, sizeof name, name), path_);
      check(KLFLDTYPE(th_, fh, sizeof type, type), path_);
      names_.emplace_back(name);
      Kind kind;
      int width;
      switch (type[0]) {
        case 'A':
          kind = Kind::kAlpha;
          width = std::atoi(type + 1);
          break;
        case 'S':
          kind = Kind::kShort;
          width = 2;
          break;
        case 'D':
          kind = Kind::kDate;
          width = 4;
          break;
        case '$':
          kind = Kind::kCurrency;
          width = 8;
          break;
        case 'N': {
          // The long (4 bytes) and number (8 bytes) types share the type
          // string "N"; a fraction goes only into a number field.
          int16_t code = KLPUTDOUB(rh_, fh, 0.5);
          KLRECBUFEMPTY(rh_);
          kind = code == 0 ? Kind::kNumber : Kind::kLong;
          width = code == 0 ? 8 : 4;
          break;
        }
        default:
          throw py::value_error("field " + std::string(name) + " of " + path_ +
                                " has a type that cannot be read: " + type);
      }
      kinds_.push_back(kind);
      widths_.push_back(width);
      if (kind == Kind::kAlpha) alphaBuf_.resize(std::max<size_t>(alphaBuf_.size(), width + 1));
    }
  }

  // A table of the code page's characters: byte -> code point, -1 for a byte
  // the code page does not define (or a code page that is not one byte per
  // character: then every text goes through Python's codec).
  void buildDecoder() {
    decode_.assign(256, -1);
    asciiSame_ = true;
    for (int b = 0; b < 256; ++b) {
      char c = static_cast<char>(b);
      PyObject *s = PyUnicode_Decode(&c, 1, encoding_.c_str(), "strict");
      if (s == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
        PyErr_Clear();
        if (b < 128) asciiSame_ = false;
        continue;
      }
      if (PyUnicode_GET_LENGTH(s) == 1)
        decode_[b] = static_cast<int32_t>(PyUnicode_READ_CHAR(s, 0));
      Py_DECREF(s);
      if (b < 128 && decode_[b] != b) asciiSame_ = false;
    }
    for (int b = 0; b < 256; ++b)
      if (decode_[b] < 0) singleByte_ = false;
  }

  [[noreturn]] void fieldError(int16_t code, size_t f) {
    raiseEngine(code, path_ + " field " + names_[f]);
  }
  void checkField(int16_t code, size_t f) {
    if (code != 0) fieldError(code, f);
  }

  static bool isBlankDouble(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits == ~uint64_t{0};
  }

  py::object decodeText(const char *s, size_t n) {
    bool ascii = true;
    for (size_t i = 0; i < n; ++i)
      if (static_cast<unsigned char>(s[i]) >= 128) {
        ascii = false;
        break;
      }
    PyObject *out;
    if (ascii && asciiSame_) {
      out = PyUnicode_DecodeASCII(s, static_cast<Py_ssize_t>(n), nullptr);
    } else if (singleByte_) {
      std::vector<Py_UCS4> cps(n);
      for (size_t i = 0; i < n; ++i)
        cps[i] = static_cast<Py_UCS4>(decode_[static_cast<unsigned char>(s[i])]);
      out = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(), static_cast<Py_ssize_t>(n));
    } else {
      out = PyUnicode_Decode(s, static_cast<Py_ssize_t>(n), encoding_.c_str(), errors_.c_str());
    }
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
  }

  // The value of field f of the record in rh_ (read with KLRECGET).
  py::object readValue(size_t f, int32_t recNo, bool decimalCurrency) {
    FIELDHANDLE fh = static_cast<FIELDHANDLE>(f + 1);
    switch (kinds_[f]) {
      case Kind::kAlpha: {
        checkField(KLGETALPHA(rh_, fh, static_cast<int16_t>(alphaBuf_.size()), alphaBuf_.data()),
                   f);
        size_t n = std::strlen(alphaBuf_.data());
        if (n == 0) return py::none();
        return decodeText(alphaBuf_.data(), n);
      }
      case Kind::kShort: {
        int16_t v = 0;
        checkField(KLGETSHORT(rh_, fh, &v), f);
        if (v == kBlankShort) return py::none();
        return py::reinterpret_steal<py::object>(PyLong_FromLong(v));
      }
      case Kind::kLong: {
        int32_t v = 0;
        checkField(KLGETLONG(rh_, fh, &v), f);
        if (v == kBlankLong) return py::none();
        return py::reinterpret_steal<py::object>(PyLong_FromLong(v));
      }
      case Kind::kNumber:
      case Kind::kCurrency: {
        double v = 0;
        checkField(KLGETDOUB(rh_, fh, &v), f);
        if (isBlankDouble(v)) return py::none();
        py::object x = py::reinterpret_steal<py::object>(PyFloat_FromDouble(v));
        if (decimalCurrency && kinds_[f] == Kind::kCurrency && !currency_.is_none())
          return currency_(x);
        return x;
      }
      case Kind::kDate: {
        int32_t v = 0;
        checkField(KLGETDATE(rh_, fh, &v), f);
        if (v == kBlankLong) return py::none();
        if (v < 1 || v > kMaxPythonDay) {
          std::string where = recNo > 0 ? " of record " + std::to_string(recNo) : "";
          throw py::value_error("field " + names_[f] + where + " holds day number " +
                                std::to_string(v) +
                                ", outside the dates Python holds (years 1 to 9999)");
        }
        int y, m, d;
        civilFromDay(v, y, m, d);
        PyObject *date = PyDate_FromDate(y, m, d);
        if (date == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(date);
      }
    }
    return py::none();
  }

  py::object makeRow(int32_t recNo) {
    size_t nf = kinds_.size();
    PyObject *row;
    if (rowType_.is_none()) {
      row = PyTuple_New(static_cast<Py_ssize_t>(nf));
    } else {
      // The row class is a tuple subclass without a dict (a named tuple):
      // made as tuple.__new__ makes such instances.
      auto *type = reinterpret_cast<PyTypeObject *>(rowType_.ptr());
      row = type->tp_alloc(type, static_cast<Py_ssize_t>(nf));
    }
    if (row == nullptr) throw py::error_already_set();
    py::object holder = py::reinterpret_steal<py::object>(row);
    for (size_t f = 0; f < nf; ++f) {
      py::object v = readValue(f, recNo, true);
      PyTuple_SET_ITEM(row, static_cast<Py_ssize_t>(f), v.release().ptr());
    }
    return holder;
  }

  // A search value in the form a read gives back (text without trailing
  // blanks, "" as None), for comparing with values read.
  static py::object normalise(const py::object &v) {
    if (PyUnicode_Check(v.ptr())) {
      py::str s = v.attr("rstrip")(" ");
      if (PyUnicode_GET_LENGTH(s.ptr()) == 0) return py::none();
      return s;
    }
    return v;
  }

  [[noreturn]] void badValue(size_t f, const std::string &why) {
    throw py::value_error("field " + names_[f] + ": " + why);
  }
  [[noreturn]] void badType(size_t f, const py::handle &v, const char *wanted) {
    std::string got = Py_TYPE(v.ptr())->tp_name;
    throw py::type_error("field " + names_[f] + " takes " + wanted + ", not " + got);
  }

  // A whole number for an integer field: int (not bool), or a float or
  // Decimal without a fraction.
  int64_t wholeNumber(size_t f, const py::handle &v, int64_t lo, int64_t hi) {
    PyObject *o = v.ptr();
    if (PyBool_Check(o)) badType(f, v, "a whole number");
    py::object asInt;
    if (PyLong_Check(o)) {
      asInt = py::reinterpret_borrow<py::object>(o);
    } else if (PyFloat_Check(o) || isDecimal(v)) {
      py::object isInt = PyFloat_Check(o) ? v.attr("is_integer")() : py::bool_(true);
      if (!PyFloat_Check(o)) {
        if (!v.attr("is_finite")().cast<bool>()) badValue(f, "not a finite number");
        isInt = py::bool_(v.attr("__eq__")(v.attr("to_integral_value")()).cast<bool>());
      } else if (!std::isfinite(PyFloat_AS_DOUBLE(o))) {
        badValue(f, "not a finite number");
      }
      if (!isInt.cast<bool>())
        badValue(f, py::repr(v).cast<std::string>() + " is not a whole number");
      asInt = py::reinterpret_steal<py::object>(PyNumber_Long(o));
      if (!asInt) throw py::error_already_set();
    } else if (PyIndex_Check(o)) {
      asInt = py::reinterpret_steal<py::object>(PyNumber_Index(o));
      if (!asInt) throw py::error_already_set();
    } else {
      badType(f, v, "a whole number");
    }
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(asInt.ptr(), &overflow);
    if (overflow != 0 || x < lo || x > hi)
      badValue(f, py::repr(v).cast<std::string>() + " is outside " + std::to_string(lo) + ".." +
                      std::to_string(hi));
    return x;
  }

  static bool isDecimal(const py::handle &v) {
    static PyObject *decimalType = nullptr;
    if (decimalType == nullptr) {
      py::object t = py::module_::import("decimal").attr("Decimal");
      decimalType = t.release().ptr();
    }
    return PyObject_IsInstance(v.ptr(), decimalType) == 1;
  }

  // Checks value for field f and puts it into rh_; None makes it blank.
  void putValue(size_t f, const py::handle &v) {
    FIELDHANDLE fh = static_cast<FIELDHANDLE>(f + 1);
    PyObject *o = v.ptr();
    if (o == Py_None) {
      checkField(KLFLDEMPTY(rh_, fh), f);
      return;
    }
    switch (kinds_[f]) {
      case Kind::kAlpha: {
        if (!PyUnicode_Check(o)) badType(f, v, "a str");
        std::string bytes;
        if (asciiSame_ && PyUnicode_IS_ASCII(o)) {
          Py_ssize_t n = 0;
          const char *s = PyUnicode_AsUTF8AndSize(o, &n);
          bytes.assign(s, static_cast<size_t>(n));
        } else {
          PyObject *b = PyUnicode_AsEncodedString(o, encoding_.c_str(), "strict");
          if (b == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
            PyErr_Clear();
            badValue(f, py::repr(v).cast<std::string>() + " cannot be written in " + encoding_);
          }
          bytes.assign(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
          Py_DECREF(b);
        }
        if (bytes.find('\0') != std::string::npos)
          badValue(f, "a text cannot hold the character NUL");
        // Trailing blanks are never stored, so they do not count against the
        // width.
        bytes.erase(bytes.find_last_not_of(' ') + 1);
        if (bytes.size() > static_cast<size_t>(widths_[f]))
          badValue(f, py::repr(v).cast<std::string>() + " is longer than " +
                          std::to_string(widths_[f]) + " characters");
        checkField(KLPUTALPHA(rh_, fh, bytes.c_str()), f);
        return;
      }
      case Kind::kShort: {
        // -32768 is the blank of the type, so it is no value.
        int64_t x = wholeNumber(f, v, -32767, 32767);
        checkField(KLPUTSHORT(rh_, fh, static_cast<int16_t>(x)), f);
        return;
      }
      case Kind::kLong: {
        int64_t x = wholeNumber(f, v, -2147483647LL, 2147483647LL);
        checkField(KLPUTLONG(rh_, fh, static_cast<int32_t>(x)), f);
        return;
      }
      case Kind::kNumber:
      case Kind::kCurrency: {
        if (PyBool_Check(o) ||
            !(PyFloat_Check(o) || PyLong_Check(o) || isDecimal(v) || PyIndex_Check(o)))
          badType(f, v, "a number");
        double x = PyFloat_AsDouble(o);
        if (x == -1.0 && PyErr_Occurred()) {
          if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
          PyErr_Clear();
          badValue(f, py::repr(v).cast<std::string>() + " is too large");
        }
        if (!std::isfinite(x))
          badValue(f, py::repr(v).cast<std::string>() + " is not a finite number");
        checkField(KLPUTDOUB(rh_, fh, x), f);
        return;
      }
      case Kind::kDate: {
        if (!PyDate_Check(o) || PyDateTime_Check(o)) badType(f, v, "a datetime.date");
        int32_t day =
            dayFromCivil(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
        checkField(KLPUTDATE(rh_, fh, day), f);
        return;
      }
    }
  }

  // Fills rh_ from a row: a sequence of every field's value, or a mapping of
  // field names to values (the other fields blank, or as the current record
  // holds them when fromCurrent).
  void fill(const py::object &row, bool fromCurrent) {
    if (PyDict_Check(row.ptr()) ||
        (!PyTuple_Check(row.ptr()) && !PyList_Check(row.ptr()) && py::hasattr(row, "keys"))) {
      if (fromCurrent)
        check(KLRECGET(th_, rh_), path_);
      else
        check(KLRECBUFEMPTY(rh_), path_);
      py::object items = row.attr("items")();
      for (py::handle item : items) {
        auto kv = item.cast<py::tuple>();
        std::string name = py::str(kv[0]);
        size_t f = fieldIndex(name);
        putValue(f, kv[1]);
      }
      return;
    }
    if (PyUnicode_Check(row.ptr()) || !PySequence_Check(row.ptr()))
      throw py::type_error("a row is a sequence of the field values or a mapping of field names");
    py::sequence seq = py::reinterpret_borrow<py::sequence>(row);
    if (seq.size() != kinds_.size())
      throw py::value_error("a row of " + path_ + " has " + std::to_string(kinds_.size()) +
                            " values, not " + std::to_string(seq.size()));
    check(KLRECBUFEMPTY(rh_), path_);
    for (size_t f = 0; f < kinds_.size(); ++f) putValue(f, seq[f]);
  }

  size_t fieldIndex(const std::string &name) {
    for (size_t f = 0; f < names_.size(); ++f)
      if (strcasecmp(names_[f].c_str(), name.c_str()) == 0) return f;
    throw py::value_error(path_ + " has no field " + name);
  }

 public:
  void setIndexField(int16_t f) { indexField_ = f; }
  size_t fieldOf(const std::string &name) { return fieldIndex(name); }

 private:
  TABLEHANDLE th_ = 0;
  RECORDHANDLE rh_ = 0;
  RECORDHANDLE rh2_ = 0;
  int16_t indexField_ = 0;
  std::string path_;
  std::string encoding_;
  std::string errors_;
  py::object currency_;
  py::object rowType_ = py::none();
  std::vector<std::string> names_;
  std::vector<Kind> kinds_;
  std::vector<int> widths_;
  int nKey_ = 0;
  std::vector<char> alphaBuf_ = std::vector<char>(2);
  std::vector<int32_t> decode_;
  bool asciiSame_ = true;
  bool singleByte_ = true;
};

uint16_t packedType(const std::string &type) {
  if (type.empty()) throw py::value_error("empty field type");
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(type[0])));
  std::string rest = type.substr(1);
  if (c == 'A') {
    if (rest.empty() || rest.size() > 3 ||
        rest.find_first_not_of("0123456789") != std::string::npos)
      throw py::value_error("field type " + type + ": an alpha type is A1 to A255");
    int w = std::stoi(rest);
    if (w < 1 || w > 255)
      throw py::value_error("field type " + type + ": an alpha type is A1 to A255");
    return KLTYPE_ALPHA(w);
  }
  if (!rest.empty()) throw py::value_error("unknown field type " + type);
  switch (c) {
    case 'S':
      return KLTYPE_SHORT;
    case 'L':
      return KLTYPE_LONG;
    case 'N':
      return KLTYPE_NUMBER;
    case '$':
      return KLTYPE_CURRENCY;
    case 'D':
      return KLTYPE_DATE;
  }
  throw py::value_error("unknown field type " + type + " (A1..A255, S, L, N, $ or D)");
}

void create(const std::string &name, const std::vector<std::pair<std::string, std::string>> &fields,
            int key, bool replace) {
  if (fields.empty() || fields.size() > 255) throw py::value_error("a table has 1 to 255 fields");
  if (key < 0 || key > static_cast<int>(fields.size()))
    throw py::value_error("key must be 0 to the number of fields");
  std::vector<const char *> names;
  std::vector<uint16_t> types;
  for (auto &[n, t] : fields) {
    if (n.empty() || n.size() > 25)
      throw py::value_error("field name '" + n + "': 1 to 25 characters");
    names.push_back(n.c_str());
    types.push_back(packedType(t));
  }
  check(KLTBLCREATE(name.c_str(), static_cast<int16_t>(fields.size()), names.data(), types.data(),
                    static_cast<int16_t>(key), replace ? 1 : 0),
        name);
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  PyDateTime_IMPORT;
  m.doc() = "Compiled half of tableengine; use the tableengine package.";
  m.def("set_error_factory", [](py::object f) {
    Py_XDECREF(errorFactory);
    errorFactory = f.release().ptr();
  });
  m.def("errmsg", [](int16_t code) { return std::string(KLERRMSG(code)); });
  m.def("init", []() { return KLINIT(); });
  // The calls that may wait for other programs (the control file, lock
  // files) or write whole tables let other threads run meanwhile.
  m.def("netinit", [](const std::string &dir, int16_t type, const std::string &user) {
    py::gil_scoped_release release;
    return KLNETINIT(dir.c_str(), type, user.c_str());
  });
  m.def("exit", []() {
    py::gil_scoped_release release;
    return KLEXIT();
  });
  m.def("save", []() {
    int16_t code;
    {
      py::gil_scoped_release release;
      code = KLSAVE();
    }
    check(code, "");
  });
  m.def("exists", [](const std::string &name) {
    int16_t e = 0;
    check(KLTBLEXIST(name.c_str(), &e), name);
    return e != 0;
  });
  m.def("create", &create);
  m.def("check", [](const std::string &name) {
    std::vector<char> report(4096);
    int16_t problems = 0;
    check(KLTBLCHECK(name.c_str(), static_cast<int16_t>(report.size()), report.data(), &problems),
          name);
    return py::make_tuple(problems, std::string(report.data()));
  });
  m.def("set_max_size", [](int16_t mb) { check(KLTBLMAXSIZE(mb), std::to_string(mb) + " MB"); });
  m.def("packed_type", &packedType);
  m.def("day_number", [](int y, int mo, int d) { return dayFromCivil(y, mo, d); });

  py::class_<Handle>(m, "Handle")
      .def(py::init([](const std::string &name, int16_t indexField, bool save,
                       const std::string &enc, const std::string &errors, py::object currency) {
             auto *h = new Handle(name, indexField, save, enc, errors, std::move(currency));
             h->setIndexField(indexField);
             return h;
           }),
           py::arg("name"), py::arg("index_field"), py::arg("save"), py::arg("encoding"),
           py::arg("errors"), py::arg("currency"))
      .def("close", &Handle::close)
      .def("forget", &Handle::forget)
      .def_property_readonly("is_open", &Handle::isOpen)
      .def_property_readonly("path", &Handle::path)
      .def("fields", &Handle::fields)
      .def("key_fields", &Handle::keyFields)
      .def("set_row_type", &Handle::setRowType)
      .def("field_index", &Handle::fieldOf)
      .def("count", &Handle::count)
      .def("current", &Handle::current)
      .def("fetch", &Handle::fetch)
      .def("current_row", &Handle::currentRow)
      .def("columns", &Handle::columns)
      .def("find", &Handle::find)
      .def("where", &Handle::where)
      .def("insert", &Handle::insert)
      .def("update", &Handle::update)
      .def("delete", &Handle::remove)
      .def("lock", &Handle::lock)
      .def("unlock", &Handle::unlock)
      .def("locked", &Handle::locked)
      .def("create_index", &Handle::createIndex)
      .def("drop_index", &Handle::dropIndex);
}
