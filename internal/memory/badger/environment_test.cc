/*
 * Runs the step against an in-memory stream and checks both the printed line and the variable
 * afterwards, first unset and then set.
 */
#include "internal/memory/badger/environment.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace mirvanta::badger {
namespace {

std::string RunStep() {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  EXPECT_TRUE(ApplyEnvironmentStep(out).ok());
  // Closing comes first: it brings buf and len up to date, and the buffer is then the caller's to
  // free.
  std::fclose(out);
  std::string text(buf, len);
  std::free(buf);
  return text;
}

TEST(EnvironmentTest, UnsetVariableBecomes128AndSetOneIsKept) {
  ::unsetenv(kMaxProcsVariable);
  EXPECT_EQ(RunStep(), "MIRVANTA_MAXPROCS set to 128 for this invocation\n");
  EXPECT_STREQ(std::getenv(kMaxProcsVariable), "128");

  ::setenv(kMaxProcsVariable, "7", 1);
  EXPECT_EQ(RunStep(), "MIRVANTA_MAXPROCS is already set: 7\n");
  EXPECT_STREQ(std::getenv(kMaxProcsVariable), "7");
}

}  // namespace
}  // namespace mirvanta::badger
