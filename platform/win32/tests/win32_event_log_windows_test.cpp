#include "platform/win32/win32_event_log.hpp"

#include <windows.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/win32/win32_base.hpp"

// Wine accepts reports without keeping them, so reading one back needs a real event log.
namespace pivane::platform::w32 {
namespace {

struct LoggedEvent {
  std::string source;
  WORD type = 0;
  std::string text;
};

// The newest events of the Application log, newest first.
std::vector<LoggedEvent> newest_application_events(std::size_t count) {
  std::vector<LoggedEvent> out;
  HANDLE log = OpenEventLogW(nullptr, L"Application");
  if (!log) return out;
  std::vector<std::byte> buffer(256 * 1024);
  DWORD read = 0, needed = 0;
  while (out.size() < count &&
         ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &read, &needed)) {
    for (DWORD at = 0; at < read && out.size() < count;) {
      const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + at);
      // The source's name follows the record's fixed fields; the strings start at their offset.
      const auto* source = reinterpret_cast<const wchar_t*>(record + 1);
      const auto* text =
          reinterpret_cast<const wchar_t*>(buffer.data() + at + record->StringOffset);
      out.push_back({narrow(source), record->EventType, record->NumStrings ? narrow(text) : ""});
      at += record->Length;
    }
  }
  CloseEventLog(log);
  return out;
}

TEST(Win32EventLogWindows, AReportIsInTheApplicationLogWithItsTypeAndText) {
  const std::string text = fmt::format("a test event {} Zoë 日本", GetTickCount64());
  ASSERT_TRUE(Win32EventLog().report("PivaneTest", EventType::Warning, text));
  std::optional<LoggedEvent> found;
  for (const auto& event : newest_application_events(50))
    if (event.text == text) found = event;
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, "PivaneTest");
  EXPECT_EQ(found->type, EVENTLOG_WARNING_TYPE);
}

}  // namespace
}  // namespace pivane::platform::w32
