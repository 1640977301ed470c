#include "internal/hv/composite.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "internal/hv/packing.h"
#include "internal/hv/pcg.h"
#include "internal/hv/xxhash.h"

namespace mirvanta::hv::composite_internal {

using base::Code;
using base::Error;
using base::Misuse;
using base::Result;

namespace {

// Markers and steps of every composition. Keys are few in practice (five
// prewired values per model and domain in use); the cache is emptied when it
// grows past kPrewiredCacheLimit so that programs cycling through many
// domains cannot make it grow without bound.
constexpr size_t kPrewiredCacheLimit = 64;

struct PrewiredCache {
  std::shared_mutex mu;
  std::map<std::tuple<uint64_t, int32_t, int32_t>, SparseSegmented> vectors;
};

PrewiredCache& Cache() {
  static PrewiredCache* cache = new PrewiredCache();  // never destroyed: used until exit
  return *cache;
}

// The anchors of a fresh learner learning these weights with load 1.0: the
// accumulated weight over the effective load (1.0, below every model's cap)
// times 65535, truncated and held within 0..65535, NaN and negative shares
// giving 0.
uint16_t AnchorOf(double accumulated) {
  const double a = accumulated / 1.0 * 65535.0;
  if (!(a > 0.0)) return 0;
  if (a >= 65535.0) return 65535;
  return static_cast<uint16_t>(a);
}

// The smallest i in [0, n) with anchors[i] >= dial, or n.
inline uint32_t Pick(const uint16_t* anchors, uint32_t n, uint32_t dial) {
  uint32_t lo = 0;
  uint32_t hi = n;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (anchors[mid] >= dial) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

template <unsigned B>
Error ComposeGroups(uint8_t* out, uint32_t cardinality, PcgStream& stream, bool copy_whole,
                    const uint16_t* anchors, uint32_t n, const uint8_t* marker,
                    const BundleOperands& ops, const LearnerCallback& cb) {
  using P = Packer<B>;
  const bool all_identity = ops.bases.empty();
  const bool no_multiples = ops.multiples.empty() || ops.step == nullptr;
  std::array<uint32_t, 4> picked{0, 0, 0, 0};
  std::array<uint32_t, 4> reported{0, 0, 0, 0};
  for (uint32_t seg = 0; seg < cardinality; seg += 4) {
    const size_t at = size_t{seg / 4} * P::kStride;
    if (!copy_whole) {
      const uint64_t r = stream.Next();
      for (unsigned k = 0; k < 4; ++k) {
        picked[k] = Pick(anchors, n, static_cast<uint32_t>(r >> (16 * k)) & 0xFFFF);
      }
    }
    const uint64_t mk = marker == nullptr ? 0 : P::WideLoad(marker + at);
    const uint64_t st = no_multiples ? 0 : P::WideLoad(ops.step + at);
    uint32_t composed[4];
    for (unsigned k = 0; k < 4; ++k) {
      uint32_t operand = 0;
      uint32_t base = 0;
      const uint32_t p = picked[k];
      if (p < n) {
        if (!all_identity && ops.bases[p] != nullptr) {
          base = P::Field(P::WideLoad(ops.bases[p] + at), k);
        }
        operand = base;
        if (!no_multiples) operand += ops.multiples[p] * P::Field(st, k);
        operand &= P::kMask;
      }
      composed[k] = P::Field(mk, k) + operand;
      reported[k] = ops.report_bases ? base : operand;
    }
    P::WideStore(out + at, P::Compose(composed[0], composed[1], composed[2], composed[3]));
    if (cb) {
      if (Error err = cb(seg, reported, picked); !err.ok()) return err;
    }
  }
  return Error();
}

}  // namespace

Result<SparseSegmented> PrewiredVector(uint64_t domain_id, hv::Model model, hv::Prewired p) {
  if (!IsKnownModel(model)) return UnknownModelError(model);
  PrewiredCache& cache = Cache();
  const auto key = std::make_tuple(domain_id, static_cast<int32_t>(model), static_cast<int32_t>(p));
  {
    std::shared_lock lock(cache.mu);
    auto it = cache.vectors.find(key);
    if (it != cache.vectors.end()) return it->second;
  }
  Result<SparseSegmented> drawn = Domain(domain_id).NewSparseSegmentedPrewired(model, p);
  if (!drawn.ok()) return drawn.error();
  std::unique_lock lock(cache.mu);
  if (cache.vectors.size() >= kPrewiredCacheLimit) cache.vectors.clear();
  cache.vectors.emplace(key, *drawn);
  return drawn;
}

uint64_t MemberHash(std::span<const std::shared_ptr<HyperBinary>> members) {
  std::vector<uint64_t> hashes;
  hashes.reserve(members.size());
  for (const auto& m : members) hashes.push_back(m->StableHash());
  return Hash64FromUint64s(hashes);
}

Error MissingArgument(const char* what) {
  return Error::Refuse(Misuse::Missing, base::Sprintf("%s is missing", what));
}

Error MemberIndexOutOfRange(const char* kind, int64_t idx, int64_t count) {
  return Error::Refuse(Misuse::IndexOutOfRange,
                       base::Sprintf("%s.Member: index (%lld) out of range, expects (0, %lld)", kind,
                                     static_cast<long long>(idx), static_cast<long long>(count)));
}

Result<std::vector<SparseSegmented>> MemberCores(
    std::span<const std::shared_ptr<HyperBinary>> members) {
  std::vector<SparseSegmented> cores;
  cores.reserve(members.size());
  for (const auto& m : members) {
    cores.push_back(m->Core());
    if (cores.back().Model() != cores.front().Model()) {
      return Error::New(Code::FailedPrecondition, "model mismatch?");
    }
  }
  return cores;
}

Error CheckNormalized(std::span<const double> weights) {
  double total = 0.0;
  for (double w : weights) total = total + w;
  if (total != 1.0) return Error::New(Code::FailedPrecondition, "non-normalized weights");
  return Error();
}

Result<SparseSegmented> ComposeOperands(uint64_t domain_id, uint64_t seed,
                                        const SparseSegmented& marker,
                                        const BundleOperands& ops, const LearnerCallback& cb) {
  const hv::Model model = ops.model;
  if (!IsKnownModel(model)) return UnknownModelError(model);
  const size_t count = ops.weights.size();
  if (count == 0 || (!ops.bases.empty() && ops.bases.size() != count) ||
      (!ops.multiples.empty() && ops.multiples.size() != count) || count > UINT32_MAX ||
      marker.Model() != model) {
    return Error::Refuse(Misuse::InternalFault, "composition operands do not agree");
  }
  const auto n = static_cast<uint32_t>(count);
  // A fresh learner copies a single operand whole; otherwise it draws.
  const bool copy_whole = n == 1;
  std::vector<uint16_t> anchors(n);
  double accumulated = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    accumulated = (1.0 * ops.weights[i]) + accumulated;
    anchors[i] = AnchorOf(accumulated);
  }
  PcgStream stream = pcgFromSeed(domain_id, seed);
  PackedBuffer out = PackedBuffer::ForOverwrite(CardinalityTotalByte(model));
  const uint8_t* marker_offsets = marker.Packed().data();
  Error err = WithPacker(model, [&](auto packer) {
    return ComposeGroups<decltype(packer)::kBits>(out.data(), Cardinality(model), stream,
                                                  copy_whole, anchors.data(), n, marker_offsets,
                                                  ops, cb);
  });
  if (!err.ok()) return err;
  return Domain(domain_id).NewSparseSegmented(model, std::move(out).Freeze());
}

}  // namespace mirvanta::hv::composite_internal
