// The directory lock: one writer, or any number of readers, per directory.
//
// RocksDB locks a directory only for writers, and only against other
// writers; a read-only open takes no lock at all. This lock file, taken with
// flock(2), adds the missing half: a writer holds it exclusively, readers
// share it, and an attempt that would break that rule is refused at once.
// flock locks belong to an open file, so two opens in one process exclude
// each other just as two processes do. The kernel drops the lock when the
// process dies, so a killed writer never leaves the directory locked.
//
// Lock files can be deleted under a live writer (by hand, or by a script
// that clears "stale" locks); a second writer would then find none and take
// the directory, and two writers lose the whole database. So a writer also
// locks the directory itself, exclusively, through its own descriptor, which
// no deletion of a file inside can drop. Readers keep to the lock file alone.
#ifndef MIRVANTA_KV_LOCK_FILE_H_
#define MIRVANTA_KV_LOCK_FILE_H_

#include <string>

#include "internal/base/result.h"

namespace mirvanta::kv {

inline constexpr const char* kLockFileName = "kv.lock";

class LockFile {
 public:
  LockFile() = default;
  LockFile(LockFile&& other) noexcept : fd_(other.fd_), dir_fd_(other.dir_fd_) {
    other.fd_ = other.dir_fd_ = -1;
  }
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { Release(); }

  // Takes the lock of directory `dir` (which must exist): exclusive for a
  // writer, shared for a reader.
  static base::Result<LockFile> Acquire(const std::string& dir, bool writer);

  void Release();

 private:
  LockFile(int fd, int dir_fd) : fd_(fd), dir_fd_(dir_fd) {}
  int fd_ = -1;
  // A writer's descriptor of the directory itself, or -1.
  int dir_fd_ = -1;
};

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_LOCK_FILE_H_
