// The oracle: version numbers, read versions and conflict detection.
//
// Every commit with writes takes the next version. A transaction reads at
// the newest version whose commit, and every commit before it, has reached
// RocksDB ("done"), so it never sees half of the commits before it. Commits
// are checked and numbered one at a time under the oracle's mutex, but write
// to RocksDB in parallel (so RocksDB can group them); a commit returns only
// when it is done, so a transaction begun after a commit returned sees it.
//
// Conflicts: each numbered commit leaves a record of the keys it wrote
// (64-bit fingerprints) for as long as some open read-write transaction
// began before it. A committing transaction fails when a record newer than
// its read version names a key it read. Two different keys with the same
// fingerprint make a spurious conflict, never a missed one.
#ifndef MIRVANTA_KV_ORACLE_H_
#define MIRVANTA_KV_ORACLE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

namespace mirvanta::kv {

uint64_t KeyFingerprint(std::string_view key);

class Oracle {
 public:
  // Starts numbering after `last_version`, the newest version on disk.
  explicit Oracle(uint64_t last_version);

  std::mutex& mu() { return mu_; }

  // Registers a transaction and returns its read version. Needs mu().
  uint64_t BeginLocked(bool update);
  // Unregisters a transaction begun with `read_version`.
  void End(bool update, uint64_t read_version);

  // Checks `reads` (sorted, unique) against the commits after
  // `read_version`; on success numbers the commit, keeps the record of
  // `writes` and returns the new version, else returns 0. Waits while a
  // drop-all runs.
  uint64_t Assign(uint64_t read_version, const std::vector<uint64_t>& reads,
                  std::vector<uint64_t> writes);
  // Marks `version` as written (or failed) and waits until every version up
  // to it is done.
  void Done(uint64_t version);

  // Drop-all takes the whole oracle: with mu() held, waits for every
  // numbered commit to be done, blocks new numbering and numbers the
  // drop-all itself, whose record conflicts with every read.
  uint64_t BeginDropAllLocked(std::unique_lock<std::mutex>& lock);
  void EndDropAllLocked(uint64_t version);

  // The newest done version (what a transaction begun now reads at).
  uint64_t done_version() const { return done_published_.load(std::memory_order_acquire); }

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

  void RecomputeLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t assigned_;
  uint64_t done_;
  std::set<uint64_t> done_ahead_;  // done versions above done_
  bool dropping_ = false;
  std::map<uint64_t, int> readers_;  // read version -> open transactions
  std::map<uint64_t, int> writers_;  // read version -> open read-write transactions
  std::deque<Record> records_;
  std::atomic<uint64_t> done_published_;
  std::atomic<uint64_t> gc_watermark_;
};

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_ORACLE_H_
