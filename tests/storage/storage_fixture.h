// storage_fixture.h - shared helpers of the storage tests: a small unkeyed
// table (A20 "Name", S "Qty": 22-byte records, 46 to a 1-KB block) and raw
// access to the bytes of its header.
#ifndef TESTS_STORAGE_STORAGE_FIXTURE_H
#define TESTS_STORAGE_STORAGE_FIXTURE_H

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/os_layer.h"
#include "engine/storage/field_types.h"
#include "tests/support/storage_env.h"
#include "tools/table_maker.h"

namespace kl::testing {

inline Bytes NameQty(int i) {
  char name[21];
  std::snprintf(name, sizeof name, "rec%03d", i);
  return Rec({Alpha(name, 20), Short(static_cast<int16_t>(i))});
}

inline std::vector<Field> NameQtyFields() { return {{"Name", TypeAlpha(20)}, {"Qty", TypeShort()}}; }

// Record number i of a NameQty table, read from a tuple.
inline int QtyOf(const uint8_t *tuple) { return SHDECODE(tuple + 20); }

inline uint16_t Le16(const std::string &b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | (static_cast<uint8_t>(b[off + 1]) << 8));
}
inline void PutLe16(std::string &b, size_t off, uint16_t v) {
  b[off] = static_cast<char>(v & 0xFF);
  b[off + 1] = static_cast<char>(v >> 8);
}

class StorageTest : public StorageEnv {
 protected:
  explicit StorageTest(uint16_t slots = 32) : StorageEnv(slots) {}

  // Makes TABLE.DB with records 1..n in the directory; returns its DOS path.
  std::string MakeNameQty(int n, const MakeOptions &opt = {}, const char *file = "TABLE.DB") {
    std::vector<Bytes> recs;
    for (int i = 1; i <= n; i++) recs.push_back(NameQty(i));
    std::string path = dir.dosFile(file);
    EXPECT_EQ(MakeTable(path, NameQtyFields(), 0, recs, opt), 0);
    return path;
  }

  RD *Find(const std::string &dosPath) {
    RD *rd = nullptr;
    EXPECT_EQ(EngineDo([&] { rd = RFIND(dosPath.c_str()); }), 0);
    return rd;
  }
};

}  // namespace kl::testing

#endif  // TESTS_STORAGE_STORAGE_FIXTURE_H
