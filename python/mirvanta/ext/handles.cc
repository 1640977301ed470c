#include "python/mirvanta/ext/handles.h"

#include <cinttypes>
#include <mutex>

#include "internal/base/error.h"

namespace mirvanta::ext {

namespace {

// Every trace line starts with this word so that it is easy to pick out of
// a program's own output.
constexpr const char* kTracePrefix = "_hv";

}  // namespace

int64_t HandleTable::Register(const Registration& as, std::shared_ptr<base::Object> object) {
  if (!object) return -1;
  const std::string_view label = as.label;
  std::unique_lock lock(mu_);
  int64_t handle = ++last_;
  if (trace_) {
    std::string text = describe_ ? describe_(*object)
                                 : base::Sprintf("%p", static_cast<const void*>(object.get()));
    std::fprintf(trace_, "%s register %.*s %s -> %" PRId64 "\n", kTracePrefix,
                 static_cast<int>(label.size()), label.data(), text.c_str(), handle);
    std::fflush(trace_);
  }
  slots_.emplace(handle, Slot{std::move(object), as, 0});
  return handle;
}

HandleTable::Found HandleTable::Lookup(int64_t handle) const {
  if (handle <= 0) return {};
  std::shared_lock lock(mu_);
  auto it = slots_.find(handle);
  if (it == slots_.end()) return {};
  const Slot& slot = it->second;
  return {slot.object, slot.as.label, slot.as.what, slot.as.by_value};
}

void HandleTable::IncRef(int64_t handle) {
  if (handle <= 0) return;
  std::unique_lock lock(mu_);
  auto it = slots_.find(handle);
  if (it == slots_.end()) return;
  int64_t count = ++it->second.count;
  if (trace_) {
    std::fprintf(trace_, "%s IncRef %" PRId64 " count %" PRId64 "\n", kTracePrefix, handle, count);
    std::fflush(trace_);
  }
}

void HandleTable::DecRef(int64_t handle) {
  if (handle <= 0) return;
  std::shared_ptr<base::Object> dropped;  // released after the lock, see below
  {
    std::unique_lock lock(mu_);
    auto it = slots_.find(handle);
    if (it == slots_.end()) return;
    if (it->second.count > 1) {
      int64_t count = --it->second.count;
      if (trace_) {
        std::fprintf(trace_, "%s DecRef %" PRId64 " count %" PRId64 "\n", kTracePrefix, handle,
                     count);
        std::fflush(trace_);
      }
      return;
    }
    // The last share of a large object may take a while to free (and its
    // destructor may reach other objects); do that outside the lock.
    dropped = std::move(it->second.object);
    slots_.erase(it);
    if (trace_) {
      std::fprintf(trace_, "%s DecRef %" PRId64 " dropped\n", kTracePrefix, handle);
      std::fflush(trace_);
    }
  }
}

int64_t HandleTable::NumHandles() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(slots_.size());
}

HandleTable& Handles() {
  static HandleTable* table = new HandleTable();  // never destroyed: nothing runs at unload
  return *table;
}

}  // namespace mirvanta::ext
