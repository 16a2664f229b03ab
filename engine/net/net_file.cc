// net_file.cc - descriptors of the control file and lock files, and the
// creation of a new file that appears complete or not at all.
#include "engine/net/net_file.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/core/errors.h"
#include "engine/core/os_layer.h"

namespace kl {

namespace {

// Wraps one platform descriptor per object and builds a complete-or-absent file creation on top of
// it. Opening or creating takes the one-byte sharing lock straight away, and the object counts as
// open only once that lock is held. Creation writes and locks a temporary file in the target's
// directory, renames it into place, then hands the open descriptor to the caller. That same lock
// tells a live creator's temporary file from an abandoned one.
Platform *P() { return CurrentPlatform(); }

// Temporary files of CreateComplete: "~" followed by 7 hex digits and ".NTM".
constexpr const char *kTempExt = ".NTM";

// Matches what CreateComplete generates: 1 tilde, 7 hex digits and 4 extension characters make 12,
// as in "~00A3F1C.NTM".
bool IsTempName(const std::string &name) {
  if (name.size() != 12 || name[0] != '~') return false;
  for (int i = 1; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return strcasecmp(name.c_str() + 8, kTempExt) == 0;
}

// "/data/X" gives "/data", "/X" gives "/", and a bare "X" gives ".".
std::string DirOf(const std::string &host) {
  size_t slash = host.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host.substr(0, slash);
}

// Removes temporary files whose creator is gone: their deny-all lock was
// dropped with the creator's descriptor, so a deny-all open succeeds.
void RemoveStaleTemps(const std::string &dir) {
  std::vector<DirEntry> entries;
  if (P()->listDir(dir, &entries) < 0) return;
  for (const DirEntry &e : entries) {
    if (!e.isRegular || !IsTempName(e.name)) continue;
    // Declared inside the loop so that each descriptor is closed per entry, after the unlink; the
    // deny-all lock is therefore still held while the name is removed.
    NetFile f;
    std::string path = dir + "/" + e.name;
    if (f.open(path, Share::DenyAll) == 0) P()->unlink(path);
  }
}

}  // namespace

// The old descriptor is closed first, which also drops its locks; the source is then emptied so
// that only one destructor closes the moved one.
NetFile &NetFile::operator=(NetFile &&o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    host_ = std::move(o.host_);
    o.fd_ = -1;
  }
  return *this;
}

int NetFile::open(const std::string &hostPath, Share share) {
  close();
  int fd = P()->open(hostPath, kOpenReadWrite);
  if (fd < 0) return fd;
  int rc = P()->lock(fd, SHARE_LOCK_OFFSET_NET, 1, share == Share::DenyAll);
  if (rc < 0) {
    P()->close(fd);
    // Both refusal codes become -EAGAIN, so callers test a single value for "held by another
    // open".
    return rc == -EACCES ? -EAGAIN : rc;
  }
  fd_ = fd;
  host_ = hostPath;
  return 0;
}

int NetFile::createNew(const std::string &hostPath, Share share) {
  close();
  int fd = P()->open(hostPath, kOpenCreate | kOpenExclusive);
  if (fd < 0) return fd;
  int rc = P()->lock(fd, SHARE_LOCK_OFFSET_NET, 1, share == Share::DenyAll);
  if (rc < 0) {
    P()->close(fd);
    // The exclusive open proves this call made the file, so a failed lock must not leave an empty
    // one behind.
    P()->unlink(hostPath);
    return rc == -EACCES ? -EAGAIN : rc;
  }
  fd_ = fd;
  host_ = hostPath;
  return 0;
}

int64_t NetFile::readAt(void *buf, size_t count, int64_t offset) {
  if (fd_ < 0) return -EBADF;
  size_t done = 0;
  while (done < count) {
    int64_t n = P()->readAt(fd_, static_cast<char *>(buf) + done, count - done,
                            offset + static_cast<int64_t>(done));
    if (n < 0) return n;
    // End of file is not an error: asking for 100 bytes where 60 remain returns 60, so callers
    // compare the result with count.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t NetFile::readOnce(void *buf, size_t count, int64_t offset) {
  return fd_ < 0 ? -EBADF : P()->readAt(fd_, buf, count, offset);
}

int64_t NetFile::writeAt(const void *buf, size_t count, int64_t offset) {
  if (fd_ < 0) return -EBADF;
  size_t done = 0;
  while (done < count) {
    int64_t n = P()->writeAt(fd_, static_cast<const char *>(buf) + done, count - done,
                             offset + static_cast<int64_t>(done));
    if (n < 0) return n;
    // A write that makes no progress would otherwise repeat forever.
    if (n == 0) return -ENOSPC;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t NetFile::length() { return fd_ < 0 ? -EBADF : P()->length(fd_); }

int NetFile::reserve(int64_t length) { return fd_ < 0 ? -EBADF : P()->reserve(fd_, length); }

int NetFile::truncate(int64_t length) {
  return fd_ < 0 ? -EBADF : P()->truncate(fd_, length);
}

int NetFile::lockByte(int64_t offset) {
  if (fd_ < 0) return -EBADF;
  int rc = P()->lock(fd_, offset, 1, true);
  return rc == -EACCES ? -EAGAIN : rc;
}

int NetFile::unlockByte(int64_t offset) { return fd_ < 0 ? -EBADF : P()->unlock(fd_, offset, 1); }

int NetFile::stillLinked() {
  if (fd_ < 0) return -EBADF;
  HostFileInfo own, atPath;
  int rc = P()->fstat(fd_, &own);
  if (rc < 0) return rc;
  // With no links left, the path can at best name another file, so it need not be looked up.
  if (own.links == 0) return 0;
  rc = P()->stat(host_, &atPath);
  if (rc == -ENOENT) return 0;
  if (rc < 0) return rc;
  // Inode numbers are unique only within one device, hence both are compared.
  return atPath.device == own.device && atPath.inode == own.inode ? 1 : 0;
}

int NetFile::placeAs(const std::string &hostPath) {
  if (fd_ < 0) return -EBADF;
  int rc = PlaceFile(host_, hostPath);
  if (rc == 0) host_ = hostPath;
  return rc;
}

int NetFile::setShare(Share share) {
  if (fd_ < 0) return -EBADF;
  int rc = P()->lock(fd_, SHARE_LOCK_OFFSET_NET, 1, share == Share::DenyAll);
  return rc == -EACCES ? -EAGAIN : rc;
}

int NetFile::close() {
  if (fd_ < 0) return 0;
  int fd = fd_;
  // Cleared before the platform call, so a second close or the destructor cannot close a reused
  // descriptor number.
  fd_ = -1;
  return P()->close(fd);
}

int NetFile::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int NetHostPath(const char *dosPath, bool forCreate, std::string *host) {
  return ResolveDosPath(dosPath, forCreate, host);
}

int CreateComplete(const std::string &hostPath, const void *image, size_t size, Share share,
                   NetFile *file) {
  const std::string dir = DirOf(hostPath);
  RemoveStaleTemps(dir);
  NetFile temp;
  std::string tempPath;
  int rc = -EEXIST;
  for (int attempt = 0; attempt < 16 && rc == -EEXIST; ++attempt) {
    uint8_t bytes[4];
    P()->fillUnpredictable(bytes, sizeof bytes);
    char name[16];
    std::snprintf(
        name, sizeof name, "~%07X%s",
        (static_cast<unsigned>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]) &
            0xFFFFFFFu,
        kTempExt);
    tempPath = dir + "/" + name;
    // The temporary file is held deny-all from its creation: a cleaner never
    // takes a live creator's file, and the placed file is already held.
    rc = temp.createNew(tempPath, Share::DenyAll);
  }
  if (rc < 0) return rc;
  int64_t n = temp.writeAt(image, size, 0);
  if (n < 0) {
    temp.close();
    P()->unlink(tempPath);
    return static_cast<int>(n);
  }
  // The descriptor that created a file is not kept: on a FUSE mount of a
  // network file system (seen with GlusterFS) it, and every descriptor of the
  // file opened on that machine while it is open, went on reading that
  // machine's cached bytes after other machines wrote the file. The file is
  // opened again by name before anyone uses it; a cleaner that takes it in
  // between (the hold is gone for that moment) makes this a retry.
  temp.close();
  rc = temp.open(tempPath, Share::DenyAll);
  if (rc < 0) {
    if (rc != -EAGAIN) P()->unlink(tempPath);  // a holder of it is a cleaner, which removes it
    return rc == -ENOENT || rc == -EAGAIN ? -EAGAIN : rc;
  }
  rc = temp.placeAs(hostPath);  // never replaces an existing file
  if (rc < 0) {
    temp.close();
    P()->unlink(tempPath);
    // ENOENT: a cleaner took the file between its creation and its lock.
    return rc == -ENOENT ? -EAGAIN : rc;
  }
  // A deny-none file goes from the creator's exclusive hold to a shared one
  // (the lock is converted in place, never dropped in between).
  if (share == Share::DenyNone && (rc = temp.setShare(Share::DenyNone)) < 0) return rc;
  *file = std::move(temp);
  return 0;
}

void CleanStaleTemps(const std::string &hostPath) { RemoveStaleTemps(DirOf(hostPath)); }

// Takes a positive errno, so callers negate the results of NetFile first.
int16_t NetFailCode(int err, int16_t shortCode, int16_t otherCode) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return shortCode;
    case EROFS:
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
    case EIO:
    case ENOTCONN:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ETIMEDOUT:
    case ESTALE: {
      FailStatus(err);
      // Read only after FailStatus has run; the fixed codes below serve when it is zero, for
      // example 1 for ETIMEDOUT.
      if (HW_ERROR_CODE != 0) return HW_ERROR_CODE;
      return err == EROFS ? int16_t{124} : err == EIO || err == ESTALE ? int16_t{126} : int16_t{1};
    }
    default:
      return otherCode;
  }
}

}  // namespace kl
