/*
 * Turns enum numbers into their value names, hashes those names, and supplies the identity hash of
 * each vector geometry. The name functions share one bounds-checked lookup, and the hash and text
 * functions build on its result, so a number without a name gives an empty view first and then the
 * hash of empty text or a decimal string.
 */
#include "internal/hv/model.h"

#include <array>
#include <vector>

#include "internal/hv/xxhash.h"

namespace mirvanta::hv {

namespace {

template <size_t N>
std::string_view NameIn(const std::array<std::string_view, N>& names, int32_t n) {
  if (n < 0 || static_cast<size_t>(n) >= N) return {};
  return names[static_cast<size_t>(n)];
}

constexpr std::array<std::string_view, 5> kModelNames = {
    "MODEL_64K_8BIT", "MODEL_1M_10BIT", "MODEL_16M_12BIT", "MODEL_256M_14BIT", "MODEL_4G_16BIT",
};
// A name's position is its enum number and its spelling feeds the hash, so reordering or renaming
// entries changes the derived seeds.
constexpr std::array<std::string_view, 6> kPrewiredNames = {
    "PREWIRED_UNKNOWN", "STEP", "SET_MARKER", "SEQUENCE_MARKER", "EAV_MARKER", "ASSOCIATION_MARKER",
};
constexpr std::array<std::string_view, 8> kCategoryNames = {
    "CATEGORY_UNKNOWN", "TERMINAL", "SEQUENCE", "SET", "EAV", "ASSOCIATION", "VECTOR", "BUNDLER",
};

std::string NameOrNumber(std::string_view name, int32_t n) {
  return name.empty() ? std::to_string(n) : std::string(name);
}

}  // namespace

std::string_view ModelName(Model model) {
  return NameIn(kModelNames, static_cast<int32_t>(model));
}
std::string_view PrewiredName(Prewired prewired) {
  return NameIn(kPrewiredNames, static_cast<int32_t>(prewired));
}
std::string_view CategoryName(Category category) {
  return NameIn(kCategoryNames, static_cast<int32_t>(category));
}

uint64_t Hash64FromCategory(Category category) { return Hash64FromString(CategoryName(category)); }

uint64_t HashFromPrewired(Prewired prewired) { return Hash64FromString(PrewiredName(prewired)); }

std::string ModelText(Model model) {
  return NameOrNumber(ModelName(model), static_cast<int32_t>(model));
}
std::string PrewiredText(Prewired prewired) {
  return NameOrNumber(PrewiredName(prewired), static_cast<int32_t>(prewired));
}

base::Error UnknownModelError(Model model) {
  return base::Error::Refuse(base::Misuse::BadValue,
                             base::Sprintf("unknown model (%d)?", static_cast<int32_t>(model)));
}

uint64_t IdentityHash(Model model) {
  static const std::array<uint64_t, kModelCount> table = [] {
    std::array<uint64_t, kModelCount> t{};
    // One buffer sized for the largest model, 131072 bytes, serves them all: each smaller model
    // hashes a prefix, for example 256 bytes for MODEL_64K_8BIT.
    std::vector<uint8_t> zeros(CardinalityTotalByte(Model::MODEL_4G_16BIT), 0);
    for (int m = 0; m < kModelCount; ++m) {
      t[m] = Hash64FromBytes({zeros.data(), CardinalityTotalByte(static_cast<Model>(m))});
    }
    return t;
  }();
  // The check must come before indexing, as Model -1 would become index 4294967295.
  return IsKnownModel(model) ? table[internal::ModelIndex(model)] : 0;
}

}  // namespace mirvanta::hv
