#include "api/registry.h"

#include <string>

#include <google/protobuf/descriptor.h>

#include "api/runtime_log.h"
#include "mirvanta/api/annotations.pb.h"
#include "mirvanta/api/chunk.pb.h"
#include "mirvanta/api/hv.pb.h"
#include "mirvanta/api/memory.pb.h"
#include "mirvanta/api/misc.pb.h"
#include "mirvanta/api/processor.pb.h"
#include "mirvanta/api/quenlith.pb.h"

// The linker is told to keep this symbol (see api/CMakeLists.txt), which keeps
// this object, and through the references below every generated object.
extern "C" {
extern const int mirvanta_api_registry;
const int mirvanta_api_registry = 1;
}

namespace mirvanta::api {
namespace {

void Register() {
  SilenceRuntimeLog();
  // One type of each file, in the order of kSchemaFiles: naming them
  // references each generated object, and asking for a descriptor builds the
  // file together with its imports.
  const google::protobuf::Descriptor* firsts[] = {
      Session::descriptor(),      MethodMetadata::descriptor(),
      ChunkReference::descriptor(), HyperBinaryProto::descriptor(),
      SubstrateOpt::descriptor(), LoggerConfig::descriptor(),
      GrammarRule::descriptor(),
  };
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (size_t i = 0; i < kSchemaFiles.size(); ++i) {
    pool->FindFileByName(std::string(kSchemaFiles[i]));
    (void)firsts[i];
  }
}

struct AtLoad {
  AtLoad() { EnsureRegistered(); }
} at_load;

}  // namespace

void EnsureRegistered() {
  // A function-local static rather than std::call_once: once done, the
  // check is one load, where call_once sets thread-local state every time.
  static const bool registered = (Register(), true);
  (void)registered;
}

}  // namespace mirvanta::api
