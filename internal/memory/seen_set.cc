/*
 * Lends seen-sets from a per-thread stack, so scopes must end in the reverse of the order they
 * began, on the thread that made them.
 */
#include "internal/memory/seen_set.h"

namespace mirvanta::memory {
namespace {

struct SeenSetStack {
  // Held by pointer so that growing the vector leaves the sets of outer scopes where they are.
  std::vector<std::unique_ptr<SeenSet>> sets;
  size_t depth = 0;  // sets[0..depth) are in use
};

thread_local SeenSetStack seen_sets;

}  // namespace

SeenSetScope::SeenSetScope(const void* index) {
  if (seen_sets.depth == seen_sets.sets.size()) {
    seen_sets.sets.push_back(std::make_unique<SeenSet>());
  }
  set_ = seen_sets.sets[seen_sets.depth++].get();
  set_->owner = index;
}

SeenSetScope::~SeenSetScope() {
  set_->Clear();
  set_->owner = nullptr;
  --seen_sets.depth;
}

bool SeenSetScope::Reading(const void* index) {
  for (size_t i = 0; i < seen_sets.depth; ++i) {
    if (seen_sets.sets[i]->owner == index) return true;
  }
  return false;
}

}  // namespace mirvanta::memory
