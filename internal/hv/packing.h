// Packed offsets: one s-bit field per segment, concatenated into one
// big-endian bit string (the first bit is the most significant bit of byte
// 0). Segments 4g..4g+3 occupy the `Stride` = s/2 bytes from byte g x Stride,
// which are the big-endian form of o0 x 2^(3s) + o1 x 2^(2s) + o2 x 2^s + o3.
// This layout is stored and hashed; it never changes.
//
// Three layers:
//  - `PackedOffsets` / `PackedBuffer`: the byte buffers themselves. Every
//    buffer carries `kPackedSlack` zeroed bytes after its end and
//    `kPackedFrontSlack` zeroed bytes before its start, so that the hot
//    kernels may load and store whole machine words at any group; the slack
//    is never hashed, stored or compared.
//  - `Packer<B>`: the unchecked accessors of one bit depth, one template for
//    all five depths, reading or writing a whole group of four per call. For
//    code that has already checked the model and the bounds.
//  - `BitDepthOps` / `BitOps`: the checked row per depth (`Stride`,
//    `RawBatchGet`, `RawBatchSet`, `RawGetOffset`, `RawSetOffset`), which
//    refuses misuse with an error and never reads or writes out of bounds.
#ifndef MIRVANTA_HV_PACKING_H_
#define MIRVANTA_HV_PACKING_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/hv/model.h"

namespace mirvanta::hv {

inline constexpr uint32_t kPackedSlack = 32;
inline constexpr uint32_t kPackedFrontSlack = 16;

// An immutable, shared byte buffer of packed offsets, or absent (no bytes:
// the identity has no buffer). Copies share the bytes; nothing can change
// them once built.
class PackedOffsets {
 public:
  PackedOffsets() = default;

  // A buffer of its own holding a copy of `bytes`; absent when `bytes` is empty.
  static PackedOffsets CopyOf(std::span<const uint8_t> bytes);

  bool absent() const { return data_ == nullptr; }
  size_t size() const { return size_; }
  // Null when absent. At least `kPackedSlack` readable zero bytes follow the
  // end, and `kPackedFrontSlack` readable bytes precede the start.
  const uint8_t* data() const { return data_.get(); }
  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }

 private:
  friend class PackedBuffer;
  std::shared_ptr<const uint8_t[]> data_;
  size_t size_ = 0;
};

// A writable buffer of packed offsets with one owner. `Freeze` hands the
// bytes over as an immutable `PackedOffsets` without copying.
class PackedBuffer {
 public:
  // `size` zero bytes.
  explicit PackedBuffer(size_t size);
  // `size` bytes of unspecified content, for writers that fill every byte.
  static PackedBuffer ForOverwrite(size_t size);
  // A copy of `from`'s bytes (`size` zero bytes when `from` is absent).
  static PackedBuffer CopyOf(const PackedOffsets& from, size_t size);

  size_t size() const { return size_; }
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  std::span<uint8_t> bytes() { return {data_.get(), size_}; }
  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }

  // The bytes as an immutable buffer; this object is left empty.
  PackedOffsets Freeze() &&;
  // A copy of the current bytes as an immutable buffer; this one stays writable.
  PackedOffsets Snapshot() const;

 private:
  struct Uninit {};
  PackedBuffer(size_t size, Uninit);
  std::shared_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// The unchecked accessors of bit depth B. `group` points at the first byte of
// a group (byte g x kStride). The Wide forms read or write 8 bytes from the
// group's start and therefore need the slack that every PackedBuffer has;
// WideStore also overwrites the bytes that follow the group with what
// WideLoad would read there as zeros, so it serves writers that fill a buffer
// in increasing group order.
template <unsigned B>
struct Packer {
  static_assert(B == 8 || B == 10 || B == 12 || B == 14 || B == 16, "no packer for this depth");
  static constexpr unsigned kBits = B;
  static constexpr uint32_t kStride = B / 2;
  static constexpr uint32_t kMask = (uint32_t{1} << B) - 1;
  static constexpr unsigned kGroupBits = 4 * B;

  // The group as the 4B-bit number o0 x 2^(3B) + o1 x 2^(2B) + o2 x 2^B + o3.
  static uint64_t Load(const uint8_t* group) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < kStride; ++i) v = (v << 8) | group[i];
    return v;
  }
  static void Store(uint8_t* group, uint64_t v) {
    for (uint32_t i = 0; i < kStride; ++i) {
      group[kStride - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
    }
  }
  static uint64_t WideLoad(const uint8_t* group) {
    uint64_t w;
    std::memcpy(&w, group, 8);
    return __builtin_bswap64(w) >> (64 - kGroupBits);
  }
  static void WideStore(uint8_t* group, uint64_t v) {
    uint64_t w = __builtin_bswap64(v << (64 - kGroupBits));
    std::memcpy(group, &w, 8);
  }

  static constexpr uint64_t Compose(uint32_t o0, uint32_t o1, uint32_t o2, uint32_t o3) {
    return (uint64_t{o0 & kMask} << (3 * B)) | (uint64_t{o1 & kMask} << (2 * B)) |
           (uint64_t{o2 & kMask} << B) | uint64_t{o3 & kMask};
  }
  static constexpr uint32_t Field(uint64_t v, unsigned k) {
    return static_cast<uint32_t>(v >> ((3 - k) * B)) & kMask;
  }

  static void Get(const uint8_t* group, uint32_t out[4]) {
    uint64_t v = Load(group);
    for (unsigned k = 0; k < 4; ++k) out[k] = Field(v, k);
  }
  // Each value is cut to its low B bits first.
  static void Set(uint8_t* group, uint32_t o0, uint32_t o1, uint32_t o2, uint32_t o3) {
    Store(group, Compose(o0, o1, o2, o3));
  }
  static uint32_t GetOne(const uint8_t* group, unsigned k) { return Field(Load(group), k); }
  // Replaces the low B bits of field k with those of `offset`; every other
  // bit of the group keeps its value.
  static void SetOne(uint8_t* group, unsigned k, uint32_t offset) {
    const unsigned shift = (3 - k) * B;
    uint64_t v = Load(group);
    v = (v & ~(uint64_t{kMask} << shift)) | (uint64_t{offset & kMask} << shift);
    Store(group, v);
  }
};

// Calls f(Packer<s>{}) for the bit depth s of a known model and returns its
// result. The caller has checked IsKnownModel; an unknown model gets depth 8,
// which callers never reach because they refuse it first.
template <typename F>
decltype(auto) WithPacker(Model model, F&& f) {
  switch (SparsityOffset(model)) {
    case 10: return f(Packer<10>{});
    case 12: return f(Packer<12>{});
    case 14: return f(Packer<14>{});
    case 16: return f(Packer<16>{});
    default: return f(Packer<8>{});
  }
}

// The checked row of one bit depth. Buffers are spans; an empty span is the
// absent buffer of the identity, which reads as zeros. Refused, never
// performed: a batch call whose first segment is not a multiple of 4 ("seg
// NOT multiple of 4?"), and any call whose segment lies beyond the buffer.
struct BitDepthOps {
  uint32_t Stride;
  base::Result<std::array<uint32_t, 4>> (*RawBatchGet)(std::span<const uint8_t> buffer,
                                                       uint32_t seg);
  base::Error (*RawBatchSet)(std::span<uint8_t> buffer, uint32_t seg, uint32_t o0, uint32_t o1,
                             uint32_t o2, uint32_t o3);
  base::Result<uint32_t> (*RawGetOffset)(std::span<const uint8_t> buffer, uint32_t seg);
  base::Error (*RawSetOffset)(std::span<uint8_t> buffer, uint32_t seg, uint32_t offset);
};

// The row of a bit depth (8, 10, 12, 14, 16); null for any other depth.
const BitDepthOps* BitOps(uint32_t depth);
// The row of a model's depth; refused for an unknown model.
base::Result<const BitDepthOps*> BitOpsFor(Model model);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_PACKING_H_
