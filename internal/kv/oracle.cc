#include "internal/kv/oracle.h"

#include <algorithm>
#include <functional>

namespace mirvanta::kv {

uint64_t KeyFingerprint(std::string_view key) { return std::hash<std::string_view>{}(key); }

Oracle::Oracle(uint64_t last_version)
    : assigned_(last_version),
      done_(last_version),
      done_published_(last_version),
      gc_watermark_(last_version) {}

uint64_t Oracle::BeginLocked(bool update) {
  uint64_t rv = done_;
  ++readers_[rv];
  if (update) ++writers_[rv];
  RecomputeLocked();
  return rv;
}

void Oracle::End(bool update, uint64_t read_version) {
  std::lock_guard<std::mutex> lock(mu_);
  auto drop = [read_version](std::map<uint64_t, int>& m) {
    auto it = m.find(read_version);
    if (it != m.end() && --it->second == 0) m.erase(it);
  };
  drop(readers_);
  if (update) drop(writers_);
  RecomputeLocked();
}

uint64_t Oracle::Assign(uint64_t read_version, const std::vector<uint64_t>& reads,
                        std::vector<uint64_t> writes) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !dropping_; });
  // Records are kept in version order; only those after the read version
  // can hold writes this transaction did not see.
  auto first = std::upper_bound(records_.begin(), records_.end(), read_version,
                                [](uint64_t v, const Record& r) { return v < r.version; });
  if (!reads.empty()) {
    for (auto it = first; it != records_.end(); ++it) {
      if (it->all) return 0;
      for (uint64_t w : it->writes) {
        if (std::binary_search(reads.begin(), reads.end(), w)) return 0;
      }
    }
  }
  uint64_t version = ++assigned_;
  records_.push_back(Record{version, false, std::move(writes)});
  return version;
}

void Oracle::Done(uint64_t version) {
  std::unique_lock<std::mutex> lock(mu_);
  if (version == done_ + 1) {
    done_ = version;
    while (!done_ahead_.empty() && *done_ahead_.begin() == done_ + 1) {
      done_ = *done_ahead_.begin();
      done_ahead_.erase(done_ahead_.begin());
    }
    done_published_.store(done_, std::memory_order_release);
    RecomputeLocked();
    cv_.notify_all();
  } else if (version > done_) {
    done_ahead_.insert(version);
  }
  cv_.wait(lock, [this, version] { return done_ >= version; });
}

uint64_t Oracle::BeginDropAllLocked(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [this] { return !dropping_; });
  dropping_ = true;
  cv_.wait(lock, [this] { return done_ == assigned_; });
  uint64_t version = ++assigned_;
  records_.push_back(Record{version, true, {}});
  return version;
}

void Oracle::EndDropAllLocked(uint64_t version) {
  done_ = version;
  done_published_.store(done_, std::memory_order_release);
  dropping_ = false;
  RecomputeLocked();
  cv_.notify_all();
}

void Oracle::RecomputeLocked() {
  uint64_t oldest = readers_.empty() ? done_ : std::min(done_, readers_.begin()->first);
  gc_watermark_.store(oldest, std::memory_order_release);
  // A record matters to read-write transactions that began before it; new
  // ones begin at done_ or later.
  uint64_t keep_after = writers_.empty() ? done_ : std::min(done_, writers_.begin()->first);
  while (!records_.empty() && records_.front().version <= keep_after) records_.pop_front();
}

}  // namespace mirvanta::kv
