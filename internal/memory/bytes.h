// Bytes: the byte sequence of the memory (keys, values, prefixes, selector
// bytes, cell fields), which tells an absent sequence from a present one of
// length 0.
//
// A present Bytes holds its bytes in one of three ways:
//  - shared: it views a base::Slice<uint8_t> block that others (Python
//    sequences, the prefix settings) may also view and change element by
//    element; reads copy the bytes out under the block's lock, so a change
//    on another thread is never seen half done, and the block lives as long
//    as any holder does;
//  - owned: an immutable buffer of its own, shared by its copies and read
//    without a lock (what Marshal, the prefix builders and Copy give);
//  - borrowed: it views a buffer that belongs to someone else and is valid
//    only while that owner says so (a substrate hands a consumer the cell it
//    scans this way). Copying a borrowed Bytes copies the bytes, so whatever
//    a callee keeps outlives the owner's buffer.
// Copies of shared and owned Bytes share the bytes; none copies on move.
#ifndef MIRVANTA_MEMORY_BYTES_H_
#define MIRVANTA_MEMORY_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/slice.h"

namespace mirvanta::memory {

class Bytes {
 public:
  // The absent sequence.
  Bytes() = default;

  // Present and of length 0.
  static Bytes Empty();
  // Present, holding its own copy of `data`.
  static Bytes Copy(std::string_view data);
  // Present, taking over `data` without a copy.
  static Bytes Own(std::string data);
  // Present, viewing the block of `slice` (its current length), not a copy:
  // element changes made through other headers of the block are seen.
  static Bytes Share(base::Slice<uint8_t> slice);
  // Present, viewing `data` without owning it: the caller keeps the buffer
  // alive while this Bytes (not its copies) is in use.
  static Bytes Borrow(std::string_view data);

  Bytes(const Bytes& other);
  Bytes& operator=(const Bytes& other);
  Bytes(Bytes&& other) noexcept = default;
  Bytes& operator=(Bytes&& other) noexcept = default;

  bool present() const { return mode_ != Mode::kAbsent; }
  bool absent() const { return mode_ == Mode::kAbsent; }
  size_t size() const;
  bool empty() const { return size() == 0; }

  // A copy of the bytes (empty for an absent sequence).
  std::string ToString() const;

  // Calls f(std::string_view) with the bytes and returns its result. Owned
  // and borrowed bytes are passed in place; shared ones are copied out of
  // their block first, so `f` runs without any lock held and may read other
  // Bytes freely.
  template <typename F>
  decltype(auto) Read(F&& f) const {
    if (mode_ == Mode::kShared) {
      // Short sequences (keys, prefixes) are copied to the stack.
      char small[kSmall];
      size_t n = slice_.size();
      if (n <= kSmall) {
        n = CopyShared(small, n);
        return f(std::string_view(small, n));
      }
      std::string copy = ToString();
      return f(std::string_view(copy));
    }
    return f(view_);
  }

  // Byte-for-byte comparisons; an absent sequence reads as no bytes.
  bool Equals(std::string_view other) const;
  bool IsPrefixOf(std::string_view other) const;

  // A sequence header over these bytes for the Python surface: shared bytes
  // give their own header (same block), owned and borrowed ones a header
  // over a fresh copy; an absent sequence gives the empty header.
  base::Slice<uint8_t> ToSlice() const;
  // True when this Bytes views a shared block (see Share).
  bool shared() const { return mode_ == Mode::kShared; }

 private:
  enum class Mode : uint8_t { kAbsent, kShared, kView };
  static constexpr size_t kSmall = 64;

  // Copies the first `n` (at most size()) shared bytes to `dst` under the
  // block's lock; gives the number copied.
  size_t CopyShared(char* dst, size_t n) const;

  Mode mode_ = Mode::kAbsent;
  base::Slice<uint8_t> slice_;            // kShared
  std::shared_ptr<const std::string> owned_;  // kView: null when borrowed
  std::string_view view_;                 // kView: the bytes
};

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_BYTES_H_
