#include "internal/memory/records_mutex.h"

#include <thread>

namespace mirvanta::memory {

// Waiting threads announce themselves in the word before they wait on it,
// so every change that can let one in (the last reader leaving, a writer
// unlocking) either sees it waiting and wakes it, or happened before the
// waiter read the word. A woken thread reads the word again and decides
// afresh: wake-ups may be spurious and counts may have come and gone.

thread_local int RecordsMutex::reads_held_ = 0;

void RecordsMutex::LockShared(bool nested) {
  uint32_t s = state_.load(std::memory_order_relaxed);
  while (Admits(s, nested)) {
    if (state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      ++reads_held_;
      return;
    }
  }
  s = state_.fetch_add(kReaderWaiting, std::memory_order_relaxed) + kReaderWaiting;
  for (;;) {
    if (!Admits(s, nested)) {
      state_.wait(s, std::memory_order_relaxed);
      s = state_.load(std::memory_order_relaxed);
      continue;
    }
    uint32_t next = s - kReaderWaiting + kReader;
    // The last of the readers whose turn it is ends the turn.
    if ((next & kReadersWaiting) == 0) next &= ~kTurn;
    if (state_.compare_exchange_weak(s, next, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      ++reads_held_;
      // A writer may be waiting for the turn to end.
      if ((s & kTurn) != 0 && (next & kTurn) == 0 && (next & kWritersWaiting) != 0) {
        state_.notify_all();
      }
      return;
    }
  }
}

void RecordsMutex::unlock_shared() {
  --reads_held_;
  const uint32_t s = state_.fetch_sub(kReader, std::memory_order_release) - kReader;
  if ((s & kReaders) == 0 && (s & kWritersWaiting) != 0) state_.notify_all();
}

bool RecordsMutex::try_lock() {
  uint32_t s = state_.load(std::memory_order_relaxed);
  return Free(s) && state_.compare_exchange_strong(s, s | kWriter, std::memory_order_acquire,
                                                   std::memory_order_relaxed);
}

bool RecordsMutex::TryLockFor(std::chrono::nanoseconds patience) {
  if (try_lock()) return true;
  const auto give_up = std::chrono::steady_clock::now() + patience;
  uint32_t s = state_.fetch_add(kWriterWaiting, std::memory_order_relaxed) + kWriterWaiting;
  for (;;) {
    if (Free(s)) {
      if (state_.compare_exchange_weak(s, s - kWriterWaiting + kWriter,
                                       std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
      continue;
    }
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::yield();
    s = state_.load(std::memory_order_relaxed);
  }
  // Readers that came after the request wait for it; let them in.
  s = state_.fetch_sub(kWriterWaiting, std::memory_order_relaxed) - kWriterWaiting;
  if ((s & kReadersWaiting) != 0) state_.notify_all();
  return false;
}

void RecordsMutex::lock() {
  if (try_lock()) return;
  uint32_t s = state_.fetch_add(kWriterWaiting, std::memory_order_relaxed) + kWriterWaiting;
  for (;;) {
    if (!Free(s)) {
      state_.wait(s, std::memory_order_relaxed);
      s = state_.load(std::memory_order_relaxed);
      continue;
    }
    if (state_.compare_exchange_weak(s, s - kWriterWaiting + kWriter, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
}

void RecordsMutex::unlock() {
  uint32_t s = state_.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = s & ~kWriter;
    if ((next & kReadersWaiting) != 0) next |= kTurn;
  } while (!state_.compare_exchange_weak(s, next, std::memory_order_release,
                                         std::memory_order_relaxed));
  if ((next & (kReadersWaiting | kWritersWaiting)) != 0) state_.notify_all();
}

}  // namespace mirvanta::memory
