// The oracle: version numbers, read versions, conflict detection and the
// order in which commits become visible.
//
// Every commit with writes takes the next version. A transaction reads at
// the newest version whose commit, and every commit before it, has reached
// RocksDB ("done"), so it never sees half of the commits before it.
//
// A commit is checked and numbered under the oracle's mutex, then writes
// its own batch to RocksDB outside it: commits from many threads reach
// RocksDB together, and RocksDB groups them into one log write with their
// memtable inserts run side by side, as for its own concurrent writers.
// Writes may finish out of version order; a version becomes done once it
// and every version before it are written, and a commit returns only once
// it is done. A transaction begun after a commit returned therefore sees it
// and everything numbered before it. A drop-all waits for the commits in
// flight and writes with the mutex held, so it stands alone between them.
//
// A committer whose write finished before an earlier one's waits for that
// one, which is usually a matter of microseconds (both were in the same
// RocksDB write group), so it checks for a while before it sleeps. Whoever
// makes versions done wakes their committers after letting the mutex go,
// each through a mutex of the committer's own.
//
// Conflicts: each numbered commit leaves a record of the keys it wrote
// (64-bit fingerprints) for as long as some open read-write transaction
// began before it. A commit fails when a record newer than its read version
// names a key it read. Two different keys with the same fingerprint make a
// spurious conflict, never a missed one.
//
// The version bound on disk: every batch of a version above the bound that
// a finished write carried carries the current bound itself, so whichever
// of the concurrent batches survives a crash, a bound above it survives.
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

// One commit on its way through the oracle.
struct CommitRequest {
  // Filled by the committer.
  uint64_t read_version = 0;
  const std::vector<uint64_t>* reads = nullptr;  // sorted, unique
  std::vector<uint64_t> writes;
  // Conflicts with every read; never overlaps another commit. Any other
  // request is the commit of a read-write transaction begun at
  // read_version, which the oracle ends (see End) once the commit is done.
  bool drop_all = false;
  const void* payload = nullptr;  // what the writer encodes
  // Filled by the oracle, with its mutex held.
  uint64_t version = 0;  // 0: conflict
  rocksdb::Status status;
  bool written = false;  // its batch reached RocksDB (or failed to)
  // Set under `mu` when another committer's pass made it done; its own
  // committer may look without the mutex, but takes it before returning.
  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;
};

class Oracle {
 public:
  // Writes one numbered commit in one RocksDB batch, plus the new version
  // bound `lease` when it is not 0. Called from many threads at once, and
  // for a drop-all with the oracle's mutex held.
  using Writer = std::function<rocksdb::Status(const CommitRequest& request, uint64_t lease)>;

  // Starts numbering after `last_version`, the version bound kept on disk.
  Oracle(uint64_t last_version, Writer writer);

  // How far past the last persisted bound a new bound reaches. Only the
  // commits that cross the bound, and those numbered before the new bound's
  // first write has finished, carry it; the counter costs a small extra
  // write that often. After a crash numbering resumes above the bound,
  // leaving a gap.
  static constexpr uint64_t kLeaseSpan = 10000;

  // Registers a transaction and returns its read version, with the number
  // of drop-alls begun so far in *drops.
  uint64_t Begin(bool update, uint64_t* drops);
  // Unregisters a transaction begun with `read_version`.
  void End(bool update, uint64_t read_version);

  // Checks, numbers and writes `request`, and returns once it is done: with
  // a version and the write's status, or with version 0 after a conflict.
  // Unless it is a drop-all, its transaction is ended as by End.
  void Commit(CommitRequest* request);

  // How many drop-alls have begun their write. A snapshot taken after
  // Begin holds everything up to the read version when this has not moved
  // since.
  uint64_t drops() const { return drops_.load(std::memory_order_seq_cst); }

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
  // Numbers `r` and returns the bound its batch must carry (0: none).
  uint64_t NumberLocked(CommitRequest* r);
  // Records the outcome of a write that carried `lease`, makes done what
  // now can be, and adds to *woken the other committers to be told; true
  // when `r` itself is done.
  bool WrittenLocked(CommitRequest* r, const rocksdb::Status& s, uint64_t lease,
                     std::vector<CommitRequest*>* woken);
  void DropAllLocked(CommitRequest* r, std::unique_lock<std::mutex>& lock);
  void EndLocked(bool update, uint64_t read_version);
  void RecomputeLocked();
  // Tells `r`'s committer that it is done, without the oracle's mutex.
  static void Wake(CommitRequest* r);
  // Waits, without the oracle's mutex, until `r` is done.
  static void AwaitDone(CommitRequest* r);

  const Writer writer_;
  std::mutex mu_;
  // Numbered commits not yet done, in version order.
  std::deque<CommitRequest*> in_flight_;  // guarded by mu_
  // A drop-all waits for the commits in flight; no commit is numbered
  // meanwhile.
  bool draining_ = false;            // guarded by mu_
  std::condition_variable drained_;  // signalled when in_flight_ empties or draining_ ends
  uint64_t assigned_;                // guarded by mu_
  uint64_t done_;                    // guarded by mu_
  // The bound handed to batches, and the highest bound a finished write
  // carried: a batch of a version up to `durable_` follows that write in
  // RocksDB's log.
  uint64_t lease_;    // guarded by mu_
  uint64_t durable_;  // guarded by mu_
  // Read version -> open transactions, and open read-write transactions.
  std::map<uint64_t, int> readers_;  // guarded by mu_
  std::map<uint64_t, int> writers_;  // guarded by mu_
  std::deque<Record> records_;       // guarded by mu_
  std::atomic<uint64_t> drops_{0};
  std::atomic<uint64_t> done_published_;
  std::atomic<uint64_t> gc_watermark_;
};

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_ORACLE_H_
