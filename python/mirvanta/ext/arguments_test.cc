// The handle argument kinds, resolved against the real handle table. Some
// kinds serve entries still to come (the store's exact receivers, required
// contexts), so they are checked here rather than through Python.
#include "python/mirvanta/ext/arguments.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "python/mirvanta/ext/hv_sequences.h"
#include "python/mirvanta/ext/message_converters.h"
#include "python/mirvanta/ext/message_object.h"

namespace mirvanta::ext {

// Derived is a Base to C++ but is registered under a name of its own, which is the difference the
// exact receivers must notice.
struct Base : base::Object {};
struct Derived final : Base {};

// This specialization has to stand before the first use that instantiates kTypeNames<Base>; a
// later one would be ill-formed.
template <>
inline constexpr TypeNames kTypeNames<Base> = {"Base", "a Base"};

namespace {

// The outcome is left in the kind itself, so callers read object, context, items or slice after
// the call. Resolving the same kind again replaces what it held. The arg text is what an error
// message starts with.
template <typename K>
base::Error ResolveAs(K& kind, int64_t handle, std::string_view arg = "x") {
  kind.handle = handle;
  return kind.Resolve(arg);
}

TEST(ArgumentKindTest, ExactReceiversRefuseDerivedKindsThatInterfaceReceiversTake) {
  int64_t base = Handles().Register("Base", std::make_shared<Base>());
  int64_t derived = Handles().Register("Derived", std::make_shared<Derived>());

  Exact<Base> exact;
  ASSERT_TRUE(ResolveAs(exact, base).ok());
  EXPECT_NE(exact.object, nullptr);
  // The pointer would convert to Base, yet the exact kind still refuses it, and the message quotes
  // the handle number and both names.
  base::Error refused = ResolveAs(exact, derived, "_handle");
  EXPECT_EQ(refused.misuse(), base::Misuse::WrongKind);
  EXPECT_EQ(refused.Text(), "_handle: handle " + std::to_string(derived) +
                                " names a Derived, not a Base");

  Receiver<Base> any;
  ASSERT_TRUE(ResolveAs(any, derived).ok());
  EXPECT_NE(any.object, nullptr);

  // A negative number, zero, and 2^50, far above the handles registered here, all count as not
  // live. Resolve reports no error for them, so an entry has to test object for null and cannot
  // rely on ok() alone.
  for (int64_t dead : {int64_t{-1}, int64_t{0}, int64_t{1} << 50}) {
    Exact<Base> none;
    ASSERT_TRUE(ResolveAs(none, dead).ok()) << "the entry gives its zero result";
    EXPECT_EQ(none.object, nullptr);
  }
}

TEST(ArgumentKindTest, RecordReceiversRefuseValuesHeldByValue) {
  auto set = hv::NewSet(hv::Domain(4), {std::make_shared<hv::SparseSegmented>(
                                            *hv::Domain(4).NewSparseSegmentedFromSeed(
                                                hv::Model::MODEL_64K_8BIT, 1))});
  ASSERT_TRUE(set.ok());
  auto composed = (*set)->Compose(3);
  ASSERT_TRUE(composed.ok());
  NewObject value = NewValue(*composed);
  // The by_value mark travels in value.as into Register, so it must be set here for the refusal
  // below to test anything.
  ASSERT_TRUE(value.as.by_value);
  int64_t held_by_value = Handles().Register(value.as, value.object);
  int64_t in_place = Handles().Register(RegistrationOf<hv::Set>(), *set);

  InPlace<hv::Set> receiver;
  EXPECT_EQ(ResolveAs(receiver, held_by_value).misuse(), base::Misuse::WrongKind);
  ASSERT_TRUE(ResolveAs(receiver, in_place).ok());
  // Pointer equality shows that the receiver reaches the registered set itself and not a copy.
  EXPECT_EQ(receiver.object.get(), set->get());
  // The handle just refused resolves through the interface, so it is live and the refusal was
  // about its kind.
  Receiver<hv::Composite> interface;
  ASSERT_TRUE(ResolveAs(interface, held_by_value).ok());

  // A learner is never a value: the one behind every handle is used in place.
  auto learner = hv::NewLearner(hv::Domain(4), hv::Model::MODEL_64K_8BIT, 2);
  ASSERT_TRUE(learner.ok());
  // The learner is passed as a plain HyperBinary, so the static type alone does not tell NewValue
  // that it is a learner.
  EXPECT_FALSE(NewValue(std::shared_ptr<hv::HyperBinary>(*learner)).as.by_value);
}

TEST(ArgumentKindTest, ContextsMayBeAbsentOrRequired) {
  // The table holds base::Object pointers, so the context goes in wrapped in a box.
  int64_t background = Handles().Register(RegistrationOf<base::Context>(),
                                          Holding<base::Context>::Box(base::Background()));
  int64_t vector = Handles().Register("hv_SparseSegmented", std::make_shared<hv::SparseSegmented>());

  Ctx maybe;
  ASSERT_TRUE(ResolveAs(maybe, 0).ok());
  EXPECT_EQ(maybe.context, base::Background()) << "no context is the background";
  ASSERT_TRUE(ResolveAs(maybe, background).ok());
  EXPECT_EQ(maybe.context, base::Background());
  // Only a handle that names nothing falls back to the background; a live handle of another kind
  // is still an error.
  EXPECT_EQ(ResolveAs(maybe, vector).misuse(), base::Misuse::WrongKind);

  LiveCtx required;
  ASSERT_TRUE(ResolveAs(required, background).ok());
  EXPECT_EQ(required.context, base::Background());
  // A required context tells two failures apart: a handle that names nothing is Missing, a live
  // one of another kind is WrongKind.
  base::Error missing = ResolveAs(required, -1, "ctx");
  EXPECT_EQ(missing.misuse(), base::Misuse::Missing);
  EXPECT_EQ(missing.Text(),
            "ctx: handle -1 names nothing; it must name a context (from hv_Background)");
  EXPECT_EQ(ResolveAs(required, vector).misuse(), base::Misuse::WrongKind);
}

TEST(ArgumentKindTest, SequencesAreCopiedAndCheckedListsRefuseHoles) {
  auto slice = std::make_shared<SliceObject<ProtoLoaderOptionRef>>();
  slice->Append(hv::Compact());
  int64_t seq = Handles().Register(RegistrationOf<SliceObject<ProtoLoaderOptionRef>>(), slice);

  LoadOptions options;
  ASSERT_TRUE(ResolveAs(options, seq).ok());
  ASSERT_EQ(options.items.size(), 1u);
  Seq<ProtoLoaderOptionRef> header;
  ASSERT_TRUE(ResolveAs(header, seq).ok());

  // The slice now has two elements, the second null, while both kinds resolved earlier keep the
  // one element they saw.
  slice->Append(nullptr);
  EXPECT_EQ(options.items.size(), 1u) << "a copy, taken at the call";
  EXPECT_EQ(header.slice.size(), 1u);
  // Resolving again reads the slice as it is now. Positions count from zero, so the null appended
  // second is reported as element 1.
  base::Error hole = ResolveAs(options, seq, "opts");
  EXPECT_EQ(hole.misuse(), base::Misuse::Missing);
  EXPECT_EQ(hole.Text(), "opts: element 1 holds nothing; it must hold a load option");
  // Items accepts the same slice with its null included, so its user must check each element.
  Items<ProtoLoaderOptionRef> unchecked;
  ASSERT_TRUE(ResolveAs(unchecked, seq).ok());
  EXPECT_EQ(unchecked.items.size(), 2u);

  Filled<ProtoLoaderOptionRef> none;
  ASSERT_TRUE(ResolveAs(none, -1).ok()) << "a handle that is not live is the empty list";
  EXPECT_TRUE(none.items.empty());
  int64_t other = Handles().Register(RegistrationOf<SliceObject<HyperBinaryRef>>(),
                                     std::make_shared<SliceObject<HyperBinaryRef>>());
  // An empty sequence of another element type is still refused; being empty does not excuse the
  // wrong kind.
  EXPECT_EQ(ResolveAs(none, other).Text(), "x: handle " + std::to_string(other) +
                                               " names a Slice_hv_HyperBinary, not a "
                                               "Slice_hv_ProtoLoaderOption");
}

// What a handle to a boxed value (a message, a context, a record) hands
// out owns the value, not the box: a box lives only as long as its handles,
// however often its value is kept, boxed and kept again.
template <typename T>
void ShareOutlivesItsBox(std::shared_ptr<T> value) {
  std::shared_ptr<base::Object> box = Holding<T>::Box(value);
  std::weak_ptr<base::Object> watched = box;
  // The box is moved into the table so that this function keeps only a weak pointer to it; a
  // strong one left here would stop it from expiring below.
  const int64_t handle = Handles().Register(RegistrationOf<T>(), std::move(box));
  auto shared = FromHandle<T>(handle);
  ASSERT_TRUE(shared.ok());
  ObjectRef<T> ref;
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // argument.
  ASSERT_TRUE((RefFromHandle<false, T>(handle, "x", ref, true, [](const HandleTable::Entry&) {
                 return base::Error();
               }).ok()));
  std::shared_ptr<T> kept = ref.Share();
  // This drops the one reference that Register gave. Since shared, ref and kept are all still in
  // scope, expiry proves that none of them owns the box.
  Handles().DecRef(handle);
  EXPECT_TRUE(watched.expired()) << kTypeLabel<T>;
  EXPECT_EQ(shared->get(), value.get());
  EXPECT_EQ(kept.get(), value.get());
}

TEST(ArgumentKindTest, SharesOfBoxedValuesOwnTheValueNotTheBox) {
  ShareOutlivesItsBox(std::make_shared<api::HyperBinaryProto>());
  ShareOutlivesItsBox(base::Background());
  ShareOutlivesItsBox(std::make_shared<hv::ProtoLoaderContext>());
}

}  // namespace
}  // namespace mirvanta::ext
