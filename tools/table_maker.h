// table_maker.h - writes real tables with the engine's own storage routines,
// for the demo maker, the benchmarks and the tests.
//
// A table is described by its fields (name and packed type) and the number of
// leading key fields; records are byte images in the stored encodings, built
// with the small encoders below and joined with Rec(). MakeTable creates the
// table (and, when keyed, its primary index), adds the records through the
// cursor layer (PUTNEXT for unkeyed tables, XINS in key order for keyed ones),
// saves it and forgets its descriptor, so a later open reads it from disk.
//
// The engine must be running (KLINIT, or the pieces a storage test sets up:
// OSINIT, LOADSORTTABLE, SWAPINIT). MakeTable runs inside an exception frame
// and a memory level of its own and returns an engine error code (0 = made).
#ifndef TOOLS_TABLE_MAKER_H
#define TOOLS_TABLE_MAKER_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kl {
struct RD;
}

namespace kl::tools {

using Bytes = std::vector<uint8_t>;

// The engine speaks DOS paths; drive c: is the host root, so the host path
// "/tmp/abc" is "c:\tmp\abc" to the engine.
std::string HostToDos(const std::string &hostPath);  // "/tmp/abc" -> "c:\tmp\abc"
std::string DosToHost(const std::string &dosPath);   // "c:\tmp\abc" -> "/tmp/abc"

// Packed field types.
uint16_t TypeAlpha(uint8_t width);
uint16_t TypeDate();
uint16_t TypeShort();
uint16_t TypeLong();
uint16_t TypeCurrency();
uint16_t TypeNumber();

struct Field {
  std::string name;
  uint16_t type;
};

// Stored values of one field.
Bytes Alpha(const std::string &text, uint8_t width);
Bytes Short(int16_t v);
Bytes Long(int32_t v);
Bytes Number(double v);
Bytes Currency(double v);
Bytes Date(int month, int day, int year);
Bytes Blank(uint8_t width);
// One record: the given field values, one after the other.
Bytes Rec(std::initializer_list<Bytes> fields);

struct MakeOptions {
  uint8_t blockKB = 0;       // nonzero: block size of the table file (1..4 KB)
  uint8_t indexBlockKB = 0;  // nonzero: block size of the primary index
  bool keepOnChain = false;  // true: save, but leave the descriptor known
};

// Makes the table dosPath ("c:\dir\NAME.DB") and fills it; any old file of
// that name is replaced. Returns 0 or the engine error code that stopped it
// (the partly made files are then deleted).
int16_t MakeTable(const std::string &dosPath, const std::vector<Field> &fields,
                  uint16_t keyFields, const std::vector<Bytes> &records,
                  const MakeOptions &options = {});

}  // namespace kl::tools

#endif  // TOOLS_TABLE_MAKER_H
