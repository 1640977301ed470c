/*
 * Turns a description of a terminal chunk into cells set on a caller's mutable view. The free
 * functions pack note, domain, extra and references into ProducerFields, and the producer built
 * from them touches storage only when Produce runs. Produce derives the elemental code from the
 * note, the domain id and the substrate's model, then writes the jump cells, then returns the
 * stored or newly written item. WriteItemMemory is the separate step that encodes one chunk and
 * sets it under the key made from its code's seeds. Errors return at once, so cells set earlier in
 * the same view stay pending until the caller discards it.
 */
#include "internal/memory/producer.h"

#include <utility>

#include "api/codec.h"
#include "internal/hv/domain.h"
#include "internal/hv/proto_load.h"
#include "internal/memory/keys.h"
#include "internal/memory/producer_proto.h"
#include "internal/memory/producer_steps.h"

namespace mirvanta::memory {

using producer_internal::DomainIdOf;
using producer_internal::ExpiryInstant;

// Key, vector forms and encoded value are all made before the single Set, so a failure in any of
// them leaves the view untouched.
base::Result<std::shared_ptr<api::Chunk>> WriteItemMemory(
    const std::shared_ptr<base::Context>& ctx, SubstrateMutableView& view, int32_t category,
    const hv::SparseSegmented& elemental, const hv::HyperBinary* semantic, uint64_t expiration,
    std::string_view note, std::string_view domain,
    const std::shared_ptr<const google::protobuf::Any>& extra) {
  base::Result<Key> key = NewItemMemoryKey(elemental.SeedHigh(), elemental.SeedLow());
  if (!key.ok()) return key.error();
  base::Result<Bytes> raw = key->Marshal();
  if (!raw.ok()) return raw.error();
  base::Result<std::shared_ptr<api::HyperBinaryProto>> elemental_form = hv::ProtoLoad(elemental);
  if (!elemental_form.ok()) return elemental_form.error();
  std::shared_ptr<api::HyperBinaryProto> semantic_form;
  if (semantic != nullptr) {
    // Loaded separately even when semantic is the elemental vector itself, as a terminal passes
    // it: the Swap calls below empty each form, so one form could not fill both fields.
    base::Result<std::shared_ptr<api::HyperBinaryProto>> form = hv::ProtoLoad(*semantic);
    if (!form.ok()) return form.error();
    semantic_form = std::move(*form);
  }
  auto chunk = std::make_shared<api::Chunk>();
  chunk->set_category(static_cast<api::Category>(category));
  // Swap hands the vector's content to the chunk instead of copying it; elemental_form holds an
  // empty message from here on.
  chunk->mutable_elemental()->Swap(elemental_form->get());
  if (semantic_form) chunk->mutable_semantic()->Swap(semantic_form.get());
  chunk->set_note(std::string(note));
  chunk->set_domain(std::string(domain));
  if (extra) *chunk->mutable_extra() = *extra;
  base::Result<std::string> value = api::EncodeBinary(*chunk);
  if (!value.ok()) return producer_internal::MarshalFailure(value.error());
  Cell cell;
  cell.key = std::move(*raw);
  cell.value = Bytes::Own(std::move(*value));
  cell.expiration = expiration;
  // The cast keeps the low 8 bits, so a category of 257 would be stored as metadata 1, while the
  // chunk itself holds the uncut value.
  cell.meta = static_cast<uint8_t>(category);
  base::Error err = view.Set(ctx, cell, true);
  if (!err.ok()) {
    // The new error has code Internal and carries the cause only as text, so callers cannot branch
    // on the cause's own code.
    return base::Error::Newf(base::Code::Internal, "Set Chunk: %s", err.Text().c_str());
  }
  return chunk;
}

namespace {

class TerminalProducer final : public ChunkProducer {
 public:
  explicit TerminalProducer(ProducerFields fields) : fields_(std::move(fields)) {}

  base::Result<std::shared_ptr<api::Chunk>> Produce(const std::shared_ptr<base::Context>& ctx,
                                                    SubstrateMutableView& view) override {
    // The note seeds the elemental code, so all empty notes of one domain would share a single
    // identity.
    if (fields_.note.empty()) {
      return base::Error::New(base::Code::FailedPrecondition, "terminal requires an unique note");
    }
    // One instant serves both the jump cells and the item; with a session timestamp of 1000 and
    // expires_after 60 it is 1060.
    uint64_t expiration = ExpiryInstant(view.Session().get(), fields_.expires_after);
    base::Result<std::shared_ptr<Substrate>> host = producer_internal::HostOf(view);
    if (!host.ok()) return host.error();
    hv::Model model = (*host)->SO().Model();
    base::Result<hv::SparseSegmented> elemental =
        hv::Domain(DomainIdOf(fields_.domain)).NewSparseSegmentedFromSeedWord(model, fields_.note);
    if (!elemental.ok()) return elemental.error();
    // Runs before the item lookup, so new references are added even when the chunk is already
    // stored.
    base::Error err =
        producer_internal::WriteJumpMemory(ctx, view, *elemental, expiration, fields_.refs);
    if (!err.ok()) return err;
    // Terminals are never impressed into the index.
    return producer_internal::StoredOrNewItem(ctx, view, static_cast<int32_t>(hv::Category::TERMINAL),
                                              *elemental, &*elemental, expiration, fields_);
  }

  base::Result<std::shared_ptr<api::ChunkProducerProto>> ProtoLoad() const override {
    return TerminalProducerMessage(fields_);
  }

 private:
  const ProducerFields fields_;
};

}  // namespace

// Accepts the fields unchecked; a nonzero expires_after has to come in here, since TerminalCode
// leaves it at 0.
std::shared_ptr<ChunkProducer> NewTerminalProducer(ProducerFields fields) {
  return std::make_shared<TerminalProducer>(std::move(fields));
}

ProducerFields NewProducerFields(std::string note, std::string domain,
                                 std::shared_ptr<const google::protobuf::Any> extra,
                                 ChunkReferenceSlice refs) {
  ProducerFields fields;
  fields.note = std::move(note);
  fields.domain = std::move(domain);
  fields.extra = std::move(extra);
  fields.refs = std::move(refs);
  return fields;
}

std::shared_ptr<ChunkProducer> TerminalCode(std::string note, std::string domain,
                                            std::shared_ptr<const google::protobuf::Any> extra,
                                            ChunkReferenceSlice refs) {
  return NewTerminalProducer(
      NewProducerFields(std::move(note), std::move(domain), std::move(extra), std::move(refs)));
}

}  // namespace mirvanta::memory
