#include "service/config.hpp"

#include "common/data_paths.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace pivane::service {
namespace {

constexpr std::string_view kConfigLog = "pivane_service::config";

}  // namespace

Result<std::optional<std::string>> SettingsReader::read_file() {
  auto text = read_data_file(files_, settings_path(env_), kMaxSettingsFileBytes);
  if (!text) {
    if (text.error().is_not_found()) return std::optional<std::string>();
    return fail(std::move(text.error()));
  }
  if (!text::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*text));
}

// A file that cannot be read at all (not one caught half-written, which parses badly) is
// named once, until a read works again: both readers ask every few seconds.
void SettingsReader::note_read(const Result<std::optional<std::string>>& text) {
  if (text) {
    unreadable_.reset();
    return;
  }
  if (!text.error().os_code() || unreadable_ == text.error().message()) return;
  unreadable_ = text.error().message();
  log::warn(kConfigLog,
            "Could not read settings.json - keeping the last settings that read well: {}",
            *unreadable_);
}

bool SettingsReader::read_start_with_windows() {
  auto text = read_file();
  std::lock_guard lock(mutex_);
  note_read(text);
  if (text && !*text) return false;  // no settings file: the default
  if (text) {
    if (auto value = parse_start_with_windows(**text)) {
      last_start_with_windows_ = *value;
      return *value;
    }
  }
  return last_start_with_windows_.value_or(false);
}

ActivityLimits SettingsReader::read_activity_limits() {
  auto text = read_file();
  std::lock_guard lock(mutex_);
  note_read(text);
  if (text && !*text) return kDefaultActivityLimits;
  if (text) {
    if (auto value = parse_activity_limits(**text)) {
      last_limits_ = clamp_activity_limits(*value);
      return *last_limits_;
    }
  }
  return last_limits_.value_or(kDefaultActivityLimits);
}

}  // namespace pivane::service
