// KLTBLAPPEND on private tables: the records that arrive, the indexes and
// handles that follow them, the save mode, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/engine_api.h"
#include "tests/api/api_env.h"

namespace kl::testing {
namespace {

constexpr FIELDHANDLE kId = 1, kName = 2;

using Row = std::pair<int32_t, std::string>;  // Id, Name

class AppendApiTest : public ApiEnv {
 protected:
  // Table NAME (Id long, Name A12, Price $) with the given Ids, each Name
  // tag + Id; keyed on Id when keyed. 1 KB blocks: 42 records a block.
  void MakeRows(const std::string &name, bool keyed, const std::vector<int32_t> &ids,
                const std::string &tag) {
    std::vector<Bytes> recs;
    for (int32_t id : ids)
      recs.push_back(Rec({Long(id), Alpha(tag + std::to_string(id), 12), Currency(1)}));
    MakeOptions opt;
    opt.blockKB = 1;
    ASSERT_EQ(MakeTable(dir.dosFile(name + ".DB"), SmallFields(), keyed ? 1 : 0, recs, opt), 0);
  }
  static std::vector<Row> Rows(TABLEHANDLE h) {
    std::vector<Row> out;
    RECORDHANDLE r = 0;
    EXPECT_EQ(KLRECBUFOPEN(h, &r), 0);
    for (int16_t c = KLRECFIRST(h); c == 0; c = KLRECNEXT(h)) out.push_back(Get(h, r));
    EXPECT_EQ(KLRECBUFCLOSE(r), 0);
    return out;
  }
  static Row Get(TABLEHANDLE h, RECORDHANDLE r) {
    Row row{0, ""};
    char text[16] = {};
    EXPECT_EQ(KLRECGET(h, r), 0);
    KLGETLONG(r, kId, &row.first);
    KLGETALPHA(r, kName, sizeof text, text);
    row.second = text;
    return row;
  }
  // Problems KLTBLCHECK finds in table name (-1 when the call fails).
  static int16_t Problems(const char *name, int16_t *code = nullptr) {
    int16_t problems = -1;
    char report[256] = {};
    const int16_t rc = KLTBLCHECK(name, sizeof report, report, &problems);
    if (code != nullptr) *code = rc;
    EXPECT_TRUE(rc != 0 || problems == 0) << report;
    return rc == 0 ? problems : -1;
  }
};

// Dest D has Ids 10..100 (tag "d"), source S 120 records (tag "s", more than
// two blocks of D, so a keyed append takes the bulk order) whose Ids meet D's
// at 20 and 70 and fall before and after the rest. A handle on D keeps its
// record (Id 30), another handle on D finds its own (Id 90) again, an
// incremental index on Name follows a keyed D, and the files check clean.
TEST_F(AppendApiTest, AppendsEveryRecordOfPrivateTables) {
  std::vector<int32_t> src;
  for (int i = 1; i <= 120; ++i) src.push_back(i % 3 == 0 ? 1000 + i : i % 3 == 1 ? -i : 200 + i);
  src[5] = 20;
  src[70] = 70;
  std::vector<int32_t> dst;
  for (int i = 1; i <= 10; ++i) dst.push_back(10 * i);
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    MakeRows("D", keyed, dst, "d");
    MakeRows("S", false, src, "s");
    std::vector<Row> expected;
    if (keyed) {
      std::map<int32_t, std::string> m;
      for (int32_t id : dst) m[id] = "d" + std::to_string(id);
      for (int32_t id : src) m[id] = "s" + std::to_string(id);
      expected.assign(m.begin(), m.end());
    } else {
      for (int32_t id : dst) expected.emplace_back(id, "d" + std::to_string(id));
      for (int32_t id : src) expected.emplace_back(id, "s" + std::to_string(id));
    }
    const TABLEHANDLE d = Open("D"), s = Open("S");
    ASSERT_NE(d, 0);
    ASSERT_NE(s, 0);
    // A keyed D has another handle: a view in Name order.
    TABLEHANDLE other = 0;
    if (keyed) {
      ASSERT_EQ(KLINDEXCREATE(d, kName, 1), 0);
      char name[] = "D";
      ASSERT_EQ(KLTBLOPEN(name, &other, kName, 0), 0);
    }
    RECORDHANDLE rd = 0, ro = 0;
    ASSERT_EQ(KLRECBUFOPEN(d, &rd), 0);
    ASSERT_EQ(KLRECGOTO(d, 3), 0);
    ASSERT_EQ(Get(d, rd).first, 30);
    if (other != 0) {
      ASSERT_EQ(KLRECBUFOPEN(other, &ro), 0);
      ASSERT_EQ(KLRECGOTO(other, 9), 0);  // d10, d100, d20, ... d80
      ASSERT_EQ(Get(other, ro).first, 80);
    }
    RECORDNUMBER skipped = -1;
    ASSERT_EQ(KLTBLAPPEND(s, d, &skipped), 0);
    EXPECT_EQ(skipped, 0);
    EXPECT_EQ(Get(d, rd), Row(30, "d30"));
    if (other != 0) {
      EXPECT_EQ(Get(other, ro), Row(80, "d80"));
    }
    EXPECT_EQ(Rows(d), expected);
    EXPECT_EQ(Rows(s).size(), src.size());  // the source as it was
    ASSERT_EQ(KLSAVE(), 0);
    EXPECT_EQ(Problems("D"), 0);
    if (keyed) {
      // The index in Name order, as the view reads it.
      std::vector<Row> byName = expected;
      std::sort(byName.begin(), byName.end(),
                [](const Row &a, const Row &b) { return a.second < b.second; });
      EXPECT_EQ(Rows(other), byName);
    }
    ASSERT_EQ(KLEXIT(), 0);
    ASSERT_EQ(KLINIT(), 0);
  }
}

// The destination's save mode: saved at once (the check, which refuses a
// table with unsaved changes, runs clean), or kept until KLSAVE.
TEST_F(AppendApiTest, TheDestinationsSaveModeIsHonoured) {
  for (int16_t save : {0, 1}) {
    SCOPED_TRACE(save);
    MakeRows("D", true, {10, 20}, "d");
    MakeRows("S", true, {5, 15, 25}, "s");
    char dn[] = "D";
    TABLEHANDLE d = 0;
    ASSERT_EQ(KLTBLOPEN(dn, &d, 0, save), 0);
    const TABLEHANDLE s = Open("S");
    RECORDNUMBER skipped = -1;
    ASSERT_EQ(KLTBLAPPEND(s, d, &skipped), 0);
    int16_t code = 0;
    if (save) {
      EXPECT_EQ(Problems("D", &code), 0);
      EXPECT_EQ(code, 0);
    } else {
      Problems("D", &code);
      EXPECT_EQ(code, 83);
      ASSERT_EQ(KLSAVE(), 0);
      EXPECT_EQ(Problems("D"), 0);
    }
    RECORDNUMBER n = 0;
    ASSERT_EQ(KLTBLNRECS(d, &n), 0);
    EXPECT_EQ(n, 5);
    ASSERT_EQ(KLEXIT(), 0);
    ASSERT_EQ(KLINIT(), 0);
  }
}

TEST_F(AppendApiTest, RefusalsChangeNothing) {
  MakeRows("D", true, {10, 20}, "d");
  MakeRows("S", false, {5, 15}, "s");
  MakeRows("E", false, {}, "e");
  const char *names[] = {"A"};
  const uint16_t types[] = {KLTYPE_SHORT};
  ASSERT_EQ(KLTBLCREATE("OTHER", 1, names, types, 0, 0), 0);
  const TABLEHANDLE d = Open("D"), s = Open("S"), e = Open("E"), o = Open("OTHER");
  ASSERT_NE(o, 0);
  ASSERT_EQ(KLINDEXCREATE(d, kName, 1), 0);
  char dn[] = "D";
  TABLEHANDLE d2 = 0;  // a view on D
  ASSERT_EQ(KLTBLOPEN(dn, &d2, kName, 0), 0);
  RECORDNUMBER skipped = 5;
  struct Case {
    const char *what;
    int16_t want;
    TABLEHANDLE from, to;
    RECORDNUMBER *out;
  } cases[] = {
      {"bad source handle", 76, 99, d, &skipped},
      {"source handle 0", 76, 0, d, &skipped},
      {"bad destination handle", 76, s, 99, &skipped},
      {"view handle without an index", 76, s, static_cast<TABLEHANDLE>(d | 0x0300), &skipped},
      {"nSkipped null", 33, s, d, nullptr},
      {"a table onto itself", 33, d, d, &skipped},
      {"onto itself through a view", 33, d, d2, &skipped},
      {"different fields", 81, o, d, &skipped},
      {"different fields, other way", 81, s, o, &skipped},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    skipped = 5;
    EXPECT_EQ(KLTBLAPPEND(c.from, c.to, c.out), c.want);
    if (c.out != nullptr) {
      EXPECT_EQ(skipped, 0);
    }
  }
  // An empty source changes nothing and succeeds.
  EXPECT_EQ(KLTBLAPPEND(e, s, &skipped), 0);
  EXPECT_EQ(Rows(d), (std::vector<Row>{{10, "d10"}, {20, "d20"}}));
  EXPECT_EQ(Rows(s), (std::vector<Row>{{5, "s5"}, {15, "s15"}}));
  ASSERT_EQ(KLEXIT(), 0);

  // A write-protected destination: 22, its file untouched.
  std::string bytes = ReadFileBytes(dir.hostFile("D.DB"));
  bytes[0x38] = 1;
  WriteFileBytes(dir.hostFile("D.DB"), bytes);
  ASSERT_EQ(KLINIT(), 0);
  const TABLEHANDLE wp = Open("D"), s2 = Open("S");
  EXPECT_EQ(KLTBLAPPEND(s2, wp, &skipped), 22);
  // As a source it is read like any other.
  EXPECT_EQ(KLTBLAPPEND(wp, s2, &skipped), 0);
  EXPECT_EQ(Rows(s2).size(), 4u);
  ASSERT_EQ(KLTBLCLOSE(wp), 0);
  EXPECT_EQ(ReadFileBytes(dir.hostFile("D.DB")), bytes);
}

}  // namespace
}  // namespace kl::testing
