#include "python/mirvanta/ext/handles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "python/mirvanta/ext/convert.h"

namespace mirvanta::ext {
namespace {

struct Thing : base::Object {
  int n = 0;
};

TEST(HandleTableTest, HandlesCountFromOneAndAreNeverReused) {
  HandleTable table;
  EXPECT_EQ(table.NumHandles(), 0);
  auto thing = std::make_shared<Thing>();
  EXPECT_EQ(table.Register("Thing", thing), 1);
  EXPECT_EQ(table.Register("Thing", thing), 2) << "the same object gets a second handle";
  EXPECT_EQ(table.NumHandles(), 2);
  table.DecRef(2);
  EXPECT_EQ(table.NumHandles(), 1);
  EXPECT_EQ(table.Register("Thing", thing), 3);
  EXPECT_EQ(table.Register("Thing", nullptr), -1);
  EXPECT_EQ(table.NumHandles(), 2);
}

TEST(HandleTableTest, CountsKeepAHandleLiveUntilTheLastDecRef) {
  HandleTable table;
  int64_t h = table.Register("Thing", std::make_shared<Thing>());
  table.IncRef(h);
  table.IncRef(h);
  table.DecRef(h);
  EXPECT_NE(table.Lookup(h).object, nullptr) << "count 1 is still live";
  table.DecRef(h);
  EXPECT_EQ(table.Lookup(h).object, nullptr);
  EXPECT_EQ(table.NumHandles(), 0);
}

TEST(HandleTableTest, NumbersThatNameNoObjectChangeNothing) {
  HandleTable table;
  for (int64_t h : {-1, 0, 1, 99}) {
    table.IncRef(h);
    table.DecRef(h);
    EXPECT_EQ(table.Lookup(h).object, nullptr);
  }
  int64_t h = table.Register("Thing", std::make_shared<Thing>());
  for (int64_t other : {int64_t{-1}, int64_t{0}, h + 1}) table.DecRef(other);
  EXPECT_EQ(table.NumHandles(), 1);
}

TEST(HandleTableTest, DroppingAHandleEndsOnlyTheTablesShare) {
  HandleTable table;
  auto thing = std::make_shared<Thing>();
  int64_t h = table.Register("Thing", thing);
  HandleTable::Found found = table.Lookup(h);
  table.DecRef(h);  // count 0: dropped
  ASSERT_NE(found.object, nullptr);
  EXPECT_EQ(found.label, "Thing");
  EXPECT_EQ(thing.use_count(), 2) << "the caller and the earlier lookup still hold it";
}

TEST(HandleTableTest, TraceWritesOneLinePerChange) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  {
    HandleTable table(out);
    int64_t h = table.Register("Thing", std::make_shared<Thing>());
    table.Lookup(h);
    table.Register("Thing", nullptr);
    table.IncRef(h);
    table.IncRef(h);
    table.DecRef(h);
    table.DecRef(h);
  }
  std::fclose(out);
  std::string lines(text, size);
  free(text);
  EXPECT_NE(lines.find("_hv register Thing "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" -> 1\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("_hv IncRef 1 count 1\n_hv IncRef 1 count 2\n_hv DecRef 1 count 1\n"
                       "_hv DecRef 1 dropped\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5) << lines;
}

TEST(HandleTableTest, ConcurrentRegistrationsAndDropsStayConsistent) {
  HandleTable table;
  constexpr int kThreads = 16;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::atomic<int64_t> kept{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto thing = std::make_shared<Thing>();
      int64_t last = 0;
      for (int i = 0; i < kRounds; ++i) {
        int64_t h = table.Register("Thing", thing);
        EXPECT_GT(h, last) << "handles only grow";
        last = h;
        table.IncRef(h);
        table.IncRef(h);
        EXPECT_EQ(table.Lookup(h).object, thing);
        table.NumHandles();
        table.DecRef(h);  // count 1: still live
        if ((i + t) % 3 != 0) {
          table.DecRef(h);  // dropped
        } else {
          kept.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(table.NumHandles(), kept.load());
  EXPECT_EQ(table.Register("Thing", std::make_shared<Thing>()), kThreads * kRounds + 1);
}

// An object that says, on every read, whether it is still alive: a read
// after it was freed finds the mark changed (and the sanitizers report it).
struct Marked : base::Object {
  static constexpr uint64_t kAlive = 0x5AFE5AFE5AFE5AFEull;
  explicit Marked(std::atomic<int>* freed) : freed_(freed) {}
  ~Marked() override {
    mark = 0;
    freed_->fetch_add(1);
  }
  uint64_t mark = kAlive;
  std::atomic<int>* freed_;
};

// Two bases, so that the interface sits at an offset from base::Object.
struct Face {
  virtual ~Face() = default;
  virtual int Number() const = 0;
};
struct Faced final : base::Object, Face {
  explicit Faced(int n) : n(n) {}
  int Number() const override { return n; }
  int n;
};

TEST(HandleTableTest, HandlesAcrossEveryLevelOfTheTableAreFoundWithTheirKind) {
  HandleTable table;
  auto thing = std::make_shared<Thing>();
  auto faced = std::make_shared<Faced>(7);
  // Past 256 and past 65,536 handles the table adds a level above the pages.
  constexpr int64_t kHandles = 70'000;
  for (int64_t i = 1; i <= kHandles; ++i) {
    std::shared_ptr<base::Object> object = i % 3 == 0 ? std::shared_ptr<base::Object>(faced) : thing;
    ASSERT_EQ(table.Register("Thing", object), i);
  }
  EXPECT_EQ(table.NumHandles(), kHandles);
  HandleTable::Reading reading(table);
  for (int64_t h : {int64_t{1}, int64_t{255}, int64_t{256}, int64_t{257}, int64_t{65'535},
                    int64_t{65'536}, int64_t{65'537}, kHandles}) {
    const HandleTable::Entry* entry = table.Peek(h);
    ASSERT_NE(entry, nullptr) << h;
    const std::type_info& want = h % 3 == 0 ? typeid(Faced) : typeid(Thing);
    EXPECT_EQ(*entry->type, want) << "the kind is the object's own type, not the base's";
    EXPECT_EQ(entry->as.label, "Thing");
  }
  for (int64_t h : {int64_t{-1}, int64_t{0}, kHandles + 1, int64_t{1} << 40}) {
    EXPECT_EQ(table.Peek(h), nullptr) << h;
  }
}

TEST(HandleTableTest, RememberedCastsGiveWhatTheDynamicCastGives) {
  HandleTable table;
  for (int n = 0; n < 3; ++n) {
    auto faced = std::make_shared<Faced>(n);
    int64_t f = table.Register("Faced", faced);
    int64_t t = table.Register("Thing", std::make_shared<Thing>());
    HandleTable::Reading reading(table);
    const HandleTable::Entry* entry = table.Peek(f);
    Face* face = KindCast<Face>::Of(entry->object.get(), entry->type);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face, static_cast<Face*>(faced.get())) << "the interface at its offset, every time";
    EXPECT_EQ(face->Number(), n);
    const HandleTable::Entry* other = table.Peek(t);
    EXPECT_EQ(KindCast<Face>::Of(other->object.get(), other->type), nullptr);
    EXPECT_EQ(KindCast<Thing>::Of(other->object.get(), other->type), other->object.get());
  }
}

TEST(HandleTableTest, MemoryFollowsTheLiveHandlesNotTheHandlesIssued) {
  HandleTable table;
  auto thing = std::make_shared<Thing>();
  const int64_t empty = table.NumBlocks();
  // A few handles that live on, issued first, then a great many that are
  // dropped at once, then a few more that live on among them.
  std::vector<int64_t> kept;
  for (int i = 0; i < 3; ++i) kept.push_back(table.Register("Thing", thing));
  int64_t most = 0;
  for (int i = 0; i < 2'000'000; ++i) {
    int64_t h = table.Register("Thing", thing);
    if (i % 700'001 == 0) {
      kept.push_back(h);
    } else {
      table.DecRef(h);
    }
    most = std::max(most, table.NumBlocks());
  }
  EXPECT_EQ(table.NumHandles(), static_cast<int64_t>(kept.size()));
  // Each live handle keeps at most its page and the nodes above it; the
  // page that handles are issued into now is kept as well.
  const int64_t height = 3;  // 2,000,003 handles need two levels above the pages
  EXPECT_LE(table.NumBlocks(), (static_cast<int64_t>(kept.size()) + 1) * height + 1);
  EXPECT_LE(most, (static_cast<int64_t>(kept.size()) + 1) * height + 2)
      << "never more than the live handles need, at any time";
  {
    HandleTable::Reading reading(table);
    for (int64_t h : kept) EXPECT_NE(table.Peek(h), nullptr) << h;
  }
  for (int64_t h : kept) table.DecRef(h);
  EXPECT_EQ(table.NumHandles(), 0);
  EXPECT_LE(table.NumBlocks(), height + 1) << "only the way to the next handle stays";
  EXPECT_GE(table.NumBlocks(), empty);
  EXPECT_EQ(table.Register("Thing", thing), 2'000'004) << "numbers go on where they were";
}

TEST(HandleTableTest, AnObjectDroppedWhileBorrowedLivesUntilTheBorrowingEnds) {
  HandleTable table;
  std::atomic<int> freed{0};
  int64_t h = table.Register("Marked", std::make_shared<Marked>(&freed));
  const Marked* borrowed = nullptr;
  {
    HandleTable::Borrowing borrowing(table);
    EXPECT_TRUE(HandleTable::Borrowing::Active());
    {
      HandleTable::Reading reading(table);
      borrowed = static_cast<const Marked*>(table.Peek(h)->object.get());
    }
    std::thread([&] { table.DecRef(h); }).join();  // another thread drops it
    EXPECT_EQ(table.NumHandles(), 0);
    EXPECT_EQ(table.Lookup(h).object, nullptr) << "the handle is gone at once";
    EXPECT_EQ(freed.load(), 0);
    EXPECT_EQ(borrowed->mark, Marked::kAlive);
    EXPECT_EQ(table.NumWaiting(), 1);
    std::shared_ptr<base::Object> share = table.ShareBorrowed(h, borrowed);
    EXPECT_EQ(share.get(), borrowed) << "a borrowed object can still be shared";
  }
  EXPECT_FALSE(HandleTable::Borrowing::Active());
  EXPECT_EQ(freed.load(), 1) << "freed as the borrowing ended, by the one who ended it";
  EXPECT_EQ(table.NumWaiting(), 0);

  // Without a borrowing anywhere, a drop frees at once.
  int64_t g = table.Register("Marked", std::make_shared<Marked>(&freed));
  table.DecRef(g);
  EXPECT_EQ(freed.load(), 2);
  EXPECT_EQ(table.NumWaiting(), 0);
}

// A lock that other threads wait for, as the interpreter's is: droppers
// that hold it drop through a Freeing whose without_lock lets go of it.
std::mutex held_lock;
thread_local bool holding = false;
std::atomic<int> unlocked_runs{0};

void WithoutHeldLock(void (*work)(void*), void* arg) {
  EXPECT_TRUE(holding) << "only a caller that holds the lock lets go of it";
  holding = false;
  held_lock.unlock();
  unlocked_runs.fetch_add(1);
  work(arg);
  held_lock.lock();
  holding = true;
}

// An object of a given weight that notes whether it was freed with the
// lock held.
struct Weighing : base::Object {
  Weighing(size_t bytes, std::atomic<int>* freed, std::atomic<int>* freed_holding = nullptr)
      : bytes(bytes), freed(freed), freed_holding(freed_holding) {}
  ~Weighing() override {
    if (holding && freed_holding != nullptr) freed_holding->fetch_add(1);
    freed->fetch_add(1);
  }
  size_t bytes;
  std::atomic<int>* freed;
  std::atomic<int>* freed_holding;
};

size_t WeighTestObject(const base::Object& object, const std::type_info&) {
  auto* weighing = dynamic_cast<const Weighing*>(&object);
  return weighing != nullptr ? weighing->bytes : 64;
}

constexpr Freeing kTestFreeing{&WeighTestObject, &WithoutHeldLock};

// Holds held_lock for its lifetime, marked as deferring, as a lock-keeping
// entry holds the interpreter lock.
class Holding {
 public:
  Holding() : lock_(held_lock) { holding = true; }
  ~Holding() { holding = false; }

 private:
  std::lock_guard<std::mutex> lock_;
  HandleTable::Deferring deferring_;
};

// Droppers and borrowers on threads of their own; droppers that hold the
// lock drop through a Freeing, and any thread frees what they leave.
void BorrowAndDropConcurrently(bool under_lock) {
  HandleTable table;
  std::atomic<int> freed{0};
  constexpr int kSlots = 64;
  std::atomic<int64_t> handles[kSlots];
  for (auto& slot : handles) slot = table.Register("Marked", std::make_shared<Marked>(&freed));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::atomic<int> made{kSlots};
  std::atomic<int> readers_in{0};

  // Droppers replace the handles under the readers' feet, once every reader
  // is running, so that drops and borrowings overlap however the threads are
  // scheduled.
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      while (readers_in.load() < 4) std::this_thread::yield();
      for (int i = 0; i < 20'000; ++i) {
        int slot = (i * 7 + t) % kSlots;
        int64_t fresh = table.Register("Marked", std::make_shared<Marked>(&freed));
        made.fetch_add(1);
        if (under_lock) {
          {
            Holding held;
            table.DecRef(handles[slot].exchange(fresh), kTestFreeing);
          }
          if (i % 97 == 0) table.FreeDeferred();
        } else {
          table.DecRef(handles[slot].exchange(fresh));
        }
      }
    });
  }
  // Borrowers find an object, let go of the lock and read it for a while;
  // each reads at least once, even when the droppers are done before it runs.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      int i = t;
      readers_in.fetch_add(1);
      do {
        HandleTable::Borrowing borrowing(table);
        const Marked* found[2] = {};
        {
          HandleTable::Reading reading(table);
          for (auto*& f : found) {
            const HandleTable::Entry* entry = table.Peek(handles[i++ % kSlots].load());
            if (entry != nullptr) f = static_cast<const Marked*>(entry->object.get());
          }
        }
        for (int spin = 0; spin < 50; ++spin) {
          for (const Marked* f : found) {
            if (f != nullptr) {
              ASSERT_EQ(f->mark, Marked::kAlive);
            }
          }
        }
        reads.fetch_add(1);
      } while (!stop.load());
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  for (size_t t = 2; t < threads.size(); ++t) threads[t].join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(table.NumHandles(), kSlots);
  // Every borrowing has ended, and each end or the drop it met freed what
  // waited for it: nothing is left to a later call.
  EXPECT_EQ(table.NumWaiting(), 0) << "every waiting object is freed once nothing borrows";
  table.FreeDeferred();
  EXPECT_EQ(table.NumDeferred(), 0u);
  EXPECT_EQ(freed.load(), made.load() - kSlots);
}

TEST(HandleTableTest, ConcurrentBorrowsAndDropsNeverFreeAnObjectInUse) {
  BorrowAndDropConcurrently(false);
}

TEST(HandleTableTest, ConcurrentBorrowsAndDropsUnderALockLoseNothingAndFreeEverything) {
  BorrowAndDropConcurrently(true);
}

TEST(HandleTableTest, UnderALockHeavyDropsAreFreedAtOnceWithoutItAndLightOnesByAnyThread) {
  HandleTable table;
  std::atomic<int> freed{0}, freed_holding{0};
  auto drop = [&](std::shared_ptr<base::Object> object, bool settled = false) {
    int64_t h = table.Register(Registration{"Weighing", {}, false, settled}, std::move(object));
    Holding held;
    table.DecRef(h, kTestFreeing);
  };
  const int runs = unlocked_runs.load();

  // A light drop waits; the next FreeDeferred of any thread frees it.
  drop(std::make_shared<Weighing>(100, &freed, &freed_holding));
  EXPECT_EQ(freed.load(), 0);
  EXPECT_EQ(table.NumDeferred(), 1u);
  EXPECT_EQ(table.DeferredBytes(), 100u);
  std::thread([&] { table.FreeDeferred(); }).join();
  EXPECT_EQ(freed.load(), 1);
  EXPECT_EQ(table.NumDeferred(), 0u);
  EXPECT_EQ(unlocked_runs.load(), runs) << "nothing was freed in the drop";

  // Heavy and settled drops are freed before DecRef returns, without the
  // lock; one that another holder keeps is freed by that holder.
  struct Case {
    size_t bytes;
    bool settled;
    bool kept_elsewhere;
    int unlocked;  // runs of without_lock
  };
  const Case cases[] = {
      {HandleTable::kFreeAtOnceBytes, false, false, 1},
      {HandleTable::kFreeAtOnceBytes - 1, false, false, 0},
      {10, true, false, 1},
      {HandleTable::kFreeAtOnceBytes * 4, false, true, 0},
      {10, true, true, 0},
  };
  for (const Case& c : cases) {
    const int before_runs = unlocked_runs.load();
    const int before_freed = freed.load();
    auto object = std::make_shared<Weighing>(c.bytes, &freed, &freed_holding);
    std::shared_ptr<base::Object> other = c.kept_elsewhere ? object : nullptr;
    drop(std::move(object), c.settled);
    EXPECT_EQ(unlocked_runs.load() - before_runs, c.unlocked) << c.bytes << " " << c.settled;
    if (c.kept_elsewhere) {
      EXPECT_EQ(freed.load(), before_freed);
      other.reset();
    } else if (c.unlocked == 1) {
      EXPECT_EQ(freed.load(), before_freed + 1) << "gone when DecRef returns";
    }
    table.FreeDeferred();
    EXPECT_EQ(freed.load(), before_freed + 1);
  }
  EXPECT_EQ(freed_holding.load(), 0) << "nothing was freed with the lock held";

  // The list is bounded by count and by bytes: the drop past either frees
  // the whole list, without the lock.
  for (size_t each : {size_t{10}, HandleTable::kMaxDeferredBytes / 8}) {
    const int before_freed = freed.load();
    const size_t fits = each == 10 ? HandleTable::kMaxDeferred
                                   : HandleTable::kMaxDeferredBytes / each;
    for (size_t i = 0; i < fits; ++i) drop(std::make_shared<Weighing>(each, &freed));
    EXPECT_EQ(table.NumDeferred(), fits);
    EXPECT_EQ(freed.load(), before_freed);
    const int before_runs = unlocked_runs.load();
    drop(std::make_shared<Weighing>(each, &freed));
    EXPECT_EQ(table.NumDeferred(), 0u);
    EXPECT_EQ(freed.load(), before_freed + static_cast<int>(fits) + 1);
    EXPECT_EQ(unlocked_runs.load(), before_runs + 1);
  }
}

TEST(HandleTableTest, ASettledDropWaitsWithoutTheLockForTheCallsThatMayUseIt) {
  HandleTable table;
  std::atomic<int> freed{0}, freed_holding{0};
  int64_t h = table.Register(Registration{"Weighing", {}, false, true},
                             std::make_shared<Weighing>(10, &freed, &freed_holding));
  std::atomic<bool> found{false}, end{false};
  std::thread borrower([&] {
    HandleTable::Borrowing borrowing(table);
    table.Lookup(h);
    found = true;
    while (!end.load()) std::this_thread::yield();
  });
  while (!found.load()) std::this_thread::yield();
  // Another thread takes the lock while the dropper waits, and ends the
  // borrowing from there.
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(held_lock);
    end = true;
  });
  {
    Holding held;
    table.DecRef(h, kTestFreeing);
    EXPECT_TRUE(end.load()) << "the drop lasted until the borrowing ended";
    EXPECT_EQ(freed.load(), 1) << "and the object is gone when DecRef returns";
  }
  EXPECT_EQ(freed_holding.load(), 0);
  EXPECT_EQ(table.NumWaiting(), 0);
  borrower.join();
  ender.join();

  // A light object dropped while borrowed goes as the borrowing ends, by
  // the thread that ends it, and the dropper does not wait.
  int64_t g = table.Register("Weighing", std::make_shared<Weighing>(10, &freed, &freed_holding));
  {
    HandleTable::Borrowing borrowing(table);
    table.Lookup(g);
    std::thread([&] {
      Holding held;
      table.DecRef(g, kTestFreeing);
    }).join();
    EXPECT_EQ(freed.load(), 1);
    EXPECT_EQ(table.NumWaiting(), 1);
  }
  EXPECT_EQ(freed.load(), 2);
  EXPECT_EQ(table.NumWaiting(), 0);
  EXPECT_EQ(freed_holding.load(), 0);
}

}  // namespace
}  // namespace mirvanta::ext
