// The picker helpers, the combinations, the pickers of given values and
// the semantic-code picker, over a real store (in memory and on disk).
#include "internal/memory/picker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "internal/hv/composite_set.h"
#include "internal/memory/memory_testing.h"
#include "internal/memory/picker_testing.h"

namespace mirvanta::memory {
namespace {

using base::Code;
using base::Error;
using testing::Ctx;
using testing::HB;
using testing::PickerStore;
using testing::PickOver;
using testing::Seeded;
using testing::StoreAt;

// A function picker that reports `codes` in order and then returns `end`;
// it counts its picks.
std::shared_ptr<CodePicker> Reporting(std::vector<HB> codes, Error end = Error(),
                                      int* picks = nullptr) {
  // The codes and the final answer are captured by value, so each pick replays the same list from
  // its start. `picks` stays a raw pointer, and the integer behind it must outlive the picker.
  return std::make_shared<CodePickerFunc>(
      [codes = std::move(codes), end, picks](const std::shared_ptr<base::Context>& ctx,
                                             SubstrateView&, const OnPickedCode& each) {
        // Counted on entry, before any code is reported, so a count of 0 proves that the picker
        // never ran at all.
        if (picks) ++*picks;
        for (const HB& c : codes) {
          // Codes go out bare, with a null chunk. The first failing answer is returned as it is,
          // which skips both the remaining codes and `end`.
          Error err = each(ctx, c, nullptr);
          if (!err.ok()) return err;
        }
        return end;
      });
}

// The set comes back without a composition. The tests below depend on that to make a pick draw a
// composition seed.
std::shared_ptr<hv::Set> SetOf(std::vector<HB> members, uint64_t domain = 0) {
  auto set = hv::NewSet(hv::Domain(domain), std::move(members));
  EXPECT_TRUE(set.ok()) << set.error().Text();
  return *set;
}

// The framework builds a new fixture for every test and parameter, so each run starts with its own
// store and no items from another test.
class PickerTest : public ::testing::TestWithParam<StoreAt> {
 protected:
  PickerStore store_{GetParam()};
};

// Runs every TEST_P of this fixture once per store location. The plain TEST cases in between need
// no store and run once.
INSTANTIATE_TEST_SUITE_P(Stores, PickerTest,
                         ::testing::Values(StoreAt::kMemory, StoreAt::kDisk),
                         testing::StoreAtName);

TEST_P(PickerTest, FirstResultCountsOnlyTheBareAbortedAsCompletion) {
  HB a = Seeded(0, 1), b = Seeded(0, 2);
  // Carries the Aborted code together with a message, so it is not the bare status that ends a
  // search normally. The table expects it back as a failure.
  Error wrapped_abort = Error::New(Code::Aborted, "not item memory key?");
  int second_picks = 0;
  struct Case {
    const char* name;
    std::shared_ptr<CodePicker> picker;
    // A non-null `want` selects the success check and leaves `error` unread; a null one means the
    // call must fail with exactly that text.
    HB want;            // the code found, or null
    std::string error;  // the failure's text otherwise
  } cases[] = {
      {"all of an empty memory", All(), nullptr, "NotFound"},
      {"a given code", CodeAsPicker(a), a, ""},
      {"the first of two combined", Combined({CodeAsPicker(a), Reporting({b}, Error(), &second_picks)}),
       a, ""},
      {"an empty combination", Combined(std::vector<std::shared_ptr<CodePicker>>{}), nullptr,
       "NotFound"},
      {"a picker that finds nothing, then one that does", Combined({All(), CodeAsPicker(b)}), b, ""},
      {"a picker that reports and succeeds", Reporting({b}), b, ""},
      {"a bare Aborted without a result", Reporting({}, Error::Status(Code::Aborted)), nullptr,
       "NotFound"},
      {"a wrapped Aborted without a result", Reporting({}, wrapped_abort), nullptr,
       "not item memory key?: Aborted"},
      {"a picker with several results", Reporting({a, b}), a, ""},
      {"a bare OutOfRange", Reporting({}, Error::Status(Code::OutOfRange)), nullptr, "OutOfRange"},
      {"the picker's own failure", Reporting({}, Error::New(Code::Internal, "scan broke")), nullptr,
       "scan broke: Internal"},
  };
  auto view = store_.View();
  ASSERT_TRUE(view);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An `Error()` or a bare Aborted from the picker both mean that the run is complete. What was
    // seen then decides: a code is returned, and no code becomes NotFound. Other errors, such as a
    // bare OutOfRange, come back as they are.
    auto got = FirstResult(Ctx(), *view, c.picker);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_TRUE((*got)->Equal(*c.want));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  // Only the "first of two combined" case carries this counter. There `a` is found first, the
  // callback's stop signal ends the combination, and the second picker is never entered.
  EXPECT_EQ(second_picks, 0) << "the combination ran past its first result";
  // The bare codes come back bare, not wrapped.
  EXPECT_TRUE(FirstResult(Ctx(), *view, All()).error().Is(Code::NotFound));
  view->Discard();
}

TEST_P(PickerTest, FirstResultReturnsAFailureAfterAResultUnlessItIsTheBareAborted) {
  // The callback answers Aborted; a picker that wraps it on the way out has
  // failed, even though a code was seen.
  auto wrapping = std::make_shared<CodePickerFunc>(
      [](const std::shared_ptr<base::Context>& ctx, SubstrateView&, const OnPickedCode& each) {
        // `each` answers a bare Aborted once it has its code. Wrapping turns that into "inner:
        // Aborted", which no longer counts as completion, so the code already seen is dropped in
        // favour of the failure.
        Error err = each(ctx, Seeded(0, 1), nullptr);
        return err.ok() ? err : Error::Wrap(err, "inner");
      });
  auto view = store_.View();
  auto got = FirstResult(Ctx(), *view, wrapping);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "inner: Aborted");
  view->Discard();
}

TEST_P(PickerTest, FirstResultRefusesWhatIsNoCode) {
  auto view = store_.View();
  testing::ExpectRefused(FirstResult(Ctx(), *view, std::shared_ptr<CodePicker>()),
                         base::Misuse::Missing);
  // The list holds one null code, which is not the same as an empty list: a null code is refused
  // as misuse, while reporting nothing would give NotFound.
  testing::ExpectRefused(FirstResult(Ctx(), *view, Reporting({nullptr})), base::Misuse::Missing);
  view->Discard();
}

TEST(CountPickedTest, CountsEveryCallWhateverTheInnerCallbackAnswers) {
  // The counter is mandatory and checked when the callback is built, not at its first call. The
  // inner callback is optional, as the last part of this test shows.
  auto none = CountPicked(nullptr, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "nil receiver supplied: FailedPrecondition");
  EXPECT_TRUE(none.error().RootIs(Code::FailedPrecondition));

  HB a = Seeded(0, 1);
  int64_t count = 0;
  std::vector<HB> seen;
  auto counting = CountPicked(&count, [&](const std::shared_ptr<base::Context>&, const HB& code,
                                          const std::shared_ptr<api::Chunk>&) {
    seen.push_back(code);
    // The second call fails on purpose. The count still reaches 2, so the increment does not
    // depend on the inner answer, and that answer is passed on unchanged.
    return seen.size() == 2 ? Error::New(Code::Internal, "second") : Error();
  });
  ASSERT_TRUE(counting.ok());
  EXPECT_TRUE((*counting)(Ctx(), a, nullptr).ok());
  EXPECT_EQ((*counting)(Ctx(), a, nullptr).Text(), "second: Internal");
  EXPECT_EQ(count, 2);
  EXPECT_EQ(seen.size(), 2u);

  // Starting at 40 and ending at 41 shows that the counter is added to, not reset, so one counter
  // can run on across several callbacks.
  int64_t bare = 40;
  auto without_inner = CountPicked(&bare, nullptr);
  ASSERT_TRUE(without_inner.ok());
  EXPECT_TRUE((*without_inner)(Ctx(), a, nullptr).ok());
  EXPECT_EQ(bare, 41);
}

TEST_P(PickerTest, CombinedRunsInOrderAndStopsAtTheFirstFailure) {
  HB a = Seeded(0, 1), b = Seeded(0, 2), c = Seeded(0, 3);
  auto view = store_.View();

  auto both = Combined({CodeAsPicker(a), Reporting({b, c})});
  // This callback accepts everything, so all three codes arrive: `a` from the first picker, then
  // `b` and `c` from the second.
  auto all = PickOver(*view, *both);
  EXPECT_TRUE(all.error.ok());
  ASSERT_EQ(all.results.size(), 3u);
  EXPECT_TRUE(all.results[0].code->Equal(*a));
  EXPECT_TRUE(all.results[2].code->Equal(*c));

  // A stop signal of the callback passes through unchanged and ends the run.
  int calls = 0;
  // The stop comes on the very first code, so neither `b` nor `c` may be reported afterwards;
  // hence exactly one call.
  Error err = both->Pick(Ctx(), *view, [&](const std::shared_ptr<base::Context>&, const HB&,
                                            const std::shared_ptr<api::Chunk>&) {
    ++calls;
    return Error::Status(Code::OutOfRange);
  });
  EXPECT_TRUE(err.Is(Code::OutOfRange));
  EXPECT_EQ(calls, 1);

  // An empty combination picks nothing and succeeds.
  auto empty = PickOver(*view, *Combined(CodePickerSlice()));
  EXPECT_TRUE(empty.error.ok());
  EXPECT_TRUE(empty.results.empty());

  // A missing picker is refused where the run reaches it.
  auto holed = PickOver(*view, *Combined({CodeAsPicker(a), nullptr, CodeAsPicker(b)}));
  // Building a combination with a hole succeeds, since elements are looked at only while running.
  // `a` is reported before the null is reached and `b` never is, which leaves one result next to
  // the error.
  testing::ExpectRefused(holed.error, base::Misuse::Missing);
  EXPECT_EQ(holed.results.size(), 1u);
  view->Discard();
}

TEST_P(PickerTest, CombinedSeesElementsReplacedInItsSequenceButNotOnesAppended) {
  HB a = Seeded(0, 1), b = Seeded(0, 2), c = Seeded(0, 3);
  CodePickerSlice pickers = CodePickerSlice::FromVector({CodeAsPicker(a)});
  auto combined = Combined(pickers);
  // The combination shares the element storage but keeps the length it was given. Replacing
  // element 0 is therefore visible to it, while the append only lengthens `pickers`. The pick sees
  // one element, now `b`.
  ASSERT_TRUE(pickers.Set(0, CodeAsPicker(b)).ok());
  pickers.Append(CodeAsPicker(c));
  auto view = store_.View();
  auto got = PickOver(*view, *combined);
  view->Discard();
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_TRUE(got.results[0].code->Equal(*b));
}

TEST_P(PickerTest, GivenPickersReadNoViewAndRefuseWhatTheyLack) {
  // A view that refuses every read: the given pickers must not need one.
  testing::UnreadView unread;
  HB a = Seeded(3, 9);
  // The store serves only to build a chunk here; the picks below run against `unread`.
  auto chunk = store_.PutItem(a, api::TERMINAL, "a");

  auto code = PickOver(unread, *CodeAsPicker(a));
  ASSERT_TRUE(code.error.ok()) << code.error.Text();
  ASSERT_EQ(code.results.size(), 1u);
  // Compares pointers, not values: the picker hands out the very code object it was given.
  EXPECT_EQ(code.results[0].code, a);
  EXPECT_EQ(code.results[0].chunk, nullptr);

  auto given = PickOver(unread, *ChunkAsPicker(chunk));
  ASSERT_TRUE(given.error.ok()) << given.error.Text();
  ASSERT_EQ(given.results.size(), 1u);
  // The chunk picker has to load its code from the chunk's elemental, so this is a different
  // object and is compared by value. The low seed of 9 from `Seeded(3, 9)` must survive the
  // loading.
  EXPECT_TRUE(given.results[0].code->Equal(*a));
  EXPECT_EQ(hv::SeedLow(*given.results[0].code), 9u);
  EXPECT_EQ(given.results[0].chunk, chunk) << "the chunk itself, not a copy";

  testing::ExpectRefused(PickOver(unread, *CodeAsPicker(nullptr)).error, base::Misuse::Missing);
  testing::ExpectRefused(PickOver(unread, *ChunkAsPicker(nullptr)).error, base::Misuse::Missing);
  testing::ExpectRefused(PickOver(unread, *CompositeAsPicker(nullptr, store_.store().SO())).error,
                         base::Misuse::Missing);
  testing::ExpectRefused(PickOver(unread, *SemanticCode(nullptr)).error, base::Misuse::Missing);

  // A chunk without an elemental code fails as its unloading does.
  auto bare = PickOver(unread, *ChunkAsPicker(std::make_shared<api::Chunk>()));
  EXPECT_TRUE(bare.error.RootIs(Code::InvalidArgument)) << bare.error.Text();
  EXPECT_TRUE(bare.results.empty());

  // The callback's answer is the pick's, unchanged.
  Error stop = Error::New(Code::Internal, "enough");
  Error err = CodeAsPicker(a)->Pick(Ctx(), unread,
                                    [&](const std::shared_ptr<base::Context>&, const HB&,
                                        const std::shared_ptr<api::Chunk>&) { return stop; });
  EXPECT_EQ(err.Text(), "enough: Internal");
}

TEST_P(PickerTest, CompositeAsPickerComposesAnUncomposedCompositeWithTheNextSharedDraw) {
  testing::UnreadView unread;
  auto set = SetOf({Seeded(0, 1), Seeded(0, 2), Seeded(0, 3)});
  hv::SparseOperation so(hv::Model::MODEL_64K_8BIT, 4, 77);
  // A copy of the generator taken before any draw predicts the shared stream without advancing it.
  // From here on, each expected draw must be matched by exactly one `expected->Next()`, or all
  // later comparisons shift.
  auto expected = so.RNG()->Copy();
  auto picker = CompositeAsPicker(set, so);

  std::vector<uint64_t> seeds;
  for (int i = 0; i < 2; ++i) {
    auto got = PickOver(unread, *picker);
    ASSERT_TRUE(got.error.ok()) << got.error.Text();
    ASSERT_EQ(got.results.size(), 1u);
    auto composed = std::dynamic_pointer_cast<hv::Composite>(got.results[0].code);
    ASSERT_TRUE(composed);
    EXPECT_EQ(composed->CompositionSeed(), expected->Next());
    EXPECT_EQ(composed->Signature(), set->Signature());
    // The seed alone determines the composition: composing the same set again with the drawn seed
    // must give an equal composite.
    auto again = set->Compose(composed->CompositionSeed());
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE((*again)->Equal(*composed));
    seeds.push_back(composed->CompositionSeed());
  }
  EXPECT_NE(seeds[0], seeds[1]) << "two picks, two compositions";
  // The picker's copy shares the stream with the operation it came from.
  EXPECT_EQ(so.RandomUint64().value(), expected->Next());

  // A composed composite is reported as it is, and draws nothing.
  auto composed = set->Compose(5).value();
  auto same = PickOver(unread, *CompositeAsPicker(composed, so));
  ASSERT_EQ(same.results.size(), 1u);
  EXPECT_EQ(same.results[0].code, composed);
  // Had the composed composite cost a draw, `so` would be one value ahead of `expected` here.
  EXPECT_EQ(so.RandomUint64().value(), expected->Next());

  // A source without a stream is refused, not drawn from.
  auto zero = PickOver(unread, *CompositeAsPicker(set, hv::SparseOperation()));
  testing::ExpectRefused(zero.error, base::Misuse::Missing);
  EXPECT_TRUE(zero.results.empty());
  // ... but is not needed for a composed composite.
  EXPECT_TRUE(PickOver(unread, *CompositeAsPicker(composed, hv::SparseOperation())).error.ok());

  // A composite that cannot be composed fails as its composition does.
  auto empty_set = PickOver(unread, *CompositeAsPicker(std::make_shared<hv::Set>(), so));
  EXPECT_FALSE(empty_set.error.ok());
  EXPECT_TRUE(empty_set.results.empty());
}

TEST(CompositeAsPickerThreadsTest, CopiesOnManyThreadsDrawEachValueOfTheSharedStreamOnce) {
  auto set = SetOf({Seeded(0, 1), Seeded(0, 2)});
  hv::SparseOperation so(hv::Model::MODEL_64K_8BIT, 0, 5);
  auto expected = so.RNG()->Copy();
  constexpr int kThreads = 8, kPicks = 40;
  // Sized before the threads start and never resized. Each thread appends only to its own inner
  // vector, so the results need no lock; they are read after the joins.
  std::vector<std::vector<uint64_t>> seeds(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      testing::UnreadView unread;
      auto picker = CompositeAsPicker(set, so);  // each thread its own copy
      for (int i = 0; i < kPicks; ++i) {
        Error err = picker->Pick(Ctx(), unread,
                                 [&](const std::shared_ptr<base::Context>&, const HB& code,
                                     const std::shared_ptr<api::Chunk>&) {
                                   auto c = std::dynamic_pointer_cast<hv::Composite>(code);
                                   // A zero marks a code that is no composite, so the list keeps
                                   // one entry per pick and the mismatch shows up in the final
                                   // comparison.
                                   seeds[t].push_back(c ? c->CompositionSeed() : 0);
                                   return Error();
                                 });
        EXPECT_TRUE(err.ok()) << err.Text();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint64_t> got, want;
  for (const auto& s : seeds) got.insert(got.end(), s.begin(), s.end());
  // 8 threads with 40 picks each make 320 draws. Which thread gets which value is not fixed, so
  // both lists are sorted first; a value drawn twice or skipped would still make them differ.
  for (int i = 0; i < kThreads * kPicks; ++i) want.push_back(expected->Next());
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_P(PickerTest, SemanticCodeReportsEachChunksSemanticCode) {
  HB e1 = Seeded(0, 21), e2 = Seeded(0, 22), e3 = Seeded(0, 23), e4 = Seeded(0, 24);
  auto set = SetOf({Seeded(0, 1), Seeded(0, 2), Seeded(0, 3)});
  auto composed = set->Compose(99).value();
  HB terminal = Seeded(0, 500);
  auto c1 = store_.PutItem(e1, api::SET, "uncomposed", set);
  store_.PutItem(e2, api::SET, "composed", composed);
  store_.PutItem(e3, api::TERMINAL, "terminal", terminal);
  // Stored without a semantic code, to provoke the "no semantic?" failure further down.
  store_.PutItem(e4, api::TERMINAL, "bare");

  // Copied after the items are stored and before any pick, so it follows exactly the draws made by
  // the picks below.
  auto next = store_.store().SO().RNG()->Copy();
  auto view = store_.View();

  // Through a picker that brings the chunk, and through a bare code whose
  // item is read from the view: an uncomposed semantic code is composed with
  // the store's next draw.
  for (auto inner : {std::shared_ptr<CodePicker>(ByDomainSeed(0, 21)),
                     std::shared_ptr<CodePicker>(CodeAsPicker(e1))}) {
    auto got = PickOver(*view, *SemanticCode(inner));
    ASSERT_TRUE(got.error.ok()) << got.error.Text();
    ASSERT_EQ(got.results.size(), 1u);
    EXPECT_EQ(got.Notes(), std::vector<std::string>{"uncomposed"});
    auto code = std::dynamic_pointer_cast<hv::Composite>(got.results[0].code);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->Signature(), set->Signature());
    // Both rounds read the same item yet must get different seeds, the first and then the second
    // value of the store's stream.
    EXPECT_EQ(code->CompositionSeed(), next->Next());
  }

  // Composed and plain semantic codes come back as stored, with no draw.
  auto got = PickOver(*view, *SemanticCode(Combined({ByDomainSeed(0, 22), ByDomainSeed(0, 23)})));
  ASSERT_TRUE(got.error.ok()) << got.error.Text();
  ASSERT_EQ(got.results.size(), 2u);
  EXPECT_TRUE(got.results[0].code->Equal(*composed));
  // The seed 99 chosen at composition survives storing and loading, which shows that the code was
  // not composed anew.
  EXPECT_EQ(std::dynamic_pointer_cast<hv::Composite>(got.results[0].code)->CompositionSeed(), 99u);
  EXPECT_TRUE(got.results[1].code->Equal(*terminal));
  // Peeks through a fresh copy, so the store's own stream stays where it is. It must still stand
  // at the third value, after the two draws of the loop.
  EXPECT_EQ(store_.store().SO().RNG()->Copy()->Next(), next->Next());

  // The failures.
  auto missing = PickOver(*view, *SemanticCode(CodeAsPicker(Seeded(0, 404))));
  EXPECT_EQ(missing.error.Text(), "chunk not found?: NotFound");
  auto bare = PickOver(*view, *SemanticCode(ByDomainSeed(0, 24)));
  EXPECT_EQ(bare.error.Text(), "no semantic?: FailedPrecondition");
  // Over all items the pick ends at the first chunk without one.
  auto all = PickOver(*view, *SemanticCode(All()));
  // Items come in the order of their seeds, 21 to 24. The first three are reported before the
  // fourth fails, and those results are kept beside the error.
  EXPECT_EQ(all.Notes(), (std::vector<std::string>{"uncomposed", "composed", "terminal"}));
  EXPECT_EQ(all.error.Text(), "no semantic?: FailedPrecondition");
  // The inner picker's failure and the callback's are returned unchanged.
  EXPECT_EQ(PickOver(*view, *SemanticCode(Reporting({}, Error::Status(Code::OutOfRange)))).error.Text(),
            "OutOfRange");
  int calls = 0;
  Error err = SemanticCode(ByDomainSeed(0, 21))
                  ->Pick(Ctx(), *view, [&](const std::shared_ptr<base::Context>&, const HB&,
                                           const std::shared_ptr<api::Chunk>& chunk) {
                    ++calls;
                    EXPECT_EQ(chunk->note(), c1->note());
                    return Error::Status(Code::Aborted);
                  });
  EXPECT_TRUE(err.Is(Code::Aborted));
  EXPECT_EQ(calls, 1);
  view->Discard();

  // A view without a host substrate cannot give a seed for the composition.
  testing::UnreadView unread;
  // The chunk is supplied directly, so nothing has to be read from the view. Its semantic code is
  // the uncomposed set, though, and composing it needs a seed that this view has no source for.
  testing::ExpectRefused(PickOver(unread, *SemanticCode(ChunkAsPicker(c1))).error,
                         base::Misuse::Missing);
}

TEST(PickerProtoLoadTest, FunctionPickersHaveNoMessage) {
  for (auto picker : {Combined(CodePickerSlice()), WithCategory(1),
                      std::shared_ptr<CodePicker>(std::make_shared<CodePickerFunc>(nullptr))}) {
    // Success with a null message means "no message form", which callers must tell apart from an
    // error. The picker over a null function shows that asking for the message does not call the
    // function.
    auto pb = picker->ProtoLoad();
    ASSERT_TRUE(pb.ok()) << pb.error().Text();
    EXPECT_EQ(*pb, nullptr);
  }
}

}  // namespace
}  // namespace mirvanta::memory
