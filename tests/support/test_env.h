// test_env.h - temporary directories, host <-> DOS path conversion and
// fixtures that bring the engine up for a test.
//
// The engine speaks DOS paths; drive c: is the host root, so the host path
// "/tmp/abc" is "c:\tmp\abc" to the engine.
#ifndef TESTS_SUPPORT_TEST_ENV_H
#define TESTS_SUPPORT_TEST_ENV_H

#include <cstdint>
#include <map>
#include <string>

#include "engine/core/errors.h"
#include "tools/table_maker.h"

namespace kl::testing {

// The table maker and the DOS path helpers (HostToDos, DosToHost) are the
// tools' own; tests reach them under this namespace too.
using namespace kl::tools;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &host() const { return host_; }
  std::string dos() const { return HostToDos(host_); }
  // Host and DOS paths of a file inside the directory.
  std::string hostFile(const std::string &name) const { return host_ + "/" + name; }
  std::string dosFile(const std::string &name) const { return dos() + "\\" + name; }

 private:
  std::string host_;
};

// A read-only file system for a test, made where the environment allows it:
// a forked child enters a private mount namespace of its own (so nothing
// leaks out to the machine), mounts a tmpfs on dir (an existing, empty
// directory) there and keeps it while this object lives. This process reaches
// the mount through the child's root, at path(). Files are put in with the
// usual file calls on path(); Seal() then remounts it read-only, after which
// every write there fails with EROFS, also for root. ok() is false, with
// why(), where no mount can be made (not root, no namespaces): skip the test.
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(const std::string &dir);
  ~ReadOnlyMount();
  ReadOnlyMount(const ReadOnlyMount &) = delete;
  ReadOnlyMount &operator=(const ReadOnlyMount &) = delete;
  bool ok() const { return why_.empty(); }
  const std::string &why() const { return why_; }
  const std::string &path() const { return path_; }
  bool Seal();  // false (with why()) when the remount failed

 private:
  int Ask(char command);  // the child's errno for the command, or -1 when it is gone
  int pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string path_, why_;
};

// Whole-file helpers for inspecting and damaging files in tests.
std::string ReadFileBytes(const std::string &hostPath);
void WriteFileBytes(const std::string &hostPath, const std::string &bytes);
bool FileExists(const std::string &hostPath);
// Every regular file of a host directory with its bytes, by name.
std::map<std::string, std::string> Snapshot(const std::string &hostDir);
// Opens the host file and takes an exclusive OFD lock on its first byte, as a
// program writing a journal holds it while it lives: the descriptor, or -1.
int HoldFirstByte(const std::string &hostPath);

// Runs work() the way an engine call would: inside an exception frame and a
// memory level, with the error code cleared first. Returns 0 when work()
// completed, else the code it raised (the pending exception is cleared).
template <class F>
int16_t EngineDo(F &&work) {
  KL_ERROR_CODE = 0;
  MemMark mark;
  if (WithFrame(work)) return 0;
  EXVECTOR = 0;
  int16_t code = KL_ERROR_CODE;
  return code != 0 ? code : (HW_ERROR_CODE != 0 ? HW_ERROR_CODE : 126);
}

}  // namespace kl::testing

#endif  // TESTS_SUPPORT_TEST_ENV_H
