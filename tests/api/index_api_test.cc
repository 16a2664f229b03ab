// The exported index calls (KLINDEXCREATE, KLINDEXDELETE) and views opened
// with KLTBLOPEN on a field: what they do and how they refuse bad arguments.
#include <map>

#include "engine/api/record_search.h"
#include "engine/index/search.h"
#include "tests/index/sx_env.h"

namespace kl::testing {
namespace {

class IndexApiTest : public SxEnv {
 protected:
  void SetUp() override {
    SxEnv::SetUp();
    MakeT(RandomRecords(30, 1));
    ASSERT_EQ(MakeTable(dir.dosFile("U.DB"), Fields(), 0, RandomRecords(5, 2)), 0);
  }
};

TEST_F(IndexApiTest, CreateAndDeleteRefuseBadArguments) {
  TABLEHANDLE h = Open("T");
  TABLEHANDLE u = Open("U");
  ASSERT_NE(h, 0);
  ASSERT_NE(u, 0);
  ASSERT_EQ(KLINDEXCREATE(h, kAlpha, 1), 0);
  int16_t code = -1;
  TABLEHANDLE v = OpenView("T", kAlpha, &code);
  ASSERT_EQ(code, 0);
  const TABLEHANDLE viewEntry = static_cast<TABLEHANDLE>(v & 0xFF);
  struct Case {
    const char *what;
    TABLEHANDLE handle;
    FIELDHANDLE field;
    int16_t incremental;
    int16_t create;  // code of KLINDEXCREATE
    int16_t remove;  // code of KLINDEXDELETE
  };
  const Case cases[] = {
      {"handle 0", 0, kAlpha, 1, KLERR_INVALID_TABLE_HANDLE, KLERR_INVALID_TABLE_HANDLE},
      {"handle not open", 9, kAlpha, 1, KLERR_INVALID_TABLE_HANDLE, KLERR_INVALID_TABLE_HANDLE},
      {"a view handle", v, kAlpha, 1, KLERR_INVALID_TABLE_HANDLE, KLERR_INVALID_TABLE_HANDLE},
      {"unkeyed table", u, kAlpha, 1, KLERR_TABLE_NOT_INDEXED, KLERR_TABLE_NOT_INDEXED},
      {"field 0", h, 0, 1, KLERR_INVALID_FIELD_HANDLE, KLERR_INVALID_FIELD_HANDLE},
      {"field past the last", h, 7, 1, KLERR_INVALID_FIELD_HANDLE, KLERR_INVALID_FIELD_HANDLE},
      {"field 256", h, 256, 1, KLERR_INVALID_FIELD_HANDLE, KLERR_INVALID_FIELD_HANDLE},
      {"field 65535", h, 65535, 1, KLERR_INVALID_FIELD_HANDLE, KLERR_INVALID_FIELD_HANDLE},
      {"kind 2", h, kShort, 2, KLERR_INVALID_ARGUMENT, 0},
      {"kind -1", h, kShort, -1, KLERR_INVALID_ARGUMENT, 0},
      {"the handle has a view on the field", viewEntry, kAlpha, 1, KLERR_SX_ALREADY_OPEN,
       KLERR_SX_ALREADY_OPEN},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(KLINDEXCREATE(c.handle, c.field, c.incremental), c.create) << c.what;
    EXPECT_EQ(KLINDEXDELETE(c.handle, c.field), c.remove) << c.what;
  }
  // None of it touched the index the view reads.
  EXPECT_EQ(KLRECFIRST(v), 0);
  EXPECT_EQ(KLTBLCLOSE(v), 0);
  EXPECT_FALSE(FileExists(dir.hostFile("U.X02")));
}

TEST_F(IndexApiTest, WriteProtectedTableIsRefused) {
  std::string bytes = ReadFileBytes(dir.hostFile("T.DB"));
  bytes[0x38] = 1;
  WriteFileBytes(dir.hostFile("T.DB"), bytes);
  TABLEHANDLE h = Open("T");
  ASSERT_NE(h, 0);
  EXPECT_EQ(KLINDEXCREATE(h, kAlpha, 1), KLERR_WRITE_PROTECTED_TABLE);
  EXPECT_EQ(KLINDEXDELETE(h, kAlpha), KLERR_WRITE_PROTECTED_TABLE);
  EXPECT_FALSE(FileExists(dir.hostFile("T.X02")));
}

TEST_F(IndexApiTest, CallsBeforeTheStartAreRefused) {
  ASSERT_EQ(KLEXIT(), 0);
  EXPECT_EQ(KLINDEXCREATE(1, kAlpha, 1), KLERR_NOT_INITIALIZED);
  EXPECT_EQ(KLINDEXDELETE(1, kAlpha), KLERR_NOT_INITIALIZED);
  ASSERT_EQ(KLINIT(), 0);
}

TEST_F(IndexApiTest, OpenOnAFieldNeedsAValidIndex) {
  struct Case {
    const char *what;
    const char *table;
    int16_t field;
    int16_t code;
  };
  const Case cases[] = {
      {"no index on the field", "T", kShort, KLERR_SX_NOT_FOUND},
      {"field past the last", "T", 7, KLERR_INVALID_FIELD_HANDLE},
      {"negative field", "T", -1, KLERR_INVALID_FIELD_HANDLE},
      {"unkeyed table", "U", kShort, KLERR_TABLE_NOT_INDEXED},
  };
  for (const Case &c : cases) {
    int16_t code = -1;
    EXPECT_EQ(OpenView(c.table, c.field, &code), 0) << c.what;
    EXPECT_EQ(code, c.code) << c.what;
  }
  // A failed open leaves nothing open: the table opens on the field once the
  // index exists, and the view handle names the table and the field.
  TABLEHANDLE h = Open("T");
  ASSERT_EQ(KLINDEXCREATE(h, kShort, 0), 0);
  int16_t code = -1;
  TABLEHANDLE v = OpenView("T", kShort, &code);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(v >> 8, kShort);
  // Opening the same field twice is refused as for any open table.
  OpenView("T", kShort, &code);
  EXPECT_EQ(code, KLERR_TABLE_OPEN);
  RECORDNUMBER n = 0;
  EXPECT_EQ(KLTBLNRECS(v, &n), 0);
  EXPECT_EQ(n, 30);
  EXPECT_EQ(KLTBLCLOSE(v), 0);
  EXPECT_EQ(KLTBLCLOSE(v), KLERR_INVALID_TABLE_HANDLE);
}

TEST_F(IndexApiTest, DeleteRemovesBothFiles) {
  TABLEHANDLE h = Open("T");
  for (int16_t incremental : {0, 1}) {
    ASSERT_EQ(KLINDEXCREATE(h, kDate, incremental), 0);
    EXPECT_TRUE(FileExists(dir.hostFile("T.X06")));
    EXPECT_TRUE(FileExists(dir.hostFile("T.Y06")));
    ASSERT_EQ(KLINDEXDELETE(h, kDate), 0);
    EXPECT_FALSE(FileExists(dir.hostFile("T.X06")));
    EXPECT_FALSE(FileExists(dir.hostFile("T.Y06")));
    EXPECT_EQ(KLINDEXDELETE(h, kDate), 0);  // nothing left to delete
    int16_t code = -1;
    OpenView("T", kDate, &code);
    EXPECT_EQ(code, KLERR_SX_NOT_FOUND);
  }
  // An index file that cannot even be read is deleted too.
  ASSERT_EQ(KLINDEXCREATE(h, kDate, 1), 0);
  ASSERT_EQ(KLTBLCLOSE(h), 0);
  ASSERT_EQ(KLEXIT(), 0);
  WriteFileBytes(dir.hostFile("T.X06"), "junk");
  ASSERT_EQ(KLINIT(), 0);
  h = Open("T");
  ASSERT_EQ(KLINDEXDELETE(h, kDate), 0);
  EXPECT_FALSE(FileExists(dir.hostFile("T.X06")));
  EXPECT_FALSE(FileExists(dir.hostFile("T.Y06")));
}

}  // namespace
}  // namespace kl::testing

namespace kl::testing {
namespace {

// Inserts, updates and deletes through the exported calls, on the table
// handle and through a view on an incremental index, checked after every
// step against a model: the view always shows the model in index order, and
// a delete through the view leaves it on the record that followed.
TEST_F(IndexApiTest, ChangesThroughTableAndViewKeepTheViewInStep) {
  TABLEHANDLE h = Open("T");
  ASSERT_EQ(KLINDEXCREATE(h, kAlpha, 1), 0);
  int16_t code = -1;
  TABLEHANDLE v = OpenView("T", kAlpha, &code);
  ASSERT_EQ(code, 0);
  std::map<int32_t, Bytes> model;
  for (const Bytes &r : RandomRecords(30, 1)) model[LODECODE(r.data())] = r;
  auto ordered = [&] {
    std::vector<Bytes> all;
    for (auto &[id, r] : model) all.push_back(r);
    return Model(all, kAlpha);
  };
  RECORDHANDLE rh = Buffer(h), rv = Buffer(v);
  std::mt19937 rng(5);
  for (int step = 0; step < 150; ++step) {
    SCOPED_TRACE(step);
    const int op = static_cast<int>(rng() % 4);
    if (op == 0 || model.size() < 3) {
      int32_t id;
      do id = static_cast<int32_t>(rng() % 5000); while (model.count(id));
      Bytes r = RandomRecord(id, rng);
      std::memcpy(RECPTR(rh), r.data(), r.size());
      ASSERT_EQ(KLRECINSERT(h, rh), 0);
      model[id] = r;
    } else {
      const std::vector<Bytes> order = ordered();
      const size_t n = rng() % order.size();
      ASSERT_EQ(KLRECGOTO(v, static_cast<RECORDNUMBER>(n + 1)), 0);
      ASSERT_TRUE(Get(v, rv) == order[n]);
      const int32_t id = LODECODE(order[n].data());
      if (op == 1) {
        Bytes r = RandomRecord(id, rng);  // same key, new values
        std::memcpy(RECPTR(rv), r.data(), r.size());
        ASSERT_EQ(KLRECUPDATE(v, rv), 0);
        model[id] = r;
        EXPECT_TRUE(Get(v, rv) == r);  // the changed record stays current
      } else if (op == 2) {
        ASSERT_EQ(KLRECDELETE(v), 0);
        model.erase(id);
        const std::vector<Bytes> now = ordered();
        const size_t at = n < now.size() ? n : now.size() - 1;
        EXPECT_TRUE(Get(v, rv) == now[at]) << "after deleting entry " << n + 1;
      } else {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        const Bytes key(it->second.begin(), it->second.begin() + 4);
        int16_t found = 0;
        ASSERT_EQ(EngineDo([&] {
                    if (ISVALIDHANDLE(h)) found = FINDFIELD(key.data(), kBeginFirst, kId, 1);
                  }),
                  0);
        ASSERT_EQ(found, 1);
        ASSERT_EQ(KLRECDELETE(h), 0);
        model.erase(it);
      }
    }
    ASSERT_TRUE(ReadForward(v) == ordered());
    if (step % 50 == 49) {
      ASSERT_EQ(KLSAVE(), 0);
    }
  }
  KLRECBUFCLOSE(rh);
  KLRECBUFCLOSE(rv);
  ASSERT_EQ(KLTBLCLOSE(v), 0);
  ASSERT_EQ(KLTBLCLOSE(h), 0);
  ASSERT_EQ(KLEXIT(), 0);
  ASSERT_EQ(KLINIT(), 0);
  v = OpenView("T", kAlpha, &code);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(ReadForward(v) == ordered());
}

}  // namespace
}  // namespace kl::testing
