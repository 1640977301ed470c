#include "python/mirvanta/ext/handles.h"

#include <chrono>
#include <cinttypes>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "internal/base/error.h"

namespace mirvanta::ext {

namespace {

// Every trace line starts with this word so that it is easy to pick out of
// a program's own output.
constexpr const char* kTracePrefix = "_hv";

}  // namespace

namespace handles_detail {

// The borrowing of one thread: where its outermost borrowing began in the
// process's order of drops (0: it borrows nothing now). Records are never
// freed; a thread that ends leaves its record to the next new thread.
struct Borrower {
  std::atomic<uint64_t> since{0};
  std::atomic<bool> taken{true};
  // Objects this thread dropped that still wait for borrowings to end.
  std::atomic<int64_t> waiting{0};
  Borrower* next = nullptr;  // fixed once the record is published
};

thread_local constinit ThreadState thread_state [[gnu::tls_model("initial-exec")]];

}  // namespace handles_detail

namespace {

using handles_detail::Borrower;

std::atomic<Borrower*> borrowers{nullptr};  // grows only
// The order of drops: each drop while some thread borrows takes the next
// number, under the table's write lock.
std::atomic<uint64_t> drops{1};

// Gives the thread's record back when the thread ends.
struct RecordReturn {
  Borrower* record = nullptr;
  ~RecordReturn() {
    if (record != nullptr) record->taken.store(false, std::memory_order_release);
  }
};
thread_local RecordReturn record_return;

// What the main thread still held back when the process ended: left as it
// is, since nothing is freed at exit.
std::vector<std::shared_ptr<base::Object>>* left_at_exit = nullptr;

// The objects whose freeing a Deferring of this thread held back.
struct ReleasedList {
  std::vector<std::shared_ptr<base::Object>> objects;
  ~ReleasedList() {
    if (gettid() == getpid() && !objects.empty()) {
      left_at_exit = new std::vector<std::shared_ptr<base::Object>>(std::move(objects));
    }
  }
};
thread_local ReleasedList released;

Borrower* NewThreadsBorrower() {
  for (Borrower* b = borrowers.load(std::memory_order_acquire); b != nullptr; b = b->next) {
    bool free = false;
    if (b->taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
      record_return.record = b;
      return b;
    }
  }
  auto* record = new Borrower();
  Borrower* head = borrowers.load(std::memory_order_relaxed);
  do {
    record->next = head;
  } while (!borrowers.compare_exchange_weak(head, record, std::memory_order_release,
                                            std::memory_order_relaxed));
  record_return.record = record;
  return record;
}

// The earliest point at which a borrowing still running began (0: none).
uint64_t OldestBorrowing() {
  uint64_t oldest = 0;
  for (Borrower* b = borrowers.load(std::memory_order_acquire); b != nullptr; b = b->next) {
    uint64_t since = b->since.load(std::memory_order_acquire);
    if (since != 0 && (oldest == 0 || since < oldest)) oldest = since;
  }
  return oldest;
}

}  // namespace

// A borrower announces itself before it looks anything up, and looks up
// under the read lock; a drop happens under the write lock and then reads
// the announcements. So a drop sees every borrowing that found the object
// before it, with a `since` below the drop's stamp, and the object waits
// for those; a borrowing that begins later cannot find the object.
void HandleTable::Borrowing::Begin(handles_detail::ThreadState& thread) {
  if (thread.borrower == nullptr) thread.borrower = NewThreadsBorrower();
  thread.borrower->since.store(drops.load(std::memory_order_acquire), std::memory_order_release);
}

void HandleTable::Release(std::shared_ptr<base::Object> object) {
  if (handles_detail::thread_state.deferring == 0 || object == nullptr) return;
  std::vector<std::shared_ptr<base::Object>>& list = released.objects;
  std::vector<std::shared_ptr<base::Object>> earlier;  // freed after the push
  if (list.size() >= kMaxReleased) {
    // The bound: free the earlier half here rather than let the list grow
    // without end on a thread that never gets to free it.
    const auto half = list.begin() + static_cast<std::ptrdiff_t>(kMaxReleased / 2);
    earlier.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(half));
    list.erase(list.begin(), half);
  }
  list.push_back(std::move(object));
}

void HandleTable::FreeReleased() {
  std::vector<std::shared_ptr<base::Object>>& list = released.objects;
  if (list.empty()) return;
  // Destructors may drop handles or objects of their own, which land in
  // the list again only under a Deferring; free from a list of our own.
  std::vector<std::shared_ptr<base::Object>> freeing;
  freeing.swap(list);
  freeing.clear();
  if (list.empty()) list.swap(freeing);  // keep the room for the next ones
}

size_t HandleTable::NumReleased() { return released.objects.size(); }

void HandleTable::Borrowing::End(handles_detail::ThreadState& thread) {
  thread.borrower->since.store(0, std::memory_order_release);
  if (table_.num_dropped_.load(std::memory_order_acquire) > 0) table_.Reclaim();
}

HandleTable::HandleTable(std::FILE* trace, Describe describe)
    : root_(std::make_unique<Page>()), trace_(trace), describe_(describe) {
  blocks_ = 1;
}

HandleTable::~HandleTable() = default;

bool HandleTable::Receives(int64_t handle, int level) const {
  const int shift = kPageBits * (level + 1);
  return (static_cast<uint64_t>(handle) >> shift) == (static_cast<uint64_t>(last_ + 1) >> shift);
}

int64_t HandleTable::Register(const Registration& as, std::shared_ptr<base::Object> object) {
  if (!object) return -1;
  const std::string_view label = as.label;
  const std::type_info* type = &typeid(*object);
  std::unique_lock lock(mu_);
  const int64_t handle = ++last_;
  const auto h = static_cast<uint64_t>(handle);
  // A handle past what the tree spans adds a level above it; a root that
  // holds nothing any more is dropped on the way, as no handle falls in it.
  while (height_ < 7 && (h >> (kPageBits * (height_ + 1))) != 0) {
    auto node = std::make_unique<Node>();
    if (root_->used > 0) {
      node->children[0] = std::move(root_);
      node->used = 1;
    } else {
      root_.reset();
      --blocks_;
    }
    root_ = std::move(node);
    ++blocks_;
    ++height_;
  }
  Block* block = root_.get();
  for (int level = height_; level > 0; --level) {
    auto& child = static_cast<Node*>(block)->children[IndexAt(h, level)];
    if (!child) {
      if (level == 1) {
        child = std::make_unique<Page>();
      } else {
        child = std::make_unique<Node>();
      }
      ++block->used;
      ++blocks_;
    }
    block = child.get();
  }
  if (trace_) {
    std::string text = describe_ ? describe_(*object)
                                 : base::Sprintf("%p", static_cast<const void*>(object.get()));
    std::fprintf(trace_, "%s register %.*s %s -> %" PRId64 "\n", kTracePrefix,
                 static_cast<int>(label.size()), label.data(), text.c_str(), handle);
    std::fflush(trace_);
  }
  Entry& entry = static_cast<Page*>(block)->entries[IndexAt(h, 0)];
  entry = Entry{std::move(object), type, as, 0};
  ++block->used;
  ++live_;
  return handle;
}

HandleTable::Found HandleTable::Lookup(int64_t handle) const {
  if (handle <= 0) return {};
  Reading reading(*this);
  const Entry* entry = Peek(handle);
  if (entry == nullptr) return {};
  return {entry->object, entry->as.label, entry->as.what, entry->as.by_value};
}

void HandleTable::IncRef(int64_t handle) {
  if (handle <= 0) return;
  std::unique_lock lock(mu_);
  Entry* entry = Find(handle);
  if (entry == nullptr || !entry->object) return;
  int64_t count = ++entry->count;
  if (trace_) {
    std::fprintf(trace_, "%s IncRef %" PRId64 " count %" PRId64 "\n", kTracePrefix, handle, count);
    std::fflush(trace_);
  }
}

void HandleTable::DecRef(int64_t handle) {
  if (handle <= 0) return;
  std::shared_ptr<base::Object> dropped;  // released after the lock, see below
  {
    std::unique_lock lock(mu_);
    Entry* entry = Find(handle);
    if (entry == nullptr || !entry->object) return;
    if (entry->count > 1) {
      int64_t count = --entry->count;
      if (trace_) {
        std::fprintf(trace_, "%s DecRef %" PRId64 " count %" PRId64 "\n", kTracePrefix, handle,
                     count);
        std::fflush(trace_);
      }
      return;
    }
    // The last share of a large object may take a while to free (and its
    // destructor may reach other objects); do that outside the lock. While
    // some thread borrows, the object waits for the borrowings that may
    // have found it.
    dropped = std::move(entry->object);
    const bool settled = entry->as.settled;
    *entry = Entry{};
    --live_;
    Prune(handle);
    if (trace_) {
      std::fprintf(trace_, "%s DecRef %" PRId64 " dropped\n", kTracePrefix, handle);
      std::fflush(trace_);
    }
    if (OldestBorrowing() == 0) {
      // Nothing waits for this drop. An earlier one may still wait on a
      // borrowing whose end missed it (that end and the earlier drop can
      // each miss the other's store): take what can go now.
      lock.unlock();
      Release(std::move(dropped));
      if (num_dropped_.load(std::memory_order_acquire) == 0) return;
      Reclaim();
      return;
    }
    uint64_t stamp = drops.fetch_add(1, std::memory_order_acq_rel) + 1;
    Borrower* dropper = nullptr;
    if (settled) {
      handles_detail::ThreadState& thread = handles_detail::thread_state;
      if (thread.borrower == nullptr) thread.borrower = NewThreadsBorrower();
      dropper = thread.borrower;
      dropper->waiting.fetch_add(1, std::memory_order_acq_rel);
    }
    std::lock_guard waiting(dropped_mu_);
    dropped_.push_back(Dropped{stamp, handle, std::move(dropped), dropper});
    num_dropped_.store(static_cast<int64_t>(dropped_.size()), std::memory_order_release);
  }
  Reclaim();
}

void HandleTable::Reclaim() {
  // A thread that defers frees what it takes later, maybe much later:
  // leave the waiting objects to a thread that frees at once, so that the
  // thread that dropped one can count on its being freed (AwaitDrops).
  if (handles_detail::thread_state.deferring > 0) return;
  std::vector<Dropped> freed;
  {
    std::lock_guard waiting(dropped_mu_);
    if (dropped_.empty()) return;
    const uint64_t oldest = OldestBorrowing();
    size_t kept = 0;
    for (Dropped& d : dropped_) {
      if (oldest == 0 || d.stamp <= oldest) {
        freed.push_back(std::move(d));
      } else {
        dropped_[kept++] = std::move(d);
      }
    }
    dropped_.resize(kept);
    num_dropped_.store(static_cast<int64_t>(kept), std::memory_order_release);
  }
  // Freed after the lock, each before its dropper hears of it.
  for (Dropped& d : freed) {
    d.object.reset();
    if (d.dropper != nullptr) d.dropper->waiting.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void HandleTable::AwaitDrops() {
  FreeReleased();
  Borrower* me = handles_detail::thread_state.borrower;
  if (me == nullptr || me->waiting.load(std::memory_order_acquire) == 0) return;
  // The borrowings that began before this thread's drops are calls under
  // way on other threads: wait for them to end, and free what they held.
  for (;;) {
    Reclaim();
    if (me->waiting.load(std::memory_order_acquire) == 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

std::shared_ptr<base::Object> HandleTable::ShareBorrowed(int64_t handle,
                                                         const base::Object* object) const {
  Reading reading(*this);
  const Entry* entry = Peek(handle);
  if (entry != nullptr && entry->object.get() == object) return entry->object;
  std::lock_guard waiting(dropped_mu_);
  for (const Dropped& d : dropped_) {
    if (d.handle == handle && d.object.get() == object) return d.object;
  }
  return nullptr;
}

int64_t HandleTable::NumWaiting() const { return num_dropped_.load(std::memory_order_acquire); }

void HandleTable::Prune(int64_t handle) {
  const auto h = static_cast<uint64_t>(handle);
  // The way from the root down to the page of `handle`; the page itself
  // has just lost an entry.
  Block* way[8] = {};
  Block* block = root_.get();
  for (int level = height_; level > 0; --level) {
    way[level] = block;
    block = static_cast<Node*>(block)->children[IndexAt(h, level)].get();
  }
  --block->used;
  // Frees from the page upward while a block is empty and no later handle
  // falls in it; the root always stays.
  for (int level = 0; level < height_; ++level) {
    Block* here = level == 0 ? block : way[level];
    if (here->used > 0 || Receives(handle, level)) break;
    Block* parent = way[level + 1];
    static_cast<Node*>(parent)->children[IndexAt(h, level + 1)].reset();
    --parent->used;
    --blocks_;
  }
}

int64_t HandleTable::NumHandles() const {
  Reading reading(*this);
  return live_;
}

int64_t HandleTable::NumBlocks() const {
  Reading reading(*this);
  return blocks_;
}

HandleTable& Handles() {
  static HandleTable* table = new HandleTable();  // never destroyed: nothing runs at unload
  return *table;
}

}  // namespace mirvanta::ext
