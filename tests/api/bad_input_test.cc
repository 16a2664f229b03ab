// Every exported function checks its arguments before it uses them: null
// outputs, names and buffers give an error code, never a crash.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/api/engine_api.h"
#include "tests/api/api_env.h"
#include "tools/table_maker.h"

namespace kl::testing {
namespace {

// Checks the exported calls' argument handling against one small open table. Before each test the
// fixture makes table T, opens it and loads its single record into a buffer, so every handle a
// test passes is good unless the case is about a bad one. One test runs a table of null pointers
// and unusable buffer sizes, the other tries handles, field numbers and record numbers outside
// their ranges; both compare exact error codes.
class BadInputTest : public ApiEnv {
 protected:
  // The base set-up must come first: it starts the engine and changes into the temporary
  // directory, which is what lets the bare name "T" find the file made here.
  void SetUp() override {
    ApiEnv::SetUp();
    // The cases refer to fields by position: 1 is Name, 2 is Qty, 3 is Day. Reordering them
    // changes what the cases test.
    ASSERT_EQ(MakeTable(dir.dosFile("T.DB"),
                        {{"Name", TypeAlpha(10)}, {"Qty", TypeShort()}, {"Day", TypeDate()}}, 1,
                        {Rec({Alpha("a", 10), Short(1), Date(1, 2, 2003)})}),
              0);
    char name[] = "T";
    ASSERT_EQ(KLTBLOPEN(name, &t_, 0, 0), 0);
    ASSERT_EQ(KLRECBUFOPEN(t_, &r_), 0);
    // Loads the record, so a getter has real data behind it and Qty reads as 1.
    ASSERT_EQ(KLRECGET(t_, r_), 0);
  }
  TABLEHANDLE t_ = 0;
  RECORDHANDLE r_ = 0;
};

TEST_F(BadInputTest, NullArgumentsAreRefused) {
  char buf[64];
  struct Case {
    const char *what;
    std::function<int16_t()> call;
    // Cases that give no code of their own expect 33.
    int16_t expected = 33;
  };
  // Where two arguments are bad, the code shows which check runs first: field 9 of a three-field
  // table with size 0 must give 75, not 117.
  const Case cases[] = {
      // A missing table name is an invalid name.
      {"KLTBLOPEN name", [&] { TABLEHANDLE h; return KLTBLOPEN(nullptr, &h, 0, 0); }, 99},
      {"KLTBLOPEN handle", [&] { char n[] = "T"; return KLTBLOPEN(n, nullptr, 0, 0); }},
      {"KLTBLEXIST name", [&] { int16_t e; return KLTBLEXIST(nullptr, &e); }, 99},
      {"KLTBLEXIST flag", [&] { return KLTBLEXIST("T", nullptr); }},
      {"KLTBLNAME", [&] { return KLTBLNAME(t_, 64, nullptr); }},
      {"KLTBLNRECS", [&] { return KLTBLNRECS(t_, nullptr); }},
      {"KLRECNFLDS", [&] { return KLRECNFLDS(t_, nullptr); }},
      {"KLKEYNFLDS", [&] { return KLKEYNFLDS(t_, nullptr); }},
      {"KLFLDHANDLE name", [&] { FIELDHANDLE f; return KLFLDHANDLE(t_, nullptr, &f); }},
      {"KLFLDHANDLE out", [&] { return KLFLDHANDLE(t_, "Qty", nullptr); }},
      {"KLFLDTYPE", [&] { return KLFLDTYPE(t_, 1, 64, nullptr); }},
      {"KLFLDNAME", [&] { return KLFLDNAME(t_, 1, 64, nullptr); }},
      {"KLRECNUM", [&] { return KLRECNUM(t_, nullptr); }},
      {"KLRECBUFOPEN", [&] { return KLRECBUFOPEN(t_, nullptr); }},
      {"KLGETSHORT", [&] { return KLGETSHORT(r_, 2, nullptr); }},
      {"KLGETLONG", [&] { return KLGETLONG(r_, 2, nullptr); }},
      {"KLGETDOUB", [&] { return KLGETDOUB(r_, 2, nullptr); }},
      {"KLGETALPHA", [&] { return KLGETALPHA(r_, 1, 64, nullptr); }},
      {"KLGETDATE", [&] { return KLGETDATE(r_, 3, nullptr); }},
      {"KLFLDBLANK", [&] { return KLFLDBLANK(r_, 1, nullptr); }},
      {"KLDATEENCODE", [&] { return KLDATEENCODE(1, 1, 2000, nullptr); }},
      {"KLDATEDECODE", [&] { int16_t m, d; return KLDATEDECODE(1, &m, &d, nullptr); }},
      {"KLGETDEFAULTS", [&] { return KLGETDEFAULTS(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }},
      // A buffer size below 1 is a buffer too small for any result.
      {"KLTBLNAME size 0", [&] { return KLTBLNAME(t_, 0, buf); }, 117},
      {"KLFLDNAME size -3", [&] { return KLFLDNAME(t_, 1, -3, buf); }, 117},
      {"KLFLDTYPE size 0, bad field", [&] { return KLFLDTYPE(t_, 9, 0, buf); }, 75},
      {"KLGETALPHA size -1", [&] { return KLGETALPHA(r_, 1, -1, buf); }, 117},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.what;
  }
  // The table and its buffer still work afterwards.
  int16_t qty = 0;
  // Reads the value loaded in set-up, so a refused call that had altered the buffer or closed its
  // handle would show here.
  EXPECT_EQ(KLGETSHORT(r_, 2, &qty), 0);
  EXPECT_EQ(qty, 1);
}

TEST_F(BadInputTest, OutOfRangeHandlesAndSizes) {
  char buf[64];
  int16_t v;
  EXPECT_EQ(KLTBLNRECS(0, reinterpret_cast<RECORDNUMBER *>(buf)), 76);
  EXPECT_EQ(KLTBLNRECS(0xFFFF, reinterpret_cast<RECORDNUMBER *>(buf)), 76);
  // A bad record handle has its own code, 104, where a bad table handle gives 76.
  EXPECT_EQ(KLGETSHORT(0, 2, &v), 104);
  EXPECT_EQ(KLGETSHORT(0xFFFF, 2, &v), 104);
  // Field numbers start at 1, so 0 is refused just like one past the last field.
  EXPECT_EQ(KLGETSHORT(r_, 0, &v), 75);
  EXPECT_EQ(KLGETSHORT(r_, 0xFFFF, &v), 75);
  // One byte has no room for "Name" and its terminator.
  EXPECT_EQ(KLFLDNAME(t_, 1, 1, buf), 117);
  // T holds one record, so only record number 1 exists.
  EXPECT_EQ(KLRECGOTO(t_, -5), 31);
  EXPECT_EQ(KLRECGOTO(t_, 0x7FFFFFFF), 31);
  EXPECT_EQ(KLTBLCLOSE(0x0101), 76);
}

}  // namespace
}  // namespace kl::testing
