#include "foundation/errors/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <type_traits>

namespace zarvo {
namespace {

using ::testing::HasSubstr;

// Shared by the identity tests; Is() compares the node behind the handle, so a second Sentinel
// with this text would not match it.
const Error ErrFixed = Error::Sentinel("fixed failure");

struct CodedFailure {
  std::string message;
  int code;
  std::string Message() const { return std::to_string(code) + " - " + message; }
};

TEST(ErrorTest, ContextWrappingJoinsMessagesAndReachesInnermost) {
  Error root = Error::Plain("permission denied");
  // The inner wrap gives "reading: permission denied"; the outer one puts its context and ": " in
  // front even though that context already ends in a full stop, hence the ".:" below.
  Error wrapped = Error::Wrap(Error::Wrap(root, "reading"), "Unexpected error getting file info.");
  EXPECT_EQ(wrapped.Message(), "Unexpected error getting file info.: reading: permission denied");
  EXPECT_TRUE(wrapped.Innermost().SameAs(root));
}

TEST(ErrorTest, FormattedWrappingKeepsIdentityButStopsInnermost) {
  Error outer = Error::Formatted(ErrFixed.Message() + ": please check", ErrFixed);
  EXPECT_EQ(outer.Message(), "fixed failure: please check");
  EXPECT_TRUE(outer.Is(ErrFixed));
  // Only context links lead to the innermost cause.
  EXPECT_TRUE(outer.Innermost().SameAs(outer));
  Error context = Error::Wrap(outer, "ctx");
  EXPECT_TRUE(context.Is(ErrFixed));
  // Innermost() takes the context link from "ctx" to outer and stops there, because outer's own
  // link is a formatted one.
  EXPECT_TRUE(context.Innermost().SameAs(outer));
}

TEST(ErrorTest, IdentityIsNotEqualityOfText) {
  Error same_text = Error::Plain("fixed failure");
  EXPECT_FALSE(same_text.Is(ErrFixed));
  // Copying a handle shares its node, so identity survives the copy.
  Error copy = ErrFixed;
  EXPECT_TRUE(copy.Is(ErrFixed));
}

TEST(ErrorTest, RecordsAreFoundThroughWrapping) {
  Error record = Error::FromRecord(CodedFailure{"boom", 104});
  EXPECT_EQ(record.Message(), "104 - boom");
  Error wrapped = Error::Wrap(record, "attempt");
  const CodedFailure* found = wrapped.As<CodedFailure>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 104);
  EXPECT_EQ(Error::Plain("x").As<CodedFailure>(), nullptr);

  // A record around a cause: its own message, the cause's identity kept.
  Error around = Error::FromRecord(CodedFailure{"ended", 7}, ErrFixed);
  EXPECT_EQ(around.Message(), "7 - ended");
  EXPECT_TRUE(around.Is(ErrFixed));
  ASSERT_NE(around.As<CodedFailure>(), nullptr);
  EXPECT_EQ(around.As<CodedFailure>()->code, 7);
  EXPECT_TRUE(around.Innermost().SameAs(around));
}

TEST(ErrorTest, DetailShowsEveryMessageAndStacksOnlyWhereRecorded) {
  Error inner = Error::Plain("platform said no");
  Error outer = Error::Wrap(inner, "setting permissions");
  std::string detail = outer.Detail();
  EXPECT_THAT(detail, HasSubstr("setting permissions: platform said no"));
  EXPECT_THAT(detail, HasSubstr("caused by: platform said no"));
  EXPECT_THAT(detail, HasSubstr("\tat "));
  EXPECT_EQ(inner.Detail(), "platform said no");
}

TEST(ErrorTest, PathErrorUsesLowerCasePlatformWording) {
  EXPECT_EQ(PathError("open", "/x", ENOENT).Message(), "open /x: no such file or directory");
}

// Result and Status are std::expected with a [[nodiscard]] mark only: they
// convert both ways, so code written against std::expected keeps working.
TEST(ResultTest, ConvertsToAndFromStdExpected) {
  static_assert(std::is_convertible_v<Result<int>, std::expected<int, Error>>);
  static_assert(std::is_convertible_v<std::expected<int, Error>, Result<int>>);
  static_assert(std::is_convertible_v<std::expected<void, Error>, Status>);
  static_assert(sizeof(Result<int>) == sizeof(std::expected<int, Error>));

  const Error failure = Error::Plain("failed");
  Result<std::string> failed = Fail(failure);
  std::expected<std::string, Error> plain = failed;
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().SameAs(failure));
  Result<std::string> back = std::expected<std::string, Error>("text");
  EXPECT_EQ(*back, "text");
  Status done = {};
  EXPECT_TRUE(done);
  Status fails = Fail(failure);
  EXPECT_FALSE(fails);
}

}  // namespace
}  // namespace zarvo
