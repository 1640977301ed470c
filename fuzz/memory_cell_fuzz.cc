// Cell contents from outside: any key and value may have been written
// through a view, so the consumers and helpers that read cells must turn
// every shape of bytes into a result or a plain error. The input is split
// into a scanned cell's key and value and the value that point reads of the
// view give (the item behind a jump cell, a label).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "internal/base/context.h"
#include "api/codec.h"
#include "internal/hv/domain.h"
#include "internal/hv/proto_load.h"
#include "internal/hv/sparse_segmented.h"
#include "internal/memory/consumers.h"
#include "internal/memory/keys.h"
#include "internal/memory/labels.h"
#include "internal/memory/storage.h"
#include "internal/memory/substrate.h"
#include "mirvanta/api/memory.pb.h"

namespace mm = mirvanta::memory;
namespace base = mirvanta::base;
namespace api = mirvanta::api;

namespace {

// Answers every point read with the same stored bytes.
class BytesView final : public mm::SubstrateMutableView {
 public:
  explicit BytesView(std::string stored) : stored_(std::move(stored)) {}
  void Discard() override {}
  // Hands back the asked key with a fresh copy of the stored bytes, so a point read cannot fail or
  // come back as missing. Whatever goes wrong after it comes from how the reader treats the bytes.
  base::Result<mm::Cell> Get(const std::shared_ptr<base::Context>&, const mm::Bytes& key) override {
    return mm::Cell(key, mm::Bytes::Copy(stored_));
  }
  std::shared_ptr<mm::Substrate> Host() override { return nullptr; }
  // Agrees with Get, which has an answer for any key.
  base::Result<bool> KeyExists(const std::shared_ptr<base::Context>&, const mm::Bytes&) override {
    return true;
  }
  // Succeeds without handing a cell to the consumer; the target calls Consume itself with the cell
  // cut from the input.
  base::Error Scan(const std::shared_ptr<base::Context>&, const mm::RowColumnSelector&,
                   mm::VersionSelector*, mm::CellConsumer&) override {
    return base::Error();
  }
  std::shared_ptr<api::Session> Session() override { return nullptr; }
  base::Error Commit(uint64_t) override { return base::Error(); }
  // Writes report success and change nothing, so reads through this view give the same bytes
  // before and after them.
  base::Error Delete(const std::shared_ptr<base::Context>&, const mm::Bytes&) override {
    return base::Error();
  }
  base::Error Set(const std::shared_ptr<base::Context>&, const mm::Cell&, bool) override {
    return base::Error();
  }

 private:
  std::string stored_;
};

// Memory and substrate in one object, so that code which starts from a memory ends up at a
// BytesView. Must be owned by a shared_ptr: Substrate() and HostMemory() call shared_from_this(),
// which throws std::bad_weak_ptr on an object without such an owner.
class BytesMemory final : public mm::Memory, public mm::Substrate,
                          public std::enable_shared_from_this<BytesMemory> {
 public:
  explicit BytesMemory(std::string stored) : stored_(std::move(stored)) {}
  base::Error Close(const std::shared_ptr<base::Context>&) override { return base::Error(); }
  base::Result<mm::Chunks> Get(const std::shared_ptr<base::Context>&,
                               const std::shared_ptr<mm::CodePicker>&,
                               const std::shared_ptr<api::Session>&) override {
    return mm::Chunks();
  }
  uint64_t ID() const override { return 0; }
  std::string Name() const override { return ""; }
  std::shared_ptr<api::MemoryOpt> Opt() const override { return nullptr; }
  base::Result<std::shared_ptr<api::Chunk>> Set(const std::shared_ptr<base::Context>&,
                                                const std::shared_ptr<mm::ChunkProducer>&,
                                                const std::shared_ptr<api::Session>&) override {
    return std::shared_ptr<api::Chunk>();
  }
  std::shared_ptr<mm::Substrate> Substrate() override { return shared_from_this(); }
  base::Error Compact(const std::shared_ptr<base::Context>&) override { return base::Error(); }
  base::Error Disconnect(const std::shared_ptr<base::Context>&) override { return base::Error(); }
  base::Error DropAll(const std::shared_ptr<base::Context>&) override { return base::Error(); }
  std::shared_ptr<mm::Memory> HostMemory() override { return shared_from_this(); }
  std::shared_ptr<mm::AssociativeIndex> Index() override { return nullptr; }
  // Every view gets its own copy of the bytes and does not depend on this object's lifetime.
  base::Result<std::shared_ptr<mm::SubstrateMutableView>> NewMutableView(
      const std::shared_ptr<api::Session>&) override {
    return std::shared_ptr<mm::SubstrateMutableView>(std::make_shared<BytesView>(stored_));
  }
  base::Result<std::shared_ptr<mm::SubstrateView>> NewView(
      const std::shared_ptr<api::Session>&) override {
    return std::shared_ptr<mm::SubstrateView>(std::make_shared<BytesView>(stored_));
  }
  mirvanta::hv::SparseOperation SO() override { return mirvanta::hv::SparseOperation(); }

 private:
  std::string stored_;
};

// The callback both consumers are built with. It accepts any decoded content, but a consumer that
// calls it must bring both a code and a chunk; a null one ends the process.
base::Error Ignore(const std::shared_ptr<base::Context>&,
                   const std::shared_ptr<mirvanta::hv::HyperBinary>& code,
                   const std::shared_ptr<api::Chunk>& chunk) {
  if (!code || !chunk) mirvanta::fuzz::Fail("a consumer handed on no code or no chunk", "");
  return base::Error();
}

// The inverse of the split in LLVMFuzzerTestOneInput: key length, value length, key, value, then
// stored bytes to the end. Key "ab", value "c" and stored "xyz" give the bytes 2, 1, then
// "abcxyz". A key must stay below 40 bytes to read back whole, since the target takes its length
// modulo 40.
std::string Seed(const std::string& key, const std::string& value, const std::string& stored) {
  return std::string(1, static_cast<char>(key.size())) + std::string(1, static_cast<char>(value.size())) +
         key + value + stored;
}

}  // namespace

std::vector<std::string> mirvanta::fuzz::Seeds() {
  api::Chunk item;
  item.set_note("item");
  *item.mutable_elemental() = **mirvanta::hv::ProtoLoad(*std::make_shared<mirvanta::hv::SparseSegmented>(
      mirvanta::hv::Domain(0).NewSparseSegmentedFromSeed(mirvanta::hv::Model::MODEL_64K_8BIT, 7).value()));
  std::string item_bytes = *api::EncodeBinary(item);
  // The value of a jump cell: a chunk that holds just a reference, while the item it leads to
  // comes from the stored bytes.
  api::Chunk ref;
  ref.mutable_ref()->set_token("t");
  std::string ref_bytes = *api::EncodeBinary(ref);
  api::MemoryOpt opt;
  opt.set_name("stored");
  std::string opt_bytes = *api::EncodeBinary(opt);
  // Seed 7 and domain 0 match the vector put into the item above, so the keys and the item's
  // content belong together.
  std::string item_key = mm::NewItemMemoryKey(0, 7)->Marshal()->ToString();
  std::string jump_key = mm::NewJumpMemoryKey(0, "ns", "t", 7)->Marshal()->ToString();
  // Values over 255 bytes do not fit the length byte: keep them in `stored`.
  std::vector<std::string> seeds = {
      Seed(jump_key, ref_bytes, item_bytes),
      Seed(item_key, "", opt_bytes),
      Seed(jump_key, "", ""),
  };
  if (item_bytes.size() < 256) seeds.push_back(Seed(item_key, item_bytes, opt_bytes));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Two length bytes split the input into the cell's key, its value and the
  // stored bytes that point reads give.
  if (in.size() < 2) return 0;
  // Key lengths run from 0 to 39: a first byte of 45 gives 5.
  size_t key_len = static_cast<uint8_t>(in[0]) % 40;
  // The cast matters where char is signed: byte 200 would otherwise be -56 and turn into a huge
  // size_t.
  size_t value_len = static_cast<uint8_t>(in[1]);
  std::string_view rest = in.substr(2);
  std::string_view key = rest.substr(0, key_len);
  // Advances by what was really taken, since substr shortens a count that is too long but throws
  // on a start past the end. With a length of 10 and 3 bytes left, the key is those 3 bytes, and
  // value and stored are empty.
  rest = rest.substr(key.size());
  std::string_view value = rest.substr(0, value_len);
  std::string stored(rest.substr(value.size()));

  auto ctx = base::Background();
  BytesView view(stored);
  // The cell borrows from the fuzzer's buffer, which outlives it within this call.
  mm::Cell cell(mm::Bytes::Borrow(key), mm::Bytes::Borrow(value));
  // An error from either Consume is an acceptable outcome and is dropped; only a crash or a Fail
  // in Ignore counts.
  mm::ElementalFromItemMemory item(Ignore);
  mm::ElementalFromJumpMemory jump(Ignore);
  (void)item.Consume(ctx, view, cell);
  (void)jump.Consume(ctx, view, cell);

  // The view has an answer for every key, so success with a null chunk breaks the property, while
  // an error for bytes that do not decode is fine.
  auto chunk = mm::ChunkIfSeedExits(ctx, view, 1, 2);
  if (chunk.ok() && !*chunk) mirvanta::fuzz::Fail("a stored item read as missing", stored);

  auto memory = std::make_shared<BytesMemory>(stored);
  api::MemoryOpt opt;
  // A marker to detect partial writes: a failed read must leave it as it is, and a successful one
  // may replace it, as the seeds holding a message named "stored" can.
  opt.set_name("kept");
  base::Error err = mm::ReadLabel(ctx, *memory, "BOOTSTRAP", 1, &opt);
  if (!err.ok() && opt.name() != "kept") {
    mirvanta::fuzz::Fail("a failed label read changed the message", err.Text());
  }
  return 0;
}
