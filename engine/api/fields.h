// fields.h - reading field values out of record buffers, converting between
// stored values and the forms callers use, and the checks behind the exported
// field functions.
//
// A value kind names the form a caller wants or supplies: its codes 1..5 share
// their numbers (and so their families) with the type codes 1..5.
#ifndef ENGINE_API_FIELDS_H
#define ENGINE_API_FIELDS_H

#include <cstdint>

#include "engine/api/engine_api.h"

namespace kl {

struct RD;

constexpr int16_t kValueAlpha = 1;    // zero-terminated string
constexpr int16_t kValueDate = 2;     // int32_t day number
constexpr int16_t kValueShort = 3;    // int16_t
constexpr int16_t kValueLong = 4;     // int32_t
constexpr int16_t kValueDouble = 5;   // double
constexpr int16_t kValueBlank = 100;  // encoding only: make the field blank
constexpr int16_t kValueAny = -1;     // no value converted (no type check)

// Longest alpha value and its terminator: the size a decoded alpha result needs.
constexpr int kAlphaBufSize = 256;

// Converts the stored value at `stored` (a field of type code `typeCode` and
// `width` bytes) into `*result` as value kind `kind`. An alpha result needs
// width + 1 bytes; a blank field gives the kind's blank (the table in
// fields.cc). Returns 1; or 0 with KLERR_TYPE_MISMATCH (no conversion) or
// KLERR_OUT_OF_RANGE (does not fit exactly), leaving *result unchanged.
// Never raises.
int16_t DECODEVALFORFIELD(void *result, int16_t kind, const uint8_t *stored, uint8_t typeCode,
                          uint16_t width);

// The inverse, for the write paths: stores the caller's value of kind `kind`
// into the field's `width` bytes at `field`; kValueBlank clears them, an alpha
// value is cut to the width and loses its trailing blanks. Returns 1; or 0
// with KLERR_TYPE_MISMATCH or KLERR_OUT_OF_RANGE, the field unchanged.
int16_t ENCODEVALFORFIELD(uint8_t *field, uint16_t packedType, const void *value, int16_t kind,
                          uint16_t width);

// Truncation toward zero, 0 outside +-32767 (+-2147483647) and for a NaN.
int16_t DOUBTOINT(double x);
int32_t DOUBTOLONG(double x);

// Engine state, record handle (makes its table current), field handle
// (KLERR_INVALID_FIELD_HANDLE) and CKFLDTYPE; 1 when all hold, else 0 with
// the code set.
int16_t CHKFLDVALPARM(RECORDHANDLE rh, FIELDHANDLE fh, int16_t kind);
// Kind -1 always passes; otherwise the families of field fh and kind must
// agree, else 0 with KLERR_TYPE_MISMATCH.
int16_t CKFLDTYPE(const RD *rd, FIELDHANDLE fh, int16_t kind);
// The body of the KLGET... functions: reads field fh of buffer rh as `kind`
// into *result (null: KLERR_INVALID_ARGUMENT), in the light call frame for a
// table handle's buffer, else the full one. Returns the call's error code;
// never raises.
int16_t GETFLDVALUE(RECORDHANDLE rh, FIELDHANDLE fh, void *result, int16_t kind);

}  // namespace kl

#endif  // ENGINE_API_FIELDS_H
