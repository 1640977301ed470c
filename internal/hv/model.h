// The five vector geometries (`Model`), the enums whose value names are
// hashed (`Prewired`, `Category`), and the pure geometry functions.
//
// The enum numbers and value names are those of the message schema; the
// generated enums convert with a static_cast. Names matter: enum values hash
// as the XXH64 of their value names, and a number without a name hashes as
// the empty text.
//
// What a caller may rely on: every function here is pure, takes no lock and
// never fails. A `Model` outside 0..4 has no table entry and reads zeros from
// every table (so `Width`, `Cardinality` and `SegmentSize` are 1, `SegmentMask`,
// `SparsityOffset`, `CardinalityTotalByte` and `IdentityHash` are 0 and
// `Sparsity` is 1); code that packs, reads or draws offsets checks
// `IsKnownModel` first and refuses such a model (`UnknownModelError`).
#ifndef MIRVANTA_HV_MODEL_H_
#define MIRVANTA_HV_MODEL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace mirvanta::hv {

enum class Model : int32_t {
  MODEL_64K_8BIT = 0,
  MODEL_1M_10BIT = 1,
  MODEL_16M_12BIT = 2,
  MODEL_256M_14BIT = 3,
  MODEL_4G_16BIT = 4,
};

enum class Prewired : int32_t {
  PREWIRED_UNKNOWN = 0,
  STEP = 1,
  SET_MARKER = 2,
  SEQUENCE_MARKER = 3,
  EAV_MARKER = 4,
  ASSOCIATION_MARKER = 5,
};

enum class Category : int32_t {
  CATEGORY_UNKNOWN = 0,
  TERMINAL = 1,
  SEQUENCE = 2,
  SET = 3,
  EAV = 4,
  ASSOCIATION = 5,
  VECTOR = 6,
  BUNDLER = 7,
};

inline constexpr int kModelCount = 5;

// The value name of an enum number; empty for a number without a name.
std::string_view ModelName(Model model);
std::string_view PrewiredName(Prewired prewired);
std::string_view CategoryName(Category category);

// XXH64 of the name of a `Category` value, for example "TERMINAL".
uint64_t Hash64FromCategory(Category category);
// XXH64 of the name of a `Prewired` value: the seed of the prewired vectors.
uint64_t HashFromPrewired(Prewired prewired);

// The `%s` text of an enum value: its name, or its decimal number when the
// value has no name.
std::string ModelText(Model model);
std::string PrewiredText(Prewired prewired);

constexpr bool IsKnownModel(Model model) {
  return static_cast<uint32_t>(model) < static_cast<uint32_t>(kModelCount);
}

// The refusal of a model outside 0..4 wherever offsets are packed, read or
// drawn.
base::Error UnknownModelError(Model model);

namespace internal {
constexpr uint32_t ModelIndex(Model m) { return static_cast<uint32_t>(m); }
// log2 of the width: 16 + 4m; 0 for an unknown model.
constexpr uint32_t WidthOffset(Model m) { return IsKnownModel(m) ? 16 + 4 * ModelIndex(m) : 0; }
}  // namespace internal

// Bits per offset, s = 8 + 2m (log2 of the segment size); 0 for an unknown model.
constexpr uint8_t SparsityOffset(Model model) {
  return IsKnownModel(model) ? static_cast<uint8_t>(8 + 2 * internal::ModelIndex(model)) : 0;
}

// 2^s - 1.
constexpr uint32_t SegmentMask(Model model) {
  return IsKnownModel(model) ? (uint32_t{1} << SparsityOffset(model)) - 1 : 0;
}

// The width 2^(16+4m) computed in 32 bits: 0 for MODEL_4G_16BIT, whose width
// 2^32 does not fit. Use `TrueWidth` where the full width matters.
constexpr uint32_t Width(Model model) {
  return static_cast<uint32_t>(uint64_t{1} << internal::WidthOffset(model));
}

// The width 2^(16+4m) in 64 bits (1 for an unknown model, like `Width`).
constexpr uint64_t TrueWidth(Model model) { return uint64_t{1} << internal::WidthOffset(model); }

// The number of segments, 2^(w-s), which always equals the segment size.
constexpr uint32_t Cardinality(Model model) {
  return uint32_t{1} << (internal::WidthOffset(model) - SparsityOffset(model));
}

// 2^s positions per segment.
constexpr uint32_t SegmentSize(Model model) { return uint32_t{1} << SparsityOffset(model); }

// 1 / 2^s, the share of ON bits.
constexpr double Sparsity(Model model) { return 1.0 / static_cast<double>(SegmentSize(model)); }

// (Cardinality / 8) x s: the size of the packed offsets in bytes.
constexpr uint32_t CardinalityTotalByte(Model model) {
  return (Cardinality(model) / 8) * SparsityOffset(model);
}

// The index of a bit in the whole vector: (offset AND mask) + seg x 2^s, in
// 32-bit arithmetic (it wraps for MODEL_4G_16BIT only past the last bit).
constexpr uint32_t DimFromSegmentOffset(Model model, uint32_t seg, uint32_t offset) {
  return (offset & SegmentMask(model)) + (seg << SparsityOffset(model));
}

// (seg, offset) of a bit index: seg = idx >> s, offset = idx AND mask.
constexpr std::pair<uint32_t, uint32_t> ToSegmentOffset(Model model, uint32_t idx) {
  return {idx >> SparsityOffset(model), idx & SegmentMask(model)};
}

// The noise threshold of overlaps: 4 for every model.
constexpr uint32_t ThresNoise(Model) { return 4; }

// The overlap expected between two unrelated vectors of one model: 1.
constexpr uint32_t RandomOverlap(Model) { return 1; }

// The stable hash of the identity vector of a model: the XXH64 of
// CardinalityTotalByte(model) zero bytes; 0 for an unknown model. Computed
// once, on first use, and never changed afterwards.
uint64_t IdentityHash(Model model);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_MODEL_H_
