// platform.h - the seam between the engine's OS layer and the host system.
//
// The OS layer (os_layer.cc) reaches the host only through the Platform
// interface below, so that tests can stack a fault-injecting backend over the
// real one. Backend 1 (PosixPlatform, platform.cc) talks to Linux; backend 2
// (tests/support/fault_platform.h) wraps it and injects failures.
//
// Conventions of every Platform call:
//  - paths are host paths (already mapped from DOS paths by ResolveDosPath);
//  - a call returns a value >= 0 on success and -errno on failure;
//  - descriptors are host file descriptors, always opened close-on-exec.
//
// Besides the interface this header holds the host-side helpers that do not
// depend on a backend: the DOS path mapping (drives, letter case) and the
// bounds of the calling thread's stack.
//
// Like the rest of the engine this is single-threaded: the current platform
// and the drive map are process-wide and not guarded.
#ifndef ENGINE_CORE_PLATFORM_H
#define ENGINE_CORE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kl {

// Open flags of Platform::open (combinable).
constexpr int kOpenReadWrite = 0;  // the engine's opens read and write
constexpr int kOpenCreate = 1;     // create when missing
constexpr int kOpenExclusive = 2;  // with CREATE: fail with EEXIST when it exists
constexpr int kOpenReadOnly = 4;   // for reading only (an existing file; never with CREATE)

struct DirEntry {
  std::string name;
  bool isDirectory = false;
  bool isRegular = false;
};

struct HostFileInfo {
  bool isDirectory = false;
  bool isRegular = false;
  int64_t size = 0;
  // Identity and link count, so a holder can tell whether its open file is
  // still the one linked at its path (the multi-user files need it).
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t links = 0;
  // fstat only: the descriptor was opened for reading only (a hold taken
  // through it is shared, not exclusive).
  bool readOnlyDescriptor = false;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // ---- Files ----
  virtual int open(const std::string &path, int flags) = 0;  // descriptor or -errno
  virtual int64_t read(int fd, void *buf, size_t count) = 0;  // bytes read (0 at end) or -errno
  virtual int64_t write(int fd, const void *buf, size_t count) = 0;  // bytes written or -errno
  virtual int64_t seek(int fd, int64_t offset, int whence) = 0;      // new position or -errno
  // Read or write at an absolute position. The default seeks, then reads or
  // writes, so a backend that only wraps seek/read/write (the test backend)
  // sees both calls; the host backend does it in one system call.
  virtual int64_t readAt(int fd, void *buf, size_t count, int64_t offset);
  virtual int64_t writeAt(int fd, const void *buf, size_t count, int64_t offset);
  virtual int64_t length(int fd) = 0;                 // file size in bytes or -errno
  virtual int truncate(int fd, int64_t length) = 0;   // 0 or -errno
  // Reserves disk space for the file's first `length` bytes (posix_fallocate),
  // so that rewriting them cannot fail half-way for want of space. 0 or
  // -errno; the default reserves nothing and returns 0.
  virtual int reserve(int fd, int64_t length);
  // Status of an open descriptor (as stat()): 0 or -errno; the default gives -ENOSYS.
  virtual int fstat(int fd, HostFileInfo *out);
  // Makes the file's data (and its length) durable (fdatasync): 0 or -errno.
  // The default does nothing and returns 0.
  virtual int sync(int fd);
  // Makes the entries of a directory (files created, deleted, renamed in it)
  // durable (fsync of the directory): 0 or -errno; the default returns 0.
  virtual int syncDir(const std::string &path);
  virtual int close(int fd) = 0;  // 0 or -errno; the descriptor is gone either way
  // Fails with EEXIST when newPath exists: a rename never replaces a file.
  // A file system that cannot rename without replacing (FUSE, some network
  // file systems) gives -EINVAL; the backend never checks, then renames, as
  // that would not be atomic. PlaceFile below is what callers use.
  virtual int rename(const std::string &oldPath, const std::string &newPath) = 0;  // 0 or -errno
  // A second name (hard link) for the file at oldPath; -EEXIST when newPath
  // exists, decided in one step by the file system (or its server). The
  // default gives -ENOSYS.
  virtual int link(const std::string &oldPath, const std::string &newPath);
  virtual int unlink(const std::string &path) = 0;                                 // 0 or -errno
  // Byte-range locks on the open file description, never waiting: -EAGAIN
  // (or -EACCES) when another description holds a conflicting lock; else 0.
  virtual int lock(int fd, int64_t offset, int64_t length, bool exclusive) = 0;
  virtual int unlock(int fd, int64_t offset, int64_t length) = 0;

  // ---- Directories ----
  // Every entry of the directory except "." and "..", in byte order of name,
  // into *out (cleared first). 0 or -errno (-ENOMEM when the list cannot grow).
  virtual int listDir(const std::string &path, std::vector<DirEntry> *out) = 0;
  virtual int stat(const std::string &path, HostFileInfo *out) = 0;  // follows links; 0 or -errno
  virtual int getCwd(std::string *out) = 0;  // absolute host path; 0 or -errno

  // ---- Time, numbers, memory ----
  virtual void delay(unsigned milliseconds) = 0;       // sleeps (the test backend may not)
  virtual int random() = 0;                            // 0..32767, the C library's generator
  virtual void fillUnpredictable(void *buf, size_t n) = 0;  // for names others must not guess
  virtual uint64_t freeMemory() = 0;                   // bytes the engine may still allocate
  virtual void *allocate(size_t size) = 0;             // null when refused
  virtual void release(void *p) = 0;                   // null allowed

  // ---- Identity and network ----
  virtual int userName(std::string *out) = 0;     // login name; 0 or -errno
  virtual int machineName(std::string *out) = 0;  // host name; 0 or -errno
  // 1 when the directory holding path lies on a file system shared with other
  // machines (or of unknown kind), 0 when it is local; -errno on failure.
  virtual int isNetworkPath(const std::string &path) = 0;
  // Presence of a vendor network's software (net kinds of the engine); no
  // vendor network exists on Linux.
  virtual bool vendorNetworkPresent(int kind) = 0;
};

// The POSIX/Linux backend. Memory is handed out against a budget (see
// SetMemoryBudget) so that the free-memory query has a definite answer. open
// refuses what is not an ordinary file (-EISDIR, -EACCES); calls that EINTR
// interrupts are retried, except close.
class PosixPlatform : public Platform {
 public:
  int open(const std::string &path, int flags) override;
  int64_t read(int fd, void *buf, size_t count) override;
  int64_t write(int fd, const void *buf, size_t count) override;
  int64_t seek(int fd, int64_t offset, int whence) override;
  int64_t readAt(int fd, void *buf, size_t count, int64_t offset) override;
  int64_t writeAt(int fd, const void *buf, size_t count, int64_t offset) override;
  int64_t length(int fd) override;
  int truncate(int fd, int64_t length) override;
  int reserve(int fd, int64_t length) override;
  int fstat(int fd, HostFileInfo *out) override;
  int sync(int fd) override;
  int syncDir(const std::string &path) override;
  int close(int fd) override;
  int rename(const std::string &oldPath, const std::string &newPath) override;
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
};

// The backend in use; the POSIX backend unless a test installed another.
// SetPlatform(nullptr) goes back to the POSIX backend. Returns the previous one.
Platform *CurrentPlatform();
Platform *SetPlatform(Platform *p);
Platform *PosixBackend();  // the POSIX backend itself, for a test backend to wrap

// Memory budget of the POSIX backend: the most it hands out at once (bytes).
// Large by default; tests make it small to reach "not enough memory".
void SetMemoryBudget(uint64_t bytes);
uint64_t MemoryBudget();
constexpr uint64_t kDefaultMemoryBudget = uint64_t{1} << 30;

// Gives the file at oldPath the name newPath, atomically and never replacing
// a file there (-EEXIST), through the current backend: a rename without
// replacing, or where the file system has none, a hard link at the new name
// and then the old name removed. Either is decided in one step by the file
// system, so of programs on several machines placing a file at one name at
// once exactly one wins. Without either way (no such rename, no hard links)
// the file stays where it is and the answer is -EOPNOTSUPP: a look followed by
// a rename would let two programs' new files replace each other.
int PlaceFile(const std::string &oldPath, const std::string &newPath);

// ---- DOS paths -----------------------------------------------------------------
// Drive C: is the host root and the current drive; its current directory is
// the process's working directory. Other letters are unmapped ("not ready")
// unless mapped here to a host directory, whose root is then the drive's root
// and current directory. MapDrive(letter, nullptr) removes a mapping; C cannot
// be remapped. Returns 1 on success, 0 for a bad letter.
int MapDrive(char letter, const char *hostDir);
// Host directory of drive n (1 = A ... 26 = Z; 0 = current), or null.
const char *DriveRoot(int drive);
constexpr int kCurrentDrive = 3;  // C:

// Maps a DOS path onto a host path. Each component is resolved without regard
// to ASCII letter case: an exact match wins, otherwise the first entry in byte
// order that matches ignoring case. With forCreate set, a last component that
// matches nothing gets upper case, so every program derives the same on-disk
// name for a new file. Returns 0, or -errno: ENOENT for a null or empty
// path, ENXIO for an unmapped drive,
// ENAMETOOLONG when the full DOS path would exceed 255 characters, or the
// failure of reading a directory that exists (EMFILE, ENOMEM, EIO, ...).
int ResolveDosPath(const char *dosPath, bool forCreate, std::string *hostPath);
// Resolution remembers the directories whose every component matched
// exactly, so that a name in them costs one look; SetPlatform and MapDrive
// forget them, and so does this.
void ForgetResolvedDirs();
// Without any host call: 1 with the path taken literally when its directory
// is one of those, else 0. A file found at that path (an open succeeds) is
// the one ResolveDosPath would name, since an exact match wins; when it is
// not there, ResolveDosPath must decide.
int ExactHostPath(const char *dosPath, std::string *hostPath);

// Current directory of drive n as DOS text: no drive, no leading separator,
// "\" between components. 0 or -errno (ENXIO: drive unmapped, or its
// directory is gone).
int DosCurrentDir(int drive, std::string *out);

// Stack of the calling thread, found once per thread: the lowest usable
// address and the top. Both 0 when they cannot be found.
void ThreadStackBounds(uintptr_t *low, uintptr_t *high);

}  // namespace kl

#endif  // ENGINE_CORE_PLATFORM_H
