#include "service/config.hpp"

#include "common/data_paths.hpp"
#include "common/text.hpp"

namespace pivane::service {

Result<std::optional<std::string>> SettingsReader::read_file() {
  auto text = files_.read(settings_path(env_));
  if (!text) {
    if (text.error().is_not_found()) return std::optional<std::string>();
    return fail(std::move(text.error()));
  }
  if (!text::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*text));
}

bool SettingsReader::read_start_with_windows() {
  auto text = read_file();
  std::lock_guard lock(mutex_);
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
