#include "python/mirvanta/ext/handles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace mirvanta::ext
