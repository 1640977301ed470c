// The oracle: version numbers, read versions, conflict detection and the
// commit queue.
//
// Every commit with writes takes the next version. A transaction reads at
// the newest version whose commit, and every commit before it, has reached
// RocksDB ("done"), so it never sees half of the commits before it.
//
// Commits queue up. The writer at the head of the queue leads: it checks
// and numbers every queued commit in order, writes all of them to RocksDB
// in one batch, marks them done and wakes their threads; a commit therefore
// returns only once it and every commit before it are done, and a
// transaction begun after a commit returned sees it. Grouping commits this
// way costs one RocksDB write for many commits, as RocksDB's own group
// commit would, while keeping versions in write order.
//
// Conflicts: each numbered commit leaves a record of the keys it wrote
// (64-bit fingerprints) for as long as some open read-write transaction
// began before it. A commit fails when a record newer than its read version
// names a key it read. Two different keys with the same fingerprint make a
// spurious conflict, never a missed one.
#ifndef MIRVANTA_KV_ORACLE_H_
#define MIRVANTA_KV_ORACLE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include <rocksdb/status.h>

namespace mirvanta::kv {

uint64_t KeyFingerprint(std::string_view key);

// One commit waiting in the queue.
struct CommitRequest {
  // Filled by the committer.
  uint64_t read_version = 0;
  const std::vector<uint64_t>* reads = nullptr;  // sorted, unique
  std::vector<uint64_t> writes;
  size_t bytes = 0;       // size of its entries, to bound a group
  bool drop_all = false;  // conflicts with every read; always alone in its group
  const void* payload = nullptr;  // what the group writer encodes
  // Filled by the leader, with the oracle's mutex held.
  uint64_t version = 0;  // 0: conflict
  rocksdb::Status status;
  bool done = false;
  std::condition_variable cv;
};

class Oracle {
 public:
  // Writes one group: the requests with a version (the others lost to a
  // conflict), plus the new version bound `lease` when it is not 0.
  using GroupWriter =
      std::function<rocksdb::Status(const std::vector<CommitRequest*>& group, uint64_t lease)>;

  // Starts numbering after `last_version`, the version bound kept on disk.
  Oracle(uint64_t last_version, GroupWriter writer);

  // How far past the last persisted bound a new bound reaches. Only a group
  // that crosses the bound writes a new one, so the counter costs one small
  // extra write per this many commits; after a crash numbering resumes
  // above the bound, leaving a gap.
  static constexpr uint64_t kLeaseSpan = 10000;

  std::mutex& mu() { return mu_; }

  // Registers a transaction and returns its read version. Needs mu().
  uint64_t BeginLocked(bool update);
  // Unregisters a transaction begun with `read_version`.
  void End(bool update, uint64_t read_version);

  // Queues `request` and returns once it is done: with a version and the
  // write's status, or with version 0 after a conflict.
  void Commit(CommitRequest* request);

  // The newest done version (what a transaction begun now reads at).
  uint64_t done_version() const { return done_published_.load(std::memory_order_acquire); }
  // The last version handed out; equal to the done version while no commit
  // runs.
  uint64_t assigned_version();

  // The oldest read version of any open transaction, or the done version
  // when none is open: versions hidden behind a newer version not newer than
  // this are seen by no one and may be dropped.
  uint64_t gc_watermark() const { return gc_watermark_.load(std::memory_order_acquire); }

 private:
  struct Record {
    uint64_t version;
    bool all;  // a drop-all: conflicts with every read
    std::vector<uint64_t> writes;
  };

  bool ConflictsLocked(const CommitRequest& r) const;
  void RecomputeLocked();

  const GroupWriter writer_;
  std::mutex mu_;
  std::deque<CommitRequest*> queue_;  // guarded by mu_
  uint64_t assigned_;                 // guarded by mu_
  uint64_t done_;                     // guarded by mu_
  // Versions up to here are covered by the bound on disk.
  uint64_t lease_;  // guarded by mu_
  // Read version -> open transactions, and open read-write transactions.
  std::map<uint64_t, int> readers_;  // guarded by mu_
  std::map<uint64_t, int> writers_;  // guarded by mu_
  std::deque<Record> records_;       // guarded by mu_
  std::atomic<uint64_t> done_published_;
  std::atomic<uint64_t> gc_watermark_;
};

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_ORACLE_H_
