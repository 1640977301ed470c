// The relational pickers over the real store, in memory and on disk, with a
// memory of model 1 (1024 segments), where the counts of true members stand
// far above the default threshold and chance counts far below it.
#include "internal/memory/relational.h"

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/hv/composite_set.h"
#include "internal/hv/eav.h"
#include "internal/hv/domain.h"
#include "internal/hv/sequence.h"
#include "internal/memory/memory_testing.h"
#include "internal/memory/picker.h"
#include "internal/memory/prober.h"
#include "internal/memory/prober_testing.h"
#include "internal/memory/producer_association.h"
#include "internal/memory/producer_eav.h"
#include "internal/memory/producer_set.h"

namespace mirvanta::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using testing::Ctx;
using testing::HB;
using testing::PickOutcome;
using testing::ProbeStore;
using testing::StoreAt;

constexpr hv::Model kModel1 = hv::Model::MODEL_1M_10BIT;

// A memory holding terminals a to j, the sets S1 = {a, b, c}, S2 = {c, d,
// e} and S3 = {f}, and the sequence Q = [g, h, i, j].
class RelationalTest : public ::testing::TestWithParam<StoreAt> {
 protected:
  void Fill(ProbeStore& s) {
    for (const char* n : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}) {
      terminal_[n] = s.Terminal(n);
    }
    for (const auto& [name, notes] : sets_) {
      auto set = hv::NewSet(hv::Domain(0), Codes(notes));
      ASSERT_TRUE(set.ok()) << set.error().Text();
      ASSERT_NE(s.Set(FromSet(*set, name, "", nullptr, {})), nullptr);
      signature_[name] = (*set)->Signature();
    }
    auto seq = hv::NewSequence(hv::Domain(0), Codes(sequence_));
    ASSERT_TRUE(seq.ok()) << seq.error().Text();
    ASSERT_NE(s.Set(FromSequence(*seq, "Q", "", nullptr, {})), nullptr);
    signature_["Q"] = (*seq)->Signature();
  }

  std::vector<HB> Codes(const std::vector<std::string>& notes) {
    std::vector<HB> out;
    for (const std::string& n : notes) out.push_back(terminal_[n]);
    return out;
  }

  // The stored composite's semantic code, composed afresh at each pick.
  std::shared_ptr<CodePicker> Semantic(const std::string& name) {
    return SemanticCode(ByDomainSeed(0, signature_[name]));
  }
  std::shared_ptr<CodePicker> Member(const std::string& note) {
    return CodeAsPicker(terminal_[note]);
  }

  std::map<std::string, HB> terminal_;
  std::map<std::string, uint64_t> signature_;
  const std::map<std::string, std::vector<std::string>> sets_ = {
      {"S1", {"a", "b", "c"}}, {"S2", {"c", "d", "e"}}, {"S3", {"f"}}};
  const std::vector<std::string> sequence_ = {"g", "h", "i", "j"};
};

void ExpectWeighted(const PickOutcome& out) {
  for (size_t k = 0; k < out.results.size(); ++k) {
    ASSERT_NE(out.results[k].chunk, nullptr);
    EXPECT_GT(out.results[k].chunk->weight(), 16u);
    if (k > 0) {
      EXPECT_LE(out.results[k].chunk->weight(), out.results[k - 1].chunk->weight());
    }
  }
}

// Every member from its set and every set from each of its members; a
// set's only member is a full match and is never reported either way, and
// a code in no set finds none.
TEST_P(RelationalTest, SetsAndTheirMembers) {
  ProbeStore s(GetParam(), kModel1);
  ASSERT_TRUE(s.ok());
  Fill(s);
  std::map<std::string, std::set<std::string>> holders;
  for (const auto& [name, notes] : sets_) {
    SCOPED_TRACE(name);
    PickOutcome members = s.Pick(*SetMembersOf(Semantic(name)));
    ASSERT_TRUE(members.error.ok()) << members.error.Text();
    ExpectWeighted(members);
    if (notes.size() == 1) {
      EXPECT_THAT(members.Notes(), IsEmpty());
    } else {
      EXPECT_THAT(members.Notes(), UnorderedElementsAreArray(notes));
      for (const std::string& n : notes) holders[n].insert(name);
    }
  }
  for (const char* n : {"a", "b", "c", "d", "e", "f", "g"}) {
    SCOPED_TRACE(n);
    PickOutcome sets = s.Pick(*SetsWithMember(Member(n)));
    ASSERT_TRUE(sets.error.ok()) << sets.error.Text();
    ExpectWeighted(sets);
    std::vector<std::string> want(holders[n].begin(), holders[n].end());
    EXPECT_THAT(sets.Notes(), UnorderedElementsAreArray(want));
  }
}

// The members of a sequence come back position by position, from `start`,
// for `limit` positions or until a position reports nothing; a sequence is
// found from a member at its own position only.
TEST_P(RelationalTest, SequenceMembersByPosition) {
  ProbeStore s(GetParam(), kModel1);
  ASSERT_TRUE(s.ok());
  Fill(s);
  struct Case {
    int64_t start, limit;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{0, 0, {"g", "h", "i", "j"}}, Case{1, 2, {"h", "i"}},
                        Case{2, 0, {"i", "j"}}, Case{3, -1, {"j"}}, Case{4, 0, {}},
                        Case{-3, 0, {}}}) {
    SCOPED_TRACE(c.start);
    PickOutcome out = s.Pick(*SequenceMembers(Semantic("Q"), c.start, c.limit));
    ASSERT_TRUE(out.error.ok()) << out.error.Text();
    ExpectWeighted(out);
    EXPECT_EQ(out.Notes(), c.want);
  }
  for (size_t pos = 0; pos < sequence_.size(); ++pos) {
    SCOPED_TRACE(pos);
    const std::string& n = sequence_[pos];
    PickOutcome at = s.Pick(*SequencesWithMember(Member(n), static_cast<int64_t>(pos)));
    ASSERT_TRUE(at.error.ok()) << at.error.Text();
    EXPECT_THAT(at.Notes(), ElementsAre("Q"));
    ExpectWeighted(at);
    PickOutcome elsewhere = s.Pick(*SequencesWithMember(Member(n), static_cast<int64_t>(pos) + 1));
    ASSERT_TRUE(elsewhere.error.ok()) << elsewhere.error.Text();
    EXPECT_THAT(elsewhere.Notes(), IsEmpty());
  }
}

// How a sequenceMembers pick ends: the callback's OutOfRange (wrapped or
// not) is a normal end, its Aborted a failure; an OutOfRange of the
// sequence picker's own work is a failure too.
TEST_P(RelationalTest, SequenceMembersStopSignals) {
  ProbeStore s(GetParam(), kModel1);
  ASSERT_TRUE(s.ok());
  Fill(s);
  struct Case {
    base::Error stop;
    bool ends_well;
  };
  const base::Error out_of_range = base::Error::Status(base::Code::OutOfRange);
  for (const Case& c : {Case{out_of_range, true}, Case{base::Error::Wrap(out_of_range, "page"), true},
                        Case{base::Error::Status(base::Code::Aborted), false}}) {
    SCOPED_TRACE(c.stop.Text());
    int calls = 0;
    auto view = s.store().NewView(nullptr);
    ASSERT_TRUE(view.ok());
    base::Error err = SequenceMembers(Semantic("Q"), 0, 0)
                          ->Pick(Ctx(), **view, [&](const auto&, const auto&, const auto&) {
                            ++calls;
                            return c.stop;
                          });
    (*view)->Discard();
    EXPECT_EQ(calls, 1);
    if (c.ends_well) {
      EXPECT_TRUE(err.ok()) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.stop.Text());
    }
  }
  const base::Error own = base::Error::New(base::Code::OutOfRange, "coordinate outside its range");
  auto failing = std::make_shared<CodePickerFunc>(
      [&](const auto&, SubstrateView&, const OnPickedCode&) { return own; });
  EXPECT_EQ(s.Pick(*SequenceMembers(failing, 0, 0)).error.Text(), own.Text());
}

// With a threshold of 0 nearly every position reports something, so a pick
// without limit ends only by the context; positions at the ends of the
// 64-bit range are probed without overflow, and the last one ends the pick.
TEST_P(RelationalTest, SequenceMembersWithoutThreshold) {
  ProbeStore s(GetParam(), kModel1, 0);
  ASSERT_TRUE(s.ok());
  Fill(s);
  auto [ctx, cancel] = base::Context::WithCancel(Ctx());
  int calls = 0;
  auto view = s.store().NewView(nullptr);
  ASSERT_TRUE(view.ok());
  base::Error err = SequenceMembers(Semantic("Q"), 0, 0)
                        ->Pick(ctx, **view, [&](const auto&, const auto&, const auto&) {
                          if (++calls == 200) cancel();
                          return base::Error();
                        });
  EXPECT_TRUE(err.Is(base::Code::Canceled)) << err.Text();
  EXPECT_GE(calls, 200);

  int picks = 0;
  auto counted = std::make_shared<CodePickerFunc>(
      [&](const std::shared_ptr<base::Context>& c, SubstrateView& v, const OnPickedCode& cb) {
        ++picks;
        return Semantic("Q")->Pick(c, v, cb);
      });
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (int64_t start : {kMax - 1, kMin}) {
    picks = 0;
    err = SequenceMembers(counted, start, start == kMin ? 2 : 0)->Pick(Ctx(), **view, nullptr);
    EXPECT_TRUE(err.ok()) << err.Text();
    EXPECT_GE(picks, 1);
    EXPECT_LE(picks, 2);
  }
  (*view)->Discard();
}

// Each part of a stored triple (or key-value pair) from the triple, and the
// triples from each part; EAVBy bundles the parts given, so a triple that
// matches more of them weighs more. Follow finds the target of a stored
// association from its root and decorator.
TEST_P(RelationalTest, TriplesAndAssociations) {
  ProbeStore s(GetParam(), kModel1);
  ASSERT_TRUE(s.ok());
  for (const char* n : {"alice", "bob", "likes", "tea", "coffee", "colour", "red"}) {
    terminal_[n] = s.Terminal(n);
  }
  struct Triple {
    const char* name;
    const char* entity;  // null: a key-value pair
    const char* attribute;
    const char* value;
  };
  const Triple triples[] = {{"T1", "alice", "likes", "tea"},
                            {"T2", "bob", "likes", "coffee"},
                            {"KV", nullptr, "colour", "red"}};
  for (const Triple& t : triples) {
    auto eav = hv::NewEAV(hv::Domain(0), t.entity ? terminal_[t.entity] : nullptr,
                          terminal_[t.attribute], terminal_[t.value]);
    ASSERT_TRUE(eav.ok()) << eav.error().Text();
    ASSERT_NE(s.Set(FromEAV(*eav, t.name, "", nullptr, {})), nullptr);
    signature_[t.name] = (*eav)->Signature();
  }
  using Names = std::vector<std::string>;
  struct Case {
    std::shared_ptr<CodePicker> picker;
    Names want;  // in order when `ordered`
    bool ordered;
  };
  const Case cases[] = {
      {EntityFromEAV(Semantic("T1")), {"alice"}, true},
      {AttributeFromEAV(Semantic("T1")), {"likes"}, true},
      {ValueFromEAV(Semantic("T1")), {"tea"}, true},
      {EntityFromEAV(Semantic("KV")), {}, true},
      {AttributeFromEAV(Semantic("KV")), {"colour"}, true},
      {ValueFromEAV(Semantic("KV")), {"red"}, true},
      {EAVByEntity(Member("alice")), {"T1"}, true},
      {EAVByAttribute(Member("likes")), {"T1", "T2"}, false},
      {EAVByValue(Member("tea")), {"T1"}, true},
      {EAVByAttribute(Member("colour")), {"KV"}, true},
      {EAVByValue(Member("red")), {"KV"}, true},
      {EAVByEntity(Member("likes")), {}, true},
      {EAVBy(hv::D0(), Member("alice"), nullptr, Member("tea")), {"T1"}, true},
      {EAVBy(hv::D0(), nullptr, Member("likes"), nullptr), {"T1", "T2"}, false},
      {EAVBy(hv::D0(), Member("bob"), Member("likes"), nullptr), {"T2", "T1"}, true},
      {Follow(Member("alice"), "drinks"), {"tea"}, true},
      {Follow(Member("alice"), "hates"), {}, true},
  };
  auto assoc = Association(terminal_["alice"], "drinks", terminal_["tea"], "A", "", nullptr, {});
  ASSERT_TRUE(assoc.ok()) << assoc.error().Text();
  ASSERT_NE(s.Set(*assoc), nullptr);
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    PickOutcome out = s.Pick(*cases[k].picker);
    ASSERT_TRUE(out.error.ok()) << out.error.Text();
    ExpectWeighted(out);
    if (cases[k].ordered) {
      EXPECT_EQ(out.Notes(), cases[k].want);
    } else {
      EXPECT_THAT(out.Notes(), UnorderedElementsAreArray(cases[k].want));
    }
  }
  // Matching both given parts weighs clearly more than matching one.
  PickOutcome both = s.Pick(*EAVBy(hv::D0(), Member("bob"), Member("likes"), nullptr));
  ASSERT_EQ(both.results.size(), 2u);
  EXPECT_GT(both.results[0].chunk->weight(), both.results[1].chunk->weight() * 3 / 2);
}

// A probe of another model than the memory's is refused by every kind,
// rather than answered with an empty list, over a memory that holds what a
// probe of its own model finds.
TEST_P(RelationalTest, ProbesOfAnotherModelAreRefused) {
  ProbeStore s(GetParam(), kModel1);
  ASSERT_TRUE(s.ok());
  Fill(s);
  ASSERT_FALSE(s.Pick(*SetsWithMember(Member("a"))).results.empty());
  auto narrow = CodeAsPicker(testing::Seeded(0, 3, hv::Model::MODEL_64K_8BIT));
  auto own = CodeAsPicker(terminal_["a"]);
  const std::pair<const char*, std::shared_ptr<CodePicker>> kinds[] = {
      {"NearNeighborProber", NearNeighborProber(narrow)},
      {"Follow", Follow(narrow, "likes")},
      {"SetMembersOf", SetMembersOf(narrow)},
      {"SetsWithMember", SetsWithMember(narrow)},
      {"SequenceMembers", SequenceMembers(narrow, 0, 0)},
      {"SequenceMembers from 2", SequenceMembers(narrow, 2, 1)},
      {"SequencesWithMember", SequencesWithMember(narrow, 1)},
      {"EntityFromEAV", EntityFromEAV(narrow)},
      {"AttributeFromEAV", AttributeFromEAV(narrow)},
      {"ValueFromEAV", ValueFromEAV(narrow)},
      {"EAVByEntity", EAVByEntity(narrow)},
      {"EAVByAttribute", EAVByAttribute(narrow)},
      {"EAVByValue", EAVByValue(narrow)},
      {"EAVBy entity", EAVBy(hv::D0(), narrow, own, nullptr)},
      {"EAVBy value", EAVBy(hv::D0(), own, nullptr, narrow)},
  };
  for (const auto& [name, picker] : kinds) {
    SCOPED_TRACE(name);
    PickOutcome out = s.Pick(*picker);
    EXPECT_EQ(out.error.Text(), "model mismatch?: InvalidArgument");
    EXPECT_THAT(out.results, IsEmpty());
  }
}

// Every kind refuses a missing field picker, EAVBy a query with no part at
// all; EAVBy's parts must be of the memory's model, and its pickers run in
// order, the first failure ending the pick.
TEST_P(RelationalTest, RefusalsAndMessageForms) {
  ProbeStore s(GetParam(), kModel1);
  ASSERT_TRUE(s.ok());
  const std::vector<std::shared_ptr<CodePicker>> missing = {
      SetMembersOf(nullptr),     SetsWithMember(nullptr),   SequenceMembers(nullptr, 0, 0),
      SequencesWithMember(nullptr, 1), EntityFromEAV(nullptr), AttributeFromEAV(nullptr),
      ValueFromEAV(nullptr),     EAVByEntity(nullptr),      EAVByAttribute(nullptr),
      EAVByValue(nullptr),       EAVBy(hv::D0(), nullptr, nullptr, nullptr),
      NearNeighborProber(BindWithPos(nullptr, hv::Prewired::SET_MARKER, false, 0))};
  for (size_t k = 0; k < missing.size(); ++k) {
    SCOPED_TRACE(k);
    testing::ExpectRefused(s.Pick(*missing[k]).error, base::Misuse::Missing);
  }

  HB small = testing::Seeded(0, 3, hv::Model::MODEL_64K_8BIT);
  base::Error err = s.Pick(*EAVBy(hv::D0(), nullptr, nullptr, CodeAsPicker(small))).error;
  EXPECT_EQ(err.Text(), "model mismatch?: InvalidArgument");

  int later = 0;
  auto counting = std::make_shared<CodePickerFunc>(
      [&](const auto&, SubstrateView&, const OnPickedCode&) {
        ++later;
        return base::Error();
      });
  auto nothing = Combined(std::vector<std::shared_ptr<CodePicker>>{});
  EXPECT_TRUE(s.Pick(*EAVBy(hv::D0(), nothing, counting, counting)).error.Is(base::Code::NotFound));
  EXPECT_EQ(later, 0);

  // Four kinds have a message form (picker_proto_test.cc); the others none.
  HB code = testing::Seeded(0, 3, kModel1);
  for (const auto& p : {EntityFromEAV(CodeAsPicker(code)), EAVByValue(CodeAsPicker(code)),
                        EAVBy(hv::D0(), CodeAsPicker(code), nullptr, nullptr)}) {
    auto proto = p->ProtoLoad();
    ASSERT_TRUE(proto.ok());
    EXPECT_EQ(*proto, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Store, RelationalTest,
                         ::testing::Values(StoreAt::kMemory, StoreAt::kDisk),
                         testing::StoreAtName);

}  // namespace
}  // namespace mirvanta::memory
