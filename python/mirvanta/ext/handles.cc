#include "python/mirvanta/ext/handles.h"

#include <chrono>
#include <cinttypes>
#include <mutex>
#include <thread>

#include "internal/base/error.h"
#include "python/mirvanta/ext/give_back.h"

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
    uint64_t since = b->since.load(std::memory_order_seq_cst);
    if (since != 0 && (oldest == 0 || since < oldest)) oldest = since;
  }
  return oldest;
}

// Work done with the caller's lock let go of (Freeing::without_lock): the
// thread does not hold it meanwhile, whatever entry it runs in.
class Undeferred {
 public:
  Undeferred() : saved_(handles_detail::thread_state.deferring) {
    handles_detail::thread_state.deferring = 0;
  }
  ~Undeferred() { handles_detail::thread_state.deferring = saved_; }
  Undeferred(const Undeferred&) = delete;
  Undeferred& operator=(const Undeferred&) = delete;

 private:
  int saved_;
};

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

// The end of a borrowing and a drop made while it ran each store, then
// read what the other stores (here `since`, then the dropped count; there
// the dropped count, then every `since`), all in one order: at least one
// of them sees the other, so a dropped object never waits for a borrowing
// that has ended with nobody left to free it.
void HandleTable::Borrowing::End(handles_detail::ThreadState& thread) {
  thread.borrower->since.store(0, std::memory_order_seq_cst);
  if (table_.num_dropped_.load(std::memory_order_seq_cst) > 0) table_.Reclaim();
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

void HandleTable::DecRef(int64_t handle) { DecRef(handle, Freeing{}); }

void HandleTable::DecRef(int64_t handle, const Freeing& freeing) {
  if (handle <= 0) return;
  std::vector<std::shared_ptr<base::Object>> free;  // freed after the lock, see below
  bool settled = false;
  bool borrowed = false;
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
    std::shared_ptr<base::Object> dropped = std::move(entry->object);
    settled = entry->as.settled;
    *entry = Entry{};
    --live_;
    Prune(handle);
    if (trace_) {
      std::fprintf(trace_, "%s DecRef %" PRId64 " dropped\n", kTracePrefix, handle);
      std::fflush(trace_);
    }
    if (OldestBorrowing() == 0) {
      free.push_back(std::move(dropped));
    } else {
      borrowed = true;
      uint64_t stamp = drops.fetch_add(1, std::memory_order_acq_rel) + 1;
      Borrower* dropper = nullptr;
      if (settled) {
        handles_detail::ThreadState& thread = handles_detail::thread_state;
        if (thread.borrower == nullptr) thread.borrower = NewThreadsBorrower();
        dropper = thread.borrower;
        dropper->waiting.fetch_add(1, std::memory_order_acq_rel);
      }
      std::lock_guard waiting(dropped_mu_);
      dropped_.push_back(Dropped{stamp, handle, std::move(dropped), dropper, freeing.weigh});
      num_dropped_.store(static_cast<int64_t>(dropped_.size()), std::memory_order_seq_cst);
    }
  }
  if (!borrowed) {
    Dispose(free, settled, freeing);
    return;
  }
  if (settled && !Borrowing::Active()) {
    // Gone before DecRef returns: wait, with the caller's lock let go of,
    // for the calls that may still use it. (A thread that borrows itself
    // cannot wait for its own borrowing: the object then goes as it ends.)
    if (freeing.without_lock == nullptr) {
      AwaitSettled();
    } else {
      freeing.without_lock(
          [](void* table) {
            Undeferred undeferred;
            static_cast<HandleTable*>(table)->AwaitSettled();
          },
          this);
    }
    return;
  }
  // The borrowings may have ended as the drop was published, each before
  // the other could see it: take what can go now.
  free = Collect();
  Dispose(free, false, freeing);
}

void HandleTable::Dispose(std::vector<std::shared_ptr<base::Object>>& objects, bool settled,
                          const Freeing& freeing) {
  if (objects.empty()) return;
  if (freeing.without_lock == nullptr) {
    objects.clear();
    return;
  }
  // An object that another holder keeps gives nothing back here.
  bool now = false;
  size_t bytes = 0;
  if (settled) {
    now = objects[0].use_count() == 1;
  } else {
    if (freeing.weigh != nullptr) {
      for (const auto& object : objects) {
        if (object.use_count() == 1) bytes += freeing.weigh(*object, typeid(*object));
      }
    }
    now = bytes >= kFreeAtOnceBytes;
    if (!now) {
      std::lock_guard lock(deferred_mu_);
      for (auto& object : objects) deferred_.push_back(std::move(object));
      objects.clear();
      deferred_bytes_ += bytes;
      num_deferred_.store(deferred_.size(), std::memory_order_relaxed);
      if (deferred_.size() <= kMaxDeferred && deferred_bytes_ <= kMaxDeferredBytes) return;
      // Past the bound: the whole list goes now, rather than wait for a
      // call that may not come.
      objects.swap(deferred_);
      deferred_bytes_ = 0;
      num_deferred_.store(0, std::memory_order_relaxed);
      now = true;
    }
  }
  if (!now) {
    objects.clear();
    return;
  }
  struct Work {
    std::vector<std::shared_ptr<base::Object>>* objects;
    bool give_back;
  } work{&objects, bytes >= kGiveBackBytes};
  freeing.without_lock(
      [](void* arg) {
        Undeferred undeferred;
        auto* work = static_cast<Work*>(arg);
        work->objects->clear();
        if (work->give_back) GiveBackSoon();
      },
      &work);
}

void HandleTable::FreeDeferredNow() {
  std::vector<std::shared_ptr<base::Object>> freeing;
  {
    std::lock_guard lock(deferred_mu_);
    freeing.swap(deferred_);
    deferred_bytes_ = 0;
    num_deferred_.store(0, std::memory_order_relaxed);
  }
  // Destructors may drop objects of their own; none of them lands in the
  // list, which only a DecRef fills.
  freeing.clear();
}

size_t HandleTable::NumDeferred() const {
  std::lock_guard lock(deferred_mu_);
  return deferred_.size();
}

size_t HandleTable::DeferredBytes() const {
  std::lock_guard lock(deferred_mu_);
  return deferred_bytes_;
}

std::vector<std::shared_ptr<base::Object>> HandleTable::Collect() {
  std::vector<std::shared_ptr<base::Object>> freed;
  std::vector<Borrower*> droppers;
  {
    std::lock_guard waiting(dropped_mu_);
    if (dropped_.empty()) return freed;
    const uint64_t oldest = OldestBorrowing();
    size_t kept = 0;
    for (Dropped& d : dropped_) {
      if (oldest == 0 || d.stamp <= oldest) {
        // A settled object is left to Reclaim, which tells its dropper.
        if (d.dropper != nullptr) {
          dropped_[kept++] = std::move(d);
          continue;
        }
        freed.push_back(std::move(d.object));
      } else {
        dropped_[kept++] = std::move(d);
      }
    }
    dropped_.resize(kept);
    num_dropped_.store(static_cast<int64_t>(kept), std::memory_order_seq_cst);
  }
  return freed;
}

void HandleTable::Reclaim() {
  // A thread that holds a lock others wait for frees nothing here: what
  // waits is left to a thread that does not (or to its DecRef).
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
    num_dropped_.store(static_cast<int64_t>(kept), std::memory_order_seq_cst);
  }
  // Freed after the lock, each before its dropper hears of it. No call can
  // reach them any more, so they may be weighed now.
  size_t bytes = 0;
  for (Dropped& d : freed) {
    if (d.weigh != nullptr && d.object.use_count() == 1 && bytes < kGiveBackBytes) {
      bytes += d.weigh(*d.object, typeid(*d.object));
    }
    d.object.reset();
    if (d.dropper != nullptr) d.dropper->waiting.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (bytes >= kGiveBackBytes) GiveBackSoon();
}

void HandleTable::AwaitSettled() {
  Borrower* me = handles_detail::thread_state.borrower;
  if (me == nullptr) return;
  // The borrowings that began before this thread's drops are calls under
  // way on other threads: wait for them to end, and free what they held.
  // Their own ends free it too, on their threads.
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
