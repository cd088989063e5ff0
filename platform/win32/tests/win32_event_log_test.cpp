#include "platform/win32/win32_event_log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pivane::platform::w32 {
namespace {

TEST(Win32EventLog, EachTypeIsReportedUnderTheSource) {
  Win32EventLog log;
  for (EventType type : {EventType::Error, EventType::Warning, EventType::Information}) {
    auto reported = log.report("PivaneTest", type, "a test event: Zoë 日本");
    EXPECT_TRUE(reported) << static_cast<int>(type) << ": " << reported.error().chain();
  }
}

TEST(Win32EventLog, ATextPastTheSystemsLimitIsCutNotRefused) {
  // An emoji every four bytes, so the cut falls between the two halves of a pair.
  std::string text;
  while (text.size() < 200'000) text += "\xF0\x9F\x8E\x88";
  auto reported = Win32EventLog().report("PivaneTest", EventType::Warning, text);
  EXPECT_TRUE(reported) << reported.error().chain();
}

}  // namespace
}  // namespace pivane::platform::w32
