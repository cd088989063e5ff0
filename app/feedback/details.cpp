/*
 * Collects facts about the installation into one FeedbackDetails record and writes that record in
 * three shapes: sentences for a person, key=value pairs joined with "&", and a JSON object.
 * Gathering reads through the update context's files, environment and clock, and turns a failed
 * read into an absent value, false or 0. The formatters work from the record alone and touch no
 * disk, so the record must be gathered first. The uninstall writer chains gathering and the
 * compact format, and the failure it can return is that of writing its output file.
 */
#include "app/feedback/details.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "app/core/app_state.hpp"
#include "common/data_paths.hpp"
#include "common/rules/store.hpp"

namespace pivane::feedback {
namespace {

// FileTime counts units of 100 nanoseconds, so ten million of them make a second.
constexpr std::uint64_t kTicksPerSecond = 10'000'000;
constexpr std::uint64_t kSecondsPerDay = 86'400;
// The first build number of Windows 11.
constexpr std::uint32_t kFirstWindows11Build = 22000;

// The empty test is needed because all_of is true for an empty range, which would let "1..3" pass
// as three numbers.
bool is_short_number(std::string_view piece) {
  return !piece.empty() && piece.size() <= 4 &&
         std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> days_since_data_folder_made(const updates::UpdateContext& context) {
  auto info = context.files.stat(data_folder_path(context.env));
  if (!info || !info->created) return std::nullopt;
  const FileTime now = context.clock.now();
  // A creation time after now means the clock was set back; no age can be told.
  if (*info->created > now) return std::nullopt;
  // The check above keeps this difference from going below zero. Both divisions drop the
  // remainder, so 47 hours gives 1 and anything under 24 hours gives 0.
  return (now - *info->created) / kTicksPerSecond / kSecondsPerDay;
}

// A configuration that cannot be read counts as 0, the same as one without rules.
std::uint32_t count_rules(const updates::UpdateContext& context) {
  auto config = rules::read_rules_config(rules::RulesFiles{
      .files = context.files, .environment = context.env, .clock = context.clock});
  if (!config) return 0;
  // Summed in 64 bits and capped before the cast, so a huge total becomes the largest 32-bit value
  // instead of wrapping to a small one.
  std::uint64_t total = 0;
  for (const auto& group : config->rule_groups) total += group.rules.size();
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::optional<std::string> short_file_version(std::string_view version) {
  // The pieces are views into `version`; the final format copies them into a string of its own.
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto dot = version.find('.', start);
    // With no dot left, npos as the length takes the rest of the text, so even an empty version
    // yields one (empty) piece.
    pieces.push_back(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The size test must come first, since begin() + 3 would otherwise run past the end. Pieces
  // after the third are not checked: "1.3.0.beta" gives "1.3.0", while "1.3" and "12345.0.0" give
  // none.
  if (pieces.size() < 3 || !std::all_of(pieces.begin(), pieces.begin() + 3, is_short_number))
    return std::nullopt;
  return fmt::format("{}.{}.{}", pieces[0], pieces[1], pieces[2]);
}

FeedbackDetails gather_feedback_details(const DetailsSources& sources) {
  auto& context = sources.updates;
  FeedbackDetails details;
  // 1. Versions.
  const auto& installed = updates::component_versions(context);
  // The app's version is taken as it stands; the other two are shortened and become absent if they
  // don't have the expected form.
  details.app_version = installed.app;
  if (installed.service) details.service_version = short_file_version(*installed.service);
  if (installed.driver) details.driver_version = short_file_version(*installed.driver);
  // 2. Windows.
  if (auto version = sources.os_version.rtl_get_version()) {
    // Build and name are set together, so gathering leaves both present or both absent. Build
    // 19045 gives "10", 22000 gives "11".
    details.windows_build = version->build;
    details.windows = version->build >= kFirstWindows11Build ? "11" : "10";
  }
  // 3. Days installed.
  details.days_installed = days_since_data_folder_made(context);
  // 4. Setup.
  details.onboarding_finished =
      core::load_app_state(core::StateFiles{context.files, context.env, context.clock})
          .onboarding_complete;
  // 5. Rules, as last saved.
  details.rule_count = count_rules(context);
  // 6.
  details.architecture = std::string(kArchitecture);
  return details;
}

// The component, setup and rule lines are always there and the Windows and age lines only when
// known, so the result has three to five lines.
std::vector<std::string> format_feedback_details_text(const FeedbackDetails& d) {
  std::vector<std::string> lines;
  // 1.
  std::vector<std::string> components;
  if (d.service_version) components.push_back("service " + *d.service_version);
  if (d.driver_version) components.push_back("driver " + *d.driver_version);
  // With both versions at 1.3.0 this is " (service 1.3.0, driver 1.3.0)"; with neither, the
  // brackets go too.
  const std::string component_list =
      components.empty() ? std::string() : fmt::format(" ({})", fmt::join(components, ", "));
  lines.push_back(fmt::format("Pivane {}{}, {}", d.app_version, component_list,
                              d.architecture == "arm64" ? "ARM64" : "x64"));
  // 2.
  if (d.windows)
    lines.push_back(
        fmt::format("Windows {}{}", *d.windows,
                    d.windows_build ? fmt::format(", build {}", *d.windows_build) : ""));
  // 3.
  if (d.days_installed) {
    if (*d.days_installed == 0)
      lines.emplace_back("Installed today");
    else if (*d.days_installed == 1)
      lines.emplace_back("Installed 1 day ago");
    else
      lines.push_back(fmt::format("Installed {} days ago", *d.days_installed));
  }
  // 4.
  lines.emplace_back(d.onboarding_finished ? "Finished setting up" : "Didn't finish setting up");
  // 5.
  if (d.rule_count == 0)
    lines.emplace_back("No rules made");
  else if (d.rule_count == 1)
    lines.emplace_back("1 rule made");
  else
    lines.push_back(fmt::format("{} rules made", d.rule_count));
  return lines;
}

std::string format_feedback_details_compact(const FeedbackDetails& d) {
  std::vector<std::string> pairs;
  // Generic, so that text and numbers go through the same formatting.
  auto add = [&](std::string_view key, const auto& value) {
    pairs.push_back(fmt::format("{}={}", key, value));
  };
  add("app", d.app_version);
  if (d.service_version) add("svc", *d.service_version);
  if (d.driver_version) add("drv", *d.driver_version);
  add("arch", d.architecture);
  if (d.windows) add("win", *d.windows);
  if (d.windows_build) add("build", *d.windows_build);
  if (d.days_installed) add("days", *d.days_installed);
  // Written as text because fmt would print a bool as true or false.
  add("setup", d.onboarding_finished ? "1" : "0");
  add("rules", d.rule_count);
  return fmt::format("{}", fmt::join(pairs, "&"));
}

json::Json feedback_details_to_json(const FeedbackDetails& d) {
  // Both branches are made Json so that the conditional has one type. Absent values keep their
  // key, so the object has the same nine keys every time.
  auto or_null = [](const auto& value) { return value ? json::Json(*value) : json::Json(nullptr); };
  return json::Json{{"appVersion", d.app_version},
                    {"serviceVersion", or_null(d.service_version)},
                    {"driverVersion", or_null(d.driver_version)},
                    {"architecture", d.architecture},
                    {"windows", or_null(d.windows)},
                    {"windowsBuild", or_null(d.windows_build)},
                    {"daysInstalled", or_null(d.days_installed)},
                    {"onboardingFinished", d.onboarding_finished},
                    {"ruleCount", d.rule_count}};
}

Result<> write_uninstall_feedback_details(const DetailsSources& sources, std::string_view path) {
  const std::string line = format_feedback_details_compact(gather_feedback_details(sources));
  // `context` is a function here; a local of that name, like the one in gather_feedback_details,
  // would hide it.
  return context(sources.updates.files.write(path, line),
                 fmt::format("writing the feedback details to {}", path));
}

}  // namespace pivane::feedback
