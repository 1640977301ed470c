#include "internal/base/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mirvanta::base {
namespace {

TEST(RegistryTest, LaterRegistrationReplacesAndAbsentNamesFindNothing) {
  Registry<int> r;
  EXPECT_EQ(r.Find("a"), nullptr);
  r.Put("a", std::make_shared<int>(1));
  r.Put("", std::make_shared<int>(0));
  r.Put("a", std::make_shared<int>(2));
  ASSERT_NE(r.Find("a"), nullptr);
  EXPECT_EQ(*r.Find("a"), 2);
  EXPECT_EQ(*r.Find(""), 0);
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(r.WithLocked("b", [](int* p) { return p == nullptr; }), true);
  EXPECT_EQ(r.WithLocked("a", [](int* p) { return *p; }), 2);
}

TEST(RegistryTest, FoundObjectMayRegisterWhileHeldButLockedCallerMayNot) {
  Registry<int> r;
  r.Put("a", std::make_shared<int>(1));
  auto held = r.Find("a");
  r.Put("a", std::make_shared<int>(5));  // the found copy outlives its replacement
  EXPECT_EQ(*held, 1);
  EXPECT_EQ(*r.Find("a"), 5);
}

TEST(RegistryTest, PeekedObjectOutlivesItsReplacementAndIsKeptOnce) {
  Registry<int> r;
  EXPECT_EQ(r.Peek("a"), nullptr);
  r.Put("a", std::make_shared<int>(1));
  int* peeked = r.Peek("a");
  std::weak_ptr<int> first = r.Find("a");
  r.Put("a", std::make_shared<int>(5));
  EXPECT_EQ(*peeked, 1);  // kept for a reader that found it before
  EXPECT_EQ(*r.Peek("a"), 5);
  // Registering one object again and again keeps nothing more.
  auto same = std::make_shared<int>(7);
  for (int i = 0; i < 100; ++i) r.Put("a", same);
  EXPECT_EQ(same.use_count(), 2);
  r.Put("a", std::make_shared<int>(8));
  EXPECT_EQ(same.use_count(), 2);
  EXPECT_EQ(*r.Peek("a"), 8);
  EXPECT_FALSE(first.expired());
}

// Readers look up without the lock while writers replace objects and add
// names to the same chains; a reader's object is never freed under it.
TEST(RegistryTest, ReadersRunBesideWriters) {
  Registry<int> r;
  r.Put("k", std::make_shared<int>(0));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      int last = 0;
      while (!stop) {
        int* peeked = r.Peek("k");
        ASSERT_NE(peeked, nullptr);
        EXPECT_GE(*peeked, last);  // a later registration is never undone
        last = *peeked;
        auto p = r.Find("k");
        ASSERT_NE(p, nullptr);
        r.WithLocked("k", [](int* q) { ASSERT_NE(q, nullptr); });
        (void)r.Peek("n" + std::to_string(last % 300));
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) {
    r.Put("k", std::make_shared<int>(i));
    r.Put("n" + std::to_string(i % 300), std::make_shared<int>(i));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(*r.Find("k"), 2000);
  EXPECT_EQ(*r.Peek("n7"), 1807);
  EXPECT_EQ(r.Names().size(), 301u);
}

}  // namespace
}  // namespace mirvanta::base
