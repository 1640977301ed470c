/*
 * Allocates the slack-padded buffers and puts bounds checks around the unchecked group accessors.
 * A PackedBuffer owns its block while it is written; Freeze moves that block into a read-only
 * PackedOffsets, whereas Snapshot copies it. Callers pick a row through BitOps or BitOpsFor, and
 * the row's functions reject a bad segment before they form a group pointer for Packer.
 */
#include "internal/hv/packing.h"

namespace mirvanta::hv {

using base::Error;
using base::Misuse;
using base::Result;

PackedOffsets PackedOffsets::CopyOf(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  PackedBuffer buffer = PackedBuffer::ForOverwrite(bytes.size());
  std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return std::move(buffer).Freeze();
}

namespace {

// One allocation holding the front slack, the bytes and the end slack; the
// handle points at the first byte and keeps the whole block alive.
std::shared_ptr<uint8_t[]> Block(size_t size, bool zero) {
  const size_t total = size_t{kPackedFrontSlack} + size + kPackedSlack;
  std::shared_ptr<uint8_t[]> block = zero ? std::make_shared<uint8_t[]>(total)
                                          : std::make_shared_for_overwrite<uint8_t[]>(total);
  // The for_overwrite block starts with indeterminate content, so the slack is cleared here. For
  // size 5 that is bytes 0 to 15 and 21 to 52 of a 53-byte block.
  if (!zero) {
    std::memset(block.get(), 0, kPackedFrontSlack);
    std::memset(block.get() + kPackedFrontSlack + size, 0, kPackedSlack);
  }
  uint8_t* first = block.get() + kPackedFrontSlack;
  // The aliasing constructor shares ownership of the block while get() returns `first`, so the
  // release still applies to the real allocation.
  return std::shared_ptr<uint8_t[]>(std::move(block), first);
}

}  // namespace

PackedBuffer::PackedBuffer(size_t size) : data_(Block(size, true)), size_(size) {}

PackedBuffer::PackedBuffer(size_t size, Uninit) : data_(Block(size, false)), size_(size) {}

PackedBuffer PackedBuffer::ForOverwrite(size_t size) { return PackedBuffer(size, Uninit{}); }

PackedBuffer PackedBuffer::CopyOf(const PackedOffsets& from, size_t size) {
  if (from.absent()) return PackedBuffer(size);
  PackedBuffer buffer(size, Uninit{});
  // A longer source is cut to `size` and a shorter one is padded: 4 bytes copied into a size of 10
  // leave 6 to clear.
  size_t n = from.size() < size ? from.size() : size;
  std::memcpy(buffer.data(), from.data(), n);
  if (n < size) std::memset(buffer.data() + n, 0, size - n);
  return buffer;
}

PackedOffsets PackedBuffer::Freeze() && {
  PackedOffsets out;
  out.data_ = std::move(data_);
  out.size_ = size_;
  // Moving data_ nulls it but size_ keeps its value, so without this bytes() would pair a null
  // pointer with the old length.
  size_ = 0;
  return out;
}

PackedOffsets PackedBuffer::Snapshot() const {
  if (size_ == 0) return {};
  return PackedOffsets::CopyOf(bytes());
}

namespace {

Error NotMultipleOfFour() { return Error::Refuse(Misuse::BadValue, "seg NOT multiple of 4?"); }

Error BeyondBuffer(uint32_t seg, size_t size) {
  return Error::Refuse(Misuse::IndexOutOfRange,
                       base::Sprintf("segment %u beyond the packed offsets (%zu bytes)?", seg, size));
}

// True when the group holding `seg` lies wholly inside `size` bytes.
template <unsigned B>
bool GroupInside(uint32_t seg, size_t size) {
  // Computed in 64 bits because the highest segments need 2^30 strides, which can wrap in 32 bits.
  // At depth 10, segment 7 is in group 1 and needs 2 x 5 = 10 bytes.
  return (uint64_t{seg} / 4 + 1) * Packer<B>::kStride <= size;
}

template <unsigned B>
Result<std::array<uint32_t, 4>> BatchGet(std::span<const uint8_t> buffer, uint32_t seg) {
  if (seg % 4 != 0) return NotMultipleOfFour();
  std::array<uint32_t, 4> out{};
  // Tested after the alignment, so a misaligned batch read is refused even on an absent buffer.
  if (buffer.empty()) return out;
  if (!GroupInside<B>(seg, buffer.size())) return BeyondBuffer(seg, buffer.size());
  Packer<B>::Get(buffer.data() + size_t{seg / 4} * Packer<B>::kStride, out.data());
  return out;
}

template <unsigned B>
Error BatchSet(std::span<uint8_t> buffer, uint32_t seg, uint32_t o0, uint32_t o1, uint32_t o2,
               uint32_t o3) {
  if (seg % 4 != 0) return NotMultipleOfFour();
  // Writes have no empty-buffer shortcut: group 0 alone needs a full stride, so an empty span is
  // refused here.
  if (!GroupInside<B>(seg, buffer.size())) return BeyondBuffer(seg, buffer.size());
  Packer<B>::Set(buffer.data() + size_t{seg / 4} * Packer<B>::kStride, o0, o1, o2, o3);
  return {};
}

template <unsigned B>
Result<uint32_t> GetOffset(std::span<const uint8_t> buffer, uint32_t seg) {
  if (buffer.empty()) return uint32_t{0};
  if (!GroupInside<B>(seg, buffer.size())) return BeyondBuffer(seg, buffer.size());
  return Packer<B>::GetOne(buffer.data() + size_t{seg / 4} * Packer<B>::kStride, seg % 4);
}

template <unsigned B>
Error SetOffset(std::span<uint8_t> buffer, uint32_t seg, uint32_t offset) {
  if (!GroupInside<B>(seg, buffer.size())) return BeyondBuffer(seg, buffer.size());
  Packer<B>::SetOne(buffer.data() + size_t{seg / 4} * Packer<B>::kStride, seg % 4, offset);
  return {};
}

template <unsigned B>
constexpr BitDepthOps Row() {
  return {Packer<B>::kStride, &BatchGet<B>, &BatchSet<B>, &GetOffset<B>, &SetOffset<B>};
}

constexpr BitDepthOps kRows[] = {Row<8>(), Row<10>(), Row<12>(), Row<14>(), Row<16>()};

}  // namespace

const BitDepthOps* BitOps(uint32_t depth) {
  // The lower bound also keeps depth - 8 from wrapping; depth 12 gives index 2.
  if (depth < 8 || depth > 16 || depth % 2 != 0) return nullptr;
  return &kRows[(depth - 8) / 2];
}

Result<const BitDepthOps*> BitOpsFor(Model model) {
  if (!IsKnownModel(model)) return UnknownModelError(model);
  return BitOps(SparsityOffset(model));
}

}  // namespace mirvanta::hv
