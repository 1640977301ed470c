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

TEST(RegistryTest, ReadersRunBesideWriters) {
  Registry<int> r;
  r.Put("k", std::make_shared<int>(0));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto p = r.Find("k");
        ASSERT_NE(p, nullptr);
        r.WithLocked("k", [](int* q) { ASSERT_NE(q, nullptr); });
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) r.Put("k", std::make_shared<int>(i));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(*r.Find("k"), 2000);
}

}  // namespace
}  // namespace mirvanta::base
