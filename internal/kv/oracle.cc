#include "internal/kv/oracle.h"

#include <algorithm>

namespace mirvanta::kv {

namespace {
// A group takes further commits while it stays below this size.
constexpr size_t kMaxGroupBytes = size_t{1} << 20;
}  // namespace

uint64_t KeyFingerprint(std::string_view key) { return std::hash<std::string_view>{}(key); }

Oracle::Oracle(uint64_t last_version, GroupWriter writer)
    : writer_(std::move(writer)),
      assigned_(last_version),
      done_(last_version),
      lease_(last_version),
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

uint64_t Oracle::assigned_version() {
  std::lock_guard<std::mutex> lock(mu_);
  return assigned_;
}

bool Oracle::ConflictsLocked(const CommitRequest& r) const {
  if (r.reads->empty()) return false;
  // Records are kept in version order; only those after the read version
  // can hold writes the transaction did not see.
  auto first = std::upper_bound(records_.begin(), records_.end(), r.read_version,
                                [](uint64_t v, const Record& rec) { return v < rec.version; });
  for (auto it = first; it != records_.end(); ++it) {
    if (it->all) return true;
    for (uint64_t w : it->writes) {
      if (std::binary_search(r.reads->begin(), r.reads->end(), w)) return true;
    }
  }
  return false;
}

void Oracle::Commit(CommitRequest* request) {
  static const std::vector<uint64_t> kNoReads;
  if (request->reads == nullptr) request->reads = &kNoReads;
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(request);
  while (!request->done && request != queue_.front()) request->cv.wait(lock);
  if (request->done) return;

  // Lead: number the group in queue order. A drop-all goes alone.
  std::vector<CommitRequest*> group;
  size_t bytes = 0;
  for (CommitRequest* r : queue_) {
    if (!group.empty() && (r->drop_all || group.front()->drop_all || bytes >= kMaxGroupBytes)) break;
    group.push_back(r);
    bytes += r->bytes;
  }
  uint64_t lease = 0;
  for (CommitRequest* r : group) {
    if (r->drop_all) {
      r->version = ++assigned_;
      records_.push_back(Record{r->version, true, {}});
    } else if (ConflictsLocked(*r)) {
      r->version = 0;
    } else {
      r->version = ++assigned_;
      records_.push_back(Record{r->version, false, std::move(r->writes)});
    }
  }
  if (assigned_ > lease_) {
    lease_ = assigned_ + kLeaseSpan;
    lease = lease_;
  }
  uint64_t last = assigned_;
  bool any = std::any_of(group.begin(), group.end(), [](CommitRequest* r) { return r->version != 0; });
  rocksdb::Status s;
  if (any) {
    if (group.front()->drop_all) {
      // The mutex stays held: a transaction begins either before the drop
      // (its snapshot still holds every entry) or after it (it reads at the
      // drop's version), never in between.
      s = writer_(group, lease);
    } else {
      lock.unlock();
      s = writer_(group, lease);
      lock.lock();
    }
  }
  // A failed write still counts as done: its versions stay unused.
  if (!s.ok() && lease != 0) lease_ = 0;
  done_ = last;
  done_published_.store(done_, std::memory_order_release);
  RecomputeLocked();
  for (CommitRequest* r : group) {
    queue_.pop_front();
    r->status = s;
    r->done = true;
    if (r != request) r->cv.notify_one();
  }
  if (!queue_.empty()) queue_.front()->cv.notify_one();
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
