// View: one transaction of the store's key-value database, seen through the
// memory's storage contract. A read-only view serves as SubstrateView, a
// read-write one as SubstrateMutableView; one type serves both, and a
// read-only view refuses writes with the key-value layer's own error.
//
// What a caller may rely on:
//  - Reads see the database as it was when the view was opened, plus, in a
//    read-write view, the view's own pending writes.
//  - Set copies the cell's key and value: the caller may change its bytes
//    at once.
//  - A view is used by one thread at a time, but it is never freed or torn
//    under a call: a Discard from another thread waits for the call running
//    on the view, and a Discard from inside a scan's consumer takes effect
//    when the scan returns. A view dropped without Discard discards itself.
//  - After the store is closed, every operation but Discard, Host and
//    Session is refused ("store is closed"); so is a scan of a discarded
//    view, and every operation of a view that was never opened.
#ifndef MIRVANTA_BADGER_VIEW_H_
#define MIRVANTA_BADGER_VIEW_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/kv/txn.h"
#include "internal/memory/cell.h"
#include "internal/memory/substrate.h"
#include "mirvanta/api/quenlith.pb.h"

namespace mirvanta::badger {

class Memory;

class View final : public memory::SubstrateMutableView {
 public:
  // A view over no transaction (it was never opened): Host and Session
  // give null, every other operation but Discard is refused.
  View() = default;
  // A view over `txn`, opened by `store`.
  View(std::shared_ptr<Memory> store, std::unique_ptr<kv::Txn> txn,
       std::shared_ptr<api::Session> session);
  ~View() override;

  base::Error Commit(uint64_t ts) override;
  base::Error Delete(const std::shared_ptr<base::Context>& ctx, const memory::Bytes& key) override;
  void Discard() override;
  // A missing, deleted or expired key gives the empty cell; another failure
  // of the lookup is Internal "Get: %v".
  base::Result<memory::Cell> Get(const std::shared_ptr<base::Context>& ctx,
                                 const memory::Bytes& key) override;
  std::shared_ptr<memory::Substrate> Host() override;
  // A lookup failure is logged to ctx's logger ("unexpected error found")
  // and answers false.
  base::Result<bool> KeyExists(const std::shared_ptr<base::Context>& ctx,
                               const memory::Bytes& key) override;
  base::Error Scan(const std::shared_ptr<base::Context>& ctx, const memory::RowColumnSelector& rcs,
                   memory::VersionSelector* vs, memory::CellConsumer& cs) override;
  // One walk of the database for all the prefixes: a seek for each prefix
  // whose keys do not follow straight on from the last one's.
  base::Error ScanPrefixes(const std::shared_ptr<base::Context>& ctx,
                           std::span<const memory::Bytes> prefixes,
                           const std::function<base::Error(size_t)>& begin,
                           memory::CellConsumer& cs) override;
  std::shared_ptr<api::Session> Session() override { return session_; }
  base::Error Set(const std::shared_ptr<base::Context>& ctx, const memory::Cell& c,
                  bool discard_earlier_versions) override;

  // Whether the view may write (false also for a view never opened).
  bool update() const { return txn_ != nullptr && txn_->update(); }

 private:
  // Refuses work on a view never opened or whose store is closed.
  base::Error CheckUsable() const;
  // What a scan that failed with `err` answers: the consumer's failure as
  // it is, the walk's as the view's refusal or error.
  base::Error ScanFailure(base::Error err, bool callee_failed) const;
  // A failure of the key-value layer, or the refusal it stands for once the
  // store is closed.
  base::Error Passed(base::Error err) const;

  const std::shared_ptr<Memory> store_;
  // Kept until the view is destroyed, so that no call ever finds it freed;
  // the transaction guards itself.
  const std::unique_ptr<kv::Txn> txn_;
  const std::shared_ptr<api::Session> session_;
  std::atomic<bool> discarded_{false};
};

// How many scans of views the calling thread is inside of; the store
// refuses Close and Disconnect there, since they would end the scan's
// transaction under it.
int ViewScanDepth();

}  // namespace mirvanta::badger

#endif  // MIRVANTA_BADGER_VIEW_H_
