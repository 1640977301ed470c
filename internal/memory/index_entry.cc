/*
 * Builds and decodes index entries and ties each layout to the functions that handle it. A target
 * goes through Hint16 or Hint16Debug into a fixed 16-byte array, is appended to a record, and
 * comes back through the layout's LoadFrom, which checks bounds before it reads a byte. The layout
 * values hold plain function pointers, so a layout is recognised by comparing addresses. Check
 * belongs before a layout is used, since the numbers and functions of a setting can be changed at
 * run time.
 */
#include "internal/memory/index_entry.h"

#include <algorithm>
#include <cstring>

#include "internal/memory/keys.h"

namespace mirvanta::memory {
namespace {

using base::Code;
using base::Error;

// Keeps bits 63 to 48, high byte first: 0xABCD123456789ABC gives AB, CD, and the low 48 bits are
// lost.
void PutHint(std::array<uint8_t, 16>& bytes, uint64_t target) {
  bytes[0] = static_cast<uint8_t>(target >> 56);
  bytes[1] = static_cast<uint8_t>(target >> 48);
}

// The part of `record` an entry of `size` bytes at `pt` occupies, refused
// when any of it lies outside the record.
base::Result<std::span<const uint8_t>> EntryAt(std::span<const uint8_t> record, int64_t pt,
                                               size_t size) {
  // The order matters: a negative pt is refused before the cast, and pt is known to be within the
  // size before the subtraction, which would otherwise wrap. With a record of 3 bytes and size 2,
  // pt 2 leaves 1 byte and is refused; pt 4 is refused by the first line.
  if (pt < 0 || static_cast<uint64_t>(pt) > record.size() ||
      record.size() - static_cast<uint64_t>(pt) < size) {
    return Error::Refuse(base::Misuse::IndexOutOfRange,
                         base::Sprintf("index entry of %zu bytes at %lld outside a record of %zu",
                                       size, static_cast<long long>(pt), record.size()));
  }
  return record.subspan(static_cast<size_t>(pt), size);
}

IndexEntry New16(uint64_t target, std::string_view) { return IndexEntry::Hint16(target); }

IndexEntry New16Debug(uint64_t target, std::string_view debug) {
  return IndexEntry::Hint16Debug(target, debug);
}

base::Result<IndexEntry> Load16(std::span<const uint8_t> record, int64_t pt) {
  auto at = EntryAt(record, pt, 2);
  if (!at.ok()) return at.error();
  // The two bytes go back to the top of a target, where Hint16 takes them from.
  return IndexEntry::Hint16(uint64_t{(*at)[0]} << 56 | uint64_t{(*at)[1]} << 48);
}

base::Result<IndexEntry> Load16Debug(std::span<const uint8_t> record, int64_t pt) {
  auto at = EntryAt(record, pt, 16);
  if (!at.ok()) return at.error();
  // Checked before the label is viewed: 3 + 13 = 16, so a larger n would reach past the entry.
  const uint8_t n = (*at)[2];
  if (n > kIndexEntryDebugMax) {
    return Error::Newf(Code::FailedPrecondition,
                       "index entry at %lld keeps a label of %u bytes, more than %zu",
                       static_cast<long long>(pt), n, kIndexEntryDebugMax);
  }
  const char* label = reinterpret_cast<const char*>(at->data() + 3);
  return IndexEntry::Hint16Debug(uint64_t{(*at)[0]} << 56 | uint64_t{(*at)[1]} << 48,
                                 std::string_view(label, n));
}

base::Result<Bytes> ItemMemoryPrefixOfHint(uint64_t domain, uint32_t hint) {
  return ItemMemoryPrefix(domain, hint);
}

}  // namespace

IndexEntry IndexEntry::Hint16(uint64_t target) {
  IndexEntry e(Layout::kHint16);
  PutHint(e.bytes_, target);
  return e;
}

IndexEntry IndexEntry::Hint16Debug(uint64_t target, std::string_view debug) {
  IndexEntry e(Layout::kHint16Debug);
  PutHint(e.bytes_, target);
  // At most 13, so the count fits its byte and the label ends within the array; the bytes after it
  // stay zero from initialisation.
  const size_t n = std::min(debug.size(), kIndexEntryDebugMax);
  e.bytes_[2] = static_cast<uint8_t>(n);
  if (n > 0) std::memcpy(e.bytes_.data() + 3, debug.data(), n);
  return e;
}

base::Slice<uint8_t> IndexEntry::AddTo(base::Slice<uint8_t> record) const {
  for (uint8_t b : bytes()) record.Append(b);
  return record;
}

void IndexEntry::AppendTo(std::vector<uint8_t>* record) const {
  const auto b = bytes();
  record->insert(record->end(), b.begin(), b.end());
}

std::string IndexEntry::Debug() const {
  if (layout_ == Layout::kHint16) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes_.data() + 3), bytes_[2]);
}

IndexEntryPrototype IndexEntry::Prototype() const {
  // Copies the live setting, so the stride returned can differ from this entry's own size once the
  // setting has been changed.
  return layout_ == Layout::kHint16 ? *IndexEntryPrototype16() : *IndexEntryPrototype16Debug();
}

Error IndexEntryLayout::Check() const {
  // Comes first because New is called below.
  if (New == nullptr || LoadFrom == nullptr || ItemMemoryPrefix == nullptr) {
    return Error::New(Code::FailedPrecondition, "index entry prototype without its functions");
  }
  if (TargetTotalBitOffset != 16) {
    return Error::Newf(Code::FailedPrecondition,
                       "index entry prototype keeps %u target bits, not 16",
                       unsigned{TargetTotalBitOffset});
  }
  // Measures a throwaway entry: the size depends on the layout alone, not on target or label.
  const size_t size = New(0, std::string_view()).size();
  if (Stride <= 0 || static_cast<uint64_t>(Stride) != size) {
    return Error::Newf(Code::FailedPrecondition,
                       "index entry prototype stride %lld does not match its %zu-byte entries",
                       static_cast<long long>(Stride), size);
  }
  return Error();
}

// Looks at the loader only; New may be another function.
bool IndexEntryLayout::BareHints() const { return LoadFrom == &Load16 && Stride == 2; }

bool IndexEntryLayout::BareEntries() const { return New == &New16 && Stride == 2; }

IndexEntryLayout IndexEntry16Layout() { return {16, 2, &New16, &Load16, &ItemMemoryPrefixOfHint}; }

IndexEntryLayout IndexEntry16DebugLayout() {
  return {16, 16, &New16Debug, &Load16Debug, &ItemMemoryPrefixOfHint};
}

const std::shared_ptr<IndexEntryPrototype>& IndexEntryPrototype16() {
  // Never deleted, so the setting stays usable while static objects are destroyed at exit.
  static const auto* const v = new std::shared_ptr<IndexEntryPrototype>(
      std::make_shared<IndexEntryPrototype>(IndexEntry16Layout()));
  return *v;
}

const std::shared_ptr<IndexEntryPrototype>& IndexEntryPrototype16Debug() {
  static const auto* const v = new std::shared_ptr<IndexEntryPrototype>(
      std::make_shared<IndexEntryPrototype>(IndexEntry16DebugLayout()));
  return *v;
}

}  // namespace mirvanta::memory
