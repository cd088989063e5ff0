#include "app/core/start_with_windows.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"

namespace pivane::core {
namespace {

constexpr std::string_view kStartWithWindowsTarget = kStartWithWindowsLogTarget;

// Whether Task Manager's mark says the entry was turned off. The mark is read as Windows
// reads it into a 12-byte buffer of REG_BINARY: a value of another type or a longer one
// fails that read, and a failed read, like an empty mark or an even first byte, is no
// turning-off.
bool turned_off_in_task_manager(const platform::Registry& registry) {
  auto mark = registry.get_value(kStartupApprovedKey, kStartupValueName);
  if (!mark || mark->type != platform::RegType::Binary) return false;
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&mark->data);
  if (!bytes || bytes->empty() || bytes->size() > kStartupMarkBytes) return false;
  return ((*bytes)[0] & 1) != 0;
}

Result<> save_start_with_windows(const StartupPorts& ports, bool on) {
  AppSettings settings = load_settings(ports.files, ports.environment);
  settings.start_with_windows = on;
  return context(save_settings(ports.files, ports.environment, ports.clock, settings),
                 "could not save the setting");
}

}  // namespace

StartupPorts startup_ports(const AppPorts& ports) {
  return {ports.registry, ports.files, ports.environment, ports.clock, ports.program_path};
}

Result<std::string> sign_in_command(std::string_view program_path, std::size_t max_units) {
  std::string command = fmt::format("\"{}\" --startup", program_path);
  if (text::to_utf16(command).size() + 1 > max_units) return fail("sign-in command too long");
  return command;
}

Result<> delete_startup_value(platform::Registry& registry, std::string_view key) {
  auto deleted = registry.delete_value(key, kStartupValueName);
  if (!deleted && deleted.error().os_code() == win32::kFileNotFound) return {};
  return deleted;
}

Result<> set_start_with_windows(const StartupPorts& ports, bool on) {
  if (on) {
    if (!ports.program_path || ports.program_path->empty())
      return fail("could not find Pivane's own path");
    auto command = sign_in_command(*ports.program_path);
    if (!command) return fail(std::move(command.error()));
    if (auto written = ports.registry.set_value(kRunKey, kStartupValueName,
                                                platform::RegValue::sz(std::move(*command)));
        !written)
      return fail(std::move(written.error()).context("could not write the sign-in entry"));
  } else if (auto removed = delete_startup_value(ports.registry, kRunKey); !removed) {
    return fail(std::move(removed.error()).context("could not remove the sign-in entry"));
  }
  return context(delete_startup_value(ports.registry, kStartupApprovedKey),
                 "could not clear Task Manager's mark");
}

void sync_start_with_windows(const StartupPorts& ports) {
  const bool on = load_settings(ports.files, ports.environment).start_with_windows;
  if (on && turned_off_in_task_manager(ports.registry)) {
    log::info(kStartWithWindowsTarget,
              "Pivane was turned off in Task Manager's Startup tab, so it no longer starts with "
              "Windows");
    // The setting goes first: a failed save leaves the registry as it was, and a failed
    // deletion after it is finished by the next start, which then sees the setting off.
    auto turned_off = save_start_with_windows(ports, false);
    if (turned_off) turned_off = set_start_with_windows(ports, false);
    if (!turned_off)
      log::warn(kStartWithWindowsTarget, "Could not turn off starting with Windows: {}",
                turned_off.error().chain());
    return;
  }
  // Also rewrites the entry when the program was moved since it was written.
  if (auto set = set_start_with_windows(ports, on); !set)
    log::warn(kStartWithWindowsTarget, "Could not update Pivane's sign-in entry: {}",
              set.error().chain());
}

Result<> apply_start_with_windows(const StartupPorts& ports, bool on) {
  if (auto saved = save_start_with_windows(ports, on); !saved) return saved;
  return set_start_with_windows(ports, on);
}

void persist_start_with_windows_answer(const StartupPorts& ports) {
  if (auto saved = persist_start_with_windows_answer(ports.state_files()); !saved)
    log::warn(kStartWithWindowsTarget, "Failed to persist the start-with-Windows answer: {}",
              saved.error().message());
}

OfferView build_offer_view(AppMode mode, const AppState& state, const AppSettings& settings) {
  return {.show = mode == AppMode::Ready && state.onboarding_complete &&
                  !state.start_with_windows_offered && !settings.start_with_windows};
}

OfferView build_offer_view(AppMode mode, const StartupPorts& ports) {
  return build_offer_view(mode, load_app_state(ports.state_files()),
                          load_settings(ports.files, ports.environment));
}

}  // namespace pivane::core
