// RecordsMutex: the reader-writer lock of a session index shard's records,
// one atomic word waited on with C++20 atomic wait and notify.
//
// What a caller may rely on:
//  - A writer (lock) waits only for the readers that held the lock when it
//    asked, and for writers ahead of it; readers that come after it asked
//    wait until it has held the lock once, so a steady stream of reads
//    cannot keep it out.
//  - A read taken by a thread that already holds a read lock of any
//    RecordsMutex (a nested read, LockShared(true)) joins the reads that
//    hold this lock even while a writer waits, so that read locks nest in
//    any order across threads without a deadlock. It waits for a waiting
//    writer only while no read holds the lock, when that writer is about
//    to take it (a writer holds nothing else while it waits), and for a
//    writer that holds the lock. Nested reads admitted while a writer
//    waits delay that writer too.
//  - When a writer unlocks, the readers then waiting enter before the next
//    writer, so writers queued back to back cannot keep readers out either.
//  - try_lock never waits and fails while readers or a writer hold the
//    lock, or waiting readers have their turn; TryLockFor waits at most
//    the time it is given.
//  - A writer must not wait in lock() while it holds another lock that
//    readers or writers can wait behind; that rule is the caller's.
// Meets the requirements of std::unique_lock and std::shared_lock; up to
// 4,095 readers at once and 511 waiting threads of each kind.
#ifndef MIRVANTA_MEMORY_RECORDS_MUTEX_H_
#define MIRVANTA_MEMORY_RECORDS_MUTEX_H_

#include <atomic>
#include <chrono>
#include <cstdint>

namespace mirvanta::memory {

class RecordsMutex {
 public:
  RecordsMutex() = default;
  RecordsMutex(const RecordsMutex&) = delete;
  RecordsMutex& operator=(const RecordsMutex&) = delete;

  // True while this thread holds a read lock of any RecordsMutex.
  static bool ThreadReads() { return reads_held_ > 0; }

  // A read nested when the thread already reads.
  void lock_shared() { LockShared(ThreadReads()); }
  // A read, nested or not as above. A group of reads taken together (in
  // one order) passes the thread's state from before the first, so that
  // the group queues behind waiting writers as one read would.
  void LockShared(bool nested);
  void unlock_shared();

  bool try_lock();
  // A writer's request that gives up after `patience`: waits as lock()
  // does (readers coming after it wait too), spinning rather than
  // sleeping, and withdraws when the time is up. For a writer that holds
  // other locks and so must not wait without bound.
  bool TryLockFor(std::chrono::nanoseconds patience);
  void lock();
  void unlock();

 private:
  // One word of 32 bits, which the futex waits on directly (a wider one
  // goes through the library's shared waiter pool).
  static constexpr uint32_t kReader = 1;
  static constexpr uint32_t kReaders = (uint32_t{1} << 12) - 1;
  static constexpr uint32_t kWriter = uint32_t{1} << 12;
  // The readers waiting when the last writer unlocked go first.
  static constexpr uint32_t kTurn = uint32_t{1} << 13;
  static constexpr uint32_t kReaderWaiting = uint32_t{1} << 14;
  static constexpr uint32_t kReadersWaiting = ((uint32_t{1} << 9) - 1) << 14;
  static constexpr uint32_t kWriterWaiting = uint32_t{1} << 23;
  static constexpr uint32_t kWritersWaiting = ((uint32_t{1} << 9) - 1) << 23;

  static bool Admits(uint32_t s, bool nested) {
    return (s & kWriter) == 0 && ((s & kWritersWaiting) == 0 || (s & kTurn) != 0 ||
                                  (nested && (s & kReaders) != 0));
  }
  static bool Free(uint32_t s) { return (s & (kReaders | kWriter | kTurn)) == 0; }

  static thread_local int reads_held_;
  // The fields above, packed.
  std::atomic<uint32_t> state_{0};
};

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_RECORDS_MUTEX_H_
