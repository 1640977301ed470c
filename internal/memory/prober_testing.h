// Test support for the prober and relational tests: a real store of a
// chosen model and noise multiplier (in memory or on disk), with items and
// index entries placed exactly where a test wants them.
#ifndef MIRVANTA_MEMORY_PROBER_TESTING_H_
#define MIRVANTA_MEMORY_PROBER_TESTING_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/hv/domain.h"
#include "internal/hv/model.h"
#include "internal/hv/ops.h"
#include "internal/hv/sparse_segmented.h"
#include "internal/kv/kv_testing.h"
#include "internal/memory/associative_index.h"
#include "internal/memory/badger/store.h"
#include "internal/memory/picker_testing.h"
#include "internal/memory/producer.h"
#include "internal/memory/substrate.h"

namespace mirvanta::memory::testing {

// A store of `model`, stream seed 1, with a "session" index whose noise
// multiplier is `multiplier`; closed at the end.
class ProbeStore {
 public:
  ProbeStore(StoreAt at, hv::Model model, uint32_t multiplier = 16) : model_(model) {
    if (at == StoreAt::kDisk) temp_ = std::make_unique<kv::testing::TempDir>();
    api::MemoryOpt opt;
    opt.set_name("prober");
    opt.set_model(static_cast<api::Model>(model));
    opt.set_seed(1);
    opt.mutable_index_opt()->set_hint("session");
    opt.mutable_index_opt()->set_noise_multiplier_over_nominal(multiplier);
    auto store = badger::Create(Ctx(), temp_ ? temp_->path() + "/db" : "", &opt);
    EXPECT_TRUE(store.ok()) << store.error().Text();
    if (store.ok()) store_ = *store;
  }
  ~ProbeStore() {
    if (store_) (void)store_->Close(Ctx());
  }
  ProbeStore(const ProbeStore&) = delete;
  ProbeStore& operator=(const ProbeStore&) = delete;

  bool ok() const { return store_ != nullptr; }
  hv::Model model() const { return model_; }
  badger::Memory& store() { return *store_; }
  std::shared_ptr<Substrate> substrate() { return store_->Substrate(); }
  AssociativeIndex& index() { return *store_->Index(); }

  std::shared_ptr<api::Chunk> Set(const std::shared_ptr<ChunkProducer>& producer) {
    auto chunk = store_->Set(Ctx(), producer, nullptr);
    EXPECT_TRUE(chunk.ok()) << chunk.error().Text();
    return chunk.ok() ? *chunk : nullptr;
  }

  // Stores the terminal `note` of domain 0 and returns its code.
  HB Terminal(const std::string& note) {
    Set(TerminalCode(note, "", nullptr, {}));
    return std::make_shared<hv::SparseSegmented>(
        hv::Domain(0).NewSparseSegmentedFromSeedWord(model_, note).value());
  }

  // Writes the item cell of the seeded code (domain, seed) as producers do,
  // with `note`, and returns the code. The seed's top 16 bits are its hint.
  HB Item(uint64_t seed, const std::string& note, uint64_t domain = 0) {
    HB code = Seeded(domain, seed, model_);
    auto view = store_->NewMutableView(nullptr);
    EXPECT_TRUE(view.ok()) << view.error().Text();
    if (!view.ok()) return code;
    auto chunk = WriteItemMemory(Ctx(), **view, api::TERMINAL, code->Core(), nullptr, 0, note, "",
                                 nullptr);
    EXPECT_TRUE(chunk.ok()) << chunk.error().Text();
    base::Error err = (*view)->Commit(0);
    EXPECT_TRUE(err.ok()) << err.Text();
    (*view)->Discard();
    return code;
  }

  // Impresses the first `count` ON bits of `probe` under `target`, so that
  // a probe with those bits counts `count` for target's hint.
  void Impress(const hv::HyperBinary& probe, uint32_t count, uint64_t target) {
    uint32_t done = 0;
    base::Error err = hv::EachOnBit(Ctx(), probe,
                                    [&](const std::shared_ptr<base::Context>& c, uint32_t on_idx) {
                                      if (done == count) return base::Error::Status(base::Code::Aborted);
                                      ++done;
                                      return index().Impress(c, on_idx, 0, target, "");
                                    });
    EXPECT_TRUE(err.ok() || err.Is(base::Code::Aborted)) << err.Text();
    EXPECT_EQ(done, count);
  }

  PickOutcome Pick(CodePicker& picker, const std::shared_ptr<base::Context>& ctx = Ctx()) {
    auto view = store_->NewView(nullptr);
    EXPECT_TRUE(view.ok()) << view.error().Text();
    if (!view.ok()) return {{}, view.error()};
    PickOutcome out;
    out.error = picker.Pick(ctx, **view,
                            [&](const std::shared_ptr<base::Context>&, const HB& code,
                                const std::shared_ptr<api::Chunk>& chunk) {
                              out.results.push_back({code, chunk});
                              return base::Error();
                            });
    (*view)->Discard();
    return out;
  }

 private:
  hv::Model model_;
  std::unique_ptr<kv::testing::TempDir> temp_;
  std::shared_ptr<badger::Memory> store_;
};

}  // namespace mirvanta::memory::testing

#endif  // MIRVANTA_MEMORY_PROBER_TESTING_H_
