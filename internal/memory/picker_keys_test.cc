// The key pickers and the category scan over a real store (in memory and
// on disk): which cells each field combination reads, in which order, and
// what each result carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/hv/domain.h"
#include "internal/memory/memory_testing.h"
#include "internal/memory/picker.h"
#include "internal/memory/picker_testing.h"

namespace mirvanta::memory {
namespace {

using base::Code;
using base::Error;
using testing::Ctx;
using testing::HB;
using testing::KeyBytes;
using testing::PickerStore;
using testing::PickOver;
using testing::Seeded;
using testing::StoreAt;

using Notes = std::vector<std::string>;

// D0 replaced for one test, restored afterwards.
class ScopedD0 {
 public:
  // The old domain is saved in the initializer list, before the body replaces it; the other order
  // would save the replacement and restore nothing.
  explicit ScopedD0(uint64_t id) : saved_(hv::D0()) { hv::SetD0(hv::Domain(id)); }
  ~ScopedD0() { hv::SetD0(saved_); }

 private:
  hv::Domain saved_;
};

// Six items in three domains, and references to some of them:
//   domain 0:      "zero-1", "zero-3"  (terminal, terminal)
//   domain 5:      "five-2", "five-7"  (set, sequence)
//   domain of "d": "d-4", "d-6"        (association, terminal)
// references, all with the domain name of their jump cell's domain:
//   ("d", "fruit", "apple") -> d-4, d-6    ("d", "fruit", "pear") -> d-6
//   ("d", "fruit", "")      -> d-4         ("d", "veg", "leek")   -> d-4
//   ("", "fruit", "apple")  -> zero-1      ("", "", "")           -> zero-3
class KeyPickerTest : public ::testing::TestWithParam<StoreAt> {
 protected:
  void SetUp() override {
    // The expected lists place the items of "d" after those of domain 5. That order holds only if
    // the hashed id is the larger one, so the fixture checks it first.
    ASSERT_GT(kD, 5u);
    Item(0, 1, api::TERMINAL, "zero-1");
    Item(0, 3, api::TERMINAL, "zero-3");
    Item(5, 2, api::SET, "five-2");
    Item(5, 7, api::SEQUENCE, "five-7");
    Item(kD, 4, api::ASSOCIATION, "d-4", "d");
    Item(kD, 6, api::TERMINAL, "d-6", "d");
    // References come after the items because Ref dereferences the code that Item stored under the
    // same note; an unknown note would give a null handle.
    Ref(kD, "d", "fruit", "apple", "d-4");
    Ref(kD, "d", "fruit", "apple", "d-6");
    Ref(kD, "d", "fruit", "pear", "d-6");
    Ref(kD, "d", "fruit", "", "d-4");
    Ref(kD, "d", "veg", "leek", "d-4");
    Ref(0, "", "fruit", "apple", "zero-1");
    Ref(0, "", "", "", "zero-3");
  }

  // The note serves as the item's identity throughout: it is stored in the chunk and is also the
  // key of codes_, so a result can be traced back to the code it should carry.
  void Item(uint64_t domain, uint64_t seed, api::Category category, const std::string& note,
            const std::string& name = "") {
    codes_[note] = Seeded(domain, seed);
    store_.PutItem(codes_[note], category, note, nullptr, name);
  }

  void Ref(uint64_t domain, const std::string& name, const std::string& ns,
           const std::string& token, const std::string& note) {
    store_.PutRef(domain, ns, token, codes_[note], name);
    // The row repeats the key of the jump cell just stored. Its seed is the low seed of the code
    // referred to, so two references with the same namespace and token, such as apple to d-4 and
    // to d-6, still get separate cells.
    refs_.push_back({KeyBytes(NewJumpMemoryKey(domain, ns, token, hv::SeedLow(*codes_[note]))),
                     domain, note, ns + "/" + token});
  }

  // The notes of the references of `domain` for which `keep` holds, in key
  // order, with the reference each was found under.
  template <typename F>
  std::vector<std::pair<std::string, std::string>> RefsInKeyOrder(uint64_t domain, F keep) const {
    std::vector<RefRow> rows;
    for (const RefRow& r : refs_) {
      if (r.domain == domain && keep(r.ref)) rows.push_back(r);
    }
    // The marshalled key bytes are compared, not the notes, since a scan is expected to deliver
    // cells in byte order of their keys. Expected rows computed this way need no assumption about
    // how a namespace or token is laid out in a key.
    std::sort(rows.begin(), rows.end(), [](const RefRow& x, const RefRow& y) { return x.key < y.key; });
    std::vector<std::pair<std::string, std::string>> out;
    for (const RefRow& r : rows) out.push_back({r.note, r.ref});
    return out;
  }

  // Every result's code is its chunk's elemental code, as stored.
  void ExpectCodesMatch(const testing::PickOutcome& got) {
    // A failed ASSERT leaves only this helper, not the calling test. The count check comes before
    // the lookup because operator[] would insert a null code for an unknown note, and the
    // comparison would then dereference it.
    for (const testing::Picked& p : got.results) {
      ASSERT_TRUE(p.code && p.chunk);
      ASSERT_TRUE(codes_.count(p.chunk->note())) << p.chunk->note();
      EXPECT_TRUE(p.code->Equal(*codes_[p.chunk->note()])) << p.chunk->note();
    }
  }

  // Pairs each note with the reference in its chunk, in the same "ns/token" form that Ref records,
  // so the result compares directly with RefsInKeyOrder.
  static std::vector<std::pair<std::string, std::string>> WithRefs(const testing::PickOutcome& got) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const testing::Picked& p : got.results) {
      out.push_back({p.chunk->note(), p.chunk->ref().namespace_() + "/" + p.chunk->ref().token()});
    }
    return out;
  }

  struct RefRow {
    std::string key;
    uint64_t domain;
    std::string note;
    std::string ref;
  };

  // Computed when the fixture is built, before a test body can replace D0 with ScopedD0.
  const uint64_t kD = hv::FromDomain("d").ID();
  // GoogleTest builds a new fixture for each test, so each one starts from its own store object,
  // and cells deleted or overwritten in one test are put back by the next SetUp.
  PickerStore store_{GetParam()};
  std::map<std::string, HB> codes_;
  std::vector<RefRow> refs_;
};

// Each TEST_P below runs twice, once with the store in memory and once on disk, with the same
// expectations for both.
INSTANTIATE_TEST_SUITE_P(Stores, KeyPickerTest,
                         ::testing::Values(StoreAt::kMemory, StoreAt::kDisk),
                         testing::StoreAtName);

// Covers the three ways through ItemKeyPicker::Pick. The cases built with make_shared reach field
// combinations that the helper functions cannot produce, such as domain 0 with a false mark and a
// seed.
TEST_P(KeyPickerTest, ItemPickersReadOneItemOneDomainOrEveryDomain) {
  // The scan order across domains: 0, then 5, then the hashed id, with rising seeds inside each
  // one.
  const Notes all = {"zero-1", "zero-3", "five-2", "five-7", "d-4", "d-6"};
  struct Case {
    const char* name;
    std::shared_ptr<CodePicker> picker;
    Notes want;
  } cases[] = {
      {"All", All(), all},
      {"ByDomain(0): the default domain only", ByDomain(0), {"zero-1", "zero-3"}},
      {"ByDomain(5)", ByDomain(5), {"five-2", "five-7"}},
      {"ByDomain of a hashed name", ByDomain(kD), {"d-4", "d-6"}},
      {"ByDomain with no items", ByDomain(6), {}},
      {"ByDomainSeed", ByDomainSeed(5, 7), {"five-7"}},
      {"ByDomainSeed in the default domain", ByDomainSeed(0, 3), {"zero-3"}},
      {"ByDomainSeed with seed 0 is ByDomain", ByDomainSeed(5, 0), {"five-2", "five-7"}},
      {"ByDomainSeed of no item", ByDomainSeed(5, 99), {}},
      {"domain 0 without the default mark beats a seed",
       std::make_shared<ItemKeyPicker>(0, false, 3), all},
      {"the default mark is not needed for another domain",
       std::make_shared<ItemKeyPicker>(5, false, 0), {"five-2", "five-7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PickOver(store_, *c.picker);
    ASSERT_TRUE(got.error.ok()) << got.error.Text();
    EXPECT_EQ(got.Notes(), c.want);
    ExpectCodesMatch(got);
    for (const auto& p : got.results) EXPECT_FALSE(p.chunk->has_ref()) << "an item cell has no ref";
  }
  // Besides note and code, the stored category must also come back in the chunk; five-2 was stored
  // as a set and is first because seed 2 sorts before 7.
  auto five = PickOver(store_, *ByDomain(5));
  ASSERT_EQ(five.results.size(), 2u);
  EXPECT_EQ(five.results[0].chunk->category(), api::SET);
}

// Covers the jump memory branches: namespace only, namespace with token, and all fields. A jump
// pick must return the item's chunk with the reference it was found under, so the rows compare
// both. For example, d-6 appears once under fruit/apple and once under fruit/pear when the whole
// namespace is read.
TEST_P(KeyPickerTest, ReferencePickersFollowJumpCellsToTheirItems) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::shared_ptr<CodePicker> picker;
    Rows want;
  } cases[] = {
      {"one reference, two items", ByReference("d", "fruit", "apple"),
       RefsInKeyOrder(kD, [](const std::string& r) { return r == "fruit/apple"; })},
      {"one reference, one item", ByReference("d", "fruit", "pear"), {{"d-6", "fruit/pear"}}},
      {"an unknown token", ByReference("d", "fruit", "plum"), {}},
      {"the default domain's reference", ByReference("", "fruit", "apple"),
       {{"zero-1", "fruit/apple"}}},
      {"an empty token: every reference of the namespace", ByReference("d", "fruit", ""),
       RefsInKeyOrder(kD, [](const std::string& r) { return r.rfind("fruit/", 0) == 0; })},
      {"ByDomainNamespace", ByDomainNamespace(kD, "veg"), {{"d-4", "veg/leek"}}},
      {"ByDomainNamespace in domain 0", ByDomainNamespace(0, "fruit"), {{"zero-1", "fruit/apple"}}},
      {"all fields: the one jump cell", std::make_shared<RefKeyPicker>(kD, false, "fruit", "apple", 6),
       {{"d-6", "fruit/apple"}}},
      {"all fields, no such cell", std::make_shared<RefKeyPicker>(kD, false, "fruit", "apple", 7), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PickOver(store_, *c.picker);
    ASSERT_TRUE(got.error.ok()) << got.error.Text();
    EXPECT_EQ(WithRefs(got), c.want);
    ExpectCodesMatch(got);
  }
  // The reference in the chunk is the jump cell's, domain name included.
  auto apple = PickOver(store_, *ByReference("d", "fruit", "apple"));
  // The element access below needs a result, so an empty pick has to stop the test here.
  ASSERT_FALSE(apple.results.empty());
  EXPECT_EQ(apple.results[0].chunk->ref().domain(), "d");
}

// Covers the two fallbacks of RefKeyPicker to item memory: domain 0 without the mark, and an empty
// namespace. The chunks must then carry no reference, which shows that the cells were read
// directly and not through jump cells.
TEST_P(KeyPickerTest, ReferencePickersWithoutANamespaceReadItemMemory) {
  struct Case {
    const char* name;
    std::shared_ptr<CodePicker> picker;
    Notes want;
  } cases[] = {
      // The default domain's items, not every item; the jump cell stored
      // under an empty namespace and token is not what it reads.
      {"ByReference of three empty texts", ByReference("", "", ""), {"zero-1", "zero-3"}},
      {"an empty namespace ignores the token", ByReference("d", "", "apple"), {"d-4", "d-6"}},
      {"ByDomainNamespace with an empty namespace", ByDomainNamespace(5, ""), {"five-2", "five-7"}},
      {"domain 0 without the default mark: every item",
       std::make_shared<RefKeyPicker>(0, false, "fruit", "apple", 0),
       {"zero-1", "zero-3", "five-2", "five-7", "d-4", "d-6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PickOver(store_, *c.picker);
    ASSERT_TRUE(got.error.ok()) << got.error.Text();
    EXPECT_EQ(got.Notes(), c.want);
    ExpectCodesMatch(got);
    for (const auto& p : got.results) EXPECT_FALSE(p.chunk->has_ref());
  }
}

// The id is fixed when ByReference runs. With D0 replaced by the id of "d", an empty name gives kD
// and a false mark, and the same fruit/apple reference leads to d-4 and d-6 where it led to zero-1
// before.
TEST_P(KeyPickerTest, ByReferenceTakesTheDefaultDomainAsItStandsWhenBuilt) {
  auto before = ByReference("", "fruit", "apple");
  EXPECT_EQ(before->domain(), 0u);
  EXPECT_TRUE(before->default_domain());
  {
    ScopedD0 d0(kD);
    auto built = ByReference("", "fruit", "apple");
    EXPECT_EQ(built->domain(), kD);
    EXPECT_FALSE(built->default_domain());
    EXPECT_EQ(PickOver(store_, *built).Notes(),
              (Notes{"d-4", "d-6"}));  // the order of their keys
    // The empty namespace sends this pick to item memory, now under the id that replaced D0, so
    // the items of "d" come back and not the two of domain 0.
    EXPECT_EQ(PickOver(store_, *ByReference("", "", "")).Notes(), (Notes{"d-4", "d-6"}));
    // A picker built earlier keeps the id it was given.
    EXPECT_EQ(PickOver(store_, *before).Notes(), (Notes{"zero-1"}));
  }
  // The domain id is not taken from D0 by the id-taking constructors.
  auto by_id = ByDomainNamespace(0, "fruit");
  EXPECT_EQ(by_id->domain(), 0u);
  EXPECT_TRUE(by_id->default_domain());
  EXPECT_EQ(by_id->token(), "");
  EXPECT_EQ(by_id->seed(), 0u);
}

// Only the item cell of d-6 is deleted, while the jump cell fruit/apple still names it. The pick
// must drop that row without an error and still deliver d-4, not fail on the first dangling
// reference.
TEST_P(KeyPickerTest, AJumpCellWhoseItemIsGoneIsPassedOver) {
  store_.Delete(KeyBytes(NewItemMemoryKey(kD, 6)));
  auto got = PickOver(store_, *ByReference("d", "fruit", "apple"));
  ASSERT_TRUE(got.error.ok()) << got.error.Text();
  EXPECT_EQ(got.Notes(), Notes{"d-4"});
}

TEST_P(KeyPickerTest, TheCallbacksFailureEndsThePickUnchanged) {
  // The text is compared in full later, so a layer that wrapped or replaced the callback's error
  // would show up.
  Error stop = Error::New(Code::Internal, "second one");
  // One picker reads item memory and the other jump memory, because each goes through its own
  // consumer. The explicit conversions give the braced list a single element type.
  for (auto picker : {std::shared_ptr<CodePicker>(All()),
                      std::shared_ptr<CodePicker>(ByReference("d", "fruit", ""))}) {
    int calls = 0;
    auto view = store_.View();
    Error err = picker->Pick(Ctx(), *view,
                             [&](const std::shared_ptr<base::Context>&, const HB&,
                                 const std::shared_ptr<api::Chunk>&) {
                               // The second call fails. Both pickers have more than two cells to
                               // read, so a count that stays at 2 shows that nothing was delivered
                               // after the failure.
                               return ++calls == 2 ? stop : Error();
                             });
    view->Discard();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(err.Text(), "second one: Internal");
  }
  // FirstResult reads the first cell and stops there.
  auto view = store_.View();
  // The view is shared by the three reads below and discarded once after them. All() starts at
  // domain 0, seed 1, hence zero-1; the onion reference matches no cell, which FirstResult reports
  // as NotFound.
  auto first = FirstResult(Ctx(), *view, All());
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE((*first)->Equal(*codes_["zero-1"]));
  auto ref = FirstResult(Ctx(), *view, ByReference("d", "veg", "leek"));
  ASSERT_TRUE(ref.ok());
  EXPECT_TRUE((*ref)->Equal(*codes_["d-4"]));
  EXPECT_TRUE(FirstResult(Ctx(), *view, ByReference("d", "veg", "onion")).error().Is(Code::NotFound));
  view->Discard();
}

TEST_P(KeyPickerTest, ACellThatIsNoChunkEndsThePickWithTheDecodingFailure) {
  // Seed 5 puts the broken cell between five-2 and five-7. The pick should therefore deliver three
  // items, fail on this cell, and never reach five-7 or the items of "d".
  store_.PutCell(KeyBytes(NewItemMemoryKey(5, 5)), "\xff\xff not a chunk", 0);
  auto got = PickOver(store_, *All());
  EXPECT_EQ(got.Notes(), (Notes{"zero-1", "zero-3", "five-2"}));
  EXPECT_TRUE(got.error.RootIs(Code::FailedPrecondition)) << got.error.Text();
}

// A prefix setting that is too short must fail while the key bytes are built, before a cell is
// read, so the results have to be empty as well. The list takes in full scan, domain prefix,
// single key, category scan and the item fallback of ByReference, since each builds its bytes on a
// different path.
TEST_P(KeyPickerTest, APrefixSettingTooShortRefusesThePick) {
  testing::PrefixGuard guard;
  guard.Set(KeyKind::kItemMemory, "i");
  for (auto picker : {std::shared_ptr<CodePicker>(All()), std::shared_ptr<CodePicker>(ByDomain(5)),
                      std::shared_ptr<CodePicker>(ByDomainSeed(5, 2)), WithCategory(1),
                      std::shared_ptr<CodePicker>(ByReference("d", "", ""))}) {
    auto got = PickOver(store_, *picker);
    EXPECT_FALSE(got.error.ok());
    EXPECT_NE(got.error.misuse(), base::Misuse::None) << got.error.Text();
    EXPECT_TRUE(got.results.empty());
  }
  // Item memory still has its short setting here. This pick has a namespace and a token, so it
  // goes to jump memory, and the refusal comes from the jump key prefix.
  guard.Set(KeyKind::kJumpMemory, "");
  testing::ExpectRefused(PickOver(store_, *ByReference("d", "fruit", "apple")).error,
                         base::Misuse::BadValue);
}

// Categories are picked across domains, so the matches need not be neighbours in key order:
// between zero-3 and d-6 lie the set, the sequence and the association, which must be skipped
// without ending the scan.
TEST_P(KeyPickerTest, WithCategoryReadsTheItemsOfOneCategoryAcrossDomains) {
  struct Case {
    int32_t category;
    Notes want;
  } cases[] = {
      // The terminals of domain 0 and of "d", with other categories between.
      {api::TERMINAL, {"zero-1", "zero-3", "d-6"}},
      {api::SET, {"five-2"}},
      {api::SEQUENCE, {"five-7"}},
      {api::ASSOCIATION, {"d-4"}},
      {256 + api::ASSOCIATION, {"d-4"}},  // only the low byte counts
      {api::BUNDLER, {}},
      {api::CATEGORY_UNKNOWN, {}},  // jump cells carry 0 but are not items
  };
  for (const Case& c : cases) {
    // The trace prints the number as given, so a failure of the case above 255 can be told from
    // the plain one.
    SCOPED_TRACE(c.category);
    auto got = PickOver(store_, *WithCategory(c.category));
    ASSERT_TRUE(got.error.ok()) << got.error.Text();
    EXPECT_EQ(got.Notes(), c.want);
    ExpectCodesMatch(got);
  }
}

}  // namespace
}  // namespace mirvanta::memory
