/*
 * Builds, copies and reads byte sequences according to their mode. Owned and borrowed bytes share
 * kView and are both read through view_; only a set owned_ tells them apart. Shared bytes are read
 * through CopyShared, which takes the block's lock.
 */
#include "internal/memory/bytes.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace mirvanta::memory {

Bytes Bytes::Empty() {
  Bytes b;
  b.mode_ = Mode::kView;
  return b;
}

Bytes Bytes::Copy(std::string_view data) { return Own(std::string(data)); }

Bytes Bytes::Own(std::string data) {
  Bytes b;
  b.mode_ = Mode::kView;
  b.owned_ = std::make_shared<const std::string>(std::move(data));
  // Taken from the string in its final place: a view of `data` before the move could dangle, as
  // short strings keep their bytes inside the object.
  b.view_ = *b.owned_;
  return b;
}

Bytes Bytes::Share(base::Slice<uint8_t> slice) {
  Bytes b;
  b.mode_ = Mode::kShared;
  b.slice_ = std::move(slice);
  return b;
}

Bytes Bytes::Borrow(std::string_view data) {
  Bytes b;
  b.mode_ = Mode::kView;
  b.view_ = data;
  return b;
}

// An owned source needs no copy, since both views point into the one string that owned_ keeps
// alive.
Bytes::Bytes(const Bytes& other)
    : mode_(other.mode_), slice_(other.slice_), owned_(other.owned_), view_(other.view_) {
  if (mode_ == Mode::kView && !owned_ && !view_.empty()) {
    owned_ = std::make_shared<const std::string>(view_);
    view_ = *owned_;
  }
}

Bytes& Bytes::operator=(const Bytes& other) {
  // Goes through the copy constructor, so assigning borrowed bytes also makes them owned.
  if (this != &other) *this = Bytes(other);
  return *this;
}

size_t Bytes::size() const {
  switch (mode_) {
    case Mode::kShared:
      return slice_.size();
    case Mode::kView:
      return view_.size();
    case Mode::kAbsent:
      break;
  }
  return 0;
}

size_t Bytes::CopyShared(char* dst, size_t n) const {
  if (n > slice_.size()) n = slice_.size();
  if (n == 0) return 0;
  // The place of element 0 keeps the block alive; a block's items are one
  // array whose size never changes, so the header's elements are the bytes
  // from there on.
  auto place = slice_.Place(0);
  auto lock = slice_.PlaceLock();
  if (!place.ok() || !lock) return 0;
  std::lock_guard<std::mutex> guard(*lock);
  std::memcpy(dst, place->get(), n);
  return n;
}

std::string Bytes::ToString() const {
  if (mode_ != Mode::kShared) return std::string(view_);
  std::string out(slice_.size(), '\0');
  // Shrinks the result to what was really copied, which is 0 when the block gives no place or
  // lock.
  out.resize(CopyShared(out.data(), out.size()));
  return out;
}

bool Bytes::Equals(std::string_view other) const {
  return Read([&](std::string_view mine) { return mine == other; });
}

bool Bytes::IsPrefixOf(std::string_view other) const {
  // substr stops at the end of `other`, so a longer sequence compares unequal, and an empty one is
  // a prefix of everything.
  return Read([&](std::string_view mine) { return other.substr(0, mine.size()) == mine; });
}

base::Slice<uint8_t> Bytes::ToSlice() const {
  if (mode_ == Mode::kShared) return slice_;
  if (mode_ == Mode::kAbsent) return base::Slice<uint8_t>();
  return base::Slice<uint8_t>::FromVector(std::vector<uint8_t>(view_.begin(), view_.end()));
}

}  // namespace mirvanta::memory
