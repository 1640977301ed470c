// A first look at the project's error convention: failures are status-coded
// chains that callers unwrap to their root.
#include <cstdio>

#include "internal/base/error.h"
#include "internal/base/result.h"

using mirvanta::base::Code;
using mirvanta::base::Error;
using mirvanta::base::Result;

namespace {

Result<int> ParseDepth(int depth) {
  if (depth < 8 || depth > 16 || depth % 2 != 0) {
    return Error::Newf(Code::InvalidArgument, "unsupported depth %d", depth);
  }
  return depth;
}

}  // namespace

int main() {
  for (int depth : {8, 12, 9}) {
    Result<int> r = ParseDepth(depth);
    if (r.ok()) {
      std::printf("depth %d: %d segments\n", depth, 1 << *r);
    } else {
      Error e = Error::Wrap(r.error(), "load");
      std::printf("depth %d: %s (root %s)\n", depth, e.Text().c_str(),
                  e.Root().Text().c_str());
    }
  }
  return 0;
}
