// net_file.h - the files of the multi-user layer: the control file and the
// lock files, opened through the platform seam.
//
// Table files go through the OS layer's handles; the control file and lock
// files need what table files never do (the identity and link count of an
// open file, a reserved length before a rewrite, a new file that appears
// complete), so the multi-user layer keeps its own descriptors here. They are
// outside the OS layer's handle budget: at most the control file and two lock
// files are open at once.
//
// Sharing modes are the OS layer's: a one-byte open-file-description lock at
// SHARE_LOCK_OFFSET, shared for deny-none and exclusive for deny-all, refused
// at once when another open holds a conflicting one. OFD locks (never classic
// fcntl locks) because a classic lock belongs to the process and is dropped
// when the process closes any descriptor of the file; an OFD lock lives exactly
// as long as its open file description, so the kernel releases it when the
// holder ends, which is what makes a crashed session detectable.
#ifndef ENGINE_NET_NET_FILE_H
#define ENGINE_NET_NET_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/core/platform.h"

namespace kl {

// Same offset as the OS layer's sharing lock (no engine file reaches 1 GiB).
constexpr int64_t SHARE_LOCK_OFFSET_NET = 0x40000000;

enum class Share { DenyNone, DenyAll };

// One open file, closed by the destructor. Every call returns >= 0 or -errno;
// a sharing refusal is -EAGAIN.
class NetFile {
 public:
  NetFile() = default;
  ~NetFile() { close(); }
  NetFile(NetFile &&o) noexcept : fd_(o.fd_), host_(std::move(o.host_)) { o.fd_ = -1; }
  NetFile &operator=(NetFile &&o) noexcept;
  NetFile(const NetFile &) = delete;
  NetFile &operator=(const NetFile &) = delete;

  bool isOpen() const { return fd_ >= 0; }
  const std::string &hostPath() const { return host_; }

  // Opens an existing file for reading and writing with a sharing mode.
  int open(const std::string &hostPath, Share share);
  // Creates a new file (fails with -EEXIST when one is there) and takes the
  // sharing lock at once.
  int createNew(const std::string &hostPath, Share share);
  int64_t readAt(void *buf, size_t count, int64_t offset);         // loops until count or end
  int64_t readOnce(void *buf, size_t count, int64_t offset);       // one read call
  int64_t writeAt(const void *buf, size_t count, int64_t offset);  // loops; short = -ENOSPC
  int64_t length();
  // Reserves the first `length` bytes on disk, so that rewriting them cannot
  // run out of space half-way.
  int reserve(int64_t length);
  int truncate(int64_t length);
  int lockByte(int64_t offset);  // exclusive, never waits
  int unlockByte(int64_t offset);
  // 1 when this open file is still the file linked at its path, 0 when it was
  // unlinked or replaced, -errno when that cannot be told.
  int stillLinked();
  // Renames the file to hostPath without replacing an existing file.
  int placeAs(const std::string &hostPath);
  // Converts the sharing lock in place.
  int setShare(Share share);
  int close();
  // Forgets the descriptor without the platform's close (a forked child
  // closes it with the host call itself).
  int release();

 private:
  int fd_ = -1;
  std::string host_;
};

// Host path of a DOS path (resolved without regard to letter case); forCreate
// gives a missing last component upper case. 0 or -errno.
int NetHostPath(const char *dosPath, bool forCreate, std::string *host);

// Writes `image` into a new file next to `hostPath` and moves it into place
// without replacing an existing file, so other programs see the file complete
// or not at all. On success *file is the placed file, opened with `share`.
// -EEXIST when another program placed its file first; other -errno on failure.
// A temporary file left by a creator that died is removed by the next creator.
int CreateComplete(const std::string &hostPath, const void *image, size_t size, Share share,
                   NetFile *file);

// Removes the temporary files of creators that died from the directory of
// hostPath (their deny-all hold went with them).
void CleanStaleTemps(const std::string &hostPath);

// Engine code for a host failure of a multi-user file: device failures run
// the device-error handler (FailStatus) and give its code (124, 1, 126), a
// full disk gives `shortCode`, anything else `otherCode`.
int16_t NetFailCode(int err, int16_t shortCode, int16_t otherCode);

}  // namespace kl

#endif  // ENGINE_NET_NET_FILE_H
