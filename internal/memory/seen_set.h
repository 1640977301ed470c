// The seen-sets of a session index's readers: one bit per possible 16-bit
// hint (8 KiB), kept per thread and nesting depth of reads and reused, so
// that a read clears only the words it set. The stack also tells which
// indexes the thread is reading, so that an index refuses a callback's
// impression into, or read of, itself.
#ifndef MIRVANTA_MEMORY_SEEN_SET_H_
#define MIRVANTA_MEMORY_SEEN_SET_H_

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace mirvanta::memory {

class SeenSet {
 public:
  // True when `hint` was seen before in this read; marks it seen.
  bool TestAndSet(uint32_t hint) {
    uint64_t& word = words_[hint >> 6];
    const uint64_t bit = uint64_t{1} << (hint & 63);
    if (word & bit) return true;
    if (word == 0) touched_.push_back(hint >> 6);
    word |= bit;
    return false;
  }

  // Clears the words this read set, and nothing else.
  void Clear() {
    for (uint32_t w : touched_) words_[w] = 0;
    touched_.clear();
  }

  // The set's words, for a reader that clears what it sets itself.
  uint64_t* words() { return words_.data(); }

  const void* owner = nullptr;    // the index reading with this set
  std::vector<uint16_t> scratch;  // hints a reader gathers, kept for reuse

 private:
  std::array<uint64_t, (uint32_t{1} << 16) / 64> words_{};
  std::vector<uint32_t> touched_;  // indexes of the words that are not 0
};

// Takes the thread's seen-set of the next nesting depth for one read (made
// at the thread's first read at that depth) and gives it back clear.
class SeenSetScope {
 public:
  explicit SeenSetScope(const void* index);
  ~SeenSetScope();
  SeenSetScope(const SeenSetScope&) = delete;
  SeenSetScope& operator=(const SeenSetScope&) = delete;

  SeenSet& set() { return *set_; }

  // Whether this thread is reading `index` (is in one of its callbacks).
  static bool Reading(const void* index);

 private:
  SeenSet* set_;
};

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_SEEN_SET_H_
