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

// Each test starts from a one-record table T, open through a table handle and with its record
// loaded into a buffer, and makes calls that must be refused with a known code. Two tests keep
// their calls as lambdas in a table of rows, so functions with different signatures run through
// one loop; the third makes its calls directly. The expected codes rest on the fixture's field
// order and stored values, so a change there reaches the rows. Where a test stops the engine, the
// running pass must come first, and the engine is started again before tear-down.
class BadInputTest : public ApiEnv {
 protected:
  void SetUp() override {
    ApiEnv::SetUp();
    // The tests address fields by position: 1 Name, 2 Qty, 3 Day, 4 Big, 5 Price. Big's 40000 is
    // above the 32767 a short can hold and Price's 3.5 has a fraction, which is what makes two of
    // the getter rows fail with 31.
    ASSERT_EQ(
        MakeTable(
            dir.dosFile("T.DB"),
            {{"Name", TypeAlpha(10)},
             {"Qty", TypeShort()},
             {"Day", TypeDate()},
             {"Big", TypeLong()},
             {"Price", TypeCurrency()}},
            1, {Rec({Alpha("abc", 10), Short(1), Date(1, 2, 2003), Long(40000), Currency(3.5)})}),
        0);
    char name[] = "T";
    ASSERT_EQ(KLTBLOPEN(name, &t_, 0, 0), 0);
    ASSERT_EQ(KLRECBUFOPEN(t_, &r_), 0);
    // Loads the only record into r_, so the getters have the stored values to work on.
    ASSERT_EQ(KLRECGET(t_, r_), 0);
  }
  TABLEHANDLE t_ = 0;
  RECORDHANDLE r_ = 0;
};

TEST_F(BadInputTest, NullArgumentsAreRefused) {
  char buf[64];
  struct Case {
    const char *what;
    // Wrapping the call defers it until the loop runs it, and gives lambdas with different
    // captures one type.
    std::function<int16_t()> call;
    // Rows that leave this out expect 33; the others name their own code.
    int16_t expected = 33;
  };
  // In the null rows the arguments besides the null are usable, so the code can be put down to the
  // null alone; KLGETDEFAULTS gets nulls throughout. The row with field 9 and size 0 has two
  // faults on purpose: 75 shows that the field is reported ahead of the size.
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
  // Field 2 is Qty, and 1 is the value SetUp loaded, so the refused calls left the buffer's
  // content alone.
  EXPECT_EQ(KLGETSHORT(r_, 2, &qty), 0);
  EXPECT_EQ(qty, 1);
}

// Every exported function with outputs, called so that it fails: with the
// engine running (each its own failure) and stopped (78, except the date
// functions, which need no engine, and KLGETDEFAULTS, which works in any
// state). Each output holds 0 (null, the empty text) afterwards, whatever it
// held before.
TEST_F(BadInputTest, FailedCallsClearTheirOutputs) {
  // The rows fill this with braces, which evaluate from left to right: the call runs first and the
  // output is looked at after it. Parentheses would not promise that order, and cleared could then
  // be computed from the old value.
  struct Outcome {
    int16_t code;
    bool cleared;
  };
  struct Case {
    const char *what;
    // A bad handle gives 76 with the engine running but 78 once it is stopped, so the engine's
    // state is reported ahead of the handle.
    int16_t running, stopped;
    std::function<Outcome()> call;
  };
  // Local copies let the rows capture the handles by value instead of capturing this. The stopped
  // pass uses the same numbers, taken before KLEXIT.
  const TABLEHANDLE t = t_;
  const RECORDHANDLE r = r_;
  const Case cases[] = {
      {"KLGETDEFAULTS one null", 33, 33,
       [] {
         // Five usable outputs and one null: the call is refused for the null, yet must still
         // clear the other five.
         int16_t a = 9, b = 9, c = 9, d = 9;
         const char *sort = "x";
         const int16_t code = KLGETDEFAULTS(&a, &b, &c, &d, nullptr, &sort);
         return Outcome{code, a == 0 && b == 0 && c == 0 && d == 0 && sort == nullptr};
       }},
      {"KLTBLOPEN missing", 120, 78,
       [] {
         TABLEHANDLE h = 9;
         char name[] = "NONE";
         return Outcome{KLTBLOPEN(name, &h, 0, 0), h == 0};
       }},
      {"KLTBLEXIST bad name", 99, 78,
       [] {
         int16_t flag = 1;
         return Outcome{KLTBLEXIST("T.DB", &flag), flag == 0};
       }},
      {"KLTBLNAME too small", 117, 78,
       [t] {
         // Four bytes would hold the bare name T and its terminator, yet 117 is expected, so the
         // name this call returns is longer than that.
         char buf[4] = "old";
         return Outcome{KLTBLNAME(t, sizeof buf, buf), buf[0] == '\0'};
       }},
      {"KLTBLNRECS bad handle", 76, 78,
       [t] {
         // The fixture opened a single table, so t + 1 is not an open handle. The 9 makes the
         // clearing visible; a start value of 0 would pass without it.
         RECORDNUMBER n = 9;
         return Outcome{KLTBLNRECS(TABLEHANDLE(t + 1), &n), n == 0};
       }},
      {"KLRECNFLDS bad handle", 76, 78,
       [t] {
         int16_t n = 9;
         return Outcome{KLRECNFLDS(TABLEHANDLE(t + 1), &n), n == 0};
       }},
      {"KLKEYNFLDS bad handle", 76, 78,
       [t] {
         int16_t n = 9;
         return Outcome{KLKEYNFLDS(TABLEHANDLE(t + 1), &n), n == 0};
       }},
      {"KLFLDHANDLE bad name", 74, 78,
       [t] {
         FIELDHANDLE f = 9;
         return Outcome{KLFLDHANDLE(t, "Nope", &f), f == 0};
       }},
      {"KLFLDTYPE bad field", 75, 78,
       [t] {
         char buf[8] = "old";
         return Outcome{KLFLDTYPE(t, 9, sizeof buf, buf), buf[0] == '\0'};
       }},
      {"KLFLDNAME bad field", 75, 78,
       [t] {
         char buf[8] = "old";
         return Outcome{KLFLDNAME(t, 0, sizeof buf, buf), buf[0] == '\0'};
       }},
      {"KLRECNUM bad handle", 76, 78,
       [t] {
         RECORDNUMBER n = 9;
         return Outcome{KLRECNUM(TABLEHANDLE(t + 1), &n), n == 0};
       }},
      {"KLRECBUFOPEN bad handle", 76, 78,
       [t] {
         RECORDHANDLE h = 9;
         return Outcome{KLRECBUFOPEN(TABLEHANDLE(t + 1), &h), h == 0};
       }},
      {"KLTBLAPPEND bad handle", 76, 78,
       [t] {
         RECORDNUMBER n = 9;
         return Outcome{KLTBLAPPEND(TABLEHANDLE(t + 1), t, &n), n == 0};
       }},
      {"KLGETSHORT out of range", 31, 78,
       [r] {
         // Field 4 is a long, which a short getter accepts as a type, so the failure is 31 for the
         // value and not 30 for the type.
         int16_t v = 9;
         return Outcome{KLGETSHORT(r, 4, &v), v == 0};  // 40000
       }},
      {"KLGETLONG fraction", 31, 78,
       [r] {
         int32_t v = 9;
         return Outcome{KLGETLONG(r, 5, &v), v == 0};  // 3.5
       }},
      {"KLGETDOUB alpha field", 30, 78,
       [r] {
         double v = 9;
         return Outcome{KLGETDOUB(r, 1, &v), v == 0.0};
       }},
      {"KLGETDATE alpha field", 30, 78,
       [r] {
         int32_t v = 9;
         return Outcome{KLGETDATE(r, 1, &v), v == 0};
       }},
      {"KLGETALPHA too small", 117, 78,
       [r] {
         // The stored abc needs four bytes with its terminator, one more than this buffer has.
         char buf[3] = "xy";
         return Outcome{KLGETALPHA(r, 1, sizeof buf, buf), buf[0] == '\0'};
       }},
      {"KLGETALPHA numeric field", 30, 78,
       [r] {
         char buf[8] = "old";
         return Outcome{KLGETALPHA(r, 2, sizeof buf, buf), buf[0] == '\0'};
       }},
      {"KLFLDBLANK bad field", 75, 78,
       [r] {
         // The table has five fields, so 6 is the first position past the end.
         int16_t v = 9;
         return Outcome{KLFLDBLANK(r, 6, &v), v == 0};
       }},
      {"KLDATEENCODE bad date", 73, 73,
       [] {
         int32_t v = 9;
         return Outcome{KLDATEENCODE(2, 30, 2000, &v), v == 0};
       }},
      {"KLDATEDECODE no date", 73, 73,
       [] {
         int16_t m = 9, d = 9, y = 9;
         return Outcome{KLDATEDECODE(0, &m, &d, &y), m == 0 && d == 0 && y == 0};
       }},
      {"KLTBLCHECK missing", 120, 78,
       [] {
         char report[8] = "old";
         int16_t problems = 9;
         return Outcome{KLTBLCHECK("NONE", sizeof report, report, &problems),
                        report[0] == '\0' && problems == 0};
       }},
      // The fixture starts the engine with KLINIT: no record locks.
      {"KLRECLOCK single user", 107, 78,
       [t] {
         LOCKHANDLE l = 9;
         return Outcome{KLRECLOCK(t, &l), l == 0};
       }},
      {"KLRECLOCKED single user", 107, 78,
       [t] {
         int16_t v = 9;
         return Outcome{KLRECLOCKED(t, &v), v == 0};
       }},
      {"KLTBLNLOCKS single user", 107, 78,
       [t] {
         int16_t v = 9;
         return Outcome{KLTBLNLOCKS(t, &v), v == 0};
       }},
  };
  // The same rows run twice. KLEXIT comes only at the start of the second pass, since the first
  // needs the fixture's open table and loaded buffer.
  for (const bool running : {true, false}) {
    if (!running) {
      ASSERT_EQ(KLEXIT(), 0);
    }
    for (const Case &c : cases) {
      // Names the row and the pass in a failure message, because both passes fail on the same
      // source lines.
      SCOPED_TRACE(std::string(c.what) + (running ? "" : ", engine stopped"));
      const Outcome o = c.call();
      EXPECT_EQ(o.code, running ? c.running : c.stopped);
      EXPECT_TRUE(o.cleared);
    }
  }
  ASSERT_EQ(KLINIT(), 0);  // for the fixture's tear-down
}

TEST_F(BadInputTest, OutOfRangeHandlesAndSizes) {
  char buf[64];
  int16_t v;
  // The buffer only lends its address as an output; its content is not looked at here.
  EXPECT_EQ(KLTBLNRECS(0, reinterpret_cast<RECORDNUMBER *>(buf)), 76);
  EXPECT_EQ(KLTBLNRECS(0xFFFF, reinterpret_cast<RECORDNUMBER *>(buf)), 76);
  EXPECT_EQ(KLGETSHORT(0, 2, &v), 104);
  EXPECT_EQ(KLGETSHORT(0xFFFF, 2, &v), 104);
  EXPECT_EQ(KLGETSHORT(r_, 0, &v), 75);
  EXPECT_EQ(KLGETSHORT(r_, 0xFFFF, &v), 75);
  // Size 1 passes as a size but has room for the terminator only, while the name of field 1, Name,
  // needs five bytes.
  EXPECT_EQ(KLFLDNAME(t_, 1, 1, buf), 117);
  // T has one record, so both numbers lie outside it, one on each side; a bad record number shares
  // code 31 with a value out of range.
  EXPECT_EQ(KLRECGOTO(t_, -5), 31);
  EXPECT_EQ(KLRECGOTO(t_, 0x7FFFFFFF), 31);
  EXPECT_EQ(KLTBLCLOSE(0x0101), 76);
}

}  // namespace
}  // namespace kl::testing
