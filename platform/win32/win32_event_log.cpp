#include "platform/win32/win32_event_log.hpp"

#include <fmt/format.h>

#include <memory>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

// The longest insertion string ReportEvent takes; a longer one fails the whole report.
constexpr std::size_t kMaxEventChars = 31'839;

struct SourceCloser {
  void operator()(HANDLE source) const { DeregisterEventSource(source); }
};

}  // namespace

Result<> Win32EventLog::report(std::string_view source, EventType type, std::string_view text) {
  std::unique_ptr<void, SourceCloser> handle(RegisterEventSourceW(nullptr, wide(source).c_str()));
  if (!handle) return fail(last_error(fmt::format("registering the event source {}", source)));
  std::wstring message = wide(text);
  if (message.size() > kMaxEventChars) {
    message.resize(kMaxEventChars);
    // A surrogate pair is not split in two.
    if (IS_HIGH_SURROGATE(message.back())) message.pop_back();
  }
  LPCWSTR strings[] = {message.c_str()};
  if (!ReportEventW(handle.get(), static_cast<WORD>(type), 0, 0, nullptr, 1, 0, strings, nullptr))
    return fail(last_error(fmt::format("reporting an event as {}", source)));
  return {};
}

}  // namespace pivane::platform::w32
