/*
 * Builds a knot by binding its parts' offsets into one core in the given domain and keeping the
 * parts beside it, so vector operations use the core while Parts and String read the list.
 */
#include "internal/hv/knot.h"

#include "internal/hv/ops.h"

namespace mirvanta::hv {

using base::Error;
using base::Misuse;
using base::Result;

namespace {
// Lets Parts return a reference even for a default-constructed knot, whose parts_ is null.
const std::vector<std::shared_ptr<HyperBinary>> kNoParts;
}  // namespace

Result<std::shared_ptr<Knot>> NewKnot(const hv::Domain& d,
                                      std::vector<std::shared_ptr<HyperBinary>> parts) {
  std::vector<const HyperBinary*> operands;
  operands.reserve(parts.size());
  for (const auto& part : parts) {
    // Refused here, before bind is handed the raw pointers.
    if (part == nullptr) return Error::Refuse(Misuse::Missing, "a part of the knot is missing");
    operands.push_back(part.get());
  }
  Result<SparseSegmented> core = bind(d.ID(), operands);
  if (!core.ok()) return core.error();
  auto knot = std::make_shared<Knot>();
  knot->core_ = std::move(*core);
  knot->parts_ = std::make_shared<const std::vector<std::shared_ptr<HyperBinary>>>(std::move(parts));
  return knot;
}

const std::vector<std::shared_ptr<HyperBinary>>& Knot::Parts() const {
  return parts_ ? *parts_ : kNoParts;
}

std::string Knot::String() const {
  std::string out = "kt{";
  const auto& parts = Parts();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i]->String();
  }
  out += "}";
  return out;
}

}  // namespace mirvanta::hv
