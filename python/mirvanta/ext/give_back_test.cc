#include "python/mirvanta/ext/give_back.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace mirvanta::ext {
namespace {

// The resident bytes of the process.
size_t Resident() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  int read = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return read == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

bool AwaitGiveBack(int after) {
  for (int i = 0; i < 200 && GiveBacks() <= after; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return GiveBacks() > after;
}

TEST(GiveBackTest, FreePagesGoBackOnlyOnceLargeFreesHaveStopped) {
#if defined(__SANITIZE_ADDRESS__) || defined(MIRVANTA_TSAN)
  GTEST_SKIP() << "a sanitizer's allocator keeps pages of its own";
#endif
  // 64 MiB in blocks the allocator takes from its heap, and one more after
  // them that holds the heap's top: freed, their pages stay with it.
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 2048; ++i) {
    blocks.emplace_back(new char[32 << 10]);
    std::memset(blocks.back().get(), 1, 32 << 10);
  }
  auto top = std::make_unique<char[]>(48 << 10);
  const size_t held = Resident();
  blocks.clear();

  // Notes that keep coming hold the give-back off.
  const int before = GiveBacks();
  for (int i = 0; i < 12; ++i) {
    GiveBackSoon();
    std::this_thread::sleep_for(kGiveBackAfter / 10);
  }
  EXPECT_EQ(GiveBacks(), before) << "no give-back while large frees go on";
  ASSERT_TRUE(AwaitGiveBack(before));
  EXPECT_LT(Resident() + (32 << 20), held) << "the free pages went back to the system";
  EXPECT_EQ(GiveBacks(), before + 1) << "once for the whole run of notes";
}

}  // namespace
}  // namespace mirvanta::ext
