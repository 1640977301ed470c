// What a walk over a transaction's view covers and brings back (see
// iterator.h for the walk itself).
#ifndef MIRVANTA_KV_ITERATOR_OPTIONS_H_
#define MIRVANTA_KV_ITERATOR_OPTIONS_H_

#include <string_view>

namespace mirvanta::kv {

struct IteratorOptions {
  std::string_view prefix;  // empty: every key
  bool all_versions = false;
  // When false, entries come without values (the value is never copied).
  bool values = true;
  // Reads ahead in large sequential chunks; worth it for long walks that
  // need values.
  bool prefetch = false;
};

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_ITERATOR_OPTIONS_H_
