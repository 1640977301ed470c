// An embedded, ordered, transactional store of multi-version entries, kept
// by RocksDB.
//
// Each entry is one version of one key: the key, a value, the version of
// the commit that wrote it (1, 2, 3, ... in commit order, kept across
// reopens), an expiry, one metadata byte and a discard-earlier-versions
// mark. An entry whose expiry is not later than now, or a key whose newest
// version is a deletion, is absent. Old versions disappear only in
// compaction, only once no open transaction reads them as newest, and only
// behind a newer version that is a deletion, has expired or carries the
// discard mark.
//
// All methods may be called from any thread. Close refuses new work, waits
// for running operations, ends every open transaction and iterator, and
// only then closes RocksDB; the database is closed by its destructor too.
#ifndef MIRVANTA_KV_DB_H_
#define MIRVANTA_KV_DB_H_

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/kv/errors.h"
#include "internal/kv/options.h"
#include "internal/kv/txn.h"

namespace mirvanta::kv {

class Core;

class DB {
 public:
  // Opens (for a writer: creates when missing) the database at
  // options.path, or a new in-memory one for the empty path. A directory
  // that a writer holds cannot be opened again until it is closed; a
  // directory that readers hold cannot be opened for writing.
  static base::Result<std::unique_ptr<DB>> Open(const Options& options);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // A read-only (update false) or read-write transaction.
  base::Result<std::unique_ptr<Txn>> NewTransaction(bool update);

  // Compacts everything into one level with `workers` parallel workers;
  // does nothing when no commit happened since the last flatten.
  base::Error Flatten(int workers);
  // Removes every entry. Transactions begun before keep their view; one of
  // them that read anything fails to commit.
  base::Error DropAll();
  // Puts every returned commit on disk.
  base::Error Sync();
  // Value-space collection. Values live beside their keys here, so there is
  // never a separate value file to rewrite: a valid ratio (between 0 and 1)
  // always gets the "nothing was rewritten" error (IsNothingRewritten).
  base::Error RunValueGC(double discard_ratio);
  // A second Close does nothing and succeeds.
  base::Error Close();

  bool read_only() const;
  bool in_memory() const;
  // The newest version whose commit is done.
  uint64_t last_version() const;

 private:
  explicit DB(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_DB_H_
