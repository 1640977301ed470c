/*
 * Pins down the texts and queries of Error chains and the basic behaviour of Result and Must. The
 * tests go from bare codes through wrapping, uncoded failures and refusals to success, and end
 * with Result. Expected texts are written out in full, so a changed separator or code name shows
 * up here.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/result.h"

namespace mirvanta::base {
namespace {

TEST(ErrorTest, BareCodesPrintTheirNames) {
  struct Case {
    Code code;
    uint32_t number;
    const char* text;
  } cases[] = {
      {Code::InvalidArgument, 3, "InvalidArgument"},
      {Code::NotFound, 5, "NotFound"},
      {Code::FailedPrecondition, 9, "FailedPrecondition"},
      {Code::Aborted, 10, "Aborted"},
      {Code::OutOfRange, 11, "OutOfRange"},
      {Code::Unimplemented, 12, "Unimplemented"},
      {Code::Internal, 13, "Internal"},
  };
  for (const auto& c : cases) {
    Error e = Error::Status(c.code);
    EXPECT_EQ(static_cast<uint32_t>(c.code), c.number);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(e.Message(), c.text);
    EXPECT_FALSE(e.ok());
    EXPECT_TRUE(e.Is(c.code));
    EXPECT_EQ(e.RootCode(), c.code);
    EXPECT_EQ(e.Root().Text(), c.text) << "a bare code is its own root";
    EXPECT_TRUE(e.Cause().ok());
  }
  // The enum has a fixed underlying type, so 99 is a valid value although no enumerator names it.
  EXPECT_EQ(CodeName(static_cast<Code>(99)), "Code(99)");
}

TEST(ErrorTest, WrappingChainsMessagesDownToTheRoot) {
  Error once = Error::Wrap(Error::Status(Code::FailedPrecondition), "invalid noise?");
  EXPECT_EQ(once.Text(), "invalid noise?: FailedPrecondition");
  EXPECT_TRUE(once.RootIs(Code::FailedPrecondition));
  EXPECT_FALSE(once.RootIs(Code::Aborted));
  EXPECT_FALSE(once.Is(Code::FailedPrecondition)) << "wrapped is not bare";

  // Cause removes only the outer message, while Root removes both and leaves the bare code.
  Error twice = Error::Wrap(Error::Wrap(Error::Status(Code::Internal), "a"), "b");
  EXPECT_EQ(twice.Text(), "b: a: Internal");
  EXPECT_TRUE(twice.Root().Is(Code::Internal));
  EXPECT_EQ(twice.Cause().Text(), "a: Internal");
  EXPECT_EQ(twice.Message(), "b");

  Error formatted = Error::Newf(Code::InvalidArgument, "unknown message '%s'", "Chunk");
  EXPECT_EQ(formatted.Text(), "unknown message 'Chunk': InvalidArgument");
}

TEST(ErrorTest, LowerLayerTextsKeepTheirWordsUnderAFreshRoot) {
  Error lower = Error::Uncoded("unexpected EOF");
  EXPECT_EQ(lower.Text(), "unexpected EOF");
  EXPECT_FALSE(lower.RootCode().has_value());
  EXPECT_FALSE(lower.RootIs(Code::Internal));

  // Only the text of lower is carried over: it becomes part of the message, and the new root
  // supplies the code that lower lacked.
  Error rerooted = Error::Newf(Code::Internal, "marshal: %s", lower.Text().c_str());
  EXPECT_EQ(rerooted.Text(), "marshal: unexpected EOF: Internal");
  EXPECT_TRUE(rerooted.RootIs(Code::Internal));
}

TEST(ErrorTest, RefusalsCarryTheirKindThroughWrapping) {
  Error refused = Error::Refuse(Misuse::IndexOutOfRange, "index 7 outside 0..3");
  EXPECT_EQ(refused.misuse(), Misuse::IndexOutOfRange);
  // The wrapping node holds no kind itself, so misuse() has to find it at the root.
  Error wrapped = Error::Wrap(refused, "Member");
  EXPECT_EQ(wrapped.Text(), "Member: index 7 outside 0..3");
  EXPECT_EQ(wrapped.misuse(), Misuse::IndexOutOfRange);
  EXPECT_EQ(Error::Status(Code::Internal).misuse(), Misuse::None);
  EXPECT_EQ(Error().misuse(), Misuse::None);
}

TEST(ErrorTest, SuccessIsEmptyAndCannotBeWrapped) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Text(), "");
  // Success matches no code, not even OK; ok() is the test for it.
  EXPECT_FALSE(ok.Is(Code::OK));
  Error wrapped = Error::Wrap(ok, "context");
  EXPECT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.misuse(), Misuse::InternalFault);
}

TEST(ResultTest, HoldsAValueOrAnError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error::Status(Code::NotFound);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.value_or(-1), -1);
  // A Result built from an empty Error must still count as failed, or a caller would go on to read
  // a value that is not there.
  Result<int> empty = Error();
  EXPECT_FALSE(empty.ok()) << "a result can never be empty-handed";
}

TEST(ResultTest, MustTurnsAFailureIntoAnInternalFaultRefusal) {
  EXPECT_EQ(*Must(Result<int>(3)), 3);
  // The original error has a code but no misuse kind. Must keeps its whole text behind a prefix
  // and changes what misuse() reports.
  Result<int> faulted = Must(Result<int>(Error::New(Code::InvalidArgument, "offsets size mismatch?")));
  ASSERT_FALSE(faulted.ok());
  EXPECT_EQ(faulted.error().misuse(), Misuse::InternalFault);
  EXPECT_EQ(faulted.error().Text(),
            "internal fault: offsets size mismatch?: InvalidArgument");
}

}  // namespace
}  // namespace mirvanta::base
