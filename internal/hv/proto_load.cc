#include "internal/hv/proto_load.h"

#include <string>
#include <string_view>

#include <google/protobuf/stubs/common.h>

#include "api/codec.h"
#include "internal/hv/domain.h"
#include "internal/hv/sparse_segmented.h"

namespace mirvanta::hv {

using base::Code;
using base::Error;
using base::Result;

namespace {

// What one writer call knows: the gathered options and the nesting level of
// the record it fills (the outermost record is level 1, as the codec counts).
struct Writing {
  ProtoLoaderContext c;
  int level = 1;
};

Error TooDeep() {
  return Error::Newf(Code::InvalidArgument,
                     "ProtoLoad: value nested deeper than a record may be (%d levels)",
                     api::kMaxDepth);
}

Error CheckText(std::string_view text, const char* what) {
  if (google::protobuf::internal::IsStructurallyValidUTF8(text.data(),
                                                          static_cast<int>(text.size()))) {
    return Error();
  }
  return Error::Refuse(base::Misuse::BadValue,
                       std::string("ProtoLoad: ") + what + " is not valid UTF-8");
}

Error CheckModel(hv::Model model) {
  if (IsKnownModel(model)) return Error();
  return UnknownModelError(model);
}

api::Model ToApi(hv::Model m) { return static_cast<api::Model>(m); }

// The fields every kind fills the same way: domain, and unless compact the
// model (and the stable hash, when the kind records one).
void WriteHeader(const Writing& w, api::HyperBinaryProto::Hint hint, uint64_t domain,
                 hv::Model model, bool with_hash, uint64_t hash, api::HyperBinaryProto* out) {
  out->set_hint(hint);
  out->set_domain(domain);
  if (!w.c.Compact) {
    out->set_model(ToApi(model));
    if (with_hash) out->set_stable_hash(hash);
  }
}

Error WriteSparseSegmented(const SparseSegmented& v, const Writing& w,
                           api::HyperBinaryProto* out) {
  if (Error err = CheckModel(v.Model()); !err.ok()) return err;
  if (Error err = CheckText(v.SeedWord(), "seed word"); !err.ok()) return err;
  WriteHeader(w, api::HyperBinaryProto::SPARSE_SEGMENTED, v.Domain().ID(), v.Model(), true,
              v.StableHash(), out);
  if (v.IsIdentity()) return Error();
  if (w.level + 1 > api::kMaxDepth) return TooDeep();
  api::HyperBinaryProto::SparseSegmentedPayload* payload = out->mutable_sparse_segmented();
  if (v.IsSeeded()) {
    if (v.Prewired() != hv::Prewired::PREWIRED_UNKNOWN) {
      payload->set_prewired(static_cast<api::Prewired>(v.Prewired()));
    } else if (!v.SeedWord().empty()) {
      payload->set_seed_word(v.SeedWord());
    } else {
      payload->set_seed(v.SeedLow());
    }
    if (v.Exponent() != 1) {
      if (w.level + 2 > api::kMaxDepth) return TooDeep();
      payload->mutable_exponent()->set_value(v.Exponent());
    }
    return Error();
  }
  payload->set_offsets(reinterpret_cast<const char*>(v.Packed().data()), v.Packed().size());
  return Error();
}

Error WriteHyperBinary(const HyperBinary& hb, const Writing& w, api::HyperBinaryProto* out) {
  if (w.level > api::kMaxDepth) return TooDeep();
  if (auto* v = dynamic_cast<const SparseSegmented*>(&hb)) {
    return WriteSparseSegmented(*v, w, out);
  }
  return Error::Refuse(base::Misuse::WrongKind, "ProtoLoad: this kind of vector has no message form");
}

}  // namespace

Result<std::shared_ptr<api::HyperBinaryProto>> ProtoLoad(const HyperBinary& hb,
                                                         const ProtoLoaderOptions& options) {
  Writing w{GatherProtoLoadConfig(options), 1};
  auto out = std::make_shared<api::HyperBinaryProto>();
  if (Error err = WriteHyperBinary(hb, w, out.get()); !err.ok()) return err;
  return out;
}

}  // namespace mirvanta::hv
