// fields.cc - field values and dates: the exported KLGET... functions,
// KLFLDBLANK, KLDATEENCODE and KLDATEDECODE, and the conversions between
// stored values and value kinds.
//
// Decoding (requested value kind by stored type code; "30" is a type mismatch,
// "31" a value that does not fit exactly):
//
//   kind    type 1      2         3            4                5, 6
//   alpha   copy + NUL  30        30           30               30
//   date    30          LODECODE  30           30               30
//   short   30          30        SHDECODE     LODECODE, 31     FLDECODE, DOUBTOINT, 31
//   long    30          30        SHDECODE     LODECODE         FLDECODE, DOUBTOLONG, 31
//   double  30          30        SHDECODE     LODECODE         FLDECODE
//
// Any other stored type gives 30. A blank field reads as its kind's blank:
// the empty string, or the decoding of eight zero bytes as the kind's own type
// (date and long -2147483648, short -32768, double the all-0xFF NaN).
#include "engine/api/fields.h"

#include <algorithm>
#include <cstring>

#include "engine/api/handles.h"
#include "engine/api/recbuf.h"
#include "engine/api/session.h"
#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/core/platform.h"
#include "engine/storage/field_types.h"
#include "engine/storage/table_file.h"

namespace kl {

namespace {

// The source a blank field is decoded from.
constexpr uint8_t kBlankSource[8] = {};

}  // namespace

int16_t DOUBTOINT(double x) {
  if (!(x <= 32767.0 && x >= -32767.0)) return 0;  // also a NaN
  return static_cast<int16_t>(x);
}

int32_t DOUBTOLONG(double x) {
  if (!(x <= 2147483647.0 && x >= -2147483647.0)) return 0;
  return static_cast<int32_t>(x);
}

int16_t DECODEVALFORFIELD(void *result, int16_t kind, const uint8_t *stored, uint8_t typeCode,
                          uint16_t width) {
  uint8_t type = typeCode;
  if (NULLP(stored, width)) {
    if (kind == kValueAlpha) {
      static_cast<char *>(result)[0] = '\0';
      return 1;
    }
    type = static_cast<uint8_t>(kind);
    stored = kBlankSource;
    width = sizeof kBlankSource;
  }
  if (width < FixedWidth(type)) return SETKLERROR(KLERR_TYPE_MISMATCH);
  switch (kind) {
    case kValueAlpha: {
      if (type != kTypeAlpha) break;
      auto *out = static_cast<char *>(result);
      std::memcpy(out, stored, width);
      out[width] = '\0';
      return 1;
    }
    case kValueDate:
      if (type != kTypeDate) break;
      *static_cast<int32_t *>(result) = LODECODE(stored);
      return 1;
    case kValueShort: {
      int16_t v;
      if (type == kTypeShort) {
        v = SHDECODE(stored);
      } else if (type == kTypeLong) {
        const int32_t l = LODECODE(stored);
        if (l < -32768 || l > 32767) return SETKLERROR(KLERR_OUT_OF_RANGE);
        v = static_cast<int16_t>(l);
      } else if (type == kTypeCurrency || type == kTypeNumber) {
        double d;
        FLDECODE(stored, &d);
        v = DOUBTOINT(d);
        if (static_cast<double>(v) != d) return SETKLERROR(KLERR_OUT_OF_RANGE);
      } else {
        break;
      }
      *static_cast<int16_t *>(result) = v;
      return 1;
    }
    case kValueLong: {
      int32_t v;
      if (type == kTypeShort) {
        v = SHDECODE(stored);
      } else if (type == kTypeLong) {
        v = LODECODE(stored);
      } else if (type == kTypeCurrency || type == kTypeNumber) {
        double d;
        FLDECODE(stored, &d);
        v = DOUBTOLONG(d);
        if (static_cast<double>(v) != d) return SETKLERROR(KLERR_OUT_OF_RANGE);
      } else {
        break;
      }
      *static_cast<int32_t *>(result) = v;
      return 1;
    }
    case kValueDouble: {
      double v;
      if (type == kTypeShort)
        v = SHDECODE(stored);
      else if (type == kTypeLong)
        v = LODECODE(stored);
      else if (type == kTypeCurrency || type == kTypeNumber)
        FLDECODE(stored, &v);
      else
        break;
      *static_cast<double *>(result) = v;
      return 1;
    }
    default:
      break;
  }
  return SETKLERROR(KLERR_TYPE_MISMATCH);
}

int16_t ENCODEVALFORFIELD(uint8_t *field, uint16_t packedType, const void *value, int16_t kind,
                          uint16_t width) {
  if (kind == kValueBlank) {
    std::memset(field, 0, width);
    return 1;
  }
  const uint8_t type = GENTYPE(packedType);
  if (width < FixedWidth(type)) return SETKLERROR(KLERR_TYPE_MISMATCH);
  switch (type) {
    case kTypeAlpha: {
      if (kind != kValueAlpha) break;
      const char *s = static_cast<const char *>(value);
      const size_t n = strnlen(s, width);
      std::memset(field, 0, width);
      std::memcpy(field, s, n);
      // Trailing blanks are never stored, so "AB " and "AB" are one key and a
      // value of blanks only is the blank field.
      for (size_t i = n; i > 0 && field[i - 1] == ' '; --i) field[i - 1] = 0;
      return 1;
    }
    case kTypeDate:
      if (kind != kValueDate) break;
      LOENCODE(field, *static_cast<const int32_t *>(value));
      return 1;
    case kTypeShort: {
      int16_t v;
      if (kind == kValueShort) {
        v = *static_cast<const int16_t *>(value);
      } else if (kind == kValueLong) {
        const int32_t l = *static_cast<const int32_t *>(value);
        if (l < -32768 || l > 32767) return SETKLERROR(KLERR_OUT_OF_RANGE);
        v = static_cast<int16_t>(l);
      } else if (kind == kValueDouble) {
        const double d = *static_cast<const double *>(value);
        v = DOUBTOINT(d);
        if (static_cast<double>(v) != d) return SETKLERROR(KLERR_OUT_OF_RANGE);
      } else {
        break;
      }
      SHENCODE(field, v);
      return 1;
    }
    case kTypeCurrency:
    case kTypeNumber: {
      double d;
      if (kind == kValueShort)
        d = *static_cast<const int16_t *>(value);
      else if (kind == kValueLong)
        d = *static_cast<const int32_t *>(value);
      else if (kind == kValueDouble)
        d = *static_cast<const double *>(value);
      else
        break;
      FLENCODE(field, d);
      return 1;
    }
    default:
      break;
  }
  return SETKLERROR(KLERR_TYPE_MISMATCH);
}

int16_t CKFLDTYPE(const RD *rd, FIELDHANDLE fh, int16_t kind) {
  if (kind == kValueAny) return 1;
  if (FAMILY(FIELDTYPE(rd, fh)) != FAMILY(static_cast<uint16_t>(kind)))
    return SETKLERROR(KLERR_TYPE_MISMATCH);
  return 1;
}

int16_t CHKFLDVALPARM(RECORDHANDLE rh, FIELDHANDLE fh, int16_t kind) {
  if (!ISVALKLSTATE() || !ISVALIDRECHANDLE(rh)) return 0;
  if (fh < 1 || fh > CURRRD->numFields) return SETKLERROR(KLERR_INVALID_FIELD_HANDLE);
  return CKFLDTYPE(CURRRD, fh, kind);
}

namespace {

// Runs a field function's work in its call frame. The buffer of a table
// handle is read without any file work (the handle check only looks at the
// handle list), so the call takes the light frame; the check of a
// secondary-index handle may bring a shared table's header up to date, so
// such a call keeps the full frame, as does one on a buffer not in use (it
// only fails). h is RECTBL of the buffer: the pool read only, 0 for a buffer
// not in use.
template <class F>
int16_t FieldCall(TABLEHANDLE h, F &&work) {
  if (h != 0 && !ISSXHANDLE(h)) return KlLightCall(work);
  return KlCall(work);
}

// A field that passed the checks: its packed type and its bytes in the buffer.
struct CheckedField {
  uint16_t packed = 0;
  const uint8_t *bytes = nullptr;
};

// CHKFLDVALPARM inside a field function's call frame, which has just made the
// state check (ISVALKLSTATE: the three codes cleared, the engine running);
// nothing since can have changed either, so it is not made again. The other
// checks follow in CHKFLDVALPARM's order with its codes. h is RECTBL(rh),
// read just before the frame, which touches no buffer: ISVALIDRECHANDLE(rh)
// is "rh in use (h != 0), then ISVALIDHANDLE(h)", so the pool is not looked
// up again. The field is located once: the handle check has made the
// buffer's table current, so CURRRD is the descriptor RECGET would look up
// for rh, and the bytes are RECGET's.
bool CheckField(RECORDHANDLE rh, TABLEHANDLE h, FIELDHANDLE fh, int16_t kind,
                CheckedField *field) {
  if (h == 0) return SETKLERROR(KLERR_INVALID_RECORD_HANDLE);
  if (!ISVALIDHANDLE(h)) return false;
  const RD *rd = CURRRD;
  if (fh < 1 || fh > rd->numFields) return SETKLERROR(KLERR_INVALID_FIELD_HANDLE);
  const uint16_t packed = FIELDTYPE(rd, fh);
  // CKFLDTYPE on the type just read.
  if (kind != kValueAny && FAMILY(packed) != FAMILY(static_cast<uint16_t>(kind)))
    return SETKLERROR(KLERR_TYPE_MISMATCH);
  field->packed = packed;
  field->bytes = RECBUFPTRS[rh - 1] + FLDOFFSET(rd, fh - 1);
  return true;
}

// Decodes a checked field.
int16_t DecodeField(const CheckedField &field, void *result, int16_t kind) {
  return DECODEVALFORFIELD(result, kind, field.bytes, GENTYPE(field.packed), PREC(field.packed));
}

// DECODEVALFORFIELD for a field that is not blank and is stored in at least
// its type's fixed width as the kind's own type, or for a double or a long
// as any numeric type that converts without a check (short or long for a
// double, short for a long): the same decoding, without the general
// dispatch. False, with nothing written, for every other case (a value that
// must be checked to fit, a mismatch), which the general decoding answers.
bool DecodeOwnType(const CheckedField &field, void *result, int16_t kind) {
  const uint8_t type = GENTYPE(field.packed);
  const uint8_t width = PREC(field.packed);
  const uint8_t *v = field.bytes;
  if (NULLP(v, width)) return false;
  switch (kind) {
    case kValueShort:
      if (type != kTypeShort || width < 2) return false;
      *static_cast<int16_t *>(result) = SHDECODE(v);
      return true;
    case kValueLong:
      if (type == kTypeShort && width >= 2) {
        *static_cast<int32_t *>(result) = SHDECODE(v);
        return true;
      }
      if (type != kTypeLong || width < 4) return false;
      *static_cast<int32_t *>(result) = LODECODE(v);
      return true;
    case kValueDate:
      if (type != kTypeDate || width < 4) return false;
      *static_cast<int32_t *>(result) = LODECODE(v);
      return true;
    case kValueDouble:
      if (type == kTypeCurrency || type == kTypeNumber) {
        if (width < 8) return false;
        FLDECODE(v, static_cast<double *>(result));
      } else if (type == kTypeLong && width >= 4) {
        *static_cast<double *>(result) = LODECODE(v);
      } else if (type == kTypeShort && width >= 2) {
        *static_cast<double *>(result) = SHDECODE(v);
      } else {
        return false;
      }
      return true;
    default:
      return false;
  }
}

// The usual field call, in one piece: the checks of the light frame and of
// CheckField, asked first without any effect, and when every one passes the
// effects that way would have, made here. A call that fails any of them
// takes the general way (FieldCall), which asks them all again in their
// order and sets the code, so every outcome but success is the general
// way's. Success here gives the same answer because:
//  - no frame in use, no exception pending and no memory level open: the
//    light frame would push the call's frame and take its light exit, and
//    the work (the checks, SETHANDLEGLOBALS of a table handle, a decode)
//    raises nothing, takes no memory and sets neither INT_ERROR_CODE nor
//    HW_ERROR_CODE, so the frame has nothing to do;
//  - the stack check (OSCKSTK's, in line) asks for 512 bytes more than
//    CKSTACK(1000), since it is asked a few frames higher up than the light
//    frame asks it; the memory check is CKMEM(2048)'s own question;
//  - the buffer is in use for a table handle (not a view) whose entry is in
//    use: ISVALIDRECHANDLE and ISVALIDHANDLE pass, and SETHANDLEGLOBALS makes
//    the stores below (CURRSXFLD 0, no index cursor);
//  - the field handle is in range and its family fits the kind.
// Returns false with nothing changed, or true with the three codes cleared
// (ISVALKLSTATE), the buffer's table current and the field located.
//
// What the checks of the buffer and its table entry found for the last
// handle (everything but the frame, stack and memory checks and the field
// handle) is kept under recordCheckStamp: while the stamp stands still no
// engine call has ended and no buffer has been opened or closed, so the same
// checks would find the same, and the next field call on that handle asks
// only the field's own questions. A field list is read in place: with fh
// within `fields` (the number of fields and both lists' lengths), this is
// what FIELDTYPE(rd, fh) and FLDOFFSET(rd, fh - 1) give.
struct CheckedHandle {
  uint64_t stamp = 0;  // recordCheckStamp when checked; 0: nothing kept
  RECORDHANDLE rh = 0;
  int16_t entry = 0;  // BASEHANDLE of the buffer's table handle
  TableEntry *e = nullptr;
  RD *rd = nullptr;
  uint8_t *buf = nullptr;  // RECBUFPTRS[rh - 1]
  const uint16_t *types = nullptr;
  const uint16_t *offsets = nullptr;
  size_t fields = 0;
};
CheckedHandle checkedHandle;

// The buffer and table checks of FastField, made in full; true, with
// checkedHandle holding what they found, when every one passes.
[[gnu::noinline]] bool CheckHandle(RECORDHANDLE rh) {
  checkedHandle.stamp = 0;
  if (RECBUFPTRS == nullptr || rh < 1 || rh > MAXRECBUFS || RECBUFPTRS[rh - 1] == nullptr)
    return false;
  const TABLEHANDLE h = RECBUFTBLS[rh - 1];
  if (h == 0 || ISSXHANDLE(h)) return false;
  const int16_t i = BASEHANDLE(h);
  if (FHNDLLIST == nullptr || i < 0 || i >= MAXTABLES) return false;
  TableEntry *e = &FHNDLLIST[i];
  RD *rd = e->rd;
  if (rd == nullptr) return false;
  CheckedHandle &c = checkedHandle;
  c.rh = rh;
  c.entry = i;
  c.e = e;
  c.rd = rd;
  c.buf = RECBUFPTRS[rh - 1];
  c.types = rd->fieldTypes.data();
  c.offsets = rd->fieldOffsets.data();
  c.fields =
      std::min<size_t>({static_cast<size_t>(std::max<int>(rd->numFields, 0)), rd->fieldTypes.size(),
                        rd->fieldOffsets.empty() ? 0 : rd->fieldOffsets.size() - 1});
  c.stamp = recordCheckStamp;
  return true;
}

// OSCKSTK's question, answered in line: the thread's stack bounds are found
// once per thread (ThreadStackBounds keeps them), so they are kept here too,
// and the stack pointer is this call's frame, a little above OSCKSTK's own.
struct StackRoom {
  bool known = false;
  uintptr_t low = 0, high = 0;
};
thread_local StackRoom stackRoom;

[[gnu::always_inline]] inline bool EnoughStack(uint16_t limit) {
  StackRoom &s = stackRoom;
  if (!s.known) [[unlikely]] {
    ThreadStackBounds(&s.low, &s.high);
    s.known = true;
  }
  if (s.low == 0 && s.high == 0) return true;  // unknown bounds: nothing to measure
  const auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return sp > s.low + limit && sp < s.high;
}

[[gnu::always_inline]] inline bool FastField(RECORDHANDLE rh, FIELDHANDLE fh, int16_t kind,
                                             CheckedField *field) {
  if (STACKX != 0 || EXVECTOR != 0 || ACTMEMPTR >= 0 || ISAM_STATE != 1) return false;
  // Asked first, while nothing else is held in registers across the calls.
  if (!EnoughStack(1000 + 512) || !OSMEMREQ(2048 + 512)) return false;
  if ((checkedHandle.stamp != recordCheckStamp || checkedHandle.rh != rh) && !CheckHandle(rh))
    return false;
  const CheckedHandle &c = checkedHandle;
  if (fh < 1 || fh > c.fields) return false;
  const uint16_t packed = c.types[fh - 1];
  if (kind != kValueAny && FAMILY(packed) != FAMILY(static_cast<uint16_t>(kind))) return false;
  TableEntry *e = c.e;
  KL_ERROR_CODE = 0;
  HW_ERROR_CODE = 0;
  INT_ERROR_CODE = 0;
  CURRSXFLD = 0;
  CURRBHNDL = c.entry;
  CURRRD = c.rd;
  CURRRCB = e->rcb;
  CURRTBUF = e;
  CURRSXRCB = nullptr;
  e->lastSxField = 0;
  e->lastSxRcb = nullptr;
  field->packed = packed;
  field->bytes = c.buf + (fh == 1 ? 0 : c.offsets[fh - 1]);
  return true;
}

}  // namespace

namespace {

// The caller's result of a failed read: 0 of the kind's type.
[[gnu::noinline]] void ClearResult(void *result, int16_t kind) {
  if (result == nullptr) return;
  switch (kind) {
    case kValueShort:
      *static_cast<int16_t *>(result) = 0;
      break;
    case kValueLong:
    case kValueDate:
      *static_cast<int32_t *>(result) = 0;
      break;
    case kValueDouble:
      *static_cast<double *>(result) = 0.0;
      break;
    default:
      break;
  }
}

}  // namespace

// The result holds 0 after every failure. It is cleared on the ways that
// fail only, not first: the usual read writes it once, as before.
int16_t GETFLDVALUE(RECORDHANDLE rh, FIELDHANDLE fh, void *result, int16_t kind) {
  CheckedField fast;
  if (FastField(rh, fh, kind, &fast)) {
    if (result == nullptr) return SETKLERROR(KLERR_INVALID_ARGUMENT), KL_ERROR_CODE;
    if (!DecodeOwnType(fast, result, kind) && !DecodeField(fast, result, kind))
      ClearResult(result, kind);
    return KL_ERROR_CODE;
  }
  const TABLEHANDLE h = RECTBL(rh);
  const int16_t code = FieldCall(h, [&] {
    CheckedField field;
    if (!CheckField(rh, h, fh, kind, &field)) return;
    if (result == nullptr) {
      SETKLERROR(KLERR_INVALID_ARGUMENT);
      return;
    }
    DecodeField(field, result, kind);
  });
  if (code != 0) ClearResult(result, kind);
  return code;
}

}  // namespace kl

using namespace kl;

int16_t KLGETSHORT(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, int16_t *value) {
  return GETFLDVALUE(recHandle, fldHandle, value, kValueShort);
}

int16_t KLGETLONG(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, int32_t *value) {
  return GETFLDVALUE(recHandle, fldHandle, value, kValueLong);
}

int16_t KLGETDOUB(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, double *value) {
  return GETFLDVALUE(recHandle, fldHandle, value, kValueDouble);
}

int16_t KLGETDATE(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, int32_t *value) {
  return GETFLDVALUE(recHandle, fldHandle, value, kValueDate);
}

namespace {

// A failed KLGETALPHA leaves the empty text in a buffer that holds one.
[[gnu::noinline]] void ClearAlpha(char *buf, int16_t bufSize) {
  if (buf != nullptr && bufSize >= 1) buf[0] = '\0';
}

// KLGETALPHA's work on a checked field. A value that is not stored as alpha
// is decoded into a private buffer first, so the caller's buffer only
// receives the whole string and its terminator, or the empty text when they
// do not fit.
void GetAlpha(const CheckedField &field, int16_t bufSize, char *buf) {
  char value[kAlphaBufSize];
  if (buf == nullptr) {
    SETKLERROR(KLERR_INVALID_ARGUMENT);
    return;
  }
  const char *text = value;
  size_t len;
  if (GENTYPE(field.packed) == kTypeAlpha) {
    // An alpha value is its bytes up to the first zero byte or the width:
    // measured in place, it needs no copy through the private buffer.
    text = reinterpret_cast<const char *>(field.bytes);
    len = strnlen(text, PREC(field.packed));
  } else {
    if (!DecodeField(field, value, kValueAlpha)) return ClearAlpha(buf, bufSize);
    len = std::strlen(value);
  }
  if (bufSize > 0 && len < static_cast<size_t>(bufSize)) {
    std::memcpy(buf, text, len);
    buf[len] = '\0';
  } else {
    SETKLERROR(KLERR_BUFFER_TOO_SMALL);
    ClearAlpha(buf, bufSize);
  }
}

// KLFLDBLANK's work on a checked field.
void GetBlank(const CheckedField &field, int16_t *isBlank) {
  if (isBlank == nullptr) {
    SETKLERROR(KLERR_INVALID_ARGUMENT);
    return;
  }
  *isBlank = NULLP(field.bytes, PREC(field.packed));
}

}  // namespace

int16_t KLGETALPHA(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, int16_t bufSize, char *buf) {
  CheckedField fast;
  if (FastField(recHandle, fldHandle, kValueAlpha, &fast)) {
    GetAlpha(fast, bufSize, buf);
    return KL_ERROR_CODE;
  }
  const TABLEHANDLE h = RECTBL(recHandle);
  const int16_t code = FieldCall(h, [&] {
    CheckedField field;
    if (!CheckField(recHandle, h, fldHandle, kValueAlpha, &field)) return;
    GetAlpha(field, bufSize, buf);
  });
  if (code != 0) ClearAlpha(buf, bufSize);
  return code;
}

int16_t KLFLDBLANK(RECORDHANDLE recHandle, FIELDHANDLE fldHandle, int16_t *isBlank) {
  CheckedField fast;
  if (FastField(recHandle, fldHandle, kValueAny, &fast)) {
    GetBlank(fast, isBlank);
    return KL_ERROR_CODE;
  }
  const TABLEHANDLE h = RECTBL(recHandle);
  const int16_t code = FieldCall(h, [&] {
    CheckedField field;
    if (!CheckField(recHandle, h, fldHandle, kValueAny, &field)) return;
    GetBlank(field, isBlank);
  });
  if (code != 0 && isBlank != nullptr) *isBlank = 0;
  return code;
}

// Needs no engine state: works before the engine is started.
int16_t KLDATEENCODE(int16_t month, int16_t day, int16_t year, int32_t *date) {
  KL_ERROR_CODE = 0;
  if (date != nullptr) *date = 0;
  if (date == nullptr) {
    SETKLERROR(KLERR_INVALID_ARGUMENT);
    return KL_ERROR_CODE;
  }
  if (year >= 0 && year < 100) year = static_cast<int16_t>(year + 1900);
  if (CHKDATE(month, day, year))
    *date = DATOLO(month, day, year);
  else
    SETKLERROR(KLERR_INVALID_DATE);
  return KL_ERROR_CODE;
}

// Day numbers below 1 (the blank date -2147483648 among them) and after
// 31 December 32767 name no date that KLDATEENCODE could have produced: they
// are refused with code 73 and zero outputs rather than turned into a bogus
// month/day/year.
int16_t KLDATEDECODE(int32_t date, int16_t *month, int16_t *day, int16_t *year) {
  KL_ERROR_CODE = 0;
  if (month != nullptr) *month = 0;
  if (day != nullptr) *day = 0;
  if (year != nullptr) *year = 0;
  static const int32_t lastDay = DATOLO(12, 31, 32767);
  if (month == nullptr || day == nullptr || year == nullptr)
    SETKLERROR(KLERR_INVALID_ARGUMENT);
  else if (date < 1 || date > lastDay)
    SETKLERROR(KLERR_INVALID_DATE);
  else
    LOTODA(month, day, year, date);
  return KL_ERROR_CODE;
}
