/*
 * Lets tests drive producers over a real badger store and then inspect the committed cells.
 * ProduceThrough opens a mutable view on a TestStore, wraps it in a FaultyView with the wanted
 * host and faults, runs the producer and commits on success. An IndexOverride passed as host swaps
 * in an index such as RecordingIndex and leaves the other work to the store. Results are read back
 * with CellsWithPrefix, looked up by ItemKey and JumpKey and decoded by ChunkOf. A TestStore that
 * failed to open holds a null memory_, so failure() must be checked before anything else.
 */
#include "internal/memory/producer_testing.h"

#include <utility>

#include "api/codec.h"
#include "internal/memory/badger/store.h"
#include "internal/memory/consumers.h"
#include "internal/memory/keys.h"
#include "internal/memory/selectors.h"

namespace mirvanta::memory::testing {

// Serves as a GoogleTest parameter name, so each result must be unique and made of letters, digits
// or underscores.
std::string PlaceName(Place place) { return place == Place::kInMemory ? "InMemory" : "OnDisk"; }

TestStore::TestStore(Place place, hv::Model model) {
  if (place == Place::kOnDisk) {
    temp_ = std::make_unique<kv::testing::TempDir>();
    dir_ = temp_->path();
  }
  api::MemoryOpt opt;
  opt.set_name("producers");
  opt.set_model(static_cast<api::Model>(model));
  opt.set_seed(1);
  opt.mutable_index_opt()->set_hint("session");
  base::Result<std::shared_ptr<badger::Memory>> opened = badger::Create(base::Background(), dir_, &opt);
  if (!opened.ok()) {
    failure_ = opened.error().Text();
    return;
  }
  memory_ = std::move(*opened);
}

// memory_ is null after a failed open or Reopen. This body runs before the members are destroyed,
// so the store closes while its temporary directory still exists.
TestStore::~TestStore() {
  if (memory_) (void)memory_->Close(base::Background());
}

std::string TestStore::Reopen() {
  if (dir_.empty()) return "not on disk";
  base::Error err = memory_->Close(base::Background());
  // The old store is closed and released before Connect opens the same directory again. If either
  // step fails, memory_ is left null and the TestStore can serve no further calls that reach the
  // store.
  memory_.reset();
  if (!err.ok()) return err.Text();
  base::Result<std::shared_ptr<badger::Memory>> opened =
      badger::Connect(base::Background(), dir_, false, nullptr);
  if (!opened.ok()) return opened.error().Text();
  memory_ = std::move(*opened);
  return "";
}

base::Result<std::shared_ptr<api::Chunk>> TestStore::Set(
    const std::shared_ptr<ChunkProducer>& producer, const std::shared_ptr<api::Session>& session) {
  return memory_->Set(base::Background(), producer, session);
}

std::map<std::string, Cell> TestStore::CellsWithPrefix(const std::string& prefix) const {
  std::map<std::string, Cell> out;
  base::Result<std::shared_ptr<SubstrateView>> view = memory_->Substrate()->NewView(nullptr);
  if (!view.ok()) return out;
  CellConsumerFunc keep([&](const std::shared_ptr<base::Context>&, const Cell& c) {
    // The cell gets bytes of its own, so the map stays valid after the view is discarded below.
    Cell copy(Bytes::Copy(c.key.ToString()), Bytes::Copy(c.value.ToString()), c.version,
              c.expiration, c.meta);
    out.emplace(c.key.ToString(), std::move(copy));
    return base::Error();
  });
  (void)(*view)->Scan(base::Background(), *Prefix(Bytes::Copy(prefix)), nullptr, keep);
  (*view)->Discard();
  return out;
}

std::map<std::string, Cell> TestStore::Cells() const { return CellsWithPrefix(""); }

base::Error RecordingIndex::Impress(const std::shared_ptr<base::Context>&, uint32_t slot,
                                    uint64_t domain, uint64_t target, std::string_view debug) {
  // Recording comes before the fault check, so the failing call is in the list too: with fail_at =
  // 3 the third call is kept as the third entry and returns fail_with, while a fourth would
  // succeed.
  impressions.push_back({slot, domain, target, std::string(debug)});
  if (fail_at != 0 && impressions.size() == fail_at) return fail_with;
  return base::Error();
}

memory::IndexEntryPrototype RecordingIndex::IndexEntryPrototype() const {
  return memory::IndexEntryPrototype();
}

std::shared_ptr<const api::IndexOpt> RecordingIndex::IndexOpt() const {
  return std::make_shared<api::IndexOpt>();
}

base::Error RecordingIndex::Iterate(const std::shared_ptr<base::Context>&, uint32_t,
                                    const IndexEntryCallback&) const {
  return base::Error();
}

base::Error IndexOverride::Compact(const std::shared_ptr<base::Context>& ctx) {
  return inner_->Compact(ctx);
}
base::Error IndexOverride::Disconnect(const std::shared_ptr<base::Context>& ctx) {
  return inner_->Disconnect(ctx);
}
base::Error IndexOverride::DropAll(const std::shared_ptr<base::Context>& ctx) {
  return inner_->DropAll(ctx);
}
std::shared_ptr<Memory> IndexOverride::HostMemory() { return inner_->HostMemory(); }
base::Result<std::shared_ptr<SubstrateMutableView>> IndexOverride::NewMutableView(
    const std::shared_ptr<api::Session>& session) {
  return inner_->NewMutableView(session);
}
base::Result<std::shared_ptr<SubstrateView>> IndexOverride::NewView(
    const std::shared_ptr<api::Session>& session) {
  return inner_->NewView(session);
}

base::Result<Cell> FaultyView::Get(const std::shared_ptr<base::Context>& ctx, const Bytes& key) {
  // Every string starts with the empty prefix, so without the emptiness test an unset fault would
  // fail every read.
  if (!fail_get_prefix.empty() && key.ToString().starts_with(fail_get_prefix)) return get_error;
  return inner_->Get(ctx, key);
}

base::Result<bool> FaultyView::KeyExists(const std::shared_ptr<base::Context>& ctx,
                                         const Bytes& key) {
  if (!fail_get_prefix.empty() && key.ToString().starts_with(fail_get_prefix)) return false;
  return inner_->KeyExists(ctx, key);
}

base::Error FaultyView::Set(const std::shared_ptr<base::Context>& ctx, const Cell& c,
                            bool discard_earlier_versions) {
  // A faulted write returns before the counter and the real store, so sets counts just the calls
  // passed on.
  if (!fail_set_prefix.empty() && c.key.ToString().starts_with(fail_set_prefix)) return set_error;
  ++sets;
  return inner_->Set(ctx, c, discard_earlier_versions);
}

base::Result<std::shared_ptr<api::Chunk>> ProduceThrough(
    TestStore& store, const std::shared_ptr<Substrate>& host,
    const std::shared_ptr<ChunkProducer>& producer, const std::function<void(FaultyView&)>& shape,
    const std::shared_ptr<api::Session>& session) {
  std::shared_ptr<Substrate> substrate = store.substrate();
  base::Result<std::shared_ptr<SubstrateMutableView>> inner = substrate->NewMutableView(session);
  if (!inner.ok()) return inner.error();
  FaultyView view(*inner, host ? host : substrate);
  if (shape) shape(view);
  base::Result<std::shared_ptr<api::Chunk>> chunk = producer->Produce(base::Background(), view);
  if (chunk.ok()) {
    base::Error err = view.Commit(0);
    // A commit failure replaces the chunk, so callers get a chunk only once its cells are in the
    // store. Discard follows on both paths.
    if (!err.ok()) chunk = err;
  }
  view.Discard();
  return chunk;
}

std::string ItemKey(uint64_t domain, uint64_t seed) {
  return NewItemMemoryKey(domain, seed)->Marshal()->ToString();
}

// The domain and seed are passed as ready ids, but ns and token are plain texts that end up hashed
// in the key.
std::string JumpKey(uint64_t domain, const std::string& ns, const std::string& token,
                    uint64_t seed) {
  return NewJumpMemoryKey(domain, ns, token, seed)->Marshal()->ToString();
}

std::shared_ptr<api::ChunkReference> Ref(const std::string& domain, const std::string& ns,
                                         const std::string& token) {
  auto ref = std::make_shared<api::ChunkReference>();
  ref->set_domain(domain);
  ref->set_namespace_(ns);
  ref->set_token(token);
  return ref;
}

api::Chunk ChunkOf(const Cell& cell) {
  api::Chunk chunk;
  (void)api::DecodeBinary(cell.value.ToString(), &chunk);
  return chunk;
}

}  // namespace mirvanta::memory::testing
