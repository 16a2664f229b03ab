// fault_platform.h - a platform backend for tests that injects failures.
//
// FaultPlatform wraps another backend (the one in force when it is made,
// normally the POSIX one) and installs itself as the current platform for its
// lifetime; the destructor puts the previous backend back, so fault platforms
// stack. Everything not told to fail is passed through.
//
//   FaultPlatform fp;
//   fp.failNth(FaultPlatform::Op::Write, 2, EIO);   // the 2nd write from now fails
//   fp.device(FaultPlatform::Op::Open, FaultPlatform::Device::NotReady);
//   fp.shortWrite(1, 10);                           // the next write keeps 10 bytes
//   fp.crashAfter(3);                               // writes after the next 3 are lost
//   fp.refuseMemory();                              // no allocation succeeds
//
// Counting: every call of a kind is counted from construction or reset();
// rules count "from now", so failNth(op, 1, e) is the next call of op.
// Op::Any counts every file and directory call (not memory, time or names) and
// suits countdown fault injection: fail call 1, then 2, ... until an operation
// completes.
#ifndef TESTS_SUPPORT_FAULT_PLATFORM_H
#define TESTS_SUPPORT_FAULT_PLATFORM_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/platform.h"

namespace kl {

class FaultPlatform : public Platform {
 public:
  enum class Op {
    Open, Read, Write, Seek, Length, Truncate, Close, Rename, Link, Unlink, Lock, Unlock,
    ListDir, Stat, GetCwd, Sync, Alloc, Any
  };
  // Device failures as the host reports them: ENXIO, EROFS, EIO.
  enum class Device { NotReady, WriteProtected, GeneralFailure };

  explicit FaultPlatform(Platform *base = nullptr);
  ~FaultPlatform() override;
  FaultPlatform(const FaultPlatform &) = delete;
  FaultPlatform &operator=(const FaultPlatform &) = delete;

  // Fails the nth call of op from now (1 = the next) with err, and the
  // times - 1 calls after it; times -1 fails every call from then on.
  FaultPlatform &failNth(Op op, int n, int err, int times = 1);
  FaultPlatform &failNext(Op op, int err) { return failNth(op, 1, err); }
  FaultPlatform &failAlways(Op op, int err) { return failNth(op, 1, err, -1); }
  // Every call of op from the nth on fails with the device error.
  FaultPlatform &device(Op op, Device d, int n = 1);
  static int errnoOf(Device d);

  // Runs f just before the nth call of op from now (Op::Any: the nth file or
  // directory call of any kind), as when another program acts at that moment.
  // f works on the files through base(), which counts nothing.
  FaultPlatform &beforeNth(Op op, int n, std::function<void()> f);

  // The nth write from now writes only the first `bytes` bytes of its buffer.
  FaultPlatform &shortWrite(int n, size_t bytes);
  // After `writes` more writes have gone through, every later write and
  // truncate is lost: it reports success (and moves the file position) but
  // nothing reaches the file, as when the machine stops with data unwritten.
  FaultPlatform &crashAfter(int writes);
  bool crashed() const { return crashed_; }
  // The machine stops at the nth write, truncate or sync (file or directory)
  // from now: that call and every later call that would change a file (write,
  // truncate, sync, unlink, rename, creating open) report success and do
  // nothing. With dropUnsynced the stop is a power loss as well: from now
  // on every write and truncate of a file is remembered until a sync of that
  // file, every creation and deletion of a file until a sync of its
  // directory, and at the stop what was not made durable is undone (new
  // files vanish, deleted files come back).
  FaultPlatform &crashAtMutation(int n, bool dropUnsynced = false);
  int mutations() const { return mutations_; }

  // The files now in the host directory dir (or the one file dir names) may
  // only be read, as with permissions that refuse writing (err: EACCES, EPERM
  // or EROFS): an open of one of them for writing fails with err, an open for
  // reading passes; new files may be made and are writable. With wholeDir the
  // directory refuses every change, as a read-only medium or a directory
  // without write permission: every open for writing or creating there, and
  // renaming and deleting its files, fail with err. Works for root as well.
  FaultPlatform &readOnlyUnder(const std::string &dir, int err, bool wholeDir = false);

  // Memory: refuse every allocation (and report nothing free), or report
  // `bytes` free and refuse any single allocation larger than that.
  FaultPlatform &refuseMemory(bool on = true);
  FaultPlatform &setFreeMemory(uint64_t bytes);

  // Answers for the network questions; -1 / empty = the wrapped backend's.
  FaultPlatform &setNetworkPath(int answer);
  FaultPlatform &setVendorNetwork(int kind, bool present);
  FaultPlatform &setUserName(const std::string &name);
  FaultPlatform &setMachineName(const std::string &name);

  // Waits become virtual: delay() sleeps 1/divisor of what it was asked (at
  // least a little, so other processes get the processor) and records the
  // asked length, so tests run the engine's wait rules in milliseconds.
  FaultPlatform &virtualDelays(unsigned divisor = 100);
  const std::vector<unsigned> &delaysAsked() const { return delaysAsked_; }

  int calls(Op op) const { return counts_[static_cast<int>(op)]; }
  // Forgets every rule and count; the crash state and memory settings go too.
  void reset();

  Platform *base() const { return base_; }

  // ---- Platform ----
  int open(const std::string &path, int flags) override;
  int64_t read(int fd, void *buf, size_t count) override;
  int64_t write(int fd, const void *buf, size_t count) override;
  int64_t seek(int fd, int64_t offset, int whence) override;
  int64_t length(int fd) override;
  int truncate(int fd, int64_t length) override;
  int reserve(int fd, int64_t length) override;  // counted as Truncate
  int fstat(int fd, HostFileInfo *out) override;  // counted as Stat
  int sync(int fd) override;
  int syncDir(const std::string &path) override;  // counted as Sync
  int close(int fd) override;
  // A file system without a no-replace rename: failAlways(Op::Rename, EINVAL).
  int rename(const std::string &oldPath, const std::string &newPath) override;
  // One without hard links: failAlways(Op::Link, EPERM).
  int link(const std::string &oldPath, const std::string &newPath) override;
  int unlink(const std::string &path) override;
  int lock(int fd, int64_t offset, int64_t length, bool exclusive) override;
  int unlock(int fd, int64_t offset, int64_t length) override;
  int listDir(const std::string &path, std::vector<DirEntry> *out) override;
  int stat(const std::string &path, HostFileInfo *out) override;
  int getCwd(std::string *out) override;
  void delay(unsigned milliseconds) override;
  int random() override;
  void fillUnpredictable(void *buf, size_t n) override;
  uint64_t freeMemory() override;
  void *allocate(size_t size) override;
  void release(void *p) override;
  int userName(std::string *out) override;
  int machineName(std::string *out) override;
  int isNetworkPath(const std::string &path) override;
  bool vendorNetworkPresent(int kind) override;

 private:
  static constexpr int NOPS = static_cast<int>(Op::Any) + 1;
  struct Rule {
    Op op;
    long first;  // call numbers of op (1-based) that fail: first .. last
    long last;   // -1: no end
    int err;
  };
  // Counts one call of op; returns the errno to inject, or 0.
  int enter(Op op);
  // Counts a call that changes files; true when the machine has stopped
  // (at this call or before), so the call must do nothing.
  bool mutationLost();
  void loseUnsynced();
  struct Undo {  // what a write or truncate replaced, until its file is synced
    std::string path;
    int64_t offset;
    std::string oldBytes;
    int64_t oldLength;
  };
  struct DirChange {  // a file created (no bytes) or deleted since its directory's sync
    std::string path;
    bool created;
    std::string bytes;
  };
  void remember(int fd, int64_t offset, size_t count);

  Platform *base_;
  Platform *previous_;
  long counts_[NOPS] = {};
  std::vector<Rule> rules_;
  struct Hook {
    Op op;
    long at;  // call number of op (1-based)
    std::function<void()> f;
  };
  std::vector<Hook> hooks_;
  std::vector<std::pair<long, size_t>> shortWrites_;  // write number, bytes kept
  long crashAtWrite_ = -1;  // writes after this call number are lost
  bool crashed_ = false;
  long crashAtMutation_ = -1;  // mutation number at which the machine stops
  int mutations_ = 0;
  bool tracking_ = false;      // remembering what a power loss would undo
  bool dropUnsynced_ = false;
  std::vector<std::pair<int, std::string>> fdPaths_;
  std::vector<Undo> undo_;
  std::vector<DirChange> dirChanges_;
  bool refuseMemory_ = false;
  int64_t freeMemory_ = -1;
  int networkPath_ = -1;
  std::vector<int> vendorPresent_;
  std::string userName_, machineName_;
  // readOnlyUnder: the host path (empty: none) and its errno, for a path that
  // opens a file for writing or (change) alters the directory.
  int readOnlyErr(const std::string &path, bool change) const;
  std::string readOnlyDir_;
  std::vector<std::string> readOnlyFiles_;  // without wholeDir: the files it covers
  int readOnlyErr_ = 0;
  bool readOnlyWholeDir_ = false;
  unsigned delayDivisor_ = 0;  // 0: real delays
  std::vector<unsigned> delaysAsked_;
};

}  // namespace kl

#endif  // TESTS_SUPPORT_FAULT_PLATFORM_H
