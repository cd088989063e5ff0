#include "common/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pivane {
namespace {

TEST(Error, ChainListsOutermostFirstAndKeepsTextsCauseFirst) {
  Error e("file not readable");
  e.context("reading rules").context("applying rules");

  EXPECT_EQ(e.message(), "applying rules");
  EXPECT_EQ(e.root_cause(), "file not readable");
  EXPECT_EQ(e.chain(), "applying rules: reading rules: file not readable");
  EXPECT_EQ(e.texts(),
            (std::vector<std::string>{"file not readable", "reading rules", "applying rules"}));
}

TEST(Error, SingleTextChainHasNoSeparator) {
  Error e("alone");
  EXPECT_EQ(e.chain(), "alone");
  EXPECT_EQ(e.message(), e.root_cause());
  EXPECT_FALSE(e.os_code().has_value());
  EXPECT_FALSE(e.is_not_found());
}

TEST(Error, RvalueContextMovesTheWholeChain) {
  Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(e.chain(), "outer: middle: inner");
}

TEST(Error, OsErrorsCarryMessageAndCode) {
  struct Case {
    std::uint32_t code;
    std::string text;
    bool not_found;
  };
  const std::vector<Case> cases = {
      {win32::kFileNotFound, "The system cannot find the file specified. (os error 2)", true},
      {win32::kPathNotFound, "The system cannot find the path specified. (os error 3)", true},
      {win32::kAccessDenied, "Access is denied. (os error 5)", false},
      {win32::kSharingViolation,
       "The process cannot access the file because it is being used by another process. "
       "(os error 32)",
       false},
      {win32::kAlreadyExists, "Cannot create a file when that file already exists. (os error 183)",
       false},
      {0x1234, "Unknown error 0x1234. (os error 4660)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Error e = Error::os(c.code);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(e.os_code(), c.code);
    EXPECT_EQ(e.is_not_found(), c.not_found);
  }
}

TEST(Error, OsErrorWithOwnMessage) {
  Error e = Error::os(win32::kDiskFull, "writing the log");
  EXPECT_EQ(e.message(), "writing the log (os error 112)");
  EXPECT_EQ(e.os_code(), win32::kDiskFull);
}

TEST(Error, ContextKeepsTheOsCode) {
  // Callers test is_not_found() after the error travelled up through several contexts.
  Error e = Error::os(win32::kFileNotFound).context("opening C:\\x").context("loading");
  EXPECT_EQ(e.os_code(), win32::kFileNotFound);
  EXPECT_TRUE(e.is_not_found());
  EXPECT_EQ(e.chain(),
            "loading: opening C:\\x: The system cannot find the file specified. (os error 2)");
}

TEST(Result, ContextAddsToErrorsOnly) {
  Result<int> ok = 7;
  auto passed = context(std::move(ok), "unused");
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, 7);

  Result<int> bad = fail("cause");
  auto wrapped = context(std::move(bad), "outer");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().chain(), "outer: cause");
}

TEST(Result, ContextOnVoidResults) {
  EXPECT_TRUE(context(Result<>{}, "unused"));

  auto wrapped = context(Result<>(fail(Error::os(win32::kPathNotFound))), "creating folder");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "creating folder");
  EXPECT_TRUE(wrapped.error().is_not_found());
}

TEST(Win32Message, SuccessAndUnknownCodes) {
  EXPECT_EQ(win32_message(win32::kSuccess), "The operation completed successfully.");
  EXPECT_EQ(win32_message(0xdeadbeef), "Unknown error 0xdeadbeef.");
}

}  // namespace
}  // namespace pivane
