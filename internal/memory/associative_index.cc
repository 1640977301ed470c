/*
 * Maps the name of an index kind to the generator that builds it, and creates an index by running
 * the generator its options name. Registration and creation meet in one process-wide registry,
 * which is filled with the built-in kinds on first use. The base class's batch and counting
 * operations are plain loops over the Impress and Iterate of the concrete kind.
 */
#include "internal/memory/associative_index.h"

#include <utility>

#include "internal/base/registry.h"
#include "internal/memory/index_permanent.h"
#include "internal/memory/index_session.h"

namespace mirvanta::memory {
namespace {

using Registry = base::Registry<IndexGenerator>;

// indexGeneratorRegistry with its lock indexRegistrarMu (the registry's own).
Registry& IndexGeneratorRegistry() {
  // C++ runs this initialiser once even when threads race, and the others wait, so nobody sees the
  // registry without both kinds. It is never deleted, so it stays usable while other statics are
  // destroyed at exit.
  static Registry* const registry = [] {
    auto* r = new Registry();
    r->Put("session", std::make_shared<IndexGenerator>(&NewSessionIndex));
    r->Put("permanent", std::make_shared<IndexGenerator>(&NewPermanentIndex));
    return r;
  }();
  return *registry;
}

}  // namespace

base::Error AssociativeIndex::ImpressAll(const std::shared_ptr<base::Context>& ctx,
                                         uint64_t domain,
                                         std::span<const IndexImpression> batch) {
  for (const IndexImpression& e : batch) {
    base::Error err = Impress(ctx, e.slot, domain, e.target, e.debug);
    if (!err.ok()) return err;
  }
  return base::Error();
}

base::Error AssociativeIndex::CountHints(const std::shared_ptr<base::Context>& ctx,
                                         std::span<const uint32_t> slots,
                                         std::span<uint32_t> counts,
                                         std::vector<uint16_t>* touched) const {
  const IndexEntryCallback count = [&](const std::shared_ptr<base::Context>&, uint32_t hint,
                                       std::string_view) {
    // This must precede the access to counts[hint]. With 65536 counters, a hint that passes also
    // fits the cast to uint16_t.
    if (hint >= counts.size()) {
      return base::Error::Refuse(base::Misuse::BadValue,
                                 base::Sprintf("index hint %u outside 16 bits", hint));
    }
    // The old count is tested: a hint found in three slots goes 0 to 3 and is appended once.
    // Counters are not cleared here, so one that starts above 0 is never appended.
    if (counts[hint]++ == 0) touched->push_back(static_cast<uint16_t>(hint));
    return base::Error();
  };
  for (uint32_t slot : slots) {
    base::Error err = Iterate(ctx, slot, count);
    if (!err.ok()) return err;
  }
  return base::Error();
}

base::Error RegisterAssociativeIndex(std::string hint, IndexGenerator gen) {
  // Calling an empty std::function throws, so it is refused before it can be stored.
  if (!gen) {
    return base::Error::Refuse(base::Misuse::Missing,
                               "no generator to register under \"" + hint + "\"");
  }
  IndexGeneratorRegistry().Put(std::move(hint), std::make_shared<IndexGenerator>(std::move(gen)));
  return base::Error();
}

base::Result<std::shared_ptr<AssociativeIndex>> NewAssociativeIndex(
    const std::shared_ptr<base::Context>& ctx, const api::IndexOpt* opt) {
  // Checked before opt->hint() is read below.
  if (opt == nullptr) return base::Error::Refuse(base::Misuse::Missing, "no index options");
  return IndexGeneratorRegistry().WithLocked(
      opt->hint(), [&](IndexGenerator* gen) -> base::Result<std::shared_ptr<AssociativeIndex>> {
        if (gen == nullptr)
          return base::Error::New(base::Code::FailedPrecondition, "not registered");
        auto index = (*gen)(ctx, opt);
        // Success with a null pointer becomes an error, so a caller that sees ok may use the
        // index.
        if (index.ok() && *index == nullptr) {
          return base::Error::New(base::Code::Internal,
                                  "index kind \"" + opt->hint() + "\" made no index");
        }
        return index;
      });
}

base::Error InitializeIndexKinds() {
  // Called only for its effect of creating the registry.
  IndexGeneratorRegistry();
  return base::Error();
}

}  // namespace mirvanta::memory
