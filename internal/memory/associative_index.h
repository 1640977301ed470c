// AssociativeIndex: for each bit position of the vector space (a slot), the
// 16-bit hints of the stored items that have that bit on; and the registry of
// index kinds through which a store builds its index from its IndexOpt.
//
// What a caller may rely on:
//  - Slots are the global indexes of ON bits, used unchanged; a hint is the
//    impressed target shifted right by 48. Entries of all domains share the
//    slots.
//  - Iterate reports each distinct hint of a slot once, with the label of its
//    first entry, in the order the hints were first impressed; a slot never
//    impressed reports nothing and succeeds; the callback's first failure
//    ends the iteration and is returned unchanged.
//  - The kinds "session" and "permanent" are registered before any lookup
//    can see the registry. NewAssociativeIndex holds the registry's read lock
//    while the generator runs, so a registration waits for running
//    generators, and a generator must not register.
#ifndef MIRVANTA_MEMORY_ASSOCIATIVE_INDEX_H_
#define MIRVANTA_MEMORY_ASSOCIATIVE_INDEX_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/object.h"
#include "internal/base/result.h"
#include "internal/memory/index_entry.h"
#include "mirvanta/api/memory.pb.h"

namespace mirvanta::memory {

// Called once per distinct hint of a slot with the label of its first entry
// ("" in the 2-byte layout). The label's bytes live until the call returns.
using IndexEntryCallback = std::function<base::Error(const std::shared_ptr<base::Context>& ctx,
                                                     uint32_t hint, std::string_view debug)>;

// One entry of a batch of impressions: Impress's arguments but the domain,
// which the whole batch shares. The label's bytes must outlive the call.
struct IndexImpression {
  uint32_t slot = 0;
  uint64_t target = 0;
  std::string_view debug;
};

class AssociativeIndex : public base::Object {
 public:
  // Records an entry for `target` under `slot`.
  virtual base::Error Impress(const std::shared_ptr<base::Context>& ctx, uint32_t slot,
                              uint64_t domain, uint64_t target, std::string_view debug) = 0;
  // Impress of every entry of `batch`, in order, up to the first failure,
  // which is returned; the entries before it stay. This default makes one
  // Impress call per entry; a kind may record the batch at once, so that an
  // iteration sees either all of the batch's entries of a slot or none.
  virtual base::Error ImpressAll(const std::shared_ptr<base::Context>& ctx, uint64_t domain,
                                 std::span<const IndexImpression> batch);
  // The entry layout: the current value of IndexEntryPrototype16.
  virtual memory::IndexEntryPrototype IndexEntryPrototype() const = 0;
  // The options the index was built from: a copy taken at construction,
  // shared with every caller, which read it and never change it.
  virtual std::shared_ptr<const api::IndexOpt> IndexOpt() const = 0;
  // cb(ctx, hint, debug) once per distinct hint recorded under `slot`.
  virtual base::Error Iterate(const std::shared_ptr<base::Context>& ctx, uint32_t slot,
                              const IndexEntryCallback& cb) const = 0;
  // Counts hints over `slots`, as Iterate of each slot in order with a
  // callback adding 1 to counts[hint] would, and appends each hint whose
  // count leaves 0 to *touched (so in the order of the hints' first
  // reports). `counts` has a counter for each of the 2^16 hints. The first
  // failure of an Iterate is returned unchanged, and a hint outside 16 bits
  // is refused; the counts made before stay. This default makes one Iterate
  // call per slot; a kind may count without the callbacks.
  virtual base::Error CountHints(const std::shared_ptr<base::Context>& ctx,
                                 std::span<const uint32_t> slots, std::span<uint32_t> counts,
                                 std::vector<uint16_t>* touched) const;
};

// The constructor of one index kind. `opt` may be null (absent options),
// which generators refuse.
using IndexGenerator = std::function<base::Result<std::shared_ptr<AssociativeIndex>>(
    const std::shared_ptr<base::Context>& ctx, const api::IndexOpt* opt)>;

// Puts `gen` under the kind name `hint`, replacing what was there. Package
// initialisation registers the built-in kinds; a null generator is refused.
base::Error RegisterAssociativeIndex(std::string hint, IndexGenerator gen);

// The index of the kind `opt->hint` names, as its generator returns it;
// FailedPrecondition "not registered" for a name without generator.
base::Result<std::shared_ptr<AssociativeIndex>> NewAssociativeIndex(
    const std::shared_ptr<base::Context>& ctx, const api::IndexOpt* opt);

// The package's start-up step: makes sure the registry exists with "session"
// and "permanent" registered, in that order. Safe to call from any thread
// any number of times; every lookup also runs it first. Never fails; the
// result fits the module's list of start-up steps.
base::Error InitializeIndexKinds();

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_ASSOCIATIVE_INDEX_H_
