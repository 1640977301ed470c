#include "internal/kv/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mirvanta::kv {

namespace {

int FlockNow(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

base::Error HeldElsewhere(const std::string& dir, bool writer) {
  return base::Error::Uncoded(
      writer ? base::Sprintf("database %s is already open elsewhere", dir.c_str())
             : base::Sprintf("database %s is open for writing elsewhere", dir.c_str()));
}

// The writer's lock on the directory itself. A file system that cannot lock
// a directory (some network file systems) leaves the writer with the lock
// file alone, as before: -1 then, and no refusal.
base::Result<int> LockDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return base::Error::Uncoded(
        base::Sprintf("cannot open directory %s: %s", dir.c_str(), std::strerror(errno)));
  }
  int err = FlockNow(fd, LOCK_EX);
  if (err == 0) return fd;
  ::close(fd);
  if (err == EWOULDBLOCK) return HeldElsewhere(dir, true);
  return -1;
}

}  // namespace

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    dir_fd_ = other.dir_fd_;
    other.fd_ = other.dir_fd_ = -1;
  }
  return *this;
}

base::Result<LockFile> LockFile::Acquire(const std::string& dir, bool writer) {
  // The directory first: a writer refused there creates no lock file.
  int dir_fd = -1;
  if (writer) {
    auto locked = LockDirectory(dir);
    if (!locked.ok()) return locked.error();
    dir_fd = locked.value();
  }
  // Closing the directory's descriptor drops its lock.
  auto fail = [dir_fd](base::Error err) -> base::Result<LockFile> {
    if (dir_fd >= 0) ::close(dir_fd);
    return err;
  };
  std::string path = dir + "/" + kLockFileName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // A reader may lack write access to the directory; the lock works on a
  // file opened for reading as well.
  if (fd < 0 && !writer) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(base::Error::Uncoded(
        base::Sprintf("cannot open lock file %s: %s", path.c_str(), std::strerror(errno))));
  }
  int err = FlockNow(fd, writer ? LOCK_EX : LOCK_SH);
  if (err != 0) {
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(HeldElsewhere(dir, writer));
    return fail(base::Error::Uncoded(
        base::Sprintf("cannot lock %s: %s", path.c_str(), std::strerror(err))));
  }
  return LockFile(fd, dir_fd);
}

void LockFile::Release() {
  for (int* fd : {&fd_, &dir_fd_}) {
    if (*fd >= 0) {
      ::flock(*fd, LOCK_UN);
      ::close(*fd);
      *fd = -1;
    }
  }
}

}  // namespace mirvanta::kv
