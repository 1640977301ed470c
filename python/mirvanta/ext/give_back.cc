#include "python/mirvanta/ext/give_back.h"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mirvanta::ext {

namespace {

class GiveBack {
 public:
  void Soon() {
    std::lock_guard lock(mu_);
    due_ = Clock::now() + kGiveBackAfter;
    pending_ = true;
    if (!started_) {
      started_ = true;
      try {
        std::thread([this] { Run(); }).detach();
      } catch (...) {
        started_ = false;  // no thread to be had: the pages stay with the allocator
        pending_ = false;
        return;
      }
    }
    wake_.notify_one();
  }

  int count() const { return count_.load(std::memory_order_acquire); }

  void Also(void (*release)()) { release_.store(release, std::memory_order_release); }

 private:
  using Clock = std::chrono::steady_clock;

  // Never returns: the task waits for the next note when there is none,
  // and ends with the process.
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_; });
      // Each later note moves the moment on.
      while (Clock::now() < due_) wake_.wait_until(lock, due_);
      pending_ = false;
      lock.unlock();
      if (void (*release)() = release_.load(std::memory_order_acquire)) release();
      malloc_trim(0);
      count_.fetch_add(1, std::memory_order_acq_rel);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool started_ = false;       // guarded by mu_
  bool pending_ = false;       // guarded by mu_
  Clock::time_point due_;      // guarded by mu_
  std::atomic<int> count_{0};
  std::atomic<void (*)()> release_{nullptr};
};

// Never destroyed: its task may still wait on it when the process ends.
GiveBack& TheGiveBack() {
  static auto* give_back = new GiveBack();
  return *give_back;
}

}  // namespace

void GiveBackSoon() { TheGiveBack().Soon(); }

void GiveBackAlso(void (*release)()) { TheGiveBack().Also(release); }

int GiveBacks() { return TheGiveBack().count(); }

}  // namespace mirvanta::ext
