// The write road and the read road end to end over the real store, in
// memory and on disk: terminals, a set and a sequence of them written by
// naming their tokens, then read back by reference, by domain, by category
// and through their semantic codes, with paging by session; on disk also
// after the store is connected again.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/hv/composite_set.h"
#include "internal/hv/domain.h"
#include "internal/hv/sequence.h"
#include "internal/hv/xxhash.h"
#include "internal/memory/picker.h"
#include "internal/memory/producer.h"
#include "internal/memory/producer_set.h"
#include "internal/memory/producer_testing.h"

namespace mirvanta::memory {
namespace {

using testing::Place;
using testing::Ref;
using testing::TestStore;

constexpr hv::Model kModel = hv::Model::MODEL_1M_10BIT;
const std::vector<std::string> kFruit = {"apple", "pear", "plum"};

ChunkReferenceSlice Refs(std::vector<std::shared_ptr<api::ChunkReference>> refs) {
  return ChunkReferenceSlice::FromVector(std::move(refs));
}

std::shared_ptr<api::Session> Page(uint32_t start, uint32_t limit) {
  auto s = std::make_shared<api::Session>();
  s->set_start(start);
  s->set_limit(limit);
  return s;
}

std::vector<std::string> Notes(const Chunks& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c->note());
  return out;
}

uint64_t Hash(const std::string& s) { return hv::Hash64FromString(s); }

class RoadTest : public ::testing::TestWithParam<Place> {
 protected:
  RoadTest() : store_(GetParam(), kModel) {}

  void Write() {
    for (const std::string& f : kFruit) {
      ASSERT_TRUE(store_.Set(TerminalCode(f, "", nullptr, Refs({Ref("", "fruit", f)}))).ok());
    }
    auto set = store_.Set(FromTokenSet("fruit", {"apple", "pear"}, "basket", "", nullptr,
                                       Refs({Ref("", "baskets", "b1")})));
    ASSERT_TRUE(set.ok()) << set.error().Text();
    auto seq = store_.Set(FromTokenSequence("fruit", {"plum", "apple"}, "queue", "", nullptr,
                                            Refs({Ref("", "queues", "q1")})));
    ASSERT_TRUE(seq.ok()) << seq.error().Text();
  }

  Chunks Get(const std::shared_ptr<CodePicker>& picker,
             const std::shared_ptr<api::Session>& session = nullptr) {
    base::Result<Chunks> got = store_.memory()->Get(base::Background(), picker, session);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? *got : Chunks{};
  }

  // The semantic codes that SemanticCode over `inner` picks.
  std::vector<std::shared_ptr<hv::HyperBinary>> Semantics(const std::shared_ptr<CodePicker>& inner) {
    std::vector<std::shared_ptr<hv::HyperBinary>> out;
    auto view = store_.substrate()->NewView(nullptr).value();
    base::Error err = SemanticCode(inner)->Pick(
        base::Background(), *view,
        [&](const std::shared_ptr<base::Context>&, const std::shared_ptr<hv::HyperBinary>& code,
            const std::shared_ptr<api::Chunk>&) {
          out.push_back(code);
          return base::Error();
        });
    view->Discard();
    EXPECT_TRUE(err.ok()) << err.Text();
    return out;
  }

  void ReadBack() {
    // By reference: the item, with the reference it was found under.
    Chunks apple = Get(ByReference("", "fruit", "apple"));
    ASSERT_EQ(apple.size(), 1u);
    EXPECT_EQ(apple[0]->note(), "apple");
    EXPECT_EQ(apple[0]->ref().token(), "apple");
    Chunks basket = Get(ByReference("", "baskets", "b1"));
    ASSERT_EQ(basket.size(), 1u);
    EXPECT_EQ(basket[0]->category(), api::SET);
    EXPECT_EQ(basket[0]->ref().namespace_(), "baskets");

    // By domain: all five, in key order (domain 0, then seed).
    Chunks all = Get(ByDomain(0));
    ASSERT_EQ(all.size(), 5u);
    std::vector<std::pair<uint64_t, std::string>> by_seed;
    auto set = hv::NewSet(hv::Domain(0), {Code("apple"), Code("pear")}).value();
    auto seq = hv::NewSequence(hv::Domain(0), {Code("plum"), Code("apple")}).value();
    for (const std::string& f : kFruit) by_seed.push_back({Hash(f), f});
    by_seed.push_back({set->Signature(), "basket"});
    by_seed.push_back({seq->Signature(), "queue"});
    std::sort(by_seed.begin(), by_seed.end());
    std::vector<std::string> want;
    for (const auto& [seed, note] : by_seed) want.push_back(note);
    EXPECT_EQ(Notes(all), want);

    // Paging by session: skip `start`, stop after `limit` (0: no limit).
    EXPECT_EQ(Notes(Get(ByDomain(0), Page(1, 2))),
              (std::vector<std::string>{want[1], want[2]}));
    EXPECT_EQ(Notes(Get(ByDomain(0), Page(4, 0))), (std::vector<std::string>{want[4]}));
    EXPECT_TRUE(Get(ByDomain(0), Page(5, 3)).empty());

    // By category.
    EXPECT_EQ(Get(WithCategory(static_cast<int32_t>(hv::Category::TERMINAL))).size(), 3u);
    EXPECT_EQ(Notes(Get(WithCategory(static_cast<int32_t>(hv::Category::SET)))),
              (std::vector<std::string>{"basket"}));
    EXPECT_EQ(Notes(Get(WithCategory(static_cast<int32_t>(hv::Category::SEQUENCE)))),
              (std::vector<std::string>{"queue"}));

    // Through the semantic code: the composite with the terminals' codes as
    // members, composed afresh for reading.
    auto sets = Semantics(ByReference("", "baskets", "b1"));
    ASSERT_EQ(sets.size(), 1u);
    auto as_set = std::dynamic_pointer_cast<hv::Composite>(sets[0]);
    ASSERT_NE(as_set, nullptr);
    EXPECT_NE(as_set->CompositionSeed(), 0u);
    EXPECT_EQ(as_set->Signature(), set->Signature());
    ASSERT_EQ(as_set->MemberCount(), 2);
    EXPECT_EQ(as_set->Member(1).value()->StableHash(), Code("pear")->StableHash());
    auto seqs = Semantics(ByReference("", "queues", "q1"));
    ASSERT_EQ(seqs.size(), 1u);
    auto as_seq = std::dynamic_pointer_cast<hv::Composite>(seqs[0]);
    ASSERT_NE(as_seq, nullptr);
    EXPECT_EQ(as_seq->Signature(), seq->Signature());
    EXPECT_EQ(as_seq->Member(0).value()->StableHash(), Code("plum")->StableHash());
    // A terminal's semantic is its own code.
    auto plums = Semantics(ByReference("", "fruit", "plum"));
    ASSERT_EQ(plums.size(), 1u);
    EXPECT_EQ(plums[0]->StableHash(), Code("plum")->StableHash());
  }

  static std::shared_ptr<hv::HyperBinary> Code(const std::string& note) {
    return std::make_shared<hv::SparseSegmented>(
        hv::Domain(0).NewSparseSegmentedFromSeedWord(kModel, note).value());
  }

  TestStore store_;
};

TEST_P(RoadTest, WriteThenRead) {
  ASSERT_EQ(store_.failure(), "");
  Write();
  ReadBack();
  if (GetParam() == Place::kOnDisk) {
    ASSERT_EQ(store_.Reopen(), "");
    ReadBack();
  }
}

INSTANTIATE_TEST_SUITE_P(Places, RoadTest, ::testing::Values(Place::kInMemory, Place::kOnDisk),
                         [](const auto& info) { return testing::PlaceName(info.param); });

}  // namespace
}  // namespace mirvanta::memory
