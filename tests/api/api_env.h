// api_env.h - a fixture for the table and record tests: the engine is
// running, the working directory is a fresh temporary directory (so tables
// are named relative to it, as a program names them), and small tables are
// made there on demand.
#ifndef TESTS_API_API_ENV_H
#define TESTS_API_API_ENV_H

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/api/engine_api.h"
#include "tests/support/engine_env.h"
#include "tools/table_maker.h"

namespace kl::testing {

class ApiEnv : public EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    ASSERT_EQ(chdir(dir.host().c_str()), 0);
  }
  void TearDown() override {
    EngineEnv::TearDown();
    ASSERT_EQ(chdir(oldCwd_), 0);
  }

  // Fields of the small test tables: a long key or counter, a name, a price.
  static std::vector<Field> SmallFields() {
    return {{"Id", TypeLong()}, {"Name", TypeAlpha(12)}, {"Price", TypeCurrency()}};
  }
  static Bytes SmallRecord(int i) {
    return Rec({Long(i * 10), Alpha("item" + std::to_string(i), 12), Currency(i * 1.25)});
  }
  static std::vector<Bytes> SmallRecords(int n) {
    std::vector<Bytes> recs;
    for (int i = 1; i <= n; ++i) recs.push_back(SmallRecord(i));
    return recs;
  }
  // Makes table NAME in the directory with n records; keyed on Id when keyed.
  void Make(const std::string &name, int n, bool keyed = false, const MakeOptions &opt = {}) {
    ASSERT_EQ(MakeTable(dir.dosFile(name + ".DB"), SmallFields(), keyed ? 1 : 0,
                        SmallRecords(n), opt),
              0);
  }
  // Opens table name on the table itself; returns the handle (0 on failure).
  static TABLEHANDLE Open(const std::string &name, int16_t *code = nullptr) {
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    TABLEHANDLE h = 0;
    const int16_t rc = KLTBLOPEN(buf.data(), &h, 0, 0);
    if (code) *code = rc;
    return h;
  }

 private:
  char oldCwd_[PATH_MAX] = {0};
};

}  // namespace kl::testing

#endif  // TESTS_API_API_ENV_H
