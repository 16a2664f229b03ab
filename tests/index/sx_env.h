// sx_env.h - a fixture for the secondary-index tests: the engine is running
// in a fresh directory, keyed tables with fields of every type (duplicates
// and blanks included) are made there, records are read back through views,
// and a model says what order a view must show.
#ifndef TESTS_INDEX_SX_ENV_H
#define TESTS_INDEX_SX_ENV_H

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/api/engine_api.h"
#include "engine/api/handles.h"
#include "engine/api/recbuf.h"
#include "engine/index/primary_index.h"
#include "engine/index/secondary_index.h"
#include "engine/storage/cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/table_file.h"
#include "tests/api/api_env.h"
#include "tests/support/test_env.h"

namespace kl::testing {

// Fields of the test table: key Id, then one field of each type.
enum SxField : int16_t { kId = 1, kAlpha = 2, kShort = 3, kLong = 4, kNumber = 5, kDate = 6 };

class SxEnv : public ApiEnv {
 protected:
  static std::vector<Field> Fields() {
    return {{"Id", TypeLong()},     {"Name", TypeAlpha(8)},   {"Qty", TypeShort()},
            {"Count", TypeLong()},  {"Price", TypeNumber()},  {"Due", TypeDate()}};
  }
  static uint16_t Width(int16_t f) {
    static const uint16_t w[] = {0, 4, 8, 2, 4, 8, 4};
    return w[f];
  }
  static uint16_t Offset(int16_t f) {
    uint16_t off = 0;
    for (int16_t i = 1; i < f; ++i) off = static_cast<uint16_t>(off + Width(i));
    return off;
  }
  static constexpr uint16_t kRecSize = 30;

  // A record with key id; the other fields come from small pools, so values
  // repeat, and about one in six is blank.
  static Bytes RandomRecord(int32_t id, std::mt19937 &rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto blank = [&] { return pick(6) == 0; };
    static const char *names[] = {"ant", "bee", "Cat", "dog", "eel", "fox", "ant b"};
    Bytes a = blank() ? Blank(8) : Alpha(names[pick(7)], 8);
    Bytes s = blank() ? Blank(2) : Short(static_cast<int16_t>(pick(9) - 4));
    Bytes l = blank() ? Blank(4) : Long(pick(5) * 100000 - 200000);
    Bytes n = blank() ? Blank(8) : Number((pick(7) - 3) * 2.5);
    Bytes d = blank() ? Blank(4) : Date(1 + pick(3), 1 + pick(28), 1990 + pick(3));
    return Rec({Long(id), a, s, l, n, d});
  }
  static std::vector<Bytes> RandomRecords(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Bytes> out;
    for (int i = 1; i <= n; ++i) out.push_back(RandomRecord(i * 3, rng));
    return out;
  }

  void MakeT(const std::vector<Bytes> &records, const std::string &name = "T") {
    ASSERT_EQ(MakeTable(dir.dosFile(name + ".DB"), Fields(), 1, records), 0);
  }

  static TABLEHANDLE OpenView(const std::string &name, int16_t field, int16_t *code = nullptr) {
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    TABLEHANDLE h = 0;
    const int16_t rc = KLTBLOPEN(buf.data(), &h, field, 0);
    if (code) *code = rc;
    return h;
  }

  // The record order a view on field f must show: by the field's stored
  // bytes, equal values in key order (which is also record order).
  static std::vector<Bytes> Model(std::vector<Bytes> records, int16_t f) {
    const uint16_t off = Offset(f), w = Width(f);
    std::stable_sort(records.begin(), records.end(), [&](const Bytes &x, const Bytes &y) {
      const int c = std::memcmp(x.data() + off, y.data() + off, w);
      if (c != 0) return c < 0;
      return std::memcmp(x.data(), y.data(), 4) < 0;
    });
    return records;
  }

  static RECORDHANDLE Buffer(TABLEHANDLE h) {
    RECORDHANDLE rb = 0;
    EXPECT_EQ(KLRECBUFOPEN(h, &rb), 0);
    return rb;
  }
  static Bytes Get(TABLEHANDLE h, RECORDHANDLE rb, int16_t *code = nullptr) {
    const int16_t rc = KLRECGET(h, rb);
    if (code) *code = rc;
    if (rc != 0) return {};
    const uint8_t *p = RECPTR(rb);
    return Bytes(p, p + kRecSize);
  }

  // Every record of a view, first to last and last to first (reversed back).
  static std::vector<Bytes> ReadForward(TABLEHANDLE v) {
    RECORDHANDLE rb = Buffer(v);
    std::vector<Bytes> out;
    int16_t rc = KLRECFIRST(v);
    while (rc == 0) {
      out.push_back(Get(v, rb));
      rc = KLRECNEXT(v);
    }
    EXPECT_TRUE(rc == KLERR_END_OF_TABLE || rc == KLERR_EMPTY_TABLE) << rc;
    KLRECBUFCLOSE(rb);
    return out;
  }
  static std::vector<Bytes> ReadBackward(TABLEHANDLE v) {
    RECORDHANDLE rb = Buffer(v);
    std::vector<Bytes> out;
    int16_t rc = KLRECLAST(v);
    while (rc == 0) {
      out.push_back(Get(v, rb));
      rc = KLRECPREV(v);
    }
    EXPECT_TRUE(rc == KLERR_START_OF_TABLE || rc == KLERR_EMPTY_TABLE) << rc;
    KLRECBUFCLOSE(rb);
    std::reverse(out.begin(), out.end());
    return out;
  }

  static RD *TableRd(TABLEHANDLE h) { return RDOFHANDLE(BASEHANDLE(h)); }

  // Changes through the storage routines, as the record operations make
  // them: XINS inserts (or replaces the record with the same key), XDELETE
  // deletes. Other cursors on the table are marked for repositioning, as the
  // record operations do for a private table.
  static int16_t Change(RD *rd, const Bytes &rec, bool remove) {
    return EngineDo([&] {
      RCB *c = ROPEN(rd);
      if (!WithFrame([&] {
            if (remove)
              XDELETE(c, rec.data());
            else
              XINS(c, rec.data());
          })) {
        RCLOSE(c);
        CHECKEX();
      }
      RCLOSE(c);
      for (RCB *o = ISAMRCBCHAIN; o; o = o->nextRCB)
        if (o->rd == rd) o->recNo = 0;
    });
  }

  // Cursors open on descriptor rd.
  static int CursorsOn(const RD *rd) {
    int n = 0;
    for (RCB *c = ISAMRCBCHAIN; c; c = c->nextRCB)
      if (c->rd == rd) ++n;
    return n;
  }

};

}  // namespace kl::testing

#endif  // TESTS_INDEX_SX_ENV_H
