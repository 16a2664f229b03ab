// mkdemo - writes the demo tables into a directory.
//
// Usage: mkdemo DIR. Writes two tables:
//  - PARTS, keyed on its part number: 3,000 records in 1-KB blocks, so that
//    its primary index has more than one level;
//  - ORDERS, unkeyed: 400 records.
// Together they hold every field type the listing programs read (alpha up to
// 255 wide, date, short, long, currency, number), blank fields, and negative
// and fractional numbers. Exit status 0, or 1 with a message on failure.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/api/engine_api.h"
#include "tools/table_maker.h"

using namespace kl::tools;

namespace {

const char *const kMaterials[] = {"steel", "brass", "copper", "nylon", "oak", "zinc", "glass"};
const char *const kShapes[] = {"bolt", "washer", "hinge", "bracket", "spring", "gear", "pin"};
const char *const kCustomers[] = {"Halvorsen Joinery", "Marsh & Pike Ltd", "Quill Electric",
                                  "Odegaard Marine", "Tamsin's Workshop", "Birchfield School"};

std::vector<Bytes> PartsRecords() {
  std::vector<Bytes> recs;
  for (int i = 1; i <= 3000; ++i) {
    const std::string desc = std::string(kMaterials[i % 7]) + " " + kShapes[(i / 7) % 7] + " " +
                             std::to_string(i % 50 + 1) + "mm";
    // Every 17th part has no weight and every 23rd no stock count yet.
    const Bytes weight = i % 17 == 0 ? Blank(8) : Number((i % 400) / 8.0 - 5.5);
    const Bytes stock = i % 23 == 0 ? Blank(2) : Short(static_cast<int16_t>(i % 300 - 20));
    const Bytes added = i % 31 == 0 ? Blank(4) : Date(i % 12 + 1, i % 28 + 1, 1985 + i % 10);
    recs.push_back(Rec({Long(100000 + i * 7), Alpha(desc, 30),
                        Currency((i % 997) * 0.25 + 0.99), weight, stock, added}));
  }
  return recs;
}

std::vector<Bytes> OrdersRecords() {
  std::vector<Bytes> recs;
  for (int i = 1; i <= 400; ++i) {
    std::string address = std::string(kCustomers[i % 6]) + ", " + std::to_string(i * 3 % 90 + 1) +
                          " Harbour Road";
    // A few customers wrote a long delivery note into the address field.
    if (i % 50 == 0) address += ", deliver to the side door; " + std::string(180, '.') + " end";
    const Bytes note = i % 5 == 0 ? Blank(20) : Alpha(i % 2 ? "urgent" : "standard", 20);
    const double amount = i % 9 == 0 ? -(i * 1.75) : i * 12.5 + 0.05;
    recs.push_back(Rec({Short(static_cast<int16_t>(i)), Alpha(address, 255),
                        Long(100000 + (i * 37 % 3000 + 1) * 7),
                        Short(static_cast<int16_t>(i % 7 - 1)), Currency(amount),
                        Date(i % 12 + 1, i % 27 + 1, 1990), note}));
  }
  return recs;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: mkdemo DIR\n");
    return 1;
  }
  char host[PATH_MAX];
  if (realpath(argv[1], host) == nullptr) {
    fprintf(stderr, "mkdemo: no directory %s\n", argv[1]);
    return 1;
  }
  const std::string dir = HostToDos(host);
  int16_t rc = KLINIT();
  if (rc != 0) {
    fprintf(stderr, "mkdemo: %s\n", KLERRMSG(rc));
    return 1;
  }
  const std::vector<Field> parts = {{"PartNo", TypeLong()},       {"Description", TypeAlpha(30)},
                                    {"Price", TypeCurrency()},    {"Weight", TypeNumber()},
                                    {"Stock", TypeShort()},       {"Added", TypeDate()}};
  const std::vector<Field> orders = {
      {"OrderNo", TypeShort()}, {"Customer", TypeAlpha(255)}, {"PartNo", TypeLong()},
      {"Qty", TypeShort()},     {"Amount", TypeCurrency()},   {"Ordered", TypeDate()},
      {"Note", TypeAlpha(20)}};
  MakeOptions small;
  small.blockKB = 1;
  small.indexBlockKB = 1;
  rc = MakeTable(dir + "\\PARTS.DB", parts, 1, PartsRecords(), small);
  if (rc == 0) rc = MakeTable(dir + "\\ORDERS.DB", orders, 0, OrdersRecords());
  KLEXIT();
  if (rc != 0) {
    fprintf(stderr, "mkdemo: %s\n", KLERRMSG(rc));
    return 1;
  }
  return 0;
}
