#include "internal/memory/prober_run.h"

#include <algorithm>
#include <array>
#include <shared_mutex>
#include <string>
#include <utility>

#include "internal/base/message_lock.h"
#include "internal/hv/model.h"
#include "internal/hv/ops.h"
#include "internal/hv/proto_registry.h"
#include "internal/memory/consumers.h"
#include "internal/memory/selectors.h"
#include "internal/memory/substrate.h"

namespace mirvanta::memory {

using base::Code;
using base::Error;

namespace {

// Hints are 16 bits in every entry layout an index can use.
constexpr uint32_t kHintCount = uint32_t{1} << 16;

// Counter tables a thread keeps for later runs; more are made when runs
// nest deeper (a callback of one run starting another).
constexpr size_t kPooledCounters = 4;

}  // namespace

// One count per possible hint, all 0 but for the hints in `touched`.
struct ProbeRun::Counter {
  std::array<uint32_t, kHintCount> counts{};
  std::vector<uint16_t> touched;  // hints whose count is not 0, first-counted first
  std::vector<uint32_t> slots;    // the probe's ON bits, while counting
  std::vector<uint16_t> qualifying;  // touched hints above the threshold, in order

  void Clear() {
    // Past an eighth of the table, one sweep of it beats the scattered
    // stores of clearing hint by hint.
    if (touched.size() > kHintCount / 8) {
      counts.fill(0);
    } else {
      for (uint16_t h : touched) counts[h] = 0;
    }
    touched.clear();
  }
};

namespace {

thread_local std::vector<std::unique_ptr<ProbeRun::Counter>> pooled_counters;

}  // namespace

base::Result<ProbeRun> ProbeRun::Open(SubstrateView& view) {
  std::shared_ptr<Substrate> host = view.Host();
  if (!host) return Error::Refuse(base::Misuse::Missing, "probe over a view without substrate?");
  std::shared_ptr<AssociativeIndex> index = host->Index();
  if (!index) {
    return Error::Refuse(base::Misuse::Missing,
                         "probe over a substrate without an associative index?");
  }
  std::shared_ptr<const api::IndexOpt> opt = index->IndexOpt();
  if (!opt) return Error::Refuse(base::Misuse::Missing, "associative index without options?");
  IndexEntryLayout layout = index->IndexEntryPrototype().Load();
  if (layout.ItemMemoryPrefix == nullptr) {
    return Error::Refuse(base::Misuse::Missing,
                         "index entry layout without item memory prefix function?");
  }
  hv::SparseOperation so = host->SO();
  // Python holds these very options too (the index's IndexOpt) and may
  // decode into them: read under the message's lock.
  uint32_t noise = 0;
  {
    std::shared_lock lock(base::MessageLock(opt.get()));
    noise = opt->noise_multiplier_over_nominal();
  }
  // 32-bit product, wrapping as the stored threshold always has.
  const uint32_t threshold = hv::RandomOverlap(so.Model()) * noise;
  return ProbeRun(std::move(index), layout, std::move(so), threshold);
}

ProbeRun::ProbeRun(std::shared_ptr<AssociativeIndex> index, IndexEntryLayout layout,
                   hv::SparseOperation so, uint32_t threshold)
    : index_(std::move(index)), layout_(layout), so_(std::move(so)), threshold_(threshold) {}

ProbeRun::ProbeRun(ProbeRun&&) noexcept = default;
ProbeRun& ProbeRun::operator=(ProbeRun&&) noexcept = default;

ProbeRun::~ProbeRun() { ReleaseCounter(); }

void ProbeRun::ReleaseCounter() {
  if (!counter_) return;
  counter_->Clear();
  if (pooled_counters.size() < kPooledCounters) pooled_counters.push_back(std::move(counter_));
  counter_.reset();
}

Error ProbeRun::Count(const std::shared_ptr<base::Context>& ctx, const hv::HyperBinary& probe) {
  if (!counter_) {
    if (pooled_counters.empty()) {
      counter_ = std::make_unique<Counter>();
    } else {
      counter_ = std::move(pooled_counters.back());
      pooled_counters.pop_back();
    }
  }
  Counter& counter = *counter_;
  // The slots first, then one pass of the index over all of them.
  std::vector<uint32_t>& slots = counter.slots;
  slots.clear();
  Error err = hv::EachOnBit(ctx, probe, [&slots](const std::shared_ptr<base::Context>&,
                                                 uint32_t on_idx) {
    slots.push_back(on_idx);
    return Error();
  });
  if (err.ok()) err = index_->CountHints(ctx, slots, counter.counts, &counter.touched);
  counted_hints_ = counter.touched.size();
  return err;
}

Error ProbeRun::Gather(const std::shared_ptr<base::Context>& ctx, SubstrateView& view) {
  if (!counter_) return Error();
  Counter& counter = *counter_;
  // A count equal to the threshold is noise; one more is a match. The
  // qualifying hints are picked out in one pass, in first-counted order.
  std::vector<uint16_t>& qualifying = counter.qualifying;
  qualifying.clear();
  for (uint16_t h : counter.touched) {
    if (counter.counts[h] > threshold_) qualifying.push_back(h);
  }

  // Every qualifying hint's items are read through one walk of the view,
  // in key order; the candidates then take first-counted order, so that
  // candidates of equal weight come out as they would from a scan per hint
  // in that order.
  std::vector<std::string> keys;
  keys.reserve(qualifying.size());
  for (uint16_t h : qualifying) {
    base::Result<Bytes> prefix = layout_.ItemMemoryPrefix(0, h);
    if (!prefix.ok()) return prefix.error();
    keys.push_back(prefix->ToString());
  }
  std::vector<uint32_t> order(qualifying.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&keys](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  bool apart = true;
  for (size_t i = 1; i < order.size() && apart; ++i) {
    const std::string& before = keys[order[i - 1]];
    const std::string& here = keys[order[i]];
    apart = here > before && !here.starts_with(before);
  }
  // A layout whose prefixes of two hints meet (the same, or one under the
  // other) is read a hint at a time in first-counted order, as it comes.
  if (!apart) {
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  }
  std::vector<Bytes> prefixes;
  prefixes.reserve(order.size());
  for (uint32_t i : order) prefixes.push_back(Bytes::Own(std::move(keys[i])));

  uint32_t weight = 0;
  uint32_t group = 0;
  size_t kept_bytes = 0;
  std::vector<Candidate> found;
  std::vector<uint32_t> group_of;
  ElementalFromItemMemory consumer(
      [&](const std::shared_ptr<base::Context>&, const std::shared_ptr<hv::HyperBinary>& code,
          const std::shared_ptr<api::Chunk>& chunk) {
        Candidate c;
        c.weight = weight;
        c.aux = chunk;
        const size_t bytes = hv::CardinalityTotalByte(code->Model());
        if (kept_bytes + bytes <= kept_code_bytes_) {
          kept_bytes += bytes;
          c.code = code;
        }
        found.push_back(std::move(c));
        group_of.push_back(group);
        return Error();
      });
  const auto begin = [&](size_t i) {
    group = order[i];
    weight = counter.counts[qualifying[group]];
    return Error();
  };
  Error err = apart ? view.ScanPrefixes(ctx, prefixes, begin, consumer)
                    : view.SubstrateView::ScanPrefixes(ctx, prefixes, begin, consumer);
  if (!err.ok()) return err;
  // First-counted order: a counting sort of the candidates by their hint's
  // place among the qualifying ones.
  std::vector<uint32_t> at(qualifying.size() + 1, 0);
  for (uint32_t g : group_of) ++at[g + 1];
  for (size_t g = 1; g < at.size(); ++g) at[g] += at[g - 1];
  const size_t base = candidates_.size();
  candidates_.resize(base + found.size());
  for (size_t i = 0; i < found.size(); ++i) candidates_[base + at[group_of[i]]++] = std::move(found[i]);
  ReleaseCounter();
  return Error();
}

Error ProbeRun::Emit(const std::shared_ptr<base::Context>& ctx, const OnPickedCode& each_op) {
  const auto lighter = [](const Candidate& a, const Candidate& b) { return a.weight < b.weight; };
  std::make_heap(candidates_.begin(), candidates_.end(), lighter);
  const uint32_t full = so_.Cardinality();
  while (!candidates_.empty()) {
    std::pop_heap(candidates_.begin(), candidates_.end(), lighter);
    Candidate c = std::move(candidates_.back());
    candidates_.pop_back();
    // Every ON bit of the probe points at this item: the probe is the item.
    if (c.weight == full) continue;
    if (!c.code) {
      // The gathering scan rebuilt this code once already, so this only
      // fails where memory does.
      base::Result<std::shared_ptr<hv::HyperBinary>> code =
          hv::UnloadHyperBinary(ctx, c.aux->has_elemental() ? &c.aux->elemental() : nullptr);
      if (!code.ok()) {
        return Error::Newf(Code::FailedPrecondition, "failed to get elemental: %s",
                           code.error().Text().c_str());
      }
      if (!*code) return Error::New(Code::FailedPrecondition, "failed to get elemental: no vector");
      c.code = std::move(*code);
    }
    c.aux->set_weight(c.weight);
    if (!each_op) continue;
    Error err = each_op(ctx, c.code, c.aux);
    if (!err.ok()) {
      candidates_.clear();
      return err;
    }
  }
  return Error();
}

}  // namespace mirvanta::memory
