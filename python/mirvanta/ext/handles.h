// The handle table: the process-wide map from the 64-bit handles that Python
// holds to the objects they name, with one reference count per handle.
//
// Handles are issued from 1 upward and never reused; -1 stands for no object.
// A handle starts with count 0 and stays live until a DecRef takes it from 1
// to 0 (or finds it at 0), so an object whose handle is never raised stays
// until the process ends. One reader-writer lock guards the table; nothing
// here touches the interpreter, so it may be used with or without the
// interpreter lock held.
#ifndef MIRVANTA_EXT_HANDLES_H_
#define MIRVANTA_EXT_HANDLES_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "internal/base/object.h"

namespace mirvanta::ext {

// How an object enters the table: the label of the type it is registered
// as (shown in trace lines), the same type in a refusal's words ("a Set"),
// whether it is held by value (a vector, composite or set registered
// exactly as an operation returned it through an interface, which record
// entries do not address in place) and whether its drop is settled before
// DecRef returns. Texts are literals: they outlive the table. An empty
// `what` reads as "a <label>".
struct Registration {
  std::string_view label;
  std::string_view what;
  bool by_value = false;
  // Whether freeing it lets go of something outside the process (a store's
  // folder, its maintenance task): the DecRef that drops it returns only
  // once it is freed, waiting, if need be, for the calls under way on other
  // threads that may still use it.
  bool settled = false;
};

// How a DecRef whose caller holds a lock that other threads wait for (the
// interpreter's) frees what it drops. `weigh` tells, roughly, the bytes
// that freeing an object gives back; `without_lock` runs `work(arg)` with
// that lock let go of and takes it back before it returns. Nothing but
// the table's own work runs inside `work`.
struct Freeing {
  size_t (*weigh)(const base::Object& object, const std::type_info& type) = nullptr;
  void (*without_lock)(void (*work)(void* arg), void* arg) = nullptr;
};

class HandleTable;

namespace handles_detail {

struct Borrower;

// What the calling thread does with the tables: the table it reads through
// its outermost Reading, how deep it borrows, with its record of borrowing
// (handles.cc) once it has borrowed at all, and how deep it defers frees.
struct ThreadState {
  const HandleTable* reading = nullptr;
  int borrowing = 0;
  Borrower* borrower = nullptr;
  int deferring = 0;
};

// Read on every entry call: held in the static thread storage (a few bytes
// of what the C library keeps for modules loaded later), so that a read
// costs no call.
extern thread_local constinit ThreadState thread_state [[gnu::tls_model("initial-exec")]];

}  // namespace handles_detail

class HandleTable {
 public:
  // One object found in the table, with what it was registered as.
  struct Found {
    std::shared_ptr<base::Object> object;
    std::string_view label;
    std::string_view what;
    bool by_value = false;
  };

  // A live handle's entry as the table keeps it. `type` is the object's own
  // type, taken once at registration: converters tell kinds apart by it
  // without asking the object.
  struct Entry {
    std::shared_ptr<base::Object> object;  // null: no live handle here
    const std::type_info* type = nullptr;
    Registration as;
    int64_t count = 0;
  };

  // Holds the table's read lock for its lifetime: while it lives no handle
  // is registered, raised, lowered or dropped, so the entries that Peek
  // gives stay as they are. On a thread that already reads this table it
  // adds nothing (a lookup made inside another); the thread must not
  // register, raise or lower a handle while it reads.
  class Reading {
   public:
    explicit Reading(const HandleTable& table)
        : table_(table), outer_(handles_detail::thread_state.reading), took_(outer_ != &table) {
      if (!took_) return;
      table_.mu_.lock_shared();
      handles_detail::thread_state.reading = &table_;
    }
    ~Reading() {
      if (!took_) return;
      handles_detail::thread_state.reading = outer_;
      table_.mu_.unlock_shared();
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

   private:
    const HandleTable& table_;
    const HandleTable* outer_;
    bool took_;
  };

  // Marks the calling thread as borrowing for its lifetime: every object
  // that the thread finds in a table meanwhile stays alive until it ends,
  // even when another thread drops the object's handle, without a share
  // of the object being taken. A handle dropped while some thread borrows
  // has its object freed once every borrowing that began before the drop
  // has ended (by whichever of those ends last, or by the DecRef itself
  // when they ended as it dropped), so the table's share still ends at the
  // DecRef for anything found after it. Nested borrowings on one thread
  // count as the outermost.
  class Borrowing {
   public:
    explicit Borrowing(HandleTable& table) : table_(table) {
      handles_detail::ThreadState& thread = handles_detail::thread_state;
      if (thread.borrowing++ == 0) Begin(thread);
    }
    ~Borrowing() {
      handles_detail::ThreadState& thread = handles_detail::thread_state;
      if (--thread.borrowing == 0) End(thread);
    }
    Borrowing(const Borrowing&) = delete;
    Borrowing& operator=(const Borrowing&) = delete;

    // Whether the calling thread borrows now.
    static bool Active() { return handles_detail::thread_state.borrowing > 0; }

   private:
    static void Begin(handles_detail::ThreadState& thread);
    void End(handles_detail::ThreadState& thread);

    HandleTable& table_;
  };

  // Marks, for its lifetime, that the calling thread holds a lock that
  // other threads wait for (the interpreter's): the end of a borrowing then
  // frees nothing, and leaves what waited for it to a thread that does not
  // hold such a lock (or to the DecRef that dropped it).
  class Deferring {
   public:
    Deferring() { ++handles_detail::thread_state.deferring; }
    ~Deferring() { --handles_detail::thread_state.deferring; }
    Deferring(const Deferring&) = delete;
    Deferring& operator=(const Deferring&) = delete;
  };

  // What a DecRef with a Freeing does with the object it drops, when no
  // call under way can still use it:
  //  - a settled object (a store, a view, a database), and one that weighs
  //    kFreeAtOnceBytes or more, is freed before DecRef returns, with the
  //    caller's lock let go of meanwhile, so that other threads run on;
  //  - anything lighter waits in the table's list of deferred objects,
  //    which the next FreeDeferred of any thread frees. The list holds at
  //    most kMaxDeferred objects and kMaxDeferredBytes: a drop that goes
  //    past either frees the whole list, with the lock let go of.
  // An object that calls under way may use is freed as the last of them
  // ends (a settled one before DecRef returns, which waits for that).
  // A drop freed at once that weighs kGiveBackBytes or more (a result of
  // thousands of chunks) has the allocator give its free pages back to the
  // system soon after (GiveBackSoon).
  static constexpr size_t kFreeAtOnceBytes = size_t{1} << 20;
  static constexpr size_t kGiveBackBytes = size_t{16} << 20;
  static constexpr size_t kMaxDeferred = 4096;
  static constexpr size_t kMaxDeferredBytes = size_t{4} << 20;

  // Frees the deferred objects. Without locks that other threads wait
  // for: the destructors may take long. Costs one atomic read when there
  // are none.
  void FreeDeferred() {
    if (num_deferred_.load(std::memory_order_relaxed) != 0) FreeDeferredNow();
  }
  // The number of deferred objects, and what they weigh.
  size_t NumDeferred() const;
  size_t DeferredBytes() const;

  // The text form of an object in a registration's trace line.
  using Describe = std::string (*)(const base::Object& object);

  // `trace` receives one line per change of the table (null: no trace).
  explicit HandleTable(std::FILE* trace = nullptr, Describe describe = nullptr);
  ~HandleTable();

  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Switches the trace on (to `out`) or off (null); `describe` gives the
  // text form of registered objects (null: their address). Set once, before
  // the table is used by more than one thread.
  void SetTrace(std::FILE* out, Describe describe = nullptr) {
    trace_ = out;
    describe_ = describe;
  }

  // Issues the next handle for `object` with count 0; no object gives -1 and
  // changes nothing.
  int64_t Register(const Registration& as, std::shared_ptr<base::Object> object);
  // The same, held by reference and described by its label (a literal).
  int64_t Register(std::string_view label, std::shared_ptr<base::Object> object) {
    return Register(Registration{label, {}}, std::move(object));
  }

  // The object of a live handle, or an empty Found for any other number.
  Found Lookup(int64_t handle) const;

  // The entry of a live handle, or null for any other number. Only while
  // this thread holds a Reading of the table, which keeps the entry valid.
  const Entry* Peek(int64_t handle) const {
    const Entry* entry = Find(handle);
    return entry != nullptr && entry->object ? entry : nullptr;
  }

  // A share of `object`, which the calling thread found as the object of
  // `handle` while it borrows (the handle may have been dropped since);
  // null if it is neither.
  std::shared_ptr<base::Object> ShareBorrowed(int64_t handle, const base::Object* object) const;

  // The number of dropped objects still waiting for borrowings to end.
  int64_t NumWaiting() const;

  // Raises the count of a live handle; anything else does nothing.
  void IncRef(int64_t handle);

  // Lowers the count of a live handle and drops the handle when it reaches
  // 0. A handle already at 0 is dropped as well rather than going below 0:
  // the common "make, use, DecRef" pattern then leaks nothing. Anything that
  // is not a live handle does nothing. The object is freed here, on the
  // calling thread, unless calls under way may still use it; a settled
  // object is freed before this returns in any case (but on a thread that
  // borrows itself, which cannot wait for its own borrowing: it goes as
  // that ends).
  void DecRef(int64_t handle);
  // The same, for a caller that holds a lock other threads wait for: what
  // it drops is freed as `freeing` says (see kFreeAtOnceBytes).
  void DecRef(int64_t handle, const Freeing& freeing);

  // The number of live handles.
  int64_t NumHandles() const;

  // The number of blocks of entries the table keeps (pages of entries and
  // the nodes above them): what its memory follows.
  int64_t NumBlocks() const;

  // Handles per page of entries; a page is freed once none of its handles
  // is live and no handle will be issued into it any more.
  static constexpr int kPageBits = 8;

 private:
  // The entries sit in a tree indexed by the handle's number, 8 bits per
  // level: pages of 256 entries at the bottom, nodes of 256 children above
  // them, as many levels as the last handle issued needs. Handles are issued
  // in order and never reused, so a block whose handles are all dropped and
  // that no later handle falls in is freed, with every node above it left
  // empty: the memory follows the live handles, however many were issued.
  static constexpr uint64_t kFan = uint64_t{1} << kPageBits;

  struct Block {
    virtual ~Block() = default;
    uint32_t used = 0;  // live entries of a page, children of a node
  };
  struct Page final : Block {
    Entry entries[kFan];
  };
  struct Node final : Block {
    std::unique_ptr<Block> children[kFan];
  };

  // The index within its block at `level` (0: a page) of the way to `handle`.
  static size_t IndexAt(uint64_t handle, int level) {
    return (handle >> (kPageBits * level)) & (kFan - 1);
  }

  // The entry of `handle` (live or not) when its page is there; under mu_.
  Entry* Find(int64_t handle) const {
    if (handle <= 0 || handle > last_) return nullptr;
    const auto h = static_cast<uint64_t>(handle);
    Block* block = root_.get();
    for (int level = height_; level > 0 && block != nullptr; --level) {
      block = static_cast<Node*>(block)->children[IndexAt(h, level)].get();
    }
    if (block == nullptr) return nullptr;
    return &static_cast<Page*>(block)->entries[IndexAt(h, 0)];
  }
  // Frees the blocks on the way to the page of `handle` that hold nothing
  // and that no later handle falls in; under mu_ held for writing.
  void Prune(int64_t handle);
  // Whether the block at `level` (0: a page) on the way to `handle` will
  // still receive handles.
  bool Receives(int64_t handle, int level) const;
  // Frees the dropped objects that no borrowing can still be using; does
  // nothing on a thread that defers.
  void Reclaim();
  // Takes out of the dropped objects those that no borrowing can still be
  // using.
  std::vector<std::shared_ptr<base::Object>> Collect();
  // Frees `objects`, which no call can reach any more, as `freeing` says;
  // `settled` when they are the one settled object that a DecRef dropped.
  void Dispose(std::vector<std::shared_ptr<base::Object>>& objects, bool settled,
               const Freeing& freeing);
  // Waits until the settled objects that this thread dropped while others
  // borrowed are freed, freeing what can go meanwhile.
  void AwaitSettled();
  void FreeDeferredNow();

  mutable std::shared_mutex mu_;
  int64_t last_ = 0;              // guarded by mu_: the last handle issued
  int64_t live_ = 0;              // guarded by mu_: the number of live handles
  int64_t blocks_ = 0;            // guarded by mu_: pages and nodes kept
  int height_ = 0;                // guarded by mu_: levels of nodes above the pages
  std::unique_ptr<Block> root_;   // guarded by mu_: a page when height_ is 0

  // Objects dropped while some thread borrowed, with the point in the
  // process's order of drops at which each was dropped.
  struct Dropped {
    uint64_t stamp;
    int64_t handle;
    std::shared_ptr<base::Object> object;
    // The record of the thread that dropped it, for a settled object.
    handles_detail::Borrower* dropper;
    // How its drop weighs objects (Freeing), for the free at the last
    // borrowing's end; null for a drop without one.
    size_t (*weigh)(const base::Object& object, const std::type_info& type);
  };
  mutable std::mutex dropped_mu_;
  std::vector<Dropped> dropped_;           // guarded by dropped_mu_
  std::atomic<int64_t> num_dropped_{0};    // the size of dropped_, read without the lock

  // Objects dropped under a lock that others wait for, which no call can
  // reach, waiting to be freed by the next FreeDeferred.
  mutable std::mutex deferred_mu_;
  std::vector<std::shared_ptr<base::Object>> deferred_;  // guarded by deferred_mu_
  size_t deferred_bytes_ = 0;                            // guarded by deferred_mu_
  std::atomic<size_t> num_deferred_{0};  // the size of deferred_, read without the lock
  std::FILE* trace_;
  Describe describe_;
};

// The module's one table.
HandleTable& Handles();

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_HANDLES_H_
