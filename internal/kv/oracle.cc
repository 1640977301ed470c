#include "internal/kv/oracle.h"

#include <algorithm>

namespace mirvanta::kv {

namespace {

// How many quick checks a committer makes for an earlier commit to finish
// before it sleeps: about a microsecond or two.
constexpr int kSpins = 256;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

uint64_t KeyFingerprint(std::string_view key) { return std::hash<std::string_view>{}(key); }

Oracle::Oracle(uint64_t last_version, Writer writer)
    : writer_(std::move(writer)),
      assigned_(last_version),
      done_(last_version),
      lease_(last_version),
      durable_(last_version),
      done_published_(last_version),
      gc_watermark_(last_version) {}

uint64_t Oracle::Begin(bool update, uint64_t* drops) {
  std::lock_guard<std::mutex> lock(mu_);
  *drops = drops_.load(std::memory_order_relaxed);
  uint64_t rv = done_;
  ++readers_[rv];
  if (update) ++writers_[rv];
  RecomputeLocked();
  return rv;
}

void Oracle::End(bool update, uint64_t read_version) {
  std::lock_guard<std::mutex> lock(mu_);
  EndLocked(update, read_version);
  RecomputeLocked();
}

void Oracle::EndLocked(bool update, uint64_t read_version) {
  auto drop = [read_version](std::map<uint64_t, int>& m) {
    auto it = m.find(read_version);
    if (it != m.end() && --it->second == 0) m.erase(it);
  };
  drop(readers_);
  if (update) drop(writers_);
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
  while (draining_) drained_.wait(lock);
  if (request->drop_all) {
    DropAllLocked(request, lock);
    return;
  }
  if (ConflictsLocked(*request)) {
    request->version = 0;
    EndLocked(true, request->read_version);
    RecomputeLocked();
    return;
  }
  uint64_t lease = NumberLocked(request);
  in_flight_.push_back(request);
  lock.unlock();
  rocksdb::Status s = writer_(*request, lease);
  std::vector<CommitRequest*> woken;
  lock.lock();
  const bool done = WrittenLocked(request, s, lease, &woken);
  lock.unlock();
  for (CommitRequest* r : woken) Wake(r);
  if (!done) AwaitDone(request);
}

uint64_t Oracle::NumberLocked(CommitRequest* r) {
  r->version = ++assigned_;
  records_.push_back(Record{r->version, r->drop_all, std::move(r->writes)});  // a drop-all writes none
  if (assigned_ > lease_) lease_ = assigned_ + kLeaseSpan;
  return r->version > durable_ ? lease_ : 0;
}

bool Oracle::WrittenLocked(CommitRequest* r, const rocksdb::Status& s, uint64_t lease,
                           std::vector<CommitRequest*>* woken) {
  // A failed write still counts as written: its version stays unused.
  r->status = s;
  r->written = true;
  if (s.ok() && lease > durable_) durable_ = lease;
  bool self = false, moved = false;
  while (!in_flight_.empty() && in_flight_.front()->written) {
    CommitRequest* f = in_flight_.front();
    in_flight_.pop_front();
    done_ = f->version;
    moved = true;
    EndLocked(true, f->read_version);  // drop-alls are never in flight
    if (f == r) {
      self = true;
    } else {
      woken->push_back(f);
    }
  }
  if (moved) {
    done_published_.store(done_, std::memory_order_release);
    RecomputeLocked();
  }
  if (in_flight_.empty() && draining_) drained_.notify_all();
  return self;
}

void Oracle::DropAllLocked(CommitRequest* r, std::unique_lock<std::mutex>& lock) {
  // Every commit numbered before the drop must be in RocksDB before the
  // drop's range deletion, and none numbered after it may get there first.
  draining_ = true;
  while (!in_flight_.empty()) drained_.wait(lock);
  uint64_t lease = NumberLocked(r);
  // The mutex stays held: a transaction begins either before the drop (its
  // snapshot still holds every entry, or it starts over when it sees the
  // count move) or after it (it reads at the drop's version).
  drops_.fetch_add(1, std::memory_order_seq_cst);
  rocksdb::Status s = writer_(*r, lease);
  // A failed write still counts as done: its version stays unused.
  r->status = s;
  if (s.ok() && lease > durable_) durable_ = lease;
  done_ = r->version;
  done_published_.store(done_, std::memory_order_release);
  RecomputeLocked();
  draining_ = false;
  drained_.notify_all();
}

void Oracle::Wake(CommitRequest* r) {
  // Under the request's mutex, which its committer takes before it
  // returns: the request outlives the notification.
  std::lock_guard<std::mutex> lock(r->mu);
  r->done.store(true, std::memory_order_release);
  r->cv.notify_one();
}

void Oracle::AwaitDone(CommitRequest* r) {
  for (int i = 0; i < kSpins && !r->done.load(std::memory_order_acquire); ++i) CpuRelax();
  std::unique_lock<std::mutex> lock(r->mu);
  r->cv.wait(lock, [r] { return r->done.load(std::memory_order_relaxed); });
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
