// table_maker.cc - writes tables through RCREATE, ROPEN, PUTNEXT / XINS and
// RSAVE, exactly as the engine itself lays them out.
#include "tools/table_maker.h"

#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/index/primary_index.h"
#include "engine/storage/cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/names.h"
#include "engine/storage/swap_buffer.h"
#include "engine/storage/table_file.h"

namespace kl::tools {

std::string HostToDos(const std::string &hostPath) {
  std::string out = "c:";
  for (char ch : hostPath) out += ch == '/' ? '\\' : ch;
  return out;
}

std::string DosToHost(const std::string &dosPath) {
  std::string p = dosPath;
  // Any one-character drive prefix is dropped, not just c:, and a path without one only has its
  // separators turned.
  if (p.size() >= 2 && p[1] == ':') p = p.substr(2);
  for (char &ch : p)
    if (ch == '\\') ch = '/';
  return p;
}


// The second argument is the stored width in bytes, so it has to agree with the length of what the
// matching encoder below returns.
uint16_t TypeAlpha(uint8_t width) { return MKTYPE(kTypeAlpha, width); }
uint16_t TypeDate() { return MKTYPE(kTypeDate, 4); }
uint16_t TypeShort() { return MKTYPE(kTypeShort, 2); }
uint16_t TypeLong() { return MKTYPE(kTypeLong, 4); }
uint16_t TypeCurrency() { return MKTYPE(kTypeCurrency, 8); }
uint16_t TypeNumber() { return MKTYPE(kTypeNumber, 8); }

Bytes Alpha(const std::string &text, uint8_t width) {
  Bytes b(width, 0);
  // Text longer than the field is cut at width; shorter text leaves the zero fill behind it, so
  // "oak" in width 5 ends in two zero bytes.
  for (size_t i = 0; i < text.size() && i < width; i++) b[i] = static_cast<uint8_t>(text[i]);
  // Trailing blanks are never stored.
  for (size_t i = width; i > 0 && b[i - 1] == ' '; i--) b[i - 1] = 0;
  return b;
}

Bytes Short(int16_t v) {
  Bytes b(2);
  SHENCODE(b.data(), v);
  return b;
}

Bytes Long(int32_t v) {
  Bytes b(4);
  LOENCODE(b.data(), v);
  return b;
}

Bytes Number(double v) {
  Bytes b(8);
  FLENCODE(b.data(), v);
  return b;
}

Bytes Currency(double v) { return Number(v); }

Bytes Date(int month, int day, int year) {
  Bytes b(4);
  LOENCODE(b.data(), DATOLO(static_cast<int16_t>(month), static_cast<int16_t>(day),
                            static_cast<int16_t>(year)));
  return b;
}

// The width is the field's stored size, for example 2 for a short or 8 for a number.
Bytes Blank(uint8_t width) { return Bytes(width, 0); }

// Nothing separates or pads the values, so they must follow the table's field order: Long(7) and
// Alpha("bolt", 10) give 14 bytes.
Bytes Rec(std::initializer_list<Bytes> fields) {
  Bytes r;
  for (const Bytes &f : fields) r.insert(r.end(), f.begin(), f.end());
  return r;
}

int16_t MakeTable(const std::string &dosPath, const std::vector<Field> &fields,
                  uint16_t keyFields, const std::vector<Bytes> &records,
                  const MakeOptions &options) {
  // Slot 0 carries the table's path and the field names start at slot 1. The pointers borrow from
  // dosPath and fields, which outlive this call.
  std::vector<const char *> names{dosPath.c_str()};
  std::vector<uint16_t> types;
  for (const Field &f : fields) {
    names.push_back(f.name.c_str());
    types.push_back(f.type);
  }
  const int16_t savedCode = KL_ERROR_CODE;
  // Cleared so that the handler below can't mistake an earlier error for one raised here.
  KL_ERROR_CODE = 0;
  RD *rd = nullptr;
  RCB *c = nullptr;
  MemMark mark;
  ExFrame frame;
  try {
    rd = RKCREATE(keyFields > 0 ? kFileKeyed : kFileUnkeyed, names.data(),
                  static_cast<uint16_t>(fields.size()), types.data(), keyFields);
    if (keyFields == 0) {
      // A primary index left over from an earlier keyed table of this name
      // would make the new table look keyed and out of date.
      char xname[kMaxPathLen + 1];
      CHGEXT(xname, RFILENAME(rd), "KL");
      OSUNLINK(xname);
    }
    if (options.blockKB) rd->blockKB = options.blockKB;
    if (options.indexBlockKB && rd->indexRD) rd->indexRD->blockKB = options.indexBlockKB;
    c = ROPEN(rd);
    // Starting from the last record makes PUTNEXT add in the order given; XINS needs no such
    // positioning.
    if (keyFields == 0) TOLAST(c);
    for (const Bytes &r : records) {
      // Only a bare pointer is passed on, so the length has to be checked here.
      if (r.size() != rd->recSize) KLERROR(126);
      if (keyFields > 0) {
        XINS(c, r.data());
      } else {
        PUTNEXT(c, r.data());
      }
    }
    RCLOSE(c);
    // If RSAVE raises, the handler must not close this cursor a second time.
    c = nullptr;
    RSAVE(rd);
    if (!options.keepOnChain) RFORGET(rd);
  } catch (const EngineRaise &) {
    // A hardware code wins over the engine code, then the internal one; 126 is the last resort, so
    // a failure can't return 0.
    int16_t code = HW_ERROR_CODE != 0 ? HW_ERROR_CODE : KL_ERROR_CODE;
    if (code == 0) code = INT_ERROR_CODE != 0 ? INT_ERROR_CODE : 126;
    frame.popAndReset();
    // Throw away what was made; a failure in the clean-up changes nothing.
    WithFrame([&] {
      if (c) RCLOSE(c);
      if (rd) RKILL(rd);
    });
    EXVECTOR = 0;
    // The clean-up may have changed the global code, so it is set again to match the return value.
    KL_ERROR_CODE = code;
    return code;
  }
  KL_ERROR_CODE = savedCode;
  return 0;
}

}  // namespace kl::tools
