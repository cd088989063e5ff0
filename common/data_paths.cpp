#include "common/data_paths.hpp"

#include "common/winpath.hpp"

namespace pivane {

std::string data_folder_path(const platform::Environment& env) {
  auto program_data = env.get("ProgramData");
  if (!program_data || !winpath::is_absolute(*program_data)) program_data = "C:\\ProgramData";
  return winpath::join(*program_data, "Pivane");
}

std::string rules_path(const platform::Environment& env) { return winpath::join(data_folder_path(env), "rules.json"); }
std::string interfaces_path(const platform::Environment& env) {
  return winpath::join(data_folder_path(env), "interfaces.json");
}
std::string settings_path(const platform::Environment& env) {
  return winpath::join(data_folder_path(env), "settings.json");
}
std::string app_state_path(const platform::Environment& env) {
  return winpath::join(data_folder_path(env), "app-state.json");
}

Result<std::string> ensure_data_dir(const platform::Environment& env, platform::Files& files) {
  std::string folder = data_folder_path(env);
  if (auto made = files.create_directories(folder); !made) return fail(std::move(made.error()));
  return folder;
}

}  // namespace pivane
