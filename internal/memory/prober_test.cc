// The near-neighbour prober over the real store, in memory and on disk: the
// counts it gives, its threshold and full-match rules, the order and
// weights of what it reports, Follow, and its failures.
#include "internal/memory/prober.h"


#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/hv/domain.h"
#include "internal/hv/ops.h"
#include "internal/hv/proto_registry.h"
#include "internal/hv/sequence.h"
#include "internal/memory/chunk_blocks.h"
#include "internal/memory/index_permanent.h"
#include "internal/memory/memory_testing.h"
#include "internal/memory/picker.h"
#include "internal/memory/prober_run.h"
#include "internal/memory/prober_testing.h"
#include "internal/memory/producer_set.h"
#include "internal/memory/producer_testing.h"
#include "internal/memory/relational.h"

namespace mirvanta::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing::Ctx;
using testing::FaultyView;
using testing::HB;
using testing::HeapInUse;
using testing::HeapIsMeasured;
using testing::IndexOverride;
using testing::Picked;
using testing::PickOutcome;
using testing::ProbeStore;
using testing::Seeded;
using testing::StoreAt;

constexpr hv::Model kModel0 = hv::Model::MODEL_64K_8BIT;
constexpr hv::Model kModel1 = hv::Model::MODEL_1M_10BIT;

// A seed whose hint (top 16 bits) is `hint`.
constexpr uint64_t SeedWithHint(uint16_t hint, uint64_t low = 1) {
  return (uint64_t{hint} << 48) | low;
}

std::vector<uint32_t> Weights(const PickOutcome& out) {
  std::vector<uint32_t> w;
  for (const auto& p : out.results) w.push_back(p.chunk ? p.chunk->weight() : 0);
  return w;
}

class ProberTest : public ::testing::TestWithParam<StoreAt> {};

// One probe over items whose counts the test sets exactly: 16 is dropped
// and 17 kept at the default threshold, a full match is skipped and one
// bit less is reported, two items under one hint share its weight, an item
// outside domain 0 is never reported, and only the probe picker's first
// code counts. A second pick gives the same (the counters start clear),
// and so does a run that rebuilds every code at emission.
TEST_P(ProberTest, CountsThresholdTiesFullMatchAndDomain) {
  ProbeStore s(GetParam(), kModel0);
  ASSERT_TRUE(s.ok());
  HB probe = Seeded(0, 999);
  HB other = Seeded(0, 998);  // the probe picker's second code
  struct Placed {
    uint64_t seed;
    uint64_t domain;
    uint32_t count;
    const char* note;
  };
  const Placed placed[] = {
      {SeedWithHint(0x0A00), 0, 16, "A16"},    {SeedWithHint(0x0B00), 0, 17, "B17"},
      {SeedWithHint(0x0C00), 0, 256, "Cfull"}, {SeedWithHint(0x0D00), 0, 255, "D255"},
      {SeedWithHint(0x0E00, 1), 0, 40, "E1"},  {SeedWithHint(0x0F00), 5, 100, "Fdom5"},
  };
  std::vector<HB> codes;
  for (const Placed& p : placed) {
    codes.push_back(s.Item(p.seed, p.note, p.domain));
    s.Impress(*probe, p.count, p.seed);
  }
  HB e2 = s.Item(SeedWithHint(0x0E00, 2), "E2");  // shares E1's hint
  s.Item(SeedWithHint(0x1000), "never counted");
  s.Item(SeedWithHint(0x1100), "second code's");
  s.Impress(*other, 200, SeedWithHint(0x1100));

  auto prober = NearNeighborProber(Combined({CodeAsPicker(probe), CodeAsPicker(other)}));
  for (int round = 0; round < 2; ++round) {
    PickOutcome out = s.Pick(*prober);
    ASSERT_TRUE(out.error.ok()) << out.error.Text();
    std::vector<std::string> notes = out.Notes();
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0], "D255");
    EXPECT_THAT(std::vector<std::string>(notes.begin() + 1, notes.begin() + 3),
                UnorderedElementsAre("E1", "E2"));
    EXPECT_EQ(notes[3], "B17");
    EXPECT_THAT(Weights(out), ElementsAre(255, 40, 40, 17));
    EXPECT_TRUE(out.results[0].code->Equal(*codes[3]));
    EXPECT_TRUE(out.results[3].code->Equal(*codes[1]));
  }

  // The same run with no code kept between gathering and emission.
  auto view = s.store().NewView(nullptr);
  ASSERT_TRUE(view.ok());
  auto run = ProbeRun::Open(**view);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  run->set_kept_code_bytes(0);
  EXPECT_EQ(run->Threshold(), 16u);
  ASSERT_TRUE(run->Count(Ctx(), *probe).ok());
  EXPECT_EQ(run->CountedHints(), 6u);  // A, B, C, D, E and F's hints
  ASSERT_TRUE(run->Gather(Ctx(), **view).ok());
  EXPECT_EQ(run->Candidates(), 5u);  // B, C, D, E1, E2
  std::vector<HB> emitted;
  base::Error err = run->Emit(Ctx(), [&](const auto&, const HB& code, const auto& chunk) {
    EXPECT_EQ(chunk->weight(), emitted.empty() ? 255u : emitted.size() < 3 ? 40u : 17u);
    emitted.push_back(code);
    return base::Error();
  });
  (*view)->Discard();
  ASSERT_TRUE(err.ok()) << err.Text();
  ASSERT_EQ(emitted.size(), 4u);
  EXPECT_TRUE(emitted[0]->Equal(*codes[3]));
  EXPECT_TRUE(emitted[1]->Equal(*codes[4]) || emitted[1]->Equal(*e2));
  EXPECT_TRUE(emitted[3]->Equal(*codes[1]));
}

// With a noise multiplier of 0 every hint counted once is scanned, and a
// full match is still skipped. A probe of another model than the memory's
// is refused before the index is read, even where its bits would count.
TEST_P(ProberTest, ThresholdZeroAndProbeOfAnotherModel) {
  ProbeStore s(GetParam(), kModel0, 0);
  ASSERT_TRUE(s.ok());
  HB probe = Seeded(0, 4242);
  s.Item(SeedWithHint(0x2000), "once");
  s.Impress(*probe, 1, SeedWithHint(0x2000));
  s.Item(SeedWithHint(0x2100), "memory-full");
  s.Impress(*probe, 256, SeedWithHint(0x2100));
  s.Item(SeedWithHint(0x2200), "more");
  s.Impress(*probe, 200, SeedWithHint(0x2200));
  PickOutcome out = s.Pick(*NearNeighborProber(CodeAsPicker(probe)));
  ASSERT_TRUE(out.error.ok()) << out.error.Text();
  EXPECT_THAT(out.Notes(), ElementsAre("more", "once"));
  EXPECT_THAT(Weights(out), ElementsAre(200, 1));

  HB wide = Seeded(0, 4242, kModel1);  // 1024 ON bits over a 256-segment memory
  s.Item(SeedWithHint(0x2300), "wide");
  s.Impress(*wide, 300, SeedWithHint(0x2300));
  PickOutcome refused = s.Pick(*NearNeighborProber(CodeAsPicker(wide)));
  EXPECT_EQ(refused.error.Text(), "model mismatch?: InvalidArgument");
  EXPECT_TRUE(refused.results.empty());
}

// Follow binds the root with the decorator's seed-word vector of the root's
// own domain and model: the targets impressed under that decorated root are
// found, under another decorator nothing is.
TEST_P(ProberTest, FollowThroughADecorator) {
  ProbeStore s(GetParam(), kModel0);
  ASSERT_TRUE(s.ok());
  for (uint64_t domain : {uint64_t{0}, uint64_t{9}}) {
    SCOPED_TRACE(domain);
    HB root = Seeded(domain, 77);
    const hv::Domain d(domain);
    auto word = d.NewSparseSegmentedFromSeedWord(kModel0, "likes");
    ASSERT_TRUE(word.ok());
    auto decorated = hv::bind(domain, {&*word, root.get()});
    ASSERT_TRUE(decorated.ok());
    const uint64_t target = SeedWithHint(static_cast<uint16_t>(0x3000 + domain));
    s.Item(target, "target in " + std::to_string(domain));
    s.Impress(*decorated, 120, target);

    PickOutcome found = s.Pick(*Follow(CodeAsPicker(root), "likes"));
    ASSERT_TRUE(found.error.ok()) << found.error.Text();
    EXPECT_THAT(found.Notes(), ElementsAre("target in " + std::to_string(domain)));
    EXPECT_THAT(Weights(found), ElementsAre(120));
    PickOutcome other = s.Pick(*Follow(CodeAsPicker(root), "hates"));
    ASSERT_TRUE(other.error.ok()) << other.error.Text();
    EXPECT_TRUE(other.results.empty());
  }
}

// Nothing is reported before every scan has ended: a broken item cell under
// a weaker hint fails the pick although a stronger item was found first.
// The callback's failure ends the pick after one call, unchanged.
TEST_P(ProberTest, ScanAndCallbackFailures) {
  ProbeStore s(GetParam(), kModel0);
  ASSERT_TRUE(s.ok());
  HB probe = Seeded(0, 5);
  s.Item(SeedWithHint(0x4000), "strong");
  s.Impress(*probe, 200, SeedWithHint(0x4000));
  s.Item(SeedWithHint(0x4100), "weak");
  s.Impress(*probe, 50, SeedWithHint(0x4100));
  auto prober = NearNeighborProber(CodeAsPicker(probe));

  int calls = 0;
  const base::Error stop = base::Error::New(base::Code::Aborted, "enough");
  auto view = s.store().NewView(nullptr);
  ASSERT_TRUE(view.ok());
  base::Error err = prober->Pick(Ctx(), **view, [&](const auto&, const auto&, const auto&) {
    ++calls;
    return stop;
  });
  (*view)->Discard();
  EXPECT_EQ(err.Text(), stop.Text());
  EXPECT_EQ(calls, 1);

  // A cell under the weak hint that is no chunk.
  std::string key = testing::ItemKey(0, SeedWithHint(0x4100, 7));
  auto mv = s.store().NewMutableView(nullptr);
  ASSERT_TRUE(mv.ok());
  ASSERT_TRUE((*mv)->Set(Ctx(), Cell(Bytes::Copy(key), Bytes::Copy("\xff\xff"), 0, 0, 0), true).ok());
  ASSERT_TRUE((*mv)->Commit(0).ok());
  (*mv)->Discard();
  PickOutcome out = s.Pick(*prober);
  EXPECT_TRUE(out.error.RootIs(base::Code::FailedPrecondition)) << out.error.Text();
  EXPECT_THAT(out.error.Text(), ::testing::StartsWith("proto.Unmarshal: "));
  EXPECT_TRUE(out.results.empty());
}

// Misuse and failures of the setting: missing pickers and a substrate
// without index are refused; a probe picker that finds nothing gives the
// bare NotFound, its own failure comes back unchanged, and an index that
// cannot iterate answers the bare Unimplemented.
TEST_P(ProberTest, RefusalsAndSettingFailures) {
  ProbeStore s(GetParam(), kModel0);
  ASSERT_TRUE(s.ok());
  HB probe = Seeded(0, 5);
  const base::Error own = base::Error::New(base::Code::OutOfRange, "coordinate 3 outside [0, 2)");
  auto failing = std::make_shared<CodePickerFunc>(
      [&](const auto&, SubstrateView&, const OnPickedCode&) { return own; });

  for (const auto& picker : {NearNeighborProber(nullptr), Follow(nullptr, "d"),
                             NearNeighborProber(Decorated(nullptr, "d"))}) {
    testing::ExpectRefused(s.Pick(*picker).error, base::Misuse::Missing);
  }
  EXPECT_TRUE(s.Pick(*NearNeighborProber(Combined(std::vector<std::shared_ptr<CodePicker>>{})))
                  .error.Is(base::Code::NotFound));
  EXPECT_EQ(s.Pick(*NearNeighborProber(failing)).error.Text(), own.Text());

  auto permanent_opt = api::IndexOpt();
  permanent_opt.set_hint("permanent");
  permanent_opt.set_slot_count(1);
  auto permanent = NewPermanentIndex(Ctx(), &permanent_opt);
  ASSERT_TRUE(permanent.ok()) << permanent.error().Text();
  struct Case {
    std::shared_ptr<AssociativeIndex> index;
    bool refused;
  };
  for (const Case& c : {Case{nullptr, true}, Case{*permanent, false}}) {
    auto mv = s.store().NewMutableView(nullptr);
    ASSERT_TRUE(mv.ok());
    FaultyView view(*mv, std::make_shared<IndexOverride>(s.substrate(), c.index));
    base::Error err = NearNeighborProber(CodeAsPicker(probe))->Pick(Ctx(), view, nullptr);
    view.Discard();
    if (c.refused) {
      testing::ExpectRefused(err, base::Misuse::Missing);
    } else {
      EXPECT_TRUE(err.Is(base::Code::Unimplemented)) << err.Text();
    }
  }
}

// Answers kept from probes hold only their own memory: what a probe read
// beside them and dropped (the candidates an inner picker passed over, the
// rest of a result) is given back, and a kept chunk stays whole after its
// result and the view it was read through are gone.
TEST_P(ProberTest, KeptAnswersHoldOnlyTheirOwnMemory) {
  ProbeStore s(GetParam(), kModel0, 0);
  ASSERT_TRUE(s.ok());
  std::vector<HB> words;
  for (int i = 0; i < 20; ++i) words.push_back(s.Terminal("w" + std::to_string(i)));
  for (int i = 0; i < 20; ++i) {
    std::vector<HB> members;
    for (int k = 0; k < 4 + i % 8; ++k) members.push_back(words[(i * 7 + k * 3) % words.size()]);
    auto seq = hv::NewSequence(hv::Domain(0), members);
    ASSERT_TRUE(seq.ok()) << seq.error().Text();
    ASSERT_NE(s.Set(FromSequence(*seq, "q" + std::to_string(i), "", nullptr, {})), nullptr);
  }
  // At threshold 0 every position finds about every item, and each pick
  // of the inner picker reads them all to report one.
  auto picker = SequenceMembers(SequencesWithMember(CodeAsPicker(words[3]), 0), 0, 60);
  std::vector<std::shared_ptr<api::Chunk>> answers;
  answers.reserve(4000);
  auto view = s.store().NewView(nullptr);
  ASSERT_TRUE(view.ok());
  // A first pick makes what runs keep for later runs (their counters); the
  // measured one runs on a thread of its own, which gives back at its end
  // what a thread keeps of the memory it dropped.
  ASSERT_TRUE(picker->Pick(Ctx(), **view, nullptr).ok());
  const size_t before = HeapInUse();
  base::Error err;
  std::thread([&] {
    err = picker->Pick(Ctx(), **view,
                       [&](const auto&, const HB&, const std::shared_ptr<api::Chunk>& chunk) {
                         answers.push_back(chunk);
                         return base::Error();
                       });
  }).join();
  ASSERT_TRUE(err.ok()) << err.Text();
  ASSERT_GT(answers.size(), 1000u);
  ASSERT_LE(answers.size(), 4000u);
  size_t held = 0;
  for (const auto& chunk : answers) held += StoredChunkBytes(chunk);
  const size_t grown = HeapInUse() - before;
  if (HeapIsMeasured()) {
    EXPECT_LE(grown, held + held / 8 + (size_t{64} << 10)) << answers.size() << " answers";
  }
  (*view)->Discard();

  // Kept out of their results, answers are the stored chunks, bit for bit.
  std::vector<std::shared_ptr<api::Chunk>> kept;
  for (size_t i = 0; i < answers.size(); i += 97) kept.push_back(answers[i]);
  answers.clear();
  for (const auto& chunk : kept) {
    chunk->set_weight(0);  // as stored: the prober set its count
    HB code = *hv::UnloadHyperBinary(Ctx(), &chunk->elemental());
    PickOutcome again = s.Pick(*ByDomainSeed(0, code->Core().SeedLow()));
    ASSERT_EQ(again.results.size(), 1u);
    EXPECT_EQ(chunk->SerializeAsString(), again.results[0].chunk->SerializeAsString());
  }
}

INSTANTIATE_TEST_SUITE_P(Store, ProberTest, ::testing::Values(StoreAt::kMemory, StoreAt::kDisk),
                         testing::StoreAtName);

}  // namespace
}  // namespace mirvanta::memory
