// Test support for the producer and road tests: stores opened in memory and
// in a temporary directory, a view of a real store seen through a substrate
// of the test's choosing (no index, an index that records, faults on
// chosen reads and writes), and readers of what a store holds.
#ifndef MIRVANTA_MEMORY_PRODUCER_TESTING_H_
#define MIRVANTA_MEMORY_PRODUCER_TESTING_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/hv/model.h"
#include "internal/kv/kv_testing.h"
#include "internal/memory/associative_index.h"
#include "internal/memory/bytes.h"
#include "internal/memory/cell.h"
#include "internal/memory/chunk_producer.h"
#include "internal/memory/substrate.h"
#include "mirvanta/api/chunk.pb.h"

namespace mirvanta::memory::testing {

// Where a test store lives.
enum class Place { kInMemory, kOnDisk };
std::string PlaceName(Place place);

// A store of `model` (seed 1, a "session" index) opened by Create, in memory
// or in a fresh temporary directory that goes with it. Closes on
// destruction.
class TestStore {
 public:
  TestStore(Place place, hv::Model model);
  ~TestStore();
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  // Empty when the store opened; else why it did not.
  const std::string& failure() const { return failure_; }
  const std::shared_ptr<Memory>& memory() const { return memory_; }
  std::shared_ptr<Substrate> substrate() const { return memory_->Substrate(); }

  // Closes the store and connects to its directory again (on disk only);
  // empty when that worked, else why not.
  std::string Reopen();

  // memory()->Set of `producer` with `session`.
  base::Result<std::shared_ptr<api::Chunk>> Set(const std::shared_ptr<ChunkProducer>& producer,
                                                const std::shared_ptr<api::Session>& session = nullptr);

  // Every live cell in key order, keyed by its key bytes (values included).
  std::map<std::string, Cell> Cells() const;
  // The cells whose keys begin with `prefix`.
  std::map<std::string, Cell> CellsWithPrefix(const std::string& prefix) const;

 private:
  std::unique_ptr<kv::testing::TempDir> temp_;  // on disk only
  std::string dir_;
  std::string failure_;
  std::shared_ptr<Memory> memory_;
};

// One impression as the recording index saw it.
struct Impression {
  uint32_t slot = 0;
  uint64_t domain = 0;
  uint64_t target = 0;
  std::string debug;
};

// An index that keeps every impression in order and can fail the n-th
// (counting from 1) with `fail_with`.
class RecordingIndex final : public AssociativeIndex {
 public:
  base::Error Impress(const std::shared_ptr<base::Context>& ctx, uint32_t slot, uint64_t domain,
                      uint64_t target, std::string_view debug) override;
  memory::IndexEntryPrototype IndexEntryPrototype() const override;
  std::shared_ptr<const api::IndexOpt> IndexOpt() const override;
  base::Error Iterate(const std::shared_ptr<base::Context>& ctx, uint32_t slot,
                      const IndexEntryCallback& cb) const override;

  std::vector<Impression> impressions;
  size_t fail_at = 0;  // 0: never
  base::Error fail_with;
};

// A substrate that forwards to a real store's but answers Index() with
// `index` (null: no index), and SO() with `so` when one is given (the
// store's own otherwise).
class IndexOverride final : public Substrate {
 public:
  IndexOverride(std::shared_ptr<Substrate> inner, std::shared_ptr<AssociativeIndex> index,
                std::optional<hv::SparseOperation> so = std::nullopt)
      : inner_(std::move(inner)), index_(std::move(index)), so_(std::move(so)) {}
  base::Error Compact(const std::shared_ptr<base::Context>& ctx) override;
  base::Error Disconnect(const std::shared_ptr<base::Context>& ctx) override;
  base::Error DropAll(const std::shared_ptr<base::Context>& ctx) override;
  std::shared_ptr<Memory> HostMemory() override;
  std::shared_ptr<AssociativeIndex> Index() override { return index_; }
  base::Result<std::shared_ptr<SubstrateMutableView>> NewMutableView(
      const std::shared_ptr<api::Session>& session) override;
  base::Result<std::shared_ptr<SubstrateView>> NewView(
      const std::shared_ptr<api::Session>& session) override;
  hv::SparseOperation SO() override { return so_ ? *so_ : inner_->SO(); }

 private:
  std::shared_ptr<Substrate> inner_;
  std::shared_ptr<AssociativeIndex> index_;
  std::optional<hv::SparseOperation> so_;
};

// A mutable view of a real store whose Host() is `host` and whose Get and
// Set can be made to fail (for keys that begin with the given bytes).
class FaultyView final : public SubstrateMutableView {
 public:
  FaultyView(std::shared_ptr<SubstrateMutableView> inner, std::shared_ptr<Substrate> host)
      : inner_(std::move(inner)), host_(std::move(host)) {}

  void Discard() override { inner_->Discard(); }
  base::Result<Cell> Get(const std::shared_ptr<base::Context>& ctx, const Bytes& key) override;
  std::shared_ptr<Substrate> Host() override { return host_; }
  base::Result<bool> KeyExists(const std::shared_ptr<base::Context>& ctx,
                               const Bytes& key) override;
  base::Error Scan(const std::shared_ptr<base::Context>& ctx, const RowColumnSelector& rcs,
                   VersionSelector* vs, CellConsumer& cs) override {
    return inner_->Scan(ctx, rcs, vs, cs);
  }
  std::shared_ptr<api::Session> Session() override { return inner_->Session(); }
  base::Error Commit(uint64_t ts) override { return inner_->Commit(ts); }
  base::Error Delete(const std::shared_ptr<base::Context>& ctx, const Bytes& key) override {
    return inner_->Delete(ctx, key);
  }
  base::Error Set(const std::shared_ptr<base::Context>& ctx, const Cell& c,
                  bool discard_earlier_versions) override;

  // Faults: reads (writes) of keys that begin with these bytes fail with
  // the given error, and existence tests of them answer false, as a
  // failing substrate does; empty prefixes fault nothing.
  std::string fail_get_prefix;
  base::Error get_error;
  std::string fail_set_prefix;
  base::Error set_error;
  int sets = 0;  // writes that reached the store

 private:
  std::shared_ptr<SubstrateMutableView> inner_;
  std::shared_ptr<Substrate> host_;
};

// Runs `producer` over a new mutable view of `store` seen through `host`
// (the store itself when null), commits when it succeeds, discards always.
// `shape` may adjust the view (faults) before the producer runs.
base::Result<std::shared_ptr<api::Chunk>> ProduceThrough(
    TestStore& store, const std::shared_ptr<Substrate>& host,
    const std::shared_ptr<ChunkProducer>& producer,
    const std::function<void(FaultyView&)>& shape = nullptr,
    const std::shared_ptr<api::Session>& session = nullptr);

// The item key bytes of (domain, seed) and the jump key bytes of a
// reference, under the prefixes at load.
std::string ItemKey(uint64_t domain, uint64_t seed);
std::string JumpKey(uint64_t domain, const std::string& ns, const std::string& token,
                    uint64_t seed);

// A reference message.
std::shared_ptr<api::ChunkReference> Ref(const std::string& domain, const std::string& ns,
                                         const std::string& token);

// The decoded chunk of a cell's value.
api::Chunk ChunkOf(const Cell& cell);

}  // namespace mirvanta::memory::testing

#endif  // MIRVANTA_MEMORY_PRODUCER_TESTING_H_
