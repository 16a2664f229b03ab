// platform.cc - the POSIX backend of the platform seam, the current-backend
// pointer, the DOS drive map and path resolution.
#include "engine/core/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <set>
#include <thread>

namespace kl {

namespace {

PosixPlatform posixBackend;
Platform *current = &posixBackend;

uint64_t memoryBudget = kDefaultMemoryBudget;
uint64_t memoryInUse = 0;

// Every block handed out carries its size in front, so that release() can
// return it to the budget. The header keeps the payload maximally aligned.
struct alignas(std::max_align_t) AllocHeader {
  size_t size;
};

int negErrno() { return errno != 0 ? -errno : -EIO; }

// The reserved offset used for sharing modes lies far beyond any engine file;
// locks are taken with F_OFD_SETLK (see lock()).
int ofdLock(int fd, short type, int64_t offset, int64_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  fl.l_pid = 0;  // required for open file description locks
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return negErrno();
  return 0;
}

}  // namespace

// ---- POSIX backend ----------------------------------------------------------------

int PosixPlatform::open(const std::string &path, int flags) {
  int oflags = ((flags & kOpenReadOnly) ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  if (flags & kOpenCreate) oflags |= O_CREAT;
  if ((flags & kOpenCreate) && (flags & kOpenExclusive)) oflags |= O_EXCL;
  int fd;
  do {
    fd = ::open(path.c_str(), oflags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return negErrno();
  // Only ordinary files are engine files: a directory or a device is refused
  // the way DOS refuses to open a directory.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return -err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return S_ISDIR(st.st_mode) ? -EISDIR : -EACCES;
  }
  return fd;
}

int64_t PosixPlatform::read(int fd, void *buf, size_t count) {
  ssize_t n;
  do {
    n = ::read(fd, buf, count);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? negErrno() : n;
}

int64_t PosixPlatform::write(int fd, const void *buf, size_t count) {
  ssize_t n;
  do {
    n = ::write(fd, buf, count);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? negErrno() : n;
}

int64_t PosixPlatform::seek(int fd, int64_t offset, int whence) {
  off_t pos = ::lseek(fd, static_cast<off_t>(offset), whence);
  return pos < 0 ? negErrno() : pos;
}

int64_t Platform::readAt(int fd, void *buf, size_t count, int64_t offset) {
  int64_t pos = seek(fd, offset, SEEK_SET);
  return pos < 0 ? pos : read(fd, buf, count);
}

int64_t Platform::writeAt(int fd, const void *buf, size_t count, int64_t offset) {
  int64_t pos = seek(fd, offset, SEEK_SET);
  return pos < 0 ? pos : write(fd, buf, count);
}

int64_t PosixPlatform::readAt(int fd, void *buf, size_t count, int64_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buf, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? negErrno() : n;
}

int64_t PosixPlatform::writeAt(int fd, const void *buf, size_t count, int64_t offset) {
  ssize_t n;
  do {
    n = ::pwrite(fd, buf, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? negErrno() : n;
}

int64_t PosixPlatform::length(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return negErrno();
  return st.st_size;
}

int PosixPlatform::truncate(int fd, int64_t length) {
  return ::ftruncate(fd, static_cast<off_t>(length)) != 0 ? negErrno() : 0;
}

int Platform::reserve(int, int64_t) { return 0; }
int Platform::link(const std::string &, const std::string &) { return -ENOSYS; }

int PlaceFile(const std::string &oldPath, const std::string &newPath) {
  Platform *p = CurrentPlatform();
  int rc = p->rename(oldPath, newPath);
  if (rc != -EINVAL) return rc;
  rc = p->link(oldPath, newPath);
  if (rc == -EPERM || rc == -EOPNOTSUPP || rc == -ENOSYS) return -EOPNOTSUPP;  // no hard links
  if (rc < 0) return rc;
  rc = p->unlink(oldPath);
  if (rc < 0 && rc != -ENOENT) {
    // Both names would lead to the file: take the new one back, so the file
    // is where it was.
    p->unlink(newPath);
    return rc;
  }
  return 0;
}

int Platform::fstat(int, HostFileInfo *) { return -ENOSYS; }
int Platform::sync(int) { return 0; }
int Platform::syncDir(const std::string &) { return 0; }

int PosixPlatform::sync(int fd) {
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc != 0 ? negErrno() : 0;
}

int PosixPlatform::syncDir(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return negErrno();
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Some file systems cannot sync a directory: nothing more can be done there.
  int result = rc != 0 && errno != EINVAL && errno != EROFS ? negErrno() : 0;
  ::close(fd);
  return result;
}

int PosixPlatform::reserve(int fd, int64_t length) {
  if (length <= 0) return 0;
  int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(length));
  // A file system that cannot reserve still takes the write; only a real
  // shortage of space is a failure.
  if (rc == EOPNOTSUPP || rc == EINVAL) return 0;
  return rc != 0 ? -rc : 0;
}

static void fillInfo(const struct stat &st, HostFileInfo *out) {
  out->isDirectory = S_ISDIR(st.st_mode);
  out->isRegular = S_ISREG(st.st_mode);
  out->size = st.st_size;
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  out->links = static_cast<uint64_t>(st.st_nlink);
}

int PosixPlatform::fstat(int fd, HostFileInfo *out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return negErrno();
  fillInfo(st, out);
  const int mode = ::fcntl(fd, F_GETFL);
  out->readOnlyDescriptor = mode >= 0 && (mode & O_ACCMODE) == O_RDONLY;
  return 0;
}

int PosixPlatform::close(int fd) {
  // The descriptor is gone after close() whatever it reports (Linux never
  // leaves it open), so EINTR is not retried.
  return ::close(fd) != 0 ? negErrno() : 0;
}

int PosixPlatform::rename(const std::string &oldPath, const std::string &newPath) {
  // DOS refuses to rename onto an existing file; POSIX rename() would replace
  // it and so destroy another table. A file system without RENAME_NOREPLACE
  // gives EINVAL (ENOSYS from an old kernel): PlaceFile then links instead.
  if (::renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  return errno == ENOSYS ? -EINVAL : negErrno();
}

int PosixPlatform::link(const std::string &oldPath, const std::string &newPath) {
  return ::linkat(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), 0) != 0 ? negErrno() : 0;
}

int PosixPlatform::unlink(const std::string &path) {
  return ::unlink(path.c_str()) != 0 ? negErrno() : 0;
}

// Open file description locks (F_OFD_SETLK), never classic fcntl record locks:
// a classic lock belongs to the process and is dropped when the process closes
// ANY descriptor of the file, so closing a second handle of the control file
// would silently release a session's lock byte. An OFD lock belongs to the
// open file description, lives exactly as long as its descriptor, conflicts
// between two descriptions even inside one process, and is dropped by the
// kernel when the process ends.
int PosixPlatform::lock(int fd, int64_t offset, int64_t length, bool exclusive) {
  return ofdLock(fd, exclusive ? F_WRLCK : F_RDLCK, offset, length);
}

int PosixPlatform::unlock(int fd, int64_t offset, int64_t length) {
  return ofdLock(fd, F_UNLCK, offset, length);
}

int PosixPlatform::listDir(const std::string &path, std::vector<DirEntry> *out) {
  out->clear();
  DIR *d = ::opendir(path.c_str());
  if (d == nullptr) return negErrno();
  try {
    while (struct dirent *e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      DirEntry de;
      de.name = e->d_name;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN || type == DT_LNK) {
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0)
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      de.isDirectory = type == DT_DIR;
      de.isRegular = type == DT_REG;
      out->push_back(std::move(de));
    }
  } catch (const std::bad_alloc &) {
    ::closedir(d);
    return -ENOMEM;
  }
  ::closedir(d);
  std::sort(out->begin(), out->end(),
            [](const DirEntry &a, const DirEntry &b) { return a.name < b.name; });
  return 0;
}

int PosixPlatform::stat(const std::string &path, HostFileInfo *out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return negErrno();
  fillInfo(st, out);
  return 0;
}

int PosixPlatform::getCwd(std::string *out) {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return negErrno();
  *out = buf;
  return 0;
}

void PosixPlatform::delay(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int PosixPlatform::random() { return std::rand() & 0x7FFF; }

void PosixPlatform::fillUnpredictable(void *buf, size_t n) {
  auto *p = static_cast<unsigned char *>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::getrandom(p + done, n - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // No kernel randomness: fall back on time and address bits, which still
    // differ between programs and calls.
    uint64_t mix = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (static_cast<uint64_t>(::getpid()) << 32) ^ reinterpret_cast<uintptr_t>(p + done);
    for (; done < n; ++done) {
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
      p[done] = static_cast<unsigned char>(mix >> 56);
    }
  }
}

uint64_t PosixPlatform::freeMemory() {
  return memoryInUse >= memoryBudget ? 0 : memoryBudget - memoryInUse;
}

void *PosixPlatform::allocate(size_t size) {
  if (size > freeMemory() || size > SIZE_MAX - sizeof(AllocHeader)) return nullptr;
  void *raw = std::malloc(sizeof(AllocHeader) + size);
  if (raw == nullptr) return nullptr;
  auto *h = static_cast<AllocHeader *>(raw);
  h->size = size;
  memoryInUse += size;
  return h + 1;
}

void PosixPlatform::release(void *p) {
  if (p == nullptr) return;
  auto *h = static_cast<AllocHeader *>(p) - 1;
  memoryInUse -= std::min<uint64_t>(memoryInUse, h->size);
  std::free(h);
}

int PosixPlatform::userName(std::string *out) {
  struct passwd pw;
  struct passwd *res = nullptr;
  char buf[1024];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr) {
    *out = res->pw_name;
    return 0;
  }
  if (const char *l = ::getlogin()) {
    *out = l;
    return 0;
  }
  return -ENOENT;
}

int PosixPlatform::machineName(std::string *out) {
  char buf[256];
  if (::gethostname(buf, sizeof buf - 1) != 0) return negErrno();
  buf[sizeof buf - 1] = '\0';
  *out = buf;
  return 0;
}

// A directory is private only on a file system known to be local; network
// file systems (NFS, SMB/CIFS, 9p, Ceph, FUSE, ...) and every kind not listed
// count as shared, which is the safe side.
int PosixPlatform::isNetworkPath(const std::string &path) {
  static const unsigned long localKinds[] = {
      0xEF53,      // ext2/3/4
      0x58465342,  // XFS
      0x9123683E,  // btrfs
      0x01021994,  // tmpfs
      0x858458F6,  // ramfs
      0x794C7630,  // overlay
      0xF2F52010,  // f2fs
      0x2FC12FC1,  // ZFS
      0x4D44,      // FAT
      0x2011BAB0,  // exFAT
      0x73717368,  // squashfs
      0xE0F5E1E2,  // erofs
      0x3153464A,  // JFS
      0x52654973,  // reiserfs
      0x3434,      // nilfs
      0xCA451A4E,  // bcachefs
      0x5346544E,  // NTFS
      0x9660,      // ISO 9660
      0x15013346,  // UDF
  };
  struct statfs sf;
  int rc = ::statfs(path.c_str(), &sf);
  if (rc != 0 && errno == ENOENT) {
    // The file may not exist yet: ask about the directory that would hold it.
    std::string dir = path;
    size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    rc = ::statfs(dir.c_str(), &sf);
  }
  if (rc != 0) return negErrno();
  unsigned long kind = static_cast<unsigned long>(sf.f_type) & 0xFFFFFFFFUL;
  for (unsigned long k : localKinds)
    if (k == kind) return 0;
  return 1;
}

bool PosixPlatform::vendorNetworkPresent(int) { return false; }

// ---- Current backend and memory budget ----------------------------------------------

Platform *CurrentPlatform() { return current; }

Platform *SetPlatform(Platform *p) {
  Platform *old = current;
  current = p != nullptr ? p : &posixBackend;
  ForgetResolvedDirs();
  return old;
}

Platform *PosixBackend() { return &posixBackend; }

void SetMemoryBudget(uint64_t bytes) { memoryBudget = bytes; }
uint64_t MemoryBudget() { return memoryBudget; }

// ---- Drives ------------------------------------------------------------------------

namespace {

std::string driveMap[26];  // host directory per drive letter; empty = unmapped

bool isSep(char c) { return c == '\\' || c == '/'; }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool equalIgnoringCase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

std::string join(const std::string &dir, const std::string &name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Drive number (1 = A) of a letter, 0 when it is not a letter.
int driveOfLetter(char c) {
  c = asciiUpper(c);
  return c >= 'A' && c <= 'Z' ? c - 'A' + 1 : 0;
}

// Host directories that a resolution found with every component matching
// exactly (the common case: the engine's own names). A name in one of them
// is resolved by one look at the name itself: when the file is there, the
// exact directory path is there too, so the component by component walk
// would give the same path. When it is not, the walk runs as always (over a
// directory that is still there, only its last step). Costs a network round
// trip per component otherwise: on a network mount every look is one.
std::set<std::string> exactDirs;
constexpr size_t kExactDirsMax = 64;

}  // namespace

void ForgetResolvedDirs() { exactDirs.clear(); }

int MapDrive(char letter, const char *hostDir) {
  int d = driveOfLetter(letter);
  if (d == 0 || d == kCurrentDrive) return 0;
  driveMap[d - 1] = hostDir != nullptr ? hostDir : "";
  exactDirs.clear();
  return 1;
}

const char *DriveRoot(int drive) {
  if (drive == 0) drive = kCurrentDrive;
  if (drive == kCurrentDrive) return "/";
  if (drive < 1 || drive > 26 || driveMap[drive - 1].empty()) return nullptr;
  return driveMap[drive - 1].c_str();
}

int DosCurrentDir(int drive, std::string *out) {
  if (drive == 0) drive = kCurrentDrive;
  const char *root = DriveRoot(drive);
  if (root == nullptr) return -ENXIO;
  if (drive != kCurrentDrive) {
    // A mapped drive must still be there to be ready.
    HostFileInfo info;
    int rc = current->stat(root, &info);
    if (rc < 0 || !info.isDirectory) return -ENXIO;
    out->clear();
    return 0;
  }
  std::string cwd;
  int rc = current->getCwd(&cwd);
  if (rc < 0) return rc;
  std::string dos;
  size_t i = 0;
  while (i < cwd.size() && cwd[i] == '/') ++i;
  for (; i < cwd.size(); ++i) dos.push_back(cwd[i] == '/' ? '\\' : cwd[i]);
  while (!dos.empty() && dos.back() == '\\') dos.pop_back();
  *out = std::move(dos);
  return 0;
}

namespace {

// The root of the drive a DOS path names and its components, the current
// directory's first for a relative path. 0 or -errno (as ResolveDosPath).
int SplitDosPath(const char *dosPath, const char **rootOut, std::vector<std::string> *parts) {
  if (dosPath == nullptr || dosPath[0] == '\0') return -ENOENT;
  const char *rest = dosPath;
  int drive = kCurrentDrive;
  if (dosPath[1] == ':') {
    drive = driveOfLetter(dosPath[0]);
    if (drive == 0) return -ENXIO;  // "1:" names no drive at all
    rest = dosPath + 2;
  }
  const char *root = DriveRoot(drive);
  if (root == nullptr) return -ENXIO;

  // The full DOS path: drive, current directory for a relative name, rest.
  size_t dosLength = 2 + std::strlen(rest);
  auto split = [parts](const std::string &s) {
    std::string comp;
    for (char c : s) {
      if (isSep(c)) {
        if (!comp.empty()) parts->push_back(comp);
        comp.clear();
      } else {
        comp.push_back(c);
      }
    }
    if (!comp.empty()) parts->push_back(comp);
  };
  if (!isSep(rest[0])) {
    std::string cur;
    int rc = DosCurrentDir(drive, &cur);
    if (rc < 0) return rc;
    dosLength += 1 + cur.size() + (cur.empty() ? 0 : 1);
    split(cur);
  }
  if (dosLength > 255) return -ENAMETOOLONG;
  split(rest);
  *rootOut = root;
  return 0;
}

// The host directory of parts' directory components taken literally, or ""
// when a component is "." or "..".
std::string LiteralDir(const char *root, const std::vector<std::string> &parts) {
  std::string dir = root;
  for (const std::string &comp : parts)
    if (comp == "." || comp == "..") return "";
  for (size_t i = 0; i + 1 < parts.size(); ++i) dir = join(dir, parts[i]);
  return dir;
}

}  // namespace

int ExactHostPath(const char *dosPath, std::string *hostPath) {
  try {
    const char *root = nullptr;
    std::vector<std::string> parts;
    if (SplitDosPath(dosPath, &root, &parts) < 0 || parts.empty()) return 0;
    const std::string dir = LiteralDir(root, parts);
    if (dir.empty() || exactDirs.count(dir) == 0) return 0;
    *hostPath = join(dir, parts.back());
    return 1;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

int ResolveDosPath(const char *dosPath, bool forCreate, std::string *hostPath) {
  try {
    const char *root = nullptr;
    std::vector<std::string> parts;
    if (int rc = SplitDosPath(dosPath, &root, &parts); rc < 0) return rc;

    // Resolve component by component from the drive's root. "." stays, ".."
    // goes up but never above the drive's root.
    std::vector<std::string> resolved;
    std::vector<DirEntry> entries;
    auto pathOf = [&](size_t count) {
      std::string p = root;
      for (size_t i = 0; i < count; ++i) p = join(p, resolved[i]);
      return p;
    };
    // A name in a directory resolved exactly before (see exactDirs).
    bool plain = !parts.empty();
    for (const std::string &comp : parts) plain = plain && comp != "." && comp != "..";
    size_t first = 0;  // the component the walk starts from
    bool exact = true;  // every directory component so far matched exactly
    std::string dirKey;
    if (plain) {
      dirKey = root;
      for (size_t i = 0; i + 1 < parts.size(); ++i) dirKey = join(dirKey, parts[i]);
      if (exactDirs.count(dirKey) != 0) {
        HostFileInfo info;
        if (current->stat(join(dirKey, parts.back()), &info) == 0) {
          *hostPath = join(dirKey, parts.back());
          return 0;
        }
        if (current->stat(dirKey, &info) == 0) {
          resolved.assign(parts.begin(), parts.end() - 1);
          first = parts.size() - 1;
        } else {
          exactDirs.erase(dirKey);
        }
      }
    }
    for (size_t i = first; i < parts.size(); ++i) {
      const std::string &comp = parts[i];
      if (comp == ".") continue;
      if (comp == "..") {
        if (!resolved.empty()) resolved.pop_back();
        continue;
      }
      std::string dir = pathOf(resolved.size());
      if (i + 1 == parts.size() && plain && exact && first == 0) {
        if (exactDirs.size() >= kExactDirsMax) exactDirs.clear();
        exactDirs.insert(dir);
      }
      HostFileInfo info;
      if (!(first > 0 && i == first) && current->stat(join(dir, comp), &info) == 0) {
        resolved.push_back(comp);  // an exact match wins
        continue;
      }
      if (i + 1 < parts.size()) exact = false;
      std::string match;
      int listed = current->listDir(dir, &entries);
      if (listed == 0) {
        for (const DirEntry &e : entries) {  // byte order: the first match wins
          if (equalIgnoringCase(e.name, comp)) {
            match = e.name;
            break;
          }
        }
      } else if (listed != -ENOENT && listed != -ENOTDIR && listed != -EACCES) {
        // A directory that is there but could not be read (no descriptor
        // left, no memory, a device failure) is no answer about its entries:
        // report the failure rather than a missing file, so that the caller
        // sees "too many open files" and can free handles, and a create never
        // makes a second entry beside one that differs only in letter case.
        return listed;
      }
      if (!match.empty()) {
        resolved.push_back(match);
      } else if (forCreate && i + 1 == parts.size()) {
        std::string upper = comp;
        for (char &c : upper) c = asciiUpper(c);
        resolved.push_back(upper);
      } else if (i + 1 < parts.size()) {
        return -ENOTDIR;  // a missing directory is "path not found", not "file not found"
      } else {
        resolved.push_back(comp);  // missing: the host call reports it
      }
    }
    *hostPath = pathOf(resolved.size());
    return 0;
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
}

// ---- Stack ---------------------------------------------------------------------------

namespace {

struct StackBounds {
  bool known = false;
  uintptr_t low = 0, high = 0;
};
thread_local StackBounds stackBounds;

// Asks the thread library once per thread. Kept out of line: every call
// frame checks the stack, and only the first check of a thread gets here.
[[gnu::noinline, gnu::cold]] void LearnStackBounds(StackBounds *b) {
  b->known = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void *addr = nullptr;
    size_t size = 0;
    size_t guard = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      pthread_attr_getguardsize(&attr, &guard);
      b->low = reinterpret_cast<uintptr_t>(addr) + guard;
      b->high = reinterpret_cast<uintptr_t>(addr) + size;
    }
    pthread_attr_destroy(&attr);
  }
}

}  // namespace

void ThreadStackBounds(uintptr_t *low, uintptr_t *high) {
  StackBounds &b = stackBounds;
  if (!b.known) LearnStackBounds(&b);
  *low = b.low;
  *high = b.high;
}

}  // namespace kl
