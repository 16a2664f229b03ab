// mkdemo - writes the demo tables into a directory, through the engine's
// exported write functions, as any program would.
//
// Usage: mkdemo DIR. Writes two tables:
//  - PARTS, keyed on its part number: 3,000 records in 1-KB blocks, so that
//    its primary index has more than one level;
//  - ORDERS, unkeyed: 400 records.
// Together they hold every field type the listing programs read (alpha up to
// 255 wide, date, short, long, currency, number), blank fields, and negative
// and fractional numbers. Exit status 0, or 1 with a message on failure.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "engine/api/engine_api.h"

namespace {

const char *const kMaterials[] = {"steel", "brass", "copper", "nylon", "oak", "zinc", "glass"};
const char *const kShapes[] = {"bolt", "washer", "hinge", "bracket", "spring", "gear", "pin"};
const char *const kCustomers[] = {"Halvorsen Joinery", "Marsh & Pike Ltd",  "Quill Electric",
                                  "Odegaard Marine",   "Tamsin's Workshop", "Birchfield School"};

// The first error code of a run of calls; the later calls are skipped.
class Calls {
 public:
  Calls &operator<<(int16_t code) {
    if (code_ == 0) code_ = code;
    return *this;
  }
  int16_t code() const { return code_; }
  bool ok() const { return code_ == 0; }

 private:
  int16_t code_ = 0;
};

int16_t PutDate(RECORDHANDLE r, FIELDHANDLE f, int month, int day, int year) {
  int32_t date = 0;
  const int16_t rc = KLDATEENCODE(static_cast<int16_t>(month), static_cast<int16_t>(day),
                                  static_cast<int16_t>(year), &date);
  return rc != 0 ? rc : KLPUTDATE(r, f, date);
}

// Makes a table, opens it and a record buffer on it.
int16_t Start(const std::string &name, int16_t n, const char *const *names, const uint16_t *types,
              int16_t keys, TABLEHANDLE *t, RECORDHANDLE *r) {
  int16_t rc = KLTBLCREATE(name.c_str(), n, names, types, keys, 1);
  std::string buf = name;
  if (rc == 0) rc = KLTBLOPEN(&buf[0], t, 0, 0);
  if (rc == 0) rc = KLRECBUFOPEN(*t, r);
  return rc;
}

int16_t MakeParts() {
  const char *names[] = {"PartNo", "Description", "Price", "Weight", "Stock", "Added"};
  const uint16_t types[] = {KLTYPE_LONG,   KLTYPE_ALPHA(30), KLTYPE_CURRENCY,
                            KLTYPE_NUMBER, KLTYPE_SHORT,     KLTYPE_DATE};
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
  Calls c;
  c << Start("PARTS", 6, names, types, 1, &t, &r);
  for (int i = 1; i <= 3000 && c.ok(); ++i) {
    const std::string desc = std::string(kMaterials[i % 7]) + " " + kShapes[(i / 7) % 7] + " " +
                             std::to_string(i % 50 + 1) + "mm";
    c << KLRECBUFEMPTY(r) << KLPUTLONG(r, 1, 100000 + i * 7) << KLPUTALPHA(r, 2, desc.c_str())
      << KLPUTDOUB(r, 3, (i % 997) * 0.25 + 0.99);
    // Every 17th part has no weight and every 23rd no stock count yet.
    if (i % 17 != 0) c << KLPUTDOUB(r, 4, (i % 400) / 8.0 - 5.5);
    if (i % 23 != 0) c << KLPUTSHORT(r, 5, static_cast<int16_t>(i % 300 - 20));
    if (i % 31 != 0) c << PutDate(r, 6, i % 12 + 1, i % 28 + 1, 1985 + i % 10);
    c << KLRECINSERT(t, r);
  }
  if (t != 0) c << KLTBLCLOSE(t);
  return c.code();
}

int16_t MakeOrders() {
  const char *names[] = {"OrderNo", "Customer", "PartNo", "Qty", "Amount", "Ordered", "Note"};
  const uint16_t types[] = {KLTYPE_SHORT,    KLTYPE_ALPHA(255), KLTYPE_LONG,     KLTYPE_SHORT,
                            KLTYPE_CURRENCY, KLTYPE_DATE,       KLTYPE_ALPHA(20)};
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
  Calls c;
  c << Start("ORDERS", 7, names, types, 0, &t, &r);
  for (int i = 1; i <= 400 && c.ok(); ++i) {
    std::string address =
        std::string(kCustomers[i % 6]) + ", " + std::to_string(i * 3 % 90 + 1) + " Harbour Road";
    // A few customers wrote a long delivery note into the address field.
    if (i % 50 == 0) address += ", deliver to the side door; " + std::string(180, '.') + " end";
    const double amount = i % 9 == 0 ? -(i * 1.75) : i * 12.5 + 0.05;
    c << KLRECBUFEMPTY(r) << KLPUTSHORT(r, 1, static_cast<int16_t>(i))
      << KLPUTALPHA(r, 2, address.c_str()) << KLPUTLONG(r, 3, 100000 + (i * 37 % 3000 + 1) * 7)
      << KLPUTSHORT(r, 4, static_cast<int16_t>(i % 7 - 1)) << KLPUTDOUB(r, 5, amount)
      << PutDate(r, 6, i % 12 + 1, i % 27 + 1, 1990);
    if (i % 5 != 0) c << KLPUTALPHA(r, 7, i % 2 ? "urgent" : "standard");
    c << KLRECAPPEND(t, r);
  }
  if (t != 0) c << KLTBLCLOSE(t);
  return c.code();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: mkdemo DIR\n");
    return 1;
  }
  // The tables are named relative to DIR, the current directory: a table name
  // is held to the DOS name rules (at most 8 characters in each directory
  // name, 62 in all), while the current directory may be any host path.
  if (chdir(argv[1]) != 0) {
    fprintf(stderr, "mkdemo: no directory %s\n", argv[1]);
    return 1;
  }
  int16_t rc = KLINIT();
  if (rc != 0) {
    fprintf(stderr, "mkdemo: %s\n", KLERRMSG(rc));
    return 1;
  }
  rc = MakeParts();
  if (rc == 0) rc = MakeOrders();
  const int16_t exitRc = KLEXIT();
  if (rc == 0) rc = exitRc;
  if (rc != 0) {
    fprintf(stderr, "mkdemo: %s\n", KLERRMSG(rc));
    return 1;
  }
  return 0;
}
