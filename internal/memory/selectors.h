// Which keys and which versions a scan delivers: the two selector
// interfaces and the selectors the memory itself provides.
#ifndef MIRVANTA_MEMORY_SELECTORS_H_
#define MIRVANTA_MEMORY_SELECTORS_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/object.h"
#include "internal/base/result.h"
#include "internal/memory/bytes.h"
#include "internal/memory/keys.h"

namespace mirvanta::memory {

// Which keys a scan delivers.
class RowColumnSelector : public virtual base::Object {
 public:
  // True when the selected keys form one unbroken run in key order, so that
  // a scan may stop at the first unselected key after a selected one.
  virtual bool Continuous() const = 0;
  // Whether the cell with this key and metadata byte is selected.
  virtual bool InRange(const std::shared_ptr<base::Context>& ctx, std::string_view key,
                       uint8_t meta) const = 0;
  // Only keys that begin with these bytes are visited; empty: every key.
  virtual Bytes Prefix() const = 0;
  // The scan begins at the first key not below these bytes; empty: the
  // start of the prefix.
  virtual Bytes Start() const = 0;
};

// Which versions of a key a scan delivers. No selector (null) means the
// newest live version of each key only.
class VersionSelector : public virtual base::Object {
 public:
  // Part of the interface; no scan consults it.
  virtual bool Continuous() const = 0;
  // Told that the scan has finished with `key`, with the newest version
  // offered for it.
  virtual base::Error Reset(const std::shared_ptr<base::Context>& ctx, std::string_view key,
                            uint64_t version) = 0;
  // Whether this version of the current key is delivered.
  virtual bool Selected(uint64_t version) = 0;
};

// Every key that begins with the prefix bytes (kept as given: a shared
// sequence stays shared, so element changes made through it are seen);
// Start and Prefix are those bytes; continuous; the metadata byte is not
// looked at.
class PrefixSelector final : public RowColumnSelector {
 public:
  explicit PrefixSelector(Bytes prefix) : prefix_(std::move(prefix)) {}
  bool Continuous() const override { return true; }
  bool InRange(const std::shared_ptr<base::Context>& ctx, std::string_view key,
               uint8_t meta) const override;
  Bytes Prefix() const override { return prefix_; }
  Bytes Start() const override { return prefix_; }

 private:
  Bytes prefix_;
};

// The one key equal to the bytes; Start and Prefix are those bytes;
// continuous, so a scan stops at the first longer key after it.
class SingleCellSelector final : public RowColumnSelector {
 public:
  explicit SingleCellSelector(Bytes raw) : raw_(std::move(raw)) {}
  bool Continuous() const override { return true; }
  bool InRange(const std::shared_ptr<base::Context>& ctx, std::string_view key,
               uint8_t meta) const override;
  Bytes Prefix() const override { return raw_; }
  Bytes Start() const override { return raw_; }

 private:
  Bytes raw_;
};

// What the inner selector selects and whose metadata byte equals the low
// byte of the category; not continuous (cells of other categories lie in
// between). Start and Prefix are the inner selector's.
class CategoryRowColumnSelector final : public RowColumnSelector {
 public:
  CategoryRowColumnSelector(std::shared_ptr<const RowColumnSelector> inner, int32_t category)
      : inner_(std::move(inner)), category_(category) {}
  bool Continuous() const override { return false; }
  bool InRange(const std::shared_ptr<base::Context>& ctx, std::string_view key,
               uint8_t meta) const override;
  Bytes Prefix() const override;
  Bytes Start() const override;

 private:
  std::shared_ptr<const RowColumnSelector> inner_;
  int32_t category_;
};

// A prefix selector over `prefix`; null (no selector) for an absent
// sequence. The empty present prefix selects every key.
std::shared_ptr<RowColumnSelector> Prefix(Bytes prefix);
// A single-cell selector over `raw`; null for an absent sequence. The
// empty present key selects no cell.
std::shared_ptr<RowColumnSelector> SingleCell(Bytes raw);
// A single-cell selector over the marshalled key (fresh bytes); a key of no
// kind fails as Marshal fails it.
base::Result<std::shared_ptr<RowColumnSelector>> SingleKey(const Key& key);
// No version selector: the latest version of each key only.
inline std::shared_ptr<VersionSelector> WithLatestVersion() { return nullptr; }

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_SELECTORS_H_
