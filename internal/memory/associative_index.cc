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
  static Registry* const registry = [] {
    auto* r = new Registry();
    r->Put("session", std::make_shared<IndexGenerator>(&NewSessionIndex));
    r->Put("permanent", std::make_shared<IndexGenerator>(&NewPermanentIndex));
    return r;
  }();
  return *registry;
}

}  // namespace

base::Error RegisterAssociativeIndex(std::string hint, IndexGenerator gen) {
  if (!gen) {
    return base::Error::Refuse(base::Misuse::Missing,
                               "no generator to register under \"" + hint + "\"");
  }
  IndexGeneratorRegistry().Put(std::move(hint), std::make_shared<IndexGenerator>(std::move(gen)));
  return base::Error();
}

base::Result<std::shared_ptr<AssociativeIndex>> NewAssociativeIndex(
    const std::shared_ptr<base::Context>& ctx, const api::IndexOpt* opt) {
  if (opt == nullptr) return base::Error::Refuse(base::Misuse::Missing, "no index options");
  return IndexGeneratorRegistry().WithLocked(
      opt->hint(), [&](IndexGenerator* gen) -> base::Result<std::shared_ptr<AssociativeIndex>> {
        if (gen == nullptr)
          return base::Error::New(base::Code::FailedPrecondition, "not registered");
        auto index = (*gen)(ctx, opt);
        if (index.ok() && *index == nullptr) {
          return base::Error::New(base::Code::Internal,
                                  "index kind \"" + opt->hint() + "\" made no index");
        }
        return index;
      });
}

base::Error InitializeIndexKinds() {
  IndexGeneratorRegistry();
  return base::Error();
}

}  // namespace mirvanta::memory
