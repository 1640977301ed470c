// The entries of Learner and SparseOperation, the two mutable objects of the
// algebra. Both are used in place through every handle that names them, and
// both guard themselves: a learner with its own lock, an operation's
// generator with the generator's, so Python threads sharing one never tear
// its state (the order of their calls is theirs to arrange).
#include "python/mirvanta/ext/python.h"

#include "python/mirvanta/ext/method_table.h"
#include "python/mirvanta/ext/families.h"
#include "python/mirvanta/ext/hv_families.h"

namespace mirvanta::ext {

namespace {

using L = Receiver<hv::Learner>;
using hv::Learner;

// The learner from the constructor is the zero learner: model
// MODEL_64K_8BIT, load 0, the identity as its core, and no random stream.
// So it refuses Clone, ProtoLoad and every learning entry but one that
// learns a single vector while its load is 0 (which draws nothing, and
// learns no offsets: its core stays the identity).
NewObject Learner_CTor() { return MakeNewObject(hv::ZeroLearner()); }

// What needs the stream a learner lacks is refused naming the receiver.
base::Error Worded(base::Error err) {
  return WordedNoStream(std::move(err), "_handle: this learner");
}

base::Error Learner_OnObservation(L r, Live<hv::HyperBinary> hb) {
  return Worded(r->OnObservation(*hb));
}
base::Error Learner_OnObservationWithWeight(L r, Live<hv::HyperBinary> hb, double weight) {
  return Worded(r->OnObservationWithWeight(*hb, weight));
}
base::Error Learner_OnObservationSet(L r, Live<hv::HyperBinarySet> hbs) {
  return Worded(r->OnObservationSet(*hbs));
}
base::Error Learner_Merge(L r, Live<hv::Learner> another) { return Worded(r->Merge(*another)); }

base::Result<NewObject> Learner_ProtoLoad(L r, LoadOptions opts) {
  if (!r->HasStream()) return Worded(hv::NoStreamError());
  return ProtoLoadEntry<L>(std::move(r), std::move(opts));
}

// The clone is a learner of its own, held in place like the original.
base::Result<NewObject> Learner_Clone(L r) {
  if (!r->HasStream()) return Worded(hv::NoStreamError());
  auto learner = std::dynamic_pointer_cast<hv::Learner>(r->Clone());
  if (!learner) return entry_detail::Fault("a learner's clone is not a learner");
  return MakeNewObject(std::move(learner));
}

// The settings records: lock-keeping, in place. A truth test of `val` that
// fails ends the call before anything is stored (the entry template's rule).


// SparseOperation: the record's fields never change; its generator is
// shared by every copy and every handle from RNG.

using S = Receiver<hv::SparseOperation>;
using hv::SparseOperation;


constexpr Lock K = Lock::kKeep;
constexpr Lock R = Lock::kRelease;

}  // namespace

std::vector<Record> LearnerEntries() {
  return {
      Entry<&Learner_CTor, K>::Make("hv_Learner_CTor"),
      Method<L, &Learner::Model>::Make("hv_Learner_Model"),
      Method<L, &Learner::Width>::Make("hv_Learner_Width"),
      Method<L, &Learner::Cardinality>::Make("hv_Learner_Cardinality"),
      Method<L, &Learner::StableHash>::Make("hv_Learner_StableHash"),
      Method<L, &Learner::Domain>::Make("hv_Learner_Domain"),
      Method<L, &Learner::Equal, "other">::Make("hv_Learner_Equal"),
      Method<L, &Learner::Core>::Make("hv_Learner_Core"),
      Entry<&Learner_Clone, R, "_handle">::Make("hv_Learner_Clone"),
      Method<L, &Learner::String>::Make("hv_Learner_String"),
      Entry<&Learner_ProtoLoad, R, "_handle", "opts">::Make("hv_Learner_ProtoLoad"),
      Method<L, &Learner::Load>::Make("hv_Learner_Load"),
      Entry<&Learner_OnObservation, R, "_handle", "hb">::Make("hv_Learner_OnObservation"),
      Entry<&Learner_OnObservationWithWeight, R, "_handle", "hb", "weight">::Make(
          "hv_Learner_OnObservationWithWeight"),
      Entry<&Learner_OnObservationSet, R, "_handle", "hbs">::Make("hv_Learner_OnObservationSet"),
      Entry<&Learner_Merge, R, "_handle", "another">::Make("hv_Learner_Merge"),
      Method<L, &Learner::Coefficient, "probe">::Make("hv_Learner_Coefficient"),
  };
}

std::vector<Record> ProtoContextEntries() {
  std::vector<Record> all = {CTorEntry<hv::ProtoLoaderContext>("hv_ProtoLoaderContext_CTor")};
  AppendRecords(all,
                FieldEntries<&hv::ProtoLoaderContext::Compact>("hv_ProtoLoaderContext_Compact"));
  all.push_back(CTorEntry<hv::ProtoUnloaderContext>("hv_ProtoUnloaderContext_CTor"));
  return all;
}

std::vector<Record> SparseOperationEntries() {
  const std::string p = "hv_SparseOperation_";
  return {
      CTorEntry<SparseOperation>(p + "CTor"),
      Method<S, &SparseOperation::String>::Make(p + "String"),
      Method<S, &SparseOperation::Model>::Make(p + "Model"),
      Method<S, &SparseOperation::Width>::Make(p + "Width"),
      Method<S, &SparseOperation::Cardinality>::Make(p + "Cardinality"),
      Method<S, &SparseOperation::Sparsity>::Make(p + "Sparsity"),
      Method<S, &SparseOperation::RNG>::Make(p + "RNG"),
      Method<S, &SparseOperation::SeedHigh>::Make(p + "SeedHigh"),
      Method<S, &SparseOperation::SeedLow>::Make(p + "SeedLow"),
      Method<S, &SparseOperation::Domain>::Make(p + "Domain"),
      Method<S, &SparseOperation::RandomUint64>::Make(p + "RandomUint64"),
  };
}

}  // namespace mirvanta::ext
