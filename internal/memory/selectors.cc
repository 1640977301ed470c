/*
 * Wraps key bytes in selectors and answers, cell by cell, whether a scan delivers a key; the
 * category selector leaves the key test and the scan's bounds to an inner selector.
 */
#include "internal/memory/selectors.h"

namespace mirvanta::memory {

bool PrefixSelector::InRange(const std::shared_ptr<base::Context>&, std::string_view key,
                             uint8_t) const {
  return prefix_.IsPrefixOf(key);
}

bool SingleCellSelector::InRange(const std::shared_ptr<base::Context>&, std::string_view key,
                                 uint8_t) const {
  return raw_.Equals(key);
}

bool CategoryRowColumnSelector::InRange(const std::shared_ptr<base::Context>& ctx,
                                        std::string_view key, uint8_t meta) const {
  // Only the low eight bits of the category count, so category 258 matches metadata byte 2.
  if (meta != static_cast<uint8_t>(category_ & 0xff)) return false;
  // A null inner selector selects nothing.
  return inner_ && inner_->InRange(ctx, key, meta);
}

Bytes CategoryRowColumnSelector::Prefix() const { return inner_ ? inner_->Prefix() : Bytes(); }

Bytes CategoryRowColumnSelector::Start() const { return inner_ ? inner_->Start() : Bytes(); }

std::shared_ptr<RowColumnSelector> Prefix(Bytes prefix) {
  // Callers that dereference the result must rule out absent bytes first.
  if (prefix.absent()) return nullptr;
  return std::make_shared<PrefixSelector>(std::move(prefix));
}

std::shared_ptr<RowColumnSelector> SingleCell(Bytes raw) {
  if (raw.absent()) return nullptr;
  return std::make_shared<SingleCellSelector>(std::move(raw));
}

base::Result<std::shared_ptr<RowColumnSelector>> SingleKey(const Key& key) {
  auto raw = key.Marshal();
  if (!raw.ok()) return raw.error();
  return std::shared_ptr<RowColumnSelector>(std::make_shared<SingleCellSelector>(std::move(*raw)));
}

}  // namespace mirvanta::memory
