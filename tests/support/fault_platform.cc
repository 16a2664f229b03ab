// fault_platform.cc - the fault-injecting platform backend for tests.
#include "tests/support/fault_platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kl {

// Passes host calls on to a wrapped backend, with chosen failures, hooks and crashes put in
// between. A file or directory call goes through enter(), which counts it, runs the hooks that are
// due and may give an errno, returned negated. Calls that change something then meet the read-only
// rules or the crash state, and what is left goes to base_. A simulated crash reports success, so
// the caller carries on unaware. While tracking_ is set, undo_ and dirChanges_ hold what a power
// loss takes back, and syncs remove entries from them.
FaultPlatform::FaultPlatform(Platform *base)
    : base_(base != nullptr ? base : CurrentPlatform()), previous_(SetPlatform(this)) {}

// Puts back the backend that was in force at construction, which need not be base_. Nested fault
// platforms must therefore be destroyed in reverse order of creation.
FaultPlatform::~FaultPlatform() { SetPlatform(previous_); }

int FaultPlatform::errnoOf(Device d) {
  switch (d) {
    case Device::NotReady:
      return ENXIO;
    case Device::WriteProtected:
      return EROFS;
    case Device::GeneralFailure:
    default:
      return EIO;
  }
}

// Rules hold absolute call numbers. With 3 writes counted, failNth(Op::Write, 2, EIO, 2) gives
// first = 5 and last = 6. An n below 1 means the next call, and times 0 gives last = first - 1,
// which matches nothing.
FaultPlatform &FaultPlatform::failNth(Op op, int n, int err, int times) {
  long first = counts_[static_cast<int>(op)] + (n < 1 ? 1 : n);
  rules_.push_back(Rule{op, first, times < 0 ? -1 : first + times - 1, err});
  return *this;
}

FaultPlatform &FaultPlatform::device(Op op, Device d, int n) {
  return failNth(op, n, errnoOf(d), -1);
}

// A hook fires once: enter() removes it before running it.
FaultPlatform &FaultPlatform::beforeNth(Op op, int n, std::function<void()> f) {
  hooks_.push_back(Hook{op, counts_[static_cast<int>(op)] + (n < 1 ? 1 : n), std::move(f)});
  return *this;
}

FaultPlatform &FaultPlatform::shortWrite(int n, size_t bytes) {
  shortWrites_.emplace_back(counts_[static_cast<int>(Op::Write)] + (n < 1 ? 1 : n), bytes);
  return *this;
}

// With 4 writes counted, crashAfter(3) stores 7: writes 5 to 7 go through and the 8th is lost.
// Writes failed by a rule count too. An earlier crash is cancelled.
FaultPlatform &FaultPlatform::crashAfter(int writes) {
  crashAtWrite_ = counts_[static_cast<int>(Op::Write)] + (writes < 0 ? 0 : writes);
  crashed_ = false;
  return *this;
}

// Arm this before opening the files whose unsynced writes are to be lost: open() records which
// path a descriptor belongs to only while a crash point is set, and remember() skips descriptors
// it has no path for.
FaultPlatform &FaultPlatform::crashAtMutation(int n, bool dropUnsynced) {
  crashAtMutation_ = mutations_ + (n < 1 ? 1 : n);
  crashed_ = false;
  tracking_ = dropUnsynced;
  dropUnsynced_ = dropUnsynced;
  undo_.clear();
  dirChanges_.clear();
  return *this;
}

// Mutations are counted only while a crash point is set. After crashAtMutation(2) on a fresh
// object the first mutation goes through, and the second sets crashed_ and is itself lost.
bool FaultPlatform::mutationLost() {
  if (crashed_) return true;
  if (crashAtMutation_ < 0) return false;
  if (++mutations_ < crashAtMutation_) return false;
  crashed_ = true;
  // Runs before the stopping call has recorded or changed anything, so only earlier calls are
  // undone.
  if (dropUnsynced_) loseUnsynced();
  return true;
}

namespace {

// "db/t.dat" gives "db", "/t.dat" gives "/", and a bare "t.dat" gives ".".
std::string DirOf(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// False only when the file cannot be opened. An empty file gives true and an empty string.
bool ReadWhole(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

// Undoes, newest first, every change not made durable: file contents and
// lengths back, then directory entries.
void FaultPlatform::loseUnsynced() {
  // The order matters where writes overlap: if a byte went from A to B to C, undo_ holds A, then
  // B, and going backwards ends on A. The system calls are made directly, so no rule or count
  // touches the restoring.
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    int fd = ::open(it->path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (!it->oldBytes.empty())
      (void)!::pwrite(fd, it->oldBytes.data(), it->oldBytes.size(), it->offset);
    (void)!::ftruncate(fd, it->oldLength);
    ::close(fd);
  }
  // Backwards here too: a file created and then deleted is first written back, then unlinked, and
  // so ends up absent.
  for (auto it = dirChanges_.rbegin(); it != dirChanges_.rend(); ++it) {
    if (it->created) {
      ::unlink(it->path.c_str());
    } else {
      std::ofstream out(it->path, std::ios::binary | std::ios::trunc);
      out.write(it->bytes.data(), static_cast<std::streamsize>(it->bytes.size()));
    }
  }
  undo_.clear();
  dirChanges_.clear();
}

// Must run before the change, while the old bytes are still there. For a write of 30 bytes at
// offset 90 of a 100-byte file it saves 10 bytes and the length 100; undoing writes those 10 back
// and cuts the file to 100.
void FaultPlatform::remember(int fd, int64_t offset, size_t count) {
  std::string path;
  for (const auto &[f, p] : fdPaths_)
    if (f == fd) path = p;
  if (path.empty()) return;
  Undo u{path, offset, std::string(), base_->length(fd)};
  if (u.oldLength < 0) return;
  if (offset < u.oldLength) {
    size_t n = static_cast<size_t>(std::min<int64_t>(u.oldLength - offset, static_cast<int64_t>(count)));
    u.oldBytes.resize(n);
    // pread leaves the file position alone, so the write that follows lands where the caller
    // expects.
    int64_t got = ::pread(fd, u.oldBytes.data(), n, offset);
    u.oldBytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  undo_.push_back(std::move(u));
}

FaultPlatform &FaultPlatform::refuseMemory(bool on) {
  refuseMemory_ = on;
  return *this;
}

FaultPlatform &FaultPlatform::setFreeMemory(uint64_t bytes) {
  freeMemory_ = static_cast<int64_t>(bytes);
  return *this;
}

FaultPlatform &FaultPlatform::setNetworkPath(int answer) {
  networkPath_ = answer;
  return *this;
}

// Passing false only withdraws an earlier true; the wrapped backend's answer then counts again.
FaultPlatform &FaultPlatform::setVendorNetwork(int kind, bool present) {
  std::erase(vendorPresent_, kind);
  if (present) vendorPresent_.push_back(kind);
  return *this;
}

FaultPlatform &FaultPlatform::setUserName(const std::string &name) {
  userName_ = name;
  return *this;
}

FaultPlatform &FaultPlatform::setMachineName(const std::string &name) {
  machineName_ = name;
  return *this;
}

FaultPlatform &FaultPlatform::readOnlyUnder(const std::string &dir, int err, bool wholeDir) {
  // The trailing slash goes because readOnlyErr() expects the separator right after this prefix.
  readOnlyDir_ = dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
  readOnlyErr_ = err;
  readOnlyWholeDir_ = wholeDir;
  readOnlyFiles_.clear();
  if (!wholeDir) {
    // Only the files there now: a file made later is the writable file of its maker.
    std::vector<DirEntry> entries;
    if (base_->listDir(readOnlyDir_, &entries) == 0) {
      for (const DirEntry &e : entries)
        if (e.isRegular) readOnlyFiles_.push_back(readOnlyDir_ + "/" + e.name);
    } else {
      // The path could not be listed, so it is taken as the name of a single file.
      readOnlyFiles_.push_back(readOnlyDir_);
    }
  }
  return *this;
}

// Paths are compared as text, so dir must be spelled the way the callers spell their paths.
int FaultPlatform::readOnlyErr(const std::string &path, bool change) const {
  const size_t n = readOnlyDir_.size();
  if (n == 0 || path.compare(0, n, readOnlyDir_) != 0) return 0;
  if (path.size() > n && path[n] != '/') return 0;  // another name that begins the same
  if (readOnlyWholeDir_) return readOnlyErr_;
  // Without wholeDir, creating, renaming and deleting stay allowed; only opening a listed file for
  // writing is refused.
  if (change) return 0;
  for (const std::string &f : readOnlyFiles_)
    if (f == path) return readOnlyErr_;
  return 0;
}

// Network answers, user and machine names, virtual delays and the paths of open descriptors are
// kept. Emptying readOnlyDir_ is enough to switch the read-only rule off, as readOnlyErr() tests
// it first.
void FaultPlatform::reset() {
  for (long &c : counts_) c = 0;
  rules_.clear();
  hooks_.clear();
  shortWrites_.clear();
  crashAtWrite_ = -1;
  crashed_ = false;
  crashAtMutation_ = -1;
  mutations_ = 0;
  tracking_ = dropUnsynced_ = false;
  undo_.clear();
  dirChanges_.clear();
  refuseMemory_ = false;
  freeMemory_ = -1;
  readOnlyDir_.clear();
}

// The count goes up before hooks and rules are looked at, so a failed call uses up its number.
// Allocations leave the Op::Any count alone.
int FaultPlatform::enter(Op op) {
  long n = ++counts_[static_cast<int>(op)];
  long any = op == Op::Alloc ? 0 : ++counts_[static_cast<int>(Op::Any)];
  for (size_t i = 0; i < hooks_.size();) {
    // A hook for another op gets 0, which never matches because stored numbers start at 1.
    const long k = hooks_[i].op == Op::Any ? any : hooks_[i].op == op ? n : 0;
    if (k != hooks_[i].at) {
      ++i;
      continue;
    }
    // Moved out and erased before the call, so f may itself add hooks or make calls on this
    // platform. The index stays, since the next hook has slid into this place.
    std::function<void()> f = std::move(hooks_[i].f);
    hooks_.erase(hooks_.begin() + static_cast<std::ptrdiff_t>(i));
    f();
  }
  // When several rules match, the one added first decides the errno.
  for (const Rule &r : rules_) {
    long k = r.op == Op::Any ? any : r.op == op ? n : 0;
    if (k == 0) continue;
    if (k >= r.first && (r.last < 0 || k <= r.last)) return r.err;
  }
  return 0;
}

int FaultPlatform::open(const std::string &path, int flags) {
  if (int e = enter(Op::Open)) return -e;
  if (!(flags & kOpenReadOnly)) {
    // Creating a file that is not there yet changes the directory; opening
    // one that is there for writing needs the file to be writable.
    HostFileInfo info;
    const bool exists = base_->stat(path, &info) == 0;
    // A file that is not there and is not to be made: the host says so.
    if (exists || (flags & kOpenCreate) != 0) {
      if (int e = readOnlyErr(path, !exists)) return -e;
    }
  }
  // Whether the file exists must be asked before base_->open(), which may create it. base_ is
  // asked directly so that the question is not counted as a Stat call.
  if ((flags & kOpenCreate) != 0 && (crashed_ || tracking_)) {
    HostFileInfo st;
    const bool exists = base_->stat(path, &st) == 0;
    if (!exists && crashed_) {
      // Nothing is created any more: the caller gets a file that keeps nothing.
      int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      return fd < 0 ? -errno : fd;
    }
    int fd = base_->open(path, flags);
    if (fd >= 0) {
      fdPaths_.emplace_back(fd, path);
      if (!exists) dirChanges_.push_back(DirChange{path, true, std::string()});
    }
    return fd;
  }
  int fd = base_->open(path, flags);
  if (fd >= 0 && (tracking_ || crashAtMutation_ >= 0)) fdPaths_.emplace_back(fd, path);
  return fd;
}

int64_t FaultPlatform::read(int fd, void *buf, size_t count) {
  if (int e = enter(Op::Read)) return -e;
  return base_->read(fd, buf, count);
}

int64_t FaultPlatform::write(int fd, const void *buf, size_t count) {
  if (int e = enter(Op::Write)) return -e;
  // The position still moves by count, so later sequential calls see the offsets a real write
  // would have left.
  if (mutationLost()) {
    int64_t pos = base_->seek(fd, static_cast<int64_t>(count), SEEK_CUR);
    return pos < 0 ? pos : static_cast<int64_t>(count);
  }
  // Saves the range of the full request even if a short write trims it below; putting back
  // unchanged bytes does no harm.
  if (tracking_) remember(fd, base_->seek(fd, 0, SEEK_CUR), count);
  long n = counts_[static_cast<int>(Op::Write)];
  if (crashAtWrite_ >= 0 && n > crashAtWrite_) {
    crashed_ = true;
    int64_t pos = base_->seek(fd, static_cast<int64_t>(count), SEEK_CUR);
    return pos < 0 ? pos : static_cast<int64_t>(count);
  }
  for (const auto &sw : shortWrites_)
    if (sw.first == n && sw.second < count) count = sw.second;
  // Reached with shortWrite(n, 0) as well: the call reports 0 bytes written and the file is
  // untouched.
  if (count == 0) return 0;
  return base_->write(fd, buf, count);
}

int64_t FaultPlatform::seek(int fd, int64_t offset, int whence) {
  if (int e = enter(Op::Seek)) return -e;
  return base_->seek(fd, offset, whence);
}

int64_t FaultPlatform::length(int fd) {
  if (int e = enter(Op::Length)) return -e;
  return base_->length(fd);
}

int FaultPlatform::truncate(int fd, int64_t length) {
  if (int e = enter(Op::Truncate)) return -e;
  if (mutationLost()) return 0;
  if (tracking_) {
    int64_t old = base_->length(fd);
    // Cutting 100 bytes to 60 saves the 40 bytes from offset 60. Growing loses no bytes, so only
    // the old length is kept.
    if (old > length) remember(fd, length, static_cast<size_t>(old - length));
    else remember(fd, old, 0);
  }
  // Uses >= where write() uses >: a write has already counted itself, while a truncate after the
  // last surviving write finds the count equal to the limit.
  if (crashAtWrite_ >= 0 && counts_[static_cast<int>(Op::Write)] >= crashAtWrite_) {
    crashed_ = true;
    return 0;
  }
  return base_->truncate(fd, length);
}

// Shares the Truncate count and rules, but is not a mutation: it does not advance
// crashAtMutation().
int FaultPlatform::reserve(int fd, int64_t length) {
  if (int e = enter(Op::Truncate)) return -e;
  if (crashed_) return 0;
  if (crashAtWrite_ >= 0 && counts_[static_cast<int>(Op::Write)] >= crashAtWrite_) return 0;
  return base_->reserve(fd, length);
}

int FaultPlatform::fstat(int fd, HostFileInfo *out) {
  if (int e = enter(Op::Stat)) return -e;
  return base_->fstat(fd, out);
}

int FaultPlatform::sync(int fd) {
  if (int e = enter(Op::Sync)) return -e;
  // A stop at this very sync makes nothing durable: the unsynced changes have already been undone.
  if (mutationLost()) return 0;
  if (tracking_) {
    std::string path;
    for (const auto &[f, p] : fdPaths_)
      if (f == fd) path = p;
    // Matches by path, so writes made through other descriptors of the same file become durable
    // too.
    std::erase_if(undo_, [&](const Undo &u) { return u.path == path; });
  }
  return base_->sync(fd);
}

int FaultPlatform::syncDir(const std::string &path) {
  if (int e = enter(Op::Sync)) return -e;
  if (mutationLost()) return 0;
  if (tracking_) {
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Only entries directly in this directory become durable, not those in its subdirectories.
    std::erase_if(dirChanges_, [&](const DirChange &c) { return DirOf(c.path) == dir; });
  }
  return base_->syncDir(path);
}

int FaultPlatform::close(int fd) {
  // Forgotten first because the host may reuse the descriptor number for another file. Entries in
  // undo_ stay, as closing does not make data durable.
  std::erase_if(fdPaths_, [fd](const auto &e) { return e.first == fd; });
  if (int e = enter(Op::Close)) {
    base_->close(fd);  // a failing close still releases the descriptor, as on Linux
    return -e;
  }
  return base_->close(fd);
}

int FaultPlatform::rename(const std::string &oldPath, const std::string &newPath) {
  if (int e = enter(Op::Rename)) return -e;
  if (int e = readOnlyErr(oldPath, true)) return -e;
  if (int e = readOnlyErr(newPath, true)) return -e;
  if (crashed_) return 0;
  return base_->rename(oldPath, newPath);
}

int FaultPlatform::link(const std::string &oldPath, const std::string &newPath) {
  if (int e = enter(Op::Link)) return -e;
  // Only the new name is checked: linking leaves the directory entry of the old one as it is.
  if (int e = readOnlyErr(newPath, true)) return -e;
  if (crashed_) return 0;
  const int rc = base_->link(oldPath, newPath);
  // A new name in the directory, undone by a power loss like a created file.
  if (rc == 0 && tracking_) dirChanges_.push_back(DirChange{newPath, true, std::string()});
  return rc;
}

int FaultPlatform::unlink(const std::string &path) {
  if (int e = enter(Op::Unlink)) return -e;
  if (int e = readOnlyErr(path, true)) return -e;
  if (crashed_) return 0;
  if (tracking_) {
    DirChange c{path, false, std::string()};
    // The contents must be read before the file goes; if that fails, the deletion is not
    // remembered.
    if (ReadWhole(path, &c.bytes)) {
      // Undone writes of the file go with it; its bytes come back as deleted.
      std::erase_if(undo_, [&](const Undo &u) { return u.path == path; });
      dirChanges_.push_back(std::move(c));
    }
  }
  return base_->unlink(path);
}

int FaultPlatform::lock(int fd, int64_t offset, int64_t length, bool exclusive) {
  if (int e = enter(Op::Lock)) return -e;
  return base_->lock(fd, offset, length, exclusive);
}

int FaultPlatform::unlock(int fd, int64_t offset, int64_t length) {
  if (int e = enter(Op::Unlock)) return -e;
  return base_->unlock(fd, offset, length);
}

int FaultPlatform::listDir(const std::string &path, std::vector<DirEntry> *out) {
  if (int e = enter(Op::ListDir)) return -e;
  return base_->listDir(path, out);
}

int FaultPlatform::stat(const std::string &path, HostFileInfo *out) {
  if (int e = enter(Op::Stat)) return -e;
  return base_->stat(path, out);
}

int FaultPlatform::getCwd(std::string *out) {
  if (int e = enter(Op::GetCwd)) return -e;
  return base_->getCwd(out);
}

FaultPlatform &FaultPlatform::virtualDelays(unsigned divisor) {
  delayDivisor_ = divisor;
  return *this;
}

// With divisor 100, a wait of 250 ms sleeps 2 ms, and one of 50 ms is raised from 0 to 1. With
// divisor 0 the wait is real and not recorded.
void FaultPlatform::delay(unsigned milliseconds) {
  if (delayDivisor_ == 0) return base_->delay(milliseconds);
  delaysAsked_.push_back(milliseconds);
  unsigned real = milliseconds / delayDivisor_;
  base_->delay(real > 0 ? real : 1);
}
int FaultPlatform::random() { return base_->random(); }
void FaultPlatform::fillUnpredictable(void *buf, size_t n) { base_->fillUnpredictable(buf, n); }

uint64_t FaultPlatform::freeMemory() {
  if (refuseMemory_) return 0;
  uint64_t real = base_->freeMemory();
  // The set value can only lower the real figure.
  if (freeMemory_ >= 0 && static_cast<uint64_t>(freeMemory_) < real)
    return static_cast<uint64_t>(freeMemory_);
  return real;
}

// Calls are counted even while memory is refused. The limit applies to each request alone; earlier
// allocations are not subtracted from it.
void *FaultPlatform::allocate(size_t size) {
  if (enter(Op::Alloc) != 0 || refuseMemory_) return nullptr;
  if (freeMemory_ >= 0 && size > static_cast<uint64_t>(freeMemory_)) return nullptr;
  return base_->allocate(size);
}

void FaultPlatform::release(void *p) { base_->release(p); }

int FaultPlatform::userName(std::string *out) {
  if (!userName_.empty()) {
    *out = userName_;
    return 0;
  }
  return base_->userName(out);
}

int FaultPlatform::machineName(std::string *out) {
  if (!machineName_.empty()) {
    *out = machineName_;
    return 0;
  }
  return base_->machineName(out);
}

int FaultPlatform::isNetworkPath(const std::string &path) {
  return networkPath_ >= 0 ? networkPath_ : base_->isNetworkPath(path);
}

bool FaultPlatform::vendorNetworkPresent(int kind) {
  for (int k : vendorPresent_)
    if (k == kind) return true;
  return base_->vendorNetworkPresent(kind);
}

}  // namespace kl
