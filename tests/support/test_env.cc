// test_env.cc - temporary directories and path conversion.
#include "tests/support/test_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>


namespace kl::testing {

// Gives a test its own scratch directory and moves whole files in and out as raw bytes, using host
// paths.
TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/engtXXXXXX";
  // mkdtemp replaces the X's in place, so base then holds the real name.
  if (!mkdtemp(base.data())) std::abort();
  host_ = base;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(host_, ec);
}

// A file that cannot be opened reads as an empty string.
std::string ReadFileBytes(const std::string &hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string &hostPath, const std::string &bytes) {
  std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string &hostPath) { return std::filesystem::exists(hostPath); }

}  // namespace kl::testing
