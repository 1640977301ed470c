// Registry<T>: named objects shared by pointer, read far more than written.
//
// Three call disciplines, for three kinds of user:
//  - Peek reads without any lock and writes no shared memory: readers on
//    many threads never wait for one another nor for a registration. The
//    object it gives stays alive as long as the registry, even once a later
//    registration replaces it, so it may be used freely (it may call back
//    into the registry, or into anything else).
//  - Find gives a share of the object, for users that keep it.
//  - WithLocked calls a function with the registry's read lock held until
//    it returns, for users whose objects must not be replaced while one of
//    them runs. The function must not register into the same registry.
// A registration under a name replaces what was there; nothing is removed,
// and an object replaced is kept (once, however often it was registered)
// until the registry goes. Registrations wait only for one another and for
// WithLocked calls.
#ifndef MIRVANTA_BASE_REGISTRY_H_
#define MIRVANTA_BASE_REGISTRY_H_

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvanta::base {

template <typename T>
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry() {
    for (std::atomic<Node*>& bucket : buckets_) {
      Node* n = bucket.load(std::memory_order_relaxed);
      while (n != nullptr) {
        Node* next = n->next;
        delete n;
        n = next;
      }
    }
  }

  // Stores `item` under `name` (any text, "" included), replacing what was
  // there. Callers refuse null items before they get here if they must.
  void Put(std::string name, std::shared_ptr<T> item) {
    std::unique_lock lock(mu_);
    std::atomic<Node*>& bucket = buckets_[BucketOf(name)];
    Node* n = Lookup(bucket.load(std::memory_order_relaxed), name);
    if (n == nullptr) {
      n = new Node(std::move(name), bucket.load(std::memory_order_relaxed));
      n->owner = std::move(item);
      n->item.store(n->owner.get(), std::memory_order_relaxed);
      // Publishes the node whole: a reader that finds it sees its name,
      // its successor and its object.
      bucket.store(n, std::memory_order_release);
      return;
    }
    if (n->owner != item && n->owner != nullptr) {
      // Readers may still be using the object it replaces.
      const T* old = n->owner.get();
      replaced_.emplace(old, std::move(n->owner));
    }
    n->owner = std::move(item);
    n->item.store(n->owner.get(), std::memory_order_release);
  }

  // The object under `name`, or null; alive as long as the registry.
  T* Peek(std::string_view name) const {
    Node* n = Lookup(buckets_[BucketOf(name)].load(std::memory_order_acquire), name);
    return n == nullptr ? nullptr : n->item.load(std::memory_order_acquire);
  }

  // A share of the object under `name`, or null.
  std::shared_ptr<T> Find(std::string_view name) const {
    std::shared_lock lock(mu_);
    Node* n = Lookup(buckets_[BucketOf(name)].load(std::memory_order_relaxed), name);
    return n == nullptr ? nullptr : n->owner;
  }

  // f(T* item) with the read lock held; item is null when nothing is
  // registered under `name`. Returns what f returns.
  template <typename F>
  decltype(auto) WithLocked(std::string_view name, F&& f) const {
    std::shared_lock lock(mu_);
    return std::invoke(std::forward<F>(f), Peek(name));
  }

  // The registered names in byte order.
  std::vector<std::string> Names() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    for (const std::atomic<Node*>& bucket : buckets_) {
      for (Node* n = bucket.load(std::memory_order_relaxed); n != nullptr; n = n->next) {
        out.push_back(n->name);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  // One name, never removed. Its name and successor are fixed before the
  // node is published; only its object changes afterwards.
  struct Node {
    Node(std::string n, Node* after) : name(std::move(n)), next(after) {}
    const std::string name;
    Node* const next;
    std::atomic<T*> item{nullptr};
    std::shared_ptr<T> owner;  // guarded by mu_
  };

  static constexpr size_t kBuckets = 64;

  static size_t BucketOf(std::string_view name) {
    return std::hash<std::string_view>()(name) % kBuckets;
  }

  static Node* Lookup(Node* n, std::string_view name) {
    for (; n != nullptr; n = n->next) {
      if (n->name == name) return n;
    }
    return nullptr;
  }

  mutable std::shared_mutex mu_;
  // Heads of the chains, written under mu_ and read without it.
  std::array<std::atomic<Node*>, kBuckets> buckets_{};
  std::map<const T*, std::shared_ptr<T>> replaced_;  // guarded by mu_
};

}  // namespace mirvanta::base

#endif  // MIRVANTA_BASE_REGISTRY_H_
