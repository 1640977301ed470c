// Test helpers of the index tests: a fresh session index, a guard that
// gives both layout settings back their values when a test that replaces
// them ends, the plain map index that the session index is checked
// against, and a watchdog that ends a test that stops making progress.
#ifndef MIRVANTA_MEMORY_INDEX_TESTING_H_
#define MIRVANTA_MEMORY_INDEX_TESTING_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/memory/associative_index.h"
#include "internal/memory/index_entry.h"
#include "internal/memory/index_session.h"

namespace mirvanta::memory {

// A fresh session index; a failure to make one fails the test.
inline std::shared_ptr<AssociativeIndex> MakeSession() {
  api::IndexOpt opt;
  opt.set_hint("session");
  auto index = NewSessionIndex(base::Background(), &opt);
  EXPECT_TRUE(index.ok()) << index.error().Text();
  return index.ok() ? *index : nullptr;
}

// What Iterate of `slot` reports, as (hint, label) pairs, and its code.
inline std::pair<std::vector<std::pair<uint32_t, std::string>>, std::optional<base::Code>>
Reports(const AssociativeIndex& index, uint32_t slot) {
  std::vector<std::pair<uint32_t, std::string>> out;
  base::Error err =
      index.Iterate(base::Background(), slot, [&](const auto&, uint32_t h, std::string_view d) {
        out.emplace_back(h, std::string(d));
        return base::Error();
      });
  return {out, err.RootCode()};
}

class PrototypeGuard {
 public:
  PrototypeGuard()
      : main_(IndexEntryPrototype16()->Load()), debug_(IndexEntryPrototype16Debug()->Load()) {}
  ~PrototypeGuard() {
    IndexEntryPrototype16()->Store(main_);
    IndexEntryPrototype16Debug()->Store(debug_);
  }
  PrototypeGuard(const PrototypeGuard&) = delete;
  PrototypeGuard& operator=(const PrototypeGuard&) = delete;

 private:
  IndexEntryLayout main_;
  IndexEntryLayout debug_;
};

// The session index read literally: a map from slot to the record's bytes
// under one reader-writer lock; every Impress appends New's bytes to the
// slot's record, every Iterate walks the record with LoadFrom and a fresh
// seen-set, both under the layout setting read afresh. Batches and counts
// go through the interface's defaults, one entry or slot at a time. It
// refuses what the session index refuses (a broken layout, a record that
// is not a whole number of entries) with the same codes.
class MapIndex final : public AssociativeIndex {
 public:
  explicit MapIndex(std::shared_ptr<const api::IndexOpt> opt) : opt_(std::move(opt)) {}

  base::Error Impress(const std::shared_ptr<base::Context>&, uint32_t slot, uint64_t,
                      uint64_t target, std::string_view debug) override {
    const IndexEntryLayout layout = IndexEntryPrototype16()->Load();
    if (base::Error err = layout.Check(); !err.ok()) return err;
    std::unique_lock lock(mu_);
    std::vector<uint8_t>& record = records_[slot];
    if (record.size() % static_cast<size_t>(layout.Stride) != 0) return Misaligned();
    layout.New(target, debug).AppendTo(&record);
    return base::Error();
  }

  memory::IndexEntryPrototype IndexEntryPrototype() const override {
    return *IndexEntryPrototype16();
  }

  std::shared_ptr<const api::IndexOpt> IndexOpt() const override { return opt_; }

  base::Error Iterate(const std::shared_ptr<base::Context>& ctx, uint32_t slot,
                      const IndexEntryCallback& cb) const override {
    const IndexEntryLayout layout = IndexEntryPrototype16()->Load();
    if (base::Error err = layout.Check(); !err.ok()) return err;
    std::shared_lock lock(mu_);
    auto it = records_.find(slot);
    if (it == records_.end()) return base::Error();
    const std::vector<uint8_t>& record = it->second;
    if (record.size() % static_cast<size_t>(layout.Stride) != 0) return Misaligned();
    std::unordered_set<uint32_t> seen;
    for (size_t pt = 0; pt < record.size(); pt += static_cast<size_t>(layout.Stride)) {
      base::Result<IndexEntry> entry = layout.LoadFrom(record, static_cast<int64_t>(pt));
      if (!entry.ok()) return entry.error();
      const uint32_t hint = entry->Hint();
      if (!seen.insert(hint).second) continue;
      if (base::Error err = cb(ctx, hint, entry->Debug()); !err.ok()) return err;
    }
    return base::Error();
  }

  // Every slot with a record, in increasing order.
  std::vector<uint32_t> Slots() const {
    std::shared_lock lock(mu_);
    std::vector<uint32_t> out;
    for (const auto& [slot, record] : records_) out.push_back(slot);
    return out;
  }

 private:
  static base::Error Misaligned() {
    return base::Error::New(base::Code::FailedPrecondition,
                            "index record not a multiple of the stride");
  }

  const std::shared_ptr<const api::IndexOpt> opt_;
  mutable std::shared_mutex mu_;
  std::map<uint32_t, std::vector<uint8_t>> records_;  // guarded by mu_
};

// Fails the test, ending the process, when `progress` stops moving for a
// long time: a deadlock would otherwise hang the run.
class Watchdog {
 public:
  explicit Watchdog(const std::atomic<long>& progress, const char* what)
      : thread_([this, &progress, what] {
          long last = -1;
          int still = 0;
          std::unique_lock lock(mu_);
          while (!done_) {
            cv_.wait_for(lock, std::chrono::seconds(1));
            const long now = progress.load();
            still = now == last ? still + 1 : 0;
            last = now;
            if (still >= kStillSeconds) {
              std::fprintf(stderr, "no progress for %d s: %s\n", kStillSeconds, what);
              std::fflush(stderr);
              std::_Exit(1);
            }
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  static constexpr int kStillSeconds = 60;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_INDEX_TESTING_H_
