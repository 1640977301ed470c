/*
 * Stores one protobuf message per label in the memory's substrate and reads it back. Both
 * operations derive the cell's key the same way and work in a view opened for that call alone, so
 * calls share nothing but the substrate. A write encodes the message, sets the cell and commits; a
 * read fetches the cell, decodes it into a new message and swaps that into the caller's. The first
 * error ends the operation, and an opened view is discarded either way.
 */
#include "internal/memory/labels.h"

#include "api/codec.h"
#include "internal/memory/keys.h"
#include "internal/memory/substrate.h"

namespace mirvanta::memory {

using base::Code;
using base::Error;

namespace {

// Discards a view on every way out.
class DiscardOnExit {
 public:
  explicit DiscardOnExit(SubstrateView* view) : view_(view) {}
  ~DiscardOnExit() {
    if (view_ != nullptr) view_->Discard();
  }
  DiscardOnExit(const DiscardOnExit&) = delete;
  DiscardOnExit& operator=(const DiscardOnExit&) = delete;

 private:
  SubstrateView* view_;
};

// Runs `use` in a view that `open` opens on the memory's substrate and
// discards the view on every way out.
template <typename Open, typename Use>
Error InOwnView(Memory& m, Open open, Use use) {
  auto substrate = m.Substrate();
  if (!substrate) return Error::Refuse(base::Misuse::Missing, "memory without a substrate");
  auto view = open(*substrate);
  if (!view.ok()) return view.error();
  if (!*view) return Error::Refuse(base::Misuse::Missing, "substrate gave no view");
  // Declared after `view`, so it is destroyed first and Discard runs while the view is still
  // owned.
  DiscardOnExit discard(view->get());
  return use(**view);
}

// Layer and label enter the key as 64-bit hashes, so it has 18 bytes whatever the label's length:
// two of prefix and eight for each hash.
base::Result<Bytes> LabelKey(std::string_view label) {
  auto key = NewInternalUsageKey(kLabelLayer, label);
  if (!key.ok()) return key.error();
  return key->Marshal();
}

}  // namespace

Error WriteLabel(const std::shared_ptr<base::Context>& ctx, Memory& m, std::string_view label,
                 uint64_t version, const google::protobuf::Message& content) {
  return InOwnView(
      m, [](Substrate& s) { return s.NewMutableView(nullptr); },
      [&](SubstrateMutableView& view) {
        auto key = LabelKey(label);
        if (!key.ok()) return key.error();
        auto encoded = api::EncodeBinary(content);
        if (!encoded.ok()) return encoded.error();
        Error err = view.Set(
            ctx, Cell(std::move(*key), Bytes::Own(std::move(*encoded)), version, 0, 0), true);
        if (!err.ok()) return err;
        return view.Commit(0);
      });
}

Error ReadLabel(const std::shared_ptr<base::Context>& ctx, Memory& m, std::string_view label,
                uint64_t, google::protobuf::Message* content) {
  if (content == nullptr) {
    return Error::Refuse(base::Misuse::Missing, "no message to read a label into");
  }
  return InOwnView(
      m, [](Substrate& s) { return s.NewView(nullptr); },
      [&](SubstrateView& view) {
        auto key = LabelKey(label);
        if (!key.ok()) return key.error();
        auto cell = view.Get(ctx, *key);
        if (!cell.ok()) return cell.error();
        // A key without a value comes back as an empty cell, not as an error, so NotFound is
        // produced here.
        if (IsEmptyCell(*cell)) {
          return Error::Newf(Code::NotFound, "cannot find label: '%.*s'",
                             static_cast<int>(label.size()), label.data());
        }
        // Decoded into a fresh message first, so that a failure leaves
        // `content` as it was.
        std::unique_ptr<google::protobuf::Message> fresh(content->New());
        Error err = cell->value.Read(
            [&](std::string_view data) { return api::DecodeBinary(data, fresh.get()); });
        if (!err.ok()) return Error::Newf(Code::Internal, "unmarshal: %s", err.Text().c_str());
        // Swap needs both messages to be of one type, which New() ensures; the old contents are
        // deleted with `fresh`.
        content->GetReflection()->Swap(content, fresh.get());
        return Error();
      });
}

}  // namespace mirvanta::memory
