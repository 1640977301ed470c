/*
 * Builds an index that holds only its options: the factory checks them, copies them once and hands
 * the copy to an object whose write and walk calls both fail.
 */
#include "internal/memory/index_permanent.h"

#include <cstdint>
#include <utility>

namespace mirvanta::memory {
namespace {

// The configuration a cost-bounded cache for the index would have.
constexpr uint64_t kCountersPerSlot = 8;

class PermanentIndex final : public AssociativeIndex {
 public:
  explicit PermanentIndex(std::shared_ptr<const api::IndexOpt> opt) : opt_(std::move(opt)) {}

  base::Error Impress(const std::shared_ptr<base::Context>&, uint32_t, uint64_t, uint64_t,
                      std::string_view) override {
    return base::Error::Status(base::Code::Unimplemented);
  }

  // The return type needs `memory::` because the method's own name hides the type inside the
  // class.
  memory::IndexEntryPrototype IndexEntryPrototype() const override {
    return *IndexEntryPrototype16();
  }

  // Shares ownership of the copy, so a caller may keep it after the index is gone.
  std::shared_ptr<const api::IndexOpt> IndexOpt() const override { return opt_; }

  base::Error Iterate(const std::shared_ptr<base::Context>&, uint32_t,
                      const IndexEntryCallback&) const override {
    return base::Error::Status(base::Code::Unimplemented);
  }

 private:
  const std::shared_ptr<const api::IndexOpt> opt_;
};

}  // namespace

base::Result<std::shared_ptr<AssociativeIndex>> NewPermanentIndex(
    const std::shared_ptr<base::Context>&, const api::IndexOpt* opt) {
  if (opt == nullptr) return base::Error::Refuse(base::Misuse::Missing, "no index options");
  // Widened before multiplying: 2^29 slots give 2^32, where 32-bit arithmetic would wrap to 0 and
  // be refused.
  const uint64_t counters = kCountersPerSlot * uint64_t{opt->slot_count()};
  if (counters == 0) {
    return base::Error::New(base::Code::Aborted,
                            "creation failed: the cache needs a counter count above 0");
  }
  // Copied here, so the caller may change or free `*opt` afterwards.
  return std::shared_ptr<AssociativeIndex>(
      std::make_shared<PermanentIndex>(std::make_shared<const api::IndexOpt>(*opt)));
}

}  // namespace mirvanta::memory
