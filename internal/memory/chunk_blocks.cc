#include "internal/memory/chunk_blocks.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace mirvanta::memory {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// One chunk's memory, in one allocation: room for the chunk's shared count,
// this holder, and the arena's first block after it.
class StoredChunkHolder {
 public:
  // The room before the holder where the shared count is made (48 bytes
  // in libstdc++; a larger one is allocated apart).
  static constexpr size_t kCountBytes = 64;

  // `allocation` is the size of the whole allocation that begins
  // kCountBytes before this holder.
  StoredChunkHolder(size_t allocation, size_t heap)
      : allocation_(static_cast<uint32_t>(allocation)),
        heap_(static_cast<uint32_t>(std::min<size_t>(heap, UINT32_MAX))),
        arena_(reinterpret_cast<char*>(this) + sizeof(StoredChunkHolder),
               allocation - kCountBytes - sizeof(StoredChunkHolder)) {}

  google::protobuf::Arena& arena() { return arena_; }
  void* memory() { return reinterpret_cast<char*>(this) - kCountBytes; }
  size_t allocation() const { return allocation_; }
  bool counted() const { return counted_; }
  void set_counted() { counted_ = true; }

  size_t Bytes() const {
    // The arena counts its first block among what it has allocated; the
    // blocks it grew besides (for a chunk changed after it was read) are
    // the rest.
    const size_t first = allocation_ - kCountBytes - sizeof(StoredChunkHolder);
    const size_t allocated = static_cast<size_t>(arena_.SpaceAllocated());
    return allocation_ + (allocated > first ? allocated - first : 0) + heap_;
  }

 private:
  const uint32_t allocation_;
  const uint32_t heap_;
  bool counted_ = false;  // the shared count was made: its end gives the memory back
  google::protobuf::Arena arena_;
};

// The first block follows the holder, aligned as the arena needs.
static_assert(sizeof(StoredChunkHolder) % 8 == 0);
static_assert(StoredChunkHolder::kCountBytes % 16 == 0);

namespace {

// The arena's own bookkeeping in its first block: its block header and its
// per-thread part, and a word to spare.
constexpr size_t kFirstBlockOverhead = google::protobuf::Arena::kBlockOverhead + 8;
// A first block never smaller than this: an empty chunk and a few fields.
constexpr size_t kSmallestFirstBlock = 256;
// Nor larger: a chunk estimated above it (vectors of the widest models
// stored by their offsets keep those on the heap anyway) takes more blocks.
constexpr size_t kLargestFirstBlock = size_t{1} << 20;

// What the arena takes per decoded element, as protobuf 3.21 lays them out:
// a string object with its cleanup entry, a slot of a repeated pointer
// field, a repeated field's header, and the longest string kept inside its
// string object.
constexpr size_t kStringBytes = sizeof(std::string) + 16;
constexpr size_t kSlotBytes = sizeof(void*);
constexpr size_t kRepeatedHeaderBytes = 8;
constexpr size_t kInlineStringBytes = 15;
// Beyond this depth the wire is not walked: its bytes are charged at the
// rate of an empty message (its object for its tag and length), the most a
// wire byte can cost; what the rate misses, the arena takes in more blocks.
constexpr int kWalkedDepth = 24;
constexpr size_t kBytesPerWireByte = 64;
// Repeated fields whose elements are counted per message; a message with
// more repeated fields charges the others per element.
constexpr int kCountedFields = 16;

struct FieldCost {
  enum class Kind : uint8_t { kNone, kScalar, kString, kMessage };
  Kind kind = Kind::kNone;
  bool repeated = false;
  uint8_t element = 0;  // bytes of one element of a repeated field's array
  uint8_t width = 0;    // 4 or 8 for fixed-width packed elements, 0 for varints
  int8_t counted = -1;  // its place among the counted repeated fields
  int child = -1;       // the message type, by index
};

struct TypeCost {
  size_t base = 0;                 // the message object itself
  std::vector<FieldCost> numbers;  // by field number; beyond it, no field
  int counted = 0;                 // repeated fields counted per message
  std::array<uint8_t, kCountedFields> counted_element{};  // their element bytes
};

// The costs of every message type a chunk can hold, built once from the
// schema and only read afterwards.
class Costs {
 public:
  Costs() { Add(api::Chunk::descriptor()); }
  const TypeCost& Type(int i) const { return types_[static_cast<size_t>(i)]; }

 private:
  int Add(const Descriptor* d) {
    if (auto it = index_.find(d); it != index_.end()) return it->second;
    const int at = static_cast<int>(types_.size());
    index_.emplace(d, at);
    types_.emplace_back();
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    TypeCost cost;
    cost.base = prototype ? (prototype->SpaceUsedLong() + 7) / 8 * 8 : 64;
    int max_number = 0;
    for (int i = 0; i < d->field_count(); ++i) max_number = std::max(max_number, d->field(i)->number());
    cost.numbers.resize(static_cast<size_t>(std::min(max_number, 1 << 12)) + 1);
    int counted = 0;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->number() >= static_cast<int>(cost.numbers.size())) continue;
      FieldCost fc;
      fc.repeated = f->is_repeated();
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_MESSAGE:
          fc.kind = FieldCost::Kind::kMessage;
          fc.element = kSlotBytes;
          fc.child = Add(f->message_type());
          break;
        case FieldDescriptor::CPPTYPE_STRING:
          fc.kind = FieldCost::Kind::kString;
          fc.element = kSlotBytes;
          break;
        default:
          fc.kind = FieldCost::Kind::kScalar;
          fc.element = static_cast<uint8_t>(ScalarBytes(f->cpp_type()));
          fc.width = static_cast<uint8_t>(WireWidth(f->type()));
          break;
      }
      if (fc.repeated && counted < kCountedFields) {
        cost.counted_element[static_cast<size_t>(counted)] = fc.element;
        fc.counted = static_cast<int8_t>(counted++);
      }
      cost.numbers[static_cast<size_t>(f->number())] = fc;
    }
    cost.counted = counted;
    types_[static_cast<size_t>(at)] = std::move(cost);
    return at;
  }

  static size_t ScalarBytes(FieldDescriptor::CppType t) {
    switch (t) {
      case FieldDescriptor::CPPTYPE_INT64:
      case FieldDescriptor::CPPTYPE_UINT64:
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return 8;
      case FieldDescriptor::CPPTYPE_BOOL:
        return 1;
      default:
        return 4;
    }
  }

  static size_t WireWidth(FieldDescriptor::Type t) {
    switch (t) {
      case FieldDescriptor::TYPE_FIXED64:
      case FieldDescriptor::TYPE_SFIXED64:
      case FieldDescriptor::TYPE_DOUBLE:
        return 8;
      case FieldDescriptor::TYPE_FIXED32:
      case FieldDescriptor::TYPE_SFIXED32:
      case FieldDescriptor::TYPE_FLOAT:
        return 4;
      default:
        return 0;
    }
  }

  std::vector<TypeCost> types_;
  std::unordered_map<const Descriptor*, int> index_;
};

const Costs& TheCosts() {
  static const Costs* const costs = new Costs();  // never destroyed: read until exit
  return *costs;
}

// The varint at `p`, advancing it; false when the bytes end inside one or
// it runs past ten bytes. Tags and lengths mostly take one byte.
inline bool ReadVarint(const char*& p, const char* end, uint64_t* v) {
  if (p < end && (static_cast<uint8_t>(*p) & 0x80) == 0) {
    *v = static_cast<uint8_t>(*p++);
    return true;
  }
  uint64_t out = 0;
  for (int shift = 0; shift < 70 && p < end; shift += 7) {
    const auto b = static_cast<uint8_t>(*p++);
    out |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      *v = out;
      return true;
    }
  }
  return false;
}

// The arena bytes of a repeated field's arrays holding n elements. An
// array grows to the next power of two in bytes, its header included, and
// each one it outgrew stays with the arena for later arrays of its size:
// together about twice the last.
size_t ArrayBytes(size_t n, size_t element) {
  if (n == 0) return 0;
  const size_t last = std::bit_ceil(kRepeatedHeaderBytes + n * element);
  return std::max<size_t>(2 * last, 32) - 16;
}

// The arena bytes of decoding `data` as a message of type `type`, its own
// object included; the heap bytes of its long strings are added to `heap`.
// Malformed bytes end the walk: what was walked so far is the estimate.
size_t Walk(const Costs& costs, int type, std::string_view data, int depth, size_t* heap) {
  static const FieldCost kNoField;
  const TypeCost& t = costs.Type(type);
  size_t arena = t.base;
  if (depth > kWalkedDepth) return arena + data.size() * kBytesPerWireByte;
  // Only the messages with repeated fields count elements; most have none.
  size_t counts[kCountedFields];
  std::fill_n(counts, t.counted, size_t{0});
  const FieldCost* const numbers = t.numbers.data();
  const uint64_t known = t.numbers.size();
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p < end) {
    uint64_t tag = 0;
    if (!ReadVarint(p, end, &tag)) break;
    const uint64_t number = tag >> 3;
    const FieldCost& f = number < known ? numbers[number] : kNoField;
    size_t n = 1;  // elements of a repeated field this record adds
    switch (tag & 7) {
      case 0: {
        uint64_t v = 0;
        if (!ReadVarint(p, end, &v)) return arena;
        break;
      }
      case 1:
        if (end - p < 8) return arena;
        p += 8;
        break;
      case 5:
        if (end - p < 4) return arena;
        p += 4;
        break;
      case 2: {
        uint64_t len = 0;
        if (!ReadVarint(p, end, &len) || len > static_cast<uint64_t>(end - p)) return arena;
        const std::string_view payload(p, static_cast<size_t>(len));
        p += len;
        switch (f.kind) {
          case FieldCost::Kind::kMessage:
            arena += Walk(costs, f.child, payload, depth + 1, heap);
            break;
          case FieldCost::Kind::kString:
            arena += kStringBytes;
            if (len > kInlineStringBytes) *heap += len + 1;
            break;
          case FieldCost::Kind::kScalar:
            // A packed run: count its elements.
            if (f.width != 0) {
              n = len / f.width;
            } else {
              n = 0;
              for (char c : payload) n += (static_cast<uint8_t>(c) & 0x80) == 0;
            }
            break;
          case FieldCost::Kind::kNone:
            // A field the schema does not know is kept with the message's
            // unknown fields, on the heap.
            *heap += len + 32;
            break;
        }
        break;
      }
      default:
        // Groups belong to no message of the schema; the decoding refuses
        // what it cannot read.
        return arena;
    }
    if (!f.repeated) continue;
    if (f.counted >= 0) {
      counts[f.counted] += n;
    } else {
      arena += 2 * n * f.element;
    }
  }
  for (int i = 0; i < t.counted; ++i) {
    arena += ArrayBytes(counts[i], t.counted_element[static_cast<size_t>(i)]);
  }
  return arena;
}

// The memory of a chunk comes in sizes of a few classes, eight to each
// doubling (so that rounding up adds at most an eighth), and memory a chunk
// gave back fits the chunks read after it. Above the largest class, a chunk
// takes the size it needs.
constexpr size_t kSmallestClass = 512;
constexpr int kClassShift = 9;  // log2 of the smallest class
constexpr int kClassSteps = 8;  // classes to a doubling
constexpr size_t kLargestClass = size_t{64} << 10;
constexpr int kClasses = 1 + kClassSteps * (16 - kClassShift);

// The class a size falls in (kClasses for none), and the size of a class.
int ClassOf(size_t size) {
  if (size <= kSmallestClass) return 0;
  if (size > kLargestClass) return kClasses;
  const int top = std::bit_width(size - 1) - 1;  // 2^top < size <= 2^(top+1)
  const size_t step = (size_t{1} << top) / kClassSteps;
  const size_t steps = (size - (size_t{1} << top) + step - 1) / step;  // 1 to kClassSteps
  return 1 + kClassSteps * (top - kClassShift) + static_cast<int>(steps) - 1;
}
size_t ClassSize(int c) {
  if (c == 0) return kSmallestClass;
  const int top = kClassShift + (c - 1) / kClassSteps;
  return (size_t{1} << top) +
         (size_t{1} << top) / kClassSteps * static_cast<size_t>((c - 1) % kClassSteps + 1);
}

// The memory of chunks a thread dropped, kept for the chunks it reads
// next: a thread that reads and drops answers in a loop reuses it instead
// of handing it to the allocator, which gives the top of its heap back to
// the system at once, and taking it back, which costs a page fault per
// page. What a thread keeps past kNoteKeptBytes is noted (SetKeptNote),
// and GiveBackKept hands all of it to the allocator once the drops have
// stopped for a while; a thread also gives back what it keeps when it
// ends. The lists live on the heap: the module's thread-local space is
// small and shared with the interpreter's.
struct FreeMemory {
  FreeMemory* next;
};
struct ThreadFreeMemory {
  // Taken by its thread around each use and by GiveBackKept, which only
  // tries it: a thread busy with its lists keeps them.
  std::mutex mu;
  std::array<FreeMemory*, kClasses> lists{};  // guarded by mu
  size_t bytes = 0;                           // guarded by mu
  // Links of every thread's lists, guarded by the registry's lock.
  ThreadFreeMemory* prev = nullptr;
  ThreadFreeMemory* next = nullptr;
};
// Under AddressSanitizer nothing is kept, so that a chunk used after it was
// dropped is caught there.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kKeptFreeBytes = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kKeptFreeBytes = 0;
#else
constexpr size_t kKeptFreeBytes = size_t{128} << 20;
#endif
#else
constexpr size_t kKeptFreeBytes = size_t{128} << 20;
#endif
constexpr size_t kNoteKeptBytes = size_t{1} << 20;

// Every thread's lists, for GiveBackKept. Never destroyed: threads may end
// while the process does. A forked child may find its lock held by a
// thread that did not come along, so there it is only ever tried, and
// elsewhere waited for only by a thread that ends.
struct KeptRegistry {
  const pid_t pid = getpid();  // the process that made it
  std::mutex mu;
  ThreadFreeMemory* head = nullptr;  // guarded by mu
};
KeptRegistry& TheKeptRegistry() {
  static KeptRegistry* const registry = new KeptRegistry();
  return *registry;
}
std::atomic<void (*)()> kept_note{nullptr};

// Plain data, so that it may still be reached while the thread ends.
constinit thread_local ThreadFreeMemory* free_memory = nullptr;
constinit thread_local bool free_memory_ended = false;

void FreeLists(std::array<FreeMemory*, kClasses>& lists) {
  for (FreeMemory*& list : lists) {
    while (FreeMemory* m = list) {
      list = m->next;
      ::operator delete(static_cast<void*>(m));
    }
  }
}

// Gives everything kept back when the thread ends; after that, nothing more
// is kept.
struct ThreadEnd {
  ~ThreadEnd() {
    free_memory_ended = true;
    ThreadFreeMemory* f = free_memory;
    if (f == nullptr) return;
    free_memory = nullptr;
    KeptRegistry& registry = TheKeptRegistry();
    std::unique_lock registered(registry.mu, std::defer_lock);
    if (getpid() == registry.pid) {
      registered.lock();
    } else {
      (void)registered.try_lock();
    }
    {
      std::lock_guard lock(f->mu);
      FreeLists(f->lists);
      f->bytes = 0;
    }
    if (!registered.owns_lock()) return;  // left linked, empty, for good
    (f->prev != nullptr ? f->prev->next : registry.head) = f->next;
    if (f->next != nullptr) f->next->prev = f->prev;
    registered.unlock();
    delete f;
  }
};
thread_local ThreadEnd thread_end;

// The calling thread's lists, made and registered at its first drop; null
// when there is no room for them or the registry is busy.
ThreadFreeMemory* ThreadLists() {
  if (free_memory != nullptr || free_memory_ended) return free_memory;
  KeptRegistry& registry = TheKeptRegistry();
  std::unique_lock registered(registry.mu, std::try_to_lock);
  if (!registered.owns_lock()) return nullptr;
  ThreadFreeMemory* f = new (std::nothrow) ThreadFreeMemory();
  if (f == nullptr) return nullptr;
  f->next = registry.head;
  if (f->next != nullptr) f->next->prev = f;
  registry.head = f;
  free_memory = f;
  // Reaching the end marker makes the thread give the memory back when it
  // ends.
  ThreadEnd* volatile end = &thread_end;
  (void)end;
  return f;
}

void* TakeMemory(size_t size, int c) {
  if (ThreadFreeMemory* f = free_memory; f != nullptr && c < kClasses) {
    std::lock_guard lock(f->mu);
    FreeMemory*& list = f->lists[static_cast<size_t>(c)];
    if (FreeMemory* m = list) {
      list = m->next;
      f->bytes -= size;
      return m;
    }
  }
  return ::operator new(size);
}

// Never throws: it runs where a chunk goes.
void GiveMemory(void* p, size_t size) noexcept {
  const int c = ClassOf(size);
  if (c < kClasses && ClassSize(c) == size && size <= kKeptFreeBytes) {
    if (ThreadFreeMemory* f = ThreadLists()) {
      bool note = false;
      bool kept = false;
      {
        std::lock_guard lock(f->mu);
        if (f->bytes + size <= kKeptFreeBytes) {
          auto* m = static_cast<FreeMemory*>(p);
          m->next = f->lists[static_cast<size_t>(c)];
          f->lists[static_cast<size_t>(c)] = m;
          note = f->bytes < kNoteKeptBytes && f->bytes + size >= kNoteKeptBytes;
          f->bytes += size;
          kept = true;
        }
      }
      if (note) {
        if (void (*noted)() = kept_note.load(std::memory_order_acquire)) noted();
      }
      if (kept) return;
    }
  }
  ::operator delete(p);
}

// Makes a chunk's shared count in the room its memory keeps for it, and
// gives the memory back once the count goes (after the chunk went).
template <typename T>
struct CountInPlace {
  using value_type = T;
  StoredChunkHolder* holder;
  size_t allocation;

  CountInPlace(StoredChunkHolder* h, size_t a) : holder(h), allocation(a) {}
  template <typename U>
  CountInPlace(const CountInPlace<U>& other)  // the shared count's own type
      : holder(other.holder), allocation(other.allocation) {}

  T* allocate(size_t n) {
    T* count = n * sizeof(T) <= StoredChunkHolder::kCountBytes && alignof(T) <= 16
                   ? static_cast<T*>(holder->memory())
                   : static_cast<T*>(::operator new(n * sizeof(T)));
    holder->set_counted();
    return count;
  }
  void deallocate(T* count, size_t) noexcept {
    void* memory = reinterpret_cast<char*>(holder) - StoredChunkHolder::kCountBytes;
    if (static_cast<void*>(count) != memory) ::operator delete(static_cast<void*>(count));
    GiveMemory(memory, allocation);
  }
  template <typename U>
  bool operator==(const CountInPlace<U>& other) const {
    return holder == other.holder;
  }
};

std::shared_ptr<api::Chunk> NewChunk(size_t needed, size_t heap) {
  const size_t wanted = StoredChunkHolder::kCountBytes + sizeof(StoredChunkHolder) + needed;
  const int c = ClassOf(wanted);
  const size_t allocation = c < kClasses ? ClassSize(c) : (wanted + 15) / 16 * 16;
  void* memory = TakeMemory(allocation, c);
  auto* holder = new (static_cast<char*>(memory) + StoredChunkHolder::kCountBytes)
      StoredChunkHolder(allocation, heap);
  api::Chunk* chunk = google::protobuf::Arena::CreateMessage<api::Chunk>(&holder->arena());
  // Should the shared count not be made, the deleter is called at once and
  // gives the memory back itself.
  return std::shared_ptr<api::Chunk>(chunk, StoredChunkDeleter{holder},
                                     CountInPlace<api::Chunk>(holder, allocation));
}

}  // namespace

void StoredChunkDeleter::operator()(api::Chunk*) const {
  // The chunk and every message in it are the arena's, gone with it; the
  // memory goes with the shared count, which lives in it.
  const bool counted = holder->counted();
  void* memory = holder->memory();
  const size_t allocation = holder->allocation();
  holder->~StoredChunkHolder();
  if (!counted) GiveMemory(memory, allocation);
}

size_t GiveBackKept() {
  KeptRegistry& registry = TheKeptRegistry();
  std::unique_lock registered(registry.mu, std::try_to_lock);
  if (!registered.owns_lock()) return 0;
  size_t given = 0;
  for (ThreadFreeMemory* f = registry.head; f != nullptr; f = f->next) {
    std::array<FreeMemory*, kClasses> lists{};
    {
      std::unique_lock lock(f->mu, std::try_to_lock);
      if (!lock.owns_lock()) continue;
      lists.swap(f->lists);
      given += f->bytes;
      f->bytes = 0;
    }
    FreeLists(lists);
  }
  return given;
}

void SetKeptNote(void (*note)()) { kept_note.store(note, std::memory_order_release); }

size_t StoredChunkBytes(const StoredChunkDeleter* deleter) {
  return deleter == nullptr ? 0 : deleter->holder->Bytes();
}

StoredChunkEstimate EstimateStoredChunk(std::string_view stored) {
  StoredChunkEstimate out;
  out.arena = Walk(TheCosts(), 0, stored, 1, &out.heap);
  return out;
}

std::shared_ptr<api::Chunk> NewStoredChunk() {
  return NewChunk(kSmallestClass - StoredChunkHolder::kCountBytes - sizeof(StoredChunkHolder), 0);
}

// A chunk whose first block holds what `estimate` says decoding takes.
static std::shared_ptr<api::Chunk> NewEstimatedChunk(const StoredChunkEstimate& estimate) {
  const size_t first = std::clamp(estimate.arena + kFirstBlockOverhead, kSmallestFirstBlock,
                                  kLargestFirstBlock);
  return NewChunk(first, estimate.heap);
}

std::shared_ptr<api::Chunk> NewStoredChunk(std::string_view stored) {
  return NewEstimatedChunk(EstimateStoredChunk(stored));
}

std::shared_ptr<api::Chunk> NewStoredChunkForReference(std::string_view stored) {
  // A reference of three texts, whatever the stored one holds: a text that
  // it leaves empty takes a string object when the reference is set.
  static const size_t kReferenceBytes =
      (api::ChunkReference::default_instance().SpaceUsedLong() + 7) / 8 * 8 + 3 * kStringBytes;
  StoredChunkEstimate estimate = EstimateStoredChunk(stored);
  estimate.arena += kReferenceBytes;
  return NewEstimatedChunk(estimate);
}

}  // namespace mirvanta::memory
