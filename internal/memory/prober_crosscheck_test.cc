// The prober and the relational pickers over a store with the session
// index against the same over a store whose index is the plain map index:
// both stores get the same writes (their composition seeds come from the
// same stream), so every answer, its order and its weight must be the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/hv/association.h"
#include "internal/hv/composite_set.h"
#include "internal/memory/badger/store.h"
#include "internal/memory/index_testing.h"
#include "internal/memory/picker.h"
#include "internal/memory/picker_testing.h"
#include "internal/memory/prober.h"
#include "internal/memory/producer_association.h"
#include "internal/memory/producer_set.h"
#include "internal/memory/relational.h"

namespace mirvanta::memory {
namespace {

using testing::Ctx;

constexpr char kMapKind[] = "map-session-for-tests";

std::shared_ptr<badger::Memory> Open(hv::Model model, const std::string& kind, uint32_t noise) {
  static const bool registered = [] {
    return RegisterAssociativeIndex(kMapKind,
                                    [](const std::shared_ptr<base::Context>&,
                                       const api::IndexOpt* opt)
                                        -> base::Result<std::shared_ptr<AssociativeIndex>> {
                                      return std::shared_ptr<AssociativeIndex>(
                                          std::make_shared<MapIndex>(
                                              std::make_shared<const api::IndexOpt>(*opt)));
                                    })
        .ok();
  }();
  EXPECT_TRUE(registered);
  api::MemoryOpt opt;
  opt.set_name("crosscheck");
  opt.set_model(static_cast<api::Model>(model));
  opt.set_seed(1);
  opt.mutable_index_opt()->set_hint(kind);
  opt.mutable_index_opt()->set_noise_multiplier_over_nominal(noise);
  auto store = badger::Create(Ctx(), "", &opt);
  EXPECT_TRUE(store.ok()) << store.error().Text();
  return store.ok() ? *store : nullptr;
}

// What a picker answers: each chunk's bytes (note and weight included), in
// the order reported, and the pick's error text.
std::pair<std::vector<std::string>, std::string> Answers(badger::Memory& store,
                                                         CodePicker& picker) {
  auto view = store.NewView(nullptr);
  EXPECT_TRUE(view.ok());
  std::vector<std::string> out;
  base::Error err = picker.Pick(Ctx(), **view,
                                [&](const std::shared_ptr<base::Context>&, const testing::HB& code,
                                    const std::shared_ptr<api::Chunk>& chunk) {
                                  out.push_back(chunk->SerializeAsString() + "|" +
                                                std::to_string(code->Core().SeedLow()));
                                  return base::Error();
                                });
  (*view)->Discard();
  return {out, err.Text()};
}

TEST(ProberCrossCheckTest, AnswersAsOverTheMapIndex) {
  struct Case {
    hv::Model model;
    int sets;
    uint32_t noise;
  };
  const Case cases[] = {
      {hv::Model::MODEL_64K_8BIT, 400, 2},
      {hv::Model::MODEL_64K_8BIT, 60, 0},
      {hv::Model::MODEL_1M_10BIT, 60, 4},
      {hv::Model::MODEL_16M_12BIT, 12, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.model));
    auto session = Open(c.model, "session", c.noise);
    auto oracle = Open(c.model, kMapKind, c.noise);
    ASSERT_TRUE(session && oracle);
    std::mt19937_64 rng(static_cast<uint64_t>(c.model) * 7 + c.noise);
    // Members drawn from a small pool (each in several sets), some sharing
    // their hint with another member; associations between pool members.
    std::vector<testing::HB> pool;
    for (int i = 0; i < 40; ++i) {
      const uint64_t seed = i % 4 == 0 ? (uint64_t{0xBEEF} << 48 | static_cast<uint64_t>(i)) : rng();
      pool.push_back(testing::Seeded(0, seed, c.model));
    }
    for (int s = 0; s < c.sets; ++s) {
      std::vector<std::shared_ptr<hv::HyperBinary>> members;
      const size_t first = rng() % pool.size();
      for (size_t k = 0; k < 3; ++k) members.push_back(pool[(first + k * 7) % pool.size()]);
      auto set = hv::NewSet(hv::Domain(0), members);
      ASSERT_TRUE(set.ok()) << set.error().Text();
      const std::string note = "s" + std::to_string(s);
      for (auto* store : {session.get(), oracle.get()}) {
        ASSERT_TRUE(store->Set(Ctx(), FromSet(*set, note, "", nullptr, {}), nullptr).ok());
      }
      if (s % 5 == 0) {
        auto assoc = Association(pool[rng() % pool.size()], "likes", pool[rng() % pool.size()],
                                 "a" + std::to_string(s), "", nullptr, {});
        ASSERT_TRUE(assoc.ok()) << assoc.error().Text();
        for (auto* store : {session.get(), oracle.get()}) {
          ASSERT_TRUE(store->Set(Ctx(), *assoc, nullptr).ok());
        }
      }
    }
    for (size_t i = 0; i < pool.size(); i += 3) {
      for (auto picker : {SetsWithMember(CodeAsPicker(pool[i])), Follow(CodeAsPicker(pool[i]), "likes"),
                          NearNeighborProber(CodeAsPicker(pool[i]))}) {
        auto got = Answers(*session, *picker);
        auto want = Answers(*oracle, *picker);
        EXPECT_EQ(got, want) << i;
      }
    }
    (void)session->Close(Ctx());
    (void)oracle->Close(Ctx());
  }
}

}  // namespace
}  // namespace mirvanta::memory
