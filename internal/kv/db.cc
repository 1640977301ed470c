/*
 * Passes each call on to the shared Core and adds no locking or checks of its own, so threading,
 * state and error rules are changed there. Open and NewTransaction unwrap Core's result: a failure
 * goes back unchanged, a success moves into the new handle.
 */
#include "internal/kv/db.h"

#include "internal/kv/core.h"

namespace mirvanta::kv {

base::Result<std::unique_ptr<DB>> DB::Open(const Options& options) {
  auto core = Core::Open(options);
  if (!core.ok()) return core.error();
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<DB>(new DB(std::move(core.value())));
}

// A destructor has no one to report to; callers who care call Close first.
DB::~DB() { (void)core_->Close(); }

base::Result<std::unique_ptr<Txn>> DB::NewTransaction(bool update) {
  auto state = core_->Begin(update);
  if (!state.ok()) return state.error();
  return std::unique_ptr<Txn>(new Txn(std::move(state.value())));
}

base::Error DB::Flatten(int workers) { return core_->Flatten(workers); }
base::Error DB::DropAll() { return core_->DropAll(); }
base::Error DB::Sync() { return core_->Sync(); }
base::Error DB::RunValueGC(double discard_ratio) { return core_->RunValueGC(discard_ratio); }
base::Error DB::Close() { return core_->Close(); }

bool DB::read_only() const { return core_->options().read_only; }
bool DB::in_memory() const { return core_->in_memory(); }
uint64_t DB::last_version() const { return core_->oracle().done_version(); }

}  // namespace mirvanta::kv
