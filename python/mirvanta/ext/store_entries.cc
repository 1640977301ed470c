// The entries of the persistent store and its views, and the functions that
// create, connect and destroy stores. Receivers must be exactly a store or a
// view; the operations are those the memory interface entries reach too.
//
// Stores live in the handle table, which is never destroyed: a store that
// Python never closes nor drops keeps running until the interpreter ends,
// which closes it (module.cc); a store's last DecRef closes it.
#include "python/mirvanta/ext/python.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/memory/badger/store.h"
#include "internal/memory/badger/view.h"
#include "python/mirvanta/ext/families.h"
#include "python/mirvanta/ext/memory_calls.h"
#include "python/mirvanta/ext/memory_converters.h"
#include "python/mirvanta/ext/message_converters.h"
#include "python/mirvanta/ext/message_object.h"
#include "python/mirvanta/ext/method_table.h"

namespace mirvanta::ext {

template <> inline constexpr TypeNames kTypeNames<badger::Memory> = {"badger_Memory", "a store (badger_Memory)", true};
template <> inline constexpr TypeNames kTypeNames<badger::View> = {"badger_View", "a view (badger_View)", true};
template <> inline constexpr TypeNames kTypeNames<badger::Layer> = {"Ptr_badger_DB", "a key-value database", true};

namespace {

using base::Result;

// The options are read under their message's lock, so that a decode into
// them on another thread is seen whole or not at all.
Result<NewObject> badger_Create(LiveCtx ctx, std::string path, Maybe<api::MemoryOpt> opt) {
  std::shared_lock lock(MessageLock(opt.object.get()));
  return MakeNewObject(badger::Create(ctx.context, path, opt.object.get()));
}

Result<NewObject> badger_Connect(LiveCtx ctx, std::string path, bool readOnly,
                                 Maybe<api::SubstrateOpt> substrateOpt) {
  std::shared_lock lock(MessageLock(substrateOpt.object.get()));
  return MakeNewObject(badger::Connect(ctx.context, path, readOnly, substrateOpt.object.get()));
}

base::Error badger_Destroy(Ctx ctx, std::string path) { return badger::Destroy(ctx.context, path); }

constexpr Lock R = Lock::kRelease;

using Store = Exact<badger::Memory>;
using View = Exact<badger::View>;
using badger::Memory;

}  // namespace

std::vector<Record> StoreEntries() {
  using V = badger::View;
  return {
      CTorEntry<Memory>("badger_Memory_CTor"),
      Method<Store, &Memory::Name>::Make("badger_Memory_Name"),
      Method<Store, &Memory::ID>::Make("badger_Memory_ID"),
      Method<Store, &Memory::Opt>::Make("badger_Memory_Opt"),
      Method<Store, &Memory::SO>::Make("badger_Memory_SO"),
      Method<Store, &Memory::Substrate>::Make("badger_Memory_Substrate"),
      Method<Store, &Memory::Close, "ctx">::Make("badger_Memory_Close"),
      Method<Store, &Memory::Set, "ctx", "producer", "session">::Make("badger_Memory_Set"),
      Method<Store, &Memory::Get, "ctx", "picker", "session">::Make("badger_Memory_Get"),
      Method<Store, &Memory::Stats, "ctx">::Make("badger_Memory_Stats"),
      Method<Store, &Memory::Disconnect, "ctx">::Make("badger_Memory_Disconnect"),
      Method<Store, &Memory::NewView, "session">::Make("badger_Memory_NewView"),
      Method<Store, &Memory::NewMutableView, "session">::Make("badger_Memory_NewMutableView"),
      Method<Store, &Memory::HostMemory>::Make("badger_Memory_HostMemory"),
      Method<Store, &Memory::Index>::Make("badger_Memory_Index"),
      Method<Store, &Memory::Compact, "ctx">::Make("badger_Memory_Compact"),
      Method<Store, &Memory::DropAll, "ctx">::Make("badger_Memory_DropAll"),
      Method<Store, &Memory::BadgerLayer>::Make("badger_Memory_BadgerLayer"),

      CTorEntry<V>("badger_View_CTor"),
      Method<View, &V::Host>::Make("badger_View_Host"),
      Method<View, &V::Session>::Make("badger_View_Session"),
      Method<View, &V::KeyExists, "ctx", "key">::Make("badger_View_KeyExists"),
      Method<View, &V::Get, "ctx", "key">::Make("badger_View_Get"),
      Entry<&memory_calls::Scan<View>, R, "_handle", "ctx", "rcs", "vs", "cs">::Make(
          "badger_View_Scan"),
      Entry<&memory_calls::Set<View>, R, "_handle", "ctx", "c", "discardEarlierVersions">::Make(
          "badger_View_Set"),
      Method<View, &V::Delete, "ctx", "key">::Make("badger_View_Delete"),
      Entry<&memory_calls::Discard<View>, R, "_handle", "inBackground">::Make("badger_View_Discard"),
      Method<View, &V::Commit, "ts">::Make("badger_View_Commit"),

      Entry<&badger_Connect, R, "ctx", "path", "readOnly", "substrateOpt">::Make("badger_Connect"),
      Entry<&badger_Create, R, "ctx", "path", "opt">::Make("badger_Create"),
      Entry<&badger_Destroy, R, "ctx", "path">::Make("badger_Destroy"),
  };
}

}  // namespace mirvanta::ext
