// Slice<T>: a growable sequence that views a shared storage block.
//
// A Slice is a small header (block, start, length, capacity). Copies of a
// header, and sub-slices made from it, view the same block: a Set through one
// is seen by every header that covers the same place. Append writes in place
// while the length is below the capacity (a header that covers that place
// sees it) and otherwise moves this header to a new, larger block, after
// which it shares no place with the headers that stayed behind.
//
// The header itself is a plain value: a header that several threads change
// must be guarded by its owner. Element reads and writes take the block's
// lock, so a reader working on a snapshot never sees a torn element. Each
// block counts the writes made to its elements (Writes), so that a reader
// that keeps what it read may tell, without the lock, whether it still
// stands.
#ifndef MIRVANTA_BASE_SLICE_H_
#define MIRVANTA_BASE_SLICE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace mirvanta::base {

template <typename T>
class Slice {
 public:
  // The empty slice: no block, length 0, capacity 0.
  Slice() = default;

  // A slice over a new block holding `items`; capacity equals length.
  static Slice FromVector(std::vector<T> items) {
    Slice s;
    s.len_ = s.cap_ = items.size();
    if (s.cap_ > 0) {
      s.block_ = std::make_shared<Block>();
      s.block_->items = std::move(items);
    }
    return s;
  }

  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return len_ == 0; }
  bool has_block() const { return block_ != nullptr; }

  // The element at `i`; refused outside 0..size()-1.
  Result<T> At(size_t i) const {
    if (i >= len_) return OutOfRange(i, len_);
    std::lock_guard<std::mutex> lock(block_->mu);
    // The explicit conversion lets Slice<bool> read through the proxy of
    // std::vector<bool>.
    return T(block_->items[start_ + i]);
  }

  // Stores `value` at `i`; refused outside 0..size()-1.
  Error Set(size_t i, T value) {
    if (i >= len_) return OutOfRange(i, len_);
    std::lock_guard<std::mutex> lock(block_->mu);
    block_->items[start_ + i] = std::move(value);
    block_->Wrote();
    return Error();
  }

  // Applies `f` to the element at `i` in place, under the block's lock.
  template <typename F>
  Error Update(size_t i, F&& f) {
    if (i >= len_) return OutOfRange(i, len_);
    std::lock_guard<std::mutex> lock(block_->mu);
    f(block_->items[start_ + i]);
    block_->Wrote();
    return Error();
  }

  // The sub-slice of places st..ed-1 over the same block; requires
  // st <= ed <= capacity() (the capacity, not the length).
  Result<Slice> Sub(size_t st, size_t ed) const {
    if (st > ed || ed > cap_) {
      return Error::Refuse(Misuse::IndexOutOfRange,
                           Sprintf("slice bounds [%zu:%zu] out of range with capacity %zu", st,
                                   ed, cap_));
    }
    Slice s;
    s.len_ = ed - st;
    s.cap_ = cap_ - st;
    if (s.cap_ > 0) {
      s.block_ = block_;
      s.start_ = start_ + st;
    }
    return s;
  }

  // Adds `value` after the last element (see the class comment).
  void Append(T value) {
    if (len_ < cap_) {
      std::lock_guard<std::mutex> lock(block_->mu);
      block_->items[start_ + len_] = std::move(value);
      block_->Wrote();
      ++len_;
      return;
    }
    size_t new_cap = cap_ < 4 ? 4 : cap_ * 2;
    auto fresh = std::make_shared<Block>();
    fresh->items.resize(new_cap);
    if (block_) {
      std::lock_guard<std::mutex> lock(block_->mu);
      for (size_t i = 0; i < len_; ++i) fresh->items[i] = block_->items[start_ + i];
    }
    fresh->items[len_] = std::move(value);
    block_ = std::move(fresh);
    start_ = 0;
    cap_ = new_cap;
    ++len_;
  }

  // Calls `f` with the elements in place, as a span, holding the block's
  // lock until it returns: none of them changes or goes away meanwhile, and
  // no element is copied. `f` must not reach this block in any other way.
  template <typename F>
  auto WithItems(F&& f) const -> decltype(f(std::span<const T>())) {
    if (len_ == 0) return f(std::span<const T>());
    std::lock_guard<std::mutex> lock(block_->mu);
    return f(std::span<const T>(block_->items.data() + start_, len_));
  }

  // How many writes the block's elements have taken (Set, Update, Append
  // in place), through any header: a count read after a write has returned
  // is past the one read before it. 0 without a block. Writes through a
  // Place are not counted.
  uint64_t Writes() const {
    return block_ ? block_->writes.load(std::memory_order_acquire) : 0;
  }

  // A copy of the elements, taken under the block's lock.
  std::vector<T> ToVector() const {
    if (len_ == 0) return {};
    std::lock_guard<std::mutex> lock(block_->mu);
    return std::vector<T>(block_->items.begin() + start_,
                          block_->items.begin() + start_ + len_);
  }

  // A reference to the place `i` that keeps the block alive; it stays bound
  // to that block even after this header moves to a new one. Refused outside
  // 0..size()-1. Changes through it should go through the block's lock, see
  // PlaceLock.
  Result<std::shared_ptr<T>> Place(size_t i) const {
    if (i >= len_) return OutOfRange(i, len_);
    return std::shared_ptr<T>(block_, &block_->items[start_ + i]);
  }

  // The lock that guards the elements of this slice's block (null without one).
  std::shared_ptr<std::mutex> PlaceLock() const {
    if (!block_) return nullptr;
    return std::shared_ptr<std::mutex>(block_, &block_->mu);
  }

 private:
  struct Block {
    std::mutex mu;
    std::vector<T> items;  // every place of the block; its size is the block's capacity
    std::atomic<uint64_t> writes{0};  // changed under mu, read without it

    void Wrote() { writes.store(writes.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  };

  static Error OutOfRange(size_t i, size_t len) {
    return Error::Refuse(Misuse::IndexOutOfRange,
                         Sprintf("index %zu out of range with length %zu", i, len));
  }

  std::shared_ptr<Block> block_;
  size_t start_ = 0;
  size_t len_ = 0;
  size_t cap_ = 0;
};

}  // namespace mirvanta::base

#endif  // MIRVANTA_BASE_SLICE_H_
