// Facts about this installation that go with every feedback report: the component versions,
// the architecture, the Windows version and build, how long ago it was installed, whether
// setup was finished and how many rules exist. Gathered afresh each time, and written as the
// form's text lines, the report's JSON object and the uninstaller's compact line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/updates/update_check.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/os_version.hpp"

namespace pivane::feedback {

struct FeedbackDetails {
  std::string app_version;
  std::optional<std::string> service_version;
  std::optional<std::string> driver_version;
  std::string architecture;
  std::optional<std::string> windows;  // "10" or "11"
  std::optional<std::uint32_t> windows_build;
  std::optional<std::uint64_t> days_installed;
  bool onboarding_finished = false;
  std::uint32_t rule_count = 0;
  bool operator==(const FeedbackDetails&) const = default;
};

// What the gathering reads: the update context for the component versions (worked out once
// per process) and its files, environment and clock; and the Windows version.
struct DetailsSources {
  updates::UpdateContext& updates;
  platform::OsVersion& os_version;
};

// The program is built for 64-bit x86 only.
inline constexpr std::string_view kArchitecture = "x64";

// Never fails: whatever cannot be read is left absent (or false, or 0 rules).
FeedbackDetails gather_feedback_details(const DetailsSources& sources);

// "1.3.0.0" -> "1.3.0": the first three pieces when each is 1 to 4 ASCII digits, else none.
std::optional<std::string> short_file_version(std::string_view version);

// The lines of the feedback form.
std::vector<std::string> format_feedback_details_text(const FeedbackDetails& details);
// "app=1.3.0&svc=1.3.0&...&rules=4": present pairs only, values unescaped.
std::string format_feedback_details_compact(const FeedbackDetails& details);
// The report's object; absent values are null.
json::Json feedback_details_to_json(const FeedbackDetails& details);

// Gathers, formats the compact line and writes exactly that to `path` (no line break),
// creating or truncating the file.
[[nodiscard]] Result<> write_uninstall_feedback_details(const DetailsSources& sources,
                                                        std::string_view path);

}  // namespace pivane::feedback
