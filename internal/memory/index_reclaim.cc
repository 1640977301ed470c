#include "internal/memory/index_reclaim.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace mirvanta::memory {
namespace {

// One thread's reads: the epoch its outermost section began in, 0 while
// it reads nothing. Records are never freed: a thread that ends gives its
// record back for another thread to take.
struct alignas(64) ReaderRecord {
  std::atomic<uint64_t> epoch{0};
  std::atomic<bool> taken{true};
  ReaderRecord* next = nullptr;  // set once, before the record is listed
};

std::atomic<uint64_t> current_epoch{1};
std::atomic<ReaderRecord*> readers{nullptr};

ReaderRecord* TakeRecord() {
  for (ReaderRecord* r = readers.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool taken = false;
    if (!r->taken.load(std::memory_order_relaxed) &&
        r->taken.compare_exchange_strong(taken, true, std::memory_order_acquire)) {
      return r;
    }
  }
  auto* r = new ReaderRecord;
  ReaderRecord* head = readers.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!readers.compare_exchange_weak(head, r, std::memory_order_release,
                                          std::memory_order_relaxed));
  return r;
}

struct ThreadReads {
  ReaderRecord* record = nullptr;
  uint32_t depth = 0;
  ~ThreadReads() {
    if (record != nullptr) record->taken.store(false, std::memory_order_release);
  }
};

thread_local ThreadReads thread_reads;

}  // namespace

// The fence after the epoch's store pairs with the one in OldestReadEpoch:
// either the writer's scan sees this section's epoch (and keeps what it
// retired after the section began), or this section's loads come after the
// writer's unpublishing and see the replacements. The store is a release so
// that a scan reading it also orders this thread's earlier sections before
// the frees it allows.
ReadSection::ReadSection() {
  ThreadReads& t = thread_reads;
  if (t.depth != 0) {
    ++t.depth;
    return;
  }
  if (t.record == nullptr) t.record = TakeRecord();
  t.depth = 1;
  t.record->epoch.store(current_epoch.load(std::memory_order_acquire),
                        std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

ReadSection::~ReadSection() {
  ThreadReads& t = thread_reads;
  if (--t.depth == 0) t.record->epoch.store(0, std::memory_order_release);
}

uint64_t AdvanceEpoch() { return current_epoch.fetch_add(1, std::memory_order_acq_rel) + 1; }

uint64_t OldestReadEpoch() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  uint64_t oldest = current_epoch.load(std::memory_order_acquire);
  for (ReaderRecord* r = readers.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    const uint64_t e = r->epoch.load(std::memory_order_acquire);
    if (e != 0 && e < oldest) oldest = e;
  }
  return oldest;
}

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace mirvanta::memory
