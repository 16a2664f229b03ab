// test_env.cc - temporary directories and path conversion.
#include "tests/support/test_env.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>


namespace kl::testing {

// Gives tests scratch directories, whole-file reads and writes, a byte lock, and a tmpfs that a
// forked child keeps mounted in its own namespace. Two pipes drive that child: one-byte commands
// go down and an int errno comes back for each, after a first unasked answer that reports the
// mount itself. The destructor ends the child by closing the command pipe.
TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/engtXXXXXX";
  if (!mkdtemp(base.data())) std::abort();
  host_ = base;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(host_, ec);
}

ReadOnlyMount::ReadOnlyMount(const std::string &dir) {
  int down[2], up[2];
  if (pipe(down) != 0) {
    why_ = "no pipe";
    return;
  }
  if (pipe(up) != 0) {
    close(down[0]);
    close(down[1]);
    why_ = "no pipe";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // The child: only system calls, then _exit (the engine is never used here).
    // Only its own pipe ends: a copy of one of the test's descriptors would
    // keep that file's locks alive after the test closed it.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != down[0] && fd != up[1]) close(fd);
    auto answer = [&](int err) {
      if (write(up[1], &err, sizeof err) != static_cast<ssize_t>(sizeof err)) _exit(1);
    };
    int err = 0;
    // The order matters: until the whole tree is made private, a mount in the new namespace could
    // still propagate to the machine's.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m") != 0)
      err = errno != 0 ? errno : EPERM;
    answer(err);
    if (err != 0) _exit(0);
    char command;
    // Ends when the parent closes its end, which works because the loop above closed the child's
    // own copy of down[1].
    while (read(down[0], &command, 1) == 1) {
      err = 0;
      if (command == 'r' &&
          mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        err = errno;
      answer(err);
    }
    _exit(0);
  }
  // With the child's ends closed here, a child that dies gives read() an end of file instead of a
  // hang.
  close(down[0]);
  close(up[1]);
  to_ = down[1];
  from_ = up[0];
  if (pid_ < 0) {
    why_ = "no fork";
    return;
  }
  int err = -1;
  // A child that ends without answering leaves err at -1.
  if (read(from_, &err, sizeof err) != static_cast<ssize_t>(sizeof err) || err != 0) {
    why_ = std::string("no private tmpfs mount here: ") +
           (err > 0 ? std::strerror(err) : "the child ended");
    return;
  }
  // With pid 4321 and dir /tmp/x this is /proc/4321/root/tmp/x, which resolves only while the
  // child lives.
  path_ = "/proc/" + std::to_string(pid_) + "/root" + dir;
}

ReadOnlyMount::~ReadOnlyMount() {
  // Must come before waitpid(), which would otherwise wait forever for a child blocked in read().
  if (to_ >= 0) close(to_);
  if (from_ >= 0) close(from_);
  if (pid_ > 0) {
    int status;
    waitpid(pid_, &status, 0);
  }
}

int ReadOnlyMount::Ask(char command) {
  int err = -1;
  if (write(to_, &command, 1) != 1) return -1;
  if (read(from_, &err, sizeof err) != static_cast<ssize_t>(sizeof err)) return -1;
  return err;
}

bool ReadOnlyMount::Seal() {
  if (!ok()) return false;
  const int err = Ask('r');
  // Setting why_ also turns ok() false, so a later Seal() returns at once.
  if (err != 0) why_ = std::string("remount read-only: ") + (err > 0 ? std::strerror(err) : "gone");
  return err == 0;
}

std::string ReadFileBytes(const std::string &hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string &hostPath, const std::string &bytes) {
  std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string &hostPath) { return std::filesystem::exists(hostPath); }

int HoldFirstByte(const std::string &hostPath) {
  const int fd = ::open(hostPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  // The lock belongs to this open file description, so it conflicts even with another open in the
  // same process; a conflict fails at once.
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::map<std::string, std::string> Snapshot(const std::string &hostDir) {
  std::map<std::string, std::string> files;
  for (const auto &e : std::filesystem::directory_iterator(hostDir))
    if (e.is_regular_file()) files[e.path().filename().string()] = ReadFileBytes(e.path().string());
  return files;
}

}  // namespace kl::testing
