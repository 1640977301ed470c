#include "internal/kv/internal_key.h"

#include <cstring>

#include "internal/base/coding.h"

namespace mirvanta::kv {

void AppendInternalKey(std::string* out, std::string_view user_key, uint64_t version) {
  out->reserve(out->size() + user_key.size() + kVersionSize);
  out->append(user_key.data(), user_key.size());
  base::AppendFixed64BE(out, ~version);
}

std::string InternalKey(std::string_view user_key, uint64_t version) {
  std::string out;
  AppendInternalKey(&out, user_key, version);
  return out;
}

uint64_t VersionOf(std::string_view internal_key) {
  if (internal_key.size() < kVersionSize) return 0;
  return ~base::GetFixed64BE(internal_key.data() + internal_key.size() - kVersionSize);
}

namespace {

class Comparator final : public rocksdb::Comparator {
 public:
  const char* Name() const override { return "mirvanta.kv.InternalKey"; }

  int Compare(const rocksdb::Slice& a, const rocksdb::Slice& b) const override {
    size_t ua = a.size() >= kVersionSize ? a.size() - kVersionSize : a.size();
    size_t ub = b.size() >= kVersionSize ? b.size() - kVersionSize : b.size();
    size_t n = ua < ub ? ua : ub;
    int r = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (r != 0) return r;
    if (ua != ub) return ua < ub ? -1 : 1;
    // Equal user keys: the complemented big-endian versions compare as
    // bytes, smaller bytes meaning a newer version. A slice without suffix
    // sorts before every version of its user key.
    bool sa = a.size() >= kVersionSize, sb = b.size() >= kVersionSize;
    if (!sa || !sb) return sa == sb ? 0 : (sa ? 1 : -1);
    return std::memcmp(a.data() + ua, b.data() + ub, kVersionSize);
  }

  // Index blocks keep full keys: shortening would have to respect the
  // version suffix, and the few bytes saved are not worth that risk.
  void FindShortestSeparator(std::string*, const rocksdb::Slice&) const override {}
  void FindShortSuccessor(std::string*) const override {}
};

class Extractor final : public rocksdb::SliceTransform {
 public:
  const char* Name() const override { return "mirvanta.kv.UserKey"; }
  rocksdb::Slice Transform(const rocksdb::Slice& key) const override {
    return rocksdb::Slice(key.data(), key.size() - kVersionSize);
  }
  bool InDomain(const rocksdb::Slice& key) const override { return key.size() >= kVersionSize; }
};

}  // namespace

const rocksdb::Comparator* InternalKeyComparator() {
  static const Comparator* comparator = new Comparator();
  return comparator;
}

std::shared_ptr<const rocksdb::SliceTransform> NewUserKeyExtractor() {
  return std::make_shared<Extractor>();
}

}  // namespace mirvanta::kv
