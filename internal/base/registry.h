// Registry<T>: named objects shared by pointer under one reader-writer lock.
//
// Two call disciplines, for two kinds of user:
//  - Find copies the pointer out and releases the lock before returning, so
//    the object may call back into the registry (or anything else) freely
//    and a registration never waits for it.
//  - WithLocked calls a function with the read lock held until it returns,
//    for users whose objects must not be replaced while one of them runs.
//    The function must not register into the same registry.
// A registration under a name replaces what was there; nothing is removed.
#ifndef MIRVANTA_BASE_REGISTRY_H_
#define MIRVANTA_BASE_REGISTRY_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirvanta::base {

template <typename T>
class Registry {
 public:
  // Stores `item` under `name` (any text, "" included), replacing what was
  // there. Callers refuse null items before they get here if they must.
  void Put(std::string name, std::shared_ptr<T> item) {
    std::unique_lock lock(mu_);
    items_[std::move(name)] = std::move(item);
  }

  // The object under `name`, or null.
  std::shared_ptr<T> Find(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = items_.find(name);
    return it == items_.end() ? nullptr : it->second;
  }

  // f(T* item) with the read lock held; item is null when nothing is
  // registered under `name`. Returns what f returns.
  template <typename F>
  decltype(auto) WithLocked(std::string_view name, F&& f) const {
    std::shared_lock lock(mu_);
    auto it = items_.find(name);
    T* item = it == items_.end() ? nullptr : it->second.get();
    return std::invoke(std::forward<F>(f), item);
  }

  // The registered names in byte order.
  std::vector<std::string> Names() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& [name, item] : items_) out.push_back(name);
    return out;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<T>, std::less<>> items_;  // guarded by mu_
};

}  // namespace mirvanta::base

#endif  // MIRVANTA_BASE_REGISTRY_H_
