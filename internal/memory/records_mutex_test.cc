#include "internal/memory/records_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirvanta::memory {
namespace {

using std::chrono::milliseconds;

// Long enough for a thread that can go on to have gone on: the checks that
// a thread waits only hold it back this long, and can only pass wrongly if
// the machine is slower than that, never fail wrongly.
constexpr milliseconds kSettle{100};

// A thread that records, in order, when it got the lock it asked for.
struct Order {
  std::mutex mu;
  std::vector<std::string> got;  // guarded by mu
  void Note(const char* who) {
    std::lock_guard lock(mu);
    got.emplace_back(who);
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
};

TEST(RecordsMutexTest, TryLockFailsWhileHeldAndSucceedsWhenFree) {
  RecordsMutex mu;
  EXPECT_FALSE(RecordsMutex::ThreadReads());
  {
    std::shared_lock read(mu);
    EXPECT_TRUE(RecordsMutex::ThreadReads());
    EXPECT_FALSE(mu.try_lock());
  }
  EXPECT_FALSE(RecordsMutex::ThreadReads());
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  std::unique_lock write(mu);
  EXPECT_TRUE(write.owns_lock());
}

// A writer waits for the read that held the lock when it asked; a read that
// comes after it waits for it; the writer gets the lock once the first read
// ends, ahead of the later one.
TEST(RecordsMutexTest, AWriterWaitsOnlyForTheReadsBeforeIt) {
  RecordsMutex mu;
  Order order;
  mu.lock_shared();
  std::thread writer([&] {
    std::unique_lock lock(mu);
    order.Note("writer");
  });
  std::this_thread::sleep_for(kSettle);
  std::thread late([&] {
    std::shared_lock lock(mu);
    order.Note("late reader");
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_TRUE(order.Got().empty());
  mu.unlock_shared();
  writer.join();
  late.join();
  EXPECT_EQ(order.Got(), (std::vector<std::string>{"writer", "late reader"}));
}

// A read taken while the thread holds another read (of any lock) waits only
// for a writer that holds the lock, not for one that waits: two threads
// reading two locks crosswise with a writer waiting on each finish.
TEST(RecordsMutexTest, NestedReadsPassWaitingWritersAndWaitForHoldingOnes) {
  RecordsMutex a, b;
  std::atomic<int> done{0};
  a.lock_shared();
  std::thread waits_on_a([&] {
    std::unique_lock lock(a);
    ++done;
  });
  std::this_thread::sleep_for(kSettle);
  std::thread nested([&] {
    std::shared_lock outer(b);
    std::shared_lock inner(a);  // passes the waiting writer
    ++done;
  });
  nested.join();
  EXPECT_EQ(done.load(), 1);
  a.unlock_shared();
  waits_on_a.join();

  // A holding writer keeps even a nested read out until it unlocks.
  a.lock();
  std::atomic<bool> in{false};
  std::thread held([&] {
    std::shared_lock outer(b);
    std::shared_lock inner(a);
    in = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(in.load());
  a.unlock();
  held.join();
  EXPECT_TRUE(in.load());
}

// The readers waiting when a writer unlocks go before the next writer.
TEST(RecordsMutexTest, ReadersWaitingAtAnUnlockGoBeforeTheNextWriter) {
  RecordsMutex mu;
  Order order;
  mu.lock();
  std::thread reader([&] {
    std::shared_lock lock(mu);
    order.Note("reader");
  });
  std::this_thread::sleep_for(kSettle);
  std::thread writer([&] {
    std::unique_lock lock(mu);
    order.Note("writer");
  });
  std::this_thread::sleep_for(kSettle);
  mu.unlock();
  reader.join();
  writer.join();
  EXPECT_EQ(order.Got(), (std::vector<std::string>{"reader", "writer"}));
}

// Readers overlapping back to back, so that some read always holds the
// lock, do not keep writers out; and what the lock guards is never seen
// half written (TSan checks the accesses themselves).
TEST(RecordsMutexTest, WritersGetInBetweenBackToBackReadersAndExcludeThem) {
  RecordsMutex mu;
  long first = 0, second = 0;  // guarded by mu, always equal outside a write
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock lock(mu);
        if (first != second) ++torn;
        std::this_thread::yield();
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (i % 2 == 0) {
          std::unique_lock lock(mu);
          ++first;
          ++second;
        } else if (mu.try_lock()) {
          ++first;
          ++second;
          mu.unlock();
        }
      }
    });
  }
  for (std::thread& w : writers) w.join();
  stop = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(first, second);
  EXPECT_GE(first, 2000);
}

}  // namespace
}  // namespace mirvanta::memory
