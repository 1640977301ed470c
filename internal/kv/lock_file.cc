#include "internal/kv/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mirvanta::kv {

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

base::Result<LockFile> LockFile::Acquire(const std::string& dir, bool writer) {
  std::string path = dir + "/" + kLockFileName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // A reader may lack write access to the directory; the lock works on a
  // file opened for reading as well.
  if (fd < 0 && !writer) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Error::Uncoded(base::Sprintf("cannot open lock file %s: %s", path.c_str(),
                                              std::strerror(errno)));
  }
  int rc;
  do {
    rc = ::flock(fd, (writer ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return base::Error::Uncoded(
          writer ? base::Sprintf("database %s is already open elsewhere", dir.c_str())
                 : base::Sprintf("database %s is open for writing elsewhere", dir.c_str()));
    }
    return base::Error::Uncoded(
        base::Sprintf("cannot lock %s: %s", path.c_str(), std::strerror(err)));
  }
  return LockFile(fd);
}

void LockFile::Release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace mirvanta::kv
