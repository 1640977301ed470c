// Helpers of the memory's tests.
#ifndef MIRVANTA_MEMORY_MEMORY_TESTING_H_
#define MIRVANTA_MEMORY_MEMORY_TESTING_H_

#include <malloc.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/memory/keys.h"
#include "internal/memory/substrate.h"

namespace mirvanta::memory::testing {

// The bytes the C heap has handed out and not taken back (every arena).
inline size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Whether HeapInUse sees this process's allocations: not where a sanitizer
// brings an allocator of its own.
inline bool HeapIsMeasured() {
  const size_t before = HeapInUse();
  char* volatile probe = static_cast<char*>(::operator new(1 << 20));
  probe[0] = 1;
  const bool seen = HeapInUse() >= before + (1 << 20);
  ::operator delete(probe);
  return seen;
}

// Bytes as hex pairs, so that a failed comparison shows where they differ.
inline std::string Bin(std::string_view bytes) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

inline void ExpectRefused(const base::Error& err, base::Misuse kind) {
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.misuse(), kind) << err.Text();
}

template <typename T>
void ExpectRefused(const base::Result<T>& result, base::Misuse kind) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().misuse(), kind) << result.error().Text();
}

// A view for tests that hand one on without reading through it: every read
// is refused.
class UnreadView final : public SubstrateView {
 public:
  void Discard() override {}
  base::Result<Cell> Get(const std::shared_ptr<base::Context>&, const Bytes&) override {
    return Unread();
  }
  std::shared_ptr<Substrate> Host() override { return nullptr; }
  base::Result<bool> KeyExists(const std::shared_ptr<base::Context>&, const Bytes&) override {
    return Unread();
  }
  base::Error Scan(const std::shared_ptr<base::Context>&, const RowColumnSelector&,
                   VersionSelector*, CellConsumer&) override {
    return Unread();
  }
  std::shared_ptr<api::Session> Session() override { return nullptr; }

 private:
  static base::Error Unread() {
    return base::Error::Refuse(base::Misuse::Missing, "not read in this test");
  }
};

// Keeps the seven prefix settings as they were when it was made and puts
// them back when it goes.
class PrefixGuard {
 public:
  PrefixGuard() {
    for (int k = 0; k < kKeyKindCount; ++k) saved_[k] = PrefixSettingOf(static_cast<KeyKind>(k))->Header();
  }
  ~PrefixGuard() {
    for (int k = 0; k < kKeyKindCount; ++k) PrefixSettingOf(static_cast<KeyKind>(k))->Assign(saved_[k]);
  }
  PrefixGuard(const PrefixGuard&) = delete;
  PrefixGuard& operator=(const PrefixGuard&) = delete;

  void Set(KeyKind kind, std::string_view value) {
    PrefixSettingOf(kind)->Assign(
        base::Slice<uint8_t>::FromVector(std::vector<uint8_t>(value.begin(), value.end())));
  }

 private:
  std::array<base::Slice<uint8_t>, kKeyKindCount> saved_;
};

}  // namespace mirvanta::memory::testing

#endif  // MIRVANTA_MEMORY_MEMORY_TESTING_H_
