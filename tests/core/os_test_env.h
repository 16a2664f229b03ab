// os_test_env.h - a scratch directory as the current directory, and the OS
// layer's globals reset around each test.
#ifndef TESTS_CORE_OS_TEST_ENV_H
#define TESTS_CORE_OS_TEST_ENV_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/core/errors.h"
#include "engine/core/os_layer.h"
#include "engine/core/platform.h"

namespace kl {

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/kl_os_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
    ResetErrorState();
    ResetOsLayerState();
    OSINIT(20);
  }
  void TearDown() override {
    OSEXIT();
    SetPlatform(nullptr);
    SetMemoryBudget(kDefaultMemoryBudget);
    ResetOsLayerState();
    ResetErrorState();
    std::filesystem::current_path(oldCwd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Host-side helpers: what is really on disk.
  std::string host(const std::string &name) const { return dir_ + "/" + name; }
  void put(const std::string &name, const std::string &content) const {
    std::ofstream(host(name), std::ios::binary) << content;
  }
  std::string get(const std::string &name) const {
    std::ifstream in(host(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string &name) const { return std::filesystem::exists(host(name)); }
  // The scratch directory as DOS text: "c:\tmp\kl_os_xxxxxx".
  std::string dosDir() const {
    std::string s = "c:";
    for (char c : dir_) s.push_back(c == '/' ? '\\' : c);
    return s;
  }

  std::string dir_;
  std::filesystem::path oldCwd_;
};

// Runs f inside an exception frame; true when it raised.
template <class F>
bool Raises(F &&f) {
  bool completed = WithFrame(f);
  EXVECTOR = 0;
  return !completed;
}

}  // namespace kl

#endif  // TESTS_CORE_OS_TEST_ENV_H
