// quick_platform.h - the host backend with waits that take no time, for a
// fuzz target whose inputs make the engine wait for files that look held:
// every call goes to the POSIX backend except delay(), which returns at
// once (the engine's wait limits count the time asked, so waits still end).
// Installed for its lifetime, like the tests' fault backend.
#ifndef FUZZ_QUICK_PLATFORM_H
#define FUZZ_QUICK_PLATFORM_H

#include "engine/core/platform.h"

namespace fuzznet {

class QuickPlatform : public kl::Platform {
 public:
  QuickPlatform() : b_(kl::PosixBackend()), previous_(kl::SetPlatform(this)) {}
  ~QuickPlatform() override { kl::SetPlatform(previous_); }
  QuickPlatform(const QuickPlatform &) = delete;
  QuickPlatform &operator=(const QuickPlatform &) = delete;

  int open(const std::string &p, int f) override { return b_->open(p, f); }
  int64_t read(int fd, void *buf, size_t n) override { return b_->read(fd, buf, n); }
  int64_t write(int fd, const void *buf, size_t n) override { return b_->write(fd, buf, n); }
  int64_t seek(int fd, int64_t o, int w) override { return b_->seek(fd, o, w); }
  int64_t readAt(int fd, void *buf, size_t n, int64_t o) override { return b_->readAt(fd, buf, n, o); }
  int64_t writeAt(int fd, const void *buf, size_t n, int64_t o) override {
    return b_->writeAt(fd, buf, n, o);
  }
  int64_t length(int fd) override { return b_->length(fd); }
  int truncate(int fd, int64_t n) override { return b_->truncate(fd, n); }
  int reserve(int fd, int64_t n) override { return b_->reserve(fd, n); }
  int fstat(int fd, kl::HostFileInfo *out) override { return b_->fstat(fd, out); }
  int close(int fd) override { return b_->close(fd); }
  int rename(const std::string &a, const std::string &c) override { return b_->rename(a, c); }
  int link(const std::string &a, const std::string &c) override { return b_->link(a, c); }
  int unlink(const std::string &p) override { return b_->unlink(p); }
  int lock(int fd, int64_t o, int64_t n, bool x) override { return b_->lock(fd, o, n, x); }
  int unlock(int fd, int64_t o, int64_t n) override { return b_->unlock(fd, o, n); }
  int listDir(const std::string &p, std::vector<kl::DirEntry> *out) override {
    return b_->listDir(p, out);
  }
  int stat(const std::string &p, kl::HostFileInfo *out) override { return b_->stat(p, out); }
  int getCwd(std::string *out) override { return b_->getCwd(out); }
  void delay(unsigned) override {}
  int random() override { return b_->random(); }
  void fillUnpredictable(void *buf, size_t n) override { b_->fillUnpredictable(buf, n); }
  uint64_t freeMemory() override { return b_->freeMemory(); }
  void *allocate(size_t n) override { return b_->allocate(n); }
  void release(void *p) override { b_->release(p); }
  int userName(std::string *out) override { return b_->userName(out); }
  int machineName(std::string *out) override { return b_->machineName(out); }
  int isNetworkPath(const std::string &p) override { return b_->isNetworkPath(p); }
  bool vendorNetworkPresent(int kind) override { return b_->vendorNetworkPresent(kind); }

 private:
  kl::Platform *b_;
  kl::Platform *previous_;
};

}  // namespace fuzznet

#endif  // FUZZ_QUICK_PLATFORM_H
