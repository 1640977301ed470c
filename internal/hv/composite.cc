/*
 * Composes several operands into one vector: for each segment a random dial picks a winning
 * operand, a multiple of a step vector is added to its offset, and a marker vector is added on
 * top. ComposeOperands checks its input, turns the weights into anchors and chooses a specialized
 * ComposeGroups, which works on four segments at a time. Markers and steps come from
 * PrewiredVector, which keeps them in a process-wide cache behind a reader-writer lock. The small
 * helpers supply member hashes, cores, weight checks and errors, and CompositeBase::Text prints
 * the result.
 */
#include "internal/hv/composite.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <type_traits>

#include "internal/hv/kernels.h"
#include "internal/hv/winner_search.h"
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
  // The key is the domain id, the model and the prewired value, in that order.
  std::map<std::tuple<uint64_t, int32_t, int32_t>, SparseSegmented> vectors;  // guarded by mu
};

PrewiredCache& Cache() {
  static PrewiredCache* cache = new PrewiredCache();  // never destroyed: used until exit
  return *cache;
}

// The group loop. bases and multiples have n + 1 entries: entry n (no
// operand won) reads zero offsets and adds no step, so no lane branches on
// its winner.
template <unsigned B, bool kSteps, bool kReport, typename Search>
Error ComposeGroups(uint8_t* out, uint32_t cardinality, PcgStream& stream, bool copy_whole,
                    const Search& search, const uint8_t* marker,
                    const uint8_t* const* bases, const uint32_t* multiples, const uint8_t* step,
                    bool report_bases, const LearnerCallback& cb) {
  using P = Packer<B>;
  // These start at 0 and stay there when copy_whole is set, so operand 0 wins every segment.
  std::array<uint32_t, 4> picked{0, 0, 0, 0};
  std::array<uint32_t, 4> reported{0, 0, 0, 0};
  for (uint32_t seg = 0; seg < cardinality; seg += 4) {
    const size_t at = size_t{seg / 4} * P::kStride;
    // A whole copy leaves the stream untouched; otherwise each group of four segments takes
    // exactly one draw, with the lowest 16 bits going to the first segment.
    if (!copy_whole) {
      const uint64_t r = stream.Next();
      for (unsigned k = 0; k < 4; ++k) {
        const uint32_t dial = static_cast<uint32_t>(r >> (16 * k)) & 0xFFFF;
        // The index may be n when no operand wins, which is why the tables below carry one extra
        // entry.
        picked[k] = search.Pick(dial);
      }
    }
    const uint64_t mk = P::WideLoad(marker + at);
    uint64_t st = 0;
    if constexpr (kSteps) st = P::WideLoad(step + at);
    uint64_t v = 0;
    for (unsigned k = 0; k < 4; ++k) {
      const uint32_t p = picked[k];
      const uint32_t base = P::Field(P::WideLoad(bases[p] + at), k);
      uint32_t operand = base;
      // Unsigned arithmetic may wrap, but the mask still gives the right residue. With 8-bit
      // segments a base of 200, a multiple of 3 and a step of 50 give 350, which masks to 94.
      if constexpr (kSteps) operand = (base + multiples[p] * P::Field(st, k)) & P::kMask;
      if constexpr (kReport) reported[k] = report_bases ? base : operand;
      // The first segment of the group goes into the highest bits: with 8-bit segments it is
      // shifted left by 24 and the fourth by 0.
      v |= uint64_t{(P::Field(mk, k) + operand) & P::kMask} << ((3 - k) * B);
    }
    P::WideStore(out + at, v);
    if constexpr (kReport) {
      // The group is already stored when the callback runs. An error ends the loop, leaving later
      // groups unwritten, so the caller must drop the buffer.
      if (Error err = cb(seg, reported, picked); !err.ok()) return err;
    }
  }
  return Error();
}

}  // namespace

// Looks the vector up under a shared lock and draws it with no lock held, so a slow draw does not
// block readers. Two threads may draw the same key at once; emplace then keeps the entry that got
// there first.
Result<SparseSegmented> PrewiredVector(uint64_t domain_id, hv::Model model, hv::Prewired p) {
  if (!IsKnownModel(model)) return UnknownModelError(model);
  PrewiredCache& cache = Cache();
  const auto key = std::make_tuple(domain_id, static_cast<int32_t>(model), static_cast<int32_t>(p));
  {
    std::shared_lock lock(cache.mu);
    auto it = cache.vectors.find(key);
    // Returned by value while the lock is held, so a later clear() cannot pull the entry out from
    // under the caller.
    if (it != cache.vectors.end()) return it->second;
  }
  Result<SparseSegmented> drawn = Domain(domain_id).NewSparseSegmentedPrewired(model, p);
  if (!drawn.ok()) return drawn.error();
  std::unique_lock lock(cache.mu);
  // Emptying happens before the insert: with 64 entries present, the map drops to 0 and then holds
  // 1, so it never exceeds the limit.
  if (cache.vectors.size() >= kPrewiredCacheLimit) cache.vectors.clear();
  cache.vectors.emplace(key, *drawn);
  return drawn;
}

// Hashes the members' stable hashes as one list, so their order counts. Members must not be null.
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

// Collects the cores in member order, comparing each with the first, which is enough to show that
// all models agree. Members must not be null, and an empty list gives an empty vector.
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

// The comparison is exact and the sum runs in list order, so rounding decides borderline lists.
// NaN differs from 1.0 and is refused, and so is an empty list, whose sum is 0.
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
  // Picked indexes, the count included, are 32-bit.
  if (count > UINT32_MAX) {
    return Error::Refuse(Misuse::BadValue, "too many operands to compose in one bundle");
  }
  // Empty bases or multiples are allowed and mean zero offsets and no steps; a list that is given
  // must have one entry per weight.
  if (count == 0 || (!ops.bases.empty() && ops.bases.size() != count) ||
      (!ops.multiples.empty() && ops.multiples.size() != count) || marker.Model() != model) {
    return Error::Refuse(Misuse::InternalFault, "composition operands do not agree");
  }
  const auto n = static_cast<uint32_t>(count);
  // A fresh learner copies a single operand whole; otherwise it draws.
  const bool copy_whole = n == 1;
  // The anchors of a fresh learner learning these weights with load 1.0,
  // below every model's cap.
  Anchors anchors(n);
  double accumulated = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    // Weights of 0.25, 0.5 and 0.25 give the running sums 0.25, 0.75 and 1.0, each turned into the
    // anchor of its operand.
    accumulated = (1.0 * ops.weights[i]) + accumulated;
    anchors.Set(i, AnchorOf(accumulated, 1.0));
  }
  const uint8_t* zeros = kernels::ZeroOffsets();
  // Slot n keeps the zero offsets for segments that no operand wins. A null base reads as zeros in
  // the same way.
  std::vector<const uint8_t*> bases(n + 1, zeros);
  for (size_t i = 0; i < ops.bases.size(); ++i) {
    if (ops.bases[i] != nullptr) bases[i] = ops.bases[i];
  }
  // Steps need both a step vector and multiples; with either one absent, the loop without step
  // arithmetic runs.
  const bool steps = ops.step != nullptr && !ops.multiples.empty();
  std::vector<uint32_t> multiples(steps ? n + 1 : 0, 0);
  for (size_t i = 0; steps && i < n; ++i) multiples[i] = ops.multiples[i];
  // An identity marker adds nothing, so the shared zero offsets serve for it.
  const uint8_t* marker_offsets = marker.IsIdentity() ? zeros : marker.Packed().data();

  // The draws depend only on the domain and seed, so equal inputs compose to equal vectors.
  PcgStream stream = pcgFromSeed(domain_id, seed);
  PackedBuffer out = PackedBuffer::ForOverwrite(CardinalityTotalByte(model));
  const uint32_t cardinality = Cardinality(model);
  // Three runtime choices become template arguments here: the segment width, whether steps are
  // added, and the kind of winner search. The callback adds a fourth in run, so the inner loop
  // does not test for any of them.
  Error err = WithPacker(model, [&](auto packer) {
    constexpr unsigned kBits = decltype(packer)::kBits;
    auto run = [&](auto with_steps, const auto& search) {
      using Search = std::decay_t<decltype(search)>;
      constexpr bool kSteps = decltype(with_steps)::value;
      if (!cb) {
        return ComposeGroups<kBits, kSteps, false, Search>(out.data(), cardinality, stream,
                                                           copy_whole, search, marker_offsets,
                                                           bases.data(), multiples.data(),
                                                           ops.step, ops.report_bases, cb);
      }
      return ComposeGroups<kBits, kSteps, true, Search>(out.data(), cardinality, stream,
                                                        copy_whole, search, marker_offsets,
                                                        bases.data(), multiples.data(), ops.step,
                                                        ops.report_bases, cb);
    };
    auto with_search = [&](auto with_steps) {
      return WithWinnerSearch(anchors, cardinality,
                              [&](const auto& search) { return run(with_steps, search); });
    };
    return steps ? with_search(std::true_type{}) : with_search(std::false_type{});
  });
  // A failed callback ends here, before the partly written buffer can become a vector.
  if (!err.ok()) return err;
  // The result belongs to the domain passed in, which also chose the draws.
  return Domain(domain_id).NewSparseSegmented(model, std::move(out).Freeze());
}

}  // namespace mirvanta::hv::composite_internal

namespace mirvanta::hv {

// Puts the pieces in a fixed order: kind, model, signature, the caller's fields, the seed, then
// tail. fields and tail must bring their own leading separators, and the seed appears only once
// the object is composed.
std::string CompositeBase::Text(std::string_view kind, std::string_view sig,
                                std::string_view fields, std::string_view tail) const {
  using ull = unsigned long long;
  std::string out(kind);
  out += "(m=" + ModelText(Model()) + ", ";
  out += sig;
  out += base::Sprintf("=0x%016llx", ull{signature_});
  out += fields;
  if (Composed()) out += base::Sprintf(", seed=0x%016llx", ull{seed_});
  out += tail;
  out += ")";
  return out;
}

}  // namespace mirvanta::hv
