// A store holds codes of its own model only: every composite producer,
// given its composite whole or building it from pickers, refuses a
// composite or a code of another model before anything is written,
// impressed or drawn, over the real store in memory and on disk.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/hv/association.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/domain.h"
#include "internal/hv/eav.h"
#include "internal/hv/sequence.h"
#include "internal/hv/vector.h"
#include "internal/memory/picker.h"
#include "internal/memory/picker_testing.h"
#include "internal/memory/prober.h"
#include "internal/memory/producer.h"
#include "internal/memory/producer_association.h"
#include "internal/memory/producer_eav.h"
#include "internal/memory/producer_set.h"
#include "internal/memory/producer_steps.h"
#include "internal/memory/producer_testing.h"
#include "internal/memory/producer_vector.h"
#include "internal/memory/relational.h"

namespace mirvanta::memory {
namespace {

using testing::Ctx;
using testing::HB;
using testing::Place;
using testing::Ref;
using testing::Seeded;
using testing::TestStore;
using SS = std::shared_ptr<hv::SparseSegmented>;

// The model the store under test is created with. `kWide` is the foreign one, which each refused
// case brings in through at least one code.
constexpr hv::Model kStore = hv::Model::MODEL_64K_8BIT;
constexpr hv::Model kWide = hv::Model::MODEL_1M_10BIT;

// The same seed and model give the same code in each run, so the cases below can be told apart by
// seed and model alone.
SS Code(uint64_t seed, hv::Model model) {
  return std::make_shared<hv::SparseSegmented>(
      hv::Domain(0).NewSparseSegmentedFromSeed(model, seed).value());
}

// Gives each case a reference to write. Without one, a producer that wrongly got as far as its
// jump cells would leave no trace of it in the snapshot.
ChunkReferenceSlice Refs() { return ChunkReferenceSlice::FromVector({Ref("", "names", "mine")}); }
ProducerFields Fields() { return NewProducerFields("refused", "", nullptr, Refs()); }

// What a store shows of itself: every cell (key and value), the next draw
// of its random stream (an index step draws one), and what two probes of
// the stored set report, note and weight in order.
struct Snapshot {
  // Held as plain strings, so that two snapshots compare by content and a changed value shows up
  // as well as an added or lost key.
  std::map<std::string, std::string> cells;
  uint64_t next_draw = 0;
  // A vector rather than a map, so that a change in the order of results also counts as a
  // difference.
  std::vector<std::pair<std::string, uint32_t>> probed;
};

// Runs against a store prepared with a set to probe for and one item of the foreign model. Each
// place, in memory and on disk, gets its own run of the test.
class StoreModelTest : public ::testing::TestWithParam<Place> {
 protected:
  // A store that failed to open is reported in `SetUp`, because fatal assertions cannot be used in
  // a constructor.
  StoreModelTest() : store_(GetParam(), kStore) {}

  void SetUp() override {
    ASSERT_EQ(store_.failure(), "");
    std::vector<std::shared_ptr<hv::HyperBinary>> members;
    for (const char* note : {"a", "b", "c", "d"}) {
      // Each word is stored as a terminal, and a vector made from the same word in domain 0
      // becomes a member of the set.
      auto chunk = store_.Set(TerminalCode(note, "", nullptr, {}));
      ASSERT_TRUE(chunk.ok()) << chunk.error().Text();
      members.push_back(std::make_shared<hv::SparseSegmented>(
          hv::Domain(0).NewSparseSegmentedFromSeedWord(kStore, note).value()));
    }
    // The code for "a", later used to look for sets that contain it.
    member_ = members[0];
    auto set = hv::NewSet(hv::Domain(0), members);
    ASSERT_TRUE(set.ok()) << set.error().Text();
    auto stored = store_.Set(FromSet(*set, "S", "", nullptr, {}));
    ASSERT_TRUE(stored.ok()) << stored.error().Text();
    // A fixed seed keeps the composition, and with it the near neighbour probe, the same from run
    // to run.
    auto composed = (*set)->Compose(7);
    ASSERT_TRUE(composed.ok()) << composed.error().Text();
    composed_ = *composed;
    // An item of the wide model reached by reference, as a store written
    // before such items were refused may hold.
    auto view = store_.substrate()->NewMutableView(nullptr);
    ASSERT_TRUE(view.ok()) << view.error().Text();
    SS wide = Code(99, kWide);
    // Written straight through the view, because a producer would refuse this item and the token
    // cases need it to be there.
    ASSERT_TRUE(WriteItemMemory(Ctx(), **view, api::TERMINAL, *wide, wide.get(), 0, "wide", "",
                                nullptr)
                    .ok());
    // Makes the foreign item reachable as "old" / "wide", the reference that the token set and
    // token sequence cases look up.
    ASSERT_TRUE(producer_internal::WriteJumpMemory(
                    Ctx(), **view, *wide, 0,
                    ChunkReferenceSlice::FromVector({Ref("", "old", "wide")}))
                    .ok());
    // Committed before any snapshot is taken, so the foreign item belongs to the baseline and is
    // not taken for something a case wrote.
    ASSERT_TRUE((*view)->Commit(0).ok());
    (*view)->Discard();
  }

  // Must leave the store as it found it, since the test calls it again after each case and
  // compares the results.
  Snapshot Take() {
    Snapshot s;
    for (const auto& [key, cell] : store_.Cells()) s.cells[key] = cell.value.ToString();
    // Draws from a copy, so the store's own stream does not move. Drawing from the stream itself
    // would change the next value with each snapshot and make the comparison fail even when no
    // producer had drawn.
    s.next_draw = store_.substrate()->SO().RNG()->Copy()->Next();
    auto view = store_.substrate()->NewView(nullptr);
    EXPECT_TRUE(view.ok()) << view.error().Text();
    // Fatal assertions need a function returning void, so the failure is recorded above and the
    // partial snapshot returned.
    if (!view.ok()) return s;
    // One probe looks for sets by a member, the other by closeness to the composition, so both
    // ways of finding the stored set are covered.
    for (const auto& picker :
         {SetsWithMember(CodeAsPicker(member_)), NearNeighborProber(CodeAsPicker(composed_))}) {
      base::Error err = picker->Pick(Ctx(), **view,
                                     [&](const std::shared_ptr<base::Context>&, const HB&,
                                         const std::shared_ptr<api::Chunk>& chunk) {
                                       // Returning no error lets the picker go on, so that all its
                                       // results are collected and not just the first.
                                       s.probed.emplace_back(chunk->note(), chunk->weight());
                                       return base::Error();
                                     });
      EXPECT_TRUE(err.ok()) << err.Text();
    }
    (*view)->Discard();
    // Guards the comparison: two empty lists would be equal and would prove nothing.
    EXPECT_FALSE(s.probed.empty()) << "the stored set is found";
    return s;
  }

  TestStore store_;
  HB member_;
  std::shared_ptr<hv::Composite> composed_;
};

TEST_P(StoreModelTest, ProducersRefuseCodesOfAnotherModelBeforeWriting) {
  // These share seeds 1 and 2 with `wx` and `wy` below, so the pairs differ in model and not in
  // seed.
  const SS x = Code(1, kStore), y = Code(2, kStore);
  const SS wx = Code(1, kWide), wy = Code(2, kWide), wz = Code(3, kWide);
  auto given = [](const SS& code) -> std::shared_ptr<CodePicker> { return CodeAsPicker(code); };
  auto pickers = [&](std::vector<SS> codes) {
    std::vector<std::shared_ptr<CodePicker>> out;
    for (const SS& c : codes) out.push_back(given(c));
    return CodePickerSlice::FromVector(std::move(out));
  };
  const hv::Domain d0(0);
  struct Case {
    const char* name;
    base::Result<std::shared_ptr<ChunkProducer>> producer;
  };
  // The whole composites are consistent in themselves, being made of foreign codes only, so
  // building them succeeds. Most picker cases put a single foreign code in one position, such as
  // {x, wy}, where the first member fits and only the second must be caught. A check of the first
  // code alone would miss that one.
  const Case cases[] = {
      {"set whole", FromSet(hv::NewSet(d0, {wx, wy}).value(), "n", "", nullptr, Refs())},
      {"set from pickers, second member", NewSetProducer(nullptr, pickers({x, wy}), Fields())},
      {"sequence whole",
       FromSequence(hv::NewSequence(d0, {wx, wy}).value(), "n", "", nullptr, Refs())},
      {"sequence from pickers, first member",
       NewSequenceProducer(nullptr, pickers({wx, y}), nullptr, Fields())},
      {"sequence from pickers, step",
       NewSequenceProducer(nullptr, pickers({x, y}), given(wz), Fields())},
      {"token set", FromTokenSet("old", {"wide"}, "n", "", nullptr, Refs())},
      {"token sequence", FromTokenSequence("old", {"wide"}, "n", "", nullptr, Refs())},
      {"EAV whole", FromEAV(hv::NewEAV(d0, wx, wy, wz).value(), "n", "", nullptr, Refs())},
      {"EAV from pickers, value",
       NewEAVProducer(nullptr, given(x), given(y), given(wz), Fields())},
      {"EAV from pickers, entity",
       NewEAVProducer(nullptr, given(wx), given(y), given(x), Fields())},
      {"key-value whole", KeyValue(wx, wy, "n", "", nullptr, Refs())},
      {"key-value from pickers, value",
       NewEAVProducer(nullptr, nullptr, given(x), given(wy), Fields())},
      {"association whole", Association(wx, "likes", wy, "n", "", nullptr, Refs())},
      {"association from pickers, root",
       NewAssociationProducer(nullptr, given(wx), "likes", given(y), 1.0, Fields())},
      {"association from pickers, target",
       NewAssociationProducer(nullptr, given(x), "likes", given(wy), 1.0, Fields())},
      {"weighted association whole",
       WeightedAssociation(wx, "likes", wy, 2.5, "n", "", nullptr, Refs())},
      {"weighted association from pickers",
       NewAssociationProducer(nullptr, given(wx), "likes", given(wy), 2.5, Fields())},
      {"vector whole",
       FromVector(hv::NewVector(d0, kWide, "origin", {0.5, -1}, nullptr).value(), "n", "",
                  nullptr, Refs())},
      {"vector from pickers, step", Vector("origin", {0.5}, given(wz), "n", "", nullptr, Refs())},
  };
  // Taken after all producers are made, and shared by all cases. Anything one case leaves behind
  // therefore also shows in the cases after it.
  const Snapshot before = Take();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Separates the two stages: making the producer must work, so that the refusal seen below
    // comes from storing.
    ASSERT_TRUE(c.producer.ok()) << c.producer.error().Text();
    auto chunk = store_.Set(*c.producer);
    EXPECT_FALSE(chunk.ok());
    if (!chunk.ok()) {
      // The whole text is compared, so a case that fails for another reason, such as an unresolved
      // reference, does not pass as a refusal.
      EXPECT_EQ(chunk.error().Text(), "model mismatch?: InvalidArgument");
    }
    const Snapshot after = Take();
    EXPECT_EQ(after.cells, before.cells) << "no item or jump cell is written";
    EXPECT_EQ(after.next_draw, before.next_draw) << "no index step runs";
    EXPECT_EQ(after.probed, before.probed) << "the stored set is found as before";
  }
  // The same kinds of the store's own model are stored, from the same
  // references: the refusal is of the model alone.
  for (auto producer : {NewSetProducer(nullptr, pickers({x, y}), Fields()),
                        NewAssociationProducer(nullptr, given(x), "likes", given(y), 1.0,
                                               Fields())}) {
    // These run last because they do write, which would spoil the shared baseline. They show that
    // the pickers and references used above are able to succeed, so the refusals are not due to a
    // broken setup.
    auto chunk = store_.Set(producer);
    EXPECT_TRUE(chunk.ok()) << chunk.error().Text();
  }
}

// The place's name becomes part of the test name, so a failure tells which kind of store it came
// from.
INSTANTIATE_TEST_SUITE_P(Store, StoreModelTest,
                         ::testing::Values(Place::kInMemory, Place::kOnDisk),
                         [](const auto& info) { return testing::PlaceName(info.param); });

}  // namespace
}  // namespace mirvanta::memory
